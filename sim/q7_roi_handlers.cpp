// The first generation's fetch of a column window of a feature between SRAM areas.
#include "sim/q7_roi_handlers.h"

#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/q7/q7_cost_records.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"
#include "runtime/element_type.h"
#include "runtime/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

uint32_t FieldOf(const BInst& inst, size_t index) {
  const auto* family = dynamic_cast<const isa::Q7FamilyBInst*>(&inst);
  QXDK_CHECK(family != nullptr, "");
  return family->GetFieldValue(index);
}

namespace feature_addr {
constexpr size_t kOutputOffset = 0, kInputOffset = 1, kOutputCountM1 = 2, kInputCountM1 = 3, kOutputGroup = 4,
                 kOutputRow = 5, kInputGroup = 6, kInputRow = 7;
}
namespace set_fetch_roi {
constexpr size_t kBlocksM1 = 0, kReserved = 1, kWidthM1 = 2, kLeft = 3, kHeightM1 = 4;
}
namespace fetch_roi {
constexpr size_t kNoOverlap = 0, kVariant = 1, kOutRowStride = 2, kOutGroupStride = 3, kInRowStride = 4,
                 kInGroupStride = 5;
}

}  // namespace

SramAccessResult AccessQ7Feature(Q7Q7ASimulator& simulator, const Q7FeaturePlace& place, uint8_t* bytes, bool read) {
  const MarchConfig& config = simulator.march_config();
  const T4<uint32_t> block = GetLayoutBlockShape(place.layout);
  const uint32_t step = config.GetBlockSizeInWords(place.layout, 8);
  const SramRange range = MakeQ7SramRange(step, config.slice_height, 4 * place.start_group, place.group_count);
  const SramPosition start(static_cast<int32_t>(range.slice_id + step * place.block_offset),
                           static_cast<int32_t>(place.row));
  const auto consecutive = CheckedCast<uint32_t>(uint64_t{block.reduceMultiply()} * place.aligned.w / block.w);
  const std::vector<uint32_t> counts = {place.aligned.c / block.c, place.aligned.h};
  const std::vector<uint32_t> strides = {place.group_stride, place.row_stride};
  if (read) return simulator.sram_model.Read(bytes, range, start, consecutive, counts, strides, 1);
  return simulator.sram_model.Write(bytes, range, start, consecutive, counts, strides, 1);
}

void RunFetchRoi(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kFetchRoi});
  const std::shared_ptr<const BInst> addr = simulator.TakePendingSetFeatureAddr();
  const std::shared_ptr<const BInst> roi = simulator.TakeSetting(static_cast<uint32_t>(isa::Q7Opcode::kSetFetchRoi));
  TQFBase& timing = *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
  const TQFBase costs = MakeQ7FetchRoiTqf(simulator.march_config(), *roi, *inst);
  timing.cost = costs.cost;
  timing.second_cost = costs.second_cost;
  timing.name = "fetch roi";
  if (simulator.run_functional == 0) return;

  const uint32_t layout = FieldOf(*inst, fetch_roi::kVariant) != 0 ? LAYOUT_NHCW_16W16C : LAYOUT_NHCW_8W4C;
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  if (FieldOf(*roi, set_fetch_roi::kReserved) != 0) QXDK_INTERNAL_ERROR("");
  const uint32_t channels = block.c * (FieldOf(*roi, set_fetch_roi::kBlocksM1) + 1);
  const uint32_t height = FieldOf(*roi, set_fetch_roi::kHeightM1) + 1;
  const uint32_t width = FieldOf(*roi, set_fetch_roi::kWidthM1) + 1;
  const uint32_t left = FieldOf(*roi, set_fetch_roi::kLeft);
  const T4<uint32_t> in_shape(1, height, width + left, channels);
  const T4<uint32_t> out_shape(1, height, width, channels);

  Q7FeaturePlace in;
  in.layout = layout;
  in.aligned = in_shape.AlignCeil(block);
  in.start_group = FieldOf(*addr, feature_addr::kInputGroup);
  in.group_count = FieldOf(*addr, feature_addr::kInputCountM1) + 1;
  in.block_offset = FieldOf(*addr, feature_addr::kInputOffset);
  in.row = FieldOf(*addr, feature_addr::kInputRow);
  in.group_stride = FieldOf(*inst, fetch_roi::kInGroupStride);
  in.row_stride = FieldOf(*inst, fetch_roi::kInRowStride);
  std::vector<uint8_t> in_laid(in.aligned.reduceMultiply());
  const SramAccessResult read = AccessQ7Feature(simulator, in, in_laid.data(), true);
  ReportSramAccessError(simulator, read, "input");
  std::vector<int8_t> in_native(in_laid.size());
  if (SimConvertLayoutToNative(in_native.data(), in_laid.data(), layout, ELEMENT_TYPE_INT8, in.aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }

  Q7FeaturePlace out;
  out.layout = layout;
  out.aligned = out_shape.AlignCeil(block);
  // The window [left, left + width) of every row, zero-padded to whole blocks.
  std::vector<int8_t> out_native(out.aligned.reduceMultiply(), 0);
  for (uint32_t h = 0; h < height; ++h) {
    for (uint32_t w = 0; w < width; ++w) {
      for (uint32_t c = 0; c < channels; ++c) {
        out_native[(size_t{h} * out.aligned.w + w) * out.aligned.c + c] =
            in_native[(size_t{h} * in.aligned.w + left + w) * in.aligned.c + c];
      }
    }
  }
  std::vector<uint8_t> out_laid(out_native.size());
  if (SimConvertLayout(out_laid.data(), layout, out_native.data(), ELEMENT_TYPE_INT8, out.aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }
  out.start_group = FieldOf(*addr, feature_addr::kOutputGroup);
  out.group_count = FieldOf(*addr, feature_addr::kOutputCountM1) + 1;
  out.block_offset = FieldOf(*addr, feature_addr::kOutputOffset);
  out.row = FieldOf(*addr, feature_addr::kOutputRow);
  out.group_stride = FieldOf(*inst, fetch_roi::kOutGroupStride);
  out.row_stride = FieldOf(*inst, fetch_roi::kOutRowStride);
  const SramAccessResult written = AccessQ7Feature(simulator, out, out_laid.data(), false);
  ReportSramAccessError(simulator, written, "output");

  if (FieldOf(*inst, fetch_roi::kNoOverlap) == 1) {
    CheckSramAccessConflicts(simulator, {&read, &written}, {"input", "output"}, {});
  }
  record.accesses.push_back(ToUsageMask(read));
  record.accesses.push_back(ToUsageMask(written));
}

}  // namespace qxdk
