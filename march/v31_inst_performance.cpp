// The second-generation performance estimate: the common estimate refined per Inst type, with
// the convolution priced in the cheapest working mode its tensors allow. Runs on the threads of
// the layer-group search; nothing here keeps state between calls.
#include <algorithm>
#include <memory>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/all_insts.h"
#include "march/conv_perf.h"
#include "march/inst_performance.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

// Counts the groups of g needed to cover x, not the rounded value: Ceil32(33, 32) is 2 and
// Ceil32(0, 32) is 0. g must not be zero.
uint32_t Ceil32(uint32_t x, uint32_t g) { return AlignCeil<uint32_t>(x, g) / g; }

// Tensors are priced by the series of their layout, and a layout that belongs to no series counts
// as no layout, which leaves the Inst to the common rule: the native layout every tensor starts
// with (all that the first layer summary sees), and the other layouts outside every series that
// ROI resizes, channel maxima, reorders and convolution weights can carry.
bool HasSeriesLayout(const V31Config& march, const Tensor& t) { return march.HasFeatureLayoutSeries(t.GetLayout()); }

struct ConvLayouts {
  uint32_t narrow;
  uint32_t wide;
};

ConvLayouts GetConvLayouts(const V31Config& march) {
  if (march.march == kMarchV31) return {LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_2H32W4C};
  return {LAYOUT_NHCW_2H8W8C, LAYOUT_NHCW_2H16W4C};
}

// The cheapest working mode of a convolution, tried in a fixed order so that ties keep the
// combination tried first.
void EvaluateConv(const V31Config& march, const ConvInst& conv, TQFBase* record) {
  const ConvLayouts layouts = GetConvLayouts(march);
  const Tensor* input = conv.GetInput(0);
  const Tensor* weight = conv.GetWeightInput();
  const uint32_t in_layout = input->GetLayout();
  const bool in_known = in_layout == layouts.narrow || in_layout == layouts.wide;
  const bool stride2 = conv.stride[0] == 2;
  const bool weight_has_layout = HasSeriesLayout(march, *weight);
  const uint32_t weight_series = weight_has_layout ? march.GetFeatureLayoutSeries(weight->GetLayout())
                                                   : static_cast<uint32_t>(V31Config::L_SERIES_NUM);

  // Each list holds the values one property may still take: one where a layout decides it,
  // otherwise the candidates left open. With no layout decided, stride 1 and a sparse weight there
  // are 2 * 2 * 2 * 2 = 16 combinations.
  std::vector<bool> sparse_list;
  if (weight_has_layout) {
    sparse_list = {weight_series == V31Config::L_32N_8C};
  } else {
    sparse_list = {false};
    if (march.IsWeightSparse(*weight)) sparse_list.push_back(true);
  }
  std::vector<bool> input_list;
  if (in_known) {
    input_list = {in_layout == layouts.wide};
  } else if (stride2) {
    input_list = {true};
  } else {
    input_list = {false, true};
  }
  const uint32_t out_layout = conv.GetOutput(0)->GetLayout();
  std::vector<bool> output_list;
  if (out_layout == layouts.narrow || out_layout == layouts.wide) {
    output_list = {out_layout == layouts.wide};
  } else {
    output_list = {false, true};
  }
  std::vector<bool> double_list;
  // Doubling follows from the input layout and the weight series together, so both options stay
  // open unless both are known. Here true is tried first and so wins a tie.
  if (!in_known || !weight_has_layout) {
    double_list = {true, false};
  } else {
    // What a weight series implies depends on the case: L_2G_16N_4C is not doubled with stride 2,
    // but is doubled with stride 1 and a wide input. A series its case does not list leaves choice
    // at -1 and ends in the unreachable report, so a new series needs an entry here.
    const uint32_t ws = weight_series;
    int32_t choice = -1;  // -1: no rule takes this weight series
    if (conv.conv_type == ConvKind::DEPTHWISE) {
      QXDK_ASSERT(ws == V31Config::L_4G_8N || ws == V31Config::L_8G_4N);
      choice = 0;
    } else if (stride2) {
      if (ws == V31Config::L_32N_4C) choice = 1;
      if (ws == V31Config::L_2G_16N_4C) choice = 0;
    } else if (in_layout == layouts.wide) {
      if (ws == V31Config::L_2G_16N_4C) choice = 1;
      if (ws == V31Config::L_4G_8N_4C) choice = 0;
    } else {
      if (ws == V31Config::L_32N_4C || ws == V31Config::L_32N_8C) choice = 1;
      if (ws == V31Config::L_16N_8C) choice = 0;
    }
    if (choice < 0) QXDK_UNREACHABLE("invalid weight ls");
    double_list = {choice == 1};
  }

  ConvPerfContext context = MakeConvPerfContext(conv, march);
  // Zero stands for no price yet, so the common estimate does not compete. If no combination has a
  // valid mode, the cost stays 0.
  record->cost = 0;
  for (bool sparse : sparse_list) {
    for (bool input_wide : input_list) {
      for (bool output_wide : output_list) {
        for (bool double_k : double_list) {
          context.sparse = sparse;
          context.input_wide = input_wide;
          context.output_wide = output_wide;
          context.double_k = double_k;
          if (SelectConvWorkingMode(context) == kConvModeInvalid) continue;
          const TQFBase priced = qxdk::EstimateConvCycles(context);
          if (record->cost == 0 || priced.cost < record->cost) {
            record->cost = priced.cost;
            record->first_quantity = priced.first_quantity;
            record->second_quantity = priced.second_quantity;
            record->name = priced.name;
            record->time_value = priced.time_value;
            record->record_id = priced.record_id;
            record->first_word = priced.first_word;
            record->second_word = priced.second_word;
            record->second_cost = priced.second_cost;
          }
        }
      }
    }
  }
  // A convolution not bound to one module is priced as shared evenly by all of them. The division
  // rounds down, so 101 cycles on two modules become 50.
  if (!conv.single_module) record->cost /= march.conv_config.module_num;
}

// An 8-bit lookup on the element-wise unit: the load of its table into the unit (45 cycles), then
// the lookup, which reads every block of the map twice and takes 50 cycles to start. The block
// count alone, which the estimate took before, is half of what the unit runs.
uint64_t Int8LutCycles(uint64_t blocks) { return 45 + 2 * blocks + 50; }

// The rules are tried from top to bottom and the first series found on either side decides: a
// reorder from L_ALL_W to L_2H_32W_4C gets the L_2H_32W_4C price. The size used is the written
// region, not the whole output.
uint64_t ReorderCycles(const V31Config& march, const Inst& inst, uint64_t common) {
  const Tensor* in = inst.GetInput(0);
  const Tensor* out = inst.GetOutput(0);
  const bool in_series = HasSeriesLayout(march, *in);
  const bool out_series = HasSeriesLayout(march, *out);
  // Without a series on either side there is nothing to price the reorder by.
  if (!in_series && !out_series) return common;
  const uint32_t si = in_series ? march.GetFeatureLayoutSeries(in->GetLayout()) : V31Config::L_SERIES_NUM;
  const uint32_t so = out_series ? march.GetFeatureLayoutSeries(out->GetLayout()) : V31Config::L_SERIES_NUM;
  const auto either = [si, so](uint32_t s) { return si == s || so == s; };
  const T4<uint32_t> e = inst.GetOutputWrittenRoi().size;
  const uint32_t u = 64 / out->GetElementBitSize();
  const uint32_t ov = inst.GetSramOverlapPairs().empty() ? 0 : 1;
  const uint32_t t = out->GetElementType();
  if (either(V31Config::L_2H_32W_4C)) {
    // An 8-bit region of 4x64x16 without overlap takes 2 * 2 * 2 * 2 + 36 = 52 cycles; an SRAM
    // overlap doubles the first part, giving 68.
    return Ceil32(e.h, 2) * Ceil32(e.w, 32) * Ceil32(e.c, u) * 2 * (ov + 1) + 36;
  }
  if (either(V31Config::L_ALL_W)) {
    switch (t) {
      case ELEMENT_TYPE_INT8:
        return Ceil32(e.h, 2) * Ceil32(e.w, 128) * 24 * Ceil32(e.c, 8) + 36;
      case ELEMENT_TYPE_INT16:
        return Ceil32(e.h, 2) * Ceil32(e.w, 128) * 16 * Ceil32(e.c, 4) + 36;
      case ELEMENT_TYPE_INT32:
        // One channel is taken off before rounding, so a single channel leaves just the fixed 40
        // cycles. The subtraction is unsigned, so the region needs at least one channel.
        return Ceil32(e.h, 2) * Ceil32(e.w, 64) * Ceil32(e.c - 1, 2) * (ov + 1) + 40;
      default:
        return common;
    }
  }
  // Channels are rounded up twice, first to 64-bit units and then to sixteens of those: 129
  // channels of 8 bits make 17 units and so 2 steps.
  if (either(V31Config::L_ALL_C)) return 32 * e.h * Ceil32(e.w, 16) * Ceil32(Ceil32(e.c, u), 16) + 36;
  if (either(V31Config::L_2H_2W_64C)) {
    const T4<uint32_t> b =
        GetLayoutBlockShape(march.GetLayoutBySeries(V31Config::L_2H_2W_64C, out->GetElementBitSize()));
    return Ceil32(e.h, b.h) * Ceil32(e.w, 16) * Ceil32(e.c, b.c) * 8 * (ov + 1) + 36;
  }
  if (either(V31Config::L_128W_2C)) {
    if (t == ELEMENT_TYPE_INT8) return Ceil32(e.h, 2) * Ceil32(e.w, 128) * 16 * Ceil32(Ceil32(e.c, 2), 4) + 36;
    // This is the L_ALL_W rule for 32-bit elements with channel pairs in place of channels: 6
    // channels are 3 pairs, and 3 - 1 = 2 makes one step. Element types other than these two go on
    // to the error exit.
    if (t == ELEMENT_TYPE_INT16)
      return Ceil32(e.h, 2) * Ceil32(e.w, 64) * Ceil32(Ceil32(e.c, 2) - 1, 2) * (ov + 1) + 40;
  }
  ReportErrorAndExit("layout series is not supported by reorder");
}

uint64_t MatrixMultiplyCycles(const V31Config& march, const Inst& inst) {
  const Tensor* x = inst.GetInput(0);
  if (x->GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const Roi r = inst.GetOutputWrittenRoi();
  const Roi q = inst.InferInputRoisBackward({r}).at(0);
  const T4<uint32_t> xr = x->GetRealDim();
  const uint64_t macs = march.macs_per_cycle;
  if (xr.h == 1 && q.size.w > 31) {
    const T4<uint32_t> aligned = q.size.AlignCeil(ZeroAsOne(x->GetMinAlignment()));
    const T4<uint32_t> xa = x->GetAlignedDim();
    // The larger of the aligned region and the tensor's aligned dims counts, so a small region is
    // still charged for the whole tensor.
    const T4<uint32_t> m{std::max(aligned.n, xa.n), std::max(aligned.h, xa.h), std::max(aligned.w, xa.w),
                         std::max(aligned.c, xa.c)};
    const uint64_t blocks = Product64(m.DivCeil({1, 2, 16, 8}));
    // A written region of 1x1x32x8 with 8 input channels gives 8 * (64 * 8 / 4) = 1024 before the
    // division by macs_per_cycle, which rounds up.
    const uint64_t tail =
        CeilDiv64(AlignCeil<uint64_t>(q.size.c, 8) * (Product64(r.size.AlignCeil({1, 1, 64, 8})) / 4), macs);
    return 2 * blocks + tail;
  }
  return 4 * CeilDiv64(Product64(r.size.AlignCeil({1, 4, 32, 8})) * x->GetAlignedDim().c, macs);
}

uint64_t PoolingCycles(const V31Config& march, const PoolingInst& pool, uint64_t common) {
  if (march.IsDsuPooling(pool)) return common;
  const T4<uint32_t> e = pool.GetOutputWrittenRoi().size;
  const uint32_t g = march.march == kMarchV31 ? 256 : 128;
  const uint32_t window = pool.kernel[0] * pool.kernel[1];
  // Each output position pays for the window plus a fixed extra, once per g channels. A 2x2 window
  // writing 2x16x8 takes 2 * 16 * (4 + 4) + 48 = 304 cycles here and 2 * 16 * (4 + 8) + 55 = 439
  // in the other modes.
  if (pool.pooling_mode_ == 0) return e.h * e.w * (window + 4) * Ceil32(e.c, g) + 48;
  return e.h * e.w * (window + 8) * Ceil32(e.c, g) + 55;
}

uint64_t RoiResizeCycles(const V31Config& march, const Inst& inst, uint64_t common) {
  const Tensor* in = inst.GetInput();
  if (!HasSeriesLayout(march, *in)) return common;
  const T4<uint32_t> e = inst.GetOutputWrittenRoi().size;
  const bool v31 = march.march == kMarchV31;
  const uint32_t series = march.GetFeatureLayoutSeries(in->GetLayout());
  if (series == V31Config::L_2H_2W_64C) return e.h * e.w * Ceil32(e.c, v31 ? 64 : 32) + 42;
  // On kMarchV31 a 10x20x64 output takes 10 * 3 * 16 + 42 = 522 cycles by this rule, against 10 *
  // 20 * 1 + 42 = 242 by the one above.
  if (series == V31Config::L_2H_32W_4C) return e.h * Ceil32(e.w, v31 ? 8 : 4) * Ceil32(e.c, 4) + 42;
  ReportErrorAndExit("roi resize cannot be set with layouts other than 2h2w64C and 2h32w4c");
}

// An L_ALL_W input is priced as one pass. An L_2H_16W_8C input adds up three stages: a pass over
// the whole channel blocks, a reorder of g channels, and a last pass over those g channels by the
// L_ALL_W formula.
uint64_t ChannelMaxCycles(const V31Config& march, const ChannelMaxInst& inst, uint64_t common) {
  const Tensor* in = inst.GetInput(0);
  if (!HasSeriesLayout(march, *in) || inst.return_choice != 2) return common;
  const std::vector<Roi> regions = inst.InferInputRoisBackward({inst.GetOutputWrittenRoi()});
  QXDK_ASSERT(!regions.empty());
  const T4<uint32_t> q = regions[0].size;
  const uint32_t bytes = in->GetElementByteSize();
  const uint32_t u = DivExactly<uint32_t>(march.march == kMarchV3E ? 128 : 256, bytes);
  const uint32_t f = DivExactly<uint32_t>(8, bytes);
  const T4<uint32_t> b = in->GetAlignmentDim();
  const uint32_t series = march.GetFeatureLayoutSeries(in->GetLayout());
  if (series == V31Config::L_ALL_W) return (Ceil32(q.w, u) * (q.c + 5) * q.h + 48) * q.n;
  QXDK_ASSERT(series == V31Config::L_2H_16W_8C);
  const uint32_t n_n = Ceil32(q.n, b.n);
  const uint32_t n_h = Ceil32(q.h, b.h);
  const uint32_t t = AlignCeil<uint32_t>(q.w * b.n * b.h * b.c, u);
  const uint32_t cf = q.c / b.c;
  uint64_t cycles = static_cast<uint64_t>((t / u) * n_h * (cf + 5) + 48) * n_n;
  // The channels left after whole groups of f, plus one more group, so g lies between f and 2f -
  // 1. With 20 channels of 8 bits it is 4 + 8 = 12.
  const uint32_t g = q.c % f + f;
  const uint32_t ov = inst.GetSramOverlapPairs().empty() ? 0 : 1;
  // These are the L_ALL_W formulas of ReorderCycles with g as the channel count and q.n as an
  // extra factor, so a change to one has to be carried over to the other. Other element types add
  // nothing.
  switch (in->GetElementType()) {
    case ELEMENT_TYPE_INT8:
      cycles += Ceil32(q.h, 2) * 24 * q.n * Ceil32(q.w, 128) * Ceil32(g, 8) + 36;
      break;
    case ELEMENT_TYPE_INT16:
      cycles += Ceil32(q.h, 2) * 16 * q.n * Ceil32(q.w, 128) * Ceil32(g, 4) + 36;
      break;
    case ELEMENT_TYPE_INT32:
      cycles += Ceil32(q.h, 2) * Ceil32(q.w, 64) * Ceil32(g - 1, 2) * (ov + 1) * q.n + 40;
      break;
    default:
      break;
  }
  cycles += (Ceil32(q.w, u) * (g + 5) * q.h + 48) * q.n;
  return cycles;
}

}  // namespace

// The common estimate comes first and is then raised or replaced by type; several helpers receive
// its cost as their fallback. A bundle calls this again for each part and returns early, without a
// FinishPerformanceRecord of its own.
std::shared_ptr<TQFBase> V31Config::EvaluateInstPerformance(const Inst& inst) const {
  if (inst.GetType() == BUNDLE) {
    const int32_t kind = static_cast<const BundleInst&>(inst).bundle_mode_;
    if (kind != 0 && kind != 1) QXDK_UNREACHABLE("Invalid bundle inst type.");
    if (inst.inner_insts.empty()) QXDK_INTERNAL_ERROR("invalid input instruction index.");
    // Both convolution units start together, and the bundle ends with the slower of its parts.
    std::shared_ptr<TQFBase> record = EvaluateInstPerformance(*inst.inner_insts.front());
    // Only the cost is compared; the other fields stay those of the first part.
    for (size_t i = 1; i < inst.inner_insts.size(); ++i) {
      record->cost = std::max(record->cost, EvaluateInstPerformance(*inst.inner_insts[i])->cost);
    }
    return record;
  }
  auto record = EvaluateCommonInstPerformance(inst);
  // Instructions with another execution target, and NOP, keep the plain common record and skip
  // FinishPerformanceRecord.
  if (GetExecutionTarget(inst) != 1 || inst.GetType() == NOP) return record;
  switch (inst.GetType()) {
    case CONV: {
      const auto& conv = static_cast<const ConvInst&>(inst);
      // EvaluateConv looks at stride[0] alone, so unequal strides must not reach it; they keep the
      // common price, as does an unknown kind.
      if (conv.conv_type != ConvKind::UNKNOWN && conv.stride[0] == conv.stride[1]) {
        EvaluateConv(*this, conv, record.get());
      }
      break;
    }
    case DECONV:
    case ELEMENTWISE:
      record->cost = std::max(record->cost, GetMaxTensorBlockStep(inst, false, 0));
      break;
    case LUT:
      // Wider inputs take the larger of the common cost and the block steps. An 8-bit input drops
      // the common cost: 10 steps give 45 + 20 + 50 = 115 cycles.
      if (inst.GetInput(0)->GetElementBitSize() > 8) {
        const struct {
          uint64_t working_cycles;
        } perf_info{std::max(record->cost, GetMaxTensorBlockStep(inst, false, 0))};
        QXDK_ASSERT(perf_info.working_cycles);
        record->cost = perf_info.working_cycles;
      } else {
        const uint64_t cycle_for_accessing_tensors = GetMaxTensorBlockStep(inst, true, 0);
        QXDK_ASSERT(cycle_for_accessing_tensors);
        record->cost = Int8LutCycles(cycle_for_accessing_tensors);
      }
      break;
    case REORDER:
      record->cost = ReorderCycles(*this, inst, record->cost);
      break;
    case MATRIX_MULTIPLY:
      record->cost = MatrixMultiplyCycles(*this, inst);
      break;
    case POOLING:
      record->cost = PoolingCycles(*this, static_cast<const PoolingInst&>(inst), record->cost);
      break;
    case ROI_RESIZE:
      record->cost = RoiResizeCycles(*this, inst, record->cost);
      break;
    case CHANNEL_MAX:
      record->cost = ChannelMaxCycles(*this, static_cast<const ChannelMaxInst&>(inst), record->cost);
      break;
    default:
      break;
  }
  // This stays after the switch so that it receives the record with its refined cost.
  FinishPerformanceRecord(inst, record.get());
  return record;
}

}  // namespace qxdk
