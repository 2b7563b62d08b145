// Shape inference of the convolution-like instructions: convolution (which also shapes its weight
// and bias from the filter count), transposed convolution and correlation.
#include <cstdint>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/dim_vector_edit.h"

namespace qxdk {

namespace {

// Works out output shapes from input shapes and window parameters, and writes them onto the
// tensors of an instruction. The convolution shapes its weight and bias only when the weight is
// still marked unshaped, whereas the transposed convolution does so on each run. Both then derive
// the output extents, store them through the shared shape edit and compare the result with the
// optional sum-in, so the output must be shaped before that comparison. Correlation takes its
// shape from two equal features. Bad model dimensions end in a report, broken internal
// preconditions in an internal error.
constexpr const char* kMultipleMappedHwc = "0 or multiple dimensions are mapped to H, W, or C";

// The zero test comes first because both remainders below divide by `group`. Callers also rely on
// it before they compute C / group for the weight.
void CheckGroupDivides(const std::string& name, const T4<uint32_t>& feature, uint32_t filters, uint32_t group) {
  if (group == 0) QXDK_INTERNAL_ERROR("group_number must be positive");
  if (feature.c % group != 0) {
    ReportErrorAndExit(name, " input feature is ", feature.ToShapeString(), ", but group number is ", group);
  }
  if (filters % group != 0) ReportErrorAndExit(name, " filter number is ", filters, ", but group number is ", group);
}

// A null sum-in passes, since the operand is optional. Otherwise all four real dims must match;
// nothing is broadcast.
void CheckSumin(const Tensor& out, const Tensor* sumin) {
  if (sumin == nullptr || sumin->GetRealDim() == out.GetRealDim()) return;
  ReportErrorAndExit("output \"", out.name, "\" dimension (", out.GetRealDim().ToShapeString(),
                     ") is different from sumin \"", sumin->name, "\" dimension (", sumin->GetRealDim().ToShapeString(),
                     ")", ", please check the model input dimension");
}

// The output extent of a window along one axis; the caller has checked that it fits.
uint32_t WindowOutput(int64_t padded, int64_t kernel, uint32_t stride) {
  // The division drops a last partial step: a padded extent of 230 with kernel 7 and stride 2
  // gives 223 / 2 + 1 = 112.
  return static_cast<uint32_t>((padded - kernel) / stride + 1);
}

}  // namespace

void ConvInst::InferShape() {
  const Tensor& feature = *GetFeatureInput();
  Tensor& weight = *GetWeightInput();
  RequireDimVectorMapper(feature);
  RequireDimVectorMapper(weight);
  const uint32_t group = group_number;
  const T4<uint32_t> dims = feature.GetRealDim();

  // A weight whose n is negative has not been shaped yet: -n is the filter count.
  const auto weight_n = static_cast<int32_t>(weight.GetRealDim().n);
  uint32_t filters = static_cast<uint32_t>(weight_n);
  // An n of -64 means 64 filters with weight and bias still to be shaped. A weight that already
  // has a non-negative n keeps its dims, and its n is used as the filter count.
  if (weight_n < 0) {
    filters = static_cast<uint32_t>(-static_cast<int64_t>(weight_n));
    // Zero channels would pass the remainder test for any group count and leave the weight with C
    // = 0.
    if (dims.c == 0) QXDK_INTERNAL_ERROR("input must have valid shape when setting group number");
    CheckGroupDivides(name, dims, filters, group);
    weight.SetDefaultDimVectorMapper(false);
    // Each filter sees only the channels of its own group: 64 input channels in 2 groups give a
    // weight C of 32.
    weight.SetRealDimVector({filters, kernel[0], kernel[1], dims.c / group});
    Tensor& bias = *GetBiasInput();
    bias.SetDimVectorMapper({0});
    bias.SetRealDimVector({filters});
  }

  Tensor& out = *OutputAt();
  if (!out.IsFeature()) QXDK_INTERNAL_ERROR("Invalid tensor type of the output, should be a feature");
  int64_t effective[2];
  int64_t padded[2];
  const uint32_t in_hw[2] = {dims.h, dims.w};
  for (int a = 0; a < 2; ++a) {
    // Dilation spreads the kernel's taps apart: kernel 3 with dilation 2 covers 3 + 1 * 2 = 5
    // positions. The 64-bit arithmetic keeps a negative padding from wrapping in the next line.
    effective[a] = static_cast<int64_t>(kernel[a]) + (static_cast<int64_t>(dilation[a]) - 1) * (kernel[a] - 1LL);
    padded[a] = static_cast<int64_t>(in_hw[a]) + 2LL * padding[a];
    RequireNonZeroStride(stride[a]);
  }
  // Must precede WindowOutput, whose result is cast to unsigned and would be meaningless for a
  // window that does not fit.
  if (effective[0] > padded[0] || effective[1] > padded[1]) {
    FailWindowLargerThanInput(name, effective[0], effective[1], padded[0], padded[1]);
  }
  const T4<uint32_t> expected(dims.n, WindowOutput(padded[0], effective[0], stride[0]),
                              WindowOutput(padded[1], effective[1], stride[1]), filters);
  EditInputShapeChecked(out, feature, expected, kAxisH | kAxisW | kAxisC, kMultipleMappedHwc);
  CheckSumin(out, GetSuminInput());
  // Comes last because the per-group counts need a shaped output; the constructor skips them while
  // the output has no dimension mapper.
  SetGroupNumber(group);
}

void DeconvInst::InferShape() {
  const Tensor& feature = *InputAt(0);
  if (!feature.IsFeature()) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> dims = feature.GetRealDim();
  const uint32_t filters = filter_number;
  CheckGroupDivides(name, dims, filters, group_number);

  Tensor& weight = *InputAt(1);
  weight.SetDefaultDimVectorMapper(false);
  // Unlike the convolution, this overwrites the weight's dims on each run, with filter_number as
  // the only source of the filter count.
  weight.SetRealDimVector({filters, kernel[0], kernel[1], dims.c / group_number});
  Tensor& bias = *InputAt(2);
  if (!bias.IsBias()) QXDK_INTERNAL_ERROR();
  bias.SetDimVectorMapper({0});
  bias.SetRealDim(T4<uint32_t>(filters, 1, 1, 1));

  Tensor& out = *OutputAt();
  if (!out.IsFeature()) QXDK_INTERNAL_ERROR();
  // Formed in 64 bits: an extent that is negative or does not fit is reported, not wrapped.
  const int64_t out_h = static_cast<int64_t>(output_padding[0]) + kernel[0] - 2LL * padding[0] +
                        static_cast<int64_t>(stride[0]) * (static_cast<int64_t>(dims.h) - 1);
  const int64_t out_w = static_cast<int64_t>(output_padding[1]) + kernel[1] - 2LL * padding[1] +
                        static_cast<int64_t>(stride[1]) * (static_cast<int64_t>(dims.w) - 1);
  // Example for H: input 16, kernel 4, stride 2, padding 1 and no output padding give 0 + 4 - 2 +
  // 2 * 15 = 32.
  const T4<uint32_t> expected = T4<uint32_t>::FromInt64(dims.n, out_h, out_w, filters);
  EditInputShapeChecked(out, feature, expected, kAxisH | kAxisW | kAxisC, kMultipleMappedHwc);
  // A fourth input counts as the sum-in only when it is a feature; another kind of tensor there is
  // not compared.
  const Tensor* sumin = GetInputNumber() >= 4 && InputAt(3)->IsFeature() ? InputAt(3) : nullptr;
  CheckSumin(out, sumin);
}

void CorrelationInst::InferShape() {
  // Only the plain two-input correlation is shaped here.
  if (!aux_slot_map.empty()) QXDK_INTERNAL_ERROR();
  if (mode != 0) QXDK_INTERNAL_ERROR();
  const Tensor& a = *InputAt(0);
  const Tensor& b = *InputAt(1);
  const T4<uint32_t> dims = a.GetRealDim();
  if (!(dims == b.GetRealDim())) QXDK_INTERNAL_ERROR();

  // `d` is the net growth on each side: padding less the largest displacement and half the kernel.
  // Kernel 1, displacement 20 and padding 20 give 0, so stride 1 keeps H and W.
  const int64_t d = static_cast<int64_t>(pad_size) - max_displacement - (static_cast<int64_t>(kernel_size) - 1) / 2;
  RequireNonZeroStride(stride1);
  RequireNonZeroStride(stride2);
  const int64_t sum_h = static_cast<int64_t>(dims.h) + 2 * d;
  const int64_t sum_w = static_cast<int64_t>(dims.w) + 2 * d;
  const int64_t out_h = sum_h / stride1;
  const int64_t out_w = sum_w / stride1;
  if (sum_h < 0 || out_h <= 0) ReportErrorAndExit("Correlation (", name, ") infer shape error (h-dim)");
  if (sum_w < 0 || out_w <= 0) ReportErrorAndExit("Correlation (", name, ") infer shape error (w-dim)");
  // One channel per displacement pair: displacement 20 with stride 2 gives 10 steps each way, a
  // side of 21 and 441 channels.
  const int64_t side = 2 * static_cast<int64_t>(max_displacement / stride2) + 1;
  const int64_t channels = side * side;
  if (channels <= 0) ReportErrorAndExit("Correlation (", name, ") infer shape error (c-dim)");
  const T4<uint32_t> shape = T4<uint32_t>::FromInt64(dims.n, out_h, out_w, channels);
  SetMapperAndDimVector(*OutputAt(), b.attributes->real_dim_mapper, {shape.n, shape.h, shape.w, shape.c});
}

}  // namespace qxdk
