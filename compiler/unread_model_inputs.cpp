// The model inputs that no result reads: still inputs of the packed model.
#include "compiler/unread_model_inputs.h"

#include <set>

#include "common/report.h"
#include "compiler/memory/ddr_allocation.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"

namespace qxdk {

// Finds the model inputs whose index no DDR tensor carries and sets their attributes so that they
// can still be recorded as inputs. It first gathers the indices that are read, then walks the
// inputs in ascending index order, which is also the order of the result. The returned pointers
// are the caller's own tensors, changed in place.
std::vector<std::shared_ptr<Tensor>> DescribeUnreadModelInputs(
    const std::map<int32_t, std::shared_ptr<Tensor>>& model_inputs,
    const std::vector<std::shared_ptr<Tensor>>& ddr_tensors, const MarchConfig& march, const CompilerOptions& options) {
  std::set<int32_t> read;
  for (const std::shared_ptr<Tensor>& t : ddr_tensors) {
    if (t->IsModelInput()) read.insert(t->GetInputIndex());
  }
  std::vector<std::shared_ptr<Tensor>> unread;
  for (const auto& [index, input] : model_inputs) {
    if (read.count(index) != 0) continue;
    // The index is the map key, so a tensor that is now a view, has another feature type or was
    // renumbered no longer matches its entry and must not be described as that input.
    if (!input->IsRoot() || !input->IsModelInput() || input->GetInputIndex() != index) {
      QXDK_INTERNAL_ERROR("model input ", index, " (", input->name, ") is neither read nor an input any more");
    }
    TensorAttributes& a = *input->attributes;
    if (a.input_source != kInputFromDdr) {
      RefuseByRule(SupportRuleId::kUnreadImageInput, "model input \"", input->name, "\" comes from the ",
                   a.input_source == kInputFromResizer ? "resizer" : "pyramid",
                   ", but no result of the model reads it");
    }
    // A zero in one of the dims makes the product 0, which marks a layout not yet decided.
    // Otherwise layout and ddr_dim stay as they are.
    if (a.ddr_dim.reduceMultiply() == 0) {
      // Left out before its layout was decided: it keeps the layout the caller gives its bytes in.
      const bool nchw = IsSecondGenerationMarch(march.march) && !options.input_native_mode.empty() &&
                        options.input_native_mode.front() == 2;
      a.layout = nchw ? LAYOUT_NCHW_NATIVE : LAYOUT_NHWC_NATIVE;
      a.reduced_alignment_set = false;
      a.alternate_reduced_alignment = false;
      a.ddr_dim = input->GetRealDim();
    }
    a.located_region = kInputRegions;
    a.ddr_index = 0;
    a.batch_mark = -1;
    unread.push_back(input);
  }
  return unread;
}

}  // namespace qxdk
