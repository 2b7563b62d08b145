// The pooling transform chain, the second generation's choice between a max pooling and its
// lowering, and the cost estimate behind that choice.
#include "pass/graph/pooling_transform.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/report.h"
#include "common/t4.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "pass/graph/pooling_callbacks.h"

namespace qxdk::pass {

namespace {

// Rewrites poolings through a replaceable table of callbacks and weighs the result against the
// original by counting hardware blocks. The table is one process-wide static, built from the
// defaults on first use, which the getter exposes by reference and the setter swaps without a
// lock. For a pooling that is neither DSU nor already marked, control goes from the choice to the
// chain on a clone, then to the cost function for each resulting instruction and for the original.
// Memory traffic is charged only to the original, and the SRAM budget can overrule the comparison.
PoolingCallbacks& CallbacksInUse() {
  static PoolingCallbacks callbacks = PoolingCallbacks::Default();
  return callbacks;
}

// Channels one pooling block covers.
uint32_t PoolingChannelBlock(uint32_t march_code) { return march_code == kMarchV31 ? 256 : 128; }

// Partly filled blocks count as whole ones: dims {1, 16, 10, 130} in blocks of {1, 1, 8, 128} give
// 1 * 16 * 2 * 2 = 64.
uint32_t Volume(const T4<uint32_t>& dims, const T4<uint32_t>& block) { return dims.DivCeil(block).reduceMultiply(); }

// The "V3S" SRAM size follows QXDK_V313_SRAM_CFG: "6M" widens the slices, "2M" halves their
// height. Read once per process, like the hardware setting it stands for.
uint32_t V3sSliceCount() {
  static const uint32_t count = [] {
    const char* value = std::getenv("QXDK_V313_SRAM_CFG");
    return value != nullptr && std::string_view(value) == "6M" ? 768u : 512u;
  }();
  return count;
}

uint32_t V3sSliceHeight() {
  static const uint32_t height = [] {
    const char* value = std::getenv("QXDK_V313_SRAM_CFG");
    return value != nullptr && std::string_view(value) == "2M" ? 512u : 1024u;
  }();
  return height;
}

uint32_t MaxPoolingSramBudget(uint32_t march_code) {
  switch (march_code) {
    case kMarchQ7:
      return 589824;
    case kMarchQ7A:
      return 1179648;
    case kMarchV31:
      return 6029312;
    case kMarchV3E:
      return 1966080;
    case kMarchV3S:
      // Unset or any other setting gives (512 - 16) * 1024 * 8 = 4063232; "6M" gives 6160384 and
      // "2M" gives 2031616.
      return (V3sSliceCount() - 16) * V3sSliceHeight() * 8;
    default:
      // With a budget of 0, any window of non-zero size is too large, so the caller takes the
      // lowering.
      return 0;
  }
}

// A model tensor in the native layout spares the pooling the traffic term of its side.
bool ReadsNativeModelInput(const Tensor& x, const CompilerOptions& options) {
  if (x.GetFeatureType() != kFeatureModelInput) return false;
  return options.input_native_mode.at(static_cast<size_t>(x.GetInputIndex())) == 1;
}

bool WritesNativeModelOutput(const Tensor& y, const CompilerOptions& options) {
  if (y.GetFeatureType() != kFeatureModelOutput) return false;
  // An output index of -1 selects entry 0; the checked at() throws if the option list has no entry
  // for the index.
  const int32_t index = y.GetOutputIndex() == -1 ? 0 : y.GetOutputIndex();
  return options.output_native_mode.at(static_cast<size_t>(index)) == 1;
}

}  // namespace

PoolingCallbacks PoolingCallbacks::Default() {
  // The initialisation is positional, so this order must match the member order in the struct; the
  // first four share one type, and a swap among them would still compile.
  return {LowerOneWidePooling,  LegalizePoolingPadding,    ReduceLargePoolingStride,
          LowerPoolingToNative, PeelPoolingPaddingOutputs, DecomposeInt16MaxPooling};
}

const PoolingCallbacks& GetPoolingCallbacks() { return CallbacksInUse(); }

PoolingCallbacks SetPoolingCallbacks(PoolingCallbacks callbacks) {
  return std::exchange(CallbacksInUse(), std::move(callbacks));
}

void FailNotPoolingInst() { QXDK_INTERNAL_ERROR(); }

void FailInputCountNotOne() { QXDK_INTERNAL_ERROR(); }

void ApplyPoolingTransform(std::vector<std::shared_ptr<Inst>>& insts, const PoolingTransform& transform,
                           PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(insts.size());
  for (const auto& inst : insts) {
    if (inst->GetType() != POOLING) {
      result.push_back(inst);
      continue;
    }
    std::vector<std::shared_ptr<Inst>> replacement = transform(pm, inst);
    // Poolings that the transform itself returns are not visited again in this call; in the chain,
    // the next transform sees them.
    result.insert(result.end(), replacement.begin(), replacement.end());
  }
  insts = std::move(result);
}

void ApplyPoolingTransform(PassManager& pm, const PoolingTransform& transform,
                           std::vector<std::shared_ptr<Inst>>& insts) {
  ApplyPoolingTransform(insts, transform, pm);
}

std::vector<std::shared_ptr<Inst>> ApplyPoolingTransformChain(PassManager& pm, const std::shared_ptr<Inst>& pooling) {
  // A copy: a transform may replace the table's entries while the chain runs.
  const PoolingCallbacks callbacks = GetPoolingCallbacks();
  std::vector<std::shared_ptr<Inst>> insts{pooling};
  // Order matters, as each transform works on the poolings the earlier ones left. The pointers
  // refer to the local copy, which outlives the loop.
  for (const PoolingTransform* transform : {&callbacks.lower_one_wide, &callbacks.legalize_padding,
                                            &callbacks.reduce_large_stride, &callbacks.lower_to_native}) {
    ApplyPoolingTransform(insts, *transform, pm);
  }
  return insts;
}

std::vector<std::shared_ptr<Inst>> ChooseMaxPoolingLowering(PassManager& pm, const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != POOLING) return {inst};
  auto* pooling = dynamic_cast<PoolingInst*>(inst.get());
  if (pooling == nullptr) FailNotPoolingInst();
  const MarchConfig& march = *pm.march_config_;
  // Tested before the mark, so a DSU pooling has its padding legalised even when it is marked.
  if (march.IsDsuPooling(*pooling)) return GetPoolingCallbacks().legalize_padding(pm, inst);
  if (pooling->pooling_flag_c_) return {inst};

  // The chain gets a clone because the original is still needed below, for its own cost and as the
  // possible result.
  std::vector<std::shared_ptr<Inst>> lowered = ApplyPoolingTransformChain(pm, inst->Clone());
  uint64_t new_cost = 0;
  // Every lowered part must be int8 and of a type the estimate knows, or this raises an internal
  // error.
  for (const auto& part : lowered) new_cost += PoolingCost(march, *part);

  const uint32_t channel_block = PoolingChannelBlock(march.march);
  uint64_t old_cost = PoolingCost(march, *pooling);
  const Tensor& y = *pooling->OutputAt();
  // Output volume stands for both sides. For a 1x16x16x128 output and 128-channel blocks, it is 32
  // * (16 * 2 * 1) = 1024 per side, so a 3x3 pooling costing 2304 reaches 4352 with both.
  const uint64_t traffic = uint64_t{32} * Volume(y.GetRealDim(), {1, 1, 8, channel_block});
  if (pooling->GetInputNumber() != 1) FailInputCountNotOne();
  if (!ReadsNativeModelInput(*pooling->InputAt(0), *pm.compiler_options_)) old_cost += traffic;
  if (!WritesNativeModelOutput(y, *pm.compiler_options_)) old_cost += traffic;

  const uint32_t kh = pooling->kernel[0];
  const uint32_t kw = pooling->kernel[1];
  // The window of one channel block must fit the SRAM the pooling has; counted in 64 bits, so that
  // a window too large for 32 bits does not wrap to a size that fits.
  const uint64_t window_bytes = uint64_t{kh} * kw * channel_block;
  if (window_bytes > MaxPoolingSramBudget(march.march) || new_cost < old_cost || (kh == 1 && kw == 1)) {
    return lowered;
  }
  // Equal costs keep the pooling too; the mark spares later runs the estimate.
  pooling->pooling_flag_c_ = true;
  return {inst};
}

uint64_t PoolingCost(const MarchConfig& march, const Inst& inst) {
  if (inst.InputAt(0)->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("The input should be 8bit");
  if (inst.OutputAt(0)->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("The output should be 8bit");
  const T4<uint32_t>& y = inst.GetOutput()->GetRealDim();
  switch (inst.GetType()) {
    case POOLING: {
      const auto* pooling = dynamic_cast<const PoolingInst*>(&inst);
      if (pooling == nullptr) FailNotPoolingInst();
      if (march.IsDsuPooling(inst)) {
        if (pooling->kernel[0] != pooling->kernel[1]) {
          QXDK_INTERNAL_ERROR("Unsupported non squared kernel for V31 pooling");
        }
        if (pooling->stride[0] != pooling->stride[1]) {
          QXDK_INTERNAL_ERROR("Unsupported non squared stride for V31 pooling");
        }
        // Stride 2 halves the block width and so raises the cost: a 1x10x10x16 output takes 10 * 3
        // * 2 = 60 blocks, against 10 * 2 * 2 = 40 for other strides.
        const uint32_t width = pooling->stride[0] == 2 ? 4 : 8;
        return Volume(y, {1, 1, width, 8});
      }
      // Each output position costs the full kernel area per channel block: 3x3 over 1x16x16x128 is
      // 9 * 256 = 2304. The cast keeps the product with the kernel in 64 bits.
      return uint64_t{pooling->kernel[0]} * pooling->kernel[1] * Volume(y, {1, 1, 1, PoolingChannelBlock(march.march)});
    }
    case ROI_RESIZE:
      // The cheaper of two block shapes counts: 1x8x8x64 gives min(128, 64) = 64, while 1x8x8x4
      // gives min(8, 64) = 8.
      return std::min(Volume(y, {1, 1, 8, 4}), Volume(y, {1, 1, 1, 64}));
    case MOVE_TENSOR:
    case COMPOSITE:
    case PAD_TENSOR:
      return Volume(y, {1, 2, 16, 8});
    case SLICE_FILL:
      return uint64_t{3} * Volume(y, {1, 2, 16, 8});
    default:
      // A transform that starts to emit another instruction type needs a case here, as there is no
      // fallback cost.
      QXDK_UNREACHABLE("TransformPooling generates instuctions except pooling, resize, slicefill and pad");
  }
}

}  // namespace qxdk::pass
