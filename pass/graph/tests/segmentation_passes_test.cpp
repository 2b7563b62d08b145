// The segmentation passes: reorder for long accelerator stretches, segment and PE numbering, and
// the marking of features used in more than one segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using pass::PassList;

// Each test builds a small instruction list by hand or at random, wraps it in a PassFixture, runs
// one pass or a pass list on the fixture's manager, and then reads back instruction order, change
// counters or tensor feature types. The three passes depend on each other through the instructions
// they share: the reorder settles the list, numbering walks that list, and marking compares the
// numbers. The random test also checks the reorder against a deliberately simple second
// implementation of its schedule. Instructions made from kAcc and kCpu stand for the accelerator
// and CPU sides.
constexpr int32_t kAcc = CONV;
constexpr int32_t kCpu = SOFTMAX_DIV_SUM;

std::shared_ptr<Tensor> ModelInput(const std::string& name) {
  auto t = MakeFeature(name);
  t->SetFeatureType(kFeatureModelInput);
  return t;
}

// Runs `pass` once over `insts` and then, under bit 0x20, to a fixed point: the repeated run of
// each sweep must change nothing.
template <typename P>
uint64_t RunOnceThenTwice(PassFixture& f) {
  P pass;
  // Clears whatever earlier passes counted on the same manager, so the returned value belongs to
  // this run alone. The marking test needs this, because numbering has already raised the counter
  // there.
  f.pm->num_changes_ = 0;
  pass.Run(*f.pm);
  // Saved before RunPasses works on the same manager, so the result is the first run's count
  // whatever the sweeps do to the counter.
  const uint64_t changes = f.pm->num_changes_;
  PassList twice{std::make_shared<P>()};
  f.pm->RunPasses(0x20, twice, nullptr, nullptr);
  return changes;
}

TEST(PassReorderHeterogeneousLayersTest, ListSchedulingCases) {
  auto in = ModelInput("in");
  auto a1 = MakeFeature("a1"), a2 = MakeFeature("a2"), c1 = MakeFeature("c1"), c2 = MakeFeature("c2");
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  auto acc1 = MakeTestInst(kAcc, "acc1", {in, weight}, {a1});
  auto acc2 = MakeTestInst(kAcc, "acc2", {a1}, {a2});
  auto cpu_from_input = MakeTestInst(kCpu, "cpu_from_input", {in}, {c1});
  auto cpu_from_acc1 = MakeTestInst(kCpu, "cpu_from_acc1", {a1}, {c2});
  auto acc_after_cpu = MakeTestInst(kAcc, "acc_after_cpu", {c2}, {MakeFeature("a3")});
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Inst>> insts;
    std::vector<std::string> want;
    uint64_t want_changes;
  };
  // In the last case the first CPU scan places nothing, since cpu_from_acc1 lacks a1. The
  // accelerator scan takes acc1, skips acc_after_cpu for want of c2, and takes acc2. The second
  // round places cpu_from_acc1, then acc_after_cpu. The first case shows that the schedule is not
  // applied to two instructions: the waves would put cpu_from_input first. A reorder counts as one
  // change however many instructions move.
  const Case kCases[] = {
      {"two instructions are left alone", {acc1, cpu_from_input}, {"acc1", "cpu_from_input"}, 0},
      {"already as early as inputs allow",
       {cpu_from_input, acc1, acc2, cpu_from_acc1},
       {"cpu_from_input", "acc1", "acc2", "cpu_from_acc1"},
       0},
      {"a CPU instruction on model inputs goes first",
       {acc1, acc2, cpu_from_input},
       {"cpu_from_input", "acc1", "acc2"},
       1},
      {"a CPU instruction goes in the first wave after its producer's chain",
       {acc1, acc_after_cpu, acc2, cpu_from_acc1},
       {"acc1", "acc2", "cpu_from_acc1", "acc_after_cpu"},
       1},
  };
  for (const Case& c : kCases) {
    PassFixture f(kMarchV31, c.insts);
    EXPECT_EQ(RunOnceThenTwice<pass::PassReorderHeterogeneousLayers>(f), c.want_changes) << c.name;
    EXPECT_EQ(InstNames(f.pm->insts_), c.want) << c.name;
  }
}

// The waves walked plainly: every scan visits every unplaced instruction of its kind in list order.
std::vector<std::string> PlainWaves(const std::vector<std::shared_ptr<Inst>>& insts, const MarchConfig& march) {
  std::vector<std::string> order;
  std::vector<bool> placed(insts.size(), false);
  std::set<const Tensor*> available;
  // Model inputs and non-feature tensors such as weights hold nothing back. Any other feature must
  // have been written by a placed instruction, so callers must pass graphs without cycles in which
  // every such feature has a writer; otherwise the loop below would not end.
  auto ready = [&](const Inst& inst) {
    for (const auto& in : inst.inputs) {
      if (in->IsModelInput() || in->GetTensorType() != kTensorFeature) continue;
      if (available.count(in.get()) == 0) return false;
    }
    return true;
  };
  // One round is a CPU scan followed by an accelerator scan. Outputs become available at once, so
  // a chain listed in order is placed within one scan, while a reader listed ahead of its producer
  // of the same kind waits for the next round.
  while (order.size() < insts.size()) {
    for (bool cpu : {true, false}) {
      for (size_t i = 0; i < insts.size(); ++i) {
        if (placed[i] || march.IsHeterogeneousInst(*insts[i]) != cpu || !ready(*insts[i])) continue;
        placed[i] = true;
        order.push_back(insts[i]->name);
        // With two writers of one tensor, the first one placed already releases the readers.
        for (const auto& out : insts[i]->outputs) available.insert(out.get());
      }
    }
  }
  return order;
}

// Random graphs, built in dependency order and listed shuffled, with repeated inputs, weights and
// tensors written twice: the reorder places exactly as the plain waves do.
TEST(PassReorderHeterogeneousLayersTest, MatchesThePlainWavesOnRandomGraphs) {
  std::mt19937 rng(20261219);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<std::shared_ptr<Tensor>> tensors{ModelInput("in")};
    std::vector<std::shared_ptr<Inst>> insts;
    // Gives 3 to 62 instructions. Fewer than three would not do, because the pass leaves a list of
    // two alone while PlainWaves would still sort it.
    const int n = 3 + static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) {
      std::vector<std::shared_ptr<Tensor>> ins;
      const int reads = 1 + static_cast<int>(rng() % 3);
      for (int r = 0; r < reads; ++r) ins.push_back(tensors[rng() % tensors.size()]);
      if (rng() % 5 == 0) ins.push_back(Tensor::CreateWeight("w", ELEMENT_TYPE_INT8));
      // About one instruction in eight writes the newest tensor again. The size check keeps the
      // model input, the only entry at the start, from becoming an output. The first writer of
      // each tensor reads only older tensors, so the waves can always finish, even when a later
      // writer also reads its own output.
      std::shared_ptr<Tensor> out =
          rng() % 8 == 0 && tensors.size() > 1 ? tensors.back() : MakeFeature("t" + std::to_string(k));
      if (out != tensors.back()) tensors.push_back(out);
      insts.push_back(MakeTestInst(rng() % 3 == 0 ? kCpu : kAcc, "i" + std::to_string(k), ins, {out}));
    }
    std::shuffle(insts.begin(), insts.end(), rng);
    PassFixture f(kMarchV31, insts);
    const std::vector<std::string> want = PlainWaves(insts, *f.pm->march_config_);
    pass::PassReorderHeterogeneousLayers().Run(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), want) << "trial " << trial;
  }
}

// r can be placed in the first round, so the failure comes only once p and q are left waiting for
// each other's output.
TEST(PassReorderHeterogeneousLayersTest, CycleIsAnInternalError) {
  auto x = MakeFeature("x"), y = MakeFeature("y");
  PassFixture f(kMarchV31, {MakeTestInst(kAcc, "p", {y}, {x}), MakeTestInst(kAcc, "q", {x}, {y}),
                            MakeTestInst(kCpu, "r", {ModelInput("in")}, {MakeFeature("z")})});
  pass::PassReorderHeterogeneousLayers pass;
  EXPECT_DEATH(pass.Run(*f.pm), "Each iteration should have progress");
}

// A buffer that its reader fills itself (a shuffle in two convolution steps) is written by no
// instruction: the reader waits for its written inputs alone.
TEST(PassReorderHeterogeneousLayersTest, AnUnwrittenBufferHoldsNoReaderBack) {
  auto x = MakeFeature("x"), y = MakeFeature("y"), z = MakeFeature("z");
  auto buffer = MakeFeature("buffer");
  // Round one places only p, since c and shuffle both need x. Round two takes the CPU instruction
  // c before shuffle. PlainWaves cannot supply the expected order here, as it would wait for
  // buffer forever.
  PassFixture f(kMarchV31, {MakeTestInst(kCpu, "c", {x}, {z}), MakeTestInst(kAcc, "shuffle", {x, buffer}, {y}),
                            MakeTestInst(kAcc, "p", {ModelInput("in")}, {x})});
  pass::PassReorderHeterogeneousLayers().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"p", "c", "shuffle"}));
}

TEST(PassDetermineSegmentAndPeTest, NumbersSegmentsAndPes) {
  // A, A, C, A, C, C: every CPU instruction is a segment of its own.
  const int32_t kinds[] = {kAcc, kAcc, kCpu, kAcc, ROI_ALIGN, kCpu};
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<Tensor> prev = ModelInput("in");
  for (int i = 0; i < 6; ++i) {
    auto out = MakeFeature("t" + std::to_string(i));
    insts.push_back(MakeTestInst(kinds[i], "i" + std::to_string(i), {prev}, {out}));
    prev = out;
  }
  PassFixture f(kMarchV31, insts);
  f.options.pe_num = 4;  // above the march's count: the smaller one wins
  // Six instructions with two fields each, segment and PE, make 12 changes.
  EXPECT_EQ(RunOnceThenTwice<pass::PassDetermineSegmentAndPe>(f), 12u);
  std::vector<int> segments, pes;
  for (const auto& inst : f.pm->insts_) {
    // The cast keeps the low 16 bits, so an instruction left unnumbered at -1 would show up as
    // 65535.
    segments.push_back(static_cast<uint16_t>(inst->segment_id));
    pes.push_back(inst->pe_number);
  }
  EXPECT_EQ(segments, (std::vector<int>{0, 0, 1, 2, 3, 4}));
  // The march has one PE; a heterogeneous RoiAlign keeps it, other CPU instructions get 0.
  EXPECT_EQ(pes, (std::vector<int>{1, 1, 0, 1, 1, 0}));
}

TEST(PassDetermineSegmentAndPeTest, ResizeInputMovesFirstBeforeNumbering) {
  auto in = ModelInput("in");
  auto acc = MakeTestInst(kAcc, "acc", {ModelInput("other")}, {MakeFeature("a")});
  auto resize = MakeTestInst(RESIZE_INPUT, "resize", {in}, {MakeFeature("r")});
  PassFixture f(kMarchV31, {acc, resize});
  // A single run, not RunOnceThenTwice, because the state between the move and the numbering is
  // what is checked; running on to a fixed point would number the instructions as well.
  pass::PassDetermineSegmentAndPe pass;
  pass.Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"resize", "acc"}));
  EXPECT_EQ(acc->segment_id, -1) << "numbering waits for the next run";
  EXPECT_EQ(acc->pe_number, 255);
}

TEST(PassMarkIntermediateFeaturesTest, FeatureCrossingSegmentsBecomesIntermediate) {
  auto in = ModelInput("in");
  auto shared = MakeFeature("shared");
  auto viewed = MakeFeature("viewed");
  auto view = MakeTestInst(CHANGE_VIEW, "view", {viewed}, {shared});
  view->view_mode = true;
  auto acc0 = MakeTestInst(kAcc, "acc0", {in}, {viewed});
  auto acc0b = MakeTestInst(kAcc, "acc0b", {shared}, {MakeFeature("local")});
  auto cpu = MakeTestInst(kCpu, "cpu", {ModelInput("in2")}, {MakeFeature("c")});
  auto acc2 = MakeTestInst(kAcc, "acc2", {shared}, {MakeFeature("late")});
  // cpu splits the accelerator work: acc0b before it and acc2 after it land in different segments,
  // and both read shared.
  PassFixture f(kMarchV31, {acc0, view, acc0b, cpu, acc2});

  pass::PassMarkIntermediateFeatures mark;
  mark.Run(*f.pm);
  // The two counters tell "nothing to mark" apart from "cannot decide yet": no instruction has a
  // segment at this point.
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_GT(f.pm->num_postponed_changes_, 0u) << "unnumbered instructions postpone";

  pass::PassDetermineSegmentAndPe number;
  number.Run(*f.pm);
  EXPECT_EQ(RunOnceThenTwice<pass::PassMarkIntermediateFeatures>(f), 1u);
  EXPECT_EQ(shared->GetFeatureType(), kFeatureIntermediate);
  EXPECT_EQ(viewed->GetFeatureType(), kFeatureIntermediate) << "tied through the view";
  EXPECT_EQ(in->GetFeatureType(), kFeatureModelInput);
  EXPECT_EQ(acc0b->OutputAt(0)->GetFeatureType(), kFeatureNormal);
}

TEST(PassMarkIntermediateFeaturesTest, DefinerRules) {
  auto in = ModelInput("in");
  auto twice = MakeFeature("twice");
  // Neither list in this test is numbered, so the definer checks must fire even where marking
  // itself would be postponed.
  PassFixture f(kMarchV31, {MakeTestInst(kAcc, "a", {in}, {twice}), MakeTestInst(kAcc, "b", {in}, {twice})});
  pass::PassMarkIntermediateFeatures mark;
  // The pattern is a regular expression, hence the escaped parentheses and question mark; the
  // digits match whatever number the tensor was given.
  EXPECT_DEATH(mark.Run(*f.pm), "F[0-9]+\\(twice\\) is defined by more than 1 layer\\?");
  PassFixture g(kMarchV31, {MakeTestInst(kAcc, "a", {Tensor::CreateWeight("w", ELEMENT_TYPE_INT8)}, {in})});
  EXPECT_DEATH(mark.Run(*g.pm), "model input shall not have definer");
}

TEST(SegmentationListTest, SweepsToAFixedPoint) {
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<Tensor> prev = ModelInput("in");
  for (int i = 0; i < 6; ++i) {
    auto out = MakeFeature("t" + std::to_string(i));
    // Gives A, A, C, A, A, C. Each instruction reads the one before, so the reorder has no freedom
    // and the list keeps its order.
    insts.push_back(MakeTestInst(i % 3 == 2 ? kCpu : kAcc, "i" + std::to_string(i), {prev}, {out}));
    prev = out;
  }
  PassFixture f(kMarchV31, insts);
  // The order matters: moving instructions after numbering would leave stale segments, and marking
  // needs the numbers.
  PassList passes{std::make_shared<pass::PassReorderHeterogeneousLayers>(),
                  std::make_shared<pass::PassDetermineSegmentAndPe>(),
                  std::make_shared<pass::PassMarkIntermediateFeatures>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  // t1 is made in segment 0 and read by the CPU instruction of segment 1.
  EXPECT_EQ(insts[1]->OutputAt(0)->GetFeatureType(), kFeatureIntermediate);
  // t0 is written and read inside segment 0, so it must stay normal.
  EXPECT_EQ(insts[0]->OutputAt(0)->GetFeatureType(), kFeatureNormal);
}

}  // namespace
}  // namespace qxdk::testing
