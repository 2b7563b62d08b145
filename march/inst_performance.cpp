// The per-Inst performance estimate shared by both generations, and the first-generation body
// that refines it. The layer-group search calls these from many threads at once: every value is
// computed on the stack from the configuration and the Inst, which are only read.
#include "march/inst_performance.h"

#include <algorithm>
#include <memory>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/all_insts.h"
#include "march/conv_perf.h"
#include "march/q7q7a_config.h"

namespace qxdk {

uint64_t Product64(const T4<uint32_t>& t) { return static_cast<uint64_t>(t.n) * t.h * t.w * t.c; }

T4<uint32_t> ZeroAsOne(T4<uint32_t> t) {
  for (uint32_t d = 0; d < 4; ++d) {
    if (t.dim(d) == 0) t.dim(d) = 1;
  }
  return t;
}

uint64_t CeilDiv64(uint64_t value, uint64_t divisor) { return value / divisor + (value % divisor != 0 ? 1 : 0); }

std::shared_ptr<TQFBase> MakeEmptyPerformanceRecord() { return std::make_shared<TQFBase>(); }

const Tensor* GetPerformanceTensor(const Inst& inst) {
  return inst.GetType() == STORE ? inst.GetInput() : inst.GetOutput(0);
}

uint64_t GetPerformanceOutputCount(const Inst& inst) {
  const Tensor* t = GetPerformanceTensor(inst);
  const T4<uint32_t> a = ZeroAsOne(t->attributes->min_sram_layout_alignment);
  return Product64(inst.GetOutputWrittenRoi().size.AlignCeil(a));
}

namespace {

uint64_t ConvThroughput(const MarchConfig& march) {
  return static_cast<uint64_t>(march.macs_per_cycle) * march.conv_config.module_num * march.pe_num;
}

bool MovesPacketCompressedConstant(const Tensor& t) {
  return MovesPacketCompressed(t) && t.GetParentOrSelf()->GetTensorType() != kTensorFeature;
}

// Whether a transfer moves its tensor at the tensor's compression ratio. A second-generation
// feature chosen for compression still moves plain: only what moves packet-compressed moves at
// its ratio, or the estimate would promise traffic the run never saves. A constant chosen for
// compression always moves packet-compressed, but the search prices its transfers before the
// constant is marked compressed: priced plain there, every weight would look dearer to load than
// it is, and the search would trade weight traffic for feature traffic it does not save.
// Once code generation has made a constant packet-compressed, every transfer of it moves
// compressed whatever its mark: the final plan's transfers carry no mark, and priced plain there a
// group that loads compressed weights would look dearer than it runs.
bool MovesAtCompressionRatio(const MarchConfig& march, const LoadStoreInst& e, const Tensor& t) {
  if (march.IsV31Family() && MovesPacketCompressedConstant(t)) return true;
  if (e.fake_compression == 0) return false;
  if (!march.IsV31Family()) return true;
  return MovesPacketCompressed(t) || t.GetParentOrSelf()->GetTensorType() != kTensorFeature;
}

// Cycles and DDR bytes of one load or store.
void EvaluateLoadStore(const MarchConfig& march, const LoadStoreInst& e, TQFBase* record) {
  const bool is_load = e.GetType() == LOAD;
  const Tensor* t = GetPerformanceTensor(e);
  const Roi r = e.GetOutputWrittenRoi();
  const T4<uint32_t> k = t->GetAlignmentDim();
  const uint64_t bits = t->GetElementBitSize();
  if (e.is_group_io != 0) {
    // The designated tensor of a layer group streams at the DDR bandwidth.
    const uint64_t blocks = Product64(r.size.DivCeil(k));
    const uint64_t bytes = GetPerformanceOutputCount(e) * bits / 8;
    const uint64_t cycles = bytes * march.frequency_mhz * 1000000ull / (uint64_t{march.ddr_bandwidth_gib} << 30);
    record->cost = std::max(cycles, blocks);
    return;
  }
  const Tensor* s = e.GetSramTensor();
  const Roi q = s->IsSramNeeded() ? e.GetSramRoi(march) : r.AlignOutward(ZeroAsOne(s->GetMinAlignment()));
  std::vector<uint32_t> split;
  // The access pattern walks the region in the SRAM tensor's own coordinates.
  if (t->IsSramNeeded()) split = march.GetTensorAccessBlocks(*t, t->RoiFromParent(q));
  const uint32_t access_type = !is_load ? 0 : t->attributes->input_source == kInputFromPyramid ? 2 : 1;
  auto adjust = [&](uint64_t b) -> uint64_t {
    if (access_type == 2) return (b / k.c) * 3 / 2;
    if (MovesAtCompressionRatio(march, e, *t)) {
      uint64_t w = static_cast<uint32_t>(static_cast<double>(b) * t->attributes->compression_ratio_high);
      // Each of the four lanes of a compressed piece starts with a header of one bus word.
      if (march.IsV31Family() && MovesPacketCompressed(*t)) w += 4ull * march.bus_width;
      return w;
    }
    return b;
  };
  // A load that fills a second SRAM place moves the bytes twice in the one transfer.
  const auto* load = is_load ? dynamic_cast<const LoadInst*>(&e) : nullptr;
  const uint64_t copies = load != nullptr && load->second_copy != nullptr ? 2 : 1;
  if (split.empty()) {
    uint64_t b = Product64(q.size.AlignCeil(k)) * bits / 8;
    if (march.IsV31Family() && !is_load && e.fake_compression == 0 &&
        (t->attributes->reduced_alignment_set || t->attributes->alternate_reduced_alignment)) {
      b = Product64(r.size) * bits / 8;
    }
    const uint64_t w = adjust(b);
    record->cost = march.EstimateDdrAccessCycles(w, copies, access_type);
    record->second_quantity = w * copies;
    return;
  }
  T4<uint32_t> n = q.size.DivCeil(k);
  if (n.n == 0 || n.h == 0 || n.w == 0 || n.c == 0) {
    QXDK_INTERNAL_ERROR("sram block number ", n.ToString(false), " is invalid");
  }
  uint64_t v = Product64(n) * (Product64(k) * bits / 8);
  uint64_t a = 1;
  for (uint32_t d : split) {
    if (d > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", d);
    if (n.dim(d) < 2) QXDK_INTERNAL_ERROR(" invalid split for load/store inst ", e.name);
    a *= n.dim(d);
    v /= n.dim(d);
  }
  const uint64_t w = adjust(v);
  record->cost = a * march.EstimateDdrAccessCycles(w, copies, access_type);
  record->second_quantity = a * w * copies;
}

bool AllFeaturesAre8Bit(const Inst& inst) {
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
    const Tensor* t = inst.GetInputOutput(i);
    if (t->IsFeature() && t->GetElementBitSize() != 8) return false;
  }
  return true;
}

// Whether a feature of `inst` that its unit reads or writes natively has an element size the
// march lays out no blocks of (int4 on the first generation). The estimate of a model as given
// comes before its check, which refuses such a layer by name: it gives the layer no block step.
bool HasUnblockedNativeFeature(const MarchConfig& march, const Inst& inst) {
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
    const Tensor* t = inst.GetInputOutput(i);
    if (t == nullptr || !t->IsFeature() || !t->IsSramNeeded() || t->GetLayout() != LAYOUT_NHWC_NATIVE) continue;
    if (march.block_shape_by_bits.count(t->GetElementBitSize()) == 0) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<TQFBase> MarchConfigCommon::EvaluateInstPerformance(const Inst& inst) const {
  return EvaluateCommonInstPerformance(inst);
}

std::shared_ptr<TQFBase> MarchConfigCommon::EvaluateCommonInstPerformance(const Inst& inst) const {
  auto record = MakeEmptyPerformanceRecord();
  const int32_t type = inst.GetType();
  if (GetExecutionTarget(inst) != 1 || type == NOP) return record;
  const Tensor* t = GetPerformanceTensor(inst);
  if (t->GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const uint64_t i_count = GetPerformanceOutputCount(inst);
  const uint64_t g = std::min<uint32_t>(inst.pe_number, pe_num);
  const bool multi = t->GetRealDim().n > 1 && g > 1;
  const uint32_t dir_w = multi ? 0 : 2;
  const uint32_t dir_c = multi ? 0 : 3;
  const uint64_t d = ConvThroughput(*this);
  auto mac = [&](uint64_t m) {
    record->cost = CeilDiv64(m, d);
    record->first_quantity = 2 * m;
  };
  const bool unblocked = HasUnblockedNativeFeature(*this, inst);
  auto block_step = [&](uint32_t direction) -> uint64_t {
    return unblocked ? 0 : GetMaxTensorBlockStep(inst, true, direction);
  };
  switch (type) {
    case CONV: {
      const T4<uint32_t> w = inst.GetWeightInput()->GetAlignedDim();
      mac(i_count * w.h * w.w * w.c);
      break;
    }
    case POOLING:
    case ROI_RESIZE:
    case ROI_ALIGN:
    case RESIZE_INPUT:
      record->cost = block_step(dir_c);
      break;
    case DETECTION_POST_PROCESS:
      record->cost = block_step(dir_w);
      if (static_cast<const DetectionPostProcessInst&>(inst).flag_c != 0) record->cost += 40000;
      break;
    case LOAD:
    case STORE:
      EvaluateLoadStore(*this, static_cast<const LoadStoreInst&>(inst), record.get());
      break;
    case ELEMENTWISE:
      record->cost = CeilDiv64(i_count, g * elementwise_config.elements_per_cycle);
      if (!AllFeaturesAre8Bit(inst)) record->cost *= 2;
      break;
    case CONCAT_YUV: {
      const uint64_t b = i_count * t->GetElementBitSize() / 8;
      record->cost = EstimateDdrAccessCycles(b, 1, 2);
      record->second_quantity = b;
      break;
    }
    case LUT:
    case STEPWISE_FIT:
      record->cost = CeilDiv64(i_count, g * lut_elements_per_cycle);
      break;
    case DECONV: {
      const Tensor* in = inst.GetInput(0);
      if (!in->IsFeature()) QXDK_INTERNAL_ERROR("the input of a deconvolution must be a feature");
      const uint64_t x = Product64(in->GetAlignedDim().AlignCeil(ZeroAsOne(t->attributes->min_sram_layout_alignment)));
      const T4<uint32_t> w = inst.GetInput(1)->GetAlignedDim();
      mac(x * w.n * w.h * w.w / static_cast<const DeconvInst&>(inst).group_number);
      break;
    }
    case GEMM:
    case MATRIX_MULTIPLY:
      mac(i_count * inst.GetInput(0)->GetAlignedDim().c);
      break;
    case CONV3D: {
      // A tile's weight is a view of the whole weight, whose root holds the dim vector.
      const Tensor* w = inst.GetWeightInput()->GetParentOrSelf();
      if (!w->IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
      const std::vector<uint32_t>& dims = w->GetRealDimVector();
      uint64_t m = i_count;
      for (size_t k = 1; k < dims.size(); ++k) m *= dims[k];
      mac(m);
      break;
    }
    case BUNDLE:
      QXDK_UNREACHABLE("invalid inst type to evaluate performance.");
    case RCNN_POST_PROCESS:
    case CHECK:
    case SOFTMAX_OUTPUT:
    case CONCAT_SPLIT:
    case SPLIT_YUV:
    case POST_PROCESS_DPP_RESULT:
    case QUANTIFLATTEN:
    case CHANGE_VIEW:
    case FILTER_POST_PROCESS:
    case DPP_STABLE_SORT:
    case CPU_COPY_FILL:
    case CHANNEL_MAX_POST_PROCESS:
    case SOFTMAX_DIV_SUM:
    case HEATMAP_POST_PROCESS:
    case TILE:
    case CROP:
    case LAYERNORM:
    case SCATTER:
    case ROLL:
    case GATHER:
    case ONNX_GATHER:
    case GATHER_ELEMENTS:
    case TOP_K:
    case RETURN:
    case QUANTI_INPUT:
      break;
    default:
      if (type < 0 || type >= INST_TYPE_NUM) QXDK_UNREACHABLE("invalid inst type to evaluate performance.");
      record->cost = block_step(dir_w);
      if (!inst.GetSramOverlapPairs().empty()) record->cost *= 2;
      break;
  }
  return record;
}

void FinishPerformanceRecord(const Inst& inst, TQFBase* record) {
  if (!IsMacInst(inst)) record->first_quantity = 0;
  record->cost = std::max<uint64_t>(record->cost, 4);
}

namespace {

uint32_t FirstGenerationGranuleW(ConvKind kind) {
  switch (kind) {
    case ConvKind::UNKNOWN:
      return 1;
    case ConvKind::NORMAL:
    case ConvKind::GROUP_BY_SW:
      return 8;
    case ConvKind::FULLY_CONNECTED:
      return 1;
    case ConvKind::DEPTHWISE:
      return 16;
    default:
      QXDK_UNREACHABLE("invalid convolution type");
  }
}

}  // namespace

T4<uint32_t> GetQ7ConvGranule(ConvKind kind) {
  const uint32_t w = FirstGenerationGranuleW(kind);
  const uint32_t c = kind == ConvKind::UNKNOWN ? 1 : kind == ConvKind::FULLY_CONNECTED ? 8 : w;
  return {1, 1, w, c};
}

namespace {

uint64_t Q7RoiResizeCycles(const Inst& inst) {
  const Roi r = inst.GetOutputWrittenRoi();
  const std::vector<Roi> regions = inst.InferInputRoisBackward({r});
  if (regions.size() != 2) QXDK_INTERNAL_ERROR("");
  const Tensor* in_root = inst.GetInput()->GetParentOrSelf();
  const Tensor* out_root = inst.GetOutput()->GetParentOrSelf();
  if (in_root->attributes->real_dim_mapper.empty() || out_root->attributes->real_dim_mapper.empty()) {
    ReportMissingDimVectorMapper();
  }
  const Roi in = regions[0].Intersect(Roi({0, 0, 0, 0}, in_root->GetRealDim()));
  const Roi out = regions[1].Intersect(Roi({0, 0, 0, 0}, out_root->GetRealDim()));
  const float ratio = static_cast<float>(in.size.w) / static_cast<float>(out.size.w);
  const uint32_t n = AlignCeil<uint32_t>(in.size.c, 4) / 4 * out.size.h * (AlignCeil<uint32_t>(out.size.w, 4) / 4);
  const uint64_t k = ratio > 2.0f ? static_cast<uint64_t>(static_cast<float>(n) * ratio) + 15
                                  : static_cast<uint64_t>(static_cast<uint32_t>(2 * n + 15));
  QXDK_ASSERT(k <= (UINT64_MAX - 1) / 3 && "math overflow detected");
  return CeilDiv64(3 * k, 2);
}

// The first generation multiplies a feature by one factor per channel as a 3 x 3 depthwise
// convolution whose kernels it assembles at run time from the factors of the channels it writes
// (a zero fill, the factors at the kernels' centres, a move into the weight arrangement), once
// for every region it is run on: a group cut in H or W assembles every channel's kernel once per
// piece, where a cut in C assembles each once. The element-wise rate alone hides both, and the
// search then cuts such groups in rows.
constexpr uint64_t kBroadcastKernelCyclesPerChannel = 6;

bool IsFirstGenerationBroadcastMul(const Inst& inst) {
  if (inst.GetType() != ELEMENTWISE) return false;
  return (static_cast<const ElementwiseInst&>(inst).mode & ~2) == ElementwiseInst::Q7_BROADCAST_MUL;
}

uint64_t Q7BroadcastMulCycles(const Roi& written, uint64_t throughput) {
  const uint64_t taps = 9;
  const uint64_t m = Product64(written.size.AlignCeil(GetQ7ConvGranule(ConvKind::DEPTHWISE))) * taps;
  const uint64_t kernels = kBroadcastKernelCyclesPerChannel * AlignCeil<uint64_t>(written.size.c, 16);
  return CeilDiv64(m, throughput) + 30 + kernels;
}

}  // namespace

std::shared_ptr<TQFBase> Q7Q7AConfig::EvaluateInstPerformance(const Inst& inst) const {
  auto record = EvaluateCommonInstPerformance(inst);
  if (GetExecutionTarget(inst) != 1 || inst.GetType() == NOP) return record;
  const Tensor* t = GetPerformanceTensor(inst);
  const Roi r = inst.GetOutputWrittenRoi();
  const T4<uint32_t> a = ZeroAsOne(t->attributes->min_sram_layout_alignment);
  const uint64_t i_count = GetPerformanceOutputCount(inst);
  const uint64_t d = ConvThroughput(*this);
  switch (inst.GetType()) {
    case CONV: {
      const auto& conv = static_cast<const ConvInst&>(inst);
      const T4<uint32_t> g = GetQ7ConvGranule(static_cast<ConvKind>(conv.conv_type));
      const T4<uint32_t> w = inst.GetWeightInput()->GetAlignedDim();
      const uint64_t m = Product64(r.size.AlignCeil(g)) * w.h * w.w * w.c;
      record->first_quantity = 2 * m;
      record->cost = CeilDiv64(m, d) + 30;
      break;
    }
    case RESHAPE:
      if (static_cast<const ReshapeInst&>(inst).reshape_mode_ == 5) {
        const T4<uint32_t> x = r.size.AlignCeil(a);
        record->cost += static_cast<uint32_t>(5 * x.n * x.c * (AlignCeil<uint32_t>(x.h, 2048) / 2048));
      }
      break;
    case PAD_TENSOR:
    case MIN_MAX:
      record->cost *= 2;
      break;
    case SCALE_RELU:
    case LINEAR_POLYNOMIAL:
    case RELU_X:
      record->cost = CeilDiv64(16 * i_count, d);
      break;
    case CONVERT_ENDIAN:
      record->cost = CeilDiv64(8 * i_count, d);
      break;
    case SPLIT_CHANNEL_MAX:
      record->cost = CeilDiv64(12 * i_count, d);
      break;
    case STEPWISE_FIT: {
      const uint32_t mode = static_cast<const StepwiseFitInst&>(inst).fit_mode_;
      if (mode == 1) {
        record->cost = CeilDiv64(i_count, 32) * 1792 + 524;
      } else if (mode != 0) {
        QXDK_UNREACHABLE("");
      }
      break;
    }
    case ROI_RESIZE:
      record->cost = Q7RoiResizeCycles(inst);
      break;
    case ELEMENTWISE:
      if (IsFirstGenerationBroadcastMul(inst)) record->cost = Q7BroadcastMulCycles(r, d);
      break;
    default:
      break;
  }
  FinishPerformanceRecord(inst, record.get());
  return record;
}

}  // namespace qxdk
