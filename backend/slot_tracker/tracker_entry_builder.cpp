// The entry builder and the recording of SRAM accesses, for every slot capacity and window size.
#include "backend/slot_tracker/tracker_entry_builder.h"

#include <vector>

#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/load_store_inst.h"
#include "inst/movement_insts.h"
#include "inst/sram_regions.h"
#include "march/interface/march_config.h"
#include "march/sram_spans.h"

namespace qxdk {

namespace {

// Goes up one step only: a tensor without a parent is its own root. A child and its parent thus
// give the same pointer, which lets entries be compared by address.
const Tensor* RootOf(const Tensor* tensor) {
  const Tensor* parent = tensor->GetParent();
  return parent != nullptr ? parent : tensor;
}

}  // namespace

// The linked store is tested first, so its 4 wins even over `cycles` handed in by the caller.
uint32_t TrackerEntryCost(const MarchConfig& march, const Inst& inst, std::optional<uint64_t> cycles) {
  // A store with a linked Inst is given the smallest cost.
  if (inst.GetType() == STORE && static_cast<const StoreInst&>(inst).related_inst != nullptr) return 4;
  // Given `cycles` spare the march's evaluation of the Inst. The entry keeps 32 bits, so the cost
  // must fit them.
  return static_cast<uint32_t>(cycles.has_value() ? *cycles : march.EvaluateInstPerformance(inst)->cost);
}

// Records one access running from `start` to `end`, both inclusive, through rows of
// `range.slice_width` slices. Coarse tracking keeps just the slots; precise tracking also keeps
// which lines of each slot are touched. Calls for the same entry accumulate, so a tensor with
// several spans is marked one span at a time.
template <uint32_t N, uint32_t W>
void MarkSramAccess(SlotTrackerEntry<N, W>& entry, uint32_t slice_unit, bool coarse, const MarchConfig& march,
                    const SramPosition& start, const SramPosition& end, const SramRange& range, bool write) {
  const uint64_t first = static_cast<uint32_t>(start.slice_id);
  const uint64_t last = static_cast<uint32_t>(end.slice_id);
  const uint64_t step = range.slice_width;
  // Start and width must both be whole slots, because the divisions by `slice_unit` below would
  // otherwise round a partly covered slot down.
  if (first % slice_unit != 0) {
    QXDK_INTERNAL_ERROR("slice start (", first, ") must be a multiple of slice unit (", slice_unit, ")");
  }
  if (step % slice_unit != 0) {
    QXDK_INTERNAL_ERROR("slice width (", step, ") must be a multiple of slice unit (", slice_unit, ")");
  }
  // An access lands in one set only: a buffer that is both read and written counts as a write.
  SlotSet<N>& slots = write ? entry.write_slots : entry.read_slots;
  if (coarse) {
    // `last` is the first slice of the last row, hence the added `step`. With unit 4, width 8,
    // first 8 and last 16, b takes 8, 12, 16 and 20, which sets slots 2 to 5.
    for (uint64_t b = first; b < last + step; b += slice_unit) slots.set(b / slice_unit);
    return;
  }
  SlotLines& ranges = write ? entry.write_ranges : entry.read_ranges;
  const uint64_t last_row_slice = range.GetLastGroupSliceId();
  // Subtracting 1 before the modulo and adding it back after makes a range that fills its last row
  // end at `slice_height`, not 0. With height 16, offset 10 and size 20 give 29 % 16 + 1 = 14;
  // offset 0 and size 16 give 16.
  const uint32_t last_row_end =
      static_cast<uint32_t>((static_cast<uint64_t>(range.slice_offset) + range.size - 1) % range.slice_height) + 1;
  // An end in an earlier row than the start marks nothing.
  for (uint64_t b = first; b <= last; b += step) {
    const uint32_t new_start = b == first ? static_cast<uint32_t>(start.slice_offset) : 0;
    const uint32_t new_end = b == last ? static_cast<uint32_t>(end.slice_offset) + 1 : march.slice_height;
    QXDK_ASSERT(new_start < new_end);
    TouchedRange touched;
    // Owned lines are cut the same way, but by the tensor's whole range, since the access may
    // cover only part of it.
    touched.range_begin = b == range.slice_id ? range.slice_offset : 0;
    touched.range_end = static_cast<uint16_t>(b == last_row_slice ? last_row_end : range.slice_height);
    touched.touched_begin = static_cast<uint16_t>(new_start);
    touched.touched_end = static_cast<uint16_t>(new_end);
    for (uint64_t slice = b; slice < b + step; slice += slice_unit) {
      const uint64_t slot = slice / slice_unit;
      slots.set(slot);
      TouchedRange& held = ranges[static_cast<uint16_t>(slot)];
      // A fresh range must be replaced, not merged: its unset owned end would survive the maximum
      // in Merge and raise the internal error.
      if (held.IsEmpty()) {
        held = touched;
      } else {
        // `touched` never wraps here, as Merge requires. Merging may cover untouched lines between
        // two accesses: 0 to 3 and 8 to 11 of a 16-line row become 0 to 11.
        held.Merge(touched);
      }
    }
  }
}

// Fills a window slot from `inst` and takes the Inst over. Registers, modules and cost are
// recorded for view Insts too; slots and special regions are not.
template <uint32_t N, uint32_t W>
void BuildTrackerEntry(const MarchConfig& march, std::shared_ptr<Inst>&& inst, uint32_t index,
                       SlotTrackerEntry<N, W>& entry, bool coarse, uint32_t slot_size, std::optional<uint64_t> cycles) {
  if (march.slice_num / slot_size > N) QXDK_INTERNAL_ERROR("slot number is not enough");
  // The window slot is reused: whatever it held is released here.
  entry = SlotTrackerEntry<N, W>();
  entry.index = index;
  for (const uint32_t reg : march.GetUsedRegisters(*inst)) {
    QXDK_ASSERT(reg < 8U);
    entry.registers.set(reg);
  }

  // A view Inst works in DDR: it touches no slot and no special region.
  const bool view = inst->GetViewMode();
  if (!view) {
    // The accesses and the march's slots ask for the same windows of the Inst's tensors.
    SramSpanMemo spans;
    SramRoiMemo regions;
    const uint32_t inputs = inst->GetInputNumber();
    const uint32_t count = inputs + inst->GetOutputNumber();
    for (uint32_t i = 0; i < count; ++i) {
      const Tensor* tensor = inst->GetInputOutput(i);
      if (tensor->IsSramNeeded()) {
        // An SRAM buffer is written also where the Inst reads it.
        const bool written = i >= inputs || tensor->IsSramBuffer();
        const SramRange range = tensor->sram_range;
        for (const SramSpan& piece : GetTensorSramSpans(march, *inst, *tensor)) {
          MarkSramAccess(entry, slot_size, coarse, march, piece.first, piece.second, range, written);
        }
        continue;
      }
      // A tensor that needs no SRAM must not hold a valid SRAM range. Its special region, if the
      // id is not 255, is tracked by a bit of its own.
      if (tensor->sram_range.IsValid(&march)) QXDK_INTERNAL_ERROR();
      const uint8_t special_region_id = tensor->attributes->special_region_id;
      if (special_region_id != 255) {
        QXDK_ASSERT(special_region_id < 8U);
        entry.special_regions.set(special_region_id);
      }
    }
    // A load that fills a second place writes the same rows whole slice groups further on.
    if (const auto* load = dynamic_cast<const LoadInst*>(inst.get()); load != nullptr && load->second_copy != nullptr) {
      const Tensor& first = *load->GetSramTensor();
      const int32_t slices = load->SlicesToSecondCopy(*load->second_copy);
      if (slices == 0) QXDK_INTERNAL_ERROR(load->name, " has a second SRAM place it cannot fill");
      // Each span is copied and moved by whole slices with its line offset kept, then marked
      // against the second place's own range, whose owned lines may differ.
      for (SramSpan piece : GetTensorSramSpans(march, *inst, first)) {
        piece.first = SramPosition(piece.first.GetSliceId() + slices, piece.first.GetSliceOffset());
        piece.second = SramPosition(piece.second.GetSliceId() + slices, piece.second.GetSliceOffset());
        MarkSramAccess(entry, slot_size, coarse, march, piece.first, piece.second, load->second_copy->sram_range, true);
      }
    }
    // From here `touched_slots` may exceed the union of reads and writes: slots added by the march
    // carry no direction and no lines.
    entry.touched_slots = entry.read_slots | entry.write_slots;
    // The march only adds slots: it is handed an empty list, and what it marks joins the set.
    std::vector<bool> marked;
    march.MarkUsedSlots(*inst, &marked, N, slot_size);
    for (size_t slot = 0; slot < marked.size(); ++slot) {
      if (marked[slot]) entry.touched_slots.set(slot);
    }
  }

  const int32_t type = inst->GetType();
  if (type == LOAD) {
    entry.loaded_root = RootOf(inst->OutputAt());
    entry.transfer_flag = static_cast<const LoadStoreInst&>(*inst).is_group_io != 0;
  } else if (type == STORE) {
    entry.stored_root = RootOf(inst->InputAt());
    entry.transfer_flag = static_cast<const LoadStoreInst&>(*inst).is_group_io != 0;
  } else if (view) {
    // A view acts as a load of its input and a store of its output. With several inputs there is
    // no single loaded root, so all their roots go into the set instead.
    if (inst->GetInputNumber() == 1) {
      entry.loaded_root = RootOf(inst->InputAt());
    } else {
      for (uint32_t i = 0; i < inst->GetInputNumber(); ++i) entry.view_input_roots.insert(RootOf(inst->InputAt(i)));
    }
    entry.stored_root = RootOf(inst->OutputAt());
  }

  const std::vector<uint32_t> modules = march.GetTnxModuleId(*inst);
  entry.demand.SetMarch(march);
  for (const uint32_t module : modules) entry.demand.AddDemand(module);
  for (const uint32_t reg : march.GetExtraRegisters(*inst)) entry.extra_registers.set(reg);

  entry.cost = TrackerEntryCost(march, *inst, cycles);
  // The move comes last because every step above still reads through `inst`; afterwards the
  // caller's pointer is empty.
  entry.inst = std::move(inst);
}

// The templates are defined in this source file, so each capacity needs explicit instances for
// both window sizes; a combination not listed here fails at link time.
#define QXDK_INSTANTIATE_BUILDER(N)                                                                                   \
  template void MarkSramAccess<N, PreciseTracking::kWindow>(SlotTrackerEntry<N, PreciseTracking::kWindow>&, uint32_t, \
                                                            bool, const MarchConfig&, const SramPosition&,            \
                                                            const SramPosition&, const SramRange&, bool);             \
  template void MarkSramAccess<N, CoarseTracking::kWindow>(SlotTrackerEntry<N, CoarseTracking::kWindow>&, uint32_t,   \
                                                           bool, const MarchConfig&, const SramPosition&,             \
                                                           const SramPosition&, const SramRange&, bool);              \
  template void BuildTrackerEntry<N, PreciseTracking::kWindow>(const MarchConfig&, std::shared_ptr<Inst>&&, uint32_t, \
                                                               SlotTrackerEntry<N, PreciseTracking::kWindow>&, bool,  \
                                                               uint32_t, std::optional<uint64_t>);                    \
  template void BuildTrackerEntry<N, CoarseTracking::kWindow>(const MarchConfig&, std::shared_ptr<Inst>&&, uint32_t,  \
                                                              SlotTrackerEntry<N, CoarseTracking::kWindow>&, bool,    \
                                                              uint32_t, std::optional<uint64_t>);
QXDK_FOR_EACH_SLOT_CAPACITY(QXDK_INSTANTIATE_BUILDER)
#undef QXDK_INSTANTIATE_BUILDER

}  // namespace qxdk
