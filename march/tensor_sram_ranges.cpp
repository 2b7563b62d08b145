// The slices the operands of an instruction touch, over the SRAM ranges of their tensors.
#include "march/tensor_sram_ranges.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <utility>

#include "common/report.h"
#include "inst/inst.h"
#include "inst/sram_regions.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

// Whether every range of one slice group also takes the long way, and how many times the two
// have been found to agree.
std::atomic<bool> cross_check{false};
std::atomic<uint64_t> cross_checks{0};

}  // namespace

uint32_t CollectTouchedSramSlices(TouchedSliceSets& sets, const MarchConfig& march, const Inst& inst) {
  // Each operand's window asks for its first and its last row, and both widen the same written
  // region of the instruction to its operands: once is enough for all of them.
  SramRoiMemo regions;
  const bool checking = cross_check.load(std::memory_order_relaxed);
  const uint32_t count = inst.GetInputOutputNumber();
  for (uint32_t i = 0; i < count; ++i) {
    const Tensor& operand = *inst.GetInputOutput(i);
    if (!operand.IsSramNeeded()) continue;
    const SramRange& range = operand.sram_range;
    if (!range.IsValid(&march)) QXDK_INTERNAL_ERROR("Invalid allocated sram range.");
    // Every row of a range within one slice group lies in the same slices: a window that touches
    // any of its rows touches all of those slices, wherever it begins and ends.
    if (range.GetGroupCount() == 1) {
      std::set<std::pair<int32_t, int32_t>>& set = sets.at(i);
      const std::pair<int32_t, int32_t> whole(static_cast<int32_t>(range.slice_id),
                                              static_cast<int32_t>(range.GetLastSlice()));
      const bool touched = TouchesTensorSramRows(inst, operand);
      if (checking) {
        std::set<std::pair<int32_t, int32_t>> walked;
        AddTouchedSliceIntervals(GetTensorSramRanges(march, inst, operand), walked);
        std::set<std::pair<int32_t, int32_t>> taken;
        if (touched) taken.insert(whole);
        if (walked != taken) {
          QXDK_INTERNAL_ERROR("the slices ", inst.name, " touches of ", operand.name, " in ", range.ToString(),
                              " are not those of the rows its window walks");
        }
        cross_checks.fetch_add(1, std::memory_order_relaxed);
      }
      if (touched) set.insert(whole);
      continue;
    }
    AddTouchedSliceIntervals(GetTensorSramRanges(march, inst, operand), sets.at(i));
  }
  return count;
}

void SetTouchedSramSlicesCrossCheck(bool on) { cross_check.store(on, std::memory_order_relaxed); }

uint64_t TouchedSramSlicesCrossChecks() { return cross_checks.load(std::memory_order_relaxed); }

}  // namespace qxdk
