// The second generation's lowering of CONCAT_SPLIT in SRAM: one slice fill per input part that
// the written region meets (exactly one for a split), each copying its box into the output in
// place, through a buffer view that stands for the output's earlier content.
#include "march/v31_concat_split.h"

#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

bool OneOf(uint32_t value, std::initializer_list<uint32_t> values) {
  for (const uint32_t v : values) {
    if (v == value) return true;
  }
  return false;
}

// The reference extent of the Inst's written region: the region less the margins recorded with
// it. None when nothing of it is left.
std::optional<Roi> ReferenceExtent(const Inst& inst, const Roi& written) {
  Roi reference(written.coord + inst.written_margin_begin, T4<uint32_t>());
  for (uint32_t d = 0; d < 4; ++d) {
    const int64_t size =
        static_cast<int64_t>(written.size.dim(d)) - inst.written_margin_begin.dim(d) - inst.written_margin_end.dim(d);
    if (size <= 0) return std::nullopt;
    reference.size.dim(d) = static_cast<uint32_t>(size);
  }
  return reference;
}

std::shared_ptr<Tensor> SharedRoot(const std::shared_ptr<Tensor>& tensor) {
  return tensor->IsRoot() ? tensor : tensor->parent_tensor;
}

const T4<int32_t> kUnitStep(1, 1, 1, 1);

InstList LowerSplit(const ConcatSplitInst& split, const Roi& written, const std::optional<Roi>& reference,
                    int32_t work_mode) {
  if (split.GetInputNumber() != 1) QXDK_INTERNAL_ERROR("split input number must be 1");
  if (split.GetOutputNumber() != 1) {
    QXDK_INTERNAL_ERROR("split output number must be 1 here, IR should be split before here");
  }
  // Nothing of the output is to be written: the split stays as it is, as a concatenation whose
  // parts all miss the reference extent does.
  if (!reference) return {};
  const std::shared_ptr<Tensor>& in = split.inputs[0];
  const std::shared_ptr<Tensor>& out = split.outputs[0];
  const uint32_t axis = static_cast<uint32_t>(split.direction);
  if (split.direction < 0 || axis > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", split.direction);
  T4<int32_t> offset(0, 0, 0, 0);
  if (split.fixed_offset != std::numeric_limits<int32_t>::max()) offset.dim(axis) = split.fixed_offset;

  std::shared_ptr<Tensor> buffer = out->Clone();
  buffer->DetachFromParent();
  buffer->name = "BF_" + out->name;

  const T4<int32_t> begin = written.coord + offset;
  auto fill = MakeSliceFillInst("SPLIT_" + split.name, {in, buffer}, {out}, begin, begin + written.size, kUnitStep,
                                written.coord, written.OuterEndCoord(), kUnitStep);
  fill->SetOutputWrittenRoi(written, *reference);
  fill->work_mode_ = work_mode;
  return {fill};
}

InstList LowerConcat(const ConcatSplitInst& concat, const Roi& written, const std::optional<Roi>& reference,
                     int32_t work_mode) {
  if (concat.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR("concat output number must be 1");
  const std::shared_ptr<Tensor>& out = concat.outputs[0];
  const std::shared_ptr<Tensor> root = SharedRoot(out);
  std::shared_ptr<Tensor> buffer = root->Clone();
  buffer->DetachFromParent();
  buffer->ResetFeatureType();
  buffer->name = "BF_" + buffer->name;

  InstList result;
  T4<int32_t> cur(0, 0, 0, 0);
  for (uint32_t i = 0; i < concat.GetInputNumber(); ++i) {
    const std::shared_ptr<Tensor>& in = concat.inputs[i];
    const Tensor* in_root = in->GetParentOrSelf();
    if (in_root->attributes->real_dim_mapper.empty()) FailRealDimNotSetInV31Config();
    const T4<uint32_t> part_dims = in_root->GetRealDim();
    const Roi part(cur, part_dims);
    const auto advance = [&] {
      if (concat.direction < 0 || concat.direction > 3) {
        QXDK_INTERNAL_ERROR("invalid index for direction ", concat.direction);
      }
      const auto axis = static_cast<uint32_t>(concat.direction);
      cur.dim(axis) += static_cast<int32_t>(part_dims.dim(axis));
    };
    // Each part moves the start of the next one, whether the written region meets it or not.
    const Roi a = written.Empty() || part.Empty() ? Roi() : written.Intersect(part);
    if (a.Empty() || !reference) {
      advance();
      continue;
    }
    const Roi b = a.Intersect(*reference);
    if (b.Empty()) {
      advance();
      continue;
    }
    const T4<int32_t> in_begin = a.coord - cur;
    advance();

    if (root->attributes->real_dim_mapper.empty()) FailRealDimNotSetInV31Config();
    std::shared_ptr<Tensor> view = buffer->CreateChild(Roi(out->root_offset, out->GetRealDim()));
    view->SetAlignedDim(out->GetAlignedDim());
    view->name = "BF" + std::to_string(i) + "_" + out->name;
    view->sram_range = out->sram_range;
    view->sram_position = out->sram_position;

    auto fill = MakeSliceFillInst("CONCAT" + std::to_string(i) + "_" + concat.name, {in, view}, {out}, in_begin,
                                  in_begin + a.size, kUnitStep, a.coord, a.OuterEndCoord(), kUnitStep);
    fill->SetOutputWrittenRoi(a, b);
    fill->work_mode_ = work_mode;
    result.push_back(std::move(fill));
  }
  return result;
}

}  // namespace

int32_t GetConcatSplitWorkMode(const V31Config& config, const T4<uint32_t>& block) {
  const bool v31 = config.march == kMarchV31;
  const bool v3e = config.march == kMarchV3E;
  const bool v3s = config.march == kMarchV3S;
  const T4<uint32_t>& b = block;
  // Each shape the hardware knows has a mode on some marches only; on the others it is a broken
  // layout choice, not a model the user can fix.
  const auto mode_on = [](bool supported, int32_t mode) -> int32_t {
    if (!supported) QXDK_INTERNAL_ERROR();
    return mode;
  };
  if (b.n == 1 && b.h == 2 && b.w == 16 && OneOf(b.c, {2, 4, 8, 16})) return mode_on(v31, 6);
  if (b.n == 1 && b.h == 2 && b.w == 8 && OneOf(b.c, {2, 4, 8, 16})) return mode_on(v3e, 6);
  if (b.n == 1 && b.h == 1 && b.w == 1 && b.c == 512) return mode_on(v31 || v3s, 4);
  if (b.n == 1 && b.h == 1 && b.w == 1 && OneOf(b.c, {32, 64, 128, 256})) return mode_on(false, 0);
  if (b.n == 1 && b.h == 1 && b.c == 1 && OneOf(b.w, {64, 128, 256})) return mode_on(v31 || v3e || v3s, 5);
  if (b.n == 1 && b.h == 1 && b.c == 1 && b.w == 32) return mode_on(v3e || v3s, 5);
  if (b.n == 1 && b.h == 1 && b.c == 1 && b.w == 512) return mode_on(v31 || v3s, 5);
  ReportErrorAndExit("unknown concat&split layout");
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformConcatSplit(const V31Config& config,
                                                                   const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != CONCAT_SPLIT) QXDK_INTERNAL_ERROR("need a concat_split");
  if (inst->GetViewMode()) return {};
  const auto& concat_split = dynamic_cast<const ConcatSplitInst&>(*inst);
  if (concat_split.extra_inputs_mode != 0) QXDK_INTERNAL_ERROR("v31 concat split support normal work mode");
  const Roi written = inst->GetOutputWrittenRoi();
  const std::optional<Roi> reference = ReferenceExtent(*inst, written);
  const int32_t work_mode = GetConcatSplitWorkMode(config, GetLayoutBlockShape(inst->outputs.at(0)->GetLayout()));
  if (inst->GetInputNumber() < 2) return LowerSplit(concat_split, written, reference, work_mode);
  return LowerConcat(concat_split, written, reference, work_mode);
}

}  // namespace qxdk
