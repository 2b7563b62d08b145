// PassTransformMean: a mean over one axis becomes a 1x1 convolution with a constant weight on the
// first generation, and a channel sum followed by a multiplication by a constant on the second,
// with transposes around them when the mean is not over the channels; a scale-quantised mean on
// velna2 and the second generation becomes a convolution of weights one that applies its record. An int8
// mean over the channels becomes, where a post-process with an output scale can give it exactly
// (velna2 and the second generation), one convolution that does; so does an int8 mean over H or W,
// as a depthwise convolution whose kernel spans that axis (on velna2 up to a side of 7). On the
// first generation one that neither that nor the byte reciprocal gives exactly takes an estimate of
// the mean and a convolution over the input and the estimate; over the channels, where none does
// (255 or 1000 channels), the byte reciprocal's approximation with a warning, else an
// unsupported-model message; a kernel longer than 7 reads W folded into rows of at most 7 (H with
// each row read as one pixel, or after exchanging H and W). On the second generation an int8 mean
// that no single convolution gives exactly takes the same estimate and convolution over the
// channels, after the transpose of H or W; a mean into int16 whose count is not a power of two is
// approximate, with a warning.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/march_name.h"
#include "march/interface/mean_arithmetic.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/graph/preprocess_reshape.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// The reshape mode that reads a tensor's data in memory order with other dims.
constexpr int32_t kReshapeReinterpretCast = 9;

uint32_t& AxisOf(T4<uint32_t>& dims, int32_t axis) {
  switch (axis) {
    case 0:
      return dims.n;
    case 1:
      return dims.h;
    case 2:
      return dims.w;
    case 3:
      return dims.c;
    default:
      QXDK_INTERNAL_ERROR("invalid index for direction ", axis);
  }
}

uint32_t ExtentOn(const T4<uint32_t>& dims, int32_t axis) {
  T4<uint32_t> copy = dims;
  return AxisOf(copy, axis);
}

void LowerMeanFirstGeneration(MeanInst& mean, std::vector<std::shared_ptr<Inst>>& out) {
  if (mean.axis_ != 3) RefuseByRuleAsError(SupportRuleId::kMeanAxis, "calculate mean on other axis is not implement.");
  mean.OutputAt();
  const std::shared_ptr<Tensor>& y = mean.outputs[0];
  if (ExtentOn(y->GetRealDim(), mean.axis_) != 1) QXDK_INTERNAL_ERROR("mean inst: invalid output feature dim.");
  if (mean.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& x = mean.inputs[0];
  if (x->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("mean on velna/velna2 only support int8 input.");
  if (y->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("mean on velna/velna2 only support int8 output.");
  const uint32_t c = x->GetRealDim().c;
  const auto [w, a] = FirstGenerationWeight(c);

  const std::string conv_name = "CONV_of_" + mean.name;
  const T4<uint32_t> weight_dims{1, 1, 1, c};
  auto weight = Tensor::CreateWeight("Weight_for_" + conv_name + weight_dims.ToShapeString(), ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim(weight_dims);
  weight->SetShift(a);
  std::vector<int8_t> weight_data(c, w);
  if (weight_data.size() != weight_dims.reduceMultiply())
    QXDK_INTERNAL_ERROR("Weight data size does not agree with the dim.");
  weight->SetData(std::move(weight_data));

  const T4<uint32_t> bias_dims{1, 1, 1, 1};
  auto bias = Tensor::Create("Bias_for_" + conv_name + bias_dims.ToShapeString(), kTensorBias, ELEMENT_TYPE_INT8);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDim(bias_dims);
  bias->SetShift(0);
  std::vector<int8_t> bias_data(1, 0);
  if (bias_data.size() != bias_dims.reduceMultiply()) QXDK_INTERNAL_ERROR("Bias data size does not agree with the dim");
  bias->SetData(std::move(bias_data));

  auto conv = MakeConvInst(conv_name, x, weight, bias, nullptr, y, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                           HwPair<uint32_t>{1, 1}, 1);
  if (mean.sq_param != nullptr) conv->SetSQuantiParam(*mean.sq_param);
  conv->SetOriginalInst(OriginOf(mean));
  out.push_back(conv);
}

// The one warning of a mean the march computes only approximately, with its largest error over
// every input the element type allows.
void WarnApproximateMean(MeanInst& mean, const ApproximateMean& form, int32_t axis, uint32_t march,
                         uint32_t input_type) {
  const bool int16_input = input_type == ELEMENT_TYPE_INT16;
  const int64_t error = LargestMeanError(form, int16_input ? INT16_MIN : INT8_MIN, int16_input ? INT16_MAX : INT8_MAX);
  const char* const axes[] = {"N", "H", "W", "C"};
  QXDK_WARN("layer \"", OriginOf(mean)->name, "\": a mean of ", form.count, " entries over ", axes[axis & 3],
            " is not exact on ", GetMarchName(march), ": it takes ", form.Text(), " for 1 / ", form.count, ", at most ",
            error, error == 1 ? " output unit" : " output units", " from the mean");
}

// The first generation's depthwise kernels are at most this long on a side.
constexpr uint32_t kFirstGenerationMaxKernel = 7;
constexpr char kLongestKernels[] = "7 on a side, or 7 x 7 over the axis folded into rows";

// The kernel of at least `length` entries along W, at most 7 by 7, that reads a row folded into
// rows of its width: {rows, width}, the fewest entries first; nothing when none is.
std::optional<HwPair<uint32_t>> FoldedKernel(uint32_t length) {
  for (uint32_t entries = length; entries <= kFirstGenerationMaxKernel * kFirstGenerationMaxKernel; ++entries) {
    for (uint32_t rows = 2; rows <= kFirstGenerationMaxKernel; ++rows) {
      if (entries % rows == 0 && entries / rows <= kFirstGenerationMaxKernel)
        return HwPair<uint32_t>{rows, entries / rows};
    }
  }
  return std::nullopt;
}

// A mean over H reads each row of the input, W pixels of C channels, as one pixel of W blocks of
// channels (the 32-channel blocks a reinterpretation lays its tensors out in), up to this many
// channels: its kernels then read every row folded from the input's own bytes, with no exchange of
// H and W before them and none after. The support matrix's mean over the 28 rows of a 28 x 28 x
// 1000 map compiled at -O3 in 2.5 s instead of 39 s on velna (2.9 s instead of 19.6 s on velna2)
// and ran in 8.64 ms instead of 24.04 ms (6.86 ms instead of 19.22 ms), its 14 x 14 x 1000 one in
// 2.35 ms instead of 5.58 ms (1.91 ms instead of 4.87 ms). Wider rows keep the exchange, whose
// kernels weigh one pixel's channels rather than a row's.
constexpr uint32_t kRowAsPixelMaxChannels = 32768;

// The channels of the one pixel a row of `d` is read as.
uint32_t RowAsPixelChannels(const T4<uint32_t>& d) {
  return d.w * AlignCeil(d.c, GetLayoutBlockShape(LAYOUT_NHWC_32C).c);
}

// Whether a row of `d` is read as one pixel: of at most kRowAsPixelMaxChannels channels, at most
// half of them padding. Fewer channels keep the exchange, as their kernels would sum more padding
// than values: over the 14 rows of 14 x 14 x 1 the pixel ran in 70.4 us instead of 55.2 us at -O3
// on velna, over 14 x 14 x 8 in 58.0 us instead of 56.1 us on velna2.
bool ReadsRowAsPixel(const T4<uint32_t>& d) {
  const uint32_t pixel = RowAsPixelChannels(d);
  return pixel <= kRowAsPixelMaxChannels && pixel <= 2 * static_cast<uint64_t>(d.w) * d.c;
}

// The fold of a row of `length` entries into the fewest rows of at most 7 entries that leaves a
// kernel room for one row more, of an odd width where one is: {rows, width}; nothing when none
// does.
std::optional<HwPair<uint32_t>> FoldWithRowBelow(uint32_t length) {
  for (const bool odd : {true, false}) {
    for (uint32_t rows = 1; rows < kFirstGenerationMaxKernel; ++rows) {
      const uint32_t width = length / rows;
      if (length % rows == 0 && width <= kFirstGenerationMaxKernel && (!odd || width % 2 == 1))
        return HwPair<uint32_t>{rows, width};
    }
  }
  return std::nullopt;
}

// The first generation: an int8 mean whose input and output share one shift becomes convolutions
// of byte weights and shifts alone. Over the channels, one the byte reciprocal does not divide
// exactly becomes the two 1 x 1 convolutions of VelnaExactMean with the concatenation of the input
// and the estimate between them (velna2's post-process, with an output scale of 1, gives what
// velna's does). Over H or W, a depthwise kernel spans the axis: of the byte reciprocal where that
// is exact, else the two of VelnaExactMean with the estimate joined to the input as one more
// entry along the axis, so the second kernel is one longer. Over H where no kernel along H holds
// the entries, each row is read as one pixel of a row (ReadsRowAsPixel), or, for other rows and
// an input that another layer also reads (`input_read_alone` false), H and W are exchanged around
// the mean along W. False, and nothing made, for a mean over the channels that is not of that
// kind or that the byte reciprocal divides, and, after its warning, for one over the channels that
// no such form gives, which the byte reciprocal's convolution then approximates; a mean over H or
// W that no such form gives ends with an unsupported-model message naming the layer.
bool LowerExactMeanOnVelna(MeanInst& mean, std::vector<std::shared_ptr<Inst>>& out, uint32_t march,
                           bool input_read_alone) {
  const int32_t axis = mean.axis_;
  if (axis != 1 && axis != 2 && axis != 3) return false;
  const bool over_channels = axis == 3;
  const char* march_name = march == kMarchQ7 ? "velna" : "velna2";
  Inst* origin = OriginOf(mean);
  auto refuse = [&](SupportRuleId rule, const auto&... why) {
    RefuseByRule(rule, "layer \"", origin->name, "\": a mean over ", axis == 1 ? "H" : "W", " is not exact on ",
                 march_name, ": ", why...);
  };
  if (mean.sq_param != nullptr) return false;
  if (mean.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& x = mean.inputs[0];
  mean.OutputAt();
  const std::shared_ptr<Tensor>& y = mean.outputs[0];
  const bool int8 = x->GetElementType() == ELEMENT_TYPE_INT8 && y->GetElementType() == ELEMENT_TYPE_INT8;
  const bool uniform = x->HasUniformShift() && y->HasUniformShift();
  const std::vector<int8_t> x_shifts = x->GetShifts();
  const std::vector<int8_t> y_shifts = y->GetShifts();
  const int32_t shift = x_shifts.empty() ? 0 : x_shifts.front();
  const bool same_shift = shift == (y_shifts.empty() ? 0 : y_shifts.front());
  if (!int8 || !uniform || !same_shift) {
    if (over_channels) return false;
    refuse(SupportRuleId::kFirstGenerationMeanShifts,
           "it runs only an int8 mean whose input and output share one shift");
  }
  if (ExtentOn(y->GetRealDim(), axis) != 1) QXDK_INTERNAL_ERROR("mean inst: invalid output feature dim.");
  const T4<uint32_t> xd = x->GetRealDim();
  const uint32_t n = ExtentOn(xd, axis);
  if (n == 0) QXDK_INTERNAL_ERROR("mean inst: invalid output feature dim.");
  // A kernel of `length` entries along the axis, of at most 7, or along W one that reads the row
  // folded into rows (with entries of weight 0 where `padded`).
  // A mean over H that no kernel along H holds runs along W: of the rows read as pixels, or
  // between two exchanges of H and W.
  auto fits_on = [&](uint32_t length, bool padded, int32_t on) {
    if (over_channels || length <= kFirstGenerationMaxKernel) return true;
    if (on != 2) return false;
    const std::optional<HwPair<uint32_t>> fold = FoldedKernel(length);
    return fold.has_value() && (padded || (*fold)[0] * (*fold)[1] == length);
  };
  auto fits = [&](uint32_t length, bool padded) {
    return fits_on(length, padded, axis) || (axis == 1 && fits_on(length, padded, 2));
  };
  const bool byte_exact = ByteReciprocalIsExact(n);
  if (over_channels && byte_exact) return false;
  // Both forms read the input with a kernel of exactly its entries.
  if (!fits(n, false))
    refuse(SupportRuleId::kFirstGenerationMeanKernel, "its ", n, " entries fit no kernel it runs: ", kLongestKernels);
  std::optional<VelnaMeanForm> form;
  if (!byte_exact) {
    form = VelnaExactMean(n);
    if (!form.has_value()) {
      // The lowering's own 1 x 1 convolution approximates what no convolution gives exactly.
      if (over_channels) {
        WarnApproximateMean(mean, ByteReciprocalMean(n), 3, march, x->GetElementType());
        return false;
      }
      refuse(SupportRuleId::kFirstGenerationMeanDivision, "no convolution it runs divides every sum of ", n,
             " entries by ", n);
    }
    if (!fits(n + 1, true)) {
      refuse(SupportRuleId::kFirstGenerationMeanEstimateKernel, "a mean of ", n, " entries takes a kernel of ", n + 1,
             " with its estimate, more than a kernel it runs holds: ", kLongestKernels);
    }
  }
  int32_t along = axis;
  if (axis == 1 && !(fits_on(n, false, 1) && (!form.has_value() || fits_on(n + 1, true, 1)))) along = 2;
  std::shared_ptr<Tensor> src = x;
  std::shared_ptr<Tensor> dst = y;
  std::shared_ptr<TransposeInst> out_transpose;
  std::shared_ptr<Inst> out_reread;
  // The rows are folded from the input's own bytes, which no other reader may view otherwise.
  const bool rows_as_pixels = along != axis && input_read_alone && !x->IsModelOutput() &&
                              ReadsRowAsPixel(x->GetRealDim()) &&
                              (!form.has_value() || FoldWithRowBelow(n).has_value());
  if (rows_as_pixels) {
    // The rows as the pixels of one row (their DDR image, the padding channels of each pixel
    // among them), summed along it; the output's one pixel is its row read again.
    const T4<uint32_t> d = x->GetRealDim();
    const uint32_t pixel = RowAsPixelChannels(d);
    src = MakeDerivedCopy(*x, "ROWS_of_" + x->name, T4<uint32_t>{d.n, 1, d.h, pixel});
    src->SetShift(static_cast<int8_t>(shift));
    dst = MakeDerivedCopy(*y, "ROW_of_" + y->name, T4<uint32_t>{d.n, 1, 1, pixel});
    dst->SetShift(static_cast<int8_t>(shift));
    auto back = MakeReshapeInst("PIXEL_AS_ROW_of_" + mean.name, dst, y);
    back->reshape_mode_ = kReshapeReinterpretCast;
    back->reshape_shape_ = y->GetRealDim();
    back->is_ddr_layer_ = true;
    back->SetOriginalInst(origin);
    out_reread = back;
  } else if (along != axis) {
    auto exchanged = [](const Tensor& t) {
      const T4<uint32_t> d = t.GetRealDim();
      return T4<uint32_t>{d.n, d.w, d.h, d.c};
    };
    src = MakeDerivedCopy(*x, "transposed_" + x->name, exchanged(*x));
    src->SetShift(static_cast<int8_t>(shift));
    dst = MakeDerivedCopy(*y, "transposed_" + y->name, exchanged(*y));
    dst->SetShift(static_cast<int8_t>(shift));
    auto in_transpose = std::make_shared<TransposeInst>("TRANS_" + x->name, x, src);
    in_transpose->SetPerm({0, 2, 1, 3});
    in_transpose->SetOriginalInst(origin);
    out.push_back(in_transpose);
    out_transpose = std::make_shared<TransposeInst>("TRANS_" + y->name, dst, y);
    out_transpose->SetPerm({0, 2, 1, 3});
    out_transpose->SetOriginalInst(origin);
  }
  const T4<uint32_t> sd = src->GetRealDim();

  // A convolution over `input` whose kernel spans `length` entries of the mean's axis with the
  // weights `weights` along it (one 1 x 1 kernel over the channels, or one depthwise kernel per
  // channel), shift `weight_shift`, and the bias `bias_value` shifted left by `bias_shift` where
  // the accumulator is the input's shift plus the weight's.
  const uint32_t kernels = over_channels ? 1 : sd.c;
  // The convolution of `kernel` moving by `stride` over `read` itself.
  auto convolution_of = [&](const std::string& name, const std::shared_ptr<Tensor>& read, HwPair<uint32_t> kernel,
                            HwPair<uint32_t> stride, HwPair<int32_t> padding, const std::vector<int8_t>& weights,
                            int32_t weight_shift, int8_t bias_value, int32_t bias_shift,
                            const std::shared_ptr<Tensor>& output) {
    const auto length = static_cast<uint32_t>(weights.size());
    if (!over_channels && length != kernel[0] * kernel[1]) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> weight_dims{kernels, kernel[0], kernel[1], over_channels ? length : 1};
    std::vector<int8_t> data;
    data.reserve(weight_dims.reduceMultiply());
    for (uint32_t k = 0; k < kernels; ++k) data.insert(data.end(), weights.begin(), weights.end());
    auto weight = Tensor::CreateWeight("Weight_for_" + name + weight_dims.ToShapeString(), ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDim(weight_dims);
    // One shift per kernel: the later bias passes read them by output channel.
    weight->SetShifts(std::vector<int8_t>(kernels, static_cast<int8_t>(weight_shift)));
    weight->SetData(std::move(data));
    const auto bias_shift_value = static_cast<int8_t>(shift + weight_shift - bias_shift);
    std::shared_ptr<Tensor> bias;
    if (over_channels) {
      const T4<uint32_t> bias_dims{1, 1, 1, 1};
      bias = Tensor::Create("Bias_for_" + name + bias_dims.ToShapeString(), kTensorBias, ELEMENT_TYPE_INT8);
      bias->SetDefaultDimVectorMapper(false);
      bias->SetRealDim(bias_dims);
      bias->SetShift(bias_shift_value);
      bias->SetData(std::vector<int8_t>(1, bias_value));
    } else {
      bias = Tensor::CreateBias("Bias_for_" + name, ELEMENT_TYPE_INT32);
      bias->SetDimVectorMapper({0});
      bias->SetRealDimVector({kernels});
      bias->SetShifts(std::vector<int8_t>(kernels, bias_shift_value));
      bias->SetData(std::vector<int32_t>(kernels, bias_value));
    }
    auto conv =
        MakeConvInst(name, read, weight, bias, nullptr, output, kernel, padding, stride, over_channels ? 1 : sd.c);
    conv->SetOriginalInst(origin);
    out.push_back(conv);
  };
  // A convolution over `input` whose kernel spans `length` entries of the mean's axis, the row
  // folded into rows where it is longer than a kernel's side.
  auto convolution = [&](const std::string& name, const std::shared_ptr<Tensor>& input,
                         const std::vector<int8_t>& weights, int32_t weight_shift, int8_t bias_value,
                         int32_t bias_shift, const std::shared_ptr<Tensor>& output) {
    const auto length = static_cast<uint32_t>(weights.size());
    HwPair<uint32_t> kernel{along == 1 ? length : 1, along == 2 ? length : 1};
    HwPair<uint32_t> stride{1, 1};
    std::shared_ptr<Tensor> read = input;
    if (!over_channels && length > kFirstGenerationMaxKernel) {
      // The row folds into rows of the kernel's width, read in memory order; a kernel of as many
      // rows, moving by its height, sums the row at once.
      const std::optional<HwPair<uint32_t>> fold = FoldedKernel(length);
      if (!fold.has_value() || (*fold)[0] * (*fold)[1] != length) QXDK_INTERNAL_ERROR();
      const T4<uint32_t> in_dims = input->GetRealDim();
      const T4<uint32_t> folded_dims{in_dims.n, in_dims.h * (*fold)[0], (*fold)[1], in_dims.c};
      read = MakeDerivedCopy(*input, "FOLDED_" + input->name, folded_dims);
      read->SetShift(static_cast<int8_t>(shift));
      // Rows read as pixels are folded from the input's own bytes.
      auto reshape = MakeReshapeInst("FOLD_of_" + name, input == src && rows_as_pixels ? x : input, read);
      reshape->reshape_mode_ = kReshapeReinterpretCast;
      reshape->reshape_shape_ = folded_dims;
      reshape->is_ddr_layer_ = true;
      reshape->SetOriginalInst(origin);
      out.push_back(reshape);
      kernel = *fold;
      stride = {(*fold)[0], 1};
    }
    convolution_of(name, read, kernel, stride, {0, 0}, weights, weight_shift, bias_value, bias_shift, output);
  };

  if (!form.has_value()) {
    const auto [w, a] = FirstGenerationWeight(n);
    convolution("CONV_of_" + mean.name, src, std::vector<int8_t>(n, w), a, 0, 0, dst);
    if (out_transpose != nullptr) out.push_back(out_transpose);
    if (out_reread != nullptr) AppendFirstGenerationReinterpret(out_reread, out);
    return true;
  }
  // The estimate and the mean keep the input's shift, so each convolution's right shift is its
  // weight's.
  auto estimate = MakeDerivedCopy(*dst, "ESTIMATE_of_" + mean.name);
  estimate->SetShift(static_cast<int8_t>(shift));
  if (rows_as_pixels) {
    // The rows of the input, folded into rows of the kernel's width, and below them a row that
    // holds the estimate: a kernel one row higher reads both, the row's other entries with weight
    // 0. Of an odd width, the estimate's kernel padded on both sides writes that row, the estimate
    // its middle and sums over shifted windows around it; of an even one, copies of the estimate
    // are joined.
    const auto [rows, width] = *FoldWithRowBelow(n);
    const T4<uint32_t> folded_dims{sd.n, rows, width, sd.c};
    auto folded = MakeDerivedCopy(*src, "FOLDED_" + src->name, folded_dims);
    folded->SetShift(static_cast<int8_t>(shift));
    auto fold = MakeReshapeInst("FOLD_of_" + src->name, x, folded);
    fold->reshape_mode_ = kReshapeReinterpretCast;
    fold->reshape_shape_ = folded_dims;
    fold->is_ddr_layer_ = true;
    fold->SetOriginalInst(origin);
    out.push_back(fold);
    const bool padded_row = width % 2 == 1;
    const uint32_t estimate_at = padded_row ? width / 2 : 0;
    std::shared_ptr<Tensor> estimate_row = estimate;
    if (width > 1) {
      estimate_row = MakeDerivedCopy(*src, "ESTIMATE_ROW_of_" + mean.name, T4<uint32_t>{sd.n, 1, width, sd.c});
      estimate_row->SetShift(static_cast<int8_t>(shift));
    }
    convolution_of("CONV_of_" + mean.name + "_estimate", folded, {rows, width}, {rows, 1},
                   {0, static_cast<int32_t>(estimate_at)}, std::vector<int8_t>(n, form->estimate_weight),
                   form->estimate_shift, 0, 0, padded_row ? estimate_row : estimate);
    if (!padded_row) {
      auto copies = MakeConcatSplitInst("CONCAT_of_" + mean.name + "_estimate", 2,
                                        std::vector<std::shared_ptr<Tensor>>(width, estimate), {estimate_row},
                                        {static_cast<int32_t>(width)});
      copies->SetOriginalInst(origin);
      out.push_back(copies);
    }
    const T4<uint32_t> joined_dims{sd.n, rows + 1, width, sd.c};
    auto joined = MakeDerivedCopy(*src, "INPUT_AND_ESTIMATE_of_" + mean.name, joined_dims);
    joined->SetShift(static_cast<int8_t>(shift));
    auto concat = MakeConcatSplitInst("CONCAT_of_" + mean.name, 1, {folded, estimate_row}, {joined},
                                      {static_cast<int32_t>(rows + 1)});
    concat->SetOriginalInst(origin);
    out.push_back(concat);
    std::vector<int8_t> weights(static_cast<size_t>(rows + 1) * width, 0);
    std::fill_n(weights.begin(), n, form->weight);
    weights.at(n + estimate_at) = form->weight_of_estimate;
    convolution_of("CONV_of_" + mean.name, joined, {rows + 1, width}, {rows + 1, 1}, {0, 0}, weights, form->right,
                   form->bias, form->bias_shift, dst);
    AppendFirstGenerationReinterpret(out_reread, out);
    return true;
  }
  convolution("CONV_of_" + mean.name + "_estimate", src, std::vector<int8_t>(n, form->estimate_weight),
              form->estimate_shift, 0, 0, estimate);
  // A folded kernel whose rows hold more entries than the input and the estimate reads further
  // copies of the estimate with weight 0.
  uint32_t entries = n + 1;
  if (!over_channels && entries > kFirstGenerationMaxKernel) {
    const std::optional<HwPair<uint32_t>> fold = FoldedKernel(entries);
    if (!fold.has_value()) QXDK_INTERNAL_ERROR();
    entries = (*fold)[0] * (*fold)[1];
  }
  T4<uint32_t> joined_dims = sd;
  AxisOf(joined_dims, along) = entries;
  auto joined = MakeDerivedCopy(*src, "INPUT_AND_ESTIMATE_of_" + mean.name, joined_dims);
  joined->SetShift(static_cast<int8_t>(shift));
  estimate->SetShift(static_cast<int8_t>(shift));
  std::vector<std::shared_ptr<Tensor>> parts{src};
  parts.insert(parts.end(), entries - n, estimate);
  auto concat = MakeConcatSplitInst("CONCAT_of_" + mean.name, along, parts, {joined}, {static_cast<int32_t>(entries)});
  concat->SetOriginalInst(origin);
  out.push_back(concat);
  std::vector<int8_t> weights(n, form->weight);
  weights.push_back(form->weight_of_estimate);
  weights.resize(entries, 0);
  convolution("CONV_of_" + mean.name, joined, weights, form->right, form->bias, form->bias_shift, dst);
  if (out_transpose != nullptr) out.push_back(out_transpose);
  if (out_reread != nullptr) AppendFirstGenerationReinterpret(out_reread, out);
  return true;
}

// An int8 mean whose input and output share one shift, as one convolution over the mean's axis
// that gives it exactly (ExactChannelMean) through a post-process with an output scale: a 1 x 1
// kernel over the channels, or, where `along_height_or_width`, a depthwise kernel spanning H or
// W, whose record is the same on every channel. False, and nothing made, when the mean is not of
// that kind or no such convolution is.
bool LowerExactMean(MeanInst& mean, std::vector<std::shared_ptr<Inst>>& out, bool along_height_or_width,
                    uint32_t max_kernel) {
  const int32_t axis = mean.axis_;
  const bool over_channels = axis == 3;
  if (!over_channels && !(along_height_or_width && (axis == 1 || axis == 2))) return false;
  if (mean.sq_param != nullptr || mean.inputs.size() != 1) return false;
  const std::shared_ptr<Tensor>& x = mean.inputs[0];
  mean.OutputAt();
  const std::shared_ptr<Tensor>& y = mean.outputs[0];
  if (x->GetElementType() != ELEMENT_TYPE_INT8 || y->GetElementType() != ELEMENT_TYPE_INT8) return false;
  // The convolution's record, not the tensors' shifts, scales the sum: the mean keeps the shift.
  const std::vector<int8_t> x_shifts = x->GetShifts();
  const std::vector<int8_t> y_shifts = y->GetShifts();
  if (!x->HasUniformShift() || !y->HasUniformShift()) return false;
  if ((x_shifts.empty() ? 0 : x_shifts.front()) != (y_shifts.empty() ? 0 : y_shifts.front())) return false;
  if (ExtentOn(y->GetRealDim(), axis) != 1) QXDK_INTERNAL_ERROR("mean inst: invalid output feature dim.");
  const T4<uint32_t> xd = x->GetRealDim();
  if (!over_channels && max_kernel != 0 && ExtentOn(xd, axis) > max_kernel) return false;
  const std::optional<ExactMeanConv> k = ExactChannelMean(ExtentOn(xd, axis));
  if (!k.has_value()) return false;

  const uint32_t kernels = over_channels ? 1 : xd.c;
  const HwPair<uint32_t> kernel{axis == 1 ? xd.h : 1, axis == 2 ? xd.w : 1};
  const T4<uint32_t> weight_dims{kernels, kernel[0], kernel[1], over_channels ? xd.c : 1};
  const std::string conv_name = "CONV_of_" + mean.name;
  auto weight = Tensor::CreateWeight("Weight_for_" + conv_name + weight_dims.ToShapeString(), ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim(weight_dims);
  weight->SetShift(0);
  weight->SetData(std::vector<int8_t>(weight_dims.reduceMultiply(), static_cast<int8_t>(1 << k->weight_shift)));

  auto bias = Tensor::CreateBias("Bias_for_" + conv_name, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({kernels});
  bias->SetData(std::vector<int32_t>(kernels, k->bias));
  bias->SetShift(0);

  kernel::SQuantiParam record;
  record.output_scale.assign(kernels, k->scale);
  record.accu_right_shift.assign(kernels, k->accu);
  record.output_right_shift.assign(kernels, k->right);
  record.bias_left_shift.assign(kernels, 0);

  auto conv = MakeConvInst(conv_name, x, weight, bias, nullptr, y, kernel, HwPair<int32_t>{0, 0},
                           HwPair<uint32_t>{1, 1}, over_channels ? 1 : xd.c);
  conv->SetSQuantiParam(record);
  conv->SetOriginalInst(OriginOf(mean));
  out.push_back(conv);
  return true;
}

// A transposed copy moves the channels to another axis, so a shift list of one entry per channel
// no longer fits it. Shifts that agree become the copy's single shift; shifts that differ would
// follow the channels to an axis a shift list cannot describe.
void FitShiftsToChannels(const MeanInst& mean, const Tensor& source, Tensor& copy, const char* role) {
  if (copy.attributes->shifts.size() <= 1) return;
  if (!source.HasUniformShift()) {
    RefuseByRule(SupportRuleId::kVectorQuantised, "Layer \"", mean.name, "\" (", mean.GetTypeName(),
                 "): ", " does not support vector-quantized ", role, " (", source.name, ")");
  }
  copy.SetShift(copy.attributes->shifts.front());
}

// A 1 x 1 convolution over the channels of `input` with the weights `weights` of shift
// `weight_shift` and the bias `bias_value` shifted left by `bias_shift`, where the accumulator is
// the input's shift `shift` plus the weight's: the second generation's post-process, without an
// output scale, adds the bias and shifts right by the weight's shift when the output keeps the
// input's.
std::shared_ptr<ConvInst> ChannelConvolution(const std::string& name, const std::shared_ptr<Tensor>& input,
                                             const std::vector<int8_t>& weights, int32_t weight_shift,
                                             int32_t bias_value, int32_t bias_shift, int32_t shift,
                                             const std::shared_ptr<Tensor>& output) {
  const T4<uint32_t> weight_dims{1, 1, 1, static_cast<uint32_t>(weights.size())};
  auto weight = Tensor::CreateWeight("Weight_for_" + name + weight_dims.ToShapeString(), ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim(weight_dims);
  weight->SetShift(static_cast<int8_t>(weight_shift));
  weight->SetData(std::vector<int8_t>(weights));
  auto bias = Tensor::CreateBias("Bias_for_" + name, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({1});
  bias->SetData(std::vector<int32_t>{bias_value});
  bias->SetShift(static_cast<int8_t>(shift + weight_shift - bias_shift));
  return MakeConvInst(name, input, weight, bias, nullptr, output, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                      HwPair<uint32_t>{1, 1}, 1);
}

// The second generation's estimate through an output scale, for an int8 mean of c channels that
// neither one convolution nor a byte estimate gives: the estimate P = floor(min(max(S >> accu,
// -32768), 32767) x scale / 2^right) of the channel sum S is the mean q or q - 1, and the second
// convolution floor((S + g P + g) / 2^k), with 2^k the least power of two above c and g = 2^k - c,
// is then q, since S + g P + g - 2^k q = r + g (1 - (q - P)) lies in 0 .. 2^k - 1 for the
// remainder r of S by c.
struct ScaledEstimateForm {
  int8_t accu = 0;
  int32_t scale = 1;
  int8_t right = 0;
  int32_t k = 0;
};

int64_t ScaledEstimate(int64_t s, const ScaledEstimateForm& form) {
  const int64_t d = std::clamp<int64_t>(s >> form.accu, INT16_MIN, INT16_MAX);
  return std::clamp<int64_t>((d * form.scale) >> form.right, INT8_MIN, INT8_MAX);
}

std::optional<ScaledEstimateForm> ScaledEstimateMean(uint32_t c) {
  if (c < 2 || c > 65535 || (c & (c - 1)) == 0) return std::nullopt;
  const int64_t lo = int64_t{INT8_MIN} * c;
  const int64_t hi = int64_t{INT8_MAX} * c;
  ScaledEstimateForm form;
  while ((lo >> form.accu) < INT16_MIN || (hi >> form.accu) > INT16_MAX) ++form.accu;
  while ((int64_t{1} << form.k) < c) ++form.k;
  const int64_t g = (int64_t{1} << form.k) - c;
  for (int32_t right = 0; right + form.accu <= 31; ++right) {
    const uint64_t below = (uint64_t{1} << (right + form.accu)) / c;
    for (const uint64_t scale : {below, below + 1}) {
      if (scale == 0 || scale > 32767) continue;
      form.scale = static_cast<int32_t>(scale);
      form.right = static_cast<int8_t>(right);
      bool exact = true;
      for (int64_t s = lo; s <= hi && exact; ++s) {
        const int64_t p = ScaledEstimate(s, form);
        const int64_t q = FloorDivide(s, c);
        exact = (q - p == 0 || q - p == 1) && (s + g * p + g) >> form.k == q;
      }
      if (exact) return form;
    }
  }
  return std::nullopt;
}

// An int8 mean of the channels of `x` into `y` sharing the shift `shift` as the estimate of
// ScaledEstimateMean, a 1 x 1 convolution of weights one with an output scale, and the second
// convolution over the input and copies of the estimate whose weights add up to g. False, and
// nothing made, when there is no such estimate.
bool LowerInt8MeanByScaledEstimate(const MeanInst& mean, const std::shared_ptr<Tensor>& x,
                                   const std::shared_ptr<Tensor>& y, int32_t shift, Inst* origin,
                                   std::vector<std::shared_ptr<Inst>>& out) {
  const uint32_t n = x->GetRealDim().c;
  const std::optional<ScaledEstimateForm> form = ScaledEstimateMean(n);
  if (!form.has_value()) return false;
  auto estimate = MakeDerivedCopy(*y, "ESTIMATE_of_" + mean.name);
  estimate->SetShift(static_cast<int8_t>(shift));
  auto estimate_conv =
      ChannelConvolution("CONV_of_" + mean.name + "_estimate", x, std::vector<int8_t>(n, 1), 0, 0, 0, shift, estimate);
  kernel::SQuantiParam record;
  record.output_scale = {form->scale};
  record.accu_right_shift = {form->accu};
  record.output_right_shift = {form->right};
  record.bias_left_shift = {0};
  estimate_conv->SetSQuantiParam(record);
  // The estimate's weight g = 2^k - n, in bytes of at most 127 over as many copies as it takes.
  int32_t g = (1 << form->k) - static_cast<int32_t>(n);
  std::vector<int8_t> weights(n, 1);
  std::vector<std::shared_ptr<Tensor>> parts{x};
  for (int32_t left = g; left > 0; left -= INT8_MAX) {
    weights.push_back(static_cast<int8_t>(std::min<int32_t>(left, INT8_MAX)));
    parts.push_back(estimate);
  }
  T4<uint32_t> joined_dims = x->GetRealDim();
  joined_dims.c = static_cast<uint32_t>(weights.size());
  auto joined = MakeDerivedCopy(*x, "INPUT_AND_ESTIMATE_of_" + mean.name, joined_dims);
  joined->SetShift(static_cast<int8_t>(shift));
  std::vector<std::shared_ptr<Inst>> made{
      estimate_conv,
      MakeConcatSplitInst("CONCAT_of_" + mean.name, 3, parts, {joined}, {static_cast<int32_t>(joined_dims.c)}),
      ChannelConvolution("CONV_of_" + mean.name, joined, weights, form->k, g, 0, shift, y)};
  for (const std::shared_ptr<Inst>& inst : made) {
    inst->SetOriginalInst(origin);
    out.push_back(inst);
  }
  return true;
}

// An int8 mean over the channels of `x` into `y` (the second generation's, after any transpose)
// whose input and output share one shift, as the two convolutions of VelnaExactMean: an estimate
// of the mean, then a convolution over the input and the estimate joined as one more channel,
// which gives the mean rounded toward minus infinity for every channel sum. The byte reciprocal
// alone where it divides every sum. False, and nothing made, when the mean is not of that kind or
// no such pair of convolutions is.
bool LowerInt8MeanByEstimate(const MeanInst& mean, const std::shared_ptr<Tensor>& x, const std::shared_ptr<Tensor>& y,
                             Inst* origin, std::vector<std::shared_ptr<Inst>>& out) {
  if (mean.sq_param != nullptr) return false;
  if (x->GetElementType() != ELEMENT_TYPE_INT8 || y->GetElementType() != ELEMENT_TYPE_INT8) return false;
  if (!x->HasUniformShift() || !y->HasUniformShift()) return false;
  const std::vector<int8_t> x_shifts = x->GetShifts();
  const std::vector<int8_t> y_shifts = y->GetShifts();
  const int32_t shift = x_shifts.empty() ? 0 : x_shifts.front();
  if (shift != (y_shifts.empty() ? 0 : y_shifts.front())) return false;
  const uint32_t n = x->GetRealDim().c;
  if (n < 2) return false;
  if (ByteReciprocalIsExact(n)) {
    const auto [w, a] = FirstGenerationWeight(n);
    auto conv = ChannelConvolution("CONV_of_" + mean.name, x, std::vector<int8_t>(n, w), a, 0, 0, shift, y);
    conv->SetOriginalInst(origin);
    out.push_back(conv);
    return true;
  }
  const std::optional<VelnaMeanForm> form = VelnaExactMean(n);
  if (!form.has_value()) return LowerInt8MeanByScaledEstimate(mean, x, y, shift, origin, out);
  auto estimate = MakeDerivedCopy(*y, "ESTIMATE_of_" + mean.name);
  estimate->SetShift(static_cast<int8_t>(shift));
  T4<uint32_t> joined_dims = x->GetRealDim();
  joined_dims.c = n + 1;
  auto joined = MakeDerivedCopy(*x, "INPUT_AND_ESTIMATE_of_" + mean.name, joined_dims);
  joined->SetShift(static_cast<int8_t>(shift));
  std::vector<int8_t> weights(n, form->weight);
  weights.push_back(form->weight_of_estimate);
  std::vector<std::shared_ptr<Inst>> made{
      ChannelConvolution("CONV_of_" + mean.name + "_estimate", x, std::vector<int8_t>(n, form->estimate_weight),
                         form->estimate_shift, 0, 0, shift, estimate),
      MakeConcatSplitInst("CONCAT_of_" + mean.name, 3, {x, estimate}, {joined}, {static_cast<int32_t>(n + 1)}),
      ChannelConvolution("CONV_of_" + mean.name, joined, weights, form->right, form->bias, form->bias_shift, shift, y)};
  for (const std::shared_ptr<Inst>& inst : made) {
    inst->SetOriginalInst(origin);
    out.push_back(inst);
  }
  return true;
}

// `named_march` is the march the warning names: doraq-k317-03 computes as doraq.
void LowerMeanSecondGeneration(MeanInst& mean, std::vector<std::shared_ptr<Inst>>& out, uint32_t march,
                               uint32_t named_march) {
  if (mean.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& x = mean.inputs[0];
  mean.OutputAt();
  const std::shared_ptr<Tensor>& y = mean.outputs[0];
  const int32_t axis = mean.axis_;
  std::shared_ptr<Tensor> mean_in = x;
  std::shared_ptr<Tensor> mean_out = y;
  std::shared_ptr<TransposeInst> in_transpose;
  std::shared_ptr<TransposeInst> out_transpose;
  if (axis != 3) {
    std::vector<uint32_t> perm = {0, 1, 2, 3};
    std::swap(perm[ExtentOn({0, 1, 2, 3}, axis)], perm[3]);
    auto swapped = [axis](const Tensor& t) {
      T4<uint32_t> dims = t.GetRealDim();
      std::swap(AxisOf(dims, axis), dims.c);
      return dims;
    };
    mean_in = MakeDerivedCopy(*x, "transposed_" + x->name);
    FitShiftsToChannels(mean, *x, *mean_in, "input");
    mean_in->SetRealDim(swapped(*x));
    in_transpose = std::make_shared<TransposeInst>("TRANS_" + x->name, x, mean_in);
    in_transpose->SetPerm(perm);
    mean_out = MakeDerivedCopy(*y, "transposed_" + y->name);
    FitShiftsToChannels(mean, *y, *mean_out, "output");
    mean_out->SetRealDim(swapped(*y));
    out_transpose = std::make_shared<TransposeInst>("TRANS_" + y->name, mean_out, y);
    out_transpose->SetPerm(perm);
  }
  if (mean_out->GetRealDim().c != 1) QXDK_INTERNAL_ERROR("mean inst: invalid output feature dim.");
  const uint32_t y_type = y->GetElementType();
  if (y_type != ELEMENT_TYPE_INT8 && y_type != ELEMENT_TYPE_INT16) {
    RefuseByRuleAsError(SupportRuleId::kMeanElementTypes, "MeanInst : Invalid input/output element type.");
  }
  Inst* origin = OriginOf(mean);
  // An int8 mean the channel sum and a 16-bit reciprocal do not divide exactly takes the estimate
  // and the convolution that corrects it.
  std::vector<std::shared_ptr<Inst>> exact;
  if (LowerInt8MeanByEstimate(mean, mean_in, mean_out, origin, exact)) {
    if (in_transpose != nullptr) exact.insert(exact.begin(), in_transpose);
    if (out_transpose != nullptr) exact.push_back(out_transpose);
    for (const std::shared_ptr<Inst>& inst : exact) {
      inst->SetOriginalInst(origin);
      out.push_back(inst);
    }
    return;
  }
  const bool int16_output = y_type == ELEMENT_TYPE_INT16;
  const uint32_t count = mean_in->GetRealDim().c;
  const SecondGenerationConstants k = SecondGenerationConstantsFor(count, int16_output);
  // The channel sum keeps 16 bits of an int16 mean's sum: a count that is not a power of two
  // leaves the quotient approximate.
  const uint32_t x_type = x->GetElementType();
  const uint32_t x_bits = x_type == ELEMENT_TYPE_INT8 ? 8 : x_type == ELEMENT_TYPE_INT16 ? 16 : 0;
  if (mean.sq_param == nullptr && int16_output) {
    if (const std::optional<ApproximateMean> form = MarchApproximatesMean(march, count, axis, x_bits, 16)) {
      WarnApproximateMean(mean, *form, axis, named_march, x_type);
    }
  }

  auto sum_feature = MakeDerivedCopy(*mean_out, "CHANNEL_SUM_FEATURE_of_" + mean.name);
  SetRootElementType(*sum_feature, ELEMENT_TYPE_INT16);
  auto channel_sum = MakeChannelSumInst("CHANNEL_SUM_of_" + mean.name, mean_in, sum_feature);
  channel_sum->param = static_cast<uint32_t>(k.sum_shift);

  auto multiplier = MakeDerivedCopy(*mean_out, "ELEMENTWISE_MUL_FEATURE_of_" + mean.name);
  multiplier->SetTensorType(kTensorLiteralFeature);
  SetRootElementType(*multiplier, ELEMENT_TYPE_INT16);
  multiplier->SetData(std::vector<int16_t>(multiplier->GetRealDim().reduceMultiply(), k.multiplier));
  multiplier->SetShift(k.multiplier_shift);
  auto multiply =
      MakeElementwiseInst("ELEMENTWISE_MUL_of_" + mean.name, ElementwiseInst::MUL, {sum_feature, multiplier}, mean_out);

  for (const std::shared_ptr<Inst>& inst :
       std::vector<std::shared_ptr<Inst>>{in_transpose, channel_sum, multiply, out_transpose}) {
    if (inst == nullptr) continue;
    inst->SetOriginalInst(origin);
    out.push_back(inst);
  }
}

// A scale-quantised mean is the sum over its axis requantised by its record. It runs as a
// convolution of weights one over that axis (one 1 x 1 kernel over the channels, or a depthwise
// kernel along H or W, which keeps the per-channel record on its channels), whose post-process
// applies the record exactly as the layer defines it. Returns false for a mean over N. On velna2
// (`max_kernel` 7; 0 for none) a kernel spans at most that many entries of H or W, and a mean over
// more ends with an unsupported-model message naming the layer.
bool LowerScaledMeanAsConvolution(MeanInst& mean, std::vector<std::shared_ptr<Inst>>& out, uint32_t max_kernel) {
  const int32_t axis = mean.axis_;
  if (axis < 1 || axis > 3) return false;
  if (mean.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& x = mean.inputs[0];
  mean.OutputAt();
  const std::shared_ptr<Tensor>& y = mean.outputs[0];
  if (ExtentOn(y->GetRealDim(), axis) != 1) QXDK_INTERNAL_ERROR("mean inst: invalid output feature dim.");
  const T4<uint32_t> xd = x->GetRealDim();
  const bool over_channels = axis == 3;
  if (!over_channels && max_kernel != 0 && ExtentOn(xd, axis) > max_kernel) {
    RefuseByRule(SupportRuleId::kVelna2ScaledMeanKernel, "layer \"", OriginOf(mean)->name,
                 "\": a scale-quantised mean over ", axis == 1 ? "H" : "W", " of ", ExtentOn(xd, axis),
                 " entries is not supported on velna2, whose kernels span at most ", max_kernel, " entries of an axis");
  }
  const uint32_t kernels = over_channels ? 1 : xd.c;
  const HwPair<uint32_t> kernel{axis == 1 ? xd.h : 1, axis == 2 ? xd.w : 1};
  const T4<uint32_t> weight_dims{kernels, kernel[0], kernel[1], over_channels ? xd.c : 1};
  const std::string conv_name = "CONV_of_" + mean.name;

  auto weight = Tensor::CreateWeight("Weight_for_" + conv_name + weight_dims.ToShapeString(), ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim(weight_dims);
  weight->SetShift(0);
  weight->SetData(std::vector<int8_t>(weight_dims.reduceMultiply(), 1));

  auto bias = Tensor::CreateBias("Bias_for_" + conv_name, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({kernels});
  bias->SetData(std::vector<int32_t>(kernels, 0));
  bias->SetShift(0);

  kernel::SQuantiParam record = *mean.sq_param;
  record.output_scale = ForEveryChannel(record.output_scale, kernels);
  record.accu_right_shift = ForEveryChannel(record.accu_right_shift, kernels);
  record.output_right_shift = ForEveryChannel(record.output_right_shift, kernels);
  record.bias_left_shift.assign(kernels, 0);
  record.sumin_scale.clear();
  record.sumin_left_shift.clear();

  auto conv = MakeConvInst(conv_name, x, weight, bias, nullptr, y, kernel, HwPair<int32_t>{0, 0},
                           HwPair<uint32_t>{1, 1}, over_channels ? 1 : xd.c);
  conv->SetSQuantiParam(record);
  conv->SetOriginalInst(OriginOf(mean));
  out.push_back(conv);
  return true;
}

// How many of `insts` read `t`.
size_t ReadersOf(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor& t) {
  return static_cast<size_t>(std::count_if(insts.begin(), insts.end(), [&](const std::shared_ptr<Inst>& inst) {
    return std::any_of(inst->inputs.begin(), inst->inputs.end(),
                       [&](const std::shared_ptr<Tensor>& in) { return in.get() == &t; });
  }));
}

}  // namespace

void PassTransformMean::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  const bool first = march == kMarchQ7 || march == kMarchQ7A;
  const bool second = march == kMarchV31 || march == kMarchV3E || march == kMarchV3S;
  if (!first && !second) return;
  const std::vector<std::shared_ptr<Inst>> snapshot = pm.insts_;
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(snapshot.size());
  bool replaced = false;
  for (const std::shared_ptr<Inst>& inst : snapshot) {
    if (inst->GetType() != MEAN) {
      insts.push_back(inst);
      continue;
    }
    auto& mean = dynamic_cast<MeanInst&>(*inst);
    replaced = true;
    // velna2 and the second generation also run a depthwise kernel spanning H or W for a mean
    // along them (on velna2 one of at most the first generation's largest side).
    if (march != kMarchQ7 && LowerExactMean(mean, insts, true, second ? 0 : kFirstGenerationMaxKernel)) continue;
    // velna has no output scale, and velna2's does not divide every channel count: a mean the
    // byte reciprocal does not divide exactly takes two convolutions whose byte weights do.
    if (first && LowerExactMeanOnVelna(mean, insts, march, ReadersOf(snapshot, *mean.inputs.at(0)) == 1)) continue;
    // velna2's post-process applies a scale-quantised record as the second generation's does.
    if (march == kMarchQ7A && mean.sq_param != nullptr &&
        LowerScaledMeanAsConvolution(mean, insts, kFirstGenerationMaxKernel))
      continue;
    if (first) {
      LowerMeanFirstGeneration(mean, insts);
    } else if (mean.sq_param == nullptr || !LowerScaledMeanAsConvolution(mean, insts, 0)) {
      LowerMeanSecondGeneration(mean, insts, march, pm.march_config_->requested_march);
    }
  }
  pm.insts_ = std::move(insts);
  if (replaced) ++pm.num_changes_;
}

}  // namespace qxdk::pass
