// The largest output region one execution of an Inst may produce, for both generations; tiling
// and layer grouping cut larger outputs into pieces of at most this size.
#include <algorithm>
#include <cstdint>
#include <typeinfo>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/all_insts.h"
#include "march/interface/layer_group_march_facts.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

Roi RegionOf(const T4<uint32_t>& extent) { return Roi({0, 0, 0, 0}, extent); }

T4<uint32_t> Min4(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return {std::min(a.n, b.n), std::min(a.h, b.h), std::min(a.w, b.w), std::min(a.c, b.c)};
}

// The first-generation building blocks and rules.
class Q7Limits {
 public:
  Q7Limits(const Q7Q7AConfig& march, const Inst& inst)
      : march_(march), inst_(inst), q7a_(march.march == kMarchQ7A), wmax_(q7a_ ? 2048 : 2043) {}

  // The layout block of the first output, after checking its minimum alignment against it.
  T4<uint32_t> Block() const { return inst_.GetOutput(0)->GetAlignmentDim(); }

  T4<uint32_t> Compute() const { return {Block().n, 2048, wmax_, 2048}; }

  T4<uint32_t> Ddr() const {
    const T4<uint32_t> b = Block();
    QXDK_CHECK(inst_.GetOutputNumber() == 1, "the DDR limit needs exactly one output");
    const uint32_t layout = inst_.GetOutput(0)->GetLayout();
    const qxrt_layout_info_t* info = nullptr;
    if (qxrtInternalGetLayoutInfo(&info, layout) != 0) QXDK_INTERNAL_ERROR(qxrtGetErrorName(25));
    const uint32_t c = info->block_c;
    if (layout == LAYOUT_NCHW_8C) {
      if (c != 8) QXDK_INTERNAL_ERROR("");
      return {b.n, 128, 256, 16384};
    }
    return {b.n, 2048, 2048, 128 * c};
  }

  // Rows of `budget` units spent on W' x C' of the output: the whole H when one row fits, else a
  // single row of as many columns as fit.
  void LimitByBudget(uint64_t budget, T4<uint32_t>* region) const {
    const Tensor* out = inst_.GetOutput(0);
    const T4<uint32_t> a = out->GetAlignedDim();
    const uint64_t row = static_cast<uint64_t>(a.w) * a.c;
    if (row <= budget) {
      region->h = std::min<uint64_t>(region->h, Fit32(budget / row));
    } else {
      region->h = 1;
      region->w = std::min<uint64_t>(region->w, Fit32(budget / a.c));
    }
  }

  T4<uint32_t> Conv() const {
    const T4<uint32_t> b = Block();
    const uint32_t weight_n_step = inst_.GetWeightInput()->GetSramByteSteps(march_).n;
    T4<uint32_t> region{b.n, 2048, 2048, weight_n_step < 8192 ? 2048u : 8u};
    // The convolution unit takes its input region's height and width less one in fields of 11
    // bits too: a tile's window reach past its output counts in, or an output of 2048 columns
    // under a 3 x 3 window reads 2049 (with 2050 wanted, its padding cut off). A map of at most
    // 2048 rows or columns is never read past them, its padding being cut off.
    // A convolution itself is found by a comparison of types, for less than the cast.
    const auto* conv = typeid(inst_) == typeid(ConvInst) ? static_cast<const ConvInst*>(&inst_)
                                                         : dynamic_cast<const ConvInst*>(&inst_);
    if (conv != nullptr && conv->conv_type != FULLY_CONNECTED) {
      const Tensor& in = *inst_.GetInput(0);
      const T4<uint32_t> extent = in.GetRealDim().AlignCeil(in.GetAlignmentDim());
      if (extent.h > 2048) {
        region.h = std::min(region.h, MostOutputsRead(conv->kernel[0], conv->dilation[0], conv->stride[0], b.h));
      }
      if (extent.w > 2048) {
        region.w = std::min(region.w, MostOutputsRead(conv->kernel[1], conv->dilation[1], conv->stride[1], b.w));
      }
    }
    if (q7a_ && inst_.FindInputSharingOutputSram() >= 0) {
      const Tensor* out = inst_.GetOutput(0);
      const uint64_t units = march_.GetBlockSizeInWords(out->GetLayout(), out->GetElementBitSize());
      const T4<uint32_t> a = out->GetAlignedDim();
      const uint64_t budget = units * march_.slice_word * march_.slice_height - Product(b) * a.w / b.w;
      LimitByBudget(budget, &region);
    }
    return region;
  }

  // The most outputs along one axis whose window reads at most the 2048 rows or columns of a unit's
  // 11-bit region fields, in whole blocks of the output where more than one block fits; unbounded
  // for a window no region holds (another rule refuses it).
  static uint32_t MostOutputsRead(uint32_t kernel, uint32_t dilation, uint32_t stride, uint32_t block) {
    constexpr uint32_t kMostRead = 2048;
    const uint64_t reach = uint64_t{std::max(dilation, 1u)} * (kernel == 0 ? 0 : kernel - 1) + 1;
    if (kernel == 0 || reach > kMostRead) return kUnlimited;
    const uint32_t outputs = (kMostRead - static_cast<uint32_t>(reach)) / std::max(stride, 1u) + 1;
    return std::max(AlignFloor<uint32_t>(outputs, std::max(block, 1u)), std::min(outputs, block));
  }

  // The pooling unit takes its input region's height and width less one in fields of 11 bits, so a
  // tile reads at most 2048 rows and columns, its window's reach past the output included. The
  // output alone does not bound it: a window the unit does not take is pooled at stride 2 over its
  // input upscaled twice, and that pooling's output as wide as the map reads twice its columns.
  T4<uint32_t> Pooling() const {
    const T4<uint32_t> b = Block();
    T4<uint32_t> region{b.n, 2048, 2048, 2048};
    const auto* pooling = dynamic_cast<const PoolingInst*>(&inst_);
    if (pooling == nullptr || pooling->IsGlobalPooling()) return region;
    region.h = std::min(region.h, MostOutputsRead(pooling->kernel[0], 1, pooling->stride[0], b.h));
    region.w = std::min(region.w, MostOutputsRead(pooling->kernel[1], 1, pooling->stride[1], b.w));
    return region;
  }

  T4<uint32_t> ChannelMax() const {
    T4<uint32_t> region{Block().n, 2048, 2048, 2048};
    if (q7a_) {
      const uint32_t budget = DivExactly<uint32_t>(march_.slice_height / 2 * march_.slice_word * 16,
                                                   inst_.GetOutput(0)->GetElementByteSize());
      LimitByBudget(budget, &region);
    }
    return region;
  }

  T4<uint32_t> Reorder() const {
    T4<uint32_t> region{Block().n, kUnlimited, kUnlimited, kUnlimited};
    const uint32_t in_layout = inst_.GetInput(0)->GetLayout();
    if (q7a_ && (in_layout == LAYOUT_NHCW_16W16C || in_layout == LAYOUT_NHCW_16W16C_S2D)) {
      const uint64_t budget =
          static_cast<uint64_t>(march_.slice_height - march_.max_roi_reserve) * march_.slice_word * 64;
      LimitByBudget(budget, &region);
    }
    if (inst_.GetOutput(0)->GetLayout() == LAYOUT_NHCW_8W4C && in_layout == LAYOUT_NHWC_32C) {
      const T4<uint32_t> compute = Compute();
      region = {compute.n, compute.h, compute.w, 736};
    }
    return region;
  }

  T4<uint32_t> Elementwise() const {
    const int32_t mode = static_cast<const ElementwiseInst&>(inst_).mode;
    if (mode < 8 || mode > 11) QXDK_INTERNAL_ERROR("");
    const T4<uint32_t> b = Block();
    if (mode == 8 || mode == 10) return {b.n, 2048, 2048, 2048};
    const uint32_t budget = march_.slice_height * 8;
    const Tensor* out = inst_.GetOutput(0);
    const T4<uint32_t> ab = out->GetAlignmentDim();
    const T4<uint32_t> x = out->GetRealDim().AlignCeil(ab);
    uint32_t w = std::min(budget / ab.c, x.w);
    const uint32_t c = w == 0 ? 0 : std::min(budget / w, x.c);
    const uint32_t h = w == 0 || c == 0 ? 0 : std::min(budget / (w * c), x.h);
    // The widest W of whole 8-column groups that the W limit takes.
    while (w != 0) {
      if (AlignCeil<uint32_t>(w, 8) * 8 <= wmax_) {
        if (w < 8) break;
        return {b.n, h, w, c};
      }
      w -= 8;
    }
    QXDK_INTERNAL_ERROR("can not determine max output w for layer ", inst_.name);
  }

  T4<uint32_t> RoiResize() const {
    T4<uint32_t> region = Compute();
    const Tensor* in = inst_.GetInput();
    const Tensor* out = inst_.GetOutput();
    const T4<uint32_t> bi = in->GetAlignmentDim();
    const T4<uint32_t> bo = out->GetAlignmentDim();
    const auto& resize = static_cast<const RoiResizeInst&>(inst_);
    const int32_t step_h = resize.step_with_decimal_[0];
    const int32_t step_w = resize.step_with_decimal_[1];
    const uint32_t frac_h = static_cast<uint32_t>(resize.step_decimal_bit_num_[0]);
    const uint32_t frac_w = static_cast<uint32_t>(resize.step_decimal_bit_num_[1]);
    uint32_t h_lim = region.h;
    uint32_t w_lim = region.w;
    if (step_h > 0) {
      h_lim = AlignFloor<uint32_t>(((2048u - bi.h) << frac_h) / static_cast<uint32_t>(step_h) + 1, bo.h);
    }
    if (step_w > 0) {
      // A tile's first output column may fall anywhere between two input columns (a start offset
      // of minus half a column, for one), and then it reads the column before as well: n outputs
      // read at most ceil((one - 1 + (n - 1) x step) / one) + 1 columns.
      const uint32_t sw = static_cast<uint32_t>(step_w);
      const uint32_t one = 1u << frac_w;
      const uint32_t columns = wmax_ - bi.w + 1;
      w_lim = std::min(((columns - 2) * one + 1) / sw + 1, (2040u << frac_w) / sw - 3);
    }
    if (h_lim != region.h || w_lim != region.w) {
      Roi written = inst_.GetOutputWrittenRoi();
      written.size.h = std::min(written.size.h, h_lim);
      written.size.w = std::min(written.size.w, w_lim);
      const Roi input = inst_.InferInputRoisBackward({written}).at(0);
      if (input.size.h + bi.h - 1 > 2048) QXDK_INTERNAL_ERROR("output ROI H is still too large");
      if (input.size.w + bi.w - 1 > wmax_) QXDK_INTERNAL_ERROR("output ROI W is still too large");
      region.h = std::min(region.h, h_lim);
      region.w = std::min(region.w, w_lim);
    }
    if (InputChannelStep() >= 512) region.c = 4;
    return region;
  }

  // The SRAM channel step of input 0 in any tile: a limited input is held at most as wide as the
  // region an instruction may read of it (kept whole, it is refused past that width).
  uint32_t InputChannelStep() const {
    const Tensor& in = *inst_.GetInput(0);
    const uint32_t step = in.GetSramByteSteps(march_).c;
    if (!in.GetParentOrSelf()->attributes->limit_input_size) return step;
    const uint32_t layout = in.GetLayout();
    const T4<uint32_t> block = GetLayoutBlockShape(layout);
    T4<uint32_t> extent = in.GetAlignedDim();
    extent.w = std::min(extent.w, AlignCeil<uint32_t>(MaxInputDims(march_).w, block.w));
    const uint64_t blocks = ComputeLayoutSteps(GetLayoutOrderType(layout), block, extent, true).c;
    return std::min<uint32_t>(step, Fit32(blocks * in.GetSramBlockBytes(march_) * in.sram_step.c));
  }

  bool q7a() const { return q7a_; }

 private:
  static uint64_t Product(const T4<uint32_t>& t) { return static_cast<uint64_t>(t.n) * t.h * t.w * t.c; }
  static uint32_t Fit32(uint64_t v) {
    QXDK_CHECK(v <= 0xFFFFFFFFull, "causes overflow for data range");
    return static_cast<uint32_t>(v);
  }

  const Q7Q7AConfig& march_;
  const Inst& inst_;
  bool q7a_;
  uint32_t wmax_;
};

}  // namespace

Roi Q7Q7AConfig::DetermineMaxOutputRoi(const Inst& inst) const {
  const Q7Limits limits(*this, inst);
  const T4<uint32_t> unlimited{kUnlimited, kUnlimited, kUnlimited, kUnlimited};
  T4<uint32_t> region;
  switch (inst.GetType()) {
    case CONV:
      region = limits.Conv();
      break;
    case POOLING:
      region = limits.Pooling();
      break;
    case CHANNEL_MAX:
      region = limits.ChannelMax();
      break;
    case ROI_RESIZE:
      region = limits.RoiResize();
      break;
    case DETECTION_POST_PROCESS:
      region = {limits.Block().n, 2048, limits.q7a() ? 8192u : 4096u, 2048};
      break;
    case LOAD: {
      region = unlimited;
      const Tensor* out = inst.GetOutput(0);
      if (out->IsModelInput()) region.n = 1;
      if (out->attributes->input_source == kInputFromPyramid) region.w = 2048;
      break;
    }
    case STORE:
    case CHANGE_VIEW:
      region = unlimited;
      break;
    case FETCH_ROI:
    case MOVE_TENSOR:
    case SLICE_FILL:
    case COMPOSITE:
    case FOLD_ARGMAX_RESULT:
    case TILE:
    case CROP:
    case ROLL:
    case SPACE_TO_BATCH:
    case BATCH_TO_SPACE:
      region = limits.Ddr();
      break;
    case REORDER:
      region = limits.Reorder();
      break;
    case ELEMENTWISE:
      region = limits.Elementwise();
      break;
    case CONCAT_SPLIT:
      if (inst.GetViewMode()) {
        region = unlimited;
      } else {
        region = limits.Ddr();
        region.c = kUnlimited;
      }
      break;
    case RESHAPE:
      if (inst.GetViewMode()) {
        region = unlimited;
      } else {
        region = static_cast<const ReshapeInst&>(inst).reshape_mode_ == 0 ? limits.Compute() : limits.Ddr();
      }
      break;
    case PAD_TENSOR: {
      const int32_t mode = static_cast<const PadInst&>(inst).pad_mode_;
      if (mode == 0) {
        region = limits.Ddr();
      } else if (mode == 1) {
        region = Min4(limits.Ddr(), limits.Compute());
      } else {
        QXDK_UNREACHABLE("do you add a new pad tensor mode?");
      }
      break;
    }
    case SHUFFLE: {
      // The seven-input form carries its order through spread buffers and 1 x 1 convolutions: a
      // computed shuffle, whatever its ranges.
      const bool moves = inst.GetInputNumber() == 1 && static_cast<const ShuffleInst&>(inst).HasAlignedRanges();
      region = moves ? limits.Ddr() : T4<uint32_t>{kUnlimited, 2048, 2048, 2048};
      break;
    }
    case CONVERT_ENDIAN: {
      const T4<uint32_t> b = limits.Block();
      if (inst.GetInput(1)->GetSramByteSteps(*this).n > 8191) QXDK_INTERNAL_ERROR("");
      region = {b.n, 2048, 64, limits.q7a() ? 128u : 64u};
      break;
    }
    case CONVERT_GRADIENT:
      region = {kUnlimited, 2048, 256, kUnlimited};
      break;
    case SPLIT_CHANNEL_MAX: {
      const T4<uint32_t> b = limits.Block();
      if (inst.GetInput(1)->GetSramByteSteps(*this).n > 8191) QXDK_INTERNAL_ERROR("");
      region = {b.n, 2048, 2048, 2048};
      break;
    }
    case CONVERT_BETWEEN_INT8_AND_UINT8: {
      const uint32_t u = 32768 / inst.GetInput(0)->GetAlignedDim().c;
      if (u == 0) QXDK_INTERNAL_ERROR("");
      region = {kUnlimited, 2048, u, 2048};
      break;
    }
    case BORDER_INTERPOLATE:
      region = Min4(limits.Compute(), limits.Ddr());
      break;
    case STEPWISE_FIT: {
      if (static_cast<const StepwiseFitInst&>(inst).fit_mode_ != 1) QXDK_INTERNAL_ERROR("");
      region = {limits.Block().n, 2048, 2048, 736};
      break;
    }
    case MATRIX_MULTIPLY:
      region = {1, 2048, 2048, 2048};
      break;
    default:
      // Codes past the table are no instruction at all: a zero region, refused below.
      if (inst.GetType() >= 0 && inst.GetType() <= 80) QXDK_UNREACHABLE("inst type should not appear in scheduling");
      region = {0, 0, 0, 0};
      break;
  }
  if (region.n == 0 || region.h == 0 || region.w == 0 || region.c == 0) {
    QXDK_INTERNAL_ERROR("zero size Roi not allowed");
  }
  return RegionOf(region);
}

namespace {

// The layout a reduced-alignment load of elements of `bytes` bytes must have for the narrow
// transfer limit; LAYOUT_NUM when none.
uint32_t ExpectedReducedLayout(bool v31, uint32_t bytes) {
  if (bytes == 0) QXDK_INTERNAL_ERROR("invalid element size (0)");
  switch (bytes) {
    case 1:
      return v31 ? LAYOUT_NHWC_2H32W4C : LAYOUT_NHWC_2H16W4C;
    case 2:
      return v31 ? LAYOUT_NHWC_2H32W2C : LAYOUT_NHWC_2H16W2C;
    case 4:
      return v31 ? LAYOUT_NHWC_2H32W1C : LAYOUT_NHWC_2H16W1C;
    default:
      return LAYOUT_NUM;
  }
}

}  // namespace

Roi V31Config::DetermineMaxOutputRoi(const Inst& inst) const {
  T4<uint32_t> region{kUnlimited, kUnlimited, kUnlimited, kUnlimited};
  const bool v31 = march == kMarchV31;
  switch (inst.GetType()) {
    case CONV:
    case REORDER:
    case ELEMENTWISE:
    case LUT:
      region = {kUnlimited, 4096, 4096, 8192};
      break;
    case ROI_RESIZE: {
      region = {kUnlimited, 4096, 4096, kUnlimited};
      const auto& resize = static_cast<const RoiResizeInst&>(inst);
      const int32_t step_h = resize.step_with_decimal_[0];
      const int32_t step_w = resize.step_with_decimal_[1];
      if (step_h < 0) {
        region.h = (511u << resize.step_decimal_bit_num_[0]) / static_cast<uint32_t>(-step_h);
      }
      if (step_w < 0) {
        region.w = (511u << resize.step_decimal_bit_num_[1]) / static_cast<uint32_t>(-step_w);
      }
      break;
    }
    case LOAD: {
      region = {kUnlimited, 8192, 8192, 8192};
      const Tensor* out = inst.GetOutput(0);
      const TensorAttributes& a = *out->GetParentOrSelf()->attributes;
      if (out->IsModelInput() || a.input_source != kInputFromDdr || out->HasLinkedTensor()) region.n = 1;
      bool narrow = a.input_source == kInputFromPyramid;
      if (a.input_source == kInputFromDdr && (a.reduced_alignment_set || a.alternate_reduced_alignment)) {
        narrow = a.reduced_alignment_layout == ExpectedReducedLayout(v31, out->GetElementBitSize() / 8);
      }
      if (narrow) {
        region.h = 4096;
        region.w = 4096;
      }
      break;
    }
    case CHANNEL_MAX:
    case CHANNELSUM:
    case SUM:
      region = {8192, 4096, 4096, 8192};
      break;
    case SLICE_FILL: {
      const Tensor* in = inst.GetInput(0);
      if (in->GetElementType() == ELEMENT_TYPE_INT4) {
        region = {kUnlimited, 4096, 4096, 8192};
        break;
      }
      const uint32_t e = in->GetElementByteSize();
      const int32_t mode = static_cast<const SliceFillInst&>(inst).work_mode_;
      if (mode == 4) {
        region = {kUnlimited, 2048, 256, 262144 / e};
      } else if (mode == 5) {
        region = {kUnlimited, 2048, 65536 / e, 1024};
      } else {
        region = {kUnlimited, 4096, 4096, 8192 / e};
      }
      break;
    }
    case SET_CONSTANT: {
      const int32_t mode = static_cast<const SetConstantInst&>(inst).constant_mode_;
      if (mode == 1) {
        region = {kUnlimited, 4096, 4096, 8192};
      } else if (mode == 4) {
        region = {kUnlimited, 2048, 65536 / inst.GetOutput(0)->GetElementByteSize(), 1024};
      } else {
        QXDK_UNREACHABLE("v31 set constant not this mode");
      }
      break;
    }
    case SHUFFLE: {
      const Tensor* in = inst.GetInput(0);
      if (in->GetElementType() == ELEMENT_TYPE_INT4) {
        region = {kUnlimited, 4096, 4096, 8192};
      } else {
        region = {kUnlimited, 2048, 65536 / in->GetElementByteSize(), 1024};
      }
      break;
    }
    case CONV3D: {
      const auto& conv = static_cast<const Conv3dInst&>(inst);
      const uint32_t depth = conv.conv3d_params_[2];
      const uint32_t span = (conv.kernel_d_ - 1) * conv.dilation_d_;
      const uint32_t out_depth = (depth + 2 * conv.pad_d_ - span - 1) / conv.stride_d_ + 1;
      region = {kUnlimited, 4096, 4096, 8192 * out_depth};
      break;
    }
    default:
      break;
  }
  return RegionOf(region);
}

}  // namespace qxdk
