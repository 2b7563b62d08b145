// PassFormatK1Conv: a 1x1 convolution with a stride above 1 reads only every stride-th row and
// column; a slice fill copies exactly those into a smaller tensor, and the convolution reads that
// tensor with stride 1 and its padding scaled down.
#include <memory>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// The slice fill and the stride-1 convolution that replace `conv`, or nothing when the first row
// or column read lies past the input (then no element of it is read through the stride at all).
bool Rewrite(const ConvInst& conv, std::vector<std::shared_ptr<Inst>>& result) {
  const std::shared_ptr<Tensor> in = conv.inputs.at(0);
  const T4<uint32_t> od = conv.outputs.at(0)->GetRealDim();
  const T4<uint32_t> id = in->GetRealDim();
  const int64_t sh = conv.stride[0];
  const int64_t sw = conv.stride[1];
  const int64_t ph = conv.padding[0];
  const int64_t pw = conv.padding[1];
  const int64_t start_h = (sh - ph % sh) % sh;
  const int64_t start_w = (sw - pw % sw) % sw;
  if (start_h >= id.h || start_w >= id.w) return false;
  int64_t end_h = sh * od.h > ph ? std::min<int64_t>(id.h, sh * od.h - ph) : 0;
  end_h = std::max(end_h, start_h + 1);
  int64_t end_w = sw * od.w > pw ? std::min<int64_t>(id.w, sw * od.w - pw) : 0;
  end_w = std::max(end_w, start_w + 1);
  const auto rows = static_cast<uint32_t>((end_h - start_h - 1) / sh + 1);
  const auto cols = static_cast<uint32_t>((end_w - start_w - 1) / sw + 1);

  std::shared_ptr<Tensor> sliced = in->Clone();
  sliced->DetachFromParent();
  sliced->SetRealDim({id.n, rows, cols, id.c});
  sliced->ResetFeatureType();
  sliced->name = "Slice_" + in->name;
  const auto n = static_cast<int32_t>(id.n);
  const auto c = static_cast<int32_t>(id.c);
  auto slice = MakeSliceFillInst("SLICE_" + in->name, {in}, {sliced},
                                 {0, static_cast<int32_t>(start_h), static_cast<int32_t>(start_w), 0},
                                 {n, static_cast<int32_t>(end_h), static_cast<int32_t>(end_w), c},
                                 {1, static_cast<int32_t>(sh), static_cast<int32_t>(sw), 1}, {0, 0, 0, 0},
                                 {n, static_cast<int32_t>(rows), static_cast<int32_t>(cols), c}, {1, 1, 1, 1});
  slice->SetOriginalInst(conv.original_inst != nullptr ? conv.original_inst.get() : const_cast<ConvInst*>(&conv));

  std::shared_ptr<Inst> clone = conv.Clone();
  auto& strided = dynamic_cast<ConvInst&>(*clone);
  strided.stride = {1, 1};
  strided.padding = {static_cast<int32_t>((ph + sh - 1) / sh), static_cast<int32_t>((pw + sw - 1) / sw)};
  strided.ReplaceInput(in.get(), sliced);
  result.push_back(slice);
  result.push_back(clone);
  return true;
}

}  // namespace

void PassFormatK1Conv::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    const auto* conv = inst->GetType() == CONV ? dynamic_cast<const ConvInst*>(inst.get()) : nullptr;
    if (conv == nullptr || conv->kernel[0] != 1 || conv->kernel[1] != 1 ||
        (conv->stride[0] == 1 && conv->stride[1] == 1)) {
      result.push_back(inst);
      continue;
    }
    if (conv->dilation[0] != 1 || conv->dilation[1] != 1) {
      // Another pass of the list splits the dilation first; look again in the next sweep.
      ++pm.num_postponed_changes_;
      result.push_back(inst);
      continue;
    }
    if (Rewrite(*conv, result)) {
      ++pm.num_changes_;
    } else {
      result.push_back(inst);
    }
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
