// The second-generation layout candidates: per Inst type a set of layout series (or layouts) for
// each tensor, turned into layouts at the tensor's element width at the end.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/conv_perf.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using SeriesSet = std::set<uint32_t>;
using SeriesMap = std::map<const Tensor*, SeriesSet, TensorIdLess>;

// Offered where a tensor may sit in any feature series: features of work off the accelerator,
// REORDER, MOVE_TENSOR, and a TRANSPOSE that leaves the last two dimensions in place. Listing a
// series that has no layout at some element width does no harm, because Finish drops it.
const SeriesSet kAllFeatureSeries{V31Config::L_2H_16W_8C, V31Config::L_2H_32W_4C, V31Config::L_2H_2W_64C,
                                  V31Config::L_ALL_C,     V31Config::L_ALL_W,     V31Config::L_128W_2C};

// Collects candidates for one instruction in two maps: series_ holds series still to be resolved
// at each tensor's width, result_ holds concrete layouts. The rule functions fill both in any
// order and Finish merges them. It keeps references only, so the config and the instruction must
// outlive it.
class V31CandidateBuilder {
 public:
  V31CandidateBuilder(const V31Config& march, const Inst& inst) : march_(march), inst_(inst) {}

  // A tensor-keyed map orders by id and cannot hold an absent tensor: absent ones are skipped.
  void AddSeries(const Tensor* t, const SeriesSet& series) {
    // Merges with what is already there, so repeated calls widen the choice. To narrow or replace
    // a tensor's series, assign through series() instead.
    if (t != nullptr) series_[t].insert(series.begin(), series.end());
  }
  // Bypasses the lookup by element width: the caller must pick a layout that already suits the
  // tensor. For a feature tensor Finish may still swap it for a related layout.
  void AddLayout(const Tensor* t, uint32_t layout) {
    if (t != nullptr) result_[t].insert(layout);
  }
  void AddSeriesToAll(const SeriesSet& series) {
    for (uint32_t i = 0; i < inst_.GetInputOutputNumber(); ++i) AddSeries(inst_.GetInputOutput(i), series);
  }
  void AddLayoutToAll(uint32_t layout) {
    for (uint32_t i = 0; i < inst_.GetInputOutputNumber(); ++i) AddLayout(inst_.GetInputOutput(i), layout);
  }
  // Gives write access so that a rule can overwrite series set earlier. Callers test for null
  // first, since indexing here has none of the protection of AddSeries.
  SeriesMap& series() { return series_; }
  TensorLayoutMap& result() { return result_; }

  // Every tensor must have the element width of input 0.
  void RequireSameWidth() const {
    // Needs at least one input and no absent tensor, because every tensor is dereferenced. The
    // comparison is in bits, so 4-bit and 8-bit tensors count as different.
    const uint32_t bits = inst_.inputs.at(0)->GetElementBitSize();
    for (uint32_t i = 0; i < inst_.GetInputOutputNumber(); ++i) {
      if (inst_.GetInputOutput(i)->GetElementBitSize() != bits) {
        FailAssertion("all_same_bit_size", QXDK_SOURCE_ID, __LINE__);
      }
    }
  }

  // Tensors at the boundary with work off the accelerator.
  void AddCpuTensorLayout(const Tensor* t) {
    // Reads the tensor's attributes first, so unlike AddLayout it must not be given null.
    if (t->attributes->on_accelerator) {
      AddLayout(t, march_.GetLayoutBySeriesAndElementType(V31Config::L_ALL_C, t->GetElementType(), 0));
    } else {
      AddLayout(t, LAYOUT_NHWC_NATIVE);
    }
  }

  // Call once, after all rules have run: the result is moved out of the builder. The order of the
  // two loops matters, as layouts added directly are converted first and those resolved from
  // series are then added unconverted.
  TensorLayoutMap Finish() {
    for (auto& [tensor, layouts] : result_) {
      // Non-feature tensors, such as an encoded bias, keep exactly the layout that was added for
      // them.
      if (tensor->GetTensorType() != kTensorFeature) continue;
      // A separate set is built because the elements of a set cannot be changed in place. Two
      // layouts that convert to the same one collapse into a single candidate.
      std::set<uint32_t> converted;
      for (uint32_t layout : layouts) {
        const T4<uint32_t> block = GetLayoutBlockShape(layout);
        // A block spanning one pixel (n, h and w all 1) has only channels grouped, so its NHWC
        // variant is looked up; larger blocks go through the search by order.
        converted.insert(block.n == 1 && block.h == 1 && block.w == 1 ? FindNhwcVariant(layout)
                                                                      : FindLayoutWithOrder(layout, 1, true));
      }
      layouts = std::move(converted);
    }
    for (const auto& [tensor, series] : series_) {
      for (uint32_t s : series) {
        const uint32_t layout = march_.GetLayoutBySeries(s, tensor->GetElementBitSize());
        // LAYOUT_NUM means the series has no layout at this width. The map entry is created only
        // on success, so a tensor for which no series resolves, and no layout was added, is
        // missing from the result rather than present with an empty set.
        if (layout != LAYOUT_NUM) result_[tensor].insert(layout);
      }
    }
    return std::move(result_);
  }

 private:
  const V31Config& march_;
  const Inst& inst_;
  SeriesMap series_;
  TensorLayoutMap result_;
};

// V31Config also describes other marches. Where this is false, the rules below mostly choose
// blocks with half the channels or half the width.
bool IsV31(const V31Config& march) { return march.march == kMarchV31; }

// Every option combination the conv can run with gives its feature input, output and weight one
// series each; the bias takes the layout of its encoded width.
void AddConvCombinations(ConvPerfContext context, const std::vector<bool>& sparse_values, const Inst& conv,
                         V31CandidateBuilder& b) {
  const Tensor* feature = conv.GetFeatureInput();
  const Tensor* output = conv.outputs.at(0).get();
  const Tensor* weight = conv.GetWeightInput();
  bool any_valid = false;
  for (const bool sparse : sparse_values) {
    // Counts through the three on/off options as bits. For example, flags 5 is binary 101:
    // input_wide and double_k are on and output_wide is off, so the feature gets L_2H_32W_4C and
    // the output L_2H_16W_8C. With both sparse values that makes 16 combinations.
    for (uint32_t flags = 0; flags < 8; ++flags) {
      // The context was passed by value, so overwriting these four fields in each round leaves the
      // caller's copy alone; its other fields stay the same for all rounds.
      context.sparse = sparse;
      context.input_wide = (flags & 1) != 0;
      context.output_wide = (flags & 2) != 0;
      context.double_k = (flags & 4) != 0;
      const uint32_t weight_series = SelectConvWorkingMode(context);
      // A rejected combination must add nothing, otherwise its input or output series would be
      // offered without a weight series to go with it.
      if (weight_series == kConvModeInvalid) continue;
      any_valid = true;
      // The three sets are unions over all valid combinations. They do not record which input,
      // output and weight series belonged together, so a later choice has to check that its picks
      // are compatible.
      b.AddSeries(feature, {context.input_wide ? V31Config::L_2H_32W_4C : V31Config::L_2H_16W_8C});
      b.AddSeries(output, {context.output_wide ? V31Config::L_2H_32W_4C : V31Config::L_2H_16W_8C});
      b.AddSeries(weight, {weight_series});
    }
  }
  if (!any_valid) QXDK_INTERNAL_ERROR("no valid weight layout, V31ConvInfo::GetWeightLayoutSeries has bug");
  if (b.series().empty()) FailAssertion("!feature_series.empty()", QXDK_SOURCE_ID, __LINE__);
  const Tensor* bias = conv.GetBiasInput();
  // The bias must be encoded before layouts are determined, because the layout below is read off
  // its encoded element type.
  if (!bias->IsEncoded()) FailAssertion("bias->IsEncoded()", QXDK_SOURCE_ID, __LINE__);
  b.AddLayout(bias, bias->GetElementType() == ELEMENT_TYPE_INT64 ? LAYOUT_NCHW_8N : LAYOUT_NCHW_8N4C);
}

void AddConv3dCandidates(const V31Config& march, const Conv3dInst& conv, V31CandidateBuilder& b) {
  if (conv.stride_h_ != conv.stride_w_) {
    QXDK_INTERNAL_ERROR("stride must be 1x1 or 2x2 when determining conv layout");
  }
  // Conv3d tries dense weights only, which leaves the eight flag combinations.
  AddConvCombinations(MakeConv3dPerfContext(conv, march), {false}, conv, b);
  const Tensor* sumin = GetConv3dSuminInputOrBuffer(conv);
  // Has to follow AddConvCombinations, which fills the output's series. The sum-in takes the same
  // set by assignment; map references stay valid on insertion, so using both entries in one
  // statement is fine.
  if (sumin != nullptr) b.series()[sumin] = b.series()[conv.outputs.at(0).get()];
}

void AddConvCandidates(const V31Config& march, const ConvInst& conv, V31CandidateBuilder& b) {
  const auto kind = static_cast<ConvKind>(conv.conv_type);
  if (kind != ConvKind::NORMAL && kind != ConvKind::DEPTHWISE && kind != ConvKind::GROUP_BY_SW) {
    QXDK_INTERNAL_ERROR("invalid conv type");
  }
  if (conv.stride[0] != conv.stride[1]) QXDK_INTERNAL_ERROR("stride must be 1x1 or 2x2 when determining conv layout");
  // On kMarchV3E the test stops at the first operand, so the weight is not examined and is treated
  // as dense.
  const bool may_be_sparse = march.march != kMarchV3E && march.IsWeightSparse(*conv.GetWeightInput());
  if (may_be_sparse && kind == ConvKind::DEPTHWISE) QXDK_INTERNAL_ERROR("dws should not be sparse");
  // A sparse weight is tried both ways, so the dense weight series remain candidates next to the
  // sparse ones.
  const std::vector<bool> sparse_values = may_be_sparse ? std::vector<bool>{false, true} : std::vector<bool>{false};

  AddConvCombinations(MakeConvPerfContext(conv, march), sparse_values, conv, b);
  const Tensor* sumin = conv.GetSuminInputAndKind().first;
  // As with Conv3d, this copies the output's finished set and so must come after the combinations
  // were added.
  if (sumin != nullptr) b.series()[sumin] = b.series()[conv.outputs.at(0).get()];
  if (const Tensor* table = conv.FindLastKind45Input(); table != nullptr) b.AddLayout(table, LAYOUT_NHWC_32C);
}

// Widening the first factor makes the whole chain multiply in 64 bits; four 32-bit dimensions
// could overflow otherwise.
uint64_t Product(const T4<uint32_t>& d) { return static_cast<uint64_t>(d.n) * d.h * d.w * d.c; }

// The block shape depends on the element width as well as the series. The series must have a
// layout at the width of t, since the lookup result is passed on directly.
T4<uint32_t> SeriesBlock(const V31Config& march, uint32_t series, const Tensor& t) {
  return GetLayoutBlockShape(march.GetLayoutBySeries(series, t.GetElementBitSize()));
}

// Chooses between the 64-channel and the 4-channel blocks of a warping's feature and output by
// their element counts plus the DDR traffic of parts that do not stay in SRAM.
void AddWarpingCandidates(const V31Config& march, const WarpingInst& warp,
                          const std::vector<std::shared_ptr<Inst>>& insts, V31CandidateBuilder& b) {
  const Tensor* feature = warp.inputs.at(0).get();
  const Tensor* motion = warp.inputs.at(1).get();
  const Tensor* output = warp.outputs.at(0).get();
  b.AddSeries(motion, {V31Config::L_2H_16W_8C});
  const T4<uint32_t> real = feature->GetRealDim();
  // Size of the feature once padded to whole 2x2x64 blocks. A 1x3x5x70 feature of 8-bit elements
  // becomes 1x4x6x128, which is 3072 bytes.
  const uint64_t feature_bytes = Product(real.AlignCeil({1, 2, 2, 64})) * feature->GetElementBitSize() / 8;
  // Leaves 256 slices out of the count. The arithmetic is signed, so a config with fewer slices
  // gives a negative size and the comparison below then picks the 4-channel blocks.
  const int64_t sram_bytes =
      static_cast<int64_t>(march.slice_height) * march.slice_word * (static_cast<int64_t>(march.slice_num) - 256);
  // A deformable warping writes the image's channels once per motion-vector pair, each copy from
  // its own instruction: a copy that starts inside a channel block cannot be written, so copies
  // not a whole number of 64-channel blocks wide take the 4-channel blocks.
  constexpr int32_t kDeformableWarping = 1;
  // More than two motion channels means more than one vector pair, hence several copies. With a
  // 64-channel block, a 96-channel image fails: its second copy starts at channel 96, which is 32
  // channels into a block. A 128-channel image passes because 128 % 64 is 0.
  const bool copies_inside_blocks = warp.warping_mode_ == kDeformableWarping && motion->GetRealDim().c > 2 &&
                                    real.c % SeriesBlock(march, V31Config::L_2H_2W_64C, *output).c != 0;
  // Any one of these rules out the 64-channel blocks, and the early return skips the cost
  // estimate. The sizes are compared as signed values because sram_bytes can be negative.
  if (static_cast<int64_t>(feature_bytes) > sram_bytes || warp.stride_h_ != warp.stride_w_ || real.c <= 4 ||
      copies_inside_blocks) {
    b.AddSeries(feature, {V31Config::L_2H_32W_4C});
    b.AddSeries(output, {V31Config::L_2H_32W_4C});
    return;
  }

  // Costs are based on the region actually written, not the full output shape. Mapping it backward
  // yields one region per input in input order: index 0 is the feature, index 1 the motion
  // vectors.
  const Roi written = warp.GetOutputWrittenRoi();
  const std::vector<Roi> input_rois = warp.InferInputRoisBackward({written});
  const T4<uint32_t> r_out = written.size;
  const T4<uint32_t> r_in = input_rois.at(0).size;
  const T4<uint32_t> r_mv = input_rois.at(1).size;
  const T4<uint32_t> block_mv = SeriesBlock(march, V31Config::L_2H_16W_8C, *motion);
  // Rounds up twice: first to whole blocks in each dimension, then to whole slices. With a
  // slice_height of 256, 1000 blocks need (1000 + 255) / 256 = 4.
  const auto slices = [&march](const T4<uint32_t>& d, const T4<uint32_t>& block) {
    return (Product(d.DivCeil(block)) + march.slice_height - 1) / march.slice_height;
  };
  // The limits below are slice counts divided by this group size and rounded up. With 1024 slices
  // and groups of 32, half is (512 + 31) / 32 = 16 and three_quarters is (768 + 31) / 32 = 24;
  // groups of 16 give 32 and 48.
  const uint64_t group = IsV31(march) ? 32 : 16;
  const uint64_t half = (march.slice_num / 2 + group - 1) / group;
  const uint64_t three_quarters = (march.slice_num / 4 * 3 + group - 1) / group;
  // Both estimates depend only on the regions, not on the block shape, so they are computed once
  // and shared by the two cost calls.
  const uint64_t e_in = march.EstimateDdrAccessCycles(Product(r_in), 1, 1);
  const uint64_t e_out = march.EstimateDdrAccessCycles(Product(r_out), 1, 0);
  // Matches by pointer, so only an instruction holding this very tensor as an input counts as a
  // reader. Without one, the output adds no DDR cost.
  const bool consumed = std::any_of(insts.begin(), insts.end(), [output](const std::shared_ptr<Inst>& other) {
    return std::any_of(other->inputs.begin(), other->inputs.end(),
                       [output](const std::shared_ptr<Tensor>& t) { return t.get() == output; });
  });
  // Base cost is the number of padded pixels times the channel blocks per pixel. A 1x10x10x48
  // output costs 100 x 1 = 100 with 1x2x2x64 blocks, but with 1x2x32x4 blocks the width pads to 32
  // and the cost is 10 x 32 x 12 = 3840.
  const auto cost = [&](uint32_t series) {
    const T4<uint32_t> block = SeriesBlock(march, series, *output);
    const T4<uint32_t> aligned = r_out.AlignCeil(block);
    uint64_t total =
        static_cast<uint64_t>(aligned.n) * aligned.h * aligned.w * AlignCeil<uint32_t>(r_out.c, block.c) / block.c;
    const uint64_t s_in = slices(r_in, block);
    const uint64_t s_out = slices(r_out, block);
    // Motion vectors, input and output are weighed together: even if input and output each stay
    // within half, their joint excess over three quarters charges both.
    const bool fits = slices(r_mv, block_mv) + s_in + s_out <= three_quarters;
    if (s_in > half || !fits) total += e_in;
    if (consumed && (s_out > half || !fits)) total += 2 * e_out;
    return total;
  };
  SeriesSet series;
  // The comparison is strict, so on a tie the 64-channel blocks stay in play.
  if (cost(V31Config::L_2H_2W_64C) > cost(V31Config::L_2H_32W_4C)) {
    series = {V31Config::L_2H_32W_4C};
  } else if (real.c >= 48) {
    // From 48 channels on, only the 64-channel blocks are offered; from 5 to 47 both series remain
    // and the choice is left open.
    series = {V31Config::L_2H_2W_64C};
  } else {
    series = {V31Config::L_2H_2W_64C, V31Config::L_2H_32W_4C};
  }
  b.AddSeries(feature, series);
  b.AddSeries(output, series);
}

uint32_t SeriesOfFeatureBytes(const V31Config& march, const Tensor& t, uint32_t v31_1, uint32_t other_1, uint32_t v31_2,
                              uint32_t other_2, uint32_t v31_4, uint32_t other_4) {
  // Simply picks one of the six values by element size and march. It does not interpret them, so
  // the caller decides whether they are series or layouts. Sizes other than 1, 2 and 4 bytes are
  // an internal error.
  switch (t.GetElementByteSize()) {
    case 1:
      return IsV31(march) ? v31_1 : other_1;
    case 2:
      return IsV31(march) ? v31_2 : other_2;
    case 4:
      return IsV31(march) ? v31_4 : other_4;
    default:
      QXDK_INTERNAL_ERROR("no type");
  }
}

// The range is -2^18 to 2^18 - 1, so 262143 fits and 262144 does not.
bool FitsSigned19Bits(int32_t value) { return value >= -262144 && value <= 262143; }

}  // namespace

TensorLayoutMap GetV31CandidateLayouts(const V31Config& march, const Inst& inst,
                                       const std::vector<std::shared_ptr<Inst>>& insts) {
  V31CandidateBuilder b(march, inst);
  const int32_t type = inst.GetType();
  // These types go to the switch even when they run off the accelerator, because their cases there
  // cover mixed placement or fixed layouts. Any other type not on target 1 gets the generic choice
  // below.
  static const std::set<int32_t> kOwnRulesOffAccelerator{ROI_ALIGN, RESIZE_INPUT, DETECTION_POST_PROCESS, SCATTER,
                                                         GATHER,    ONNX_GATHER,  GATHER_ELEMENTS,        TOP_K};
  if (march.GetExecutionTarget(inst) != 1 && kOwnRulesOffAccelerator.count(type) == 0) {
    for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
      const Tensor* t = inst.GetInputOutput(i);
      if (t->IsFeature()) b.AddSeries(t, kAllFeatureSeries);
      // Every tensor can fall back to plain NHWC; feature tensors have the accelerator series as
      // well. As a directly added layout, it passes through the conversion in Finish for features.
      b.AddLayout(t, LAYOUT_NHWC_NATIVE);
    }
    return b.Finish();
  }

  switch (type) {
    case CONV:
      // Casting to a reference throws if the object is not of the class its type code promises, so
      // a mismatch cannot slip through as null. The other cases rely on the same.
      AddConvCandidates(march, dynamic_cast<const ConvInst&>(inst), b);
      break;
    case POOLING:
      // Sets a base for all tensors that the two steps below may overwrite. Their order counts:
      // int16 mode comes last, so it wins over the global pooling rule.
      b.AddSeriesToAll({march.IsDsuPooling(inst) ? V31Config::L_2H_16W_8C : V31Config::L_ALL_C});
      if (inst.IsGlobalPooling()) {
        // The DSU writes a global average (and reads its running partial sum) in the all-channel
        // blocks only: in any other block the channels past the first block would land in the
        // next pixel's place. Only the feature input keeps the pooling series.
        for (uint32_t i = 1; i < inst.GetInputOutputNumber(); ++i) {
          const Tensor* t = inst.GetInputOutput(i);
          // Assigned rather than added, since adding would leave the base series as a candidate
          // next to this one.
          if (t != nullptr) b.series()[t] = {V31Config::L_ALL_C};
        }
      }
      if (inst.IsInt16PoolingMode()) {
        // The int16 max pooling runs as channel maxima over stacks of row- and column-shifted
        // planes, copied out of each channel's rows: every tensor must hold a channel's row whole.
        for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
          const Tensor* t = inst.GetInputOutput(i);
          if (t != nullptr) b.series()[t] = {V31Config::L_ALL_W};
        }
      }
      break;
    case ROI_RESIZE: {
      const auto& resize = dynamic_cast<const RoiResizeInst&>(inst);
      uint32_t series = V31Config::L_2H_2W_64C;
      // The 4-channel blocks need both steps within 19 bits and at most 16 channels. A single step
      // of 262144, or 17 channels, falls back to the 64-channel blocks.
      if (FitsSigned19Bits(resize.step_with_decimal_[0]) && FitsSigned19Bits(resize.step_with_decimal_[1]) &&
          inst.inputs.at(0)->GetRealDim().c <= 16) {
        series = V31Config::L_2H_32W_4C;
      }
      b.AddSeriesToAll({series});
      break;
    }
    case ROI_ALIGN:
      // The loop and the back() call below need at least one input; back() on an empty vector is
      // undefined.
      if (inst.inputs.empty()) QXDK_INTERNAL_ERROR();
      // Stops before the last input, which takes plain NHWC instead of a feature series.
      for (size_t i = 0; i + 1 < inst.inputs.size(); ++i) b.AddSeries(inst.inputs[i].get(), {V31Config::L_2H_2W_64C});
      b.AddLayout(inst.inputs.back().get(), LAYOUT_NHWC_NATIVE);
      for (const auto& output : inst.outputs) b.AddSeries(output.get(), {V31Config::L_2H_16W_8C});
      break;
    case DETECTION_POST_PROCESS:
      for (const auto& input : inst.inputs) {
        // The layout is chosen by size in bytes, which cannot describe elements narrower than 8
        // bits.
        if (input->GetElementBitSize() < 8) QXDK_INTERNAL_ERROR("should use GetElementBitSize instead");
        // Channels times element bytes stay constant across the choices: 256 on V31 (256 x 1, 128
        // x 2, 64 x 4) and 128 elsewhere (128 x 1, 64 x 2, 32 x 4).
        b.AddLayout(input.get(),
                    SeriesOfFeatureBytes(march, *input, LAYOUT_NHCW_256C, LAYOUT_NHCW_128C, LAYOUT_NHWC_128C,
                                         LAYOUT_NHCW_64C, LAYOUT_NHWC_64C, LAYOUT_NHCW_32C));
      }
      b.AddLayout(inst.outputs.back().get(), LAYOUT_NHWC_NATIVE);
      break;
    case REORDER:
    case MOVE_TENSOR:
      b.RequireSameWidth();
      // Each tensor gets the full set on its own, so source and destination may end up in
      // different series.
      b.AddSeriesToAll(kAllFeatureSeries);
      break;
    case ELEMENTWISE:
    case ELEMENT_TYPE_CONVERSION:
    case LUT:
      b.AddSeriesToAll({V31Config::L_2H_16W_8C});
      // An encoded last input holds the shift words and must be int32. LUT is left out, so its
      // last input gets no such treatment.
      if (type != LUT && inst.inputs.back()->IsEncoded()) {
        const Tensor* shift = inst.inputs.back().get();
        if (shift->GetElementType() != ELEMENT_TYPE_INT32)
          QXDK_INTERNAL_ERROR("elementwise encoded shift should be int32");
        b.AddSeries(shift, {V31Config::L_8W_8C});
      }
      break;
    case CHANNEL_MAX: {
      const auto& channel_max = dynamic_cast<const ChannelMaxInst&>(inst);
      b.AddSeriesToAll({V31Config::L_ALL_W});
      for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
        if (inst.GetInputOutput(i)->GetElementBitSize() < 8)
          QXDK_INTERNAL_ERROR("should use GetElementBitSize instead");
      }
      // With a plain ungrouped maximum, inputs may also use the 8-channel blocks, provided a pixel
      // holds at least 8 bytes and the shift is uniform. Eight int8 channels or four int16
      // channels qualify; seven int8 channels do not. The first output is skipped and stays in
      // L_ALL_W.
      if (channel_max.return_choice == ChannelMaxInst::VALUE_ONLY && channel_max.group_number <= 1) {
        for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
          const Tensor* t = inst.GetInputOutput(i);
          if (t == inst.outputs.at(0).get()) continue;
          if (t->GetElementByteSize() * t->GetRealDim().c > 7 && t->HasUniformShift()) {
            b.AddSeries(t, {V31Config::L_2H_16W_8C});
          }
        }
      }
      if (channel_max.return_choice == ChannelMaxInst::INDEX_AND_VALUE) {
        // Adds to L_ALL_W rather than replacing it, so the first output has two candidates here.
        b.AddSeries(inst.outputs.at(0).get(), {V31Config::L_128W_2C});
      }
      break;
    }
    case CHANNELSUM:
      b.AddSeriesToAll({V31Config::L_ALL_W});
      break;
    case CONCAT_SPLIT: {
      const auto& concat = dynamic_cast<const ConcatSplitInst&>(inst);
      if (concat.direction < 0 || concat.direction > 3) QXDK_INTERNAL_ERROR("unknown concat/split direction");
      uint32_t series = V31Config::L_2H_16W_8C;
      if (concat.direction == 3) {
        const uint32_t bits = inst.outputs.at(0)->GetElementBitSize();
        // Guards the division on the next line: zero would be undefined, and a width that does not
        // divide 64 gives no whole number of channels per 64-bit unit.
        if (bits == 0 || 64 % bits != 0) QXDK_INTERNAL_ERROR();
        // Channels per 64 bits: 8 for 8-bit elements, 4 for 16-bit and 2 for 32-bit.
        const int32_t unit = static_cast<int32_t>(64 / bits);
        bool aligned = true;
        // Two or more inputs mean a concat, so the input offsets are tested; otherwise it is a
        // split and the output offsets count. For int8, a part at channel offset 16 is aligned,
        // while one at 12 leaves 12 % 8 = 4 and moves every tensor to L_ALL_W.
        if (inst.inputs.size() >= 2) {
          for (uint32_t i = 1; i < inst.inputs.size(); ++i) {
            aligned = aligned && concat.GetSmallTensorOffset(inst.inputs[i].get(), i).c % unit == 0;
          }
        } else {
          for (uint32_t i = 0; i < inst.outputs.size(); ++i) {
            aligned = aligned && concat.GetSmallTensorOffset(inst.outputs[i].get(), i).c % unit == 0;
          }
        }
        if (!aligned) series = V31Config::L_ALL_W;
      }
      b.AddSeriesToAll({series});
      break;
    }
    case CHANGE_VIEW: {
      const int32_t mode = dynamic_cast<const ChangeViewInst&>(inst).change_kind;
      SeriesSet series;
      if (mode == 1 || mode == 6) {
        series = {V31Config::L_ALL_W};
      } else if (mode == 2 || mode == 5) {
        series = {V31Config::L_ALL_C};
      } else if (mode == 3 || mode == 4) {
        // Input and output both get the two series independently, so all four pairings stay open.
        series = {V31Config::L_ALL_W, V31Config::L_ALL_C};
      } else if (mode == 8 || mode == 9) {
        if (inst.GetInputOutputNumber() != 3) QXDK_INTERNAL_ERROR("ChangeView reshape mode should have 3 inputs");
        const SeriesSet reshape{mode == 8 ? V31Config::L_ALL_W : V31Config::L_ALL_C};
        b.AddSeries(inst.inputs.at(0).get(), reshape);
        b.AddSeries(inst.inputs.at(1).get(), reshape);
        b.AddSeries(inst.OutputAt(), reshape);
        // Leaves the outer switch, so the shared code below, which handles one input and one
        // output, does not run for the three-tensor modes.
        break;
      } else {
        ReportErrorAndExit("");
      }
      b.AddSeries(inst.inputs.at(0).get(), series);
      b.AddSeries(inst.outputs.at(0).get(), series);
      break;
    }
    case FILTER:
      b.AddSeries(inst.inputs.at(0).get(), {V31Config::L_128W_2C});
      b.AddSeries(inst.inputs.at(1).get(), {V31Config::L_ALL_C});
      b.AddSeries(inst.inputs.at(2).get(), {V31Config::L_ALL_C});
      b.AddSeries(inst.outputs.at(0).get(), {V31Config::L_ALL_C});
      break;
    case SLICE_FILL: {
      b.RequireSameWidth();
      // The mode must be settled before layouts are determined, as it alone selects the series.
      const int32_t mode = dynamic_cast<const SliceFillInst&>(inst).work_mode_;
      if (mode == 4) {
        b.AddSeriesToAll({V31Config::L_ALL_C});
      } else if (mode == 5) {
        b.AddSeriesToAll({V31Config::L_ALL_W});
      } else if (mode == 6) {
        b.AddSeriesToAll({V31Config::L_2H_16W_8C});
      } else if (mode == 0) {
        ReportErrorAndExit("slice fill work mode should be determined before deciding on the layout");
      } else {
        QXDK_UNREACHABLE("unsupported slice fill working mode");
      }
      break;
    }
    case RESHAPE: {
      b.RequireSameWidth();
      const int32_t mode = dynamic_cast<const ReshapeInst&>(inst).reshape_mode_;
      if (mode != 11 && mode != 12) QXDK_NOT_IMPLEMENTED("reshape, maybe should be transform to other IRs");
      b.AddSeriesToAll({V31Config::L_ALL_C});
      break;
    }
    case COMPOSITE: {
      b.RequireSameWidth();
      const auto& composite = dynamic_cast<const CompositeInst&>(inst);
      // Factors of up to 2 in both directions keep the 8-channel blocks; one larger factor, such
      // as 4x2, moves every tensor to the all-channel blocks.
      b.AddSeriesToAll(
          {composite.factor_h > 2 || composite.factor_w > 2 ? V31Config::L_ALL_C : V31Config::L_2H_16W_8C});
      break;
    }
    case PAD_TENSOR: {
      b.RequireSameWidth();
      const auto& pad = dynamic_cast<const PadInst&>(inst);
      const bool on_c = pad.IsPaddedOnC();
      // The two kinds of padding need different series, so a pad on both channels and height or
      // width has to be split into separate instructions beforehand.
      if (on_c && pad.IsPaddedOnHW())
        QXDK_INTERNAL_ERROR("can not simultaneously transform pad tensor dim c and dim hw");
      b.AddSeriesToAll({on_c ? V31Config::L_ALL_W : V31Config::L_2H_16W_8C});
      break;
    }
    case SHUFFLE:
      b.AddSeries(inst.inputs.at(0).get(), {V31Config::L_ALL_W});
      b.AddSeries(inst.outputs.at(0).get(), {V31Config::L_ALL_W});
      break;
    case MATRIX_MULTIPLY: {
      b.series()[inst.inputs.at(0).get()].clear();
      b.series()[inst.outputs.at(0).get()].clear();
      const auto layout_of = [&march](const Tensor& t, uint32_t series) {
        return march.GetLayoutBySeries(series, t.GetElementBitSize());
      };
      // These go in as layouts, not series, so feature tensors among them pass through the
      // conversion in Finish, which layouts resolved from series skip.
      b.AddLayout(inst.inputs[0].get(), layout_of(*inst.inputs[0], V31Config::L_2H_16W_8C));
      b.AddLayout(inst.outputs[0].get(), layout_of(*inst.OutputAt(), V31Config::L_2H_16W_8C));
      b.AddLayout(inst.inputs.at(1).get(), layout_of(*inst.inputs[1], V31Config::L_2H_32W_4C));
      b.AddLayout(inst.inputs.at(2).get(), layout_of(*inst.inputs[2], V31Config::L_2H_32W_4C));
      const Tensor* scale = inst.inputs.at(3).get();
      // Follows the same rule as the conv bias: the encoded element type selects between the two
      // layouts.
      b.AddLayout(scale, scale->GetElementType() == ELEMENT_TYPE_INT64 ? LAYOUT_NCHW_8N : LAYOUT_NCHW_8N4C);
      break;
    }
    case TRANSPOSE: {
      b.RequireSameWidth();
      const auto& transpose = dynamic_cast<const TransposeInst&>(inst);
      // perm_ takes precedence; perm_vector_ is read only when perm_ is empty.
      const std::vector<uint32_t>& perm = !transpose.perm_.empty() ? transpose.perm_ : transpose.perm_vector_;
      if (perm.empty()) QXDK_INTERNAL_ERROR("SetPermVector or SetPerm first");
      // The more dimensions stay in place, the more series are allowed. {1, 0, 2, 3} keeps the
      // last two and takes every feature series, {0, 2, 1, 3} keeps only the last and takes three,
      // and {0, 3, 1, 2} moves it and is limited to L_ALL_W.
      if (perm.at(3) == 3 && perm.at(2) == 2) {
        b.AddSeriesToAll(kAllFeatureSeries);
      } else if (perm.at(3) == 3) {
        b.AddSeriesToAll({V31Config::L_2H_16W_8C, V31Config::L_2H_2W_64C, V31Config::L_ALL_C});
      } else {
        b.AddSeriesToAll({V31Config::L_ALL_W});
      }
      break;
    }
    case SUM:
      if (dynamic_cast<const SumInst&>(inst).reduce_direction != 0) {
        QXDK_INTERNAL_ERROR("Sum on direction H/W/C should have be transformed to other instructions.");
      }
      b.AddSeriesToAll({V31Config::L_2H_16W_8C});
      break;
    case RESIZE_INPUT:
      if (inst.inputs.size() != 1) QXDK_INTERNAL_ERROR();
      b.AddSeries(inst.inputs[0].get(), {V31Config::L_2H_32W_4C});
      b.AddSeries(inst.outputs.at(0).get(), {V31Config::L_2H_32W_4C});
      break;
    case SCATTER:
      // Data input and output share one layout, while input 1 uses blocks with a quarter of the
      // channels. Both are twice as wide on V31 as elsewhere.
      b.AddLayout(inst.inputs.at(0).get(), IsV31(march) ? LAYOUT_NHWC_256C : LAYOUT_NHWC_128C);
      b.AddLayout(inst.outputs.back().get(), IsV31(march) ? LAYOUT_NHWC_256C : LAYOUT_NHWC_128C);
      b.AddLayout(inst.inputs.at(1).get(), IsV31(march) ? LAYOUT_NHWC_64C : LAYOUT_NHWC_32C);
      break;
    case GATHER:
      // Inputs follow their own placement flag, while the two outputs have fixed layouts that
      // depend on the march alone.
      for (const auto& input : inst.inputs) b.AddCpuTensorLayout(input.get());
      b.AddLayout(inst.outputs.at(0).get(), IsV31(march) ? LAYOUT_NHWC_2H32W4C : LAYOUT_NHWC_2H16W4C);
      b.AddLayout(inst.outputs.at(1).get(), IsV31(march) ? LAYOUT_NHWC_64C : LAYOUT_NHWC_32C);
      break;
    case ONNX_GATHER:
    case GATHER_ELEMENTS:
    case TOP_K:
      // Every tensor must be present, since the helper dereferences it.
      for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) b.AddCpuTensorLayout(inst.GetInputOutput(i));
      break;
    case SPACE_TO_BATCH:
    case BATCH_TO_SPACE: {
      b.RequireSameWidth();
      uint32_t h = 2;
      uint32_t w = 2;
      if (type == SPACE_TO_BATCH) {
        h = dynamic_cast<const SpaceToBatchInst&>(inst).block_h_;
        w = dynamic_cast<const SpaceToBatchInst&>(inst).block_w_;
      } else {
        h = dynamic_cast<const BatchToSpaceInst&>(inst).block_h_;
        w = dynamic_cast<const BatchToSpaceInst&>(inst).block_w_;
      }
      // One block size above 2 is enough to move all tensors to the all-channel blocks; 2x2 and
      // smaller keep the 8-channel ones.
      b.AddSeriesToAll({h > 2 || w > 2 ? V31Config::L_ALL_C : V31Config::L_2H_16W_8C});
      break;
    }
    case CONV3D:
      AddConv3dCandidates(march, dynamic_cast<const Conv3dInst&>(inst), b);
      break;
    case WARPING:
      AddWarpingCandidates(march, dynamic_cast<const WarpingInst&>(inst), insts, b);
      break;
    case CORRELATION: {
      const auto& correlation = dynamic_cast<const CorrelationInst&>(inst);
      uint32_t series = V31Config::L_ALL_W;
      // Only a kernel size of 1 with stride1 of 2 or more leaves L_ALL_W: exactly 2 takes the
      // 8-channel blocks and anything larger the all-channel ones.
      if (correlation.kernel_size == 1 && correlation.stride1 == 2) {
        series = V31Config::L_2H_16W_8C;
      } else if (correlation.kernel_size == 1 && correlation.stride1 > 2) {
        series = V31Config::L_ALL_C;
      }
      b.AddSeries(inst.inputs.at(0).get(), {series});
      b.AddSeries(inst.inputs.at(1).get(), {series});
      // The buffers and factors of a split correlation keep the layouts recorded for them.
      for (size_t i = 2; i < inst.inputs.size(); ++i) {
        // The recorded layout is turned back into its series, which Finish resolves again at the
        // tensor's width. at() throws if an extra input has no record, so each one must be
        // registered beforehand.
        b.AddSeries(inst.inputs[i].get(), {march.GetFeatureLayoutSeries(correlation.tensor_values.at(inst.inputs[i]))});
      }
      for (const auto& output : inst.outputs) b.AddSeries(output.get(), {V31Config::L_ALL_W});
      break;
    }
    default:
      ReportErrorAndExit("determine layout for ", inst.GetTypeName());
  }
  return b.Finish();
}

}  // namespace qxdk
