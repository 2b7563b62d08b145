// ROI resize preprocessing: calibration steps dropped on the second generation, steps computed and
// re-expressed in the march's decimal bits, ROIs that start too far above or left of their input
// padded, and twice-interpolating resizes split where the march interpolates once.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

RoiResizeInst* AsRoiResize(Inst& inst) {
  if (inst.GetType() != ROI_RESIZE) return nullptr;
  auto* resize = dynamic_cast<RoiResizeInst*>(&inst);
  if (resize == nullptr) QXDK_INTERNAL_ERROR();
  return resize;
}

Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

// The march's decimal bits of ROI resize coordinates and steps.
uint32_t DecimalBits(const MarchConfig& march) { return march.roi_resize_precision_bits; }
// The lowest ROI start, in whole input pixels, that the march reads without padding.
int32_t MinRoiCoord(const MarchConfig& march) { return march.aux_sram_offset; }

int64_t CeilDiv(int64_t value, int64_t divisor) { return (value + divisor - 1) / divisor; }

// A pad of `resize`'s input `x` into a copy `extra_h` rows and `extra_w` columns larger, named by
// `suffix`; the caller sets where the pad goes and what it fills with, and makes the resize read
// the copy (the pad's output).
std::shared_ptr<PadInst> PadOfResizeInput(Inst& resize, const std::shared_ptr<Tensor>& x, int64_t extra_h,
                                          int64_t extra_w, const std::string& suffix) {
  const T4<uint32_t> dims = x->GetRealDim();
  std::shared_ptr<Tensor> padded = x->Clone();
  padded->DetachFromParent();
  padded->ResetFeatureType();
  padded->SetRealDim(T4<uint32_t>::FromInt64(dims.n, int64_t{dims.h} + extra_h, int64_t{dims.w} + extra_w, dims.c));
  padded->name = "padded_" + x->name + suffix;
  std::shared_ptr<PadInst> pad = MakePadInst("pad_" + x->name + suffix, x, padded);
  pad->SetOriginalInst(OriginOf(resize));
  return pad;
}

void ClearRoiResizeCalibrationStep(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  if (march == kMarchQ7A || march == kMarchQ7) return;
  for (const auto& inst : pm.insts_) {
    RoiResizeInst* resize = AsRoiResize(*inst);
    if (resize == nullptr || resize->calibrate_step_block_size_ <= 0) continue;
    resize->calibrate_step_block_size_ = -1;
    QXDK_WARN("Calibration step is not supported, modified it invalid");
  }
}

void SetStepsInMarchDecimalBits(PassManager& pm) {
  const uint32_t bits = DecimalBits(*pm.march_config_);
  const int32_t wanted = static_cast<int32_t>(bits);
  for (const auto& inst : pm.insts_) {
    RoiResizeInst* resize = AsRoiResize(*inst);
    if (resize == nullptr) continue;
    if (resize->EnsureSteps()) ++pm.num_changes_;
    if (resize->step_decimal_bit_num_ == HwPair<int32_t>{wanted, wanted}) continue;
    if (resize->RescaleFixedPointPair(bits, bits)) {
      ++pm.num_changes_;
      continue;
    }
    const HwPair<int32_t>& step = resize->step_with_decimal_;
    const HwPair<int32_t>& have = resize->step_decimal_bit_num_;
    RefuseByRule(SupportRuleId::kRoiResizeStepPrecision, "Layer \"", resize->name, "\" step is ", step[0], "/",
                 int64_t{1} << have[0], " and ", step[1], "/", int64_t{1} << have[1], ", should be a multiple of 1/",
                 int64_t{1} << bits);
  }
}

void PadNegativeRoiResizeCoords(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  const int64_t unit = int64_t{1} << DecimalBits(march);
  const int64_t tolerance = MinRoiCoord(march);
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (auto& inst : pm.insts_) {
    RoiResizeInst* resize = AsRoiResize(*inst);
    if (resize == nullptr ||
        (resize->resizing_roi_coord_with_decimal_[0] >= 0 && resize->resizing_roi_coord_with_decimal_[1] >= 0)) {
      rebuilt.push_back(std::move(inst));
      continue;
    }
    HwPair<int32_t>& coord = resize->resizing_roi_coord_with_decimal_;
    const std::shared_ptr<Tensor> x = resize->inputs.at(0);
    const T4<uint32_t> block = x->GetAlignmentDim();
    const int64_t top = CeilDiv(std::max<int64_t>(-int64_t{coord[0]}, 0), unit);
    const int64_t left = CeilDiv(CeilDiv(std::max<int64_t>(-int64_t{coord[1]}, 0), unit), block.w) * block.w;
    if (std::max(top, left) <= -tolerance) {
      rebuilt.push_back(std::move(inst));
      continue;
    }
    // Only the pixels beyond what the march reads are padded; an axis within it gets none.
    const int64_t pad_top = std::max<int64_t>(top + tolerance, 0);
    const int64_t pad_left = std::max<int64_t>(left + tolerance, 0);
    if (resize->GetInputNumber() != 1 || resize->GetOutputNumber() != 1) {
      QXDK_INTERNAL_ERROR("The number of Roiresize layer's input and output features can only be 1.");
    }
    ++pm.num_changes_;
    const std::string suffix =
        MakePadSuffix(CheckedCast<uint32_t, int64_t>(pad_top), CheckedCast<uint32_t, int64_t>(pad_left));
    std::shared_ptr<PadInst> pad = PadOfResizeInput(*resize, x, pad_top, pad_left, suffix);
    const std::shared_ptr<Tensor> padded = pad->outputs.at(0);
    if (resize->pad_mode_ == 0) {
      pad->pad_mode_ = 0;
      pad->pad_value_ = 0;
    } else if (resize->pad_mode_ == 1) {
      pad->pad_mode_ = 1;
    } else {
      QXDK_INTERNAL_ERROR("oh, PadTensor not support Roiresize's pad mode");
    }
    pad->pad_before_ = {0, static_cast<uint32_t>(pad_top), static_cast<uint32_t>(pad_left), 0};
    pad->pad_after_ = {0, 0, 0, 0};
    rebuilt.push_back(std::move(pad));
    const T4<int32_t> moved = T4<int32_t>::FromInt64(0, coord[0] + pad_top * unit, coord[1] + pad_left * unit, 0);
    coord = {moved.h, moved.w};
    resize->ReplaceInput(x.get(), padded);
    rebuilt.push_back(std::move(inst));
  }
  pm.insts_ = std::move(rebuilt);
}

// The first generation reads at least one row and one column of its input for every part of a
// resize's output: a resize whose last samples lie wholly past its input's last row (column), as
// a strided sampling that takes the padding of a convolution does, could leave a tile or piece
// with nothing to read. The rows and columns it samples there are padded, as the resize would.
void PadRoiResizeReachPastEnd(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  if (march.march != kMarchQ7 && march.march != kMarchQ7A) return;
  const uint32_t bits = DecimalBits(march);
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (auto& inst : pm.insts_) {
    RoiResizeInst* resize = AsRoiResize(*inst);
    if (resize == nullptr || resize->GetInputNumber() != 1 || resize->GetOutputNumber() != 1 ||
        resize->step_decimal_bit_num_ != HwPair<int32_t>{static_cast<int32_t>(bits), static_cast<int32_t>(bits)} ||
        resize->calibrate_step_block_size_ >= 1) {
      rebuilt.push_back(std::move(inst));
      continue;
    }
    const std::shared_ptr<Tensor> x = resize->inputs[0];
    const T4<uint32_t> xd = x->GetRealDim();
    const T4<uint32_t> yd = resize->outputs[0]->GetRealDim();
    const HwPair<int32_t>& coord = resize->resizing_roi_coord_with_decimal_;
    const HwPair<int32_t>& step = resize->step_with_decimal_;
    // Rows (columns) from the input's end to the last one sampled, inclusive.
    const auto past_end = [&](uint32_t d, uint32_t out, uint32_t in) -> int64_t {
      if (out == 0 || coord[d] < 0 || step[d] < 0) return 0;
      const int64_t last = (int64_t{coord[d]} + int64_t{out - 1} * step[d]) >> bits;
      return std::max<int64_t>(last + 1 - in, 0);
    };
    const int64_t bottom = past_end(0, yd.h, xd.h);
    const int64_t right = past_end(1, yd.w, xd.w);
    if ((bottom == 0 && right == 0) || (resize->pad_mode_ != 0 && resize->pad_mode_ != 1)) {
      rebuilt.push_back(std::move(inst));
      continue;
    }
    ++pm.num_changes_;
    std::string suffix;
    if (bottom != 0) suffix += "_bottom" + std::to_string(bottom);
    if (right != 0) suffix += "_right" + std::to_string(right);
    std::shared_ptr<PadInst> pad = PadOfResizeInput(*resize, x, bottom, right, suffix);
    const std::shared_ptr<Tensor> padded = pad->outputs.at(0);
    pad->pad_mode_ = resize->pad_mode_;
    pad->pad_value_ = 0;
    pad->pad_before_ = {0, 0, 0, 0};
    pad->pad_after_ = {0, static_cast<uint32_t>(bottom), static_cast<uint32_t>(right), 0};
    rebuilt.push_back(std::move(pad));
    resize->ReplaceInput(x.get(), padded);
    rebuilt.push_back(std::move(inst));
  }
  pm.insts_ = std::move(rebuilt);
}

void SplitRoiResizeByIntermediateType(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (auto& inst : pm.insts_) {
    RoiResizeInst* resize = AsRoiResize(*inst);
    if (resize == nullptr || march.roi_resize_values.count(resize->intermediate_result_type_) != 0) {
      rebuilt.push_back(std::move(inst));
      continue;
    }
    // Only the second generation can stand in for twice-interpolating resizes, by two passes.
    if (!march.IsV31Family() || resize->intermediate_result_type_ != 1) {
      RefuseByRuleAsError(SupportRuleId::kRoiResizeIntermediateType, "Unsupport Roiresize intermediate result type");
    }
    QXDK_WARN(resize->name, " will be split into two roiresize layers, single interpolation is recommended.");
    if (resize->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    const std::shared_ptr<Tensor> x = resize->inputs[0];
    Tensor* y = resize->OutputAt();
    const T4<uint32_t> x_dims = x->GetRealDim();
    const T4<uint32_t> y_dims = y->GetRealDim();
    std::shared_ptr<Tensor> medium = x->Clone();
    medium->DetachFromParent();
    medium->name = resize->name + "medium";
    medium->SetRealDim(T4<uint32_t>(x_dims.n, x_dims.h, y_dims.w, x_dims.c));
    medium->ResetFeatureType();
    medium->SetTensorType(kTensorFeature);
    medium->SetShift(0);

    const HwPair<int32_t>& coord = resize->resizing_roi_coord_with_decimal_;
    const HwPair<int32_t>& size = resize->resizing_roi_size_;
    const HwPair<int32_t>& step = resize->step_with_decimal_;
    const HwPair<int32_t>& bits = resize->step_decimal_bit_num_;
    // Each half resizes one axis; the other axis steps by exactly one pixel.
    auto across_w = std::make_shared<RoiResizeInst>(resize->name + "_w", x, medium, HwPair<int32_t>{0, coord[1]},
                                                    HwPair<int32_t>{static_cast<int32_t>(x_dims.h), size[1]},
                                                    HwPair<int32_t>{1 << bits[0], step[1]}, bits, resize->pad_mode_, 2);
    auto across_h =
        std::make_shared<RoiResizeInst>(resize->name + "_h", medium, resize->outputs[0], HwPair<int32_t>{coord[0], 0},
                                        HwPair<int32_t>{size[0], static_cast<int32_t>(y_dims.w)},
                                        HwPair<int32_t>{step[0], 1 << bits[1]}, bits, resize->pad_mode_, 2);
    for (RoiResizeInst* half : {across_w.get(), across_h.get()}) {
      half->interpolate_with_rounding_ = false;
      // A nearest resize picks along each axis; halves that blended would give other values.
      half->interpolation_mode_ = resize->interpolation_mode_;
      half->interpolation_weight_bit_num_ = resize->interpolation_weight_bit_num_;
      half->SetOriginalInst(OriginOf(*resize));
    }
    rebuilt.push_back(std::move(across_w));
    rebuilt.push_back(std::move(across_h));
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(rebuilt);
}

// The first generation's resizer takes a map 4 channels at a time where the channel step of the
// tile it reads passes its 9-bit field, which a 16W16C output cannot be written in: its layer
// groups cut the maps it reads from DDR into the regions it reads, well inside that bound.
void LimitFirstGenerationResizeInputs(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  if (march != kMarchQ7 && march != kMarchQ7A) return;
  for (const auto& inst : pm.insts_) {
    if (AsRoiResize(*inst) == nullptr || inst->GetInputNumber() != 1) continue;
    Tensor* x = inst->inputs[0]->GetParentOrSelf();
    if (!x->IsFeature() || x->attributes->input_source != kInputFromDdr) continue;
    x->attributes->limit_input_size = true;
  }
}

// The second generation's resizer gives the samples past its input's last row (column) from the
// padding beyond the edge it reads, as it does those before its first: a resize whose samples all
// lie past the input along an axis (its first sample there, stepping forward) reads that edge.
void ReadEdgePastEndOnTheSecondGeneration(PassManager& pm) {
  if (!pm.march_config_->IsV31Family()) return;
  for (const auto& inst : pm.insts_) {
    RoiResizeInst* resize = AsRoiResize(*inst);
    if (resize == nullptr || resize->GetInputNumber() != 1) continue;
    const T4<uint32_t>& in = resize->inputs[0]->GetRealDim();
    const int64_t extent[2] = {in.h, in.w};
    for (uint32_t d = 0; d < 2; ++d) {
      const int64_t first = resize->resizing_roi_coord_with_decimal_[d];
      const int64_t step = resize->step_with_decimal_[d];
      // A mark of how the unit reads, not a change of the graph.
      if (step >= 0 && first >= (extent[d] << resize->step_decimal_bit_num_[d])) resize->reads_edge_past_end_ = true;
    }
  }
}

}  // namespace

void PassPreProcessRoiResize::Run(PassManager& pm) {
  ClearRoiResizeCalibrationStep(pm);
  SetStepsInMarchDecimalBits(pm);
  PadNegativeRoiResizeCoords(pm);
  PadRoiResizeReachPastEnd(pm);
  SplitRoiResizeByIntermediateType(pm);
  LimitFirstGenerationResizeInputs(pm);
  ReadEdgePastEndOnTheSecondGeneration(pm);
}

}  // namespace qxdk::pass
