// The layer blocks of the restriction reports, shared by the three checker families.
#pragma once

#include <string>

#include "checker/checker_base.h"

namespace qxdk::checker {

/// One block per entry of `set`, in kind order: the header line with the kind's display name, the
/// checker's restriction text and a dash line as long as the header.
template <class CheckerBase>
std::string RestrictionBlocks(const CheckerSet<CheckerBase>& set) {
  std::string text;
  for (const auto& [type, checker] : set) {
    const std::string header =
        std::string("--------------- In ") + qxir::LayerTypeName(type) + " layer ---------------";
    text += header + "\n" + checker->GetDescription() + "\n" + std::string(header.size(), '-') + "\n\n\n";
  }
  return text;
}

}  // namespace qxdk::checker
