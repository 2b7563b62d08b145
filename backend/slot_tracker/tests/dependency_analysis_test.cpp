// The dependence test of two window entries.
#include "backend/slot_tracker/dependency_analysis.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/slot_tracker/tests/slot_test_support.h"
#include "backend/slot_tracker/tracker_entry_builder.h"

namespace qxdk {
namespace {

using namespace slot_test;

using FineEntry = SlotTrackerEntry<32, PreciseTracking::kWindow>;
using CoarseEntry = SlotTrackerEntry<32, CoarseTracking::kWindow>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Builds pairs of window entries by hand and checks what AnalyzeDependency says of them, first for
// single facts such as shared lines, registers or roots, then for coarse marking, bundles and the
// checks that abort. Made gives an entry its Inst and index. A test then marks slot accesses
// through Access or sets the entry's fields directly, and passes both entries with the march. Fine
// entries go with the flag false and coarse ones with true, in the marking as in the analysis.
class AnalyzeDependencyTest : public ::testing::Test {
 protected:
  // Reads (or writes) lines `first` to `last` of slot `slot` into `entry`, in fine or coarse marking.
  template <typename Entry>
  void Access(Entry& entry, bool write, uint32_t slot, uint16_t first, uint16_t last, bool coarse = false) {
    // Both positions share the slot's first slice, slot * kSliceUnit, and differ only in the line,
    // so one call marks lines of a single slot.
    MarkSramAccess(entry, kSliceUnit, coarse, march_, SramPosition(static_cast<int32_t>(slot * kSliceUnit), first),
                   SramPosition(static_cast<int32_t>(slot * kSliceUnit), last),
                   SramRange(kSliceUnit, kLines, slot * kSliceUnit, 1), write);
    // The union is rebuilt on each call, which drops a slot that was set in touched_slots by hand.
    // Cases that edit touched_slots therefore do so after their last Access to that entry.
    entry.touched_slots = entry.read_slots | entry.write_slots;
  }
  template <typename Entry>
  Entry Made(uint32_t index, int32_t type = MOVE_TENSOR, Tensors in = {}, Tensors out = {}) {
    Entry e;
    // A caller that omits `out` still gets an Inst with one output, and since that tensor is
    // off-chip it claims no slot.
    if (out.empty()) out.push_back(OffChip("out"));
    e.inst = std::make_shared<TestInst>("inst", type, std::move(in), std::move(out));
    e.index = index;
    return e;
  }
  // As many slots as the 32 that the entry types are made for; WindowAndSlotChecks shows that a
  // march with 33 is refused.
  SlotTestMarch march_{32};
};

TEST_F(AnalyzeDependencyTest, SlotsLinesRegistersRegionsAndRoots) {
  // The entries are given these two as raw pointers, so the owners here have to outlive the loop
  // that runs the cases.
  auto t = OffChip("t");
  auto other = OffChip("other");
  struct Case {
    const char* name;
    // Runs once on two fresh entries, x with index 0 and y with index 1. It captures the fixture
    // and the tensors by reference, so it is only usable inside this test.
    std::function<void(FineEntry&, FineEntry&)> fill;
    bool want;
  };
  const Case kCases[] = {
      {"two loads into different slots",
       [&](FineEntry& x, FineEntry& y) {
         // Both entries use every kind of resource named here but never the same one: slots 1 and
         // 2, registers 1 and 2, roots t and other. Any mix-up between positions would turn the
         // answer to true.
         Access(x, true, 1, 0, 63);
         Access(y, true, 2, 0, 63);
         x.registers.set(1);
         y.registers.set(2);
         x.loaded_root = t.get();
         y.loaded_root = other.get();
       },
       false},
      {"two reads of slot 3",
       [&](FineEntry& x, FineEntry& y) { Access(x, false, 3, 0, 63), Access(y, false, 3, 0, 63); }, false},
      {"a write of lines 0-9, a read of 10-19",
       [&](FineEntry& x, FineEntry& y) { Access(x, true, 3, 0, 9), Access(y, false, 3, 10, 19); }, false},
      {"a write of lines 0-9, a read of 5-14",
       [&](FineEntry& x, FineEntry& y) { Access(x, true, 3, 0, 9), Access(y, false, 3, 5, 14); }, true},
      {"a write of lines 0-9, a write of 5-14",
       [&](FineEntry& x, FineEntry& y) { Access(x, true, 3, 0, 9), Access(y, true, 3, 5, 14); }, true},
      {"a read of lines 0-9, a write of 5-14",
       [&](FineEntry& x, FineEntry& y) { Access(x, false, 3, 0, 9), Access(y, true, 3, 5, 14); }, true},
      {"a read of lines 0-9, a write of 10-19",
       [&](FineEntry& x, FineEntry& y) { Access(x, false, 3, 0, 9), Access(y, true, 3, 10, 19); }, false},
      {"a slot only the march adds",
       [&](FineEntry& x, FineEntry& y) { x.touched_slots.set(4), y.touched_slots.set(4); }, false},
      {"a write of slot 3 the other holds only as the march adds it",
       [&](FineEntry& x, FineEntry& y) { Access(x, true, 3, 0, 63), y.touched_slots.set(3); }, false},
      {"shared reads of slot 2, then a write against a read in slot 5",
       [&](FineEntry& x, FineEntry& y) {
         Access(x, false, 2, 0, 63);
         Access(x, true, 5, 0, 9);
         Access(y, false, 2, 0, 63);
         Access(y, false, 5, 5, 14);
       },
       true},
      {"overlapping lines of slots the later one does not hold in flight",
       [&](FineEntry& x, FineEntry& y) {
         // Taken by lines alone both slots would conflict: slot 2 as a write then a read, slot 5
         // as a read then a write.
         Access(x, true, 2, 0, 63);
         Access(x, false, 5, 0, 63);
         Access(y, false, 2, 0, 63);
         Access(y, true, 5, 0, 63);
         // Clearing the bits leaves y's line marks in place. The answer false shows that lines
         // count only in slots that both entries have in touched_slots.
         y.touched_slots.reset(2);
         y.touched_slots.reset(5);
       },
       false},
      {"reads and writes of slots 1 and 6 whose lines lie apart",
       [&](FineEntry& x, FineEntry& y) {
         // The ranges touch without sharing a line: 0-9 is followed by 10-19 in slot 1, and 30-39
         // by 40-49 in slot 6. A line mask one too long on either side would show up as a
         // dependence.
         Access(x, true, 1, 0, 9);
         Access(x, false, 6, 30, 39);
         Access(y, false, 1, 10, 19);
         Access(y, true, 6, 40, 49);
       },
       false},
      {"a shared special region",
       [&](FineEntry& x, FineEntry& y) { x.special_regions.set(2), y.special_regions.set(2); }, true},
      {"a shared register", [&](FineEntry& x, FineEntry& y) { x.registers.set(0), y.registers.set(0); }, true},
      {"a shared extra register",
       [&](FineEntry& x, FineEntry& y) { x.extra_registers.set(5), y.extra_registers.set(5); }, true},
      {"a store of T, then a load into T (other slots)",
       [&](FineEntry& x, FineEntry& y) {
         // The slots differ, 1 and 2, so the common root t is all that can make these two depend.
         Access(x, false, 1, 0, 63);
         Access(y, true, 2, 0, 63);
         x.stored_root = t.get();
         y.loaded_root = t.get();
       },
       true},
      {"a load into T, then a store of T", [&](FineEntry& x, FineEntry& y) { x.loaded_root = y.stored_root = t.get(); },
       true},
      {"two stores of T", [&](FineEntry& x, FineEntry& y) { x.stored_root = y.stored_root = t.get(); }, true},
      {"two loads into T", [&](FineEntry& x, FineEntry& y) { x.loaded_root = y.loaded_root = t.get(); }, false},
      {"a store of T, then a view reading T among others",
       [&](FineEntry& x, FineEntry& y) {
         // T stands second in the list, so comparing only the first view input would miss it.
         x.stored_root = t.get();
         y.view_input_roots = {other.get(), t.get()};
       },
       true},
      {"a view reading T among others, then a store of T",
       [&](FineEntry& x, FineEntry& y) {
         x.view_input_roots = {other.get(), t.get()};
         y.stored_root = t.get();
       },
       true},
      {"a store of T, then a store of another",
       [&](FineEntry& x, FineEntry& y) {
         x.stored_root = t.get();
         y.stored_root = other.get();
       },
       false},
  };
  for (const Case& c : kCases) {
    FineEntry x = Made<FineEntry>(0);
    FineEntry y = Made<FineEntry>(1);
    c.fill(x, y);
    EXPECT_EQ(AnalyzeDependency(march_, x, y, false, kSliceUnit), c.want) << c.name;
  }
}

TEST_F(AnalyzeDependencyTest, CoarseTestMakesAnySharedSlotADependence) {
  CoarseEntry x = Made<CoarseEntry>(0);
  CoarseEntry y = Made<CoarseEntry>(1);
  Access(x, false, 3, 0, 9, true);
  Access(y, false, 3, 40, 49, true);
  EXPECT_TRUE(AnalyzeDependency(march_, x, y, true, kSliceUnit)) << "two reads of slot 3";
  CoarseEntry z = Made<CoarseEntry>(2);
  Access(z, true, 4, 0, 63, true);
  // Slot 3 against slot 4: even a write of all the lines makes no dependence when no slot is
  // shared.
  EXPECT_FALSE(AnalyzeDependency(march_, x, z, true, kSliceUnit));
}

// No slots, registers or roots are marked here, so the answers come from the rule for bundles
// alone: with one output in common, two bundles depend if their weights have different ranges that
// also lie at different places.
TEST_F(AnalyzeDependencyTest, BundlesOfOneOutputDependWhenTheirWeightsLieApart) {
  auto out = OffChip("out");
  auto shared = InSlots(march_, "w", 5);
  auto moved_range = InSlots(march_, "w2", 5);
  // Gives w2 a range that differs from that of `shared` but still counts as the same place, which
  // separates "other range" from "other place".
  moved_range->sram_range = SramRange(kSliceUnit, kLines, 20, 0, 32);
  auto elsewhere = InSlots(march_, "w3", 6);
  // The rule expects a weight as the second input; the feature tensor below, which lacks this
  // type, makes the analysis abort.
  for (const auto& w : {shared, moved_range, elsewhere}) w->attributes->tensor_type = kTensorWeight;
  const auto bundle = [&](const std::shared_ptr<Tensor>& weight, std::shared_ptr<Tensor> output, uint32_t index) {
    // The output comes from the caller so that two bundles can hold the very same tensor object.
    return Made<FineEntry>(index, BUNDLE, {OffChip("in"), weight}, {std::move(output)});
  };
  EXPECT_FALSE(AnalyzeDependency(march_, bundle(shared, out, 0), bundle(shared, out, 1), false, kSliceUnit))
      << "one weight range";
  EXPECT_TRUE(AnalyzeDependency(march_, bundle(shared, out, 0), bundle(elsewhere, out, 1), false, kSliceUnit))
      << "other ranges at other places";
  EXPECT_FALSE(AnalyzeDependency(march_, bundle(shared, out, 0), bundle(moved_range, out, 1), false, kSliceUnit))
      << "other ranges at one place";
  EXPECT_FALSE(
      AnalyzeDependency(march_, bundle(shared, out, 0), bundle(elsewhere, OffChip("out2"), 1), false, kSliceUnit))
      << "other outputs";

  auto feature = InSlots(march_, "f", 7);
  EXPECT_DEATH(AnalyzeDependency(march_, bundle(shared, out, 0), bundle(feature, out, 1), false, kSliceUnit),
               "is not bundle for broadcast conv\\?");
  // This one has the weight type but no SRAM placement, so it gets past the check above and fails
  // on the range instead.
  auto unplaced = OffChip("unplaced", kTensorWeight);
  EXPECT_DEATH(AnalyzeDependency(march_, bundle(shared, out, 0), bundle(unplaced, out, 1), false, kSliceUnit),
               "sram range is invalid\\?");
}

TEST_F(AnalyzeDependencyTest, WindowAndSlotChecks) {
  // Blocks of 1024 in the precise window, of 128 in the coarse one.
  EXPECT_FALSE(AnalyzeDependency(march_, Made<FineEntry>(0), Made<FineEntry>(2047), false, kSliceUnit));
  // Index 1023 * 1024 opens block 1023, which is still accepted against block 0, and the larger
  // index may come first. One block further, 1024 * 1024 opens block 1024 and aborts.
  EXPECT_FALSE(AnalyzeDependency(march_, Made<FineEntry>(1023u * 1024), Made<FineEntry>(0), false, kSliceUnit));
  EXPECT_DEATH(AnalyzeDependency(march_, Made<FineEntry>(0), Made<FineEntry>(1024u * 1024), false, kSliceUnit),
               "should analyze dependency within a window");
  // The coarse window ends much earlier: 128 * 128 = 16384 opens block 128, which is already too
  // far from block 0.
  EXPECT_DEATH(AnalyzeDependency(march_, Made<CoarseEntry>(0), Made<CoarseEntry>(128u * 128), true, kSliceUnit),
               "should analyze dependency within a window");
  const SlotTestMarch wide(33);
  EXPECT_DEATH(AnalyzeDependency(wide, Made<FineEntry>(0), Made<FineEntry>(1), false, kSliceUnit),
               "slot number not enough");
}

}  // namespace
}  // namespace qxdk
