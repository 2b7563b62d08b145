// Phase 2's sliding-window generation of one H step.
#include "backend/phase2/phase2_sliding_window.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backend/layer_group/tests/layer_group_tiling_fixture.h"

namespace qxdk {

void PrintTo(const Phase2BlockUse& use, std::ostream* os) {
  *os << use.root->name << " [" << use.first << ", " << use.end << ") at " << use.position
      << (use.defines ? " defined" : " used") << (use.reduction ? " by a reduction" : "");
}

namespace {

using testing::AddTileInst;
using testing::LgModel;
using testing::SetUnits;
using testing::UnpreparedGroup;

Roi Rows(int32_t begin, int32_t end) {
  return Roi(T4<int32_t>(0, begin, 0, 0), T4<uint32_t>(1, static_cast<uint32_t>(end - begin), 8, 16));
}

// x -> a -> y over 24 rows in H tiles of 8; x is the group's input, y its output.
struct Step {
  Step() : model(kMarchV31) {
    model.Feature("x", {1, 24, 8, 16});
    model.Feature("y", {1, 24, 8, 16});
    AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
    SetUnits(model, {1, 8, 1, 1});
    group = std::make_unique<UnpreparedGroup>(model, 0, 0);
    group->input_tensors_ = {x()};
    group->output_tensors_ = {y()};
    choices = testing::Choices({1, 3, 1, 1});
    choices.slide_window = 1;
    using_rois = {{x(), Rows(0, 24)}, {y(), Rows(0, 24)}};
  }
  const Tensor* x() { return model.tensors["x"].get(); }
  const Tensor* y() { return model.tensors["y"].get(); }
  LayerGroup::status_t Run(const SlidingWindowRequests& requests, const SlidingWindowWalk* walk = nullptr) {
    return GenerateSlidingWindowStep(*group, out, requests, touching, using_rois, done, choices, {0, 0, 0, 0},
                                     {0, 0, 0, 0}, walk);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& inst : out) names.push_back(inst->name);
    return names;
  }

  LgModel model;
  std::unique_ptr<UnpreparedGroup> group;
  layer_group_choices_t choices;
  LgRoiMap touching;
  LgRoiMap using_rois;
  LgRoiMap done;
  std::vector<std::shared_ptr<Inst>> out;
};

TEST(SlidingWindowStepTest, LoadsComputesAndStoresTheNewRows) {
  Step s;
  ASSERT_EQ(s.Run({{s.y(), Rows(0, 8)}}), LayerGroup::SUCCESS);
  EXPECT_EQ(s.Names(), (std::vector<std::string>{"load_x_H0/3", "a_H0/3", "store_y_H0/3"}));
  EXPECT_EQ(s.done.at(s.y()), Rows(0, 8));
  EXPECT_EQ(s.done.at(s.x()), Rows(0, 8));
  EXPECT_EQ(s.out[1]->GetOutputWrittenRoi(), Rows(0, 8));
  EXPECT_EQ(s.out[1]->split_index, (T4<uint32_t>(0, 0, 0, 0)));

  // The next step makes only the rows not yet done.
  ASSERT_EQ(s.Run({{s.y(), Rows(0, 16)}}), LayerGroup::SUCCESS);
  EXPECT_EQ(s.Names().size(), 6u);
  EXPECT_EQ(s.out[4]->name, "a_H1/3");
  EXPECT_EQ(s.out[4]->split_index.h, 1u);

  // A request inside what is done makes nothing.
  s.out.clear();
  ASSERT_EQ(s.Run({{s.y(), Rows(4, 12)}}), LayerGroup::SUCCESS);
  EXPECT_TRUE(s.out.empty());
}

// The steps of a walk whose instructions are only measured share one unnamed walk: they make the
// instructions that steps naming theirs make, with the same operands, regions and tiles, and only
// compose no names.
TEST(SlidingWindowStepTest, AnUnnamedWalkMakesTheSameInstructionsWithoutNames) {
  struct Case {
    const char* name;
    bool filter_output;  ///< y is not stored
  };
  for (const Case& c : {Case{"stored output", false}, Case{"filter output", true}}) {
    Step named;
    Step unnamed;
    for (Step* s : {&named, &unnamed}) s->model.tensors["y"]->attributes->is_filter_output = c.filter_output;
    const SlidingWindowWalk walk(*unnamed.group, false);
    for (const Roi& rows : {Rows(0, 8), Rows(0, 16), Rows(8, 24)}) {
      ASSERT_EQ(named.Run({{named.y(), rows}}), LayerGroup::SUCCESS) << c.name;
      ASSERT_EQ(unnamed.Run({{unnamed.y(), rows}}, &walk), LayerGroup::SUCCESS) << c.name;
    }
    ASSERT_EQ(named.out.size(), c.filter_output ? 6u : 9u) << c.name;
    ASSERT_EQ(unnamed.out.size(), named.out.size()) << c.name;
    for (size_t i = 0; i < named.out.size(); ++i) {
      const Inst& a = *named.out[i];
      const Inst& b = *unnamed.out[i];
      EXPECT_EQ(b.GetType(), a.GetType()) << c.name << " " << a.name;
      EXPECT_EQ(b.GetOutputWrittenRoi(), a.GetOutputWrittenRoi()) << c.name << " " << a.name;
      EXPECT_EQ(b.split_index, a.split_index) << c.name << " " << a.name;
      ASSERT_EQ(b.GetInputOutputNumber(), a.GetInputOutputNumber()) << c.name << " " << a.name;
      for (uint32_t k = 0; k < a.GetInputOutputNumber(); ++k) {
        const Tensor& ta = *a.GetInputOutput(k);
        const Tensor& tb = *b.GetInputOutput(k);
        EXPECT_EQ(tb.GetParentOrSelf()->name, ta.GetParentOrSelf()->name) << c.name << " " << a.name;
        EXPECT_EQ(tb.root_offset, ta.root_offset) << c.name << " " << a.name;
        EXPECT_EQ(tb.GetRealDim(), ta.GetRealDim()) << c.name << " " << a.name;
      }
      // A computed piece keeps its definer's name; a load or a store gets none.
      const bool transfer = a.GetType() == LOAD || a.GetType() == STORE;
      EXPECT_EQ(b.name, transfer ? "" : "a") << c.name << " " << a.name;
    }
    for (const char* tensor : {"x", "y"}) {
      EXPECT_EQ(unnamed.done.at(unnamed.model.tensors[tensor].get()), named.done.at(named.model.tensors[tensor].get()))
          << c.name << " " << tensor;
    }
  }
}

// A recorded step touches, instruction by instruction, the H blocks that the instructions the
// same step makes touch, while making none of them.
TEST(SlidingWindowStepTest, ARecordedStepTouchesTheBlocksOfTheMadeInstructions) {
  struct Case {
    const char* name;
    bool filter_output;  ///< y is not stored
    std::vector<Roi> steps;
  };
  const Case kCases[] = {
      {"tile by tile", false, {Rows(0, 8), Rows(0, 16), Rows(8, 24)}},
      {"two tiles at once", false, {Rows(0, 16), Rows(0, 24)}},
      {"filter output", true, {Rows(0, 8), Rows(0, 24)}},
      {"request already done", false, {Rows(0, 16), Rows(4, 12)}},
  };
  for (const Case& c : kCases) {
    Step made;
    Step recorded;
    for (Step* s : {&made, &recorded}) s->model.tensors["y"]->attributes->is_filter_output = c.filter_output;
    const SlidingWindowWalk made_walk(*made.group, false);
    const SlidingWindowWalk recorded_walk(*recorded.group, false);
    Phase2ColumnRecord record;
    for (const Roi& rows : c.steps) {
      ASSERT_EQ(made.Run({{made.y(), rows}}, &made_walk), LayerGroup::SUCCESS) << c.name;
      ASSERT_EQ(
          RecordSlidingWindowStep(*recorded.group, record, {{recorded.y(), rows}}, recorded.touching,
                                  recorded.using_rois, recorded.done, recorded.choices, {0, 0, 0, 0}, recorded_walk),
          LayerGroup::SUCCESS)
          << c.name;
    }
    Phase2ColumnRecord expected;
    for (const auto& inst : made.out) AppendInstBlockUses(*made.group, *inst, made.choices, {0, 0, 0, 0}, expected);
    EXPECT_EQ(record.count, made.out.size()) << c.name;
    // Compared by tensor name: the two steps run over models of their own.
    ASSERT_EQ(record.uses.size(), expected.uses.size()) << c.name;
    for (size_t i = 0; i < record.uses.size(); ++i) {
      Phase2BlockUse want = expected.uses[i];
      want.root = recorded.model.tensors[want.root->name].get();
      EXPECT_EQ(record.uses[i], want) << c.name << " use " << i;
    }
    for (const char* tensor : {"x", "y"}) {
      EXPECT_EQ(recorded.done.at(recorded.model.tensors[tensor].get()), made.done.at(made.model.tensors[tensor].get()))
          << c.name << " " << tensor;
    }
  }
}

// Two tiles at once, tile by tile: the load defines x's block, the piece reads it and defines
// y's, the store reads that.
TEST(SlidingWindowStepTest, ARecordNamesEachOperandsBlocksAndPosition) {
  Step s;
  const SlidingWindowWalk walk(*s.group, false);
  Phase2ColumnRecord record;
  ASSERT_EQ(RecordSlidingWindowStep(*s.group, record, {{s.y(), Rows(0, 16)}}, s.touching, s.using_rois, s.done,
                                    s.choices, {0, 0, 0, 0}, walk),
            LayerGroup::SUCCESS);
  const std::vector<Phase2BlockUse> expected = {
      {s.x(), 0, 1, 0, true, false},  {s.x(), 0, 1, 1, false, false}, {s.y(), 0, 1, 1, true, false},
      {s.y(), 0, 1, 2, false, false}, {s.x(), 1, 2, 3, true, false},  {s.x(), 1, 2, 4, false, false},
      {s.y(), 1, 2, 4, true, false},  {s.y(), 1, 2, 5, false, false},
  };
  EXPECT_EQ(record.uses, expected);
  EXPECT_EQ(record.count, 6u);
}

// A tensor that no instruction of the group defines, or that two define, has no definer.
TEST(SlidingWindowStepTest, AWalkFindsTheOneDefiner) {
  Step s;
  const SlidingWindowWalk walk(*s.group, false);
  EXPECT_EQ(walk.DefinerOf(s.y()).get(), s.model.insts[0].get());
  EXPECT_EQ(walk.SharedOf(s.x()).get(), s.x());
  EXPECT_DEATH(walk.DefinerOf(s.x()), "internal error: More than one definer\\?");
}

TEST(SlidingWindowStepTest, FilterOutputIsNotStored) {
  Step s;
  s.model.tensors["y"]->attributes->is_filter_output = true;
  ASSERT_EQ(s.Run({{s.y(), Rows(0, 8)}}), LayerGroup::SUCCESS);
  EXPECT_EQ(s.Names(), (std::vector<std::string>{"load_x_H0/3", "a_H0/3"}));
}

TEST(SlidingWindowStepTest, InputOutsideSramIsNotLoaded) {
  Step s;
  s.model.tensors["x"]->attributes->is_sram_needed = false;
  ASSERT_EQ(s.Run({{s.x(), Rows(0, 8)}}), LayerGroup::SUCCESS);
  EXPECT_TRUE(s.out.empty());
}

// The walk's H step of each of 40 tensors of other heights and units, under three requests and
// asked in three orders, is the group's.
TEST(SlidingWindowStepTest, AWalkAnswersTheHStepOfEachOfManyTensors) {
  constexpr uint32_t kTensors = 40;
  LgModel model(kMarchV31);
  for (uint32_t i = 0; i < kTensors; ++i) {
    SetUnits(*model.Feature("t" + std::to_string(i), {1, 20 + i, 8, 16}), {1, 1 + i % 5, 1, 1});
  }
  for (uint32_t i = 0; i + 1 < kTensors; ++i) {
    AddTileInst(model, ELEMENTWISE, "a" + std::to_string(i), {"t" + std::to_string(i)}, {"t" + std::to_string(i + 1)});
  }
  UnpreparedGroup group(model, 0, kTensors - 2);
  const SlidingWindowWalk walk(group, false);
  for (int round = 0; round < 3; ++round) {
    for (uint32_t k = 0; k < kTensors; ++k) {
      // Forwards, then backwards, then every seventh: each order meets other tensors in between.
      const uint32_t i = round == 0 ? k : round == 1 ? kTensors - 1 - k : (7 * k) % kTensors;
      const Tensor* t = model.tensors["t" + std::to_string(i)].get();
      for (const uint32_t requested : {1u, 3u, 4u}) {
        EXPECT_EQ(walk.HStep(t, requested), group.GetHStep(t, requested))
            << t->name << " asked for " << requested << " in round " << round;
      }
    }
  }
}

// A window goes on along H alone: a request for rows of channels or columns the done rows do not
// have (a consumer of the tensor in another C or W tile than its other consumers) refuses the
// tiling, and nothing is made or recorded.
TEST(SlidingWindowStepTest, ARequestBeyondTheDoneChannelsOrColumnsRefusesTheTiling) {
  const Roi channels_8_16(T4<int32_t>(0, 0, 0, 8), T4<uint32_t>(1, 8, 8, 8));
  const Roi columns_4_8(T4<int32_t>(0, 0, 4, 0), T4<uint32_t>(1, 8, 4, 16));
  struct Case {
    const char* name;
    Roi done;
    Roi request;
  };
  const Case kCases[] = {
      {"channels 4 to 15 of the done rows", channels_8_16, Roi(T4<int32_t>(0, 0, 0, 4), T4<uint32_t>(1, 8, 8, 12))},
      {"channels 4 to 15 of the done rows and the next tile's", channels_8_16,
       Roi(T4<int32_t>(0, 0, 0, 4), T4<uint32_t>(1, 16, 8, 12))},
      {"channels 0 to 7 of the done rows", channels_8_16, Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 8, 8, 8))},
      {"columns 0 to 7 of the done rows", columns_4_8, Rows(0, 8)},
  };
  for (const Case& c : kCases) {
    Step s;
    s.done[s.y()] = c.done;
    EXPECT_EQ(s.Run({{s.y(), c.request}}), LayerGroup::DIFFERENT_USAGE) << c.name;
    EXPECT_TRUE(s.out.empty()) << c.name;
    EXPECT_EQ(s.done.at(s.y()), c.done) << c.name;
    EXPECT_EQ(s.done.count(s.x()), 0u) << c.name;
  }
}

TEST(SlidingWindowStepTest, InconsistentRequestsAreInternalErrors) {
  {
    // Rows 8 to 15 after rows 0 to 11: the new rows 12 to 15 do not start an H tile of 8.
    Step s;
    s.done[s.y()] = Rows(0, 12);
    EXPECT_DEATH(s.Run({{s.y(), Rows(8, 16)}}), "internal error: invaild doing using roi for slide window");
  }
  {
    // A request sticking out of the done rows on both sides.
    Step s;
    s.done[s.y()] = Rows(8, 12);
    EXPECT_DEATH(s.Run({{s.y(), Rows(4, 16)}}), "internal error: using roi include existing roi\\?");
  }
  {
    Step s;
    s.using_rois.erase(s.y());
    EXPECT_DEATH(s.Run({{s.y(), Rows(0, 8)}}),
                 "internal error: tensor is not used in this iteration but to be calculated\\?");
  }
  {
    Step s;
    s.choices.slide_window = 0;
    EXPECT_DEATH(s.Run({}), "internal error: invaild choices to call this CodeGen for slide window");
  }
}

}  // namespace
}  // namespace qxdk
