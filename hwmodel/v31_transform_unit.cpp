// The second-generation transform unit: strided copies, constant fills and layout-series
// changes between its input and output in SRAM.
#include "hwmodel/v31_transform_unit.h"

#include <algorithm>
#include <map>

#include "common/report.h"
#include "hwmodel/dsu_compute.h"
#include "hwmodel/feature_access.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/simulator.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/v31_modules.h"
#include "hwmodel/v31_unit_support.h"
#include "inst/tensor_data.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"

namespace qxdk {

const TransformModeInfo& GetTransformModeInfo(uint32_t mode) {
  static const std::map<uint32_t, TransformModeInfo> kModes = {
      {0, {0, 0, {4, 8, 16, 32}}}, {1, {1, 1, {4, 8, 16, 32}}}, {2, {4, 4, {4, 8, 16, 32}}},
      {3, {0, 0, {4, 8, 16, 32}}}, {4, {0, 3, {8, 16, 32}}},    {5, {3, 0, {8, 16, 32}}},
      {6, {0, 4, {8, 16, 32}}},    {9, {4, 0, {8, 16, 32}}},    {12, {0, 1, {4, 8}}},
      {13, {1, 0, {4, 8}}},        {14, {0, 2, {8}}},           {15, {2, 0, {8}}},
  };
  const auto it = kModes.find(mode);
  if (it == kModes.end()) QXDK_INTERNAL_ERROR("invalid transform mode");
  return it->second;
}

T4<uint32_t> AlignToWords(const T4<uint32_t>& extent, uint32_t series, uint32_t bits) {
  QXDK_CHECK(bits == 4 || bits == 8 || bits == 16 || bits == 32);
  if (series > 4) QXDK_INTERNAL_ERROR("invalid layout series ", series);
  if (series == 1) return extent.AlignCeil({1, 1, 2, 64 / (2 * bits)});
  if (series == 4) return extent.AlignCeil({1, 1, 64 / bits, 1});
  return extent.AlignCeil({1, 1, 1, 64 / bits});
}

namespace {

// The output region of a copy or fill: from the output offsets, spaced by the gaps.
void PlanOutput(const isa::V31Transform& t, const T4<uint32_t>& extent, uint32_t out_offset_w, TransformPlan* plan) {
  const uint32_t gap_h = t.GetFoutStepHMinus1();
  const uint32_t gap_w = t.GetFoutStepWMinus1();
  plan->output = Roi({0, static_cast<int32_t>(t.GetFoutStartH()), static_cast<int32_t>(out_offset_w), 0},
                     {extent.n, (extent.h - 1) * (gap_h + 1) + 1, (extent.w - 1) * (gap_w + 1) + 1, extent.c});
  plan->output_steps = {1, gap_h + 1, gap_w + 1, 1};
}

bool InsideFirstBlock(uint32_t offset_h, uint32_t offset_w, const T4<uint32_t>& block) {
  return offset_h < block.h && offset_w < block.w;
}

}  // namespace

TransformPlan PlanStridedCopy(const isa::V31Transform& t, uint32_t mode, const T4<uint32_t>& extent,
                              const T4<uint32_t>& block, uint32_t bits) {
  const uint32_t step_h = t.GetFinStepH();
  const uint32_t step_w = t.GetFinStepW();
  const uint32_t in_offset_h = t.GetFinStartH();
  const uint32_t in_offset_w = t.GetFinStartW();
  const uint32_t out_offset_h = t.GetFoutStartH();
  const uint32_t out_offset_w = mode == 2 ? t.GetFoutStartW() * (64 / bits) : t.GetFoutStartW();
  TransformPlan plan;
  plan.input = Roi({0, static_cast<int32_t>(in_offset_h), static_cast<int32_t>(in_offset_w), 0},
                   {extent.n, step_h * (extent.h - 1) + 1, step_w * (extent.w - 1) + 1, extent.c});
  plan.input_steps = {1, step_h, step_w, 1};
  PlanOutput(t, extent, out_offset_w, &plan);
  if (block.n == 0 || block.h == 0 || block.w == 0 || block.c == 0) AbortInstructionError();
  if (!InsideFirstBlock(in_offset_h, in_offset_w, block) || !InsideFirstBlock(out_offset_h, out_offset_w, block)) {
    AbortInstructionError();
  }
  const bool gap = t.GetFoutStepHMinus1() != 0 || t.GetFoutStepWMinus1() != 0;
  if (gap) {
    if (step_h != 1 || step_w != 1) AbortInstructionError();
  } else if (step_h != 1 || step_w != 1) {
    if (in_offset_h > 1 || in_offset_w > 1 || out_offset_h > 1 || out_offset_w > 1) AbortInstructionError();
  }
  if (mode == 1 && out_offset_w % 2 != 0) AbortInstructionError();
  return plan;
}

TransformPlan PlanTransformFill(const isa::V31Transform& t, const T4<uint32_t>& extent, const T4<uint32_t>& block) {
  TransformPlan plan;
  plan.input = Roi({0, 0, 0, 0}, extent);
  plan.input_steps = {1, 1, 1, 1};
  PlanOutput(t, extent, t.GetFoutStartW(), &plan);
  const uint32_t offset_h = t.GetFoutStartH();
  const uint32_t offset_w = t.GetFoutStartW();
  if (!InsideFirstBlock(offset_h, offset_w, block)) AbortInstructionError();
  const bool gap = t.GetFoutStepHMinus1() != 0 || t.GetFoutStepWMinus1() != 0;
  if (gap && (offset_h > 1 || offset_w > 1)) AbortInstructionError();
  return plan;
}

int32_t TransformFillValue(int32_t constant, uint32_t bits) {
  switch (bits) {
    case 4:
      return static_cast<int32_t>(static_cast<uint32_t>(constant) << 28) >> 28;
    case 8:
      return static_cast<int8_t>(constant);
    case 16:
      return static_cast<int16_t>(constant);
    default:
      return constant;
  }
}

SeriesChangePadding GetSeriesChangePadding(uint32_t mode, uint32_t march_code, uint32_t bits,
                                           const T4<uint32_t>& output_block) {
  // The march as the checks below name it.
  struct March {
    uint32_t code;
    bool IsV31() const { return code == kMarchV31; }
  };
  const March march{march_code};
  const auto GetConfig = [&march] { return &march; };
  SeriesChangePadding padding;
  T4<uint32_t>& pad_alignment = padding.alignment;
  if (mode == 4) {
    if (march_code == kMarchV31) {
      pad_alignment.c = output_block.c / 2;
      padding.align_modes.c = 2;
    } else if (march_code != kMarchV3E) {
      QXDK_INTERNAL_ERROR("not v31e, must be v31");
    }
  } else if (mode == 5) {
    pad_alignment.h = output_block.h / 2;
    QXDK_ASSERT(pad_alignment.h == 1U);
    padding.align_modes.h = 2;
  } else if (mode == 6 && bits == 8) {
    if (march_code != kMarchV31 && march_code != kMarchV3E) QXDK_INTERNAL_ERROR("should add new v31 march?");
    pad_alignment.w = output_block.w / 2;
    QXDK_ASSERT(pad_alignment.w == (GetConfig()->IsV31() ? 128U : 64U));
    padding.align_modes.w = 2;
  }
  if (!(pad_alignment <= output_block)) {
    QXDK_INTERNAL_ERROR("padded alignment should not exceed fout block alignment");
  }
  return padding;
}

// ---- The unit ----

namespace {

// The transform writes whole regions in N and keeps SRAM contents in the rest of a block.
const T4<uint32_t> kTransformAlignModes{0, 2, 2, 2};

uint32_t WidthCode(const isa::V31TensorRange& range) { return static_cast<uint32_t>(range.GetElementType()); }

// The merge of a strided copy or fill at one element width, then its write.
template <typename T>
void MergeAndWrite(V31TransformModule& unit, const TransformPlan& plan, const std::vector<FeatureValue<T>>& input,
                   uint32_t series, uint32_t bits, bool align_to_words) {
  const T4<uint32_t> origin = plan.output.coord.ToUnsigned();
  const T4<uint32_t>& out_dim = plan.output.size;
  const std::vector<FeatureValue<T>> old =
      V31ReadFeatureUnaligned<T>(unit, kDoNotRecordStream, out_dim, series, unit.fout_range, unit.fout_stride, origin);
  const T4<uint32_t>& in_dim = plan.input.size;
  std::vector<FeatureValue<T>> merged = SliceFill<FeatureValue<T>>(
      input, in_dim, {0, 0, 0, 0}, in_dim, plan.input_steps, old, out_dim, {0, 0, 0, 0}, out_dim, plan.output_steps);
  T4<uint32_t> write_dim = out_dim;
  if (align_to_words) {
    const T4<uint32_t> aligned = AlignToWords(out_dim, series, bits);
    if (!(aligned == out_dim)) {
      std::vector<FeatureValue<T>> padded(aligned.reduceMultiply());
      SetRoiData(padded, merged, aligned, Roi({0, 0, 0, 0}, out_dim));
      merged = std::move(padded);
      write_dim = aligned;
    }
  }
  WriteFeatureToSram<T>(unit, "fout", write_dim, series, unit.fout_range, unit.fout_stride, merged,
                        kTransformAlignModes, origin);
}

template <typename T>
void CopyAtWidth(V31TransformModule& unit, const TransformPlan& plan, uint32_t series, uint32_t bits) {
  const std::vector<FeatureValue<T>> input = V31ReadFeatureUnaligned<T>(
      unit, "fin", plan.input.size, series, unit.fin_range, unit.fin_stride, plan.input.coord.ToUnsigned());
  MergeAndWrite<T>(unit, plan, input, series, bits, true);
}

template <typename T>
void FillAtWidth(V31TransformModule& unit, const TransformPlan& plan, uint32_t bits) {
  const auto value = static_cast<FeatureValue<T>>(TransformFillValue(unit.pad_const.GetConstantValue(), bits));
  const std::vector<FeatureValue<T>> input(plan.input.size.reduceMultiply(), value);
  MergeAndWrite<T>(unit, plan, input, 0, bits, false);
}

template <typename T>
void ChangeSeriesAtWidth(V31TransformModule& unit, const T4<uint32_t>& extent, const SeriesChangePadding& padding,
                         const TransformModeInfo& info) {
  const T4<uint32_t> padded = extent.AlignCeil(padding.alignment);
  std::vector<FeatureValue<T>> data =
      V31ReadFeatureUnaligned<T>(unit, "fin", extent, info.input_series, unit.fin_range, unit.fin_stride, {0, 0, 0, 0});
  if (!(padded == extent)) {
    std::vector<FeatureValue<T>> buffer(padded.reduceMultiply());
    SetRoiData(buffer, data, padded, Roi({0, 0, 0, 0}, extent));
    data = std::move(buffer);
  }
  WriteFeatureToSram<T>(unit, "fout", padded, info.output_series, unit.fout_range, unit.fout_stride, data,
                        padding.align_modes, {0, 0, 0, 0});
}

}  // namespace

void V31TransformModule::Execute() {
  AddSramReadRecords({"fin"});
  AddSramAccessRecords({"fout"}, false);
  if (transform.GetInPlace()) AllowStreamOverlap("fin", *this, "fout");
  const auto mode = static_cast<uint32_t>(transform.GetTransformMode());
  (void)GetTransformModeInfo(mode);
  if (mode <= 2) {
    StridedCopy();
  } else if (mode == 3) {
    Fill();
  } else {
    ChangeSeries(mode);
  }
}

void V31TransformModule::StridedCopy() {
  const auto mode = static_cast<uint32_t>(transform.GetTransformMode());
  const uint32_t series = GetTransformModeInfo(mode).input_series;
  if (transform.GetFinStepH() > 2 || transform.GetFinStepW() > 2 || WidthCode(fout_range) != WidthCode(fin_range)) {
    AbortInstructionError();
  }
  const uint32_t type = GetHardwareBitWidthIndex(*this, fin_range, {4, 8, 16, 32});
  const uint32_t bits = ElementTypeBits(type);
  const T4<uint32_t> block = GetLayoutBlockShapeForType(owner->march_config(), series, type);
  const T4<uint32_t> extent =
      T4<uint32_t>(GetRepeatCount(), fout_size.GetSizeH() + 1, fout_size.GetSizeW() + 1, fout_size.GetSizeC() + 1)
          .AlignCeil({std::max(block.n, 1U), 1, 1, std::max(block.c, 1U)});
  const TransformPlan plan = PlanStridedCopy(transform, mode, extent, block, bits);
  switch (type) {
    case 13:
      CopyAtWidth<int4>(*this, plan, series, bits);
      break;
    case 1:
      CopyAtWidth<int8_t>(*this, plan, series, bits);
      break;
    case 2:
      CopyAtWidth<int16_t>(*this, plan, series, bits);
      break;
    case 3:
      CopyAtWidth<int32_t>(*this, plan, series, bits);
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
}

void V31TransformModule::Fill() {
  sram_access_records.erase("fin");
  if (WidthCode(fout_range) != WidthCode(fin_range)) AbortInstructionError();
  const uint32_t type = GetHardwareBitWidthIndex(*this, fout_range, {4, 8, 16, 32});
  const uint32_t bits = ElementTypeBits(type);
  const T4<uint32_t> block = GetLayoutBlockShapeForType(owner->march_config(), 0, type);
  const T4<uint32_t> extent =
      T4<uint32_t>(GetRepeatCount(), fout_size.GetSizeH() + 1, fout_size.GetSizeW() + 1, fout_size.GetSizeC() + 1)
          .AlignCeil({std::max(block.n, 1U), 1, 1, std::max(block.c, 1U)});
  const TransformPlan plan = PlanTransformFill(transform, extent, block);
  switch (type) {
    case 13:
      FillAtWidth<int4>(*this, plan, bits);
      break;
    case 1:
      FillAtWidth<int8_t>(*this, plan, bits);
      break;
    case 2:
      FillAtWidth<int16_t>(*this, plan, bits);
      break;
    case 3:
      FillAtWidth<int32_t>(*this, plan, bits);
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
}

void V31TransformModule::ChangeSeries(uint32_t mode) {
  const TransformModeInfo& info = GetTransformModeInfo(mode);
  const isa::V31Transform& t = transform;
  if (t.GetFinStartH() != 0 || t.GetFinStartW() != 0 || t.GetFoutStartH() != 0 || t.GetFoutStartW() != 0 ||
      t.GetFinStepH() != 1 || t.GetFinStepW() != 1 || t.GetFoutStepHMinus1() != 0 || t.GetFoutStepWMinus1() != 0 ||
      WidthCode(fout_range) != WidthCode(fin_range)) {
    AbortInstructionError();
  }
  const uint32_t type = GetHardwareBitWidthIndex(*this, fin_range, info.widths);
  const uint32_t bits = ElementTypeBits(type);
  const MarchConfig& config = owner->march_config();
  (void)GetLayoutBlockShapeForType(config, info.input_series, type);
  const T4<uint32_t> output_block = GetLayoutBlockShapeForType(config, info.output_series, type);
  const SeriesChangePadding padding = GetSeriesChangePadding(mode, config.march, bits, output_block);
  const T4<uint32_t> extent(GetRepeatCount(), fout_size.GetSizeH() + 1, fout_size.GetSizeW() + 1,
                            fout_size.GetSizeC() + 1);
  switch (type) {
    case 13:
      ChangeSeriesAtWidth<int4>(*this, extent, padding, info);
      break;
    case 1:
      ChangeSeriesAtWidth<int8_t>(*this, extent, padding, info);
      break;
    case 2:
      ChangeSeriesAtWidth<int16_t>(*this, extent, padding, info);
      break;
    case 3:
      ChangeSeriesAtWidth<int32_t>(*this, extent, padding, info);
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
}

}  // namespace qxdk
