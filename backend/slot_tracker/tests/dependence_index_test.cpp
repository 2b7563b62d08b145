// The dependence index of the precise window: every entry is linked to the same earlier entries, with
// the same ancestors, as when it is linked to every earlier entry of the window that the pairwise
// test finds, and the index finds only entries the pairwise test finds.
#include "backend/slot_tracker/dependence_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "backend/slot_tracker/dependency_analysis.h"
#include "backend/slot_tracker/tests/index_walk_check.h"
#include "backend/slot_tracker/tests/slot_test_support.h"

namespace qxdk {
namespace {

using namespace slot_test;

constexpr uint32_t kWindow = PreciseTracking::kWindow;
using Entry = SlotTrackerEntry<32, kWindow>;
using Positions = std::bitset<kWindow>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// 20 slots of the 32 the entries hold: slots 20 and up are past the march's slot count. The lines
// of a slot run to 1000; some ranges reach past that slice height.
constexpr uint32_t kSlots = 20;
constexpr uint16_t kSliceHeight = 1000;

// A tensor placed by InSlots made a weight, its range as deep as the march's slices.
void PlaceWeight(Tensor& w) {
  w.attributes->tensor_type = kTensorWeight;
  w.sram_range.slice_height = kSliceHeight;
}

class DependenceIndexTest : public ::testing::Test {
 protected:
  DependenceIndexTest() : window_(kWindow) { march_.slice_height = kSliceHeight; }

  // Entry `g` of the list, at its window position, made afresh with an Inst of kind `type`.
  Entry& Fresh(uint32_t g, int32_t type = MOVE_TENSOR, Tensors in = {}, Tensors out = {}) {
    Entry& e = window_[g % kWindow];
    e = Entry();
    if (out.empty()) out.push_back(OffChip("out"));
    e.inst = std::make_shared<TestInst>("inst" + std::to_string(g), type, std::move(in), std::move(out));
    e.index = g;
    return e;
  }
  static void Touch(Entry& e, bool write, uint32_t slot, TouchedRange lines) {
    (write ? e.write_slots : e.read_slots).set(slot);
    (write ? e.write_ranges : e.read_ranges)[static_cast<uint16_t>(slot)] = lines;
    e.touched_slots.set(slot);
  }

  LinkedEntries CompareWithWalk(uint32_t begin, uint32_t first_new, uint32_t end, const std::string& name,
                                DependenceIndex<32, kWindow>* reused = nullptr) {
    return CompareIndexWithWalk<32>(march_, kSliceUnit, window_, begin, first_new, end, name, reused);
  }

  SlotTestMarch march_{kSlots};
  std::vector<Entry> window_;
};

// {range begin, range end, touched begin, touched end}
TEST_F(DependenceIndexTest, HandMadeListsGiveTheWalksAnswer) {
  auto t = OffChip("t");
  auto other = OffChip("other");
  auto out = OffChip("bundle_out");
  auto weight = InSlots(march_, "w", 5);
  auto weight_elsewhere = InSlots(march_, "w2", 6);
  for (const auto& w : {weight, weight_elsewhere}) PlaceWeight(*w);
  struct Case {
    const char* name;
    std::function<void()> fill;               // entries 0 to 2
    std::vector<std::vector<uint32_t>> want;  // what entries 1 and 2 are linked to
  };
  const Case kCases[] = {
      {"overlapping, adjacent and disjoint lines of one slot",
       [&] {
         Touch(Fresh(0), true, 3, {0, 1000, 100, 200});
         Touch(Fresh(1), false, 3, {0, 1000, 200, 300});
         Touch(Fresh(2), false, 3, {0, 1000, 199, 201});
       },
       {{}, {0}}},
      {"adjacent ranges that do not meet, then one across both",
       [&] {
         Touch(Fresh(0), true, 3, {0, 1000, 16, 20});
         Touch(Fresh(1), true, 3, {0, 1000, 20, 24});
         Touch(Fresh(2), true, 3, {0, 1000, 19, 21});
       },
       {{}, {0, 1}}},
      {"a write after two writes of its lines is linked to the last",
       [&] {
         Touch(Fresh(0), true, 3, {0, 1000, 0, 100});
         Touch(Fresh(1), true, 3, {0, 1000, 0, 100});
         Touch(Fresh(2), true, 3, {0, 1000, 50, 60});
       },
       {{0}, {1}}},
      {"a write after a write and a read of some of its lines is linked to the read",
       [&] {
         Touch(Fresh(0), true, 3, {0, 1000, 0, 100});
         Touch(Fresh(1), false, 3, {0, 1000, 0, 50});
         Touch(Fresh(2), true, 3, {0, 1000, 40, 100});
       },
       {{0}, {1}}},
      {"a read of lines that two writes share out is linked to the later write",
       [&] {
         Touch(Fresh(0), true, 3, {0, 1000, 0, 100});
         Touch(Fresh(1), true, 3, {0, 1000, 50, 150});
         Touch(Fresh(2), false, 3, {0, 1000, 0, 200});
       },
       {{0}, {1}}},
      {"a write over two reads that cut each other's lines is linked to both",
       [&] {
         Touch(Fresh(0), false, 3, {0, 1000, 0, 100});
         Touch(Fresh(1), false, 3, {0, 1000, 50, 150});
         Touch(Fresh(2), true, 3, {0, 1000, 0, 200});
       },
       {{}, {0, 1}}},
      {"a wrapped write over a read, then a write that meets both",
       [&] {
         Touch(Fresh(0), false, 2, {0, 1000, 100, 300});
         Touch(Fresh(1), true, 2, {0, 1000, 900, 150});
         Touch(Fresh(2), true, 2, {0, 1000, 140, 160});
       },
       {{0}, {1}}},
      {"an entry that reads and writes its lines, then a read and a write of them",
       [&] {
         Entry& e = Fresh(0);
         Touch(e, false, 3, {0, 1000, 0, 100});
         Touch(e, true, 3, {0, 1000, 50, 150});
         Touch(Fresh(1), false, 3, {0, 1000, 60, 70});
         Touch(Fresh(2), true, 3, {0, 1000, 0, 200});
       },
       {{0}, {1}}},
      {"two reads never, a read then a write always",
       [&] {
         Touch(Fresh(0), false, 4, {0, 1000, 0, 500});
         Touch(Fresh(1), false, 4, {0, 1000, 0, 500});
         Touch(Fresh(2), true, 4, {0, 1000, 499, 500});
       },
       {{}, {0, 1}}},
      {"a wrapped range against its head, its tail and its gap",
       [&] {
         Touch(Fresh(0), true, 2, {100, 900, 800, 200});
         Touch(Fresh(1), true, 2, {100, 900, 300, 700});
         Touch(Fresh(2), true, 2, {100, 900, 850, 900});
       },
       {{}, {0}}},
      {"a long range meets a wrapped range's upper piece starting inside it, not its gap",
       [&] {
         Touch(Fresh(0), true, 2, {100, 900, 800, 150});
         Touch(Fresh(1), false, 2, {0, 1000, 300, 950});
         Touch(Fresh(2), false, 2, {0, 1000, 200, 700});
       },
       {{0}, {}}},
      {"a wrapped range whose second piece is empty meets lines around its owned beginning",
       [&] {
         Touch(Fresh(0), true, 2, {100, 900, 800, 100});
         Touch(Fresh(1), true, 2, {0, 1000, 99, 101});
         Touch(Fresh(2), true, 2, {0, 1000, 100, 101});
       },
       {{0}, {1}}},
      {"owned lines apart though the touched ones meet (the earlier range is not checked)",
       [&] {
         Touch(Fresh(0), true, 1, {0, 300, 0, 350});
         Touch(Fresh(1), true, 1, {300, 600, 300, 400});
         Touch(Fresh(2), true, 1, {0, 1000, 320, 330});
       },
       {{}, {0, 1}}},
      {"lines past the slice height",
       [&] {
         Touch(Fresh(0), true, 7, {0, 1200, 1000, 1050});
         Touch(Fresh(1), true, 7, {0, 1200, 1050, 1100});
         Touch(Fresh(2), true, 7, {0, 1200, 1040, 1060});
       },
       {{}, {0, 1}}},
      {"a slot the later one does not hold in flight",
       [&] {
         Touch(Fresh(0), true, 3, {0, 1000, 0, 100});
         Entry& e = Fresh(1);
         Touch(e, false, 3, {0, 1000, 0, 100});
         e.touched_slots.reset(3);
         Touch(Fresh(2), false, 3, {0, 1000, 0, 100});
       },
       {{}, {0}}},
      {"a slot past the march's slot count",
       [&] {
         Touch(Fresh(0), true, 21, {0, 1000, 0, 100});
         Touch(Fresh(1), true, 21, {0, 1000, 0, 100});
         Touch(Fresh(2), true, 19, {0, 1000, 0, 100});
       },
       {{}, {}}},
      {"an empty range",
       [&] {
         Touch(Fresh(0), true, 3, {0, 1000, 50, 50});
         Touch(Fresh(1), true, 3, {0, 1000, 0, 100});
         Touch(Fresh(2), true, 3, {0, 1000, 60, 60});
       },
       {{}, {}}},
      {"regions, registers and extra registers",
       [&] {
         Fresh(0).special_regions.set(2);
         Fresh(1).registers.set(7);
         Entry& e = Fresh(2);
         e.special_regions.set(2);
         e.extra_registers.set(7);
       },
       {{}, {0}}},
      {"a store of T, then a load into T, then a view reading T",
       [&] {
         Fresh(0).stored_root = t.get();
         Fresh(1).loaded_root = t.get();
         Fresh(2).view_input_roots = {other.get(), t.get()};
       },
       {{0}, {0}}},
      {"a load into T and a view reading T, then a store of T",
       [&] {
         Fresh(0).loaded_root = t.get();
         Fresh(1).view_input_roots = {other.get(), t.get()};
         Fresh(2).stored_root = t.get();
       },
       {{}, {0, 1}}},
      {"bundles of one output: one weight, then weights apart",
       [&] {
         Fresh(0, BUNDLE, {OffChip("in"), weight}, {out});
         Fresh(1, BUNDLE, {OffChip("in"), weight}, {out});
         Fresh(2, BUNDLE, {OffChip("in"), weight_elsewhere}, {out});
       },
       {{}, {0, 1}}},
  };
  for (const Case& c : kCases) {
    c.fill();
    const LinkedEntries linked = CompareWithWalk(0, 0, 3, c.name);
    EXPECT_EQ(linked.links[1], c.want[0]) << c.name;
    EXPECT_EQ(linked.links[2], c.want[1]) << c.name;
  }
}

// Entries of a few slots with lines that overlap, touch or lie apart (wrapped or not, some past the
// slice height), a few march-added or missing slots, regions, registers, roots and bundles. With
// `drifting`, most lines of an entry lie in a band of the slot that moves on every 64 entries, as
// a list walks through a slot's lines tile after tile: the runs of a slot are cut and written over
// again and again, and a look-up meets the lines of the latest band.
class RandomEntries {
 public:
  RandomEntries(SlotTestMarch& march, uint32_t seed, bool drifting = false) : random_(seed), drifting_(drifting) {
    for (int i = 0; i < 4; ++i) roots_.push_back(OffChip("root" + std::to_string(i)));
    for (int i = 0; i < 2; ++i) {
      auto w = InSlots(march, "w" + std::to_string(i), 10 + i);
      PlaceWeight(*w);
      weights_.push_back(w);
    }
    outputs_ = {OffChip("o0"), OffChip("o1")};
  }

  // Fills the entry that `fresh` makes for an Inst of the given kind and tensors, entry `g` of the list.
  void Fill(uint32_t g, const std::function<Entry&(int32_t, Tensors, Tensors)>& fresh) {
    Entry& x = Chance(10) ? fresh(BUNDLE, {OffChip("in"), weights_[Pick(2)]}, {outputs_[Pick(2)]})
                          : fresh(MOVE_TENSOR, {}, {});
    const uint32_t accesses = Pick(4);
    for (uint32_t a = 0; a < accesses; ++a) {
      const uint32_t slot = Chance(10) ? 20 + Pick(3) : Pick(6);
      const bool write = Chance(50);
      // A band of 6 of the 24 line steps, a quarter of the slot on from the last word's.
      TouchedRange lines = drifting_ && !Chance(10) ? Lines(g / 64 % 4 * 6, 6) : Lines(0, 24);
      (write ? x.write_slots : x.read_slots).set(slot);
      (write ? x.write_ranges : x.read_ranges)[static_cast<uint16_t>(slot)] = lines;
      x.touched_slots.set(slot);
    }
    if (Chance(10)) x.touched_slots.set(Pick(6));
    if (Chance(5)) x.touched_slots.reset(Pick(6));
    if (Chance(5)) x.special_regions.set(Pick(8));
    if (Chance(5)) x.registers.set(Pick(8));
    if (Chance(5)) x.extra_registers.set(Pick(8));
    if (Chance(10)) x.loaded_root = roots_[Pick(4)].get();
    if (Chance(10)) x.stored_root = roots_[Pick(4)].get();
    if (Chance(5)) x.view_input_roots = {roots_[Pick(4)].get(), roots_[Pick(4)].get()};
  }

 private:
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
  bool Chance(uint32_t percent) { return Pick(100) < percent; }
  // A well-formed range; its ends fall on few values (steps of 50 lines from `first` on, `steps` of
  // them), so that ranges meet, touch and cut each other's runs.
  TouchedRange Lines(uint32_t first, uint32_t steps) {
    const auto line = [&] { return static_cast<uint16_t>((first + Pick(steps)) * 50 + (Chance(30) ? Pick(3) : 0)); };
    uint16_t a = line(), b = line();
    while (a == b) b = line();
    TouchedRange r;
    r.range_begin = std::min(a, b);
    r.range_end = std::max(a, b);
    const auto inside = [&](bool end) {
      const uint32_t width = r.range_end - r.range_begin;
      return static_cast<uint16_t>(r.range_begin + Pick(end ? width + 1 : width));
    };
    r.touched_begin = inside(false);
    r.touched_end = inside(true);
    if (r.touched_begin == r.touched_end && Chance(80)) r.touched_end = r.range_end;
    return r;
  }

  std::mt19937 random_;
  const bool drifting_;
  Tensors roots_, weights_, outputs_;
};

TEST_F(DependenceIndexTest, RandomListsGiveTheWalksAnswer) {
  struct Case {
    const char* name;
    uint32_t seed;
    uint32_t begin, first_new, end;  // list positions: [begin, first_new) already in the window
    uint32_t completed_percent;      // of the entries already there
    bool drifting = false;           // lines in a band that moves with the list
  };
  const Case kCases[] = {
      {"a list from the start", 1, 0, 0, 300, 0},
      {"another list from the start", 2, 0, 0, 300, 0},
      {"after a slide, some of the staying half completed", 3, 1024, 1200, 1400, 30},
      {"after a slide, across the end of the window's positions", 4, 1900, 2000, 2250, 50},
      {"after a slide, every staying entry completed", 5, 3072, 3200, 3300, 100},
      // Over 64 ranges of one slot and access kind: their sets take more than one word.
      {"a long list from the start", 6, 0, 0, 1200, 0},
      {"after a slide, a long staying half", 7, 1024, 1800, 2100, 20},
      {"lines that move through the slots with the list", 8, 0, 0, 1200, 0, true},
      {"after a slide, lines that move through the slots", 9, 1024, 1700, 2100, 20, true},
  };
  for (const Case& c : kCases) {
    RandomEntries entries(march_, c.seed, c.drifting);
    std::mt19937 random(c.seed);
    for (uint32_t g = c.begin; g < c.end; ++g) {
      entries.Fill(g, [&](int32_t type, Tensors in, Tensors out) -> Entry& {
        return Fresh(g, type, std::move(in), std::move(out));
      });
      if (g < c.first_new) window_[g % kWindow].completed = random() % 100 < c.completed_percent;
    }
    const LinkedEntries linked = CompareWithWalk(c.begin, c.first_new, c.end, c.name);
    const size_t looked_up = linked.links.size();
    // The lists are dense enough that the comparison sees dependences, and sparse enough that not
    // every entry depends on every earlier one; the index leaves out most of those another implies.
    if (c.completed_percent < 100) {
      EXPECT_GT(linked.dependences, looked_up) << c.name;
      EXPECT_LT(linked.dependences, looked_up * (c.end - c.begin) / 4) << c.name;
      EXPECT_LT(linked.found, linked.dependences) << c.name;
    }
  }
}

// The window clears its index at every slide and adds other entries at the same positions: what
// the index kept of the earlier ones (their runs of lines and lists of readers) must not answer for
// the new ones.
TEST_F(DependenceIndexTest, AClearedIndexAnswersForTheNewEntriesAtItsPositions) {
  DependenceIndex<32, kWindow> index(march_, kSliceUnit, window_);
  struct Fill {
    const char* name;
    uint32_t seed;
    bool drifting;
  };
  const Fill kFills[] = {
      {"lines anywhere in their slots", 10, false},
      {"the same positions, lines that move with the list", 11, true},
      {"the same positions, lines anywhere again", 12, false},
  };
  for (const Fill& f : kFills) {
    RandomEntries entries(march_, f.seed, f.drifting);
    for (uint32_t g = 0; g < 700; ++g) {
      entries.Fill(g, [&](int32_t type, Tensors in, Tensors out) -> Entry& {
        return Fresh(g, type, std::move(in), std::move(out));
      });
    }
    CompareWithWalk(0, 0, 700, f.name, &index);
  }
}

TEST_F(DependenceIndexTest, ClearForgetsEveryEntry) {
  auto t = OffChip("t");
  Entry& x = Fresh(0);
  Touch(x, true, 3, {0, 1000, 0, 100});
  x.registers.set(1);
  x.stored_root = t.get();
  Entry& y = Fresh(1);
  Touch(y, true, 3, {0, 1000, 0, 100});
  y.registers.set(1);
  y.loaded_root = t.get();
  DependenceIndex<32, kWindow> index(march_, kSliceUnit, window_);
  index.Add(0);
  EXPECT_EQ(index.DependencesOf(1).count(), 1u);
  index.Clear();
  EXPECT_TRUE(index.DependencesOf(1).none());
}

TEST_F(DependenceIndexTest, AMalformedRangeThatMeetsAnAccessIsAnError) {
  Touch(Fresh(0), true, 3, {0, 1000, 0, 100});
  Touch(Fresh(1), false, 3, {200, 100, 200, 300});
  Touch(Fresh(2), false, 4, {200, 100, 200, 300});
  DependenceIndex<32, kWindow> index(march_, kSliceUnit, window_);
  index.Add(0);
  EXPECT_TRUE(index.DependencesOf(2).none()) << "nothing else in slot 4";
  EXPECT_DEATH(index.DependencesOf(1), "Invalid touched in range.");
}

}  // namespace
}  // namespace qxdk
