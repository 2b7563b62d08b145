// The windowed list scheduler: issue order, cycles, check placement, module binding and sliding.
#include "backend/slot_tracker/windowed_list_schedule.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "backend/slot_tracker/slot_tracker.h"
#include "backend/slot_tracker/tests/slot_test_support.h"
#include "inst/conv_insts.h"
#include "inst/movement_insts.h"

namespace qxdk {
namespace {

using namespace slot_test;

using Insts = std::vector<std::shared_ptr<Inst>>;
using Strings = std::vector<std::string>;

// `makes_checks`: the context's, against the assembler's `checks` (which one makes).
ScheduleResult Schedule(const SlotTestMarch& march, Insts insts, bool coarse, bool checks = true,
                        bool makes_checks = true) {
  const CheckingAssembler assembler(checks);
  SchedulingContext context{assembler, makes_checks};
  ScheduleResult result;
  const uint32_t slots = march.slice_num / kSliceUnit;
  if (coarse) {
    RunCoarseSlotTracker(result, march, context, std::move(insts), slots, kSliceUnit, false);
  } else {
    RunSlotTracker(result, march, context, std::move(insts), slots, kSliceUnit, false);
  }
  return result;
}

// An Inst costing `cycles` that uses `modules`.
std::shared_ptr<Inst> Timed(SlotTestMarch& march, const std::string& name, uint64_t cycles,
                            std::vector<uint32_t> modules = {}) {
  auto inst = Op(name);
  march.Of(*inst).cycles = cycles;
  march.Of(*inst).modules = std::move(modules);
  return inst;
}

std::shared_ptr<ConvInst> Conv(const std::string& name, conv_selector_t selector = CONV_ANY) {
  const auto tensor = [](const std::string& n, int32_t kind, const T4<uint32_t>& dims, uint32_t type) {
    auto t = Tensor::Create(n, kind, type);
    t->SetDefaultDimVectorMapper(false);
    t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
    t->attributes->is_sram_needed = false;
    return t;
  };
  auto conv =
      MakeConvInst(name, tensor(name + "_in", kTensorFeature, {1, 4, 4, 8}, ELEMENT_TYPE_INT8),
                   tensor(name + "_w", kTensorWeight, {8, 1, 1, 8}, ELEMENT_TYPE_INT8),
                   tensor(name + "_b", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32), nullptr,
                   tensor(name + "_out", kTensorFeature, {1, 4, 4, 8}, ELEMENT_TYPE_INT8), {1, 1}, {0, 0}, {1, 1}, 1);
  conv->conv_selector = selector;
  return conv;
}

TEST(WindowedListScheduleTest, EmptyListAfterTheSlotCheck) {
  const SlotTestMarch march(16);
  for (const bool coarse : {false, true}) {
    const ScheduleResult result = Schedule(march, {}, coarse);
    EXPECT_TRUE(result.insts.empty());
    EXPECT_EQ(result.cycles, 0u);
  }
  const SlotTestMarch wide(33);
  const CheckingAssembler assembler;
  SchedulingContext context{assembler};
  ScheduleResult ignored;
  EXPECT_DEATH((WindowedListSchedule<32, PreciseTracking>(ignored, wide, context, {}, kSliceUnit)),
               "slot number not enough");
  EXPECT_DEATH((WindowedListSchedule<32, CoarseTracking>(ignored, wide, context, {}, kSliceUnit)),
               "slot number not enough");
}

TEST(WindowedListScheduleTest, OrderCyclesAndChecks) {
  struct Case {
    const char* name;
    std::function<Insts(SlotTestMarch&)> make;
    Strings want;
    uint64_t cycles;
    Strings coarse_want = {};  ///< when the coarse tracker differs
  };
  const auto chain = [](SlotTestMarch& m, std::initializer_list<uint64_t> costs) {
    Insts insts;
    for (const uint64_t cost : costs) {
      insts.push_back(Timed(m, std::string(1, static_cast<char>('a' + insts.size())), cost));
      m.Of(*insts.back()).registers = {2};
    }
    return insts;
  };
  const Case kCases[] = {
      {"one Inst", [](SlotTestMarch& m) { return Insts{Timed(m, "a", 7)}; }, {"a", "a_check"}, 7},
      {"a chain through a register",
       [&](SlotTestMarch& m) {
         return chain(m, {3, 5, 2});
       },
       {"a", "a_check", "b", "b_check", "c", "c_check"},
       10},
      {"independent Insts start together, higher priority first, then the later position",
       [](SlotTestMarch& m) {
         return Insts{Timed(m, "a", 3, {2}), Timed(m, "b", 5, {3}), Timed(m, "c", 5, {4})};
       },
       {"c", "b", "a", "a_check", "b_check", "c_check"},
       5},
      {"one exclusive module serialises",
       [](SlotTestMarch& m) {
         return Insts{Timed(m, "a", 4, {2}), Timed(m, "b", 6, {2})};
       },
       {"b", "b_check", "a", "a_check"},
       10},
      {"one slot serialises",
       [](SlotTestMarch& m) {
         Insts insts{Timed(m, "a", 4), Timed(m, "b", 6)};
         m.Of(*insts[0]).used_slots = {3};
         m.Of(*insts[1]).used_slots = {3};
         return insts;
       },
       {"b", "b_check", "a", "a_check"},
       10,
       // The coarse test makes any shared slot a dependence, one the march adds as well.
       {"a", "a_check", "b", "b_check"}},
      {"a check follows everything issued before its Inst completes",
       [](SlotTestMarch& m) {
         return Insts{Timed(m, "a", 5, {2}), Timed(m, "b", 1, {3}), Timed(m, "c", 1, {3})};
       },
       {"a", "c", "c_check", "b", "b_check", "a_check"},
       5},
  };
  // A run measured for its cycles alone makes no checks and issues the same Insts in the same
  // order at the same cycles.
  const auto without_checks = [](Strings names) {
    std::erase_if(names, [](const std::string& n) { return n.ends_with("_check"); });
    return names;
  };
  for (const Case& c : kCases) {
    for (const bool coarse : {false, true}) {
      for (const bool makes_checks : {true, false}) {
        SlotTestMarch march(16);
        const ScheduleResult result = Schedule(march, c.make(march), coarse, true, makes_checks);
        const Strings& want = coarse && !c.coarse_want.empty() ? c.coarse_want : c.want;
        const std::string what =
            std::string(c.name) + (coarse ? ", coarse" : ", precise") + (makes_checks ? "" : ", measured");
        EXPECT_EQ(Names(result), makes_checks ? want : without_checks(want)) << what;
        EXPECT_EQ(result.cycles, c.cycles) << what;
      }
    }
  }
}

TEST(WindowedListScheduleTest, ChecksTakeTheCoreOfTheirInst) {
  SlotTestMarch march(16);
  auto inst = Timed(march, "a", 1);
  inst->core_id = 1;
  const ScheduleResult result = Schedule(march, {inst}, false);
  ASSERT_EQ(result.insts.size(), 2u);
  EXPECT_EQ(result.insts[1]->GetType(), CHECK);
  EXPECT_EQ(result.insts[1]->core_id, 1);
}

TEST(WindowedListScheduleTest, TwoReadsOfOneSlotDependOnlyInTheCoarseTest) {
  for (const bool coarse : {false, true}) {
    SlotTestMarch march(16);
    auto slot3 = InSlots(march, "slot3", 3);
    Insts insts{Op("a", {slot3}), Op("b", {slot3})};
    march.Of(*insts[0]).cycles = 2;
    march.Of(*insts[1]).cycles = 5;
    const ScheduleResult result = Schedule(march, insts, coarse);
    // Without a dependence the longer one goes first; either way they never overlap.
    const Strings want = coarse ? Strings{"a", "a_check", "b", "b_check"} : Strings{"b", "b_check", "a", "a_check"};
    EXPECT_EQ(Names(result), want) << (coarse ? "coarse" : "precise");
    EXPECT_EQ(result.cycles, 7u);
  }
}

TEST(WindowedListScheduleTest, TwoConvolutionModulesRunTwoConvolutions) {
  // Only "V31" counts its two modules; "V3S" has two as well, but its convolution module is
  // exclusive: one convolution at a time, on the first unit.
  struct Case {
    const char* name;
    uint32_t code;
    Strings order;
    uint64_t cycles;
    std::array<conv_selector_t, 3> selectors;
  };
  const Case kCases[] = {
      {"V31: a third waits for a free module",
       kMarchV31,
       {"conv2", "conv1", "conv1_check", "conv0", "conv2_check", "conv0_check"},
       20,
       {CONV_B, CONV_B, CONV_A}},
      {"V3S: one at a time",
       kMarchV3S,
       {"conv2", "conv2_check", "conv1", "conv1_check", "conv0", "conv0_check"},
       30,
       {CONV_A, CONV_A, CONV_A}},
  };
  for (const Case& c : kCases) {
    SlotTestMarch march(16, 2, c.code);
    Insts insts{Conv("conv0"), Conv("conv1"), Conv("conv2")};
    for (const auto& conv : insts) {
      march.Of(*conv).cycles = 10;
      march.Of(*conv).modules = {kConvModuleResource};
    }
    const ScheduleResult result = Schedule(march, insts, false);
    EXPECT_EQ(Names(result), c.order) << c.name;
    EXPECT_EQ(result.cycles, c.cycles) << c.name;
    for (size_t i = 0; i < insts.size(); ++i) {
      EXPECT_EQ(static_cast<const ConvInst&>(*insts[i]).conv_selector, c.selectors[i]) << c.name << ": conv" << i;
    }
  }
}

TEST(WindowedListScheduleTest, OneConvolutionModule) {
  struct Case {
    const char* name;
    uint32_t code;
  };
  // On "V31" the one module is counted, elsewhere exclusive: one convolution at a time either way.
  const Case kCases[] = {{"V31", kMarchV31}, {"V3E", kMarchV3E}};
  for (const Case& c : kCases) {
    SlotTestMarch march(16, 1, c.code);
    Insts insts{Conv("conv0", CONV_ALL), Conv("conv1", CONV_B)};
    for (const auto& conv : insts) {
      march.Of(*conv).cycles = 10;
      march.Of(*conv).modules = {kConvModuleResource};
    }
    const ScheduleResult result = Schedule(march, insts, false);
    EXPECT_EQ(Names(result), (Strings{"conv1", "conv1_check", "conv0", "conv0_check"})) << c.name;
    EXPECT_EQ(result.cycles, 20u) << c.name;
    for (const auto& conv : insts) EXPECT_EQ(static_cast<const ConvInst&>(*conv).conv_selector, CONV_A) << c.name;
  }
}

TEST(WindowedListScheduleDeathTest, ConvolutionModuleBinding) {
  SlotTestMarch two(16, 2);
  auto bound = Conv("conv0", CONV_ALL);
  two.Of(*bound).modules = {kConvModuleResource};
  EXPECT_DEATH(Schedule(two, {bound}, false),
               "conv0 old conv selector \\(CONV_ALL\\) is not allowed when setting to CONV_A, old should be CONV_ANY "
               "but get CONV_ALL");
  SlotTestMarch three(16, 3);
  auto conv = Conv("conv0");
  three.Of(*conv).modules = {kConvModuleResource};
  EXPECT_DEATH(Schedule(three, {conv}, false), "march_config->conv_config.module_num == 2U");
}

// Insts 0 to n - 1 on one module, each costing 1; with `free_last` the last uses another module.
Insts OnOneModule(SlotTestMarch& march, size_t n, bool free_last) {
  Insts insts;
  for (size_t i = 0; i < n; ++i) {
    const bool free = free_last && i + 1 == n;
    insts.push_back(Timed(march, std::to_string(i), 1, {free ? 3u : 2u}));
  }
  return insts;
}

Strings Descending(size_t from, size_t to) {
  Strings names;
  for (size_t i = from; i-- > to;) names.push_back(std::to_string(i));
  return names;
}

TEST(WindowedListScheduleTest, TheWindowSlidesWhenItsOlderHalfHasCompleted) {
  struct Case {
    const char* name;
    bool coarse;
    size_t n;
    bool free_last;
    Strings want;
  };
  auto joined = [](Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Ready Insts of equal priority issue from the highest window position down, so the older half
  // completes last; only then does the next part of the list come in.
  const Case kCases[] = {
      {"coarse, 300: Insts 256 to 299 enter at positions 0 to 43", true, 300, false,
       joined(Descending(256, 0), Descending(300, 256))},
      {"coarse, W + 1: the last waits for the first half though its module is free", true, 257, true,
       joined(Descending(256, 0), {"256"})},
      {"precise, W + 1", false, 2049, true, joined(Descending(2048, 0), {"2048"})},
      {"coarse, n = H: one slide that loads nothing", true, 128, false, Descending(128, 0)},
      {"precise, n = H", false, 1024, false, Descending(1024, 0)},
  };
  for (const Case& c : kCases) {
    SlotTestMarch march(16);
    const ScheduleResult result = Schedule(march, OnOneModule(march, c.n, c.free_last), c.coarse, false);
    EXPECT_EQ(Names(result), c.want) << c.name;
    EXPECT_EQ(result.cycles, c.n) << c.name;
  }
}

TEST(WindowedListScheduleTest, AChainAcrossSlides) {
  for (const bool coarse : {false, true}) {
    SlotTestMarch march(16);
    const size_t n = coarse ? 300 : 2100;
    Insts insts;
    Strings want;
    for (size_t i = 0; i < n; ++i) {
      insts.push_back(Timed(march, std::to_string(i), i % 3 + 1));
      march.Of(*insts.back()).registers = {static_cast<uint32_t>(i % 2), static_cast<uint32_t>((i + 1) % 2)};
      want.push_back(std::to_string(i));
      want.push_back(std::to_string(i) + "_check");
    }
    const ScheduleResult result = Schedule(march, insts, coarse);
    EXPECT_EQ(Names(result), want) << (coarse ? "coarse" : "precise");
    EXPECT_EQ(result.cycles, n / 3 * 6) << (coarse ? "coarse" : "precise");
  }
}

// Inst 2048 enters the window when Insts 0 to 1023 have completed; it shares a register with Inst
// 1024 of the half that stays, and waits for it only while that one has not completed.
TEST(WindowedListScheduleTest, AnInstEnteringTheWindowWaitsForTheStayingInstsThatHaveNotCompleted) {
  struct Case {
    const char* name;
    uint64_t first_cycles;    // of Inst 0, the last of the older half to complete
    uint64_t staying_cycles;  // of Inst 1024
    uint64_t want_cycles;
  };
  const Case kCases[] = {
      {"Inst 1024 still runs when the window slides", 1, 100, 101},
      {"Inst 1024 has completed when the window slides", 10, 1, 11},
  };
  for (const Case& c : kCases) {
    SlotTestMarch march(16);
    Insts insts;
    for (size_t i = 0; i < 2049; ++i) {
      const uint64_t cycles = i == 0 ? c.first_cycles : i == 1024 ? c.staying_cycles : 1;
      insts.push_back(Timed(march, std::to_string(i), cycles));
    }
    march.Of(*insts[1024]).registers = {3};
    march.Of(*insts[2048]).registers = {3};
    const ScheduleResult result = Schedule(march, insts, false, false);
    EXPECT_EQ(result.cycles, c.want_cycles) << c.name;
    EXPECT_EQ(Names(result).back(), "2048") << c.name;
  }
}

// Two groups' short weight loads and a long load of a later group's weights, all on one load
// module: the long load is ready first and has the longest path of its own, but issued first it
// holds the module while the nearer computing waits for its short loads. The second generation
// gives a transfer at least the priority of the transfers after it on its module, so the loads
// keep their list order where they compete and the long one overlaps the computing instead; the
// first generation schedules as it always has.
TEST(WindowedListScheduleTest, ALongLoadOfALaterGroupWaitsForTheNearerLoadsOfItsModule) {
  constexpr uint32_t kLoadModule = 2;
  constexpr uint32_t kComputeModule = 3;
  const auto make = [](SlotTestMarch& m) {
    // Registers stand for the data each pair shares: wa -> ca -> cb <- wb, cb -> fc <- big.
    const auto add = [&](const std::string& name, int32_t type, uint64_t cycles, uint32_t module,
                         std::vector<uint32_t> registers) {
      auto inst = std::make_shared<TestInst>(name, type, std::vector<std::shared_ptr<Tensor>>{},
                                             std::vector<std::shared_ptr<Tensor>>{OffChip(name + "_out")});
      m.Of(*inst).cycles = cycles;
      m.Of(*inst).modules = {module};
      m.Of(*inst).registers = std::move(registers);
      return std::shared_ptr<Inst>(inst);
    };
    return Insts{add("wa", LOAD, 2, kLoadModule, {1}),   add("ca", MOVE_TENSOR, 5, kComputeModule, {1, 2}),
                 add("wb", LOAD, 2, kLoadModule, {3}),   add("cb", MOVE_TENSOR, 5, kComputeModule, {2, 3, 4}),
                 add("big", LOAD, 20, kLoadModule, {5}), add("fc", MOVE_TENSOR, 3, kComputeModule, {4, 5})};
  };
  struct Case {
    const char* name;
    uint32_t march;
    Strings want;  ///< the issue order
    uint64_t cycles;
  };
  const Case kCases[] = {
      // wa 0-2; at 2 wb goes in big's place and ca, ready beside them, goes too; big 4-24 beside
      // ca 2-7 and cb 7-12; fc 24-27.
      {"second generation", kMarchV31, {"wa", "wb", "ca", "big", "cb", "fc"}, 27},
      // big 0-20, then wa, ca beside wb, cb, and fc 32-35.
      {"first generation", kMarchQ7, {"big", "wa", "ca", "wb", "cb", "fc"}, 35},
  };
  for (const Case& c : kCases) {
    for (const bool coarse : {false, true}) {
      SlotTestMarch march(16, 1, c.march);
      const ScheduleResult result = Schedule(march, make(march), coarse, false);
      EXPECT_EQ(Names(result), c.want) << c.name << (coarse ? ", coarse" : ", precise");
      EXPECT_EQ(result.cycles, c.cycles) << c.name << (coarse ? ", coarse" : ", precise");
    }
  }
}

TEST(WindowedListScheduleTest, OnlyThePreciseTrackerCutsLongTransfers) {
  for (const bool coarse : {false, true}) {
    SlotTestMarch march(16);
    auto t = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
    t->SetDefaultDimVectorMapper(false);
    t->SetRealDimVector({1, 64, 4, 8});
    t->attributes->is_sram_needed = false;
    auto load = MakeLoadInst("load", t);
    march.Of(*load).cycles = 3 * 524288;
    const ScheduleResult result = Schedule(march, {load}, coarse, false);
    // The three pieces are clones that the test march estimates at 1 cycle each.
    EXPECT_EQ(result.insts.size(), coarse ? 1u : 3u) << (coarse ? "coarse" : "precise");
    EXPECT_EQ(result.cycles, coarse ? 3u * 524288 : 1u) << (coarse ? "coarse" : "precise");
  }
}

// The bound is what the busiest exclusive module must serve, and never above what either
// configuration schedules.
TEST(ScheduleLengthLowerBoundTest, TheBusiestExclusiveModuleBoundsBothConfigurations) {
  struct Case {
    const char* name;
    std::function<Insts(SlotTestMarch&)> make;
    uint64_t bound;
  };
  const Case kCases[] = {
      {"no Insts", [](SlotTestMarch&) { return Insts{}; }, 0},
      {"Insts without modules bound nothing",
       [](SlotTestMarch& m) {
         return Insts{Timed(m, "a", 7), Timed(m, "b", 9)};
       },
       0},
      {"one module serves its Insts in turn",
       [](SlotTestMarch& m) {
         return Insts{Timed(m, "a", 4, {2}), Timed(m, "b", 6, {2})};
       },
       10},
      {"the busiest of two modules, an Inst of both counting for each",
       [](SlotTestMarch& m) {
         return Insts{Timed(m, "a", 4, {2, 3}), Timed(m, "b", 6, {3}), Timed(m, "c", 5, {2})};
       },
       10},
      {"modules that never meet overlap: the bound stays below the chain's cycles",
       [](SlotTestMarch& m) {
         Insts insts{Timed(m, "a", 3, {2}), Timed(m, "b", 5, {3}), Timed(m, "c", 2, {4})};
         for (const auto& inst : insts) m.Of(*inst).registers = {2};
         return insts;
       },
       5},
  };
  for (const Case& c : kCases) {
    for (const bool coarse : {false, true}) {
      SlotTestMarch march(16);
      const Insts insts = c.make(march);
      const uint64_t bound = ScheduleLengthLowerBound(march, insts, !coarse);
      EXPECT_EQ(bound, c.bound) << c.name << (coarse ? ", coarse" : ", precise");
      // Asked only whether the bound passes a limit, it answers as the whole bound does.
      for (const uint64_t limit : {uint64_t{0}, c.bound - 1, c.bound, c.bound + 1}) {
        const uint64_t stopped = ScheduleLengthLowerBound(march, insts, !coarse, limit);
        EXPECT_EQ(stopped > limit, c.bound > limit) << c.name << ", limit " << limit;
        EXPECT_LE(stopped, c.bound) << c.name << ", limit " << limit;
        if (c.bound <= limit) {
          EXPECT_EQ(stopped, c.bound) << c.name << ", limit " << limit;
        }
      }
      EXPECT_LE(bound, Schedule(march, insts, coarse).cycles) << c.name << (coarse ? ", coarse" : ", precise");
    }
  }
}

TEST(ScheduleLengthLowerBoundTest, ALongTransferCountsTheCostsOfItsPiecesWhereTheyAreCut) {
  for (const bool coarse : {false, true}) {
    SlotTestMarch march(16);
    auto t = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
    t->SetDefaultDimVectorMapper(false);
    t->SetRealDimVector({1, 64, 4, 8});
    t->attributes->is_sram_needed = false;
    auto load = MakeLoadInst("load", t);
    march.Of(*load).cycles = 3 * 524288;
    march.Of(*load).modules = {2};
    const uint64_t bound = ScheduleLengthLowerBound(march, {load}, !coarse);
    // The test march knows nothing of the three cut pieces (1 cycle each, no module), so only the
    // uncut transfer of the coarse configuration keeps its module busy.
    EXPECT_EQ(bound, coarse ? 3u * 524288 : 0u) << (coarse ? "coarse" : "precise");
    EXPECT_LE(bound, Schedule(march, {load}, coarse, false).cycles) << (coarse ? "coarse" : "precise");
  }
}

}  // namespace
}  // namespace qxdk
