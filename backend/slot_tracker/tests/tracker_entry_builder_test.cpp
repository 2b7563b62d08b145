// The recording of SRAM accesses into an entry and the filling of an entry from one Inst.
#include "backend/slot_tracker/tracker_entry_builder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "backend/slot_tracker/tests/slot_test_support.h"
#include "inst/movement_insts.h"

namespace qxdk {
namespace {

using namespace slot_test;

using FineEntry = SlotTrackerEntry<32, PreciseTracking::kWindow>;
using CoarseEntry = SlotTrackerEntry<32, CoarseTracking::kWindow>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Scans from bit 0 upwards, so expected lists must be written in ascending order.
std::vector<size_t> SlotsOf(const SlotSet<32>& set) {
  std::vector<size_t> slots;
  for (size_t i = 0; i < set.size(); ++i) {
    if (set.test(i)) slots.push_back(i);
  }
  return slots;
}

SramPosition At(int32_t slice, int32_t line) { return SramPosition(slice, line); }

TEST(MarkSramAccessTest, CoarseMarksWholeSlotsToTheEndOfTheLastRow) {
  SlotTestMarch march(32);
  CoarseEntry entry;
  // Slice 8 to slice 8 with a step of 8 slices: slots 2 and 3.
  MarkSramAccess(entry, 4, true, march, At(8, 5), At(8, 6), SramRange(8, kLines, 8, 1), false);
  EXPECT_EQ(SlotsOf(entry.read_slots), (std::vector<size_t>{2, 3}));
  EXPECT_TRUE(entry.read_ranges.empty());
  EXPECT_TRUE(entry.write_slots.none());
}

TEST(MarkSramAccessTest, FineRecordsTouchedAndOwnedLinesPerRow) {
  struct Case {
    const char* name;
    SramRange range;
    SramPosition start, end;
    SlotLines want;  // {range begin, range end, touched begin, touched end}
  };
  const Case kCases[] = {
      {"inside one row", SramRange(4, kLines, 8, 1), At(8, 10), At(8, 19), {{2, {0, 64, 10, 20}}}},
      // Two and a half rows from slice 0: the last row owns 32 lines.
      {"three rows, the last one partial",
       SramRange(4, kLines, 0, 0, 160),
       At(0, 20),
       At(8, 5),
       {{0, {0, 64, 20, 64}}, {1, {0, 64, 0, 64}}, {2, {0, 32, 0, 6}}}},
      {"a range starting inside its first row",
       SramRange(4, kLines, 4, 16, 40),
       At(4, 16),
       At(4, 55),
       {{1, {16, 56, 16, 56}}}},
      {"a row of two slots",
       SramRange(8, kLines, 8, 1),
       At(8, 0),
       At(8, 63),
       {{2, {0, 64, 0, 64}}, {3, {0, 64, 0, 64}}}},
      {"an end in an earlier row marks nothing", SramRange(4, kLines, 0, 3), At(8, 0), At(4, 10), {}},
  };
  for (const Case& c : kCases) {
    SlotTestMarch march(32);
    // A fresh entry per case is needed, since an access to a slot already recorded merges with the
    // earlier range.
    FineEntry entry;
    MarkSramAccess(entry, 4, false, march, c.start, c.end, c.range, true);
    EXPECT_EQ(entry.write_ranges, c.want) << c.name;
    // The slot set and the line ranges must agree: one set bit for each slot that has a range.
    EXPECT_EQ(SlotsOf(entry.write_slots).size(), c.want.size()) << c.name;
    EXPECT_TRUE(entry.read_slots.none()) << c.name;
  }
}

TEST(MarkSramAccessTest, SecondAccessOfASlotMergesIntoIt) {
  SlotTestMarch march(32);
  FineEntry entry;
  const SramRange range(4, kLines, 0, 1);
  MarkSramAccess(entry, 4, false, march, At(0, 40), At(0, 63), range, false);
  MarkSramAccess(entry, 4, false, march, At(0, 0), At(0, 9), range, false);
  EXPECT_EQ(entry.read_ranges.at(0), (TouchedRange{0, 64, 40, 10})) << "the two ends of one ring buffer wrap";
}

TEST(SlotLinesTest, KeepsSlotOrderWhateverOrderTheSlotsComeIn) {
  struct Case {
    const char* name;
    std::vector<uint16_t> order;
  };
  // The last order assigns slot 4 twice; the second assignment must find the existing element,
  // leaving three.
  const Case kCases[] = {{"ascending", {1, 4, 9}}, {"descending", {9, 4, 1}}, {"mixed, one twice", {4, 9, 4, 1}}};
  // Listed out of order on purpose, so that building from an initializer list has to sort as well.
  const SlotLines want = {{9, {0, 64, 9, 10}}, {1, {0, 64, 1, 2}}, {4, {0, 64, 4, 5}}};
  for (const Case& c : kCases) {
    SlotLines lines;
    for (const uint16_t slot : c.order) {
      lines[slot] = TouchedRange{0, 64, slot, static_cast<uint16_t>(slot + 1)};
    }
    EXPECT_EQ(lines, want) << c.name;
    std::vector<uint16_t> slots;
    for (const auto& [slot, range] : lines) slots.push_back(slot);
    EXPECT_EQ(slots, (std::vector<uint16_t>{1, 4, 9})) << c.name;
    EXPECT_EQ(lines.at(4), (TouchedRange{0, 64, 4, 5})) << c.name;
    // The absent slots fall before the first element, into both gaps and after the last one, the
    // places where a search could stop at a neighbour.
    for (const uint16_t absent : {0, 2, 5, 10}) EXPECT_THROW(lines.at(absent), std::out_of_range) << c.name;
  }
}

TEST(MarkSramAccessDeathTest, Misaligned) {
  SlotTestMarch march(32);
  FineEntry entry;
  EXPECT_DEATH(MarkSramAccess(entry, 4, false, march, At(2, 0), At(2, 1), SramRange(4, kLines, 0, 1), false),
               "slice start \\(2\\) must be a multiple of slice unit \\(4\\)");
  EXPECT_DEATH(MarkSramAccess(entry, 4, false, march, At(4, 0), At(4, 1), SramRange(2, kLines, 4, 1), false),
               "slice width \\(2\\) must be a multiple of slice unit \\(4\\)");
  EXPECT_DEATH(MarkSramAccess(entry, 4, false, march, At(4, 9), At(4, 3), SramRange(4, kLines, 4, 1), false),
               "new_start < new_end");
  // This access is aligned, yet 128 / 4 = 32 is one past the last bit. It surfaces as an
  // exception, not as the end of the process, hence EXPECT_THROW.
  EXPECT_THROW(MarkSramAccess(entry, 4, true, march, At(128, 0), At(128, 1), SramRange(4, kLines, 128, 1), false),
               std::out_of_range)
      << "slot 32 of a 32-slot set";
}

class BuildTrackerEntryTest : public ::testing::Test {
 protected:
  // Takes the Inst by value and moves it on: a caller that passes std::move gives up its
  // reference, one that passes a variable keeps it. SRAM tensors must be placed in march_, where
  // their last positions are looked up.
  FineEntry Build(std::shared_ptr<Inst> inst, uint32_t index = 7) {
    FineEntry entry;
    BuildTrackerEntry(march_, std::move(inst), index, entry, false, kSliceUnit);
    return entry;
  }
  SlotTestMarch march_{16};
};

TEST_F(BuildTrackerEntryTest, InputsAreReadOutputsAndSramBuffersWritten) {
  auto feature = InSlots(march_, "feature", 1, 1, 0, 9);
  // Passed as an input but expected among the written slots; its tensor kind makes the difference.
  auto buffer = InSlots(march_, "buffer", 2, 1, 0, 63, kTensorSramBuffer);
  auto out = InSlots(march_, "out", 3, 2);
  auto inst = Op("op", {feature, buffer}, out);
  march_.Of(*inst).used_slots = {9};
  march_.Of(*inst).registers = {0, 3};
  march_.Of(*inst).modules = {2, 5};
  march_.Of(*inst).cycles = 0x100000007;  // kept to 32 bits
  // Hands over a second reference, so inst can still be compared after held has been emptied.
  std::shared_ptr<Inst> held = inst;
  const FineEntry entry = Build(std::move(held));
  EXPECT_EQ(held, nullptr) << "the builder takes the Inst";
  EXPECT_EQ(entry.inst, inst);
  EXPECT_EQ(entry.index, 7u);
  EXPECT_EQ(SlotsOf(entry.read_slots), (std::vector<size_t>{1}));
  EXPECT_EQ(SlotsOf(entry.write_slots), (std::vector<size_t>{2, 3, 4}));
  // Slot 9 counts as touched without being read or written, so touched_slots can be larger than
  // the union of the other two sets.
  EXPECT_EQ(SlotsOf(entry.touched_slots), (std::vector<size_t>{1, 2, 3, 4, 9})) << "the march adds slot 9";
  EXPECT_EQ(entry.read_ranges.at(1), (TouchedRange{0, 64, 0, 10}));
  EXPECT_EQ(entry.registers.to_ulong(), 0b1001u);
  EXPECT_EQ(entry.demand.exclusive.to_ullong(), (1ull << 2) | (1ull << 5));
  EXPECT_EQ(entry.demand.march, kMarchV31);
  // 0x100000007 is 2^32 + 7, and the low 32 bits leave 7.
  EXPECT_EQ(entry.cost, 7u);
  EXPECT_EQ(entry.loaded_root, nullptr);
  EXPECT_EQ(entry.stored_root, nullptr);
}

TEST_F(BuildTrackerEntryTest, TensorsOutsideSramGiveSpecialRegionsOnly) {
  struct Case {
    const char* name;
    uint8_t region;
    unsigned long want;
  };
  // An id from 0 to 7 sets the bit of that number, so region 7 gives 1 << 7 = 0x80, while 255 sets
  // none.
  const Case kCases[] = {{"no region", 255, 0}, {"region 0", 0, 1}, {"region 7", 7, 0x80}};
  for (const Case& c : kCases) {
    auto in = OffChip("in");
    in->attributes->special_region_id = c.region;
    // The output that Op supplies is outside SRAM too and must add neither a region nor a slot.
    const FineEntry entry = Build(Op("op", {in}));
    EXPECT_EQ(entry.special_regions.to_ulong(), c.want) << c.name;
    EXPECT_TRUE(entry.touched_slots.none()) << c.name;
  }
}

TEST_F(BuildTrackerEntryTest, ViewsTouchNoSlotAndNameTheirRoots) {
  auto root = OffChip("root");
  auto child = root->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 1, 32}));
  auto a = InSlots(march_, "a", 1);
  auto b = InSlots(march_, "b", 2);
  auto out = InSlots(march_, "out", 3);

  // With two inputs the roots go into view_input_roots and loaded_root stays null; with a single
  // input, as below, it is the other way round.
  const FineEntry joining = Build(std::make_shared<TestInst>("join", CONCAT_SPLIT, Tensors{a, b}, Tensors{out}, true));
  EXPECT_TRUE(joining.touched_slots.none());
  EXPECT_TRUE(joining.read_slots.none());
  EXPECT_TRUE(joining.write_slots.none());
  EXPECT_EQ(joining.view_input_roots, (std::set<const Tensor*>{a.get(), b.get()}));
  EXPECT_EQ(joining.loaded_root, nullptr);
  // A tensor that is nobody's child is its own root. Roots are compared by address, so an equal
  // tensor elsewhere would not match.
  EXPECT_EQ(joining.stored_root, out.get());

  const FineEntry single = Build(std::make_shared<TestInst>("view", RESHAPE, Tensors{child}, Tensors{out}, true));
  EXPECT_EQ(single.loaded_root, root.get()) << "the root of a child";
  EXPECT_TRUE(single.view_input_roots.empty());
}

TEST_F(BuildTrackerEntryTest, LoadsAndStoresNameTheirRoots) {
  auto root = OffChip("root");
  auto child = root->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 1, 32}));
  auto load = MakeLoadInst("load", child);
  // This field is what turns transfer_flag on; the store below leaves it alone and expects false.
  load->is_group_io = 1;
  const FineEntry loaded = Build(load);
  EXPECT_EQ(loaded.loaded_root, root.get());
  EXPECT_TRUE(loaded.transfer_flag);

  auto store = std::make_shared<StoreInst>("store", root);
  march_.Of(*store).cycles = 90;
  const FineEntry stored = Build(store);
  EXPECT_EQ(stored.stored_root, root.get());
  EXPECT_FALSE(stored.transfer_flag);
  EXPECT_EQ(stored.cost, 90u);

  auto linked = std::make_shared<StoreInst>("linked", root);
  linked->related_inst = load;
  // Same cycles as the plain store, so the different cost can come only from the link.
  march_.Of(*linked).cycles = 90;
  EXPECT_EQ(Build(linked).cost, 4u) << "a store with a linked Inst";
}

TEST_F(BuildTrackerEntryTest, RebuildingASlotLeavesNothingOfTheOldEntry) {
  // The old Inst fills the slot sets, line ranges, registers and modules, so that the checks after
  // the rebuild have something to find if a field is not cleared.
  auto old_inst = Op("old", {InSlots(march_, "in", 1)}, InSlots(march_, "out", 2));
  march_.Of(*old_inst).registers = {1};
  march_.Of(*old_inst).modules = {3};
  march_.Of(*old_inst).extra_registers = {6};
  FineEntry entry;
  // Passes a copy of the pointer, which leaves one reference here and one in the entry: the count
  // of 2 asserted below.
  BuildTrackerEntry(march_, std::shared_ptr<Inst>(old_inst), 0, entry, false, kSliceUnit);
  // These three are dirtied by hand with values that differ from the ones expected after the
  // rebuild.
  entry.preds.set(5);
  entry.priority = 9;
  entry.issued = true;
  ASSERT_EQ(old_inst.use_count(), 2);

  // The new Inst has no facts and no tensor in SRAM, so anything still set afterwards would belong
  // to the old one.
  BuildTrackerEntry(march_, Op("new"), 1, entry, false, kSliceUnit);
  EXPECT_EQ(old_inst.use_count(), 1) << "the old Inst is released";
  EXPECT_TRUE(entry.read_slots.none() && entry.write_slots.none() && entry.touched_slots.none());
  EXPECT_TRUE(entry.read_ranges.empty() && entry.write_ranges.empty());
  EXPECT_TRUE(entry.registers.none() && entry.extra_registers.none());
  EXPECT_TRUE(entry.demand.exclusive.none());
  EXPECT_TRUE(entry.preds.none());
  EXPECT_EQ(entry.priority, 0u);
  EXPECT_FALSE(entry.issued);
  EXPECT_EQ(entry.index, 1u);
}

TEST_F(BuildTrackerEntryTest, CapacityOfTheInstance) {
  // The slots of the march decide, not those the Inst uses: neither Inst touches a slot, yet 33
  // slots are refused by a 32-slot entry while exactly 32 fit.
  SlotTestMarch full(32);
  FineEntry entry;
  BuildTrackerEntry(full, Op("fits"), 0, entry, false, kSliceUnit);
  EXPECT_EQ(entry.inst->name, "fits");
  SlotTestMarch over(33);
  EXPECT_DEATH(BuildTrackerEntry(over, Op("over"), 0, entry, false, kSliceUnit), "slot number is not enough");
}

TEST_F(BuildTrackerEntryTest, Refusals) {
  auto placed = OffChip("placed");
  // Sets the range but leaves is_sram_needed false; the builder refuses this contradiction instead
  // of ignoring the range.
  placed->sram_range = SramRange(4, kLines, 0, 1);
  EXPECT_DEATH(Build(Op("op", {placed})), "internal error: \nPlease contact") << "a valid range outside SRAM";

  auto region = OffChip("region");
  // The first id past the accepted 0 to 7; the check must still let 255 through.
  region->attributes->special_region_id = 8;
  EXPECT_DEATH(Build(Op("op", {region})), "special_region_id < 8U");

  auto reg = Op("reg");
  march_.Of(*reg).registers = {8};
  EXPECT_DEATH(Build(reg), "reg < 8U");

  auto twice = Op("twice");
  // Naming a module twice is refused, not folded into a single bit.
  march_.Of(*twice).modules = {4, 4};
  EXPECT_DEATH(Build(twice), "resource demand error");

  auto extra = Op("extra");
  march_.Of(*extra).extra_registers = {8};
  // An extra register out of range throws, whereas an ordinary register with the same number ends
  // the process.
  EXPECT_THROW(Build(extra), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
