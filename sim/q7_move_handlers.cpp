// The first generation's image fetch from the resizer and its reorder between blocked layouts and
// their space-to-depth forms.
#include "sim/q7_move_handlers.h"

#include <algorithm>
#include <array>
#include <cstring>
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
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7_resizer.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

uint32_t FieldOf(const BInst& inst, size_t index) {
  const auto* family = dynamic_cast<const isa::Q7FamilyBInst*>(&inst);
  QXDK_CHECK(family != nullptr, "");
  return family->GetFieldValue(index);
}

namespace fetch_image {
constexpr size_t kColour = 0, kSpaceToDepth = 1, kHeightM1 = 2, kWidthM1 = 3, kRow = 4, kGroup = 5;
}
namespace reorder {
constexpr size_t kBlockOffset = 0, kSlicesM1 = 1, kBlocksM1 = 2, kRow = 3, kGroup = 4, kVariant = 5, kDirection = 6;
}

void TakeCosts(TQFBase& timing, const TQFBase& costs) {
  timing.cost = costs.cost;
  timing.second_cost = costs.second_cost;
}

// (source, destination) by (variant != 0) + 2 x (direction != 0).
constexpr std::array<std::pair<uint32_t, uint32_t>, 4> kReorderPairs = {{
    {LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_8W4C},
    {LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_16W16C},
    {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D},
    {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D},
}};

}  // namespace

void RunFetchResizedImage(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  const bool colour = FieldOf(*inst, fetch_image::kColour) == 1;
  const T4<uint32_t> shape(1, FieldOf(*inst, fetch_image::kHeightM1) + 1, FieldOf(*inst, fetch_image::kWidthM1) + 1,
                           colour ? 3 : 1);
  if (shape.w % 16 != 0) QXDK_INTERNAL_ERROR("load resizer w must be a multiple of 16, but ", shape.w);
  std::vector<uint8_t> image = TakeResizedImage(simulator, shape.h, shape.w, colour);
  const size_t record_index = simulator.MakeTQFForSim(inst);
  TakeCosts(*simulator.tqf_records[record_index], MakeQ7FetchResizedImageTqf(simulator.march_config(), *inst));
  if (simulator.run_functional == 0) return;

  const uint32_t layout = FieldOf(*inst, fetch_image::kSpaceToDepth) != 0 ? LAYOUT_NHCW_8W4C_S2D : LAYOUT_NHCW_8W4C;
  const T4<uint32_t> aligned = shape.AlignCeil(GetLayoutBlockShape(layout));
  // Signed pixels, zero-padded to whole blocks.
  std::vector<int8_t> padded(aligned.reduceMultiply(), 0);
  for (uint32_t h = 0; h < shape.h; ++h) {
    for (uint32_t w = 0; w < shape.w; ++w) {
      for (uint32_t c = 0; c < shape.c; ++c) {
        const uint8_t byte = image[(size_t{h} * shape.w + w) * shape.c + c];
        padded[(size_t{h} * aligned.w + w) * aligned.c + c] = static_cast<int8_t>(int32_t{byte} - 128);
      }
    }
  }
  std::vector<uint8_t> laid(padded.size());
  if (SimConvertLayout(laid.data(), layout, padded.data(), ELEMENT_TYPE_INT8, aligned) != 0) QXDK_INTERNAL_ERROR("");

  const MarchConfig& config = simulator.march_config();
  const uint32_t step = config.GetBlockSizeInWords(layout, 8);
  const uint32_t start = 4 * FieldOf(*inst, fetch_image::kGroup);
  if (start >= config.slice_num) AbortInstructionError();
  const SramRange range = MakeQ7SramRange(step, config.slice_height, start, (config.slice_num - start) / step);
  const SramPosition position(static_cast<int32_t>(start), static_cast<int32_t>(FieldOf(*inst, fetch_image::kRow)));
  const SramAccessResult written =
      simulator.sram_model.Write(laid.data(), range, position, CheckedCast<uint32_t>(laid.size()), {1}, {0}, 1);
  ReportSramAccessError(simulator, written, "output");
}

void RunReorder(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  const size_t record_index = simulator.MakeTQFForSim(inst);
  TQFBase& timing = *simulator.tqf_records[record_index];
  TakeCosts(timing, MakeQ7ReorderTqf(simulator.march_config(), *inst));
  timing.name = "reorder";
  if (simulator.run_functional == 0) return;
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kReorder});

  const auto [source_layout, dest_layout] = kReorderPairs[(FieldOf(*inst, reorder::kVariant) != 0 ? 1 : 0) +
                                                          (FieldOf(*inst, reorder::kDirection) != 0 ? 2 : 0)];
  const MarchConfig& config = simulator.march_config();
  const uint32_t step = config.GetBlockSizeInWords(source_layout, 8);
  const uint64_t blocks = uint64_t{FieldOf(*inst, reorder::kBlocksM1)} + 1;
  const auto bytes = CheckedCast<uint32_t>(uint64_t{config.slice_word} * step * blocks);
  const uint32_t start = 4 * FieldOf(*inst, reorder::kGroup);
  const SramRange range = MakeQ7SramRange(step, config.slice_height, start, FieldOf(*inst, reorder::kSlicesM1) + 1);
  const SramPosition position(static_cast<int32_t>(start + step * FieldOf(*inst, reorder::kBlockOffset)),
                              static_cast<int32_t>(FieldOf(*inst, reorder::kRow)));

  std::vector<uint8_t> source(bytes);
  SramAccessResult read(config, true);
  read.Combine(simulator.sram_model.Read(source.data(), range, position, bytes, {1}, {0}, 1), 1);
  // The unit reads one block past the run: the row after the last block, inside the range.
  if (read.success) {
    const SramPosition last(read.position.GetSliceId() - static_cast<int32_t>(step) + 1,
                            read.position.GetSliceOffset());
    const SramPosition next = last.Advance(&config, 1, range);
    std::vector<uint8_t> scratch(size_t{step} * config.slice_word);
    read.Combine(
        simulator.sram_model.Read(scratch.data(), range, next, CheckedCast<uint32_t>(scratch.size()), {1}, {0}, 1), 1);
  }
  // Every slice of the columns the range's rows span counts as read.
  const uint32_t columns =
      AlignCeil<uint32_t>(range.slice_offset + range.size, range.slice_height) / range.slice_height;
  for (auto& slices : read.touched_slices) {
    if (std::find(slices.begin(), slices.end(), uint8_t{1}) == slices.end()) continue;
    for (uint32_t s = range.slice_id; s < range.slice_id + step * columns && s < slices.size(); ++s) slices[s] = 1;
  }

  const uint32_t block_c = GetLayoutBlockShape(source_layout).c;
  const T4<uint32_t> dims(1, 1, bytes / block_c, block_c);
  std::vector<uint8_t> dest(bytes);
  if (qxrtInternalConvertLayoutRoi(
          dest.data(), dest_layout, source.data(), source_layout, ELEMENT_TYPE_INT8, 0,
          qxrt_nhwc_t{1, 1, static_cast<int32_t>(dims.w), static_cast<int32_t>(dims.c)}, qxrt_nhwc_t{0, 0, 0, 0},
          qxrt_nhwc_t{1, 1, static_cast<int32_t>(dims.w), static_cast<int32_t>(dims.c)}, 1) != 0) {
    QXDK_INTERNAL_ERROR("");
  }
  const SramAccessResult written = simulator.sram_model.Write(dest.data(), range, position, bytes, {1}, {0}, 1);
  ReportSramAccessError(simulator, read, "input");
  ReportSramAccessError(simulator, written, "output");
  record.accesses.push_back(ToUsageMask(read));
  record.accesses.push_back(ToUsageMask(written));
}

}  // namespace qxdk
