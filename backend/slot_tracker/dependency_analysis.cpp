// The dependence test of two window entries, for every slot capacity and window size.
#include "backend/slot_tracker/dependency_analysis.h"

#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Goes up one parent only, so a tensor without a parent is its own root. Roots are compared as
// pointers: two tensors match only when they lead to the same object.
const Tensor* RootOf(const Tensor* tensor) {
  const Tensor* parent = tensor->GetParent();
  return parent != nullptr ? parent : tensor;
}

// Whether the lines of any slot of both, below `slot_count`, conflict: a write against a write or
// a read, or a read against a later write. Only the slots one of them writes and the other reads
// or writes can: the lines of the others are not looked up.
template <uint32_t N, uint32_t W>
bool LinesConflict(const SlotTrackerEntry<N, W>& x, const SlotTrackerEntry<N, W>& y, const SlotSet<N>& shared,
                   uint32_t slot_count) {
  // Example: x writes slots 0 and 2 and reads 1, y reads 0 and 1 and writes 2. The mask keeps 0
  // and 2; slot 1, read by both, drops out.
  const SlotSet<N> candidates =
      shared & ((x.write_slots & (y.write_slots | y.read_slots)) | (x.read_slots & y.write_slots));
  // With no candidate bit, _Find_first returns N and the loop ends at once.
  for (size_t i = candidates._Find_first(); i < N && i < slot_count; i = candidates._Find_next(i)) {
    const uint16_t slot = static_cast<uint16_t>(i);
    if (x.write_slots.test(i)) {
      const TouchedRange& written = x.write_ranges.at(slot);
      if (y.write_slots.test(i) && written.Overlaps(y.write_ranges.at(slot))) return true;
      if (y.read_slots.test(i) && written.Overlaps(y.read_ranges.at(slot))) return true;
    }
    if (x.read_slots.test(i) && y.write_slots.test(i) && x.read_ranges.at(slot).Overlaps(y.write_ranges.at(slot))) {
      return true;
    }
  }
  return false;
}

bool SamePlace(const SramRange& a, const SramRange& b) {
  return a.size == b.size && a.slice_id == b.slice_id && a.slice_offset == b.slice_offset &&
         a.slice_height == b.slice_height && a.slice_width == b.slice_width;
}

}  // namespace

// Weights count as apart only when both their SRAM ranges and their SRAM positions differ; a match
// in either one is enough for false.
bool BundleWeightsApart(const MarchConfig& march, const Inst& x, const Inst& y) {
  const Tensor* x_weight = x.InputAt(1);
  const Tensor* y_weight = y.InputAt(1);
  if (!x_weight->IsWeight() || !y_weight->IsWeight()) QXDK_INTERNAL_ERROR("is not bundle for broadcast conv?");
  if (!x_weight->sram_range.IsValid(&march) || !y_weight->sram_range.IsValid(&march) ||
      !x_weight->sram_position.IsValid(&march) || !y_weight->sram_position.IsValid(&march)) {
    QXDK_INTERNAL_ERROR("sram range is invalid?");
  }
  if (SamePlace(x_weight->sram_range, y_weight->sram_range)) return false;
  return !(x_weight->sram_position == y_weight->sram_position);
}

template <uint32_t N, uint32_t W>
bool AnalyzeDependency(const MarchConfig& march, const SlotTrackerEntry<N, W>& earlier,
                       const SlotTrackerEntry<N, W>& later, bool coarse, uint32_t slice_unit) {
  constexpr uint32_t kBlock = W / 2;
  // For example, 64 slices in units of 2 make 32 slots, which needs N of at least 32. slice_unit
  // must not be zero.
  const uint32_t slot_count = march.slice_num / slice_unit;
  if (slot_count > N) QXDK_INTERNAL_ERROR("slot number not enough");
  const uint32_t earlier_block = earlier.index / kBlock;
  const uint32_t later_block = later.index / kBlock;
  // The smaller block number is subtracted from the larger, since an unsigned difference would
  // wrap when `earlier` has the higher block.
  const uint32_t apart = earlier_block > later_block ? earlier_block - later_block : later_block - earlier_block;
  if (apart > kBlock - 1) QXDK_INTERNAL_ERROR("should analyze dependency within a window");

  const SlotSet<N> shared = earlier.touched_slots & later.touched_slots;
  if (shared.any()) {
    // Coarse mode takes a shared slot as a dependence even if both entries only read it, and looks
    // at no line ranges.
    if (coarse) return true;
    if (LinesConflict<N, W>(earlier, later, shared, slot_count)) return true;
  }
  if ((earlier.special_regions & later.special_regions).any()) return true;
  if ((earlier.registers & later.registers).any()) return true;
  // The null check matters: two entries that store nothing both have a null root, and would
  // otherwise compare equal.
  if (earlier.stored_root != nullptr) {
    if (earlier.stored_root == later.loaded_root || earlier.stored_root == later.stored_root ||
        later.view_input_roots.count(earlier.stored_root) != 0) {
      return true;
    }
  }
  // Store against store was settled above, so only the earlier entry's loads and views are left.
  // Two loads or views of one root never depend on each other here.
  if (later.stored_root != nullptr) {
    if (later.stored_root == earlier.loaded_root || earlier.view_input_roots.count(later.stored_root) != 0) {
      return true;
    }
  }
  const Inst& x = *earlier.inst;
  const Inst& y = *later.inst;
  // BundleWeightsApart can report errors, so it runs last in this chain, and only for a pair that
  // no earlier test made dependent. DependenceIndex::DependencesOf relies on the same order.
  if (x.GetType() == BUNDLE && y.GetType() == BUNDLE && RootOf(x.OutputAt(0)) == RootOf(y.OutputAt(0)) &&
      BundleWeightsApart(march, x, y)) {
    return true;
  }
  return (earlier.extra_registers & later.extra_registers).any();
}

// The template bodies live in this source file, so each slot capacity is instantiated here for
// both the precise and the coarse window.
#define QXDK_INSTANTIATE_DEPENDENCY(N)                                          \
  template bool AnalyzeDependency<N, PreciseTracking::kWindow>(                 \
      const MarchConfig&, const SlotTrackerEntry<N, PreciseTracking::kWindow>&, \
      const SlotTrackerEntry<N, PreciseTracking::kWindow>&, bool, uint32_t);    \
  template bool AnalyzeDependency<N, CoarseTracking::kWindow>(                  \
      const MarchConfig&, const SlotTrackerEntry<N, CoarseTracking::kWindow>&,  \
      const SlotTrackerEntry<N, CoarseTracking::kWindow>&, bool, uint32_t);
QXDK_FOR_EACH_SLOT_CAPACITY(QXDK_INSTANTIATE_DEPENDENCY)
#undef QXDK_INSTANTIATE_DEPENDENCY

}  // namespace qxdk
