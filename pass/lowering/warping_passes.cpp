// PassCheckWarping and PassPreProcessWarping: the march's limits on warping instructions, and
// their preparation for the hardware (compute bounds, the one-plane mode, plane marks and the
// per-plane expansion of YUV warpings).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "pass/lowering/yuv_warping_split.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// The instruction-level mode codes; 4 is the one-plane mode only this preparation sets.
constexpr int32_t kWarpingNormal = 0;
constexpr int32_t kWarpingYuv = 2;
constexpr int32_t kWarpingUv = 3;
constexpr int32_t kWarpingOnePlane = 4;
constexpr int32_t kPadBoundary = 1;

// Positions in MarchConfig::warping_flags.
constexpr size_t kSupportsInt8Uint8Mix = 0;
constexpr size_t kSupportsUvMode = 1;
constexpr size_t kSupportsDifferentYuvPadding = 2;
constexpr size_t kSupportsNoRounding = 3;

constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

// Gives null for other instruction types, so callers can scan the whole list and skip on null.
WarpingInst* AsWarping(const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != WARPING) return nullptr;
  return dynamic_cast<WarpingInst*>(inst.get());
}

// The three cases of one compute bound: 1 beyond twice the aligned limit, unbounded (-1) within
// it, else the number of limit-sized steps that fit.
int32_t ComputeBound(uint32_t extent, uint32_t aligned_limit) {
  // With a limit of 510, 1100 is above 1020 and gives 1, 500 gives -1, and 700 has an excess of
  // 190, which fits 3 times into 700. Extents up to the limit return early, so d is at least 1 and
  // the division is defined.
  if (extent > 2 * aligned_limit) return 1;
  if (extent <= aligned_limit) return -1;
  const uint32_t d = extent - aligned_limit;
  return static_cast<int32_t>(AlignFloor(extent, d) / d);
}

void BoundComputeDims(PassManager& pm, WarpingInst& warping) {
  const uint32_t bits = pm.march_config_->warping_limit;
  // The largest signed value with that many bits: 10 bits give 511.
  const uint32_t limit = (1u << (bits - 1)) - 1u;
  const T4<uint32_t>& out = warping.OutputAt(0)->GetRealDim();
  if (std::max(out.h, out.w) <= limit) return;
  const T4<uint32_t> current = warping.GetComputeDim();
  // A bound already set in one dimension keeps all four as they are, which also makes a second run
  // do nothing.
  if (current != T4<uint32_t>(kUnbounded, kUnbounded, kUnbounded, kUnbounded)) return;
  ++pm.num_changes_;
  const int32_t h_bound = ComputeBound(out.h, AlignFloor(limit, 2));
  // Below 5 channels the width limit is rounded down to a multiple of 32, so 511 becomes 480
  // rather than 510. If the height alone exceeded the limit, a width of 500 is then bounded too:
  // its excess of 20 gives 25.
  const int32_t w_bound = ComputeBound(out.w, AlignFloor(limit, out.c < 5 ? 32 : 2));
  warping.warping_cache_ = T4<int32_t>(-1, h_bound, w_bound, -1);
}

TensorAttributes& RootAttributes(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  return *tensor.attributes;
}

}  // namespace

void PassCheckWarping::Run(PassManager& pm) {
  const MarchConfig& m = *pm.march_config_;
  const char* march = MarchDisplayName(m.march);
  for (const auto& inst : pm.insts_) {
    const WarpingInst* w = AsWarping(inst);
    if (w == nullptr) continue;
    // An error does not end the checks, so one warping can collect several messages, in this
    // order.
    if (!m.warping_supported) pm.AddError(march, " does not support warping");
    if (!m.warping_flags[kSupportsUvMode] && w->warping_mode_ == kWarpingUv) {
      pm.AddError(march, " does not support uv mode");
    }
    if (m.warping_values_b.count(w->warping_param_e_) == 0) pm.AddError("Unsupported pad mode");
    if (m.warping_values_a.count(w->warping_param_d_) == 0) pm.AddError("Unsupported interpolation mode");
    if (w->warping_param_e_ != kPadBoundary && !m.warping_flags[kSupportsDifferentYuvPadding] &&
        w->warping_param_a_ != w->warping_param_b_) {
      pm.AddError(march, " does not support y and uv are padded different values");
    }
    if (!m.warping_flags[kSupportsInt8Uint8Mix] && w->is_input_uint8_ != w->is_output_uint8_) {
      pm.AddError(march, " only support both input and output are int8 or uint8");
    }
    if (!m.warping_flags[kSupportsNoRounding] && w->warping_flag_ == 0) {
      pm.AddError(march, " only support output is rounding");
    }
  }
}

void PassPreProcessWarping::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    // Bounds are set in a loop of their own before any split, so the per-plane copies are cloned
    // from a warping whose bound was worked out from the full output.
    if (WarpingInst* w = AsWarping(inst)) BoundComputeDims(pm, *w);
  }

  // A separate list is needed because the reader search below scans pm.insts_ for each warping and
  // must see it unchanged.
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    WarpingInst* w = AsWarping(inst);
    if (w == nullptr) {
      rebuilt.push_back(inst);
      continue;
    }
    if (w->GetOutputNumber() != 1) {
      QXDK_INTERNAL_ERROR(("inst " + w->name + " has " + std::to_string(w->GetOutputNumber()) + " outputs").c_str());
    }
    Tensor* out = w->outputs[0].get();
    // An output counts as used if its feature type is model output or intermediate, or if a listed
    // instruction reads it. Only the YUV branch acts on the result.
    bool used = out->GetFeatureType() == kFeatureModelOutput || out->GetFeatureType() == kFeatureIntermediate;
    for (const auto& reader : pm.insts_) {
      for (const auto& in : reader->inputs) used = used || in.get() == out;
    }
    const T4<uint32_t>& dims = out->GetRealDim();
    // Must precede the marking, so that a warping switched here is marked in the same run. On a
    // later run its mode is no longer normal and nothing is counted.
    if (dims.c == 1 && w->warping_mode_ == kWarpingNormal) {
      w->warping_mode_ = kWarpingOnePlane;
      ++pm.num_changes_;
    }
    if (w->warping_mode_ == kWarpingYuv || w->warping_mode_ == kWarpingUv || w->warping_mode_ == kWarpingOnePlane) {
      // The marks go on before the split copies its planes from these two tensors. The field,
      // input 1, gets none.
      RootAttributes(*w->outputs.at(0)).is_warping_output = true;
      RootAttributes(*w->inputs.at(0)).is_warping_input = true;
    }
    if (w->warping_mode_ == kWarpingYuv) {
      if (!used) QXDK_INTERNAL_ERROR("warping output is weird layout");
      ++pm.num_changes_;
      for (auto& piece : SplitWarpingIntoYuvPlanes(inst)) rebuilt.push_back(std::move(piece));
    } else {
      rebuilt.push_back(inst);
    }
  }
  pm.insts_.swap(rebuilt);
}

}  // namespace qxdk::pass
