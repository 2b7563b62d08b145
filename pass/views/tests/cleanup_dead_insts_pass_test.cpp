// Removal of unused instructions and of reciprocal element-type conversion pairs.
#include <gtest/gtest.h>

#include <functional>

#include "inst/elementwise_insts.h"
#include "pass/passes.h"
#include "pass/views/remove_inst_if_dead.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Checks the removal of instructions nobody needs, of element-type conversion pairs that lead back
// to their starting type, and of the producers that such removals leave dead. Tensors from
// ModelOutput keep their writer alive without a reader, so they end the parts of a graph that are
// meant to survive. The tests build an instruction list, run one pass or RemoveInstIfDead on it,
// and compare the names that remain, and in places the rewired inputs and num_changes_.
std::shared_ptr<Tensor> ModelOutput(const std::string& name, uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t = MakeFeature(name, {1, 4, 4, 16}, element_type);
  t->SetFeatureType(kFeatureModelOutput);
  return t;
}

// Calls the pass directly and not through RunPasses, so num_changes_ reflects this one sweep.
void RunUnused(PassFixture& f) { pass::PassRemoveUnusedNodes().Run(*f.pm); }

TEST(PassRemoveUnusedNodesTest, WhatStaysAndWhatGoes) {
  auto in = MakeFeature("in");
  auto read = MakeFeature("read");
  auto unread_output = MakeTestInst(CONV, "unread_output", {in}, {ModelOutput("out")});
  // One read output is enough to keep an instruction, even though its other output has no reader.
  auto half_read = MakeTestInst(CONV, "half_read", {in}, {read, MakeFeature("unread")});
  auto reader = MakeTestInst(CONV, "reader", {read}, {ModelOutput("out2")});
  // Without outputs there is nothing to read and no model output to deliver, so this is the one
  // instruction that goes.
  auto no_outputs = MakeTestInst(CONV, "no_outputs", {in}, {});
  PassFixture f(kMarchV31, {unread_output, half_read, reader, no_outputs});
  RunUnused(f);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"unread_output", "half_read", "reader"}));
  EXPECT_EQ(f.pm->num_changes_, 1u);
}

// At first only the last link is unread. Removing it leaves the link before it unread, and so on
// up the chain, so the sweep has to update its read counts as it removes. The length of 50 shows
// that the depth of the chain does not matter.
TEST(PassRemoveUnusedNodesTest, DeadChainGoesInOneRun) {
  for (int length : {2, 50}) {
    auto keep = MakeTestInst(CONV, "keep", {MakeFeature("in")}, {ModelOutput("out")});
    std::vector<std::shared_ptr<Inst>> insts{keep};
    std::shared_ptr<Tensor> t = MakeFeature("chain_in");
    for (int i = 0; i < length; ++i) {
      auto next = MakeFeature("c" + std::to_string(i));
      // Each link reads its source twice: its removal must lower that count by two.
      insts.push_back(MakeTestInst(CONV, "link" + std::to_string(i), {t, t}, {next}));
      t = next;
    }
    PassFixture f(kMarchV31, insts);
    pass::PassList passes{std::make_shared<pass::PassRemoveUnusedNodes>()};
    // If a sweep took only the last link, two links would need two removing sweeps and a quiet
    // one, which makes 6 runs at two per sweep instead of 4.
    f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
    EXPECT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"keep"}) << length;
    EXPECT_EQ(f.pm->num_runs_, 4u) << "one sweep removes, one finds nothing; each run twice";
  }
}

// The direction of the conversion follows from the element types of the two tensors passed in, so
// the same helper builds both halves of a pair.
std::shared_ptr<Inst> Convert(const std::string& name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) {
  return std::make_shared<ElementTypeConversionInst>(name, std::vector{std::move(in)}, std::vector{std::move(out)});
}

// The middle tensor of a pair. Each int8 value fits into int16, so converting up and back down
// returns the source values, and readers can take the source directly.
std::shared_ptr<Tensor> Int16(const std::string& name) { return MakeFeature(name, {1, 4, 4, 16}, ELEMENT_TYPE_INT16); }

TEST(PassEliminateReciprocalInstsTest, PairLeavesAndReadersReadTheSource) {
  auto x = MakeFeature("x");
  auto producer = MakeTestInst(CONV, "producer", {MakeFeature("in")}, {x});
  auto y = MakeFeature("y");
  auto up = Convert("up", x, Int16("wide"));
  auto down = Convert("down", up->outputs[0], y);
  // One reader takes Y twice, in both positions.
  auto twice = MakeTestInst(ELEMENTWISE, "twice", {y, y}, {ModelOutput("out")});
  auto once = MakeTestInst(CONV, "once", {y}, {ModelOutput("out2")});
  PassFixture f(kMarchV31, {producer, up, down, twice, once});
  pass::PassEliminateReciprocalInsts().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "twice", "once"}));
  // Both slots must change; a rewrite that stopped at the first match would leave a slot reading
  // y, whose writer is gone.
  EXPECT_EQ(twice->inputs, (std::vector<std::shared_ptr<Tensor>>{x, x}));
  EXPECT_EQ(once->inputs[0], x);
  EXPECT_EQ(f.pm->num_changes_, 2u) << "Y read twice takes a second walk";
}

// Once the first pair goes, up2 reads x in place of y1, and the second pair then leads from x back
// to a match of x. The reader therefore ends up on x itself, with one change counted per pair.
TEST(PassEliminateReciprocalInstsTest, TwoPairsInARowGoInOneRun) {
  auto x = MakeFeature("x");
  auto producer = MakeTestInst(CONV, "producer", {MakeFeature("in")}, {x});
  auto up1 = Convert("up1", x, Int16("w1"));
  auto down1 = Convert("down1", up1->outputs[0], MakeFeature("y1"));
  auto up2 = Convert("up2", down1->outputs[0], Int16("w2"));
  auto down2 = Convert("down2", up2->outputs[0], MakeFeature("y2"));
  auto reader = MakeTestInst(CONV, "reader", {down2->outputs[0]}, {ModelOutput("out")});
  PassFixture f(kMarchV31, {producer, up1, down1, up2, down2, reader});
  pass::PassEliminateReciprocalInsts().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "reader"}));
  EXPECT_EQ(reader->inputs[0], x);
  EXPECT_EQ(f.pm->num_changes_, 2u);
}

// Readers of y would be moved to x, so a pair may go only if y matches x in all that a reader can
// observe. Most rows alter one such property of y; the others give the middle tensor a second
// reader or expose y as a model output.
TEST(PassEliminateReciprocalInstsTest, PairsThatStay) {
  struct Case {
    const char* name;
    std::function<void(Tensor& y)> differ;
    bool second_reader;
  };
  const Case kCases[] = {
      {"first result read twice", [](Tensor&) {}, true},
      {"layout", [](Tensor& y) { y.attributes->layout += 1; }, false},
      {"real dims",
       [](Tensor& y) {
         y.SetRealDimVector({1, 4, 4, 8});
       },
       false},
      {"extra alignment",
       [](Tensor& y) {
         // This field sits on the tensor itself and not in its attributes, so comparing the
         // attributes alone would miss the difference.
         y.extra_alignment = {0, 0, 0, 16};
       },
       false},
      {"element type", [](Tensor& y) { y.attributes->element_type = ELEMENT_TYPE_UINT8; }, false},
      // Its readers would be rewired while the pair stays, and the walk would never end.
      {"result is a model output", [](Tensor& y) { y.SetFeatureType(kFeatureModelOutput); }, false},
  };
  for (const auto& c : kCases) {
    auto x = MakeFeature("x");
    auto y = MakeFeature("y");
    c.differ(*y);
    auto up = Convert("up", x, Int16("wide"));
    auto down = Convert("down", up->outputs[0], y);
    std::vector<std::shared_ptr<Inst>> insts{MakeTestInst(CONV, "producer", {MakeFeature("in")}, {x}), up, down,
                                             MakeTestInst(CONV, "reader", {y}, {ModelOutput("out")})};
    // Another instruction reads the int16 tensor, so up has to stay even though down would be
    // redundant.
    if (c.second_reader) insts.push_back(MakeTestInst(CONV, "other", {up->outputs[0]}, {ModelOutput("o2")}));
    PassFixture f(kMarchV31, insts);
    pass::PassEliminateReciprocalInsts().Run(*f.pm);
    EXPECT_EQ(f.pm->insts_.size(), insts.size()) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
  }
}

// Nobody reads y, so the pair is dead rather than merely redundant. Removing it leaves b unread,
// then a, which takes second and first along. The tensor in is shared with keep, which stays
// because it writes a model output.
TEST(PassEliminateReciprocalInstsTest, UnreadPairTakesItsDeadProducersAlong) {
  auto in = MakeFeature("in");
  auto a = MakeFeature("a");
  auto b = MakeFeature("b");
  auto first = MakeTestInst(CONV, "first", {in}, {a});
  auto second = MakeTestInst(CONV, "second", {a}, {b});
  auto up = Convert("up", b, Int16("wide"));
  auto down = Convert("down", up->outputs[0], MakeFeature("y"));
  auto keep = MakeTestInst(CONV, "keep", {in}, {ModelOutput("out")});
  PassFixture f(kMarchV31, {first, second, up, down, keep});
  pass::PassEliminateReciprocalInsts().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"keep"});
}

TEST(RemoveInstIfDeadTest, RemovesEveryProducerItLeavesDead) {
  auto in = MakeFeature("in");
  auto p = MakeFeature("p");
  auto q = MakeFeature("q");
  // Created first, listed last: both producers of the sink go, whatever the list order.
  auto late = MakeTestInst(CONV, "made_first", {in}, {q});
  auto early = MakeTestInst(CONV, "made_second", {in}, {p});
  auto sink = MakeTestInst(ELEMENTWISE, "sink", {q, p}, {MakeFeature("unread")});
  PassFixture f(kMarchV31, {early, late, sink});
  // The result tells whether the instruction was removed: true here, and false below for one that
  // writes a model output.
  EXPECT_TRUE(pass::RemoveInstIfDead(*f.pm, sink));
  EXPECT_TRUE(f.pm->insts_.empty());
  auto out = ModelOutput("out");
  auto kept = MakeTestInst(CONV, "kept", {in}, {out});
  PassFixture g(kMarchV31, {kept});
  EXPECT_FALSE(pass::RemoveInstIfDead(*g.pm, kept));
}

}  // namespace
}  // namespace qxdk::testing
