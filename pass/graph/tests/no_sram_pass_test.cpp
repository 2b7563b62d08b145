// The marks of the tensors that need a place in SRAM.
#include <gtest/gtest.h>

#include "inst/detection_insts.h"
#include "inst/lut_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

const uint32_t kMarches[] = {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E};

// Runs the pass again as a one-entry list under kPassRunTwice. The helper holds no expectation of
// its own, so the verdict on a pass that keeps changing the graph is left to RunPasses.
void RunToFixedPoint(PassFixture& f, std::shared_ptr<pass::Pass> p) {
  pass::PassList passes{std::move(p)};
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
}

// Builds the input list in the order boxes, anchors, table. The anchors are present only when the
// table is not encoded, so the table is input 1 of an encoded Inst and input 2 otherwise.
std::shared_ptr<DetectionPostProcessInst> MakeDpp(bool encoded, std::shared_ptr<Tensor> boxes,
                                                  std::shared_ptr<Tensor> table) {
  Tensors ins = {std::move(boxes)};
  if (!encoded) ins.push_back(MakeFeature("anchors", {1, 1, 1, 64}));
  ins.push_back(std::move(table));
  auto dpp = MakeInst<DetectionPostProcessInst>("dpp", ins, Tensors{MakeFeature("dets", {1, 1, 1, 64})},
                                                DetectionPostProcessAttr{});
  // The flag and the number of inputs come from the same bool and must stay in step: flag 1 goes
  // with two inputs, flag 0 with three.
  dpp->flag_d = encoded ? 1 : 0;
  return dpp;
}

TEST(PassMarkNoSramTensorsTest, MarksWhatTheAcceleratorTouchesAndUnmarksCpuOnlyInputs) {
  for (uint32_t code : kMarches) {
    SCOPED_TRACE(code);
    auto in = MakeFeature("in");
    in->SetFeatureType(kFeatureModelInput);
    auto cpu_in = MakeFeature("cpu_in");
    cpu_in->SetFeatureType(kFeatureModelInput);
    auto a = MakeFeature("a");
    auto b = MakeFeature("b");
    auto c = MakeFeature("c");
    auto cpu_out = MakeFeature("cpu_out");
    auto shared = MakeFeature("shared");
    auto conv = MakeTestInst(CONV, "conv", {in}, {a});
    auto pool = MakeTestInst(POOLING, "pool", {a}, {b});
    // b is written on the accelerator and read on the CPU only; shared is read on both.
    auto cpu = MakeTestInst(SOFTMAX_DIV_SUM, "cpu", {b, cpu_in, shared}, {cpu_out});
    auto tail = MakeTestInst(POOLING, "tail", {shared}, {c});
    // Clearing these five marks gives the pass something to set. cpu_in and cpu_out keep the mark
    // they were created with, so taking it from cpu_in is the sixth change and leaving it on
    // cpu_out is none.
    for (const auto& t : {in, a, b, c, shared}) t->attributes->is_sram_needed = false;
    PassFixture f(code, {conv, pool, cpu, tail});

    pass::PassMarkNoSramTensors().Run(*f.pm);

    EXPECT_EQ(f.pm->num_changes_, 6u) << "five marked and one unmarked tensor";
    EXPECT_EQ(f.pm->num_postponed_changes_, 0u);
    for (const auto& t : {in, a, b, c, shared}) EXPECT_TRUE(t->IsSramNeeded()) << t->name;
    EXPECT_FALSE(cpu_in->IsSramNeeded());
    EXPECT_TRUE(cpu_out->IsSramNeeded()) << "outputs of CPU Insts are not touched";

    // The counter adds up over runs, so it is reset to let the second run show on its own that a
    // settled graph yields no change.
    f.pm->num_changes_ = 0;
    pass::PassMarkNoSramTensors().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u);
    RunToFixedPoint(f, std::make_shared<pass::PassMarkNoSramTensors>());
  }
}

TEST(PassMarkNoSramTensorsTest, TheMarchUnmarksFurtherTensors) {
  struct Case {
    const char* name;
    uint32_t march;
    bool filter_out_in_sram;
  };
  const Case kCases[] = {
      {"velna", kMarchQ7, true},
      {"velna2", kMarchQ7A, true},
      {"doraq", kMarchV31, false},
      {"doraq-e", kMarchV3E, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto x = MakeFeature("x", {1, 1, 1, 16});
    auto kept = MakeFeature("kept", {1, 1, 1, 16});
    auto filter = MakeFilterInst("filter", x, kept, false);
    PassFixture f(c.march, {filter});

    pass::PassMarkNoSramTensors().Run(*f.pm);

    EXPECT_EQ(kept->IsSramNeeded(), c.filter_out_in_sram);
    // The tensor starts out marked, so the filter's own marking changes nothing and one change is
    // left where the march takes the mark away.
    EXPECT_EQ(f.pm->num_changes_, c.filter_out_in_sram ? 0u : 1u);
    EXPECT_EQ(f.pm->num_postponed_changes_, 0u);
    f.pm->num_changes_ = 0;
    pass::PassMarkNoSramTensors().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u) << "marked again by the filter, unmarked again by the march";
    RunToFixedPoint(f, std::make_shared<pass::PassMarkNoSramTensors>());
  }
}

TEST(PassMarkNoSramTensorsTest, PostponesWhatTheMarchCannotTakeYet) {
  struct Case {
    const char* name;
    uint32_t march;
    bool encoded;
    // Postponed changes of a single run. The table-less lookup is in each case; the second
    // postponement appears for the unencoded table on kMarchQ7 alone.
    uint64_t want_postponed;
    bool want_table_in_sram;
  };
  const Case kCases[] = {
      {"velna, table not encoded", kMarchQ7, false, 2, true},
      {"velna2, table encoded", kMarchQ7A, true, 1, false},
      {"doraq, table not encoded", kMarchV31, false, 1, true},
      {"doraq-e, table encoded", kMarchV3E, true, 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto boxes = MakeFeature("boxes", {1, 8, 8, 16});
    auto table = MakeFeature("table", {1, 1, 1, 64});
    auto dpp = MakeDpp(c.encoded, boxes, table);
    // A lookup table still without its table input.
    auto lut = std::make_shared<LutInst>("lut", MakeFeature("l"), MakeFeature("lo"), nullptr);
    PassFixture f(c.march, std::vector<std::shared_ptr<Inst>>{dpp, lut});

    // Neither counter is reset between the runs. Postponed work is counted anew each time, 2 and
    // then 4 for the first case, while an unmarked table adds to num_changes_ once.
    for (int run = 1; run <= 2; ++run) {
      pass::PassMarkNoSramTensors().Run(*f.pm);
      EXPECT_EQ(f.pm->num_postponed_changes_, c.want_postponed * static_cast<uint64_t>(run)) << "run " << run;
    }
    EXPECT_EQ(table->IsSramNeeded(), c.want_table_in_sram);
    EXPECT_EQ(f.pm->num_changes_, c.want_table_in_sram ? 0u : 1u) << "counted in the first run only";
  }
}

TEST(PassMarkNoSramTensorsTest, RefusesToMarkAChild) {
  auto root = MakeFeature("root", {1, 8, 4, 16});
  auto child = root->CreateChild(Roi({0, 0, 0, 0}, {1, 4, 4, 16}));
  // With the root's mark cleared, the convolution has a mark to set, and it meets the child
  // instead of the root.
  root->attributes->is_sram_needed = false;
  PassFixture f(kMarchV31, {MakeTestInst(CONV, "conv", {child}, {MakeFeature("o")})});
  EXPECT_DEATH(pass::PassMarkNoSramTensors().Run(*f.pm), "attributes must be set from root tensors");

  auto cpu_root = MakeFeature("cpu_root", {1, 8, 4, 16});
  auto cpu_child = cpu_root->CreateChild(Roi({0, 0, 0, 0}, {1, 4, 4, 16}));
  // The same refusal in the other direction: a CPU-only input would lose its mark, and that too
  // may not be done through a child.
  PassFixture g(kMarchV31, {MakeTestInst(SOFTMAX_DIV_SUM, "cpu", {cpu_child}, {MakeFeature("o")})});
  EXPECT_DEATH(pass::PassMarkNoSramTensors().Run(*g.pm), "attributes must be set from root tensors");
}

}  // namespace
}  // namespace qxdk::testing
