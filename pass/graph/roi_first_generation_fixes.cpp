// First-generation ROI fixes: the fractional bits and element type of FPN legacy ROI lists, and
// the Q7A workaround for ROI resizes and edge pads that write one to four columns beyond the
// data they read.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "march/interface/support_rules.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

template <typename Class>
Class* As(Inst& inst, int32_t type) {
  if (inst.GetType() != type) return nullptr;
  auto* typed = dynamic_cast<Class*>(&inst);
  if (typed == nullptr) QXDK_INTERNAL_ERROR();
  return typed;
}

Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

bool IsWrittenByPostProcess(const Tensor& tensor) {
  const uint32_t kind = tensor.attributes->output_kind;
  return kind == 2 || kind == 3 || kind == 4 || kind == 6;
}

// The hardware reads this many columns past the data correctly.
constexpr int64_t kSafeOverrun = 5;
// The Q7A resizer's steps carry 8 decimal bits.
constexpr int64_t kQ7AStepOne = 256;

// The extra output width that makes a ROI resize overrun its data by at least kSafeOverrun
// columns; 0 when it needs none.
int64_t RoiResizeExtraWidth(const RoiResizeInst& resize) {
  const int64_t out_w = resize.OutputAt()->GetRealDim().w;
  const std::vector<Roi> read = resize.InferInputRoisBackward({resize.GetOutputWrittenRoi()});
  const Tensor& in = *resize.InputAt(0);
  const Roi clipped = read.at(0).Intersect(Roi(T4<int32_t>(0, 0, 0, 0), in.GetRealDim()));
  const int64_t step = std::abs(int64_t{resize.step_with_decimal_[1]});
  if (step == 0) return 0;
  // The output columns that the data read covers.
  const int64_t covered = (int64_t{clipped.size.w} * kQ7AStepOne + step - 1) / step;
  if (out_w <= covered || out_w - (kSafeOverrun - 1) > covered) return 0;
  const int64_t extra = covered - out_w + kSafeOverrun;
  if (extra <= 0) QXDK_INTERNAL_ERROR();
  return extra;
}

// The same for an edge pad, whose end pad on W grows to kSafeOverrun.
int64_t EdgePadExtraWidth(PadInst& pad) {
  if (pad.pad_mode_ != 1) return 0;
  uint32_t& end_w = pad.pad_after_.at(2);
  if (end_w < 1 || end_w > kSafeOverrun - 1) return 0;
  const int64_t extra = kSafeOverrun - end_w;
  end_w = kSafeOverrun;
  return extra;
}

T4<int32_t> Signed(const T4<uint32_t>& dims) { return T4<int32_t>::FromUint64(dims.n, dims.h, dims.w, dims.c); }

// Makes `inst` write `extra` more columns into a new tensor and copies its old output back out of
// it with a slice fill; returns the slice fill.
std::shared_ptr<SliceFillInst> WidenOutput(Inst& inst, int64_t extra) {
  const std::shared_ptr<Tensor> y = inst.outputs.at(0);
  const T4<uint32_t> y_dims = y->GetRealDim();
  std::shared_ptr<Tensor> wide = y->Clone();
  wide->DetachFromParent();
  wide->ResetFeatureType();
  if (!wide->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  // The DDR layout of a model output stays with the output: the wide copy is an intermediate
  // laid out as the march lays out its own features.
  wide->ResetReducedAlignment();
  wide->attributes->alternate_reduced_alignment = false;
  wide->attributes->located_region = 4;
  wide->SetRealDim(T4<uint32_t>::FromInt64(y_dims.n, y_dims.h, int64_t{y_dims.w} + extra, y_dims.c));
  const T4<uint32_t> block = wide->GetAlignmentDim();
  wide->SetAlignedDim(wide->GetRealDim().AlignCeil(block));
  wide->name = y->name + "_workaround";
  wide->SetDdrDim(wide->GetAlignedDim());
  const T4<uint32_t> wide_dims = wide->GetRealDim();

  inst.SetFirstOutput(wide);
  inst.SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), wide_dims), Inst::UnsetRoi());
  inst.name += "_workaround";

  const T4<int32_t> zero(0, 0, 0, 0);
  const T4<int32_t> one(1, 1, 1, 1);
  auto fill = MakeSliceFillInst(inst.name + "_workaround", {wide}, {y}, zero, Signed(wide_dims), one, zero,
                                Signed(y_dims), one);
  fill->SetOutputWrittenRoi(Roi(zero, y_dims), Inst::UnsetRoi());
  fill->SetOriginalInst(OriginOf(inst));
  fill->pe_number = inst.pe_number;
  fill->core_id = inst.core_id;
  fill->segment_id = inst.segment_id;
  fill->work_mode_ = 3;
  return fill;
}

}  // namespace

void PassHandleFpnRoiresizeLegacyRoi::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  const bool first_generation = march == kMarchQ7A || march == kMarchQ7;
  for (const auto& inst : pm.insts_) {
    auto* align = As<RoiAlignInst>(*inst, ROI_ALIGN);
    if (align == nullptr) continue;
    Tensor& rois = *align->inputs.at(align->inputs.size() - 1);
    // Post-process units write their ROI coordinates with 2 fractional bits.
    if (IsWrittenByPostProcess(rois) && align->attr_.roi_shift != 2) {
      align->attr_.roi_shift = 2;
      ++pm.num_changes_;
    }
    // The runtime of doraq-k317-03 computes every ROI align on the CPU, which has no form for the
    // FPN resize's hardware-format boxes: the run would fail at its first box.
    if (align->attr_.is_fpn_roiresize != 0 && pm.march_config_->requested_march == kMarchV3S) {
      RefuseByRule(SupportRuleId::kFpnRoiResizeWithoutGeneration, "layer \"", align->name,
                   "\": an FPN ROI resize reads its boxes only in code generated at run time, which the runtime of "
                   "doraq-k317-03 does not generate");
    }
    const bool legacy = (align->attr_.roi_flags & RoiAlignAttr::kLegacyRoi) != 0;
    if (align->attr_.is_fpn_roiresize == 0 || !legacy || !first_generation) continue;
    if (rois.GetElementType() == ELEMENT_TYPE_INT16) continue;
    if (!rois.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    rois.attributes->element_type = ELEMENT_TYPE_INT16;
    ++pm.num_changes_;
    QXDK_WARN("roialign layer \"", align->name,
              "\" roi input tensor element type is override as int16, velna hardware can only process int16 roi "
              "tensor.");
  }
}

void PassWorkAroundQ7ARoiResizeWrongResult::Run(PassManager& pm) {
  if (pm.march_config_->march != kMarchQ7A) return;
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (auto& inst : pm.insts_) {
    int64_t extra = 0;
    if (auto* resize = As<RoiResizeInst>(*inst, ROI_RESIZE)) {
      extra = RoiResizeExtraWidth(*resize);
    } else if (auto* pad = As<PadInst>(*inst, PAD_TENSOR)) {
      extra = EdgePadExtraWidth(*pad);
    }
    if (extra == 0) {
      rebuilt.push_back(std::move(inst));
      continue;
    }
    std::shared_ptr<SliceFillInst> fill = WidenOutput(*inst, extra);
    rebuilt.push_back(std::move(inst));
    rebuilt.push_back(std::move(fill));
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(rebuilt);
}

}  // namespace qxdk::pass
