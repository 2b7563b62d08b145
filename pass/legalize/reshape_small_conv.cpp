// PassReshapeSmallConv: a pointwise convolution whose output is narrow in w leaves most of the
// first-generation w lanes idle. Its input is cut into an upper and a lower half along h, the
// halves laid side by side along w, the convolution run on (n, h/2, 2w, c), and its output cut
// back along w and stacked along h again. A 1x1 kernel with stride 1 and no padding computes the
// same values either way; the fold is kept only when the performance model says it is cheaper.
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/view_insts.h"
#include "march/interface/march_code.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// An instruction that was itself derived from another hands on that other one, so everything built
// here links straight to the source and not to a conv that Run may drop from the list.
Inst* OriginalOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

// One copy of the split `x` per output, each with exactly that output and where it starts.
void ExpandSplit(const ConcatSplitInst& x, InstList& pending) {
  if (x.inputs.size() > 1) QXDK_INTERNAL_ERROR("");
  // The running offset is the sum of the sizes already passed along the split direction: two
  // halves of 8 rows give fixed_offset 0 and then 8.
  int64_t offset = 0;
  for (const auto& out : x.outputs) {
    std::shared_ptr<Inst> copy = x.Clone();
    auto& part = static_cast<ConcatSplitInst&>(*copy);
    part.outputs = {out};
    if (part.inputs.size() > 1) QXDK_INTERNAL_ERROR("");
    part.fixed_offset = static_cast<int32_t>(offset);
    const T4<uint32_t>& dims = out->GetRealDim();
    // The direction serves as an index into the four dimensions (0 to 3 for n, h, w, c), so it has
    // to be checked before dims.dim uses it.
    if (part.direction < 0 || part.direction > 3) {
      QXDK_INTERNAL_ERROR("invalid index for direction " + std::to_string(part.direction));
    }
    offset += dims.dim(static_cast<uint32_t>(part.direction));
    pending.push_back(std::move(copy));
  }
}

// Describes `half` rows of `t` from row start_h on, at full n, w and c. The aligned h is set to
// exactly `half`: Foldable has made sure that half the input's rows are a multiple of the minimum
// h alignment, so the half needs no padding rows.
std::shared_ptr<Tensor> HalfView(Tensor& t, const T4<uint32_t>& dims, uint32_t half, int32_t start_h,
                                 const std::string& name) {
  std::shared_ptr<Tensor> view = t.CreateChild(Roi({0, start_h, 0, 0}, {dims.n, half, dims.w, dims.c}));
  view->DetachFromParent();
  const T4<uint32_t> aligned = view->GetAlignedDim();
  view->SetAlignedDim({aligned.n, half, aligned.w, aligned.c});
  view->name = name;
  // A half is an intermediate value even when `t` is a model output, so it must not keep that
  // role.
  if (t.IsModelOutput()) view->ResetFeatureType();
  return view;
}

// Appends the Insts that build T' = (n, h/2, 2w, c) from `t` and returns T'.
std::shared_ptr<Tensor> Fold(const std::shared_ptr<Tensor>& t, Inst& conv, InstList& pending) {
  const T4<uint32_t> dims = t->GetRealDim();
  const uint32_t half = dims.h / 2;
  std::shared_ptr<Tensor> upper = HalfView(*t, dims, half, 0, t->name + "_first_half_h");
  std::shared_ptr<Tensor> lower = HalfView(*t, dims, half, static_cast<int32_t>(half), t->name + "_second_half_h");
  const auto h = static_cast<int32_t>(half);
  // Direction 1 is h. This two-output split never enters the list itself; ExpandSplit appends one
  // single-output copy per half, and the concat that reads both halves follows them.
  auto split = MakeConcatSplitInst("Split_" + t->name + "_to_half_h", 1, {t}, {upper, lower}, {h, h});
  split->SetOriginalInst(OriginalOf(conv));
  ExpandSplit(*split, pending);

  const T4<uint32_t> aligned = t->GetAlignedDim();
  std::shared_ptr<Tensor> folded = t->Clone();
  folded->DetachFromParent();
  folded->name = t->name + "_reshaped";
  // With real dimensions (1, 16, 3, 64) the folded tensor is (1, 8, 6, 64): the element count
  // stays the same, and row 8 of `t` becomes row 0, columns 3 to 5.
  folded->SetRealDim({dims.n, half, 2 * dims.w, dims.c});
  // The aligned w is not doubled. Foldable admits a width only if twice that width fits the
  // minimum alignment, so the second half takes up columns that were padding before.
  folded->SetAlignedDim({aligned.n, half, aligned.w, aligned.c});
  if (t->IsModelOutput()) folded->ResetFeatureType();
  auto concat = MakeConcatSplitInst("Concat_" + t->name + "_to_double_w", 2, {upper, lower}, {folded},
                                    {static_cast<int32_t>(2 * dims.w)});
  concat->SetOriginalInst(OriginalOf(conv));
  pending.push_back(concat);
  return folded;
}

bool Foldable(const ConvInst& conv) {
  const Tensor& in = *conv.inputs.at(0);
  const Tensor& out = *conv.outputs.at(0);
  const T4<uint32_t> od = out.GetRealDim();
  // The doubled width has to fit one alignment unit: with an alignment of 8, w 4 folds to 8 and
  // passes, while w 5 would need 10 and is refused.
  if (2 * od.w > out.attributes->min_sram_layout_alignment.w) return false;
  if (conv.kernel[0] != 1 || conv.kernel[1] != 1 || conv.padding[0] != 0 || conv.padding[1] != 0 ||
      conv.stride[0] != 1 || conv.stride[1] != 1 || conv.dilation[0] != 1 || conv.dilation[1] != 1) {
    return false;
  }
  const T4<uint32_t> ia = in.GetAlignedDim();
  const T4<uint32_t> oa = out.GetAlignedDim();
  // The aligned c may differ, since a pointwise convolution is free to change the channel count;
  // n, h and w must agree because input and output are folded by the same scheme.
  if (ia.n != oa.n || ia.h != oa.h || ia.w != oa.w) return false;
  if (in.GetElementBitSize() != out.GetElementBitSize()) return false;
  if (in.GetLayout() != LAYOUT_NHCW_8W4C || out.GetLayout() != LAYOUT_NHCW_8W4C) return false;
  // Both halves must start and end on an aligned row, hence twice the alignment. With an h
  // alignment of 2 the step is 4: h 8 gives halves of 4, while h 6 would give halves of 3 and is
  // refused. The zero test keeps the modulo from dividing by zero.
  const uint32_t step = 2 * in.GetMinAlignment().h;
  return step != 0 && in.GetRealDim().h % step == 0;
}

uint64_t Cost(const MarchConfig& march, const Inst& inst) {
  if (inst.GetType() != CONCAT_SPLIT) return march.EvaluateInstPerformance(inst)->cost;
  const auto& cs = static_cast<const ConcatSplitInst&>(inst);
  const bool joins = cs.inputs.size() >= 2;
  // Splits arrive here already expanded, so the weights count per copy: cutting along h is free,
  // joining along h or w costs one block step, and cutting the output along w costs three for each
  // of its two halves.
  if (cs.direction == 1) return joins ? march.GetMaxTensorBlockStep(inst, false, 2) : 0;
  if (cs.direction == 2) return (joins ? 1 : 3) * march.GetMaxTensorBlockStep(inst, false, 2);
  QXDK_UNREACHABLE("fold small pws conv gnerate other direction of concat/split?");
}

// The Insts that replace `conv` (empty when it cannot be folded).
InstList BuildFold(ConvInst& conv) {
  // Builds the replacement in execution order: fold the input, fold the sumin input if there is
  // one, run the cloned conv, cut its output along w, stack the halves along h. `conv` itself is
  // not rewired, so Run can still throw the result away and keep it.
  InstList pending;
  if (!Foldable(conv)) return pending;
  const std::shared_ptr<Tensor> out = conv.outputs.at(0);
  const T4<uint32_t> od = out->GetRealDim();
  const uint32_t half = od.h / 2;
  std::shared_ptr<Tensor> in_folded = Fold(conv.inputs.at(0), conv, pending);

  const T4<uint32_t> oa = out->GetAlignedDim();
  std::shared_ptr<Tensor> out_folded = out->Clone();
  out_folded->name = out->name + "_reshaped";
  out_folded->DetachFromParent();
  out_folded->SetRealDim({od.n, half, 2 * od.w, od.c});
  out_folded->SetAlignedDim({oa.n, half, oa.w, oa.c});
  if (out->IsModelOutput()) out_folded->ResetFeatureType();

  const int32_t sumin_index = conv.GetSuminIndex();
  std::shared_ptr<Tensor> sumin_folded;
  // The sumin input takes the same folded shape as the output, so that its elements still line up
  // with the results they belong to.
  if (conv.GetSuminInput() != nullptr) sumin_folded = Fold(conv.inputs.at(sumin_index), conv, pending);

  std::shared_ptr<Inst> folded = conv.Clone();
  folded->SetFirstInput(in_folded);
  if (sumin_folded != nullptr) folded->SetInput(static_cast<uint32_t>(sumin_index), sumin_folded);
  folded->SetFirstOutput(out_folded);
  folded->SetOriginalInst(OriginalOf(conv));
  pending.push_back(folded);

  const T4<uint32_t> size{od.n, half, od.w, od.c};
  std::shared_ptr<Tensor> left = out_folded->CreateChild(Roi({0, 0, 0, 0}, size));
  left->DetachFromParent();
  left->name = out_folded->name + "_first_half_w";
  // The left half starts at column 0 and the right one at od.w. Fold put the upper rows on the
  // left, so {left, right} must go into the final concat in this order, or the two halves of the
  // output would trade places.
  std::shared_ptr<Tensor> right = out_folded->CreateChild(Roi({0, 0, static_cast<int32_t>(od.w), 0}, size));
  right->DetachFromParent();
  right->name = out_folded->name + "_second_half_w";
  const auto w = static_cast<int32_t>(od.w);
  auto split = MakeConcatSplitInst("Split_" + out->name + "_to_half_w", 2, {out_folded}, {left, right}, {w, w});
  split->SetOriginalInst(OriginalOf(conv));
  ExpandSplit(*split, pending);
  // The last concat writes the conv's own output tensor, so the instructions that read it need no
  // change.
  auto concat = MakeConcatSplitInst("Concat_" + out->name + "_to_double_h", 1, {left, right}, {out},
                                    {static_cast<int32_t>(od.h)});
  concat->SetOriginalInst(OriginalOf(conv));
  pending.push_back(concat);
  return pending;
}

}  // namespace

void PassReshapeSmallConv::Run(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  if (pm.compiler_options_->opt_level < 3 || (march.march != kMarchQ7 && march.march != kMarchQ7A)) return;
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    auto* conv = inst->GetType() == CONV ? dynamic_cast<ConvInst*>(inst.get()) : nullptr;
    InstList pending;
    if (conv != nullptr) pending = BuildFold(*conv);
    if (pending.empty()) {
      result.push_back(inst);
      continue;
    }
    uint64_t folded_cost = 0;
    for (const auto& p : pending) folded_cost += Cost(march, *p);
    // The whole sequence, with its splits and concats, is weighed against the single conv. On a
    // tie the conv stays, which avoids extra instructions without a gain.
    if (folded_cost < march.EvaluateInstPerformance(*conv)->cost) {
      result.insert(result.end(), pending.begin(), pending.end());
      ++pm.num_changes_;
    } else {
      result.push_back(inst);
    }
  }
  // The list is replaced after the loop because the loop is still iterating over the old one.
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
