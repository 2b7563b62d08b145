// A checker manager for the helper tests: it only records what the helpers report.
#pragma once

#include "checker/checker_manager.h"

namespace qxdk::checker {

class RecordingManager : public CheckerManager {
 public:
  int32_t Check(const std::vector<std::shared_ptr<qxir::Layer>>&) override { return 0; }
  void PrintRestrictions() override {}

  /// The messages recorded under `layer`, in order.
  std::vector<std::string> MessagesOf(const std::string& layer) const;
};

}  // namespace qxdk::checker
