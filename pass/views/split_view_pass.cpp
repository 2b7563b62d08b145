// Splitting of reinterpreting views (mode 7) into the views the second-generation lowering runs:
// views that keep C (mode 9), views that keep W (mode 8), and fake swaps. Each mode 8 and 9 view
// gets a buffer of its input's shape as second input.
#include "common/numeric.h"
#include "common/report.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/legalize/view_services.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/fake_swap_view.h"

namespace qxdk::pass {

namespace {

constexpr int32_t kUnhandledReinterpret = 7;
constexpr int32_t kReinterpretKeepW = 8;
constexpr int32_t kReinterpretKeepC = 9;

const std::vector<uint32_t> kSwapHW = {0, 2, 1, 3};
const std::vector<uint32_t> kSwapHC = {0, 3, 2, 1};
const std::vector<uint32_t> kSwapWC = {0, 1, 3, 2};

// Builds the replacement chain of one view, in the order the views run.
class ViewSplitter {
 public:
  explicit ViewSplitter(ChangeViewInst& view) : view_(view) {}

  InstList Split();

 private:
  // A clone of `source` with its own attributes and real dims `dims`; named `name` when given.
  static std::shared_ptr<Tensor> Made(const std::shared_ptr<Tensor>& source, const T4<uint32_t>& dims,
                                      const std::string* name = nullptr, bool normal = false) {
    std::shared_ptr<Tensor> made = source->Clone();
    if (name != nullptr) made->name = *name;
    made->DetachFromParent();
    if (normal) made->ResetFeatureType();
    made->ResetRealDim(dims);
    RefitWholeTensorQuantisation(*made);
    return made;
  }

  // Gives a reinterpreting view its buffer, "Buf_for_" + `named_after`'s name in the shape of the
  // view's input; such a view is not a DDR layer. The buffer is the view's own scratch, written by
  // its lowering, so it is an SRAM buffer: as a feature that no instruction writes, the reorder of
  // the instruction list would wait for it forever and the batch grouping would find it in no group.
  static void AddBuffer(ChangeViewInst& view, const Tensor& named_after) {
    const Tensor& input = *view.inputs.at(0);
    auto buffer = Tensor::CreateBuffer("Buf_for_" + named_after.name, input.GetElementType());
    buffer->SetDefaultDimVectorMapper(true);
    RequireRealDimMapper(input);
    buffer->SetRealDim(input.GetRealDim());
    view.inputs.push_back(buffer);
    view.view_mode = 0;
  }

  std::shared_ptr<ChangeViewInst> Swap(const std::shared_ptr<Tensor>& in, const std::vector<uint32_t>& perm) {
    auto swap = MakeFakeSwapView(in, perm);
    Add(swap);
    return swap;
  }

  std::shared_ptr<ChangeViewInst> Reshape(const std::string& prefix, const std::shared_ptr<Tensor>& in,
                                          const std::shared_ptr<Tensor>& out, int32_t mode,
                                          const Tensor& buffer_named_after) {
    auto reshape = MakeChangeViewInst(prefix + view_.name, in, out, mode);
    AddBuffer(*reshape, buffer_named_after);
    Add(reshape);
    return reshape;
  }

  void Add(const std::shared_ptr<ChangeViewInst>& made) {
    LinkToOriginalOf(*made, view_);
    chain_.push_back(made);
  }

  ChangeViewInst& view_;
  InstList chain_;
};

InstList ViewSplitter::Split() {
  if (view_.inputs.size() != 1) QXDK_INTERNAL_ERROR("");
  const std::shared_ptr<Tensor> input = view_.inputs[0];
  const std::shared_ptr<Tensor> output = view_.OutputAt()->shared_from_this();
  RequireRealDimMapper(*input);
  RequireRealDimMapper(*output);
  const T4<uint32_t> i = input->GetRealDim();
  const T4<uint32_t> o = output->GetRealDim();
  const uint32_t pi = i.w * i.c;
  const uint32_t po = o.w * o.c;

  if (i.c == o.c) {
    view_.change_kind = kReinterpretKeepC;
    AddBuffer(view_, *input);
    return {view_.shared_from_this()};
  }
  if (i.c == po) {
    const auto t1 = Swap(input, kSwapHW)->outputs[0];
    const auto t2 = Made(t1, {i.n, i.w * DivExactly<uint32_t>(i.c, o.c), i.h, o.c});
    Reshape("split_wc_reshape", t1, t2, kReinterpretKeepW, *t1);
    const auto t3 = Swap(t2, kSwapHW)->outputs[0];
    Reshape("final_reshape", t3, output, kReinterpretKeepC, *t3);
    return chain_;
  }
  if (o.c == pi) {
    const auto t1 = Swap(input, kSwapHW)->outputs[0];
    const auto t2 = Made(t1, {i.n, 1, i.h, i.w * i.c});
    Reshape("combine_wc_reshape", t1, t2, kReinterpretKeepW, *t1);
    Reshape("final_reshape", t2, output, kReinterpretKeepC, *t2);
    return chain_;
  }
  if (i.n == o.n && i.h == o.h && i.w == po) {
    const auto t1 = Swap(input, kSwapHC)->outputs[0];
    const auto t2 = Made(t1, {i.n, DivExactly<uint32_t>(i.w, o.c), o.c, i.h});
    Reshape("split_wc_reshape", t1, t2, kReinterpretKeepC, *t1);
    const auto t3 = Swap(t2, kSwapHC)->outputs[0];
    Swap(t3, kSwapWC)->SetOutput(output);
    return chain_;
  }
  if (i.n == o.n && i.h == o.h && pi == o.w) {
    const auto t1 = Swap(input, kSwapHW)->outputs[0];
    const auto t2 = Swap(t1, kSwapWC)->outputs[0];
    const auto t3 = Made(t2, {i.n, 1, i.w * i.c, i.h});
    Reshape("combine_wc_reshape", t2, t3, kReinterpretKeepC, *t2);
    Swap(t3, kSwapHC)->SetOutput(output);
    return chain_;
  }
  if (pi != po) {
    // Through a tensor whose elements all sit in N and C: the view itself folds, two more unfold.
    const uint32_t total = i.reduceMultiply();
    const std::string fold_name = input->name + "_Fold";
    const auto fold = Made(input, {DivExactly<uint32_t>(total, i.c), 1, 1, i.c}, &fold_name, true);
    view_.change_kind = kReinterpretKeepC;
    view_.ReplaceOutput(output.get(), fold);
    AddBuffer(view_, *input);
    chain_.push_back(view_.shared_from_this());
    const std::string unfold_name = "ouput_unfold_c_for_" + fold->name;
    const auto unfold = Made(fold, {DivExactly<uint32_t>(total, o.c), 1, 1, o.c}, &unfold_name);
    Reshape("unfold_c_for_", fold, unfold, kReinterpretKeepW, *fold);
    Reshape("unfold_nhw_for_", unfold, output, kReinterpretKeepC, *unfold);
    return chain_;
  }
  std::shared_ptr<Tensor> x = input;
  if (i.n != 1) {
    const auto t0 = Made(input, {1, i.n * i.h, i.w, i.c}, nullptr, true);
    Reshape("combine_nh_reshape", input, t0, kReinterpretKeepC, *t0);
    x = t0;
  }
  const uint32_t hx = x->GetRealDim().h;
  const auto t1 = Swap(x, kSwapHW)->outputs[0];
  const std::string t2_name = t1->name + "_output";
  const auto t2 = Made(t1, {1, o.w, hx, o.c}, &t2_name);
  Reshape("split_hc_reshape", t1, t2, kReinterpretKeepW, *t2);
  const auto t3 = Swap(t2, kSwapHW)->outputs[0];
  const T4<uint32_t> d3 = t3->GetRealDim();
  if (o.n * o.h != d3.n * d3.h) QXDK_INTERNAL_ERROR("dimension mismatch!");
  const auto t4 = Made(t3, o);
  Reshape("split_nh_reshape", t3, t4, kReinterpretKeepC, *t4)->ReplaceOutputLocked(t4.get(), output);
  return chain_;
}

}  // namespace

void PassSplitViewInst::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_->march)) return;
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CHANGE_VIEW || static_cast<ChangeViewInst&>(*inst).change_kind != kUnhandledReinterpret) {
      result.push_back(inst);
      continue;
    }
    for (auto& made : ViewSplitter(static_cast<ChangeViewInst&>(*inst)).Split()) result.push_back(std::move(made));
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
