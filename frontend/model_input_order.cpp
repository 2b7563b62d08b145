// Numbering the model inputs after a list of input names.
#include "frontend/model_input_order.h"

#include <set>

#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

size_t SetModelInputOrder(const std::vector<std::string>& names, const std::vector<Tensor*>& inputs,
                          const std::string& label) {
  if (names.size() != inputs.size()) {
    ReportErrorAndExit("The model has ", inputs.size(), " inputs, but ", label, " specified ", names.size(),
                       " input names");
  }
  // A name given twice would number one input twice and leave another one unnumbered, which
  // only a much later check would notice.
  std::set<std::string> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!seen.insert(names[i]).second) {
      ReportErrorAndExit("Specified input names \"", names[i], "\" is given more than once");
    }
    Tensor* found = nullptr;
    for (Tensor* input : inputs) {
      if (input->name == names[i]) {
        found = input;
        break;
      }
    }
    if (found == nullptr) ReportErrorAndExit("Specified input names \"", names[i], "\" does not exist!");
    QXDK_CHECK(found->IsRoot(), "attributes must be set from root tensors");
    QXDK_CHECK(found->IsModelInput());
    found->SetInputIndex(static_cast<int32_t>(i));
  }
  return names.size();
}

}  // namespace qxdk
