// The layout search step: expansion, crowding, drops, merging by live layouts, DDR-only mode,
// the weight-transfer term and the progress line; and the seeding of model inputs and outputs.
#include <gtest/gtest.h>

#include <regex>

#include "compiler/layout/layout_search.h"
#include "compiler/layout/tests/table_marches.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/view_insts.h"

namespace qxdk {
namespace {

using testing::Combinations;
using testing::MakeFeature;
using testing::TableV31;

// Drives ExpandLayoutSearch one Inst at a time over hand-made frontiers, then SeedModelIoLayouts
// on single tensors. A status is one partial plan: its grove maps a tensor to a history record,
// and its cycles add up the Insts and reorders chosen so far. A step extends the statuses by the
// Inst's combinations, then merges those that agree on the layouts of the tensors still live.
// Tests fill the march's tables and the Inst list, call Prepare, add statuses and then step; the
// state in Search carries over between steps. In these tables an unlisted combination costs 1 and
// a reorder costs 5.
TensorLayoutHistory Record(const MarchConfig& march, Tensor* t, uint32_t defined) {
  auto r = std::make_shared<TensorLayoutHistorySharedData>();
  r->march = &march;
  r->tensor = t;
  r->definedLayout = defined;
  return r;
}

// A search in progress over `insts`, with the consumer and definer tables filled.
struct Search {
  explicit Search(TableV31& m) : march(m) {}
  // Call it after insts is filled and before the first Step, since both tables are built from the
  // list as it stands at that moment.
  void Prepare() {
    progress.march = &march;
    // The progress keeps the address of this object's own insts, so a Search must not be copied or
    // moved once prepared.
    progress.insts = &insts;
    for (const auto& inst : insts) {
      // The keys are raw pointers; the Insts in insts hold the tensors alive. An Inst that reads a
      // tensor twice is entered twice.
      for (const auto& in : inst->inputs) progress.tensorConsumers[in.get()].push_back(inst.get());
      // One definer is kept per tensor; a second writer in the list would replace the first.
      for (const auto& out : inst->outputs) progress.tensorDefiner[out.get()] = inst.get();
    }
  }
  // The maps passed here outlive the call, so one step can leave required layouts and visited
  // Insts for the next.
  void Step(Inst* inst, bool ddr_only = false) {
    ExpandLayoutSearch(progress, inst, required, presets, options, ddr_only_consumers, visited, ddr_only);
  }
  // A reference, so tables that a test fills after building the Search are still seen by its
  // steps.
  TableV31& march;
  std::vector<std::shared_ptr<Inst>> insts;
  LayoutSearchProgress progress;
  RequiredLayoutMap required;
  PresetLayoutMap presets;
  CompilerOptions options;
  DdrOnlyConsumerMap ddr_only_consumers;
  VisitedInstSet visited;
};

std::shared_ptr<Inst> Copy(const std::string& name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) {
  return MakeMoveTensorInst(name, std::move(in), std::move(out));
}
// Two inputs give an elementwise Inst, other counts a concat. Both are priced by name from the
// march's tables, with one combination entry per input followed by one for the output.
std::shared_ptr<Inst> Add(const std::string& name, std::vector<std::shared_ptr<Tensor>> ins,
                          std::shared_ptr<Tensor> out) {
  if (ins.size() == 2) return MakeElementwiseInst(name, ElementwiseInst::ADD, std::move(ins), std::move(out));
  return MakeConcatSplitInst(name, 3, std::move(ins), {std::move(out)}, {0});
}

// The frontier: tensors `live` (already searched, each with `counts[i]` layouts 10, 11, ...)
// read by a later Inst "later"; the Inst "x" (reading "src", writing "o") is searched now with
// two combinations, (3, 3) costing 5 and (4, 4) costing 2.
TEST(ExpandLayoutSearch, CrowdingLimitExpandsOnlyTheCheapestCombination) {
  // The limit works on the number of statuses before the step. With 16383 each status takes both
  // combinations, giving 32766. With 16384 each takes just (4, 4), which costs 2 against 5, so the
  // number does not grow.
  struct Case {
    const char* name;
    // The product of the counts is the number of starting statuses: 3 * 43 * 127 = 16383 and 128 *
    // 128 = 16384.
    std::vector<uint32_t> counts;
    size_t statuses_after;
  } const kCases[] = {
      {"16383 statuses: every combination", {3, 43, 127}, 2 * 16383},
      {"16384 statuses: only the cheapest", {128, 128}, 16384},
  };
  for (const Case& c : kCases) {
    TableV31 march;
    Search search(march);
    std::vector<std::shared_ptr<Tensor>> live;
    for (size_t i = 0; i < c.counts.size(); ++i) live.push_back(MakeFeature("live" + std::to_string(i)));
    auto src = MakeFeature("src");
    auto o = MakeFeature("o");
    auto r = MakeFeature("r");
    auto x = Copy("x", src, o);
    std::vector<std::shared_ptr<Tensor>> later_ins = live;
    // Since "later" reads o, o stays live after x and its layout is part of the merge key. Without
    // that, the children for (3, 3) and (4, 4) would merge and the counts would say nothing about
    // the limit.
    later_ins.push_back(o);
    search.insts = {x, Add("later", later_ins, r)};
    march.combinations["x"] = {{3, 3}, {4, 4}};
    march.cycles["x"] = {{{3, 3}, 5}, {{4, 4}, 2}};
    // One entry for each input and one for the output.
    march.combinations["later"] = {std::vector<uint32_t>(later_ins.size() + 1, 3)};
    search.Prepare();
    // No step has run for these tensors, so they are entered as live by hand.
    for (auto& t : live) search.progress.liveTensors.insert(t.get());
    // Every assignment of the frontier's layouts, each a status of its own.
    std::vector<std::vector<TensorLayoutHistory>> records(c.counts.size());
    // The records are built once and shared by the statuses that pick them, so 16384 statuses need
    // 256 records.
    for (size_t i = 0; i < c.counts.size(); ++i) {
      for (uint32_t l = 0; l < c.counts[i]; ++l) records[i].push_back(Record(march, live[i].get(), 10 + l));
    }
    std::vector<size_t> pick(c.counts.size(), 0);
    for (bool more = true; more;) {
      LayoutSearchStatus s;
      for (size_t i = 0; i < pick.size(); ++i) s.grove.edit(live[i].get()) = records[i][pick[i]];
      search.progress.statuses.push_back(std::move(s));
      // Advances pick like an odometer with the first digit fastest: with counts 3, 43, 127, {2,
      // 0, 0} turns into {0, 1, 0}. When the last digit wraps too, i reaches the size and the loop
      // ends.
      size_t i = 0;
      while (i < pick.size() && ++pick[i] == c.counts[i]) pick[i++] = 0;
      more = i < pick.size();
    }
    search.Step(x.get());
    EXPECT_EQ(search.progress.statuses.size(), c.statuses_after) << c.name;
    std::set<uint32_t> o_layouts;
    for (const auto& s : search.progress.statuses) o_layouts.insert(s.grove.at(o.get())->definedLayout);
    EXPECT_EQ(o_layouts, (c.statuses_after == 16384 ? std::set<uint32_t>{4} : std::set<uint32_t>{3, 4})) << c.name;
    // The added tensor is o. src does not join, because x was its one reader.
    EXPECT_EQ(search.progress.liveTensors.size(), live.size() + 1) << c.name;
  }
}

// Merging has to compare the layouts themselves. If equal hashes counted as equal keys, one of the
// two plans would be lost.
TEST(ExpandLayoutSearch, StatusesWhoseKeyHashesCollideAreKept) {
  // (6, 38) and (8, 7) fold to the same 64-bit hash; they are different frontiers all the same.
  TableV31 march;
  Search search(march);
  auto p = MakeFeature("p");
  auto q = MakeFeature("q");
  auto src = MakeFeature("src");
  auto o = MakeFeature("o");
  auto r = MakeFeature("r");
  auto x = Copy("x", src, o);
  search.insts = {x, Add("later", {p, q, r}, MakeFeature("end"))};
  // A single combination gives each status one child, so the number left afterwards depends on
  // merging alone.
  march.combinations["x"] = {{3, 3}};
  march.combinations["later"] = {{3, 3, 3, 3}};
  search.Prepare();
  search.progress.liveTensors = {p.get(), q.get()};
  for (auto [lp, lq] : {std::pair<uint32_t, uint32_t>{6, 38}, {8, 7}}) {
    LayoutSearchStatus s;
    s.grove.edit(p.get()) = Record(march, p.get(), lp);
    s.grove.edit(q.get()) = Record(march, q.get(), lq);
    // The costs differ, 6 against 8, so a wrong merge would drop the dearer plan and its layout of
    // p would be absent below.
    s.cycles = lp;
    search.progress.statuses.push_back(std::move(s));
  }
  search.Step(x.get());
  ASSERT_EQ(search.progress.statuses.size(), 2u);
  std::set<uint32_t> p_layouts;
  for (const auto& s : search.progress.statuses) p_layouts.insert(s.grove.at(p.get())->definedLayout);
  EXPECT_EQ(p_layouts, (std::set<uint32_t>{6, 8}));
}

// A mismatch between the native layout 0 and another layout rules the combination out. Other
// mismatches are allowed: the layout joins the tensor's used layouts and the status pays for the
// reorder.
TEST(ExpandLayoutSearch, ReadersAddUsedLayoutsAndDropNativeMismatches) {
  TableV31 march;
  Search search(march);
  auto a = MakeFeature("a");
  auto n = MakeFeature("n");
  auto out = MakeFeature("out");
  auto reader = Add("reader", {a, n}, out);
  search.insts = {reader};
  // a defined in 3, n defined natively in 0.
  march.combinations["reader"] = {{0, 0, 3}, {4, 0, 3}, {5, 0, 3}, {3, 3, 3}, {6, 0, 3}};
  march.cycles["reader"] = {{{4, 0, 3}, 10}, {{6, 0, 3}, 10}};
  search.Prepare();
  LayoutSearchStatus s;
  s.grove.edit(a.get()) = Record(march, a.get(), 3);
  s.grove.edit(n.get()) = Record(march, n.get(), 0);
  // A second handle on the seeded record, kept to see whether the step changes it in place.
  const TensorLayoutHistory shared_a = s.grove.at(a.get());
  search.progress.statuses = {s};
  search.Step(reader.get());
  // (0, 0) reads a natively and (3, 3) reads n non-natively: both dropped. Left: (4, 0) and
  // (6, 0) at 10 + 5 (a reorder from 3), (5, 0) at 1 + 5; out is not live, so all share key 0
  // and the cheapest, (5, 0), survives.
  ASSERT_EQ(search.progress.statuses.size(), 1u);
  const LayoutSearchStatus& left = search.progress.statuses.front();
  EXPECT_EQ(left.cycles, 1 + 5);
  EXPECT_EQ(left.grove.at(a.get())->usedLayouts, std::set<uint32_t>{5});
  // n is read in the layout it was defined in, so there is no reorder to note.
  EXPECT_TRUE(left.grove.at(n.get())->usedLayouts.empty());
  // Copy on write: the seeded status's record is unchanged.
  EXPECT_TRUE(shared_a->usedLayouts.empty());
  EXPECT_NE(left.grove.at(a.get()), shared_a);
}

// The first reader settles the layout of a weight: w is taken in 4 by "first" and marked fixed. A
// later combination that wants another layout is dropped and not given a reorder.
TEST(ExpandLayoutSearch, FixedTensorsKeepTheirFirstLayout) {
  TableV31 march;
  Search search(march);
  auto w = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  w->SetDefaultDimVectorMapper(true);
  w->SetRealDim({1, 1, 1, 8});
  auto f1 = MakeFeature("f1");
  auto f2 = MakeFeature("f2");
  auto o1 = MakeFeature("o1");
  auto o2 = MakeFeature("o2");
  auto first = Add("first", {f1, w}, o1);
  auto second = Add("second", {f2, w}, o2);
  search.insts = {first, second};
  march.combinations["first"] = {{3, 4, 3}};
  march.combinations["second"] = {{3, 3, 3}, {3, 4, 3}, {3, 5, 3}};
  // The two combinations that disagree with layout 4 cost nothing, so a choice by price would take
  // one of them; the total of 1 + 100 shows that they were ruled out first.
  march.cycles["second"] = {{{3, 3, 3}, 0}, {{3, 5, 3}, 0}, {{3, 4, 3}, 100}};
  search.Prepare();
  // The search needs a status to extend; an empty one stands for the plan before any Inst.
  search.progress.statuses.emplace_back();
  search.Step(first.get());
  EXPECT_TRUE(search.progress.statuses.front().grove.at(w.get())->fixed);
  EXPECT_FALSE(search.progress.statuses.front().grove.at(f1.get())->fixed);
  search.Step(second.get());
  ASSERT_EQ(search.progress.statuses.size(), 1u);
  EXPECT_EQ(search.progress.statuses.front().cycles, 1 + 100);
  EXPECT_TRUE(search.progress.statuses.front().grove.at(w.get())->usedLayouts.empty());
}

TEST(ExpandLayoutSearch, AnInstWithoutCombinationsChangesNothing) {
  TableV31 march;
  Search search(march);
  auto a = MakeFeature("a");
  auto b = MakeFeature("b");
  auto idle = Copy("idle", a, b);
  search.insts = {idle};
  search.Prepare();
  // Both statuses have empty groves, so an ordinary step would have merged them. Finding two
  // afterwards shows that the step left the list alone.
  search.progress.statuses.resize(2);
  search.progress.statuses[1].cycles = 9;
  // Comparing the node's address, not its contents, shows that the grove was not even forked.
  const auto node0 = search.progress.statuses[0].grove.node;
  search.Step(idle.get());
  ASSERT_EQ(search.progress.statuses.size(), 2u);
  EXPECT_EQ(search.progress.statuses[0].grove.node, node0);
  EXPECT_EQ(search.progress.statuses[1].cycles, 9);
  EXPECT_TRUE(search.progress.liveTensors.empty());
  EXPECT_TRUE(search.progress.finishedTensors.empty());
}

TEST(ExpandLayoutSearch, MergesOnLiveLayoutsAndEndsWithOneStatus) {
  TableV31 march;
  Search search(march);
  auto in = MakeFeature("in");
  auto mid = MakeFeature("mid");
  auto out = MakeFeature("out");
  auto first = Copy("first", in, mid);
  auto last = Copy("last", mid, out);
  search.insts = {first, last};
  // After "first" three statuses remain, at 7, 1 and 1, for mid is still to be read. "last" adds 1
  // to each and ends the life of mid, so they meet under one key at 8, 2 and 2.
  march.combinations["first"] = {{3, 3}, {3, 4}, {3, 5}};
  march.combinations["last"] = {{3, 3}, {4, 3}, {5, 3}};
  march.cycles["first"] = {{{3, 3}, 7}, {{3, 4}, 1}, {{3, 5}, 1}};
  march.cycles["last"] = {{{3, 3}, 1}, {{4, 3}, 1}, {{5, 3}, 1}};
  // Turns on the line printed after a step, with the step's index from 0 and the number of
  // statuses left.
  search.options.progressbar = 1;
  search.Prepare();
  search.progress.statuses.emplace_back();
  ::testing::internal::CaptureStdout();
  search.Step(first.get());
  search.Step(last.get());
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines, "dl progress 0, status num: 3\ndl progress 1, status num: 1\n");
  // mid is live after the first step: one status per layout of mid.
  EXPECT_TRUE(search.progress.liveTensors.empty());
  EXPECT_EQ(search.progress.finishedTensors.size(), 2u);
  ASSERT_EQ(search.progress.statuses.size(), 1u);
  // (3, 4) and (3, 5) tie at 2; the smaller defined layout of mid, 4, survives.
  EXPECT_EQ(search.progress.statuses.front().cycles, 2);
  EXPECT_EQ(search.progress.statuses.front().grove.at(mid.get())->definedLayout, 4u);
}

// The two statuses end under the same key, as nothing reads out, and reach 0 + 1 and 100 + 1. An
// ordinary step keeps the cheaper one; in DDR-only mode the later one replaces it although it is
// dearer.
TEST(ExpandLayoutSearch, DdrOnlyModeKeepsTheLaterCandidate) {
  for (bool ddr_only : {false, true}) {
    TableV31 march;
    Search search(march);
    auto src = MakeFeature("src");
    auto defined = MakeFeature("defined");
    auto out = MakeFeature("out");
    auto producer = Copy("producer", src, defined);
    auto concat = Add("concat", {defined, src}, out);
    // The producer is never stepped. It is listed so that "defined" has a definer, while src has
    // none.
    search.insts = {producer, concat};
    march.combinations["concat"] = {{5, 3, 6}};
    search.Prepare();
    search.progress.statuses.resize(2);
    search.progress.statuses[1].cycles = 100;
    for (auto& s : search.progress.statuses) s.grove.edit(src.get()) = Record(march, src.get(), 3);
    search.Step(concat.get(), ddr_only);
    ASSERT_EQ(search.progress.statuses.size(), 1u) << ddr_only;
    EXPECT_EQ(search.progress.statuses.front().cycles, ddr_only ? 101 : 1) << ddr_only;
    // In DDR-only mode an input with a definer is only required of the definer's step.
    EXPECT_EQ(search.required.count(defined.get()), ddr_only ? 1u : 0u) << ddr_only;
    if (ddr_only) {
      EXPECT_EQ(search.required.at(defined.get()), std::set<uint32_t>{5});
    }
  }
}

// One step of the producer searches two Insts. It first runs the concat that reads t, which makes
// layout 5 required of t, and then the producer itself, which has to meet that requirement from
// its own layout 3.
TEST(ExpandLayoutSearch, DdrOnlyReadersOfTheOutputsComeFirst) {
  TableV31 march;
  Search search(march);
  auto src = MakeFeature("src");
  auto t = MakeFeature("t");
  auto other = MakeFeature("other");
  auto joined = MakeFeature("joined");
  auto producer = Copy("producer", src, t);
  auto concat = Add("concat", {t, other}, joined);
  search.insts = {producer, concat};
  march.combinations["producer"] = {{3, 3}};
  march.combinations["concat"] = {{5, 4, 4}};
  search.Prepare();
  // This entry is what makes the producer's step pull the concat forward.
  search.ddr_only_consumers[t.get()] = concat.get();
  search.progress.statuses.emplace_back();
  search.Step(producer.get());
  EXPECT_EQ(search.visited.count(concat.get()), 1u);
  EXPECT_EQ(search.required.at(t.get()), std::set<uint32_t>{5});
  ASSERT_EQ(search.progress.statuses.size(), 1u);
  const LayoutSearchStatus& s = search.progress.statuses.front();
  // t is written in 3 and reordered into 5 for the concat (cost 5); the concat itself costs 1.
  EXPECT_EQ(s.grove.at(t.get())->usedLayouts, std::set<uint32_t>{5});
  EXPECT_EQ(s.cycles, 1 + 1 + 5);
  // The concat is the first to touch "other", so the record starts in the layout it reads. A
  // feature is not fixed by that, unlike a weight.
  EXPECT_EQ(s.grove.at(other.get())->definedLayout, 4u);
  EXPECT_FALSE(s.grove.at(other.get())->fixed);
  // Searched already: the program-order step of the concat does nothing.
  search.Step(concat.get());
  EXPECT_EQ(search.progress.statuses.front().cycles, 7);
}

TEST(ExpandLayoutSearchDeathTest, Failures) {
  TableV31 march;
  Search search(march);
  auto a = MakeFeature("a");
  auto b = MakeFeature("b");
  auto x = Copy("x", a, b);
  search.insts = {x};
  march.combinations["x"] = {{3, 3}, {3, 4}};
  search.Prepare();
  search.progress.statuses.emplace_back();
  // DDR-only mode takes one combination, and x has two. The death runs in a child process, so the
  // search here is unchanged and can be used again below.
  EXPECT_DEATH(search.Step(x.get(), true), "more not supported yet");
  // Neither combination writes b in 9, they offer 3 and 4, so the preset leaves no candidate.
  search.presets[b.get()] = 9;
  EXPECT_DEATH(search.Step(x.get()), "may caused by unsupported preset layout");
}

TEST(ExpandLayoutSearch, WeightTransferTermIn64Bits) {
  TableV31 march;  // 600 MHz
  // Pins the clock rate that the expected value below was worked out for.
  ASSERT_EQ(march.frequency_mhz, 600u);
  Search search(march);
  auto feature = MakeFeature("feature", {1, 4, 4, 8});
  auto weight = Tensor::CreateWeight("weight", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(true);
  weight->SetRealDim({8, 1, 1, 8});
  // Large enough that size times clock rate, 8000000 * 600 = 4.8 billion, would pass the 32-bit
  // limit of 4294967295.
  auto big = MakeFeature("big", {1, 1, 1, 8000000});
  auto out = MakeFeature("out", {1, 4, 4, 8});
  auto conv = MakeConvInst("conv", feature, weight, big, nullptr, out, {1, 1}, {0, 0}, {1, 1}, 1);
  search.insts = {conv};
  // Four entries for feature, weight, big and out; the null argument of the conv takes none.
  march.combinations["conv"] = {{3, LAYOUT_NHWC_NATIVE, 3, 3}};
  search.Prepare();
  search.progress.statuses.emplace_back();
  search.Step(conv.get());
  ASSERT_EQ(search.progress.statuses.size(), 1u);
  // The transfer term has a field of its own, apart from the cycles of the plan.
  EXPECT_EQ(search.progress.statuses.front().weightCycles, 800000);
}

// ---- Seeding ----

struct Seeding {
  // Seeding extends existing statuses, so it needs one empty status to begin with.
  explicit Seeding(TableV31& m) : march(m) { statuses.emplace_back(); }
  // The context points at this object's members, so successive calls build on each other's
  // statuses and requirements.
  void Seed(Tensor* t, const std::set<uint32_t>& candidates) {
    SeedModelIoLayouts(SeedContext{t, &statuses, &march, &required}, candidates);
  }
  std::vector<uint32_t> Layouts(Tensor* t) const {
    std::vector<uint32_t> layouts;
    // Keeps the order of the statuses. Looking up a tensor that a status has no record for throws.
    for (const auto& s : statuses) layouts.push_back(s.grove.at(t)->definedLayout);
    return layouts;
  }
  TableV31& march;
  std::vector<LayoutSearchStatus> statuses;
  RequiredLayoutMap required;
};

std::shared_ptr<Tensor> ModelInput(const std::string& name) {
  auto t = MakeFeature(name);
  // Seeding tells model inputs from other tensors by this region.
  t->attributes->region = kFeatureModelInput;
  return t;
}

TEST(SeedModelIoLayouts, ModelInputs) {
  TableV31 march;
  // Candidates 20, 21, 22 map (through their series) to 30, 31, 32; 19 maps to 30 as well.
  march.series_of = {{19, 0}, {20, 0}, {21, 1}, {22, 2}};
  march.layout_of = {{{0, 8}, 30}, {{1, 8}, 31}, {{2, 8}, 32}};
  {
    Seeding seeding(march);
    auto in = ModelInput("in");
    seeding.statuses.front().cycles = 4;
    // The candidates are a sorted set, so they are taken as 20, 21, 22 however they are written
    // here. Each child copies the cycles of the status it came from.
    seeding.Seed(in.get(), {22, 20, 21});
    EXPECT_EQ(seeding.Layouts(in.get()), (std::vector<uint32_t>{30, 31, 32}));
    for (const auto& s : seeding.statuses) EXPECT_EQ(s.cycles, 4);
    // A second input: only the first status gets children, the others disappear.
    auto second = ModelInput("second");
    seeding.Seed(second.get(), {21, 22});
    EXPECT_EQ(seeding.Layouts(second.get()), (std::vector<uint32_t>{31, 32}));
    // Both children descend from the status that had "in" at 30; the plans with 31 and 32 are
    // gone.
    EXPECT_EQ(seeding.Layouts(in.get()), (std::vector<uint32_t>{30, 30}));
  }
  {
    Seeding seeding(march);
    auto in = ModelInput("in");
    // The first repeated layout ends the loop, so 31, which 21 would have given, is never reached.
    seeding.Seed(in.get(), {19, 20, 21});  // 19 and 20 both map to 30: 20 and 21 are skipped
    EXPECT_EQ(seeding.Layouts(in.get()), (std::vector<uint32_t>{30}));
  }
  {
    Seeding seeding(march);
    auto in = ModelInput("in");
    // No candidate means no child, and the old status is not kept, so a later call would have
    // nothing to extend.
    seeding.Seed(in.get(), {});
    EXPECT_TRUE(seeding.statuses.empty());
  }
}

// A model output does not branch the search. Its one candidate, mapped to 30, is written on the
// tensor and entered as required, while the statuses stay as they are.
TEST(SeedModelIoLayouts, ModelOutputsAndOthers) {
  TableV31 march;
  march.series_of = {{20, 0}};
  march.layout_of = {{{0, 8}, 30}};
  Seeding seeding(march);
  auto out = MakeFeature("out");
  out->SetFeatureType(kFeatureModelOutput);
  seeding.Seed(out.get(), {20});
  EXPECT_EQ(seeding.required.at(out.get()), std::set<uint32_t>{30});
  EXPECT_EQ(out->GetLayout(), 30u);
  EXPECT_TRUE(IsLayoutSet(*out));
  EXPECT_EQ(seeding.statuses.size(), 1u);
  auto other = MakeFeature("other");
  // Neither a model input nor an output: the call returns without a record, a requirement or a
  // layout, and two candidates are accepted here.
  seeding.Seed(other.get(), {20, 21});
  EXPECT_FALSE(IsLayoutSet(*other));
  EXPECT_TRUE(seeding.required.count(other.get()) == 0);
  EXPECT_FALSE(seeding.statuses.front().grove.contains(other.get()));
  // An output can carry just one layout, so a second candidate is refused.
  EXPECT_DEATH(seeding.Seed(out.get(), {20, 21}), "assume only have one");
}

}  // namespace
}  // namespace qxdk
