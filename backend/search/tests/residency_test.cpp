// The residency choices of the trial driver: forced pre-free tensors, the order of the pre-free
// combinations, the keep selector and the large-kernel convolution inputs.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "backend/layer_group/layer_group_trial.h"
#include "backend/search/residency_candidates.h"
#include "backend/search/tests/search_fixture.h"
#include "backend/search/trial_driver.h"
#include "backend/sram_allocator.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk {
namespace {

using testing::SearchFixture;

// Places `tensors` (one placement each) in the beginning SRAM of `group`.
void MakeResident(LayerGroup& group, const std::vector<const Tensor*>& tensors) {
  auto allocator = MakeSramAllocator(group.march_config_);
  for (const Tensor* t : tensors)
    allocator->placements.emplace_back(group.march_config_, SramTensorList{t}, T4<uint32_t>{1, 4, 4, 16});
  group.begin_allocation_ = allocator;
}

TEST(ResidencyTest, ForcedPrefreeTensors) {
  SearchFixture f(2);
  auto group = f.Group(1, 1);
  const Tensor* a = f.insts[0]->inputs[0].get();
  const Tensor* b = f.insts[0]->outputs[0].get();
  MakeResident(*group, {a, b});
  EXPECT_EQ(ResidentTensors(*group), (std::vector<const Tensor*>{a, b}));
  EXPECT_TRUE(CollectForcedPrefreeTensors(*group).empty()) << "alone in their in-place groups";
  // A middle member of an in-place group is always forced; the last is not.
  group->in_place_groups_ = {{a, b}};
  EXPECT_EQ(CollectForcedPrefreeTensors(*group), (TensorIdOrderedSet{a}));
  // A tensor in conflict with one kept before it is forced.
  group->in_place_groups_.clear();
  group->conflicts_[b] = {a};
  EXPECT_EQ(CollectForcedPrefreeTensors(*group), (TensorIdOrderedSet{b}));
}

// The convolution of `in` into `out` of `kernel` x `kernel` in `groups` groups (depthwise when
// there are as many as channels), weights and bias of no interest.
std::shared_ptr<Inst> Convolution(const std::string& name, const std::shared_ptr<Tensor>& in,
                                  const std::shared_ptr<Tensor>& out, uint32_t kernel, uint32_t groups) {
  const uint32_t c = out->GetRealDim().c;
  auto weight = Tensor::CreateWeight(name + "_weight", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({c, kernel, kernel, in->GetRealDim().c / groups});
  auto bias = Tensor::CreateBias(name + "_bias", ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({c});
  const auto pad = static_cast<int32_t>(kernel / 2);
  return MakeConvInst(name, in, weight, bias, nullptr, out, {kernel, kernel}, {pad, pad}, {1, 1}, groups);
}

// Two resident maps that conflict (one instruction of the group reads both) need different
// slices. Given the instructions, the second generation leaves a large map of a separable
// convolution (a 1 x 1 convolution of a depthwise convolution's output) that already lies apart
// from the other where it is; a map that shares a slice with it, a small map, the output of another
// convolution and any map on the first generation are freed (stored and loaded again) before the
// group, as the set without the instructions frees every one.
TEST(ResidencyTest, ConflictingResidentMapsOfSeparableConvolutionsApartInSramStay) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> dims;     // N, H, W, C of both maps
    int32_t second_start;  // first slice of the second map; the first map begins at slice 0
    bool separable;        // the second map is written by a 1 x 1 convolution of a depthwise output
    bool forced;
  };
  const T4<uint32_t> large{1, 20, 32, 736};  // 19 x 19 x 728, as Xception's middle blocks hold it
  const T4<uint32_t> small{1, 4, 32, 16};
  const Case cases[] = {
      {"doraq, large maps apart", kMarchV31, large, 64, true, false},
      {"doraq-k317-03, large maps apart", kMarchV3S, large, 64, true, false},
      {"doraq, large maps sharing a slice", kMarchV31, large, 0, true, true},
      {"doraq, small maps apart", kMarchV31, small, 64, true, true},
      {"doraq, large maps apart, a 3 x 3 convolution's output", kMarchV31, large, 64, false, true},
      {"velna, large maps apart", kMarchQ7, large, 64, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchFixture f(2, c.march);
    const std::shared_ptr<Tensor> a = f.insts[0]->inputs[0];
    const std::shared_ptr<Tensor> b = f.insts[0]->outputs[0];
    auto source = testing::MakeFeature("source");
    auto depthwise = testing::MakeFeature("depthwise");
    for (Tensor* t : {a.get(), b.get(), source.get(), depthwise.get()}) {
      t->SetRealDimVector({c.dims.n, c.dims.h, c.dims.w, c.dims.c});
      t->attributes->layout = LAYOUT_NHCW_2H32W4C;
    }
    std::vector<std::shared_ptr<Inst>> writers;
    if (c.separable) {
      writers = {Convolution("dw", source, depthwise, 3, c.dims.c), Convolution("pw", depthwise, b, 1, 1)};
    } else {
      writers = {Convolution("conv", source, b, 3, 1)};
    }
    auto group = f.Group(1, 1);
    auto allocator = MakeSramAllocator(group->march_config_);
    for (const auto& [t, start] : {std::pair{a.get(), 0}, std::pair{b.get(), c.second_start}}) {
      SramGroupPlacement& p = allocator->placements.emplace_back(group->march_config_, SramTensorList{t}, c.dims);
      p.start_slice = p.first_slice = start;
      p.slice_offset = 0;
      p.size = static_cast<int32_t>(group->march_config_->slice_height);
      p.group_count = 1;
    }
    group->begin_allocation_ = allocator;
    group->conflicts_[b.get()] = {a.get()};
    group->conflicts_[a.get()] = {b.get()};
    EXPECT_EQ(CollectForcedPrefreeTensors(*group, &writers),
              c.forced ? TensorIdOrderedSet{b.get()} : TensorIdOrderedSet{});
    EXPECT_EQ(CollectForcedPrefreeTensors(*group), TensorIdOrderedSet{b.get()}) << "without the instructions";
  }
}

TEST(ResidencyTest, PrefreeCombinationsInOrder) {
  for (const uint8_t level : {uint8_t{3}, uint8_t{2}}) {
    SearchFixture f(2);
    f.options.opt_level = level;
    f.options.detailed_optimizations[kKeepInSram].enabled = 1;
    auto group = f.Group(1, 1);
    const Tensor* a = f.insts[0]->inputs[0].get();
    MakeResident(*group, {a});
    const LayerGroup::TryAllocationResult r = MakeChoices1(f.Settings(kGoalCycle), *group, f.insts, nullptr);
    EXPECT_EQ(r.status_code, LayerGroup::SUCCESS);
    std::vector<size_t> prefree;
    for (const auto& e : f.log->entries) prefree.push_back(e.choices.pre_free.size());
    // Pre-free false, then true; at level 2 the first success is the answer.
    EXPECT_EQ(prefree, level == 3 ? (std::vector<size_t>{0, 1}) : (std::vector<size_t>{0})) << int{level};
  }
  // Every resident tensor forced: only the forced list is tried.
  SearchFixture f(2);
  f.options.detailed_optimizations[kKeepInSram].enabled = 1;
  auto group = f.Group(1, 1);
  const Tensor* a = f.insts[0]->inputs[0].get();
  const Tensor* b = f.insts[0]->outputs[0].get();
  MakeResident(*group, {a});
  group->in_place_groups_ = {{a, b}};
  const LayerGroup::TryAllocationResult r = MakeChoices1(f.Settings(kGoalCycle), *group, f.insts, nullptr);
  EXPECT_EQ(r.status_code, LayerGroup::SUCCESS);
  ASSERT_EQ(f.log->entries.size(), 1u);
  EXPECT_EQ(f.log->entries[0].choices.pre_free, (std::vector<const Tensor*>{a}));
  EXPECT_EQ(group->prefree_tensors_, (LgTensorList{a})) << "the chosen residency is applied";
}

// At -O3 a second-generation group is tried with every resident tensor freed only when the trials
// that keep them found no tiling, one of those trials was refused for want of SRAM or for a tile
// starting inside a kept tensor's block, or the trial that ends first starts before the group
// before ends and waited for room in SRAM (itself or a trial searched on the way to it), where the
// freed slices can take loads that otherwise wait for that group. A refusal for another reason (a
// tile too large for the hardware) is not lifted by freeing them, and a group that fits beside them
// after the group before, or never waits for SRAM, would only store them and load them again.
TEST(ResidencyTest, EveryResidentTensorFreedOnlyWhereTheKeptOnesStoodInTheWay) {
  struct Case {
    const char* name;
    uint32_t march;
    LayerGroup::status_t unsplit;  // the unsplit trial beside the kept tensor
    LayerGroup::status_t split;    // the trial in two tiles of H beside it, 20 cycles slower
    uint64_t previous_end;         // the end cycle of the group before
    uint64_t unsplit_start;        // the launch cycles of the two trials
    uint64_t split_start;
    uint64_t unsplit_waits;  // the times an instruction of each trial waited for room in SRAM
    uint64_t split_waits;
    bool freed;     // some trial frees the resident tensor
    size_t chosen;  // the pre-free list size of the chosen result
  };
  const auto S = LayerGroup::SUCCESS;
  const auto H = LayerGroup::TOO_LARGE_H;
  const Case cases[] = {
      {"doraq, fits unsplit", kMarchV31, S, S, 0, 0, 0, 0, 0, false, 0},
      {"doraq, unsplit out of SRAM, fits in two tiles", kMarchV31, LayerGroup::OUT_OF_SRAM, S, 0, 0, 0, 0, 0, true, 1},
      {"doraq, unsplit tile inside a kept block", kMarchV31, LayerGroup::DIFFERENT_USAGE, S, 0, 0, 0, 0, 0, true, 1},
      {"doraq, unsplit too high for the hardware", kMarchV31, H, S, 0, 0, 0, 0, 0, false, 0},
      {"doraq, nothing fits beside it", kMarchV31, H, H, 0, 0, 0, 0, 0, true, 1},
      {"doraq, fits unsplit where the group before ends, waiting", kMarchV31, S, S, 40, 40, 40, 3, 3, false, 0},
      {"doraq, fits unsplit while the group before runs, waiting", kMarchV31, S, S, 40, 39, 40, 3, 0, true, 1},
      {"doraq, fits unsplit while the group before runs, no wait", kMarchV31, S, S, 40, 39, 40, 0, 0, false, 0},
      {"doraq, fits unsplit while it runs, only two tiles wait", kMarchV31, S, S, 40, 39, 39, 0, 3, false, 0},
      {"doraq, only the slower two tiles start while it runs", kMarchV31, S, S, 40, 40, 10, 3, 3, false, 0},
      {"doraq, two tiles start while it runs, unsplit too high", kMarchV31, H, S, 40, 0, 10, 0, 1, true, 1},
      {"doraq, two tiles start while it runs, the unsplit trial waited", kMarchV31, H, S, 40, 0, 10, 1, 0, true, 1},
      {"doraq, two tiles start while it runs, no trial waits", kMarchV31, H, S, 40, 0, 10, 0, 0, false, 0},
      {"doraq, two tiles start where it ends, unsplit too high", kMarchV31, H, S, 40, 0, 40, 1, 1, false, 0},
      {"doraq-e, fits unsplit", kMarchV3E, S, S, 0, 0, 0, 0, 0, false, 0},
      {"doraq-e, fits unsplit while the group before runs, waiting", kMarchV3E, S, S, 40, 0, 0, 2, 0, true, 1},
      {"doraq-e, fits unsplit while the group before runs, no wait", kMarchV3E, S, S, 40, 0, 0, 0, 0, false, 0},
      {"velna, fits unsplit: the first generation tries it", kMarchQ7, S, S, 0, 0, 0, 0, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchFixture f(2, c.march);
    f.options.opt_level = 3;
    f.options.detailed_optimizations[kKeepInSram].enabled = 1;
    f.max_tile = {1, 2, 1, 1};
    f.script = [&c](uint32_t, uint32_t, const layer_group_choices_t& choices) {
      testing::ScriptedOutcome outcome;
      if (!choices.pre_free.empty()) {
        outcome.cycles = 50;  // with its SRAM back the group runs unsplit and faster
        return outcome;
      }
      const bool unsplit = choices.sn.h == 1;
      outcome.status = unsplit ? c.unsplit : c.split;
      outcome.cycles = unsplit ? 100 : 120;
      outcome.start_cycle = unsplit ? c.unsplit_start : c.split_start;
      outcome.sram_waits = unsplit ? c.unsplit_waits : c.split_waits;
      return outcome;
    };
    auto group = f.Group(1, 1);
    group->run_info_->end_cycle = c.previous_end;
    MakeResident(*group, {f.insts[0]->inputs[0].get()});
    const LayerGroup::TryAllocationResult r = MakeChoices1(f.Settings(kGoalCycle), *group, f.insts, nullptr);
    ASSERT_EQ(r.status_code, LayerGroup::SUCCESS);
    bool freed = false;
    for (const auto& e : f.log->entries) freed = freed || !e.choices.pre_free.empty();
    EXPECT_EQ(freed, c.freed);
    EXPECT_EQ(r.choices.pre_free.size(), c.chosen);
  }
}

// Under the cycle goal a second-generation result that frees every resident tensor ends no earlier
// than the write-backs of those tensors: where they end after the fastest result that keeps them,
// that residency cannot be chosen and its trials are not made. A freed result that may end with
// the kept one is tried (it wins on fewer bytes), as is every freed result under another goal,
// with a trial log (which reads every trial) and on the first generation.
TEST(ResidencyTest, FreeingEveryResidentTensorSkippedWhereItsWriteBacksOutlastTheFastestKeptResult) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t goal;
    std::optional<uint64_t> write_backs_end;  // of the freed tensor (none: unknown)
    bool logged;                              // under a trial log
    bool freed;                               // some trial frees the resident tensor
    size_t chosen;                            // the pre-free list size of the chosen result
  };
  const Case cases[] = {
      {"doraq, the write-back end unknown", kMarchV31, kGoalCycle, std::nullopt, false, true, 1},
      {"doraq, the write-back ends before the kept result", kMarchV31, kGoalCycle, 119, false, true, 1},
      {"doraq, the write-back ends with the kept result", kMarchV31, kGoalCycle, 120, false, true, 1},
      {"doraq, the write-back ends after the kept result", kMarchV31, kGoalCycle, 121, false, false, 0},
      {"doraq-e, the write-back ends after the kept result", kMarchV3E, kGoalCycle, 121, false, false, 0},
      {"doraq, it ends after the kept result, under the DDR goal", kMarchV31, kGoalDdr, 121, false, true, 1},
      {"doraq, it ends after the kept result, with a trial log", kMarchV31, kGoalCycle, 121, true, true, 0},
      {"velna, it ends after the kept result: the first generation", kMarchQ7, kGoalCycle, 121, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchFixture f(2, c.march);
    f.options.opt_level = 3;
    f.options.detailed_optimizations[kKeepInSram].enabled = 1;
    f.max_tile = {1, 2, 1, 1};
    f.script = [&c](uint32_t, uint32_t, const layer_group_choices_t& choices) {
      testing::ScriptedOutcome outcome;
      if (!choices.pre_free.empty()) {
        // The freed group runs unsplit, ends with its write-back and moves fewer bytes.
        outcome.cycles = c.write_backs_end.value_or(50);
        outcome.ddr_bytes = 5;
        return outcome;
      }
      // Beside the kept tensor only two tiles of H fit, in 120 cycles.
      const bool unsplit = choices.sn.h == 1;
      outcome.status = unsplit ? LayerGroup::OUT_OF_SRAM : LayerGroup::SUCCESS;
      outcome.cycles = 120;
      return outcome;
    };
    auto group = f.Group(1, 1);
    group->write_backs_end = c.write_backs_end;
    MakeResident(*group, {f.insts[0]->inputs[0].get()});
    std::optional<ScopedTrialTextLog> log;
    if (c.logged) log.emplace();
    const LayerGroup::TryAllocationResult r = MakeChoices1(f.Settings(c.goal), *group, f.insts, nullptr);
    ASSERT_EQ(r.status_code, LayerGroup::SUCCESS);
    bool freed = false;
    for (const auto& e : f.log->entries) freed = freed || !e.choices.pre_free.empty();
    EXPECT_EQ(freed, c.freed);
    EXPECT_EQ(r.choices.pre_free.size(), c.chosen);
  }
}

TEST(ResidencyDeathTest, ResidentTensorsNeedKeepInSram) {
  SearchFixture f(2);
  auto group = f.Group(1, 1);
  MakeResident(*group, {f.insts[0]->inputs[0].get()});
  EXPECT_DEATH(MakeChoices1(f.Settings(kGoalCycle), *group, f.insts, nullptr), "no tensor should be in SRAM");
}

TEST(ResidencyTest, KeepSelectorRecomputesOnlyWhenTheFlagChanges) {
  SearchFixture f(3);
  auto group = f.Group(0, 0);
  layer_group_choices_t driver;
  driver.keep_sram = {f.insts[0]->outputs[0].get()};
  KeepSelectorState state;
  layer_group_choices_t choices;
  KeepSelector(*group, driver, f.insts, false, state, false, choices);
  EXPECT_EQ(choices.keep_sram, driver.keep_sram) << "false twice recomputes nothing";
  KeepSelector(*group, driver, f.insts, false, state, false, choices);
  EXPECT_EQ(choices.keep_sram.size(), 1u);
  // The last group of a segment has no candidates.
  auto last = f.Group(2, 2);
  EXPECT_TRUE(CollectKeepInSramCandidates(*last, f.insts, false).empty());
}

// A map stays whole in SRAM for the next group only while its instructions can address it whole:
// the first generation writes its channel step (its blocks of 8 columns on NHCW_8W4C) into 9 bits,
// even over a single block of channels; the second generation has steps to spare at these widths.
TEST(ResidencyTest, KeepCandidatesHoldTheirStepsInTheFields) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t width;
    bool kept;
  };
  const Case cases[] = {
      {"velna, 511 blocks", kMarchQ7, 4088, true},   {"velna, 512 blocks", kMarchQ7, 4096, false},
      {"velna2, 511 blocks", kMarchQ7A, 4088, true}, {"velna2, 1026 blocks", kMarchQ7A, 8208, false},
      {"doraq, 512 blocks", kMarchV31, 4096, true},
  };
  for (const Case& c : cases) {
    SearchFixture f(2, c.march);
    Tensor& map = *f.insts[0]->outputs[0];
    map.SetRealDimVector({1, 1, c.width, 8});
    map.attributes->layout = LAYOUT_NHCW_8W4C;
    auto group = f.Group(0, 0);
    group->output_tensors_ = {&map};
    group->independent_outputs_ = {&map};
    const std::vector<const Tensor*> kept = CollectKeepInSramCandidates(*group, f.insts, false);
    EXPECT_EQ(kept, c.kept ? std::vector<const Tensor*>{&map} : std::vector<const Tensor*>{}) << c.name;
  }
}

std::shared_ptr<Tensor> Operand(const std::string& name, int32_t kind) {
  auto t = Tensor::Create(name, kind, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 16, 16, 8});
  return t;
}

std::shared_ptr<Inst> Conv(const std::string& name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> sumin,
                           std::shared_ptr<Tensor> out, uint32_t kernel) {
  return MakeConvInst(name, std::move(in), Operand(name + "_w", kTensorWeight), Operand(name + "_b", kTensorBias),
                      std::move(sumin), std::move(out), {kernel, kernel}, {0, 0}, {1, 1}, 1);
}

std::shared_ptr<Inst> Conv3d(const std::string& name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                             uint32_t kernel) {
  auto conv3d = std::make_shared<Conv3dInst>(name, std::vector<std::shared_ptr<Tensor>>{std::move(in)},
                                             std::vector<std::shared_ptr<Tensor>>{std::move(out)});
  conv3d->kernel_d_ = 1;
  conv3d->kernel_h_ = kernel;
  conv3d->kernel_w_ = kernel;
  return conv3d;
}

TEST(ResidencyTest, LargeKernelInputsAreTheFeatureInputsOfLargeKernels) {
  // a -> 7x7 -> b -> 3x3 (sum-in c) -> d -> 7x7 (sum-in e) -> f -> 3-d 7x7 -> g -> 3-d 3x3 -> h
  std::map<std::string, std::shared_ptr<Tensor>> t;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) t[name] = Operand(name, kTensorFeature);
  t["lit"] = Operand("lit", kTensorLiteralFeature);
  const std::vector<std::shared_ptr<Inst>> insts = {
      Conv("large", t["a"], nullptr, t["b"], 7), Conv("small", t["b"], t["c"], t["d"], 3),
      Conv("large2", t["d"], t["e"], t["f"], 7), Conv3d("large3d", t["f"], t["g"], 7),
      Conv3d("small3d", t["g"], t["h"], 3),      Conv("literal", t["lit"], nullptr, t["h"], 6),
  };
  LgTensorSet asked;
  for (const auto& entry : t) asked.insert(entry.second.get());
  asked.insert(insts[0]->inputs[1].get());  // a weight: never a feature
  struct Case {
    const char* name;
    uint32_t march;
    LgTensorSet want;
  };
  const Case kCases[] = {
      {"doraq", kMarchV31, {t["a"].get(), t["d"].get(), t["f"].get(), t["lit"].get()}},
      {"doraq-e", kMarchV3E, {t["a"].get(), t["d"].get(), t["f"].get(), t["lit"].get()}},
      {"velna2: no large kernels", kMarchQ7A, {}},
  };
  for (const Case& c : kCases) {
    auto march = MakeMarchConfig(c.march);
    // e is the sum-in of a large kernel, c that of a small one: neither is recorded.
    EXPECT_EQ(CollectLargeKernelInputs(*march, asked, insts), c.want) << c.name;
    EXPECT_EQ(CollectLargeKernelInputs(*march, {t["b"].get(), t["e"].get()}, insts), LgTensorSet{}) << c.name;
  }
}

// A group's output kept complete in SRAM has no store: a large kernel of a later group reads it
// from the range this group gives it.
TEST(ResidencyTest, UnstoredTensorsAreThoseWithoutSramAndTheKeptOutputs) {
  SearchFixture f(2);
  auto group = f.Group(0, 0);
  const Tensor* in = f.insts[0]->inputs[0].get();
  const Tensor* out = f.insts[0]->outputs[0].get();
  group->no_sram_tensors_ = {in};
  EXPECT_EQ(UnstoredTensors(*group), (LgTensorSet{in}));
  group->contained_tensors_ = {out};
  EXPECT_EQ(UnstoredTensors(*group), (LgTensorSet{in, out}));
  group->no_sram_tensors_.clear();
  EXPECT_EQ(UnstoredTensors(*group), (LgTensorSet{out}));
}

TEST(ResidencyDeathTest, LargeKernelReadingAWeightFirst) {
  auto march = MakeMarchConfig(kMarchV31);
  auto in = Operand("in", kTensorFeature);
  auto conv = Conv("large", Operand("w_first", kTensorWeight), in, Operand("out", kTensorFeature), 7);
  EXPECT_DEATH(CollectLargeKernelInputs(*march, {in.get()}, {conv}), "internal error");
}

}  // namespace
}  // namespace qxdk
