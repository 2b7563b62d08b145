// The sort routes of PassPreProcessDpp: on a unit without a stable sort, a reference run whose
// box deltas are zero and whose anchors encode their own index, and a CPU instruction that sorts
// stably from both results; on a unit with one, the last stage split into a stage without sorting
// and a stage that sorts.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "march/interface/legality_march_facts.h"
#include "march/interface/march_name.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/lowering/dpp_support.h"
#include "pass/lowering/preprocess_dpp.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Output kinds of the stable-sort route.
constexpr uint32_t kOutputByDpp = 2;
// Put on the results of both runs, the original and the reference one, whether a sort Inst follows
// or not.
constexpr uint32_t kOutputByAuxDppStableSort = 6;

// Called on a tensor before its output kind is set, as attributes may be set from root tensors
// only.
void RequireRoot(const Tensor& t) {
  if (!t.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
}

// Gives the reference run tables, weights and outputs of its own, so that rewriting them leaves
// the original run's data alone.
std::shared_ptr<Tensor> DetachedClone(Tensor& t) {
  std::shared_ptr<Tensor> clone = t.Clone();
  clone->DetachFromParent();
  return clone;
}

// v & (v - 1) clears the lowest set bit, so only a power of two leaves 0: 8 & 7 is 0, but 12 & 11
// is 8. The first test rejects zero and negative values.
bool IsPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Rounds down and returns 0 for values below 2. BlockShifts passes checked powers of two, for
// which the result is exact: 8 gives 3.
uint32_t Log2(int64_t v) {
  uint32_t bits = 0;
  while (v > 1) {
    v >>= 1;
    ++bits;
  }
  return bits;
}

// Per branch: log2 of the block + log2 of the feature stride + 2, or 31 for a branch whose feature
// fits one block.
std::vector<int8_t> BlockShifts(const DetectionPostProcessInst& dpp, const DetectionPostProcessAttr& a, uint32_t m,
                                bool height) {
  const std::vector<int32_t>& blocks = height ? a.__h_block_size_list__ : a.__w_block_size_list__;
  const std::vector<int32_t>& strides = height ? a.feature_stride_h : a.feature_stride_w;
  const char* axis = height ? "h" : "w";
  std::vector<int8_t> shifts(m, 31);
  for (uint32_t i = 0; i < m; ++i) {
    const int32_t block = blocks.at(i);
    // No block size is set for this axis, so the branch counts as unsplit and keeps 31.
    if (block < 1) continue;
    // Checked before the size comparison, so a block that is not a power of two is refused even if
    // the feature would fit in it.
    if (!IsPowerOfTwo(block)) {
      RefuseByRuleAsError(SupportRuleId::kDppPowerOfTwoBlocks, "Current implementation requires __", axis,
                          "_block_size_list__ only have power of 2 values");
    }
    const int32_t stride = strides.at(i);
    // A zero stride passes here, because it matters only if the branch turns out to be split.
    if (stride != 0 && !IsPowerOfTwo(stride)) {
      RefuseByRuleAsError(SupportRuleId::kDppPowerOfTwoBlocks, "Current implementation requires dpp feature_stride_",
                          axis, " only have power of 2 values");
    }
    const T4<uint32_t>& d = dpp.inputs.at(i)->GetRealDim();
    const uint32_t extent = height ? d.h : d.w;
    if (static_cast<uint32_t>(block) >= extent) continue;
    // A zero stride has no logarithm: such a branch cannot be split into blocks.
    if (stride == 0) {
      RefuseByRuleAsError(SupportRuleId::kDppPowerOfTwoBlocks, "Current implementation requires dpp feature_stride_",
                          axis, " only have power of 2 values");
    }
    // A block of 16 with a stride of 8 gives 4 + 3 + 2 = 9.
    shifts[i] = static_cast<int8_t>(Log2(block) + Log2(stride) + 2);
  }
  return shifts;
}

// The copy of a branch convolution whose box kernels and biases are zero.
std::shared_ptr<ConvInst> ZeroBoxCopy(const ConvInst& conv, uint32_t anchors) {
  std::shared_ptr<ConvInst> copy = std::static_pointer_cast<ConvInst>(conv.Clone());
  copy->name = conv.name + "_dpp_sort_copy";

  // Only the box channels are cleared. The score kernels stay the same, so the reference run sees
  // the same scores as the original one.
  Tensor& w = *conv.GetWeightInputStrict();
  std::shared_ptr<Tensor> weight = DetachedClone(w);
  weight->name = w.name + "_dpp_sort_ref";
  if (weight->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> wd = weight->GetRealDim();
  const uint64_t total = wd.reduceMultiply();
  std::vector<int8_t> data = weight->GetData<int8_t>();
  // One kernel holds total / n bytes and an anchor's group starts with its four box kernels. With
  // 3 anchors, 18 kernels and 8 bytes per kernel, a group is 48 bytes and bytes 0-31, 48-79 and
  // 96-127 become zero. The int8 check above makes elements and bytes the same.
  const uint64_t box_bytes = 4 * DivExactly(total, uint64_t{wd.n});
  const uint64_t group_bytes = DivExactly(total, uint64_t{anchors});
  for (uint32_t a = 0; a < anchors; ++a) {
    for (uint64_t e = 0; e < box_bytes; ++e) data.at(a * group_bytes + e) = 0;
  }
  weight->SetData(std::move(data));

  Tensor& b = *conv.GetBiasInputStrict();
  std::shared_ptr<Tensor> bias = DetachedClone(b);
  bias->name = bias->GetDescription() + "_dpp_sort_ref";
  const uint64_t bias_total = bias->GetRealDim().reduceMultiply();
  // There is one bias per output channel, so the box part is the first four entries of each
  // anchor's group. With 18 biases and 3 anchors these are 0-3, 6-9 and 12-15.
  const uint64_t bias_group = DivExactly(bias_total, uint64_t{anchors});
  // Takes the values by copy and returns them, which lets one body serve both bias types.
  auto zero_boxes = [&](auto values) {
    for (uint32_t a = 0; a < anchors; ++a) {
      for (uint64_t e = 0; e < 4; ++e) values.at(a * bias_group + e) = 0;
    }
    return values;
  };
  switch (bias->GetElementType()) {
    case ELEMENT_TYPE_INT8:
      bias->SetData(zero_boxes(bias->GetData<int8_t>()));
      break;
    case ELEMENT_TYPE_INT32:
      bias->SetData(zero_boxes(bias->GetData<int32_t>()));
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", bias->GetElementType());
  }

  Tensor& o = *conv.OutputAt();
  std::shared_ptr<Tensor> out = DetachedClone(o);
  out->ResetFeatureType();
  out->name = o.name + "_dpp_stable_sort";
  copy->SetWeightInput(weight);
  copy->SetInput(2, bias);
  copy->SetOutput(out);
  return copy;
}

// Whether the unit can drop a box of `p` as inverted: a width or height exponent entry times an
// anchor side, at the exp table's shift, below the one pixel that the decoding takes off. The
// second run of the stable-sort route never drops one, so from a dropped box on the two runs'
// ranks no longer name the same boxes.
bool CanDropABox(const DetectionPostProcessInst& p) {
  const Tensor& exp = *p.aux_tensor_b;
  const Tensor& anchors = *p.aux_tensor_a;
  // The result only decides whether StableSortDpp warns, so false for tables this check cannot
  // evaluate means no warning, not a refusal.
  if (exp.GetElementType() != ELEMENT_TYPE_INT32 || anchors.GetElementType() != ELEMENT_TYPE_INT32) return false;
  const std::vector<int8_t> shifts = exp.GetShifts();
  const int32_t shift = shifts.empty() ? 0 : shifts.front();
  if (shift < 0 || shift > 31) return false;
  const std::vector<int32_t> table = exp.GetData<int32_t>();
  const std::vector<int32_t> sides = anchors.GetData<int32_t>();
  // Held in 64 bits, since 4 << 31 does not fit in 32. At shift 10 the limit is 4096: an entry of
  // 100 with a side of 40 gives 4000 and can be dropped, while a product of exactly 4096 stays.
  const int64_t pixel = int64_t{4} << shift;
  const DetectionPostProcessAttr& a = p.attributes;
  for (size_t i = 0; i < a.num_anchors.size() && i < a.anchor_start_addr.size(); ++i) {
    for (int64_t k = a.anchor_start_addr[i]; k < int64_t{a.anchor_start_addr[i]} + a.num_anchors[i]; ++k) {
      // An anchor takes four values in the table and its two sides come first, the same layout
      // that EmulateStableSort writes.
      for (int64_t side_at : {4 * k, 4 * k + 1}) {
        if (side_at < 0 || static_cast<size_t>(side_at) >= sides.size()) continue;
        for (int32_t e : table) {
          // The unit's 32-bit product.
          const auto product = static_cast<int32_t>(static_cast<uint32_t>(int64_t{e} * sides[side_at]));
          if (product < pixel) return true;
        }
      }
    }
  }
  return false;
}

// The new Insts that follow a sorting detection post-process `p` (which changes in place).
InstList EmulateStableSort(const InstList& insts, DetectionPostProcessInst& p) {
  // Cloned before `p` changes, so the reference run starts with the original attributes, inputs
  // and outputs. From here `p` keeps its real boxes while `r` gets boxes that tell which anchor
  // and branch they came from.
  auto r = std::static_pointer_cast<DetectionPostProcessInst>(p.Clone());
  r->name = p.name + "_dpp_sort_ref";
  InstList added;
  const uint32_t m = static_cast<uint32_t>(p.GetFeatureInputs().size());
  for (uint32_t i = 0; i < m; ++i) {
    const Tensor* t = p.inputs[i].get();
    std::vector<Inst*> producers;
    for (const auto& inst : insts) {
      for (const auto& o : inst->outputs) {
        if (o.get() == t) {
          producers.push_back(inst.get());
          // Counts an Inst once even if it lists the tensor twice, as the check below demands
          // exactly one producer.
          break;
        }
      }
    }
    if (producers.size() != 1 || producers[0]->GetType() != CONV) {
      RefuseByRule(SupportRuleId::kDppStableSortInput,
                   "stable sort DetectionPostProcess is not supported on a march not natively support stable sort "
                   "DetectionPostProcess when any input to DPP is not from Convolution");
    }
    const auto* conv = dynamic_cast<const ConvInst*>(producers[0]);
    if (conv == nullptr) QXDK_INTERNAL_ERROR();
    const uint32_t anchors = static_cast<uint32_t>(p.attributes.num_anchors.at(i));
    // Clearing the box kernels would not give zero deltas here, because the sum input still adds
    // its own values to the box channels.
    if (conv->GetSuminInput() != nullptr) {
      RefuseByRule(SupportRuleId::kDppStableSortSumin,
                   "DetectionPostProcess needs special handling when stable sort is enabled on",
                   "march not natively supporting stable sort",
                   ", but the previous layer is a Convolution with sumin, such handling not implemented");
    }
    std::shared_ptr<ConvInst> copy = ZeroBoxCopy(*conv, anchors);
    r->SetInput(i, copy->outputs[0]);
    // The copies go in ahead of the reference run, which reads their outputs.
    added.push_back(std::move(copy));
  }

  // Both attribute sets are edited as copies and written back at the end. BlockShifts and the sort
  // Inst must still see the original values on the way.
  DetectionPostProcessAttr a = p.attributes;
  DetectionPostProcessAttr b = r->attributes;
  std::shared_ptr<Tensor> anchor_table = DetachedClone(*r->aux_tensor_a);
  anchor_table->name = r->aux_tensor_a->name + "_dpp_stable_sort";
  std::vector<int32_t> anchor_values;
  if (m > 0) {
    b.anchor_start_addr.at(0) = 0;
    int32_t start = 0;
    for (uint32_t i = 0; i < m; ++i) {
      // Clipping could cut a box at the image border and so change the sides that carry the index.
      b.use_clipping_list.at(i) = 0;
      const int32_t count = b.num_anchors.at(i);
      for (int32_t k = 0; k < count; ++k) {
        // The two sides encode the anchor k and the branch i: anchor 2 of branch 1 gets {8, 6, 0,
        // 0}. With exp entries of 1 at shift 0 a side comes through unscaled, and as it is at
        // least 4 it is not below the one-pixel limit in CanDropABox.
        for (int32_t v : {4 + 2 * k, 4 + 2 * static_cast<int32_t>(i), 0, 0}) anchor_values.push_back(v);
      }
      start += count;
      // The new table is packed branch by branch, so the start addresses are running sums: 3, 3
      // and 2 anchors give 0, 3 and 6.
      if (i + 1 < m) b.anchor_start_addr.at(i + 1) = start;
    }
  }
  anchor_table->SetData(std::move(anchor_values));
  // The table is held both as an input and in aux_tensor_a. The input is replaced first because
  // the lookup needs the old pointer. The exp table below follows the same order.
  r->ReplaceInput(r->aux_tensor_a.get(), anchor_table);
  r->aux_tensor_a = anchor_table;

  std::shared_ptr<Tensor> exp_table = DetachedClone(*r->aux_tensor_b);
  exp_table->name = r->aux_tensor_b->name + "_dpp_stable_sort";
  if (exp_table->GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  // All entries are equal, so the reference box size does not depend on which one the unit looks
  // up.
  exp_table->SetData(std::vector<int32_t>(exp_table->GetData<int32_t>().size(), 1));
  r->ReplaceInput(r->aux_tensor_b.get(), exp_table);
  exp_table->SetShift(0);
  r->aux_tensor_b = exp_table;

  const uint32_t outputs = p.GetOutputNumber();
  const std::shared_ptr<Tensor> r0 = p.outputs.at(0);
  // With one output, both runs write new tensors and the sort Inst writes the old one, so later
  // readers keep their input. With two, the runs write the existing outputs directly and no sort
  // Inst is added.
  if (outputs <= 1) {
    std::shared_ptr<Tensor> g = r0->Clone();
    g->name = r0->name + "_orig_tnx";
    g->DetachFromParent();
    g->ResetFeatureType();
    p.name = p.name + "_orig_tnx";
    p.outputs = {g};
    RequireRoot(*g);
    g->SetOutputKind(kOutputByAuxDppStableSort);

    std::shared_ptr<Tensor> h = DetachedClone(*r0);
    h->name = r0->name + "_dpp_sort_ref";
    h->ResetFeatureType();
    r->outputs = {h};
    RequireRoot(*h);
    h->SetOutputKind(kOutputByAuxDppStableSort);
    added.push_back(r);

    auto sort = std::make_shared<DppStableSortInst>(p.name + "_stable_sort", std::vector<std::shared_ptr<Tensor>>{g, h},
                                                    std::vector<std::shared_ptr<Tensor>>{r0});
    // Read here, before both thresholds in `a` are overwritten with 255 below: the sort Inst gets
    // the real values and the unit's runs do not.
    sort->param_a = a.nms_threshold;
    sort->param_b = a.nms_margin;
    sort->flag = a.use_special_sort ? 1 : 0;
    if (sort->GetInputNumber() != 2) QXDK_INTERNAL_ERROR();
    sort->SetOutputKind();
    sort->SetOriginalInst(OriginOf(p));
    if (a.use_special_sort) {
      RequireRoot(*r0);
      // Set after sort->SetOutputKind(), so this is the kind that stands for the special sort.
      r0->SetOutputKind(kOutputByDpp);
    }
    sort->param_c = static_cast<int32_t>(m);
    sort->list_a = BlockShifts(p, a, m, true);
    sort->list_b = BlockShifts(p, a, m, false);
    added.push_back(std::move(sort));
  } else {
    p.outputs = {r0};
    if (r->GetOutputNumber() != 2) QXDK_INTERNAL_ERROR();
    // The clone holds both outputs of `p`; the original run keeps the first and the reference run
    // takes the second.
    r->outputs = {r->outputs[1]};
    RequireRoot(*r0);
    RequireRoot(*r->outputs[0]);
    r0->SetOutputKind(kOutputByAuxDppStableSort);
    r->outputs[0]->SetOutputKind(kOutputByAuxDppStableSort);
    added.push_back(r);
  }

  // Both runs get the same thresholds and no stable sort, so that they can be matched by rank.
  // This must follow the sort Inst's setup, which reads the old values.
  a.nms_threshold = 255;
  a.nms_margin = 255;
  a.stable_sort = false;
  b.nms_threshold = 255;
  b.nms_margin = 255;
  b.score_shift = 0;
  b.stable_sort = false;
  r->attributes = std::move(b);
  p.attributes = std::move(a);
  return added;
}

// tail_flag_b marks the sorting half made by SplitSortingDppStage and tail_flag_c the half without
// sorting; one Inst cannot be both.
void CheckPseudoFlags(const DetectionPostProcessInst& dpp) {
  QXDK_CHECK(dpp.tail_flag_b == 0 || dpp.tail_flag_c == 0, "!is_pseudo_sort_inst_ || !is_pseudo_stage2_inst_");
}

}  // namespace

// Acts only on units without a native stable sort, the opposite case to SplitSortingDppStage. It
// takes post-processes whose tables are not yet encoded, because it has to rewrite the anchor and
// exp tables.
void StableSortDpp(PassManager* pm) {
  if (pm == nullptr) QXDK_INTERNAL_ERROR("Invalid PassContext pointer.");
  if (DppNativeStableSort(*pm->march_config_)) return;
  InstList& insts = pm->insts_;
  for (size_t i = 0; i < insts.size(); ++i) {
    auto* p = insts[i]->GetType() == DETECTION_POST_PROCESS ? dynamic_cast<DetectionPostProcessInst*>(insts[i].get())
                                                            : nullptr;
    if (p == nullptr || p->GetIsTableEncoded() || !(p->attributes.stable_sort || p->attributes.use_special_sort)) {
      continue;
    }
    ++pm->num_changes_;
    // Concerns accuracy only: the lowering goes ahead after the warning. A post-process with just
    // use_special_sort gets no such message.
    if (p->attributes.stable_sort && CanDropABox(*p)) {
      QXDK_WARN("layer \"", OriginOf(*p)->name, "\": a stable sort is not exact on ",
                GetMarchName(pm->march_config_->march),
                ": its exp table and anchors let the unit drop a box narrower than a pixel, after which boxes of "
                "equal score are ordered by other boxes' places");
    }
    InstList added = EmulateStableSort(insts, *p);
    const size_t count = added.size();
    // Inserted only now, since EmulateStableSort searches the list for producers. The order is
    // `p`, the convolution copies, the reference run and then the sort Inst if there is one.
    insts.insert(insts.begin() + static_cast<std::ptrdiff_t>(i) + 1, added.begin(), added.end());
    // Skips the new Insts. The reference run may still have use_special_sort set and would
    // otherwise be expanded again.
    i += count;
  }
}

// Splits the stage that ends a chain into `d`, which does not sort, and a clone `s`, which does.
// Both read the same feature and table; `s` also reads the result of `d`.
void SplitSortingDppStage(PassManager* pm) {
  if (pm == nullptr) QXDK_INTERNAL_ERROR("Invalid PassContext pointer.");
  if (!DppNativeStableSort(*pm->march_config_)) return;
  InstList& insts = pm->insts_;
  for (size_t i = 0; i < insts.size(); ++i) {
    auto* d = insts[i]->GetType() == DETECTION_POST_PROCESS ? dynamic_cast<DetectionPostProcessInst*>(insts[i].get())
                                                            : nullptr;
    if (d == nullptr || d->flag_c == 0 || !d->attributes.stable_sort || d->attributes.skip_nms) continue;
    CheckPseudoFlags(*d);
    // The sorting half still has flag_c and stable_sort set, so this test keeps a second run from
    // splitting it again.
    if (d->tail_flag_b != 0 || d->tail_flag_c != 0) continue;
    ++pm->num_changes_;
    // Cloned before the flags of `d` change, so that each half ends up with just one tail flag.
    auto s = std::static_pointer_cast<DetectionPostProcessInst>(d->Clone());
    s->tail_flag_b = 1;
    CheckPseudoFlags(*s);
    d->tail_flag_c = 1;
    CheckPseudoFlags(*d);
    d->flag_c = 0;
    s->flag_c = 1;
    // The sorting half writes the original outputs, so later readers are unaffected; `d` then gets
    // a new intermediate result with the same batch count.
    s->outputs = d->outputs;
    const uint32_t batches = d->InputAt(0)->GetRealDim().n;
    std::shared_ptr<Tensor> m =
        CreateDppResultFeature(*pm->march_config_, d->OutputAt()->name + "_without_sort", batches);
    m->DetachFromParent();
    d->outputs = {m};
    // Saved first, because `d` is renamed before the name of `s` is built from it.
    const std::string name = d->name;
    d->name = name + "_nosort";
    s->name = name + "_sort";
    // The code below finds the previous result by counting back from the end, which holds only
    // when the encoded table is the last input.
    QXDK_CHECK(s->GetIsTableEncoded(), "pseudo_inst->GetIsTableEncoded()");
    if (s->flag_a == 0) {
      // `d` already reads an earlier result just before the table. In `s` that slot takes the
      // result of `d`: {f, prev, table} becomes {f, m, table}.
      s->SetInput(s->GetInputNumber() - 2, m);
    } else {
      // `d` was the only stage of its chain, so there is no slot to reuse. `s` gets the new tensor
      // inserted before the table and drops flag_a, since it now follows another stage.
      s->flag_b = 1;
      d->flag_b = 1;
      s->flag_a = 0;
      s->inputs.insert(s->inputs.end() - 1, m);
    }
    insts.insert(insts.begin() + static_cast<std::ptrdiff_t>(i) + 1, s);
    // Steps over the sorting half just inserted.
    ++i;
  }
}

}  // namespace qxdk::pass
