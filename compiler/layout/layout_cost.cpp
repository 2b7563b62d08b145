// Layout cost terms: an Inst's cycles in a combination and a history's reorder tree, and the
// small tensor-layout helpers the layout selection shares.
#include "compiler/layout/layout_cost.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/report.h"
#include "common/tqf_base.h"
#include "compiler/layout/layout_search_state.h"
#include "compiler/layout/reorder_tree.h"
#include "inst/tensor.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

bool IsLayoutSet(const Tensor& tensor) { return tensor.attributes->stage_flags[kLayoutDetermined]; }

// The layout and its flag change together, because IsLayoutSet looks at the flag alone.
void SetLayoutOfRoot(Tensor& tensor, uint32_t layout) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  tensor.attributes->layout = layout;
  tensor.attributes->stage_flags[kLayoutDetermined] = true;
}

void ClearLayoutOfRoot(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  tensor.attributes->layout = 0;
  tensor.attributes->stage_flags[kLayoutDetermined] = false;
}

void RequireDimVector(const Tensor& tensor) {
  if (tensor.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
}

std::vector<Tensor*> UniqueTensors(const std::vector<std::shared_ptr<Inst>>& insts) {
  return CollectUniqueTensors(insts.begin(), insts.end());
}

// Collects the layouts the reorder tree passes through that are neither defined nor used. If
// layout 1 is defined, 2 and 3 are used, and the tree goes 1 to 5 to 2 and 1 to 3, only 5 is
// intermediate.
void TensorLayoutHistorySharedData::analyze() {
  RequireDimVector(*tensor);
  ReorderGraphMemo memo;
  std::shared_ptr<LayoutReorderGraph> graph =
      BuildReorderGraph(*march, tensor->GetElementBitSize(), definedLayout, usedLayouts, memo, tensor->GetRealDim());
  LayoutTreeVisit(graph->definedLayoutNode, [&](const std::shared_ptr<LayoutReorderNode>& node) {
    if (node->layout != definedLayout && usedLayouts.count(node->layout) == 0) {
      intermediateLayouts.insert(node->layout);
    }
    return true;
  });
  total = graph->total;
}

// Writes the combination into the instruction's own tensors, asks the march for the cost and puts
// the former layouts back. The tensors must be roots, and nothing else may read their layouts
// meanwhile.
int64_t EstimateInstCyclesWithLayouts(const MarchConfig& march, const std::vector<uint32_t>& combination, Inst& inst) {
  const uint32_t count = inst.GetInputOutputNumber();
  std::unordered_map<Tensor*, uint32_t> first_index;
  // LAYOUT_NUM marks a tensor that had no layout before the trial.
  std::vector<uint32_t> saved(count, LAYOUT_NUM);
  for (uint32_t i = 0; i < count; ++i) {
    Tensor* t = inst.GetInputOutput(i);
    auto [it, first] = first_index.emplace(t, i);
    if (first) {
      saved[i] = IsLayoutSet(*t) ? t->GetLayout() : LAYOUT_NUM;
      SetLayoutOfRoot(*t, combination.at(i));
    } else {
      if (!(combination.at(it->second) == combination.at(i))) {
        FailAssertion(
            "combination.at(timap[t]) == combination.at(i) && \"the same tensor used as two inputs of one op should "
            "have same layout by now!\"",
            QXDK_SOURCE_ID, __LINE__);
      }
      // The tensor already carries the trial layout, so its former one comes from its first
      // position. For a tensor at positions 0 and 1, the combination {3, 3, 7} is accepted and {3,
      // 4, 7} fails.
      saved[i] = saved[it->second];
    }
  }
  const int64_t cycles = static_cast<int64_t>(march.EvaluateInstPerformance(inst)->cost);
  for (uint32_t i = 0; i < count; ++i) {
    Tensor* t = inst.GetInputOutput(i);
    // A repeated tensor is restored once per position, each time to the same state.
    if (saved[i] == LAYOUT_NUM) {
      ClearLayoutOfRoot(*t);
    } else {
      SetLayoutOfRoot(*t, saved[i]);
    }
  }
  return cycles;
}

}  // namespace qxdk
