// The slice-group width, the slot count and the splitting of long loads and stores.
#include "backend/slot_tracker/slice_group_width.h"

#include <algorithm>

#include "backend/slot_tracker/slot_tracker.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"

namespace qxdk {

// Prepares a list of Insts for the slot scheduler and hands it on. The geometry is worked out from
// the march and the tensors, then goes with the list to the dispatch, which moves the list into
// the precise or the coarse tracker. Cutting long transfers is a separate step that asks the
// thread's current cost scope for an estimate before it asks the march. That scope is found
// through a thread-local pointer, so it must be opened on the scheduling thread before the cut
// runs.
SliceGroupGeometry ComputeSliceGroupGeometry(const MarchConfig& march,
                                             const std::vector<std::shared_ptr<Inst>>& insts) {
  const uint32_t upper = NextPowerOfTwo(march.slice_num);
  uint32_t width = 4;
  if (march.march != kMarchQ7 && march.march != kMarchQ7A) {
    width = upper;
    for (const auto& inst : insts) {
      const uint32_t count = inst->GetInputNumber() + inst->GetOutputNumber();
      for (uint32_t i = 0; i < count; ++i) {
        const Tensor* t = inst->GetInputOutput(i);
        if (t->IsSramNeeded()) width = std::min<uint32_t>(width, TensorBlockUnits(*t, march));
      }
      if (width < march.min_slice_group_width) QXDK_INTERNAL_ERROR("march_config->min_slice_group_width is wrong?");
      if (width == march.min_slice_group_width) break;
    }
  }
  if (width != NextPowerOfTwo(width)) QXDK_INTERNAL_ERROR("slice unit must be a power of 2");
  // Rounds up so that leftover slices still get a slot: 100 slices at width 16 give 112 / 16 = 7
  // slots, the last one only partly backed by slices.
  return {width, AlignCeil<uint32_t>(march.slice_num, width) / width};
}

void ComputeSliceGroupWidth(ScheduleResult& result, const MarchConfig& march, SchedulingContext& context,
                            std::vector<std::shared_ptr<Inst>> insts, bool second_variant) {
  const SliceGroupGeometry geometry = ComputeSliceGroupGeometry(march, insts);
  ScheduleSlots(result, march, context, std::move(insts), geometry.slot_count, geometry.width, false, second_variant);
}

void ScheduleSlots(ScheduleResult& result, const MarchConfig& march, SchedulingContext& context,
                   std::vector<std::shared_ptr<Inst>> insts, uint32_t slot_count, uint32_t width, bool trace,
                   bool second_variant) {
  if (second_variant) {
    RunCoarseSlotTracker(result, march, context, std::move(insts), slot_count, width, trace);
  } else {
    RunSlotTracker(result, march, context, std::move(insts), slot_count, width, trace);
  }
}

namespace {

thread_local KnownInstCostsScope* active_known_costs = nullptr;

}  // namespace

KnownInstCostsScope::KnownInstCostsScope(const std::vector<std::shared_ptr<Inst>>* insts,
                                         const std::vector<std::optional<uint64_t>>* costs)
    : insts_(insts), costs_(costs), outer_(active_known_costs) {
  if (insts_->size() != costs_->size()) QXDK_INTERNAL_ERROR("an estimate for each Inst of the list");
  active_known_costs = this;
}

// Restores the scope that was current at construction, so scopes have to end in the reverse order
// of their creation and on the same thread.
KnownInstCostsScope::~KnownInstCostsScope() { active_known_costs = outer_; }

KnownInstCostsScope* KnownInstCostsScope::Current() { return active_known_costs; }

std::optional<uint64_t> KnownInstCostsScope::Take(const Inst& inst) {
  // Matches by object identity, not by content. A miss leaves the cursor where it is, so a foreign
  // Inst in between does not lose the place.
  if (next_ >= insts_->size() || (*insts_)[next_].get() != &inst) return std::nullopt;
  return (*costs_)[next_++];
}

std::vector<std::shared_ptr<Inst>> SplitLongLoadStores(const MarchConfig& march,
                                                       const std::vector<std::shared_ptr<Inst>>& insts,
                                                       std::vector<std::optional<uint64_t>>* priced) {
  constexpr uint64_t kPieceBudget = kLongTransferCycles + 1;
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(insts.size());
  if (priced != nullptr) {
    priced->clear();
    priced->reserve(insts.size());
  }
  const auto keep = [&](const std::shared_ptr<Inst>& inst, std::optional<uint64_t> cycles) {
    result.push_back(inst);
    if (priced != nullptr) priced->push_back(cycles);
  };
  KnownInstCostsScope* known = KnownInstCostsScope::Current();
  for (const auto& inst : insts) {
    // Has to come before the BUNDLE test: a bundle skipped without it would leave the cursor
    // behind, and the Insts after it would miss their estimates.
    const std::optional<uint64_t> priced_before = known != nullptr ? known->Take(*inst) : std::nullopt;
    if (inst->GetType() == BUNDLE) {
      keep(inst, std::nullopt);
      continue;
    }
    const uint64_t cycles = priced_before.has_value() ? *priced_before : march.EvaluateInstPerformance(*inst)->cost;
    if (!march.IsSimpleLoadStore(*inst) || cycles <= kLongTransferCycles) {
      keep(inst, cycles);
      continue;
    }
    const Roi written = inst->GetOutputWrittenRoi();
    // A transfer that keeps an H margin writes only part of its rows; it stays whole.
    if (inst->written_margin_begin.h != 0 || inst->written_margin_end.h != 0) {
      keep(inst, cycles);
      continue;
    }
    const Tensor* sram_side = inst->GetType() == STORE ? inst->GetInput() : inst->OutputAt();
    const uint32_t rows = written.size.h;
    // For example, 1,200,000 cycles need 3 pieces of up to 524288. With 100 rows that is 34 rows
    // each, which a granule of 8 raises to 40, so the clones write 40, 40 and 20 rows.
    const uint64_t pieces = AlignCeil<uint64_t>(cycles, kPieceBudget) / kPieceBudget;
    // Alignments not set yet (0) leave the granule at one row.
    const uint32_t granule = std::max({1u, sram_side->GetMinAlignment().h, sram_side->attributes->stage_int_a});
    const uint32_t per_piece = static_cast<uint32_t>(AlignCeil<uint64_t>(rows, pieces) / pieces);
    const uint32_t piece_rows = AlignCeil<uint32_t>(per_piece, granule);
    // Zero rows give zero piece_rows, and the test avoids dividing by it. Rounding to the granule
    // can also leave a single piece, as with 10 rows and a granule of 16; either way the Inst
    // stays whole.
    const uint32_t count = piece_rows == 0 ? 0 : AlignCeil<uint32_t>(rows, piece_rows) / piece_rows;
    if (count <= 1) {
      keep(inst, cycles);
      continue;
    }
    uint32_t remaining = rows;
    for (uint32_t i = 0; i < count; ++i) {
      Roi piece = written;
      piece.coord.h = written.coord.h + static_cast<int32_t>(i * piece_rows);
      piece.size.h = std::min(piece_rows, remaining);
      remaining -= piece.size.h;
      std::shared_ptr<Inst> clone = inst->Clone();
      clone->SetOutputWrittenRoi(piece, Inst::UnsetRoi());
      // The estimate of the whole transfer does not hold for a part of it, so the clone gets an
      // empty entry, which keeps `priced` aligned with the result.
      keep(clone, std::nullopt);
    }
  }
  return result;
}

}  // namespace qxdk
