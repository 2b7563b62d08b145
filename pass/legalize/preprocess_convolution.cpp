// PassPreProcessConvolution: the convolution kind refresh, then convolutions with strides the
// hardware lacks rewritten into a denser convolution followed by a fetch of every k-th row and
// column (on the second generation with the sumin upsampled to the denser grid). Dilated
// convolutions of the first generation are left to the dilation split.
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// The largest kernel side with which a depthwise convolution keeps a stride above 1.
uint32_t MaxDepthwiseKernel(const MarchConfig& march) { return static_cast<uint32_t>(march.max_split_kernel_size); }
// Whether a convolution may have different strides in h and w: on the first generation only.
bool AllowsUnequalStrides(const MarchConfig& march) { return IsFirstGenerationMarch(march.march); }

T4<int32_t> Signed(const T4<uint32_t>& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)};
}

// A copy of `source` standing on its own as an ordinary feature of `dims`.
std::shared_ptr<Tensor> DetachedCopy(Tensor& source, std::string name, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> t = source.Clone();
  t->DetachFromParent();
  t->name = std::move(name);
  t->SetRealDim(dims);
  t->ResetFeatureType();
  return t;
}

bool NeedsRewrite(const MarchConfig& march, const ConvInst& conv, bool deep) {
  const uint32_t sh = conv.stride[0];
  const uint32_t sw = conv.stride[1];
  if (conv.kernel[0] == 1 && conv.kernel[1] == 1) return false;
  // The first generation's dilation split reads the input at the convolution's own stride, sumin
  // and all, so a dilated convolution waits for it.
  if (IsFirstGenerationMarch(march.march) && conv.dilation != HwPair<uint32_t>{1, 1}) return false;
  if ((sh > 2 || sw > 2) && !conv.TakesOneWindow()) return true;
  if (sh == 1 && sw == 1) return false;
  if (deep) return true;
  return !(AllowsUnequalStrides(march) || sh == sw);
}

uint32_t DenserStride(uint32_t s) {
  if (s <= 2) return s;
  return s % 2 == 0 ? 2 : 1;
}

void Rewrite(PassManager& pm, const std::shared_ptr<Inst>& entry, ConvInst& conv, bool deep, InstList& result) {
  const MarchConfig& march = *pm.march_config_;
  ++pm.num_changes_;
  const uint32_t sh = conv.stride[0];
  const uint32_t sw = conv.stride[1];
  uint32_t nh = 1;
  uint32_t nw = 1;
  if (march.IsConvKindSupported(static_cast<ConvKind>(conv.conv_type))) {
    nh = DenserStride(sh);
    nw = DenserStride(sw);
    if (!AllowsUnequalStrides(march) && nh != nw) nh = nw = 1;
  }
  if (deep) nh = nw = 1;
  const uint32_t rh = sh / nh;
  const uint32_t rw = sw / nw;
  Inst* origin = OriginOf(conv);

  if (conv.outputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor> out = conv.outputs[0];
  const T4<uint32_t> o = out->GetRealDim();
  const T4<uint32_t> dense_dims{o.n, (o.h - 1) * rh + 1, (o.w - 1) * rw + 1, o.c};
  const std::shared_ptr<Tensor> dense = DetachedCopy(*out, out->name + "_small_stride", dense_dims);
  conv.outputs[0] = dense;
  conv.stride = {nh, nw};

  if (Tensor* s = conv.GetSuminInput(); s != nullptr) {
    if (!IsSecondGenerationMarch(march.march)) QXDK_INTERNAL_ERROR("Not Support!");
    const std::shared_ptr<Tensor> sumin = s->shared_from_this();
    const T4<uint32_t> sd = sumin->GetRealDim();
    const std::shared_ptr<Tensor> up =
        DetachedCopy(*sumin, sumin->name + "_upsample", {sd.n, sd.h * rh, sd.w * rw, sd.c});
    if (!up->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
    auto composite = std::make_shared<CompositeInst>(sumin->name + "_upsample_inst", sumin, up);
    composite->mode = 1;
    composite->factor_h = static_cast<int32_t>(rh);
    composite->factor_w = static_cast<int32_t>(rw);
    composite->SetOriginalInst(origin);
    result.push_back(composite);
    std::shared_ptr<Tensor> last = up;
    if (up->GetRealDim() != dense_dims) {
      last = DetachedCopy(*up, up->name + "_slice_output", dense_dims);
      auto trim =
          MakeSliceFillInst(composite->name + "_slice_from_upsample", {up}, {last}, {0, 0, 0, 0},
                            Signed(up->GetRealDim()), {1, 1, 1, 1}, {0, 0, 0, 0}, Signed(dense_dims), {1, 1, 1, 1});
      trim->SetOriginalInst(origin);
      result.push_back(trim);
    }
    const int32_t index = conv.GetSuminIndex();
    if (!last->IsFeature() || index < 0 || static_cast<size_t>(index) >= conv.inputs.size()) QXDK_INTERNAL_ERROR();
    conv.SetInput(static_cast<uint32_t>(index), last);
  }
  result.push_back(entry);

  if (dense->GetElementType() == ELEMENT_TYPE_INT8) {
    const int32_t mode = march.roi_resize_values.empty() ? 0 : *march.roi_resize_values.begin();
    auto fetch = std::make_shared<RoiResizeInst>(
        conv.name + "_fetch_data", dense, out, HwPair<int32_t>{0, 0},
        HwPair<int32_t>{static_cast<int32_t>(dense_dims.h), static_cast<int32_t>(dense_dims.w)},
        HwPair<int32_t>{static_cast<int32_t>(rh), static_cast<int32_t>(rw)}, HwPair<int32_t>{0, 0}, 0, mode);
    const uint32_t bits = march.roi_resize_precision_bits;
    if (!fetch->RescaleFixedPointPair(bits, bits)) QXDK_INTERNAL_ERROR();
    fetch->SetOriginalInst(origin);
    result.push_back(fetch);
  } else {
    auto keep = MakeSliceFillInst(conv.name + "_slicefill_longstride", {dense}, {out}, {0, 0, 0, 0}, Signed(dense_dims),
                                  {1, static_cast<int32_t>(rh), static_cast<int32_t>(rw), 1}, {0, 0, 0, 0}, Signed(o),
                                  {1, 1, 1, 1});
    if (IsFirstGenerationMarch(march.march)) keep->work_mode_ = 3;
    keep->SetOriginalInst(origin);
    result.push_back(keep);
  }
}

void LegalizeStrides(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() == CONV && inst->outputs.at(0)->GetElementType() == ELEMENT_TYPE_FLOAT32) {
      // Another pass of the list turns the float32 output into something this pass can rewrite.
      ++pm.num_postponed_changes_;
      return;
    }
  }
  const MarchConfig& march = *pm.march_config_;
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    auto* conv = inst->GetType() == CONV ? dynamic_cast<ConvInst*>(inst.get()) : nullptr;
    if (conv == nullptr) {
      result.push_back(inst);
      continue;
    }
    const uint32_t limit = MaxDepthwiseKernel(march);
    const bool deep = (conv->kernel[0] > limit || conv->kernel[1] > limit) && conv->conv_type == ConvKind::DEPTHWISE;
    if (!NeedsRewrite(march, *conv, deep)) {
      result.push_back(inst);
      continue;
    }
    Rewrite(pm, inst, *conv, deep, result);
  }
  pm.insts_ = std::move(result);
}

}  // namespace

void PassPreProcessConvolution::Run(PassManager& pm) {
  if (pm.DetermineConvKinds()) ++pm.num_changes_;
  LegalizeStrides(pm);
}

}  // namespace qxdk::pass
