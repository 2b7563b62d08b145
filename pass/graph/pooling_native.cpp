// The last pooling callback: every pooling becomes what the march runs (the pooling itself, an
// aligned input in front of it, a chain of small poolings, a max pooling decomposition or an
// averaging depthwise convolution), repeated until one round changes nothing.
#include "pass/graph/pooling_native.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/lut_attr.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/large_gap_rois.h"
#include "inst/lut_insts.h"
#include "inst/output_tensor_description.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/interface/compiler_options.h"
#include "march/interface/support_rules.h"
#include "pass/graph/constant_tensor_factories.h"
#include "pass/graph/lowering_services.h"
#include "pass/graph/pooling_callbacks.h"
#include "pass/graph/pooling_lowering.h"
#include "pass/graph/pooling_transform.h"
#include "pass/graph/shifted_max_pooling.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

enum : int32_t { kMax = 0, kAverage = 1, kGlobalAverage = 2 };
// A plan of more steps than this is the search's "no realisation".
constexpr int32_t kMaxPlanSteps = 32766;

bool IsFirstGeneration(uint32_t march) { return march == kMarchQ7 || march == kMarchQ7A; }
bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

const T4<uint32_t>& Dims(const Tensor& tensor) {
  if (tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty()) FailRealDimNotSetInLoweringPasses();
  return tensor.GetRealDim();
}

WindowParams WindowOf(const PoolingInst& pooling) {
  Dims(*pooling.inputs.at(0));
  Dims(*pooling.outputs.at(0));
  WindowParams w;
  pooling.GetWindowParams(w);
  return w;
}

bool IsSupported(const MarchConfig& march, const PoolingInst& pooling) {
  return march.IsSupportedPoolingWindow(WindowOf(pooling));
}

// The first generation's pooling unit averages with its own reciprocal of the window area at a
// result shift of 9: an average of another result shift is no native pooling there. A scaled
// average requantises with its own record instead.
bool AveragesAtNativeShift(const MarchConfig& march, const PoolingInst& pooling) {
  constexpr uint32_t kNativeAverageShift = 9;
  return !IsFirstGeneration(march.march) || pooling.pooling_mode_ == kMax || pooling.sq_param != nullptr ||
         pooling.avg_shift_ == kNativeAverageShift;
}

bool RunsNatively(const MarchConfig& march, const PoolingInst& pooling) {
  return AveragesAtNativeShift(march, pooling) && IsSupported(march, pooling);
}

void Link(Inst& made, Inst& pooling) { made.SetOriginalInst(OriginOf(pooling)); }

// Step of the native check: on the first generation a too small input gets a pad of the padding
// value of a maximum (or an edge pad) or a zero pad up to what the pooling unit reads.
void AlignInputIfNeeded(PassManager& pm, PoolingInst& pooling, InstList& out) {
  const std::shared_ptr<Tensor> x = pooling.inputs.at(0);
  const T4<uint32_t> xd = Dims(*x);
  const T4<uint32_t> yd = Dims(*pooling.outputs.at(0));
  if (pooling.stride[0] != 2 || pooling.stride[1] != 2) {
    QXDK_INTERNAL_ERROR("Only stride 2 is natively supported for pooling on Q7Q8");
  }
  uint32_t needed_h = 2 * yd.h;
  uint32_t needed_w = 2 * yd.w;
  if (pooling.kernel[0] == 3 && pooling.padding[0] != 0) --needed_h;
  if (pooling.kernel[1] == 3 && pooling.padding[1] != 0) --needed_w;
  if (xd.h >= needed_h && xd.w >= needed_w) return;

  std::shared_ptr<Tensor> aligned = x->Clone();
  aligned->DetachFromParent();
  aligned->name = x->name + "_native_pooling_aligned";
  aligned->ResetFeatureType();
  aligned->SetRealDim({xd.n, std::max(xd.h, needed_h), std::max(xd.w, needed_w), xd.c});
  const T4<uint32_t> ad = aligned->GetRealDim();
  auto pad = MakePadInst("align_" + pooling.name + "_native_pooling", x, aligned);
  pad->pad_before_ = {0, 0, 0, 0};
  pad->pad_after_ = {0, ad.h - xd.h, ad.w - xd.w, 0};
  // The padding of a maximum takes no part in it: an int8 maximum is padded with -128, as the
  // pooling unit pads. The first generation's edge pad leaves the corner it adds after both the
  // rows and the columns at 0.
  pad->pad_mode_ = 0;
  pad->pad_value_ = 0;
  if (pooling.pooling_mode_ == kMax) {
    if (x->GetElementType() == ELEMENT_TYPE_INT8) {
      pad->pad_value_ = -128;
    } else {
      pad->pad_mode_ = 1;
    }
  }
  Link(*pad, pooling);
  pooling.inputs[0] = aligned;
  out.push_back(pad);
  ++pm.num_changes_;
}

void CheckNativeShape(const PoolingInst& pooling) {
  if (pooling.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  if (pooling.outputs.size() != 1) {
    QXDK_INTERNAL_ERROR("inst ", pooling.name, " has ", pooling.outputs.size(), " outputs");
  }
  Dims(*pooling.inputs[0]);
  Dims(*pooling.outputs[0]);
  if (pooling.kernel[0] != pooling.kernel[1]) QXDK_INTERNAL_ERROR(" ");
}

// The one window of a max pooling with a single output may cover only the first rows or columns
// of its input: the input is cut to them first, so that the chain that reduces its input to one
// element takes the window's maximum. Padding adds nothing to a maximum of the elements inside.
void CropToTheOnlyWindow(PassManager& pm, PoolingInst& pooling, InstList& out) {
  const std::shared_ptr<Tensor> x = pooling.inputs.at(0);
  const T4<uint32_t> xd = Dims(*x);
  const int64_t rows = std::min<int64_t>(xd.h, int64_t{pooling.kernel[0]} - pooling.padding[0]);
  const int64_t cols = std::min<int64_t>(xd.w, int64_t{pooling.kernel[1]} - pooling.padding[1]);
  if (rows <= 0 || cols <= 0 || (rows == xd.h && cols == xd.w)) return;
  const T4<uint32_t> window{xd.n, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols), xd.c};
  std::shared_ptr<Tensor> cut = x->Clone();
  cut->DetachFromParent();
  cut->name = x->name + "_window_of_" + pooling.name;
  cut->ResetFeatureType();
  cut->SetRealDim(window);
  const T4<int32_t> end{static_cast<int32_t>(window.n), static_cast<int32_t>(window.h), static_cast<int32_t>(window.w),
                        static_cast<int32_t>(window.c)};
  auto slice = MakeSliceFillInst("window_of_" + pooling.name, {x}, {cut}, T4<int32_t>(0, 0, 0, 0), end,
                                 T4<int32_t>(1, 1, 1, 1), T4<int32_t>(0, 0, 0, 0), end, T4<int32_t>(1, 1, 1, 1));
  Link(*slice, pooling);
  out.push_back(slice);
  pooling.ReplaceInput(x.get(), cut);
  pooling.kernel = {window.h, window.w};
  pooling.padding = {0, 0};
  pooling.stride = {1, 1};
  ++pm.num_changes_;
}

void LowerMaxPooling(PassManager& pm, PoolingInst& pooling, const std::shared_ptr<Inst>& self, InstList& out) {
  const MarchConfig& march = *pm.march_;
  const T4<uint32_t> yd = Dims(*pooling.outputs.at(0));
  if (yd.h * yd.w == 1) {
    CropToTheOnlyWindow(pm, pooling, out);
    SplitPoolingIntoChain(self, out, pm);
    return;
  }
  if (TakesShiftedMaxima(march, pooling)) {
    const InstList made =
        TakesPoolingPhases(march, pooling) ? LowerToPoolingPhases(pooling) : LowerToShiftedMaxima(pooling);
    out.insert(out.end(), made.begin(), made.end());
    ++pm.num_changes_;
    return;
  }
  if (IsSupported(march, pooling)) {
    out.push_back(self);
    return;
  }
  const PoolingTransformer transformer(march);
  const auto [steps, plan] = transformer.Transform(WindowOf(pooling));
  if (steps > kMaxPlanSteps) QXDK_INTERNAL_ERROR("cannot handle this pooling");
  InstList made;
  DecomposePoolingByStencils(made, transformer, pooling, plan, march);
  for (const auto& inst : made) {
    if (inst.get() != &pooling && inst->original_inst == nullptr) Link(*inst, pooling);
    out.push_back(inst);
  }
  ++pm.num_changes_;
}

bool AllReadersRunNativeGlobalPooling(const PassManager& pm, const PoolingInst& pooling) {
  const Tensor* y = pooling.outputs.at(0).get();
  for (const auto& inst : pm.insts_) {
    for (const auto& input : inst->inputs) {
      if (input.get() == y && !pm.march_->DefaultTrueOp86()) return false;
    }
  }
  return true;
}

void LowerGlobalAveragePooling(PassManager& pm, PoolingInst& pooling, const std::shared_ptr<Inst>& self,
                               InstList& out) {
  const MarchConfig& march = *pm.march_;
  const T4<uint32_t> xd = Dims(*pooling.inputs.at(0));
  // On the first generation a plain average into int32, or into float32 (the real value of the
  // product of the sums and the average multiplier), is the averaging depthwise convolution's: its
  // pooling unit writes int8 results alone.
  const uint32_t out_type = pooling.outputs.at(0)->GetElementType();
  const bool wide = out_type == ELEMENT_TYPE_FLOAT32 || (out_type == ELEMENT_TYPE_INT32 && pooling.sq_param == nullptr);
  if (wide && IsFirstGeneration(march.march) && xd.h <= 7 && xd.w <= 7) {
    ConvertToAveragingDepthwise(pm, pooling, self, out);
    return;
  }
  if (march.pooling_config.pooling_flag_a && AllReadersRunNativeGlobalPooling(pm, pooling)) {
    out.push_back(self);
    return;
  }
  WindowParams w = WindowOf(pooling);
  w.stride_h = 2;
  w.stride_w = 2;
  if (march.IsSupportedPoolingWindow(w) && AveragesAtNativeShift(march, pooling)) {
    pooling.stride = {2, 2};
    pooling.pooling_mode_ = kAverage;
    if (!IsSupported(march, pooling)) QXDK_INTERNAL_ERROR("The converted pooling is still not natively supported.");
    out.push_back(self);
    ++pm.num_changes_;
    return;
  }
  if (!IsFirstGeneration(march.march) || (xd.h <= 7 && xd.w <= 7)) {
    ConvertToAveragingDepthwise(pm, pooling, self, out);
    return;
  }
  // The fully connected form writes one SRAM block of 32 int8 results per group of channels.
  const uint32_t type = pooling.outputs.at(0)->GetElementType();
  if (type != ELEMENT_TYPE_INT8) {
    RefuseByRule(SupportRuleId::kFirstGenerationWideGlobalAverageOutput, "layer \"", OriginOf(pooling)->name,
                 "\": a global average pooling over ", xd.h, " x ", xd.w, " positions with an ",
                 GetElementTypeName(type),
                 " output is not supported on the first generation, which averages a map above 7 x 7 into "
                 "int8 results alone");
  }
  LowerLargeGlobalAveragePooling(pm, self);
  out.push_back(self);
  ++pm.num_changes_;
}

void LowerAveragePooling(PassManager& pm, PoolingInst& pooling, const std::shared_ptr<Inst>& self, InstList& out) {
  const MarchConfig& march = *pm.march_;
  Dims(*pooling.outputs.at(0));
  if (pooling.inputs.size() == 4) {
    if (pooling.inputs[0]->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
    out.push_back(self);
    return;
  }
  if (pooling.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const bool global = pooling.IsGlobalPooling();
  if (!global && RunsNatively(march, pooling)) {
    out.push_back(self);
    return;
  }
  if (global) {
    const T4<uint32_t> xd = Dims(*pooling.inputs[0]);
    if (pooling.kernel[0] != xd.h || pooling.kernel[1] != xd.w) {
      QXDK_INTERNAL_ERROR("The kernel shape is different from feature size for Global Average Pooling.");
    }
    if (pooling.padding[0] != 0 || pooling.padding[1] != 0) {
      QXDK_INTERNAL_ERROR("The padding size of Global Average Pooling is not zero.");
    }
    if (pooling.stride[0] != 1 || pooling.stride[1] != 1) {
      pooling.stride = {1, 1};
      ++pm.num_changes_;
    }
    LowerGlobalAveragePooling(pm, pooling, self, out);
    return;
  }
  ConvertToAveragingDepthwise(pm, pooling, self, out);
}

void LowerOnePooling(PassManager& pm, const std::shared_ptr<Inst>& self, InstList& out) {
  auto* pooling = dynamic_cast<PoolingInst*>(self.get());
  if (pooling == nullptr) FailNotPoolingInst();
  const MarchConfig& march = *pm.march_;
  if (pooling->kernel[0] == 1 && pooling->kernel[1] == 1) {
    QXDK_INTERNAL_ERROR("1x1 pooling should have been transformed");
  }
  if (RunsNatively(march, *pooling)) {
    CheckNativeShape(*pooling);
    if (IsFirstGeneration(march.march)) {
      AlignInputIfNeeded(pm, *pooling, out);
    } else if (!IsSecondGeneration(march.march)) {
      QXDK_UNREACHABLE("unrecognized march");
    }
  }
  switch (pooling->pooling_mode_) {
    case kMax:
      LowerMaxPooling(pm, *pooling, self, out);
      return;
    case kAverage:
    case kGlobalAverage:
      LowerAveragePooling(pm, *pooling, self, out);
      return;
    default:
      QXDK_INTERNAL_ERROR("Layer: ", pooling->name, " has invalid pooling mode");
  }
}

// The int16 depthwise convolution of stride 2 that sums blocks of an int16 map is no depthwise
// convolution the march runs (a model's is refused for its even stride): its groups are merged
// into grouped convolutions of 16 channels, whose last group a map of more than 16 channels that
// are not whole 16-channel groups leaves part empty: the 16-bit split then meets more kernels than
// output channels, and merged after the split such a group's sums come out wrong. Such a map sums
// no int16 map so; what the byte planes below do not reach is left to the averaging convolution's
// kernel pieces, still far fewer copies of the map than pieces of the whole map.
bool SumsInt16MapsInGroups(uint32_t channels) {
  constexpr uint32_t kInt16DepthwiseChannelGroup = 16;
  return channels <= kInt16DepthwiseChannelGroup || channels % kInt16DepthwiseChannelGroup == 0;
}

// The last 2 x 2 blocks of int16 sums of up to 16 int8 values (12 bits) are summed in two byte
// planes: cut at bit `shift` (5 for 10 bits, 6 for 12) into the high part and the low bits less
// half their range, four of either still fit int8. The plane sums are int8 depthwise convolutions
// of stride 2, which read the cuts' layout, where the 16-bit split of an int16 block sum is a pair
// of grouped convolutions of stride 2 with a layout conversion before each. The averaging
// convolution then weighs the low plane 2^(8 - shift) times heavier, so that the high plane's
// products enter it as a sumin shifted left by 8, the one shift a 32-bit sumin takes besides 0.
constexpr uint32_t kMaxPlaneValues = 16;
constexpr int32_t kSuminShift = 8;

// The block sums the averaging convolution reads: one map, or the sums of two byte planes, with
// the bit the planes were cut at.
struct BlockSums {
  std::shared_ptr<Tensor> map;
  std::shared_ptr<Tensor> low;
  uint32_t shift = 0;
};

BlockSums OneMap(std::shared_ptr<Tensor> x) {
  BlockSums sums;
  sums.map = std::move(x);
  return sums;
}

uint32_t PlaneShift(uint32_t values) { return values <= 4 ? 5 : 6; }

std::shared_ptr<Tensor> MapLike(Tensor& x, const std::string& name, const T4<uint32_t>& dims, uint32_t type) {
  std::shared_ptr<Tensor> t = x.Clone();
  t->DetachFromParent();
  t->name = name;
  t->ResetFeatureType();
  t->SetRealDim(dims);
  t->attributes->element_type = type;
  return t;
}

std::shared_ptr<Tensor> ChannelBias(const std::string& name, std::vector<int32_t> values) {
  auto bias = Tensor::Create(name, kTensorBias, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({static_cast<uint32_t>(values.size())});
  bias->SetData(std::move(values));
  bias->SetShift(0);
  return bias;
}

// One stage of 2 x 2 block sums at stride 2 of `x` into a map of `type`: a depthwise convolution
// of ones that shifts by nothing, so the sums keep the input's shifts.
std::shared_ptr<Tensor> SumBlocks(PoolingInst& pooling, const std::shared_ptr<Tensor>& x, const std::string& name,
                                  uint32_t type, InstList& out) {
  const T4<uint32_t> xd = Dims(*x);
  auto weight = Tensor::Create(name + "_weight", kTensorWeight, ELEMENT_TYPE_INT8);
  weight->SetDimVectorMapper({0, 1, 2, 3});
  weight->SetRealDimVector({xd.c, 2, 2, 1});
  weight->SetData(std::vector<int8_t>(static_cast<size_t>(xd.c) * 4, 1));
  weight->SetShift(0);
  std::shared_ptr<Tensor> sums = MapLike(*x, name, {xd.n, xd.h / 2, xd.w / 2, xd.c}, type);
  auto conv =
      std::make_shared<ConvInst>(name, x, weight, ChannelBias(name + "_bias", std::vector<int32_t>(xd.c, 0)), nullptr,
                                 sums, HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, xd.c);
  Link(*conv, pooling);
  out.push_back(conv);
  return sums;
}

// The int16 sums `x`, cut into byte planes at `shift`, whose 2 x 2 blocks are summed in int8.
BlockSums SumPlanes(PoolingInst& pooling, const std::shared_ptr<Tensor>& x, uint32_t shift, uint32_t stage,
                    InstList& out) {
  // Mode 36 shifts right by the second input's amount per channel and keeps the low 8 bits.
  constexpr int32_t kRightShiftAndCast = 36;
  const T4<uint32_t> xd = Dims(*x);
  const std::string name = "block_sums_" + std::to_string(stage) + "_of_" + pooling.name;
  std::shared_ptr<Tensor> high = MapLike(*x, x->name + "_high_part", xd, ELEMENT_TYPE_INT8);
  std::shared_ptr<Tensor> low_byte = MapLike(*x, x->name + "_low_byte", xd, ELEMENT_TYPE_INT8);
  std::shared_ptr<Tensor> low = MapLike(*x, x->name + "_low_part", xd, ELEMENT_TYPE_INT8);
  auto cut_high = MakeElementwiseInst(
      "cut_high_part_of_" + x->name, kRightShiftAndCast,
      {x, MakeChannelShiftLiteral(x->name + "_high_part_shifts", xd.c, static_cast<int8_t>(shift))}, high);
  auto cut_low = MakeElementwiseInst("cut_low_byte_of_" + x->name, kRightShiftAndCast,
                                     {x, MakeChannelShiftLiteral(x->name + "_low_byte_shifts", xd.c, 0)}, low_byte);
  // Entry u, the low byte read unsigned, holds its low `shift` bits less half their range.
  std::shared_ptr<lut::LutAttrV31ForInt8> table = lut::LutAttrV31ForInt8::Create();
  const int32_t mask = (1 << shift) - 1;
  for (size_t u = 0; u < table->even_channel_table.size(); ++u) {
    table->even_channel_table[u] = static_cast<int8_t>((static_cast<int32_t>(u) & mask) - (1 << (shift - 1)));
    table->odd_channel_table[u] = table->even_channel_table[u];
  }
  auto centre_low = std::make_shared<LutInst>("centre_low_part_of_" + x->name, low_byte, low, table);
  for (const auto& inst : {std::static_pointer_cast<Inst>(cut_high), std::static_pointer_cast<Inst>(cut_low),
                           std::static_pointer_cast<Inst>(centre_low)}) {
    Link(*inst, pooling);
    out.push_back(inst);
  }
  BlockSums sums;
  sums.map = SumBlocks(pooling, high, name + "_high", ELEMENT_TYPE_INT8, out);
  sums.low = SumBlocks(pooling, low, name + "_low", ELEMENT_TYPE_INT8, out);
  sums.shift = shift;
  return sums;
}

// The DSU sums a global window of at most 256 int8 values exactly in its 16-bit stage, and a whole
// map in one pass where the convolution stages below take several. A global average whose sum that
// stage cannot hold is summed in slabs of whole rows of at most 256 values each, every slab's sum
// an int16 value of a global average at multiplier 1 and no shift; the averaging convolution then
// sums the slabs' row. A map of one slab, or of more slabs than kMaxSlabs, keeps the stages.
constexpr uint32_t kMaxSlabValues = 256;
constexpr uint32_t kMaxSlabs = 16;

// The rows of each slab: the most that divide the map's rows within kMaxSlabValues values, or 0.
uint32_t SlabRows(const T4<uint32_t>& xd) {
  if (xd.w == 0 || xd.w > kMaxSlabValues) return 0;
  for (uint32_t rows = std::min(xd.h, kMaxSlabValues / xd.w); rows >= 1; --rows) {
    if (xd.h % rows != 0) continue;
    const uint32_t slabs = xd.h / rows;
    return slabs >= 2 && slabs <= kMaxSlabs ? rows : 0;
  }
  return 0;
}

// The slab sums of `x` (`rows` rows each) as an int16 row of one value per slab, at the input's
// shifts.
std::shared_ptr<Tensor> SumSlabs(PoolingInst& pooling, const std::shared_ptr<Tensor>& x, uint32_t rows, InstList& out) {
  constexpr int32_t kGlobalAverageMode = 2;
  const T4<uint32_t> xd = Dims(*x);
  const uint32_t slabs = xd.h / rows;
  const T4<int32_t> ones(1, 1, 1, 1);
  std::vector<std::shared_ptr<Tensor>> sums;
  for (uint32_t i = 0; i < slabs; ++i) {
    const std::string suffix = std::to_string(i) + "_of_" + pooling.name;
    const T4<uint32_t> slab_dims{xd.n, rows, xd.w, xd.c};
    std::shared_ptr<Tensor> slab = MapLike(*x, "slab_" + suffix, slab_dims, ELEMENT_TYPE_INT8);
    const T4<int32_t> begin(0, static_cast<int32_t>(i * rows), 0, 0);
    const T4<int32_t> end(static_cast<int32_t>(xd.n), static_cast<int32_t>((i + 1) * rows), static_cast<int32_t>(xd.w),
                          static_cast<int32_t>(xd.c));
    auto slice = MakeSliceFillInst("slice_slab_" + suffix, {x}, {slab}, begin, end, ones, T4<int32_t>(0, 0, 0, 0),
                                   T4<int32_t>::FromUint64(slab_dims.n, slab_dims.h, slab_dims.w, slab_dims.c), ones);
    Link(*slice, pooling);
    out.push_back(slice);
    std::shared_ptr<Tensor> sum = MapLike(*x, "slab_sum_" + suffix, {xd.n, 1, 1, xd.c}, ELEMENT_TYPE_INT16);
    auto pool = std::make_shared<PoolingInst>("sum_slab_" + suffix, slab, sum, HwPair<uint32_t>{rows, xd.w},
                                              HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, kGlobalAverageMode);
    pool->avg_multiplier_ = 1;
    pool->avg_shift_ = 0;
    pool->pooling_option_b_ = 0;
    pool->pooling_flag_a_ = false;
    Link(*pool, pooling);
    out.push_back(pool);
    sums.push_back(sum);
  }
  std::shared_ptr<Tensor> row = MapLike(*x, "slab_sums_of_" + pooling.name, {xd.n, 1, slabs, xd.c}, ELEMENT_TYPE_INT16);
  constexpr int32_t kWidthAxis = 2;
  auto join =
      MakeConcatSplitInst("join_slab_sums_of_" + pooling.name, kWidthAxis, sums,
                          std::vector<std::shared_ptr<Tensor>>{row}, std::vector<int32_t>{static_cast<int32_t>(slabs)});
  join->dim_index = kWidthAxis;
  Link(*join, pooling);
  out.push_back(join);
  return row;
}

// The second generation cuts a kernel above its largest side into a chain of pieces, each reading
// its own copy of the input, and a global average over a large map would become hundreds of
// instructions. Its sum is first gathered in 2 x 2 blocks at stride 2, exact in int16 for up to 256
// int8 values a position, while either side of the map is above that largest side; the averaging
// convolution of weight `weight_value` then sums the smaller map.
BlockSums GatherBlockSums(const MarchConfig& march, PoolingInst& pooling, std::shared_ptr<Tensor> x,
                          uint32_t weight_value, bool in_sram, InstList& out) {
  constexpr uint32_t kMaxInt8Values = 256;
  if (!IsSecondGeneration(march.march) || !pooling.IsGlobalPooling() || pooling.sq_param != nullptr ||
      x->GetElementType() != ELEMENT_TYPE_INT8) {
    return OneMap(x);
  }
  // The slabs pay where the map stays in SRAM between their slices and sums; where every feature
  // goes through DDR (-O0), each slice would write and read the map's part once more.
  if (march.pooling_config.pooling_flag_a && in_sram) {
    if (const uint32_t rows = SlabRows(Dims(*x)); rows != 0) return OneMap(SumSlabs(pooling, x, rows, out));
  }
  const bool in_groups = SumsInt16MapsInGroups(Dims(*x).c);
  const auto limit = static_cast<uint32_t>(march.max_split_kernel_size);
  uint32_t values = 1;
  for (uint32_t stage = 0;; ++stage) {
    const T4<uint32_t> xd = Dims(*x);
    if ((xd.h <= limit && xd.w <= limit) || xd.h % 2 != 0 || xd.w % 2 != 0 || values * 4 > kMaxInt8Values) {
      return OneMap(x);
    }
    // The planes' averaging convolution shifts by the fixed points of the map and the output.
    if (x->GetElementType() == ELEMENT_TYPE_INT16 && values <= kMaxPlaneValues && xd.h / 2 <= limit &&
        xd.w / 2 <= limit && weight_value << (kSuminShift - PlaneShift(values)) <= INT8_MAX &&
        !x->GetShifts().empty() && !pooling.outputs.at(0)->GetShifts().empty()) {
      return SumPlanes(pooling, x, PlaneShift(values), stage, out);
    }
    if (x->GetElementType() == ELEMENT_TYPE_INT16 && !in_groups) return OneMap(x);
    values *= 4;
    x = SumBlocks(pooling, x, "block_sums_" + std::to_string(stage) + "_of_" + pooling.name, ELEMENT_TYPE_INT16, out);
  }
}

// 32-bit shift of a bias value: left for e > 0, arithmetic right otherwise.
int64_t ShiftBias(int64_t b, int32_t e) { return e > 0 ? b * (int64_t{1} << std::min(e, 32)) : b >> std::min(-e, 63); }

// The averaging convolution `conv` over the sums of two byte planes cut at bit s: the high plane's
// products into int32, the sumin of the low plane's convolution shifted left by 8, whose weights
// are 2^(8 - s) times the average's; its bias, the bias at the products' fixed point and the low
// parts' half ranges, and its output shifts take the same factor.
void AverageOverPlanes(const ConvInst& conv, const BlockSums& sums, InstList& out) {
  const std::shared_ptr<Tensor>& w = conv.inputs.at(1);
  const std::shared_ptr<Tensor>& b = conv.inputs.at(2);
  const std::shared_ptr<Tensor>& y = conv.outputs.at(0);
  const T4<uint32_t> yd = Dims(*y);
  const uint32_t ch = yd.c;
  const int32_t x_shift = sums.map->GetShifts().at(0);
  const std::vector<int8_t> w_shifts = w->GetShifts();
  const std::vector<int8_t> b_shifts = b->GetShifts();
  const std::vector<int8_t> y_shifts = y->GetShifts();
  const std::vector<int8_t>& weights = w->GetData<int8_t>();
  const size_t k = static_cast<size_t>(conv.kernel[0]) * conv.kernel[1];
  if (w_shifts.empty() || b_shifts.empty() || y_shifts.empty() || weights.size() != k * ch) {
    QXDK_INTERNAL_ERROR("averaging convolution ", conv.name, " has no shift or weight per channel");
  }
  const auto at = [](const std::vector<int8_t>& v, uint32_t n) { return v.size() == 1 ? v[0] : v.at(n); };
  const int32_t scale_shift = kSuminShift - static_cast<int32_t>(sums.shift);
  std::vector<int8_t> low_weights(weights.size());
  for (size_t i = 0; i < weights.size(); ++i) {
    const int32_t scaled = weights[i] * (1 << scale_shift);
    if (scaled < INT8_MIN || scaled > INT8_MAX) QXDK_INTERNAL_ERROR("weight ", weights[i], " of ", conv.name);
    low_weights[i] = static_cast<int8_t>(scaled);
  }
  std::vector<int32_t> bias = b->GetData<int32_t>();
  std::vector<int8_t> output_shifts(ch);
  for (uint32_t n = 0; n < ch; ++n) {
    int64_t total = 0;
    for (size_t i = 0; i < k; ++i) total += weights[n * k + i];
    // Each element of the low plane's sums adds 4 low parts, each less half its range.
    const int64_t centre = total * 4 * (int64_t{1} << (sums.shift - 1));
    const int64_t value =
        (ShiftBias(bias.at(n), x_shift + at(w_shifts, n) - at(b_shifts, n)) + centre) * (int64_t{1} << scale_shift);
    if (value < INT32_MIN || value > INT32_MAX) QXDK_INTERNAL_ERROR("bias of ", conv.name, " past int32");
    bias.at(n) = static_cast<int32_t>(value);
    output_shifts[n] = static_cast<int8_t>(x_shift + at(w_shifts, n) - at(y_shifts, n) + scale_shift);
  }
  auto low_weight = w->Clone();
  low_weight->DetachFromParent();
  low_weight->name = w->name + "_low";
  low_weight->SetData(std::move(low_weights));
  std::shared_ptr<Tensor> products = MapLike(*y, conv.name + "_high_products", yd, ELEMENT_TYPE_INT32);
  auto high = std::make_shared<ConvInst>(conv.name + "_high", sums.map, w,
                                         ChannelBias(conv.name + "_high_bias", std::vector<int32_t>(ch, 0)), nullptr,
                                         products, conv.kernel, conv.padding, conv.stride, ch);
  kernel::SQuantiParam hq;
  hq.bias_left_shift.assign(ch, 0);
  hq.output_right_shift.assign(ch, 0);
  high->SetSQuantiParam(hq);
  auto low =
      std::make_shared<ConvInst>(conv.name, sums.low, low_weight, ChannelBias(conv.name + "_low_bias", std::move(bias)),
                                 products, y, conv.kernel, conv.padding, conv.stride, ch);
  kernel::SQuantiParam lq;
  lq.bias_left_shift.assign(ch, 0);
  lq.sumin_left_shift.assign(ch, static_cast<int8_t>(kSuminShift));
  lq.sumin_scale.assign(ch, 1);
  lq.output_right_shift = std::move(output_shifts);
  low->SetSQuantiParam(lq);
  for (const auto& piece : {high, low}) {
    piece->SetOriginalInst(OriginOf(const_cast<ConvInst&>(conv)));
    out.push_back(piece);
  }
}

}  // namespace

void ConvertToAveragingDepthwise(PassManager& pm, PoolingInst& pooling, const std::shared_ptr<Inst>& self,
                                 InstList& out) {
  const MarchConfig& march = *pm.march_;
  int32_t weight_shift = 0;
  uint32_t weight_value = 1;
  const bool global = pooling.IsGlobalPooling();
  if (global && pooling.sq_param != nullptr) {
    if (pooling.avg_multiplier_ != 1) QXDK_INTERNAL_ERROR();
  } else {
    ComputeAvgPoolingMultiplier(self, weight_shift, weight_value);
  }
  const bool in_sram =
      pm.compiler_options_ != nullptr && pm.compiler_options_->detailed_optimizations.at(kKeepInSram).enabled != 0;
  const BlockSums sums = GatherBlockSums(march, pooling, pooling.inputs.at(0), weight_value, in_sram, out);
  const std::shared_ptr<Tensor> x = sums.map;
  const std::shared_ptr<Tensor> y = pooling.outputs.at(0);
  const uint32_t ch = Dims(*x).c;
  const uint32_t kh = global ? Dims(*x).h : pooling.kernel[0];
  const uint32_t kw = global ? Dims(*x).w : pooling.kernel[1];

  auto weight = Tensor::Create("dws_as_" + pooling.name + "_weight", kTensorWeight, ELEMENT_TYPE_INT8);
  weight->SetDimVectorMapper({0, 1, 2, 3});
  weight->SetRealDimVector({ch, kh, kw, 1});
  weight->SetData(std::vector<int8_t>(static_cast<size_t>(ch) * kh * kw, static_cast<int8_t>(weight_value)));
  weight->SetShift(static_cast<int8_t>(weight_shift));

  auto bias = Tensor::Create("dws_as_" + pooling.name + "_bias", kTensorBias, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({ch});
  bias->SetData(std::vector<int32_t>(ch, 0));
  bias->SetShift(static_cast<int8_t>(weight_shift));

  std::vector<int8_t> scaled_bias_shifts;
  if (pooling.pooling_flag_a_ && y->GetElementType() != ELEMENT_TYPE_INT32) {
    std::vector<int32_t> values;
    std::vector<int8_t> shifts;
    if (pooling.sq_param != nullptr) {
      // The scaled average rounds both of its shifts: the bias carries both halves, with its
      // left shifts in the convolution's own record.
      values.assign(ch, 0);
      scaled_bias_shifts.assign(ch, 0);
      march.ComputeOutputScale(*pooling.sq_param, &values, &scaled_bias_shifts);
      shifts.assign(ch, 0);
    } else {
      march.ComputeRoundingBias(x->GetShifts(), weight->GetShifts(), y->GetShifts(), &values, &shifts, nullptr);
    }
    if (shifts.empty()) QXDK_INTERNAL_ERROR("no output shift for ", pooling.name);
    bias->SetData(std::move(values));
    bias->SetShift(shifts.front());
  }

  auto conv = std::make_shared<ConvInst>("dws_as_" + pooling.name, x, weight, bias, nullptr, y,
                                         HwPair<uint32_t>{kh, kw}, pooling.padding, pooling.stride, ch);
  if (pooling.sq_param != nullptr) {
    conv->SetSQuantiParam(*pooling.sq_param);
    if (!scaled_bias_shifts.empty()) conv->sq_param->bias_left_shift = std::move(scaled_bias_shifts);
  }
  Link(*conv, pooling);
  if (sums.low != nullptr) {
    AverageOverPlanes(*conv, sums, out);
  } else {
    out.push_back(conv);
  }
  ++pm.num_changes_;
}

std::vector<std::shared_ptr<Inst>> LowerPoolingToNative(PassManager& pm, const std::shared_ptr<Inst>& pooling) {
  InstList current{pooling};
  for (;;) {
    const uint64_t before = pm.num_changes_;
    InstList next;
    for (const auto& inst : current) {
      if (inst->GetType() != POOLING) {
        next.push_back(inst);
      } else {
        LowerOnePooling(pm, inst, next);
      }
    }
    current = std::move(next);
    if (pm.num_changes_ == before) return current;
  }
}

void SplitPoolingIntoChain(const std::shared_ptr<Inst>& inst, std::vector<std::shared_ptr<Inst>>& result,
                           PassManager& pm) {
  auto* pooling = dynamic_cast<PoolingInst*>(inst.get());
  if (pooling == nullptr) FailNotPoolingInst();
  const MarchConfig& march = *pm.march_;
  if (IsSupported(march, *pooling)) {
    result.push_back(inst);
    return;
  }
  const PoolingConfig& cap = march.pooling_config;
  if (cap.kernel_heights.empty() || cap.kernel_widths.empty() || cap.stride_heights.empty() ||
      cap.stride_widths.empty()) {
    QXDK_INTERNAL_ERROR("the march has no pooling window for ", pooling->name);
  }
  const uint32_t kh0 = *std::min_element(cap.kernel_heights.begin(), cap.kernel_heights.end());
  const uint32_t kw0 = *std::min_element(cap.kernel_widths.begin(), cap.kernel_widths.end());
  const uint32_t sh = std::min<uint32_t>(kh0, static_cast<uint32_t>(*cap.stride_heights.rbegin()));
  const uint32_t sw = std::min<uint32_t>(kw0, static_cast<uint32_t>(*cap.stride_widths.rbegin()));
  auto smallest = [&](const std::vector<std::unordered_set<uint32_t>>& by_kernel, uint32_t k) {
    if (k >= by_kernel.size() || by_kernel[k].empty()) {
      QXDK_INTERNAL_ERROR("no allowed padding for pooling kernel ", k);
    }
    return *std::min_element(by_kernel[k].begin(), by_kernel[k].end());
  };
  const uint32_t pt = smallest(cap.padding_by_kernel_height, kh0);
  const uint32_t pl = smallest(cap.padding_by_kernel_width, kw0);
  if (sh == 0 || sw == 0) QXDK_INTERNAL_ERROR("pooling stride of 0");

  const std::shared_ptr<Tensor> y = pooling->outputs.at(0);
  const T4<uint32_t> yd = Dims(*y);
  std::shared_ptr<Tensor> current = pooling->inputs.at(0);
  std::shared_ptr<PoolingInst> last;
  for (uint32_t i = 0;; ++i) {
    const T4<uint32_t> cd = Dims(*current);
    const uint32_t out_h = (cd.h + pt + sh - 1) / sh;
    const uint32_t out_w = (cd.w + pl + sw - 1) / sw;
    // A step that does not shrink its input would repeat for ever.
    if (out_h * out_w > 1 && out_h >= cd.h && out_w >= cd.w) {
      QXDK_INTERNAL_ERROR("pooling chain of ", pooling->name, " does not shrink ", cd.h, "x", cd.w);
    }
    std::shared_ptr<Tensor> t = y->Clone();
    t->DetachFromParent();
    t->name = y->name + "_split_" + std::to_string(i);
    t->SetRealDim({yd.n, out_h, out_w, yd.c});
    t->ResetFeatureType();
    last = std::make_shared<PoolingInst>(pooling->name + "_split_" + std::to_string(i), current, t,
                                         HwPair<uint32_t>{kh0, kw0},
                                         HwPair<int32_t>{static_cast<int32_t>(pt), static_cast<int32_t>(pl)},
                                         HwPair<uint32_t>{sh, sw}, pooling->pooling_mode_);
    Link(*last, *pooling);
    result.push_back(last);
    current = t;
    if (out_h * out_w <= 1) break;
  }
  last->SetOutput(y);
  ++pm.num_changes_;
}

void LowerLargeGlobalAveragePooling(PassManager& pm, const std::shared_ptr<Inst>& self) {
  auto* pooling = dynamic_cast<PoolingInst*>(self.get());
  if (pooling == nullptr) FailNotPoolingInst();
  const MarchConfig& march = *pm.march_;
  const std::shared_ptr<Tensor> x = pooling->inputs.at(0);
  const std::shared_ptr<Tensor> y = pooling->outputs.at(0);
  const T4<uint32_t> xd = Dims(*x);
  const T4<uint32_t> yd = Dims(*y);

  // The fully connected form is only for windows that no depthwise convolution can take.
  const bool batch = yd.n == 1 && pm.compiler_options_ != nullptr && pm.compiler_options_->pe_num > 1;
  const WindowParams w = WindowOf(*pooling);
  const KernelAndPadding dws = march.FindSupportedKernelAndPadding(
      DEPTHWISE, w.kernel_h, w.kernel_w, ConvPadding{w.pad_top, w.pad_left, w.pad_bottom, w.pad_right}, batch);
  if (dws.kernel_h != 0) QXDK_INTERNAL_ERROR("w > 7 or h > 7 but still can convert to valid dws?");

  if (!x->HasUniformShift() || !y->HasUniformShift()) {
    QXDK_INTERNAL_ERROR("Global Average Pooling shifts must be same.");
  }
  const std::vector<int8_t> x_shifts = x->GetShifts();
  const std::vector<int8_t> y_shifts = y->GetShifts();
  // Without a shift there is no first shift to carry into the fetch buffer and the bias.
  if (x_shifts.empty() || y_shifts.empty()) QXDK_INTERNAL_ERROR("no shift on the tensors of ", pooling->name);

  const LargeGapRois rois = MakeLargeGapRois(*x);
  std::shared_ptr<Tensor> fetch = x->Clone();
  fetch->DetachFromParent();
  fetch->name = "GAP_FETCH_ROI_BUF_of_" + pooling->name;
  fetch->ResetFeatureType();
  if (!fetch->IsRoot()) QXDK_INTERNAL_ERROR();
  fetch->SetTensorType(kTensorSramBuffer);
  fetch->SetRealDim(rois.fetch.size);
  fetch->SetShift(x_shifts.front());
  pooling->inputs.push_back(fetch);

  int32_t weight_shift = 0;
  uint32_t weight_value = 1;
  if (pooling->sq_param != nullptr) {
    QXDK_WARN("Q7A SQuantiPooling is transfer to FC SConv.");
    if (pooling->avg_shift_ != 0) QXDK_INTERNAL_ERROR();
    if (pooling->pooling_option_b_ != 0) QXDK_INTERNAL_ERROR();
  } else {
    ComputeAvgPoolingMultiplier(self, weight_shift, weight_value);
  }

  // Kernel k sums channel lane k of every pixel the fetch holds; the pixels that only round the
  // width up to 8 and kernels 4 to 7 weigh 0.
  const uint32_t k_len = rois.weight.size.c;
  const uint32_t row = 4 * rois.fetch.size.w;
  std::vector<int8_t> data(size_t{8} * k_len, 0);
  for (uint32_t k = 0; k < 4; ++k) {
    for (uint32_t o = 0; o < k_len; o += 4) {
      if (o % row < 4 * xd.w) data[size_t{k} * k_len + k + o] = static_cast<int8_t>(weight_value);
    }
  }
  auto weight = Tensor::Create("FC_WEIGHT_of_" + pooling->name, kTensorWeight, ELEMENT_TYPE_INT8);
  weight->SetDimVectorMapper({0, 1, 2, 3});
  weight->SetRealDimVector({8, 1, 1, k_len});
  if (data.size() != weight->GetRealDim().reduceMultiply()) {
    QXDK_INTERNAL_ERROR("fc weight data size and fc weight real dim not match!");
  }
  weight->SetData(std::move(data));
  weight->SetShift(static_cast<int8_t>(weight_shift));
  pooling->inputs.push_back(weight);

  auto bias = Tensor::Create("FC_BIAS_of_" + pooling->name, kTensorBias, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0, 1, 2, 3});
  bias->SetRealDimVector({8, 1, 1, 1});
  bias->SetShift(static_cast<int8_t>(weight_shift));
  bias->SetEncoded();
  if (!bias->IsRoot()) QXDK_INTERNAL_ERROR("endianness should be set from root");
  bias->SetEndianness(1);
  constexpr size_t kBiasCount = 8;
  std::vector<int32_t> values(kBiasCount, 0);
  const std::vector<int8_t> out_shifts(kBiasCount, y_shifts.front());
  std::vector<int8_t> scaled_bias_shifts;
  if (pooling->pooling_flag_a_) {
    if (y->GetElementType() == ELEMENT_TYPE_INT32) {
      values.resize(kBiasCount);
      bias->SetShift(0);
    } else if (pooling->sq_param != nullptr) {
      // Both shifts of the scaled average round: the bias carries both halves. Its lists hold
      // one value (checked below), so the first channel's bias stands for every kernel.
      std::vector<int32_t> first(1, 0);
      std::vector<int8_t> first_shift(1, 0);
      march.ComputeOutputScale(*pooling->sq_param, &first, &first_shift);
      values.assign(kBiasCount, first.front());
      scaled_bias_shifts.assign(kBiasCount, first_shift.front());
      bias->SetShift(0);
    } else {
      std::vector<int8_t> shifts;
      march.ComputeRoundingBias(x_shifts, weight->GetShifts(), out_shifts, &values, &shifts, nullptr);
      if (values.empty() || shifts.empty()) QXDK_INTERNAL_ERROR("no rounding bias for ", pooling->name);
      values.resize(kBiasCount, values.front());
      bias->SetShift(shifts.front());
    }
  }

  const std::vector<int8_t> weight_shifts = weight->GetShifts();
  const std::vector<int8_t> bias_shifts = bias->GetShifts();
  if (march.march == kMarchQ7) {
    const std::vector<uint32_t> words =
        march.EncodeBiasWords32(values, x_shifts.front(), weight_shifts, bias_shifts, 0, out_shifts, bias->name);
    bias->SetData(std::vector<int32_t>(words.begin(), words.end()));
  } else if (march.march == kMarchQ7A) {
    std::vector<uint64_t> words;
    if (pooling->sq_param == nullptr) {
      words = march.EncodeBiasAndShifts64(values, x_shifts.front(), weight_shifts, bias_shifts, 0, out_shifts, true,
                                          bias->name);
    } else {
      // The encoder reads one entry per bias value: every value list of one value, repeated.
      kernel::SQuantiParam param = *pooling->sq_param;
      auto widen = [](auto& list) {
        if (std::adjacent_find(list.begin(), list.end(), std::not_equal_to<>()) != list.end()) QXDK_INTERNAL_ERROR();
        if (!list.empty()) list.resize(kBiasCount, list.front());
      };
      widen(param.accu_right_shift);
      widen(param.output_scale);
      widen(param.output_right_shift);
      widen(param.sumin_scale);
      widen(param.sumin_left_shift);
      if (!scaled_bias_shifts.empty()) param.bias_left_shift = scaled_bias_shifts;
      widen(param.bias_left_shift);
      words = march.PackEncodedBias64(values, param);
    }
    bias->attributes->element_type = ELEMENT_TYPE_INT64;
    bias->SetData(std::vector<int64_t>(words.begin(), words.end()));
  } else {
    QXDK_INTERNAL_ERROR("march should be Q7A or Z4A but current march is not");
  }
  pooling->inputs.push_back(bias);
}

}  // namespace qxdk::pass
