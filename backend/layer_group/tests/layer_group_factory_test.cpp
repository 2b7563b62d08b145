// Making layer groups: the class per march code, what a group holds from its arguments, what it
// shares with later groups, its small operations and its splittability per generation.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/tests/layer_group_analysis_double.h"

namespace qxdk {
namespace {

// Makes small groups over a chain of three instructions for march codes of both generations and
// checks what they hold, share, refuse and allow. The model owns the march configuration,
// allocator, run information and instructions, and each group takes a range of them, so the model
// has to outlive its groups. Broken rules end the process, so they are tested as death tests that
// match the message. The text below is that message when no detail is given, with nothing between
// the prefix and the line break.
const char kEmptyInternalError[] = "internal error: \nPlease contact QXDK team";

// Three element-wise instructions a -> b -> c -> d.
struct ChainModel : testing::LgModel {
  // The names link the instructions: b is written by instruction 0 and read by 1, c is written by
  // 1 and read by 2.
  explicit ChainModel(uint32_t code) : LgModel(code) {
    testing::AddAnalysisInst(*this, ELEMENTWISE, "add1", {"a"}, {"b"});
    testing::AddAnalysisInst(*this, ELEMENTWISE, "add2", {"b"}, {"c"});
    testing::AddAnalysisInst(*this, ELEMENTWISE, "add3", {"c"}, {"d"});
  }
};

TEST(MakeLayerGroupTest, TheMarchCodeChoosesTheClass) {
  struct Case {
    const char* name;
    uint32_t code;
    bool first_generation;
  };
  const Case kCases[] = {
      {"Q7 ", kMarchQ7, true},   {"Q7A", kMarchQ7A, true},  {"V31", kMarchV31, false},
      {"V3E", kMarchV3E, false}, {"V3S", kMarchV3S, false},
  };
  for (const Case& c : kCases) {
    ChainModel model(c.code);
    const std::shared_ptr<LayerGroup> group = model.Group(1, 1);
    // Both casts are checked for each code, so a group that is neither class, or the wrong one,
    // fails.
    EXPECT_EQ(dynamic_cast<Q7LayerGroup*>(group.get()) != nullptr, c.first_generation) << c.name;
    EXPECT_EQ(dynamic_cast<V31LayerGroup*>(group.get()) != nullptr, !c.first_generation) << c.name;
  }

  ChainModel model(kMarchQ7A);
  // Replaced after the model is built from a known code, so that it is the making of the group
  // that meets the unknown one.
  model.march->march = MakeMarchCode("Q7B");
  EXPECT_DEATH(model.Group(0, 0), "unreachable code: .*invalid march");
}

TEST(MakeLayerGroupTest, EachClassChecksTheMarchAgain) {
  ChainModel q7(kMarchQ7A);
  ChainModel v31(kMarchV3E);
  // Calls the constructor directly and so bypasses the choice by march code; the class must refuse
  // a march of the other generation by itself.
  EXPECT_DEATH(std::make_shared<Q7LayerGroup>(v31.march.get(), nullptr, v31.allocator, v31.run_info, nullptr, v31.insts,
                                              0, 0, "lg", true, 1, LgTensorSet{}),
               kEmptyInternalError);
  EXPECT_DEATH(std::make_shared<V31LayerGroup>(q7.march.get(), nullptr, q7.allocator, q7.run_info, nullptr, q7.insts, 0,
                                               0, "lg", true, 1, LgTensorSet{}),
               kEmptyInternalError);
}

TEST(MakeLayerGroupTest, TheGroupHoldsItsRangeAndArguments) {
  ChainModel model(kMarchQ7A);
  int context = 0;
  const Tensor* kept = model.Feature("a").get();
  const Tensor* compressed = model.Feature("c").get();
  LgTensorSet fake_compression{compressed};
  // The range includes both ends: 1 to 2 gives two instructions, and the first of them is the
  // model's instruction 1.
  auto group = MakeLayerGroup(model.march.get(), &context, model.allocator, model.run_info, kept, model.insts, 1, 2,
                              "group_1", false, 2, fake_compression);
  ASSERT_EQ(group->insts_.size(), 2u);
  EXPECT_EQ(group->insts_[0], model.insts[1]);
  EXPECT_EQ(group->insts_[1], model.insts[2]);
  EXPECT_EQ(group->first_index_, 1u);
  EXPECT_EQ(group->last_index_, 2u);
  EXPECT_EQ(group->march_config_, model.march.get());
  EXPECT_EQ(group->search_context_, &context);
  EXPECT_EQ(group->kept_input_, kept);
  EXPECT_EQ(group->name_, "group_1");
  EXPECT_FALSE(group->even_position_);
  EXPECT_EQ(group->core_count_, 2);
  EXPECT_TRUE(group->is_debug_layer_);
  EXPECT_EQ(group->fake_compression_tensors_, LgTensorSet{compressed});
  // All splitting numbers at 0 mean that no result has been chosen yet.
  EXPECT_EQ(group->result_.choices.sn, T4<uint32_t>(0, 0, 0, 0));

  const auto one = model.Group(2, 2);
  ASSERT_EQ(one->insts_.size(), 1u) << "a group of one instruction";
  EXPECT_EQ(one->insts_[0], model.insts[2]);
}

TEST(MakeLayerGroupTest, ADroppedGroupReleasesWhatItShares) {
  ChainModel model(kMarchV3S);
  // Counted relative to this start, because the model and possibly others hold references of their
  // own.
  const long allocator_uses = model.allocator.use_count();
  const long run_info_uses = model.run_info.use_count();
  auto first = model.Group(0, 0);
  auto second = model.Group(1, 2);
  // Each living group adds exactly one reference to the allocator and one to the run information,
  // whatever the length of its range.
  EXPECT_EQ(model.allocator.use_count(), allocator_uses + 2);
  EXPECT_EQ(model.run_info.use_count(), run_info_uses + 2);
  first.reset();
  EXPECT_EQ(model.allocator.use_count(), allocator_uses + 1);
  EXPECT_EQ(model.run_info.use_count(), run_info_uses + 1);
  // Dropping the first group must not take the shared objects from the second.
  EXPECT_EQ(second->begin_allocation_, model.allocator) << "the later group keeps them";
  EXPECT_EQ(second->run_info_, model.run_info);
  second.reset();
  EXPECT_EQ(model.allocator.use_count(), allocator_uses);
  EXPECT_EQ(model.run_info.use_count(), run_info_uses);
}

TEST(LayerGroupTest, TheResultIsSetOnce) {
  ChainModel model(kMarchV31);
  auto group = model.Group(0, 0);
  LayerGroup::TryAllocationResult unset;
  // The splitting numbers are left at 0, so although this failed result is stored, the slot still
  // counts as free for the next one.
  unset.status_code = LayerGroup::OUT_OF_SRAM;
  EXPECT_EQ(group->SetResult(std::move(unset)).status_code, LayerGroup::OUT_OF_SRAM);
  LayerGroup::TryAllocationResult chosen;
  // Nonzero splitting numbers are what close the slot.
  chosen.choices.sn = {1, 1, 1, 1};
  chosen.cycles = 42;
  LayerGroup::TryAllocationResult& stored = group->SetResult(std::move(chosen));
  EXPECT_EQ(&stored, &group->result_) << "a result whose splitting numbers are all 0 counts as none";
  EXPECT_EQ(group->result_.cycles, 42u);
  // Even an empty result is refused now: what counts is the result already stored, not the new
  // one.
  EXPECT_DEATH(group->SetResult(LayerGroup::TryAllocationResult{}), "internal error: can only set once\n");
}

// Only the chosen result gets the SRAM state after its group: a copy of its own state, apart from
// it; a state the trial set (one shared with its own, as a DDR group's) stays, and a failed or
// stateless result gets none.
TEST(LayerGroupTest, TheChosenResultGetsItsSramStateAfter) {
  ChainModel model(kMarchV31);
  auto group = model.Group(0, 0);
  LayerGroup::TryAllocationResult chosen;
  chosen.choices.sn = {1, 1, 1, 1};
  // A clone gives the result a state of its own, separate from the model's allocator.
  chosen.allocator = model.allocator->Clone();
  const LayerGroup::TryAllocationResult& stored = group->SetResult(std::move(chosen));
  ASSERT_NE(stored.allocator_snapshot, nullptr);
  // Different pointers show that the state after the group is a copy, so later changes to one do
  // not reach the other.
  EXPECT_NE(stored.allocator_snapshot, stored.allocator);

  LayerGroup::TryAllocationResult shared;
  shared.allocator = model.allocator->Clone();
  // Both members point at one state, and the call has to leave that sharing as it is instead of
  // replacing it with a copy.
  shared.allocator_snapshot = shared.allocator;
  LayerGroup::MakeSramStateAfter(shared);
  EXPECT_EQ(shared.allocator_snapshot, shared.allocator);

  LayerGroup::TryAllocationResult failed;
  failed.status_code = LayerGroup::OUT_OF_SRAM;
  // The state is present here, so it is the failed status alone that prevents the copy.
  failed.allocator = model.allocator->Clone();
  LayerGroup::MakeSramStateAfter(failed);
  EXPECT_EQ(failed.allocator_snapshot, nullptr);
  LayerGroup::TryAllocationResult stateless;
  LayerGroup::MakeSramStateAfter(stateless);
  EXPECT_EQ(stateless.allocator_snapshot, nullptr);
}

TEST(LayerGroupTest, NextOptionBitServesBitsZeroToThirtyOne) {
  // Holds set and clear bits in every byte; the lowest byte has bits 0, 2, 5 and 7 set.
  const uint32_t mask = 0xA5A5A5A5u;
  uint8_t counter = 0;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    // The bit comes back in its place and not as 0 or 1: bit 5 gives 32, bit 1 gives 0. The
    // counter moves on for clear bits too.
    EXPECT_EQ(LayerGroup::NextOptionBit(&mask, &counter), mask & (uint32_t{1} << bit)) << bit;
    EXPECT_EQ(counter, bit + 1);
  }
  // After 32 calls the counter stands at 32, and another read would shift past the width of the
  // mask.
  EXPECT_DEATH(LayerGroup::NextOptionBit(&mask, &counter), "internal error: Can decode up to 32 option values\n");
}

TEST(LayerGroupTest, ContainsTensorOnlyForFeaturesAndSramBuffers) {
  ChainModel model(kMarchV31);
  auto group = model.Group(0, 2);
  const Tensor* b = model.Feature("b").get();
  // Being written and read by the group's instructions is not enough; only the set of contained
  // tensors decides.
  EXPECT_FALSE(group->ContainsTensor(b));
  group->contained_tensors_.insert(b);
  EXPECT_TRUE(group->ContainsTensor(b));
  auto buffer = Tensor::Create("buffer", kTensorSramBuffer, ELEMENT_TYPE_INT8);
  // An SRAM buffer may be asked about and is simply not in the set, while a weight ends the
  // process instead of giving false.
  EXPECT_FALSE(group->ContainsTensor(buffer.get()));
  auto weight = Tensor::Create("weight", kTensorWeight, ELEMENT_TYPE_INT8);
  EXPECT_DEATH(group->ContainsTensor(weight.get()), kEmptyInternalError);
}

TEST(LayerGroupTest, TheFirstGenerationHasNoSlidingWindow) {
  ChainModel model(kMarchQ7);
  auto group = model.Group(0, 0);
  LayerGroup::TryAllocationResult result;
  TileTensorMap tiles;
  // Null pointers and an empty region are enough as arguments, since the call is expected to end
  // the process. The pattern is a regular expression, hence the escaped full stop.
  EXPECT_DEATH(group->PrepareSlidingWindow(result, nullptr, Roi(), "", tiles, false, nullptr),
               "unreachable code: .*Velna and Velna2 not support sliding window CodeGen\\.");
  EXPECT_DEATH(group->NextSlidingWindowTile(result, nullptr, Roi(), "", tiles, false),
               "unreachable code: .*Velna and Velna2 not support sliding window CodeGen\\.");
}

TEST(IsSplittableTest, ByGeneration) {
  struct Case {
    uint8_t flags;
    bool first_generation;
    bool second_generation;
  };
  // 0x10 and 0x40 forbid splitting in both generations, 0x20 in the first only. 0x30 combines two
  // of them and is refused by both because of 0x10, and the low four bits in 0x0F have no
  // influence.
  const Case kCases[] = {
      {0x00, true, true},   {0x10, false, false}, {0x20, false, true},
      {0x40, false, false}, {0x30, false, false}, {0x0F, true, true},
  };
  ChainModel q7(kMarchQ7A);
  ChainModel v31(kMarchV31);
  auto q7_group = q7.Group(0, 2);
  auto v31_group = v31.Group(0, 2);
  for (const Case& c : kCases) {
    // The flags are assigned and not added, so one pair of groups serves all cases without
    // carrying bits over.
    q7_group->flags_ = c.flags;
    v31_group->flags_ = c.flags;
    // Converted to int because a uint8_t would be printed as a character in the failure message.
    EXPECT_EQ(q7_group->IsSplittable(), c.first_generation) << int{c.flags};
    EXPECT_EQ(v31_group->IsSplittable(), c.second_generation) << int{c.flags};
  }
}

}  // namespace
}  // namespace qxdk
