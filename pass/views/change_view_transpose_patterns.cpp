// The catalogue of change-view and transpose chains that the second generation rewrites into
// reinterpreting views of modes 8 and 9 (and, once, a plain swap of H and W).
#include "common/numeric.h"
#include "inst/shape_insts.h"
#include "pass/chain_pattern.h"
#include "pass/legalize/view_services.h"
#include "pass/lowering/inst_factories.h"
#include "pass/pass_manager.h"
#include "pass/views/view_matchers.h"

namespace qxdk::pass {

namespace {

// Both modes regroup a shape while its element count stays the same; they differ in the axis whose
// extent is held. In the rewrites below mode 8 holds W, as from {2,1,12,8} to {1,4,12,4}, and mode
// 9 holds C, as from {2,3,4,8} to {2,1,12,8}. Pick the mode by the axis the two shapes share.
constexpr int32_t kKeepW = 8;
constexpr int32_t kKeepC = 9;

// A root copy of `source` named `prefix` + its name, an ordinary feature.
std::shared_ptr<Tensor> Derived(const std::shared_ptr<Tensor>& source, const std::string& prefix) {
  std::shared_ptr<Tensor> derived = source->Clone();
  derived->DetachFromParent();
  derived->name = prefix + source->name;
  derived->ResetFeatureType();
  return derived;
}

std::shared_ptr<Tensor> Derived(const std::shared_ptr<Tensor>& source, const std::string& prefix,
                                const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> derived = Derived(source, prefix);
  derived->SetRealDim(dims);
  // Refitted only once the new dims are in place, since the channel count may now differ from the
  // source's, as in R1, where C becomes yd.c.
  RefitWholeTensorQuantisation(*derived);
  return derived;
}

// Appends a view from `a` to `b` with a buffer "Buf_for_" + `named_after`'s name in `a`'s shape.
void AppendView(PassManager& pm, Inst& first, const std::string& name, const std::shared_ptr<Tensor>& a,
                const std::shared_ptr<Tensor>& b, int32_t mode, const Tensor& named_after) {
  auto view = MakeChangeViewInst(name, a, b, mode);
  // The view's own scratch, written by its lowering: no instruction of the list writes it.
  auto buffer = Tensor::CreateBuffer("Buf_for_" + named_after.name, named_after.GetElementType());
  buffer->SetDefaultDimVectorMapper(true);
  // The scratch takes its shape from `a`; `named_after` supplies just the name and element type.
  // The mapper check has to pass before the dims of `a` are read.
  RequireRealDimMapper(*a);
  buffer->SetRealDim(a->GetRealDim());
  // Slot 1 leaves `a` as input 0, the slot from which ChainInput takes a chain's source.
  view->inputs.insert(view->inputs.begin() + 1, buffer);
  view->view_mode = 0;
  LinkToOriginalOf(*view, first);
  // Views run in the order they are appended, so a rewrite must add the one that writes an
  // intermediate before the one that reads it.
  pm.insts_.push_back(std::move(view));
}

void AppendView(PassManager& pm, Inst& first, const std::string& name, const std::shared_ptr<Tensor>& a,
                const std::shared_ptr<Tensor>& b, int32_t mode) {
  AppendView(pm, first, name, a, b, mode, *b);
}

// The chain's input, after the mapper checks of `checked` (in order) and of the input.
std::shared_ptr<Tensor> ChainInput(const Inst& first, const Tensor& checked) {
  RequireRealDimMapper(checked);
  const std::shared_ptr<Tensor>& x = first.inputs.at(0);
  RequireRealDimMapper(*x);
  return x;
}

T4<uint32_t> FoldHW(const T4<uint32_t>& x) { return {x.n, 1, x.h * x.w, x.c}; }

// Goes through a shape that has x's W and y's N and C, with H = 1. For x {1,6,4,8} and y
// {2,2,2,24}, t1 is {2,1,4,24}: the first view holds W = 4, the second holds C = 24 and splits
// that W into 2 x 2.
void R1(PassManager& pm, const std::shared_ptr<Inst>& f, const std::shared_ptr<Tensor>& y) {
  const auto x = ChainInput(*f, *y);
  const T4<uint32_t> xd = x->GetRealDim();
  const T4<uint32_t> yd = y->GetRealDim();
  const auto t1 = Derived(x, "output_combine_hc_for_", {yd.n, 1, xd.w, yd.c});
  AppendView(pm, *f, "combine_hc" + f->name, x, t1, kKeepW);
  AppendView(pm, *f, "split_w" + f->name, t1, y, kKeepC);
}

// Folds H into W, then regroups N and C around the folded W, so y's W must equal x.h * x.w. x
// {2,3,4,8} passes through {2,1,12,8} and can end as {1,4,12,4}.
void R2(PassManager& pm, const std::shared_ptr<Inst>& f, const std::shared_ptr<Tensor>& y) {
  const auto x = ChainInput(*f, *f->outputs.at(0));
  const auto t1 = Derived(x, "output_combine_hc_for_", FoldHW(x->GetRealDim()));
  AppendView(pm, *f, "combine_hc" + f->name, x, t1, kKeepC);
  AppendView(pm, *f, "split_c" + f->name, t1, y, kKeepW);
}

// One view stands in for all three instructions and needs no intermediate, so x and y must have
// the same C. Two chains that differ in their last permutation share this rewrite.
void R3(PassManager& pm, const std::shared_ptr<Inst>& f, const std::shared_ptr<Tensor>& y) {
  const auto x = ChainInput(*f, *f->outputs.at(0));
  AppendView(pm, *f, "combine_h" + f->name, x, y, kKeepC);
}

// H and W trade places here, which regrouping alone cannot do, so a real transpose comes first. x
// {2,3,4,8} becomes t1 {2,4,3,8}, and the view then holds W = 3 on the way to, say, {4,4,3,4}.
void R4(PassManager& pm, const std::shared_ptr<Inst>& f, const std::shared_ptr<Tensor>& y) {
  const auto x = ChainInput(*f, *f->outputs.at(0));
  const T4<uint32_t> xd = x->GetRealDim();
  const auto t1 = Derived(x, "transpos_hw_output_for_", {xd.n, xd.w, xd.h, xd.c});
  auto transpose = MakeTransposeInst("transpose_hw" + f->name, x, t1);
  transpose->SetPerm({0, 2, 1, 3});
  LinkToOriginalOf(*transpose, *f);
  pm.insts_.push_back(std::move(transpose));
  AppendView(pm, *f, "split_c" + f->name, t1, y, kKeepW);
}

// Builds the same two views as R2 under different tensor and instruction names.
void R6(PassManager& pm, const std::shared_ptr<Inst>& f, const std::shared_ptr<Tensor>& y) {
  const auto x = ChainInput(*f, *f->outputs.at(0));
  const auto t1 = Derived(x, "output_combine_hw_for_", FoldHW(x->GetRealDim()));
  AppendView(pm, *f, "combine_hw" + f->name, x, t1, kKeepC);
  AppendView(pm, *f, "split_c" + f->name, t1, y, kKeepW);
}

// Needs three views because both the N, C pair and the H, W pair change. For x {2,3,4,8} and y
// {1,8,6,4}, t1 is {2,1,12,8}, k is 16 / 4 = 4 and t2 is {1,4,12,4}; the last view holds C and
// regroups 4 x 12 into 8 x 6.
void R7(PassManager& pm, const std::shared_ptr<Inst>& f, const std::shared_ptr<Tensor>& y) {
  const auto x = ChainInput(*f, *y);
  const T4<uint32_t> xd = x->GetRealDim();
  const T4<uint32_t> yd = y->GetRealDim();
  const T4<uint32_t> folded = FoldHW(xd);
  const auto t1 = Derived(x, "output_combine_hw_for_");
  t1->SetDefaultDimVectorMapper(true);
  t1->SetRealDimVector({folded.n, folded.h, folded.w, folded.c});
  t1->SetRealDim(folded);
  AppendView(pm, *f, "combine_hw_" + f->name, x, t1, kKeepC);
  // The factor by which N * C shrinks from x to y; t2 parks it in H so that W can stay h * w in
  // the second view.
  const uint32_t k = DivExactly<uint32_t>(xd.n * xd.c, yd.n * yd.c);
  const auto t2 = Derived(t1, "splict_c_for_");
  t2->SetDefaultDimVectorMapper(true);
  t2->SetRealDimVector({yd.n, k, xd.h * xd.w, yd.c});
  RefitWholeTensorQuantisation(*t2);
  AppendView(pm, *f, "split_c_" + f->name, t1, t2, kKeepW, *t1);
  AppendView(pm, *f, "split_w" + f->name, t2, y, kKeepC);
}

// R8 and R9 differ only in the second view's name.
void FoldHWThenRegroupNC(PassManager& pm, const std::shared_ptr<Inst>& f, const std::shared_ptr<Tensor>& y,
                         const char* second) {
  const auto x = ChainInput(*f, *y);
  // The second view holds W, so y's W must be x.h * x.w; only N, H and C may differ between t1 and
  // y.
  const auto t1 = Derived(x, "output_combine_hw_for_", FoldHW(x->GetRealDim()));
  AppendView(pm, *f, "combine_hw_" + f->name, x, t1, kKeepC);
  AppendView(pm, *f, second + f->name, t1, y, kKeepW);
}

void R8(PassManager& pm, const std::shared_ptr<Inst>& f, const std::shared_ptr<Tensor>& y) {
  FoldHWThenRegroupNC(pm, f, y, "combine_nc_");
}

void R9(PassManager& pm, const std::shared_ptr<Inst>& f, const std::shared_ptr<Tensor>& y) {
  FoldHWThenRegroupNC(pm, f, y, "split_nc_");
}

std::shared_ptr<ChainMatcher> Matcher(bool (*test)(const std::shared_ptr<Inst>&)) {
  return std::make_shared<ChainMatcher>(test);
}

}  // namespace

std::vector<ChainPattern> MakeChangeViewTransposePatterns() {
  // Each matcher is made once and shared by the patterns that list it, so state added to one would
  // be seen by all of them.
  const auto regroup_nh = Matcher(IsViewRegroupNH);
  const auto regroup_wc = Matcher(IsViewRegroupWC);
  const auto regroup_hw = Matcher(IsViewRegroupHW);
  const auto split_h_fold_wc = Matcher(IsViewSplitHFoldWC);
  const auto fold_hw_split_c = Matcher(IsViewFoldHWSplitC);
  const auto shift_h_into_w = Matcher(IsViewShiftHIntoWFoldWC);
  const auto shift_n_into_h = Matcher(IsViewShiftNIntoHFoldHW);
  const auto regroup_nhw_fold_wc = Matcher(IsViewRegroupNHWFoldWC);
  const auto perm0213 = Matcher(IsTransposePerm0213);
  const auto perm0312 = Matcher(IsTransposePerm0312);
  const auto perm0231 = Matcher(IsTransposePerm0231);
  const auto perm0132 = Matcher(IsTransposePerm0132);
  const auto make = [](std::vector<std::shared_ptr<ChainMatcher>> matchers, uint64_t priority, ChainRewrite rewrite) {
    // Read before the vector is moved into the pattern; afterwards it would count an emptied
    // vector.
    const uint64_t length = matchers.size();
    return ChainPattern{std::move(matchers), std::move(rewrite), length, priority};
  };
  // Matchers stand in chain order. R7's chain begins with the whole of R2's, so both can fit at
  // one starting instruction; R7 carries the greater length and priority, 4 and 3 against 3 and 2.
  return {
      make({regroup_nh, perm0213, split_h_fold_wc}, 2, R1),
      make({fold_hw_split_c, perm0213, regroup_nh}, 2, R2),
      make({perm0312, shift_h_into_w, perm0312}, 1, R3),
      make({regroup_wc, perm0231, regroup_nh, perm0132}, 2, R4),
      make({perm0312, shift_h_into_w, perm0132}, 1, R3),
      make({fold_hw_split_c, perm0231, regroup_nh, perm0132}, 2, R6),
      make({fold_hw_split_c, perm0213, regroup_nh, regroup_hw}, 3, R7),
      make({shift_n_into_h, perm0213, shift_h_into_w}, 2, R8),
      make({perm0312, regroup_nhw_fold_wc, perm0132}, 2, R9),
  };
}

}  // namespace qxdk::pass
