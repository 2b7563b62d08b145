// Second-generation layout conversions: the REORDER between a tensor and the Insts that need it
// in another layout, and the split of a REORDER through the two-row sixteen-column series.
#include <map>
#include <string>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/layout_conversion.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

}  // namespace

uint32_t PickPreferredLayout(const V31Config& march, const std::set<uint32_t>& layouts) {
  if (layouts.empty()) FailAssertion("!layouts.empty()", QXDK_SOURCE_ID, __LINE__);
  static const std::map<uint32_t, uint32_t> kPriority{{V31Config::L_2H_16W_8C, 100},
                                                      {V31Config::L_2H_32W_4C, 50},
                                                      {V31Config::L_ALL_C, 30},
                                                      {V31Config::L_ALL_W, 20},
                                                      {V31Config::L_2H_2W_64C, 10}};
  constexpr uint32_t kCnhw = 6;
  uint32_t choice = *layouts.begin();
  uint32_t best = kPriority.at(march.GetFeatureLayoutSeries(choice));
  for (uint32_t layout : layouts) {
    const uint32_t priority = kPriority.at(march.GetFeatureLayoutSeries(layout));
    if (priority > best || (priority == best && layout != choice && GetLayoutOrderType(layout) == kCnhw)) {
      choice = layout;
      best = priority;
    }
  }
  return choice;
}

void V31Config::InsertLayoutConversion(InstList* insts, size_t index, bool is_input,
                                       const std::shared_ptr<Tensor>& tensor, const std::set<uint32_t>& old_layouts,
                                       const std::set<uint32_t>& new_layouts, TensorLayoutMap* layout_map) const {
  const uint32_t from = PickPreferredLayout(*this, old_layouts);
  const uint32_t to = PickPreferredLayout(*this, new_layouts);
  if (layout_map == nullptr) QXDK_INTERNAL_ERROR();
  std::shared_ptr<Tensor> copy = MakeLayoutCopy(tensor);
  copy->name = "Reorder_input_" + tensor->name;
  std::shared_ptr<Inst> reorder = MakeReorderInst("Reorder_" + tensor->name, tensor, copy);
  Inst& served = *insts->at(index);
  const auto candidates_hold_to = [&](size_t j, bool* has_entry) {
    const TensorLayoutMap candidates = GetCandidateLayouts(*insts->at(j), 0, {}, *insts);
    const auto entry = candidates.find(tensor.get());
    *has_entry = entry != candidates.end();
    return *has_entry && entry->second.count(to) != 0;
  };
  if (is_input) {
    served.ReplaceInput(tensor.get(), copy);
    for (size_t j = index + 1; j < insts->size(); ++j) {
      bool has_entry = false;
      if (candidates_hold_to(j, &has_entry)) insts->at(j)->ReplaceInput(tensor.get(), copy);
    }
  } else {
    served.ReplaceOutput(tensor.get(), copy);
    reorder->inputs = {copy};
    reorder->outputs = {tensor};
    for (size_t j = index + 1; j < insts->size(); ++j) {
      bool has_entry = false;
      if (!candidates_hold_to(j, &has_entry) && has_entry) insts->at(j)->ReplaceInput(tensor.get(), copy);
    }
  }
  TakeReferenceAttributes(*this, *reorder, served);
  if (reorder->inputs.size() != 1) QXDK_INTERNAL_ERROR();
  (*layout_map)[reorder->inputs[0].get()].insert(from);
  (*layout_map)[reorder->outputs[0].get()].insert(to);
  insts->insert(insts->begin() + static_cast<std::ptrdiff_t>(is_input ? index : index + 1), reorder);
}

InstList V31Config::LegalizeReorder(const std::shared_ptr<Inst>& reorder, uint32_t from, uint32_t to) const {
  if (IsLegalReorder(*reorder)) FailAssertion("!IsLegalReorder(inst)", QXDK_SOURCE_ID, __LINE__);
  if (reorder->inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor> in = reorder->inputs[0];
  const std::shared_ptr<Tensor> out = reorder->outputs.at(0);
  QXDK_ASSERT(GetFeatureLayoutSeries(in->GetLayout()) != L_2H_16W_8C);
  QXDK_ASSERT(GetFeatureLayoutSeries(out->GetLayout()) != L_2H_16W_8C);
  std::shared_ptr<Tensor> middle = MakeLayoutCopy(in);
  middle->attributes->layout = GetLayoutBySeries(L_2H_16W_8C, in->GetElementBitSize());
  middle->attributes->stage_flags[kLayoutDetermined] = true;
  auto first = MakeReorderInst("Reorder_" + in->name + "_from_" + LayoutName(from), in, middle);
  auto second = MakeReorderInst("Reorder_" + middle->name + "_to_" + LayoutName(to), middle, out);
  if (!IsLegalReorder(*first)) FailAssertion("IsLegalReorder(reorder_inst_1)", QXDK_SOURCE_ID, __LINE__);
  if (!IsLegalReorder(*second)) FailAssertion("IsLegalReorder(reorder_inst_2)", QXDK_SOURCE_ID, __LINE__);
  InstList result{first, second};
  for (const auto& made : result) TakeReferenceAttributes(*this, *made, *reorder);
  return result;
}

}  // namespace qxdk
