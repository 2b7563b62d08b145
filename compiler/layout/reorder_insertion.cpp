// Reorder insertion: single reorders, whole reorder trees and the application of one Inst's
// layout combination.
#include "compiler/layout/reorder_insertion.h"

#include <algorithm>
#include <string>

#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

namespace {

// Puts reorder Insts into an Inst list and keeps, per tensor, a map from layout to the tensor
// holding the data in it. InsertReorderTo is the common step: it clones the source, records the
// clone in that map and places the reorder. MaterializeReorderGraph applies it along a whole tree,
// while ApplyLayoutCombination adds single reorders where an Inst's layouts differ from those
// already set. Both work on the caller's list, which must contain the anchor Inst. When an Inst
// has to write a model output in another layout, HandOverModelOutput passes the role to the
// reordered tensor.
Inst* OriginOf(Inst* inst) { return inst->original_inst != nullptr ? inst->original_inst.get() : inst; }

bool Reads(const Inst& inst, const Tensor* tensor) {
  return std::any_of(inst.inputs.begin(), inst.inputs.end(), [&](const auto& in) { return in.get() == tensor; });
}

// Only the tensor the model delivers is stored run-length encoded.
void SetRunLengthEncoded(Tensor& tensor, bool special_output, bool rle_encoded) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  tensor.attributes->special_output = special_output;
  tensor.attributes->rle_encoded = rle_encoded;
  tensor.attributes->has_variable_output = rle_encoded;
}

}  // namespace

// A written tensor "out" ends as "out_original" and the delivered one as "out". The output index
// is read before the feature type is reset, and the name is copied before the suffix is added.
void HandOverModelOutput(Tensor& written, Tensor& delivered) {
  const int32_t output_index = written.GetOutputIndex();
  delivered.name = written.name;
  delivered.SetFeatureType(kFeatureModelOutput);
  delivered.SetOutputIndex(output_index);
  written.ResetFeatureType();
  delivered.name = written.name;
  written.name = written.name + "_original";
  const TensorAttributes& marks = *written.attributes;
  if (marks.special_output || marks.rle_encoded) {
    SetRunLengthEncoded(delivered, marks.special_output, marks.rle_encoded);
    delivered.attributes->output_kind = marks.output_kind;
    delivered.attributes->header_size = marks.header_size;
    // `marks` refers to the written tensor's own attributes, so they are cleared after the last
    // copy; clearing first would hand over false flags.
    SetRunLengthEncoded(written, false, false);
  }
}

std::shared_ptr<ReorderInst> InsertReorderTo(InstList* insts, uint32_t layout, LayoutValueMap& layoutMap,
                                             const std::shared_ptr<Tensor>& source, const std::shared_ptr<Inst>& anchor,
                                             bool before) {
  std::shared_ptr<Tensor> copy = source->Clone();
  // The layout and the encoding flags can be set on root tensors alone, so the clone leaves its
  // parent first.
  copy->DetachFromParent();
  const std::string layout_name = LayoutName(layout);
  SetLayoutOfRoot(*copy, layout);
  copy->name = source->name + "_" + layout_name;
  // The clone is an ordinary intermediate even if the source is a model input or output;
  // HandOverModelOutput assigns the output role afterwards where needed.
  copy->ResetFeatureType();
  if (!copy->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  SetRunLengthEncoded(*copy, false, false);
  std::shared_ptr<ReorderInst> reorder = MakeReorderInst("reorder_to_" + layout_name, source, copy);

  // Credits the reorder to the Inst it serves: the anchor, else the first reader of the source,
  // else the first Inst. OriginOf looks through an anchor that is itself a reorder with an origin.
  Inst* origin = nullptr;
  if (anchor != nullptr) {
    origin = OriginOf(anchor.get());
  } else if (!insts->empty()) {
    auto reader = std::find_if(insts->begin(), insts->end(), [&](const auto& i) { return Reads(*i, source.get()); });
    origin = OriginOf(reader != insts->end() ? reader->get() : insts->front().get());
  }
  if (origin != nullptr) reorder->SetOriginalInst(origin);
  layoutMap[layout] = copy;

  // Without an anchor the reorder goes to the front of the list, ahead of every reader.
  auto pos = insts->begin();
  if (anchor != nullptr) {
    pos = std::find(insts->begin(), insts->end(), anchor);
    if (pos == insts->end()) FailAssertion("pos != insts->end()", QXDK_SOURCE_ID, __LINE__);
    if (!before) ++pos;
  }
  insts->insert(pos, reorder);
  return reorder;
}

// Each child reorder is anchored on its parent's reorder, so it runs after the tensor it reads has
// been written.
void MaterializeReorderSubtree(InstList* insts, const LayoutReorderNode& node, LayoutValueMap& layoutMap,
                               const std::shared_ptr<Tensor>& source, const std::shared_ptr<Inst>& anchor) {
  std::shared_ptr<ReorderInst> reorder = InsertReorderTo(insts, node.layout, layoutMap, source, anchor, false);
  std::shared_ptr<Tensor> out = reorder->outputs.at(0);
  for (const auto& successor : node.successors) {
    MaterializeReorderSubtree(insts, *successor, layoutMap, out, reorder);
  }
}

void MaterializeReorderGraph(const MaterializeContext& context, const std::shared_ptr<Tensor>& tensor,
                             const TensorLayoutHistory& history, TensorLayoutValueMap& orderMap) {
  RequireDimVector(*tensor);
  ReorderGraphMemo memo;
  std::shared_ptr<LayoutReorderGraph> graph =
      BuildReorderGraph(*context.march, tensor->GetElementBitSize(), history->definedLayout, history->usedLayouts, memo,
                        tensor->GetRealDim());
  std::shared_ptr<Inst> anchor;
  if (!tensor->IsModelInput()) {
    std::vector<std::shared_ptr<Inst>> definers;
    for (const auto& inst : *context.insts) {
      for (const auto& out : inst->outputs) {
        if (out == tensor) {
          definers.push_back(inst);
          break;
        }
      }
    }
    // The reorders are placed behind the definer, so there must be exactly one; a model input has
    // none and its reorders go to the front.
    if (definers.size() != 1) FailAssertion("definers.size() == 1", QXDK_SOURCE_ID, __LINE__);
    anchor = definers.front();
  }
  // Layouts that are mere steps of the tree are recorded too, so the map offers every reordered
  // tensor.
  LayoutValueMap& layoutMap = orderMap[tensor.get()];
  // The root is the tensor itself and needs no reorder. Siblings go directly behind the same
  // anchor, so a definer D with children A (parent of C) and B yields D, B, A, C: reversed
  // siblings, but each after its source.
  for (const auto& first : graph->definedLayoutNode->successors) {
    std::shared_ptr<ReorderInst> reorder =
        InsertReorderTo(context.insts, first->layout, layoutMap, tensor, anchor, false);
    std::shared_ptr<Tensor> out = reorder->outputs.at(0);
    for (const auto& successor : first->successors) {
      MaterializeReorderSubtree(context.insts, *successor, layoutMap, out, reorder);
    }
  }
}

void ApplyLayoutCombination(const ApplyContext& context, const std::vector<uint32_t>& combination) {
  Inst& inst = *context.inst;
  TensorLayoutValueMap& orderMap = *context.orderMap;
  const uint32_t inputs = inst.GetInputNumber();
  for (uint32_t i = 0; i < combination.size(); ++i) {
    const uint32_t layout = combination[i];
    // LAYOUT_NUM stands for no layout demand on this operand.
    if (layout == LAYOUT_NUM) continue;
    const bool is_input = i < inputs;
    std::shared_ptr<Tensor> t = is_input ? inst.inputs.at(i) : inst.outputs.at(i - inputs);
    const uint32_t current = t->GetLayout();
    auto entry = orderMap.find(t.get());
    // First contact with the tensor: its layout is changed directly, without a reorder, and
    // recorded so that later Insts must adapt to it.
    if (entry == orderMap.end()) {
      SetLayoutOfRoot(*t, layout);
      orderMap[t.get()][layout] = t;
      continue;
    }
    if (layout == current) continue;
    if (is_input) {
      // The reorder is shared: it stands before the first Inst that needs this layout, and later
      // readers find its tensor in the map.
      if (entry->second.count(layout) == 0) {
        InsertReorderTo(context.insts, layout, entry->second, t, context.inst, true);
      }
      inst.SetInput(i, orderMap.at(t.get()).at(layout));
      continue;
    }
    // An output set before: a model output whose layout was fixed; the Inst keeps writing `t` in
    // its own layout and a reorder after it fills the model output.
    if (!t->IsModelOutput()) QXDK_INTERNAL_ERROR("not model output, why set already?");
    // If `t` is set to 12 and the Inst writes 9, the reorder's tensor takes over entry 12 and the
    // output role, and `t` becomes the intermediate in 9. The entry must be replaced before the
    // handover, as it may still hold `t` itself.
    const uint32_t preset = current;
    InsertReorderTo(context.insts, preset, entry->second, t, context.inst, false);
    if (entry->second.count(preset) == 0) FailAssertion("orderMap[t].count(preSetLayout)", QXDK_SOURCE_ID, __LINE__);
    HandOverModelOutput(*t, *entry->second.at(preset));
    SetLayoutOfRoot(*t, layout);
    entry->second[layout] = t;
  }
}

}  // namespace qxdk
