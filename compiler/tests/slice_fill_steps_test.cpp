// The slice-fill steps of code generation on hand-built segments: dropping slice fills that read
// nothing, and the three answers a march can give for a slice fill.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/shape_insts.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// A march whose slice-fill answer the test chooses.
class SliceFillMarch : public testing::FakeMarchConfig {
 public:
  using Answer = std::function<InstList(const std::shared_ptr<Inst>&)>;
  // The callable is kept in the march, so a lambda that captures a test's locals by reference
  // needs them to live until the step under test has run.
  explicit SliceFillMarch(Answer answer) : FakeMarchConfig(kMarchV31, 32, 8), answer_(std::move(answer)) {}
  InstList SplitSliceFill(const std::shared_ptr<Inst>& slice_fill) const override { return answer_(slice_fill); }

 private:
  Answer answer_;
};

// A 1x4x4x16 to 1x4x4x16 slice fill whose written window is rows [0, window_rows) of the output.
std::shared_ptr<Inst> MakeSliceFill(const std::string& name, const std::shared_ptr<Tensor>& in,
                                    int32_t window_rows = 4) {
  auto out = testing::MakeFeature(name + "_out");
  // The written window is in the last three vectors, and window_rows shortens it alone: with 2,
  // rows 2 and 3 of the output lie outside the window.
  return std::make_shared<SliceFillInst>(name, std::vector{in}, std::vector{out}, T4<int32_t>(0, 0, 0, 0),
                                         T4<int32_t>(1, 4, 4, 16), T4<int32_t>(1, 1, 1, 1), T4<int32_t>(0, 0, 0, 0),
                                         T4<int32_t>(1, window_rows, 4, 16), T4<int32_t>(1, 1, 1, 1));
}

struct Fixture {
  explicit Fixture(uint32_t march = kMarchQ7)
      : compiler(testing::OptionsFor(march), testing::MakeChain({POOLING}), testing::RecordingSteps(log)) {}
  // A cpu_operator of 0 makes an accelerator segment; any other value marks one that runs on the
  // CPU.
  CodegenState& AddSegment(InstList insts, uint32_t cpu_operator = 0) {
    CodegenState segment;
    segment.insts = std::move(insts);
    segment.cpu_operator = cpu_operator;
    compiler.segments.push_back(std::move(segment));
    return compiler.segments.back();
  }
  // Has to stay above `compiler`: members are built in declaration order, and the compiler's
  // initializer already uses the log.
  std::vector<std::string> log;
  Compiler compiler;
};

TEST(RemoveInstsWithoutRoiTest, DropsOnlySliceFillsOfAcceleratorSegmentsThatReadNothing) {
  Fixture f;
  auto in = testing::MakeFeature("in");
  auto reads_nothing = MakeSliceFill("reads_nothing", in, 2);
  // The region starts at row 2 and is 2 rows high, so it covers rows 2 and 3. The window of
  // `reads_nothing` is rows 0 and 1, which gives no overlap; the window of `reads_one_row` below
  // also has row 2, and that single row is enough to keep it.
  reads_nothing->written_roi = Roi(T4<int32_t>(0, 2, 0, 0), T4<uint32_t>(1, 2, 4, 16));
  auto reads_one_row = MakeSliceFill("reads_one_row", in, 3);
  reads_one_row->written_roi = Roi(T4<int32_t>(0, 2, 0, 0), T4<uint32_t>(1, 2, 4, 16));
  auto whole = MakeSliceFill("whole", in);
  auto other = testing::MakeKindInst(POOLING, "pool", {in});
  f.AddSegment({other, reads_nothing, reads_one_row, whole});
  auto on_cpu = MakeSliceFill("on_cpu", in, 2);
  on_cpu->written_roi = reads_nothing->written_roi;
  // The same empty overlap as `reads_nothing`, but in a CPU segment, whose instructions the step
  // must leave alone.
  f.AddSegment({on_cpu}, 7);

  f.compiler.RemoveInstsWithoutRoi();

  EXPECT_EQ(f.compiler.segments[0].insts, (InstList{other, reads_one_row, whole}));
  EXPECT_EQ(f.compiler.segments[1].insts, InstList{on_cpu});
  EXPECT_EQ(f.compiler.completed_steps, std::set<int>{55});
}

TEST(ReplaceSliceFillsTest, FirstGenerationChangesNothingAndRecordsItsStage) {
  Fixture f(kMarchQ7);
  // The step needs 1 among the completed steps and stops without it, so each test that expects a
  // result sets it first.
  f.compiler.completed_steps = {1};
  auto fill = MakeSliceFill("fill", testing::MakeFeature("in"));
  f.AddSegment({fill});
  f.compiler.ReplaceSliceFills();
  EXPECT_EQ(f.compiler.segments[0].insts, InstList{fill});
  EXPECT_EQ(f.compiler.completed_steps, (std::set<int>{1, 25}));
}

TEST(ReplaceSliceFillsTest, ReplacementsStandWhereTheSliceFillStoodAndLinkToItsOrigin) {
  Fixture f;
  f.compiler.completed_steps = {1};
  auto in = testing::MakeFeature("in");
  auto origin = MakeSliceFill("origin", in);
  // The clone, not `origin`, goes into the segment. A replacement must then link to the
  // instruction the clone came from, not to the clone that is about to disappear.
  auto fill = origin->Clone();  // linked to `origin`
  auto before = testing::MakeKindInst(POOLING, "before", {in});
  auto after = testing::MakeKindInst(POOLING, "after", {fill->outputs[0]});
  auto piece = testing::MakeKindInst(POOLING, "piece", {in});
  // The fixture's options still name kMarchQ7, but this march is built as kMarchV31, and the
  // expected replacement shows that the step goes by march_config. The answer contains `origin`
  // itself to cover a replacement that is its own origin.
  f.compiler.march_config = std::make_unique<SliceFillMarch>([&](const std::shared_ptr<Inst>&) {
    return InstList{piece, origin};
  });
  f.AddSegment({before, fill, after});

  f.compiler.ReplaceSliceFills();

  EXPECT_EQ(f.compiler.segments[0].insts, (InstList{before, piece, origin, after}));
  // `piece` arrived without a link and gets one to `origin`; `origin` keeps a null link, as it
  // must not point to itself.
  EXPECT_EQ(piece->original_inst, origin);
  EXPECT_EQ(origin->original_inst, nullptr);
  EXPECT_EQ(f.compiler.completed_steps.count(25), 1u);
}

TEST(ReplaceSliceFillsTest, OneNullAnswerLetsReadersOfEverySegmentReadTheInput) {
  Fixture f;
  f.compiler.completed_steps = {1};
  auto in = testing::MakeFeature("in");
  auto fill = MakeSliceFill("fill", in);
  auto same_segment = testing::MakeKindInst(POOLING, "same", {fill->outputs[0]});
  auto later_segment = testing::MakeKindInst(POOLING, "later", {fill->outputs[0]});
  auto to_output = MakeSliceFill("to_output", in);
  // A model output has to be written by some instruction, so this slice fill stays although the
  // march gives the same null answer for it.
  to_output->outputs[0]->attributes->region = kFeatureModelOutput;
  f.compiler.march_config =
      std::make_unique<SliceFillMarch>([](const std::shared_ptr<Inst>&) { return InstList{nullptr}; });
  f.AddSegment({fill, same_segment, to_output});
  f.AddSegment({later_segment});

  f.compiler.ReplaceSliceFills();

  EXPECT_EQ(f.compiler.segments[0].insts, (InstList{same_segment, to_output}));
  EXPECT_EQ(same_segment->inputs[0], in);
  // This reader sits in a later segment than the removed slice fill, so redirecting readers within
  // the slice fill's own segment would not be enough: it would still read a tensor nobody writes.
  EXPECT_EQ(later_segment->inputs[0], in);
  EXPECT_EQ(to_output->inputs[0], in);
}

TEST(ReplaceSliceFillsDeathTest, StopsWithoutLoadsAndStoresOrAfterCheckInsts) {
  // The first case lacks step 1, the second has it but also has 3, which must not come before this
  // step.
  struct Case {
    const char* name;
    std::set<int> stages;
  } cases[] = {{"no loads and stores yet", {}}, {"check insts already made", {1, 3}}};
  for (const Case& c : cases) {
    Fixture f;
    f.compiler.completed_steps = c.stages;
    EXPECT_DEATH(f.compiler.ReplaceSliceFills(), "internal error") << c.name;
  }
}

TEST(ReplaceSliceFillsDeathTest, AReplacementLinkedElsewhereStops) {
  Fixture f;
  f.compiler.completed_steps = {1};
  auto in = testing::MakeFeature("in");
  auto fill = MakeSliceFill("fill", in);
  auto stranger = testing::MakeKindInst(POOLING, "stranger", {in});
  // Its link leads to `stranger`, which is neither the slice fill nor its origin. The step stops
  // on such a link and does not overwrite it.
  auto linked_elsewhere = stranger->Clone();
  f.compiler.march_config =
      std::make_unique<SliceFillMarch>([&](const std::shared_ptr<Inst>&) { return InstList{linked_elsewhere}; });
  f.AddSegment({fill});
  EXPECT_DEATH(f.compiler.ReplaceSliceFills(), "internal error");
}

}  // namespace
}  // namespace qxdk
