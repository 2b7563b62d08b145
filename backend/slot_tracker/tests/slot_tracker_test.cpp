// The entries of the slot trackers: the dispatch by slot count, the scheduling entries over the
// slice-group geometry, and the scheduler's guarantees over random lists.
#include "backend/slot_tracker/slot_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "backend/slot_tracker/slice_group_width.h"
#include "backend/slot_tracker/tests/slot_test_support.h"

namespace qxdk {
namespace {

using namespace slot_test;

using Insts = std::vector<std::shared_ptr<Inst>>;
using Strings = std::vector<std::string>;

TEST(SlotTrackerDispatchTest, TheSmallestCapacityThatHoldsTheSlotCount) {
  struct Case {
    uint32_t slot_count;   // what the caller asks for
    uint32_t march_slots;  // what the instance checks the march against
    const char* death;     // null: it runs
  };
  const Case kCases[] = {
      {32, 32, nullptr},
      {32, 33, "slot number not enough"},
      {33, 48, nullptr},
      {48, 49, "slot number not enough"},
      {128, 129, "slot number not enough"},
      {129, 192, nullptr},
      {192, 192, nullptr},
      {193, 16, "unreachable code: .*: invalid slot num, check above code and comments, search NOTE-slot-num"},
  };
  for (const Case& c : kCases) {
    for (const bool coarse : {false, true}) {
      const SlotTestMarch march(c.march_slots);
      const CheckingAssembler assembler;
      SchedulingContext context{assembler};
      const auto run = [&] {
        ScheduleResult result;
        if (coarse) {
          RunCoarseSlotTracker(result, march, context, {Op("a")}, c.slot_count, kSliceUnit, false);
        } else {
          RunSlotTracker(result, march, context, {Op("a")}, c.slot_count, kSliceUnit, false);
        }
        return result;
      };
      const std::string name = std::to_string(c.slot_count) + (coarse ? " slots, coarse" : " slots, precise");
      if (c.death != nullptr) {
        EXPECT_DEATH(run(), c.death) << name;
      } else {
        EXPECT_EQ(Names(run()), (Strings{"a", "a_check"})) << name;
      }
    }
  }
}

TEST(ComputeSliceGroupWidthTest, TheCoarseChoiceReachesTheCoarseTracker) {
  for (const bool coarse : {false, true}) {
    SlotTestMarch march(16);
    auto slot3 = InSlots(march, "slot3", 3);
    Insts insts{Op("a", {slot3}), Op("b", {slot3})};
    march.Of(*insts[0]).cycles = 2;
    march.Of(*insts[1]).cycles = 5;
    const CheckingAssembler assembler(false);
    SchedulingContext context{assembler};
    ScheduleResult result;
    ComputeSliceGroupWidth(result, march, context, insts, coarse);
    // Two reads of one slot depend only in the coarse test.
    EXPECT_EQ(Names(result), coarse ? (Strings{"a", "b"}) : (Strings{"b", "a"})) << (coarse ? "coarse" : "precise");
    EXPECT_EQ(result.cycles, 7u);
  }
}

// A random list over 16 slots: each Inst writes one or two whole slots, reads up to two, may
// reserve a register and use one of five exclusive modules.
struct RandomList {
  struct Facts {  // one bit per slot, register or module
    uint32_t read = 0, written = 0, registers = 0, modules = 0;
    uint64_t cycles = 0;
  };
  Insts insts;  ///< Inst k is named "i<k>"
  std::vector<Facts> facts;
};

RandomList MakeRandomList(SlotTestMarch& march, size_t n, uint32_t seed, bool scatter) {
  std::mt19937 rng(seed);
  const auto below = [&](uint32_t bound) { return static_cast<uint32_t>(rng() % bound); };
  std::mt19937 spacer_sizes(seed + 1000);
  RandomList list;
  std::vector<std::unique_ptr<char[]>> spacers;
  for (size_t i = 0; i < n; ++i) {
    // Allocations between the tensors put the same list at other heap addresses.
    if (scatter) spacers.push_back(std::make_unique<char[]>(1 + spacer_sizes() % 4096));
    RandomList::Facts f;
    const uint32_t out_slot = below(15);
    const uint32_t out_rows = 1 + below(2);
    for (uint32_t r = 0; r < out_rows; ++r) f.written |= 1u << (out_slot + r);
    std::vector<std::shared_ptr<Tensor>> in;
    const uint32_t inputs = below(3);
    for (uint32_t k = 0; k < inputs; ++k) {
      const uint32_t slot = below(16);
      f.read |= 1u << slot;
      in.push_back(InSlots(march, "in", slot));
    }
    auto inst = Op("i" + std::to_string(i), std::move(in), InSlots(march, "out", out_slot, out_rows));
    auto& facts = march.Of(*inst);
    if (below(4) == 0) {
      facts.registers = {below(3)};
      f.registers = 1u << facts.registers[0];
    }
    if (below(2) == 0) {
      facts.modules = {2 + below(5)};
      f.modules = 1u << facts.modules[0];
    }
    f.cycles = facts.cycles = 1 + below(20);
    list.facts.push_back(f);
    list.insts.push_back(std::move(inst));
  }
  return list;
}

TEST(SlotTrackerPropertyTest, RandomListsKeepEveryRule) {
  struct Case {
    bool coarse;
    size_t n;  // above the window: the list slides
  };
  const Case kCases[] = {{true, 700}, {false, 2600}};
  for (const Case& c : kCases) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const std::string name = std::string(c.coarse ? "coarse" : "precise") + ", seed " + std::to_string(seed);
      SlotTestMarch march(16);
      RandomList list = MakeRandomList(march, c.n, seed, false);
      const CheckingAssembler assembler;
      SchedulingContext context{assembler};
      ScheduleResult result;
      ComputeSliceGroupWidth(result, march, context, list.insts, c.coarse);

      // Replay: an Inst issues at the time of the last completion before it; a check marks the
      // completion of its Inst.
      constexpr size_t kNone = ~size_t{0};
      std::vector<size_t> issued_at(c.n, kNone), completed_at(c.n, kNone);
      std::vector<uint64_t> start(c.n, 0);
      uint64_t now = 0;
      for (size_t k = 0; k < result.insts.size(); ++k) {
        const Inst& inst = *result.insts[k];
        const size_t i = std::stoul(inst.name.substr(1));
        ASSERT_LT(i, c.n) << name;
        if (inst.GetType() != CHECK) {
          ASSERT_EQ(issued_at[i], kNone) << name << ": " << inst.name << " issued twice";
          issued_at[i] = k;
          start[i] = now;
          continue;
        }
        ASSERT_NE(issued_at[i], kNone) << name << ": " << inst.name << " before its Inst";
        completed_at[i] = k;
        const uint64_t finish = start[i] + list.facts[i].cycles;
        ASSERT_GE(finish, now) << name << ": completions out of time order";
        now = finish;
      }
      ASSERT_EQ(std::count(issued_at.begin(), issued_at.end(), kNone), 0) << name;
      ASSERT_EQ(std::count(completed_at.begin(), completed_at.end(), kNone), 0) << name;
      EXPECT_EQ(result.insts.size(), 2 * c.n) << name;
      EXPECT_EQ(result.cycles, now) << name;

      for (size_t i = 0; i < c.n; ++i) {
        const RandomList::Facts& fx = list.facts[i];
        for (size_t j = i + 1; j < c.n; ++j) {
          const RandomList::Facts& fy = list.facts[j];
          const bool lines = (fx.written & (fy.written | fy.read)) != 0 || (fx.read & fy.written) != 0;
          const bool slots = ((fx.written | fx.read) & (fy.written | fy.read)) != 0;
          const bool depends = (c.coarse ? slots : lines) || (fx.registers & fy.registers) != 0;
          if (depends) {
            ASSERT_LT(completed_at[i], issued_at[j]) << name << ": i" << j << " before i" << i << " completed";
          }
          if (slots || (fx.modules & fy.modules) != 0) {
            const bool apart = completed_at[i] < issued_at[j] || completed_at[j] < issued_at[i];
            ASSERT_TRUE(apart) << name << ": i" << i << " and i" << j << " in flight together";
          }
        }
      }

      // The same list at other addresses: the same order and cycles.
      SlotTestMarch again(16);
      RandomList moved = MakeRandomList(again, c.n, seed, true);
      ScheduleResult second;
      ComputeSliceGroupWidth(second, again, context, moved.insts, c.coarse);
      EXPECT_EQ(Names(second), Names(result)) << name;
      EXPECT_EQ(second.cycles, result.cycles) << name;
    }
  }
}

}  // namespace
}  // namespace qxdk
