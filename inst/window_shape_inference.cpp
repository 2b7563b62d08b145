// Shape inference of the window, ratio and slice instructions: pooling, 3-D convolution, ROI
// resize, ROI align, warping and slice fill, with the members they normalise on the way.
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/all_insts.h"
#include "inst/dim_vector_edit.h"
#include "march/interface/support_rules.h"

namespace qxdk {

namespace {

constexpr const char* kMultipleMappedHw = "0 or multiple dimensions are mapped to H or W";
constexpr const char* kMultipleMappedHwc = "0 or multiple dimensions are mapped to H, W, or C";

}  // namespace

void PoolingInst::InferShape() {
  const Tensor& in = *InputAt();
  const T4<uint32_t> dims = in.GetRealDim();
  uint32_t out_h = 1;
  uint32_t out_w = 1;
  if (pooling_mode_ == 2) {
    if (kernel[0] != dims.h || kernel[1] != dims.w) {
      QXDK_WARN("Global average pooling layer \"", name, "\" has kernel size of ", kernel[0], "x", kernel[1],
                ", but input feature is ", dims.h, "x", dims.w, ", set the kernel size to feature map size.");
      kernel = {dims.h, dims.w};
    }
    const uint64_t area = static_cast<uint64_t>(kernel[0]) * kernel[1];
    if (area == 0) QXDK_INTERNAL_ERROR("Global average pooling layer \"", name, "\" has an empty input");
    const float reciprocal = 1.0f / static_cast<float>(area);
    avg_multiplier_ = static_cast<uint32_t>(reciprocal * std::ldexp(1.0f, static_cast<int>(avg_shift_ % 32)));
  } else {
    RequireNonZeroStride(stride[0]);
    RequireNonZeroStride(stride[1]);
    const int64_t padded_h = static_cast<int64_t>(dims.h) + 2LL * padding[0];
    const int64_t padded_w = static_cast<int64_t>(dims.w) + 2LL * padding[1];
    if (kernel[0] > padded_h || kernel[1] > padded_w) {
      FailWindowLargerThanInput(name, kernel[0], kernel[1], padded_h, padded_w);
    }
    // With the window inside the padded input every numerator below is at least 0.
    const int64_t round_h = ceil_mode_ ? stride[0] - 1LL : 0;
    const int64_t round_w = ceil_mode_ ? stride[1] - 1LL : 0;
    out_h = static_cast<uint32_t>((padded_h + round_h - kernel[0]) / stride[0] + 1);
    out_w = static_cast<uint32_t>((padded_w + round_w - kernel[1]) / stride[1] + 1);
  }
  EditInputShapeChecked(*OutputAt(), in, T4<uint32_t>(dims.n, out_h, out_w, dims.c), kAxisH | kAxisW,
                        kMultipleMappedHw);
}

void Conv3dInst::InferShape() {
  const Tensor& feature = *InputAt(0);
  if (!feature.IsFeature()) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> dims = feature.GetRealDim();
  const Tensor& weight = *InputAt(1);
  if (!weight.IsWeight()) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> weight_dims = weight.GetRealDim();
  RequireNonZeroStride(stride_h_);
  RequireNonZeroStride(stride_w_);
  RequireNonZeroStride(stride_d_);

  auto effective = [](uint32_t kernel, uint32_t dilation) {
    return static_cast<int64_t>(dilation) * (static_cast<int64_t>(kernel) - 1) + 1;
  };
  const int64_t padded_h = static_cast<int64_t>(dims.h) + 2LL * pad_h_;
  const int64_t padded_w = static_cast<int64_t>(dims.w) + 2LL * pad_w_;
  const int64_t kernel_h = effective(kernel_h_, dilation_h_);
  const int64_t kernel_w = effective(kernel_w_, dilation_w_);
  if (kernel_h > padded_h || kernel_w > padded_w)
    FailWindowLargerThanInput(name, kernel_h, kernel_w, padded_h, padded_w);
  const int64_t out_h = (padded_h - kernel_h) / stride_h_ + 1;
  const int64_t out_w = (padded_w - kernel_w) / stride_w_ + 1;

  RequireNonZeroDivisor(T4<uint32_t>(1, 1, 1, kernel_d_));
  const uint64_t depth = static_cast<uint64_t>(depth_factor_) * (weight_dims.c / kernel_d_);
  const int64_t padded_d = static_cast<int64_t>(depth) + 2LL * pad_d_;
  const int64_t kernel_d = effective(kernel_d_, dilation_d_);
  if (kernel_d > padded_d) {
    ReportErrorAndExit(name, " kernel depth ", kernel_d, " is larger than its padded input depth ", padded_d);
  }
  const int64_t out_d = (padded_d - kernel_d) / stride_d_ + 1;
  const T4<uint32_t> expected = T4<uint32_t>::FromInt64(dims.n, out_h, out_w, weight_dims.n * out_d);

  Tensor& out = *OutputAt();
  if (!out.IsFeature()) QXDK_INTERNAL_ERROR("Invalid tensor type of the output, should be a feature");
  EditInputShapeChecked(out, feature, expected, kAxisH | kAxisW | kAxisC, kMultipleMappedHwc);
  const Tensor* sumin = GetSuminInput();
  if (sumin != nullptr && !(sumin->GetRealDim() == out.GetRealDim())) {
    ReportErrorAndExit("output \"", out.name, "\" dimension (", out.GetRealDim().ToShapeString(),
                       ") is different from sumin \"", sumin->name, "\" dimension (",
                       sumin->GetRealDim().ToShapeString(), ", please check the model input dimension");
  }
}

void RoiResizeInst::InferShape() {
  const Tensor& in = *InputAt();
  const T4<uint32_t> dims = in.GetRealDim();
  if (resizing_roi_size_[0] == 0 && resizing_roi_size_[1] == 0) {
    resizing_roi_size_ = {static_cast<int32_t>(dims.h), static_cast<int32_t>(dims.w)};
  }
  if (!(ratio_h_ > 0.0f) || !(ratio_w_ > 0.0f)) QXDK_INTERNAL_ERROR("not support negative ratio now");
  const auto out_h = static_cast<int64_t>(std::roundf(static_cast<float>(resizing_roi_size_[0]) * ratio_h_));
  const auto out_w = static_cast<int64_t>(std::roundf(static_cast<float>(resizing_roi_size_[1]) * ratio_w_));
  EditInputShapeChecked(*OutputAt(), in, T4<uint32_t>::FromInt64(dims.n, out_h, out_w, dims.c), kAxisH | kAxisW,
                        kMultipleMappedHw);
}

void RoiAlignInst::InferShape() {
  Tensor& out = *OutputAt();
  out.SetDefaultDimVectorMapper(false);
  const Tensor& rois = *InputAt(GetInputNumber() - 1);
  const uint32_t roi_count = rois.GetRealDim().w;
  if (attr_.box_count != 0 && static_cast<uint32_t>(attr_.box_count) != roi_count) {
    QXDK_WARN("roiAlign layer ", name,
              " max roi number  from layer attribute and command arguments disagree. Use max number of ",
              attr_.box_count);
  }
  if (attr_.box_count == 0) {
    if (roi_count == 0)
      RefuseByRule(SupportRuleId::kRoiAlignNoBoxes, "roiAlign layer ", name, " max roi number can not be 0.");
    attr_.box_count = static_cast<int32_t>(roi_count);
  }
  const uint32_t channels = InputAt(0)->GetRealDim().c;
  out.SetRealDim(
      T4<int32_t>(attr_.box_count, attr_.output_shape[0], attr_.output_shape[1], static_cast<int32_t>(channels))
          .ToUnsigned());
}

void WarpingInst::InferShape() {
  const Tensor& feature = *InputAt(0);
  const T4<uint32_t> dims = feature.GetRealDim();
  const T4<uint32_t> field = InputAt(1)->GetRealDim();
  uint32_t rows = field.h;
  uint32_t cols = field.w;
  uint64_t channels = dims.c;
  uint32_t axes = kAxisH | kAxisW;
  switch (warping_mode_) {
    case 0:
      if (field.c != 2) QXDK_INTERNAL_ERROR();
      break;
    case 1:
      if (field.c % 2 != 0) QXDK_INTERNAL_ERROR();
      channels = static_cast<uint64_t>(dims.c) * field.c / 2;
      axes |= kAxisC;
      break;
    case 3:
      if (field.c != 2) QXDK_INTERNAL_ERROR();
      if (stride_h_ != 1 || stride_w_ != 1) QXDK_INTERNAL_ERROR();
      rows = AlignCeil<uint32_t>(rows, 2) / 2;
      cols = AlignCeil<uint32_t>(cols, 2) / 2;
      if (rows == 0 || cols == 0) {
        ReportErrorAndExit("UV mode warping (\"", name, "\") output is empty: ", rows, "x", cols);
      }
      break;
    default:
      QXDK_NOT_IMPLEMENTED("warping mode");
  }
  EditInputShapeChecked(*OutputAt(), feature, T4<uint32_t>::FromUint64(dims.n, rows, cols, channels), axes,
                        kMultipleMappedHw);
}

void SliceFillInst::NormalizeSliceParams(const T4<uint32_t>& input, T4<int32_t>& begin, T4<int32_t>& end,
                                         T4<int32_t>& step) const {
  for (uint32_t a = 0; a < 4; ++a) {
    if (begin.dim(a) == -1) begin.dim(a) = 0;
    if (end.dim(a) == -1) end.dim(a) = static_cast<int32_t>(input.dim(a));
    if (step.dim(a) == -1) step.dim(a) = 1;
  }
  // An end past the input on any axis is clamped there, so the window never reads beyond it.
  bool past_input = false;
  for (uint32_t a = 0; a < 4; ++a) past_input = past_input || static_cast<uint32_t>(end.dim(a)) > input.dim(a);
  if (past_input) {
    QXDK_WARN("slice op: ", name, " slice end point(", end.ToShapeString(), ") exceed input tensor dim(",
              input.ToShapeString(), ").");
    for (uint32_t a = 0; a < 4; ++a) {
      if (static_cast<uint32_t>(end.dim(a)) > input.dim(a)) end.dim(a) = static_cast<int32_t>(input.dim(a));
    }
  }
  for (uint32_t a = 0; a < 4; ++a) {
    if (!(begin.dim(a) < end.dim(a))) {
      ReportErrorAndExit("slice op: ", name, " slice start(", begin.ToShapeString(), ") larger than end(",
                         end.ToShapeString(), ")?");
    }
  }
  if (step == T4<int32_t>(0, 0, 0, 0)) ReportErrorAndExit("invalid slice step.");
}

void SliceFillInst::InferShape() {
  const Tensor& in = *InputAt(0);
  const T4<uint32_t> dims = in.GetRealDim();
  NormalizeSliceParams(dims, begin_, end_, step_);
  if (GetInputNumber() == 2) QXDK_UNREACHABLE("fill/slice_fill mode not implemented");
  if (GetInputNumber() > 2) QXDK_UNREACHABLE("has max 2 inputs");
  const T4<uint32_t> extent = (end_ - begin_).ToUnsigned().DivCeil(step_.ToUnsigned());
  Tensor& out = *OutputAt();
  out.SetDimVectorMapper(in.attributes->real_dim_mapper);
  out.SetRealDimVector(in.GetRealDimVector());
  out.ResetRealDim(extent);
  output_begin_ = T4<int32_t>(0, 0, 0, 0);
  output_end_ = T4<int32_t>::FromInt64(extent.n, extent.h, extent.w, extent.c);
  output_step_ = T4<int32_t>(1, 1, 1, 1);
}

}  // namespace qxdk
