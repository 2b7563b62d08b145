// The check around every code-generation step, on hand-built segments: segment and core numbers,
// and where the tensors of the heap and intermediate regions end up.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

struct Fixture {
  Fixture() : compiler(testing::OptionsFor(kMarchQ7), testing::MakeChain({POOLING}), testing::RecordingSteps(log)) {}
  // Segments are numbered in the order they are added here. The returned reference points into the
  // vector, so it must not be used after another AddSegment, which may move the elements.
  CodegenState& AddSegment(InstList insts) {
    CodegenState segment;
    segment.insts = std::move(insts);
    compiler.segments.push_back(std::move(segment));
    return compiler.segments.back();
  }
  // The log must stay declared before the compiler: members are built in that order, and the
  // compiler's initializer is already handed the log.
  std::vector<std::string> log;
  Compiler compiler;
};

std::shared_ptr<Tensor> Placed(const std::string& name, int32_t region, int32_t located_region) {
  auto tensor = testing::MakeFeature(name);
  tensor->attributes->region = region;
  tensor->attributes->located_region = located_region;
  return tensor;
}

// The two region numbers are compared as a pair, so a tensor for which just one of them was
// updated fails the check.
struct Placement {
  int32_t region;
  int32_t located_region;
  bool operator==(const Placement&) const = default;
};
Placement PlacementOf(const Tensor& tensor) { return {tensor.attributes->region, tensor.attributes->located_region}; }

// A tensor used by two segments moves from the heap pair {0, 4} to the intermediate pair {3, 3},
// and one used by a single segment moves back. A model output keeps {2, 2} however many segments
// use it.
TEST(RefreshSegmentInfoTest, PlacesTensorsByHowManySegmentsUseThem) {
  struct Case {
    const char* name;
    Placement before;
    bool used_by_two;
    Placement after;
  } cases[] = {
      {"heap tensor now used by two segments", {0, 4}, true, {3, 3}},
      {"intermediate feature used by one segment", {3, 3}, false, {0, 4}},
      {"model output used by two segments", {2, 2}, true, {2, 2}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto tensor = Placed("t", c.before.region, c.before.located_region);
    auto writer = testing::MakeKindInst(POOLING, "writer", {});
    // Replacing the output makes writer and reader share one tensor object, which is what ties the
    // two segments together.
    writer->outputs[0] = tensor;
    auto reader = testing::MakeKindInst(POOLING, "reader", {tensor});
    if (c.used_by_two) {
      f.AddSegment({writer});
      f.AddSegment({reader});
    } else {
      f.AddSegment({writer, reader});
    }
    f.compiler.RefreshSegmentInfo();
    EXPECT_EQ(PlacementOf(*tensor), c.after) << c.name;
  }
}

// `whole` is written in segment 0 and read in segment 1, so it becomes intermediate. Its part b
// has no user outside segment 0 and by its own count would stay in the heap; it has to follow the
// tensor it is part of.
TEST(RefreshSegmentInfoTest, PartsOfAnIntermediateConcatBecomeIntermediateToo) {
  Fixture f;
  auto a = Placed("a", 0, 4);
  auto b = Placed("b", 0, 4);
  auto concat = MakeInst<ConcatSplitInst>("concat", 3, std::vector{a, b});
  concat->view_mode = 1;
  const std::shared_ptr<Tensor> whole = concat->outputs[0];
  whole->attributes->located_region = 4;
  concat->BindViewTensors(*f.compiler.march_config);
  auto reader = testing::MakeKindInst(POOLING, "reader", {whole});
  f.AddSegment({testing::MakeKindInst(POOLING, "a_writer"), concat});
  f.compiler.segments[0].insts[0]->outputs[0] = a;
  f.AddSegment({reader});

  f.compiler.RefreshSegmentInfo();

  EXPECT_EQ(PlacementOf(*whole), (Placement{3, 3}));
  EXPECT_EQ(PlacementOf(*a), (Placement{3, 3}));
  EXPECT_EQ(PlacementOf(*b), (Placement{3, 3})) << "b is used by the concat's segment only";
}

TEST(RefreshSegmentInfoTest, InstsTakeTheirSegmentAndTheCoreOfTheirFunctionCall) {
  Fixture f;
  auto first = testing::MakeKindInst(POOLING, "first");
  auto second = testing::MakeKindInst(POOLING, "second");
  auto nop =
      std::make_shared<NopInst>("nop", std::vector<std::shared_ptr<Tensor>>{}, std::vector<std::shared_ptr<Tensor>>{});
  // The defaults are asserted first, so that the values found at the end can only come from the
  // refresh.
  ASSERT_EQ(nop->segment_id, -1);
  ASSERT_EQ(nop->core_id, 255);
  f.AddSegment({first});
  CodegenState& later = f.AddSegment({second});
  // The nop is in the function call but not in the segment's own list, so the refresh has to walk
  // the calls as well to number it.
  later.funccalls.push_back(FunccallRecord{{nop}, 1});

  f.compiler.RefreshSegmentInfo();

  EXPECT_EQ(first->segment_id, 0);
  EXPECT_EQ(second->segment_id, 1);
  EXPECT_EQ(nop->segment_id, 1);
  EXPECT_EQ(nop->core_id, 1);
}

TEST(RefreshSegmentInfoTest, ManyTensorsEachPlacedByItsOwnUsers) {
  // Chains of heap features, each chain cut into three segments, and tensors of other regions
  // between them: only the tensors that cross a cut are intermediate.
  Fixture f;
  constexpr int kPerSegment = 700;
  std::vector<std::shared_ptr<Tensor>> crossing;
  std::vector<std::shared_ptr<Tensor>> inside;
  std::vector<std::shared_ptr<Tensor>> elsewhere;
  std::shared_ptr<Tensor> previous = Placed("in", 3, 3);
  for (int s = 0; s < 3; ++s) {
    InstList insts;
    // At the start of the second and third segment, `previous` is the last output of the segment
    // before, written there and read here. Two tensors cross a cut in this way.
    if (s > 0) crossing.push_back(previous);
    for (int i = 0; i < kPerSegment; ++i) {
      // Features start as {3, 4}, which matches neither expected result, so a tensor the refresh
      // misses is noticed whichever group it belongs to.
      auto out = Placed("t", 3, 4);
      // These share region 0 with the heap features but are located in 7, so they must come out
      // unchanged.
      auto other = Placed("param", 0, 7);
      elsewhere.push_back(other);
      insts.push_back(
          std::make_shared<testing::KindInst>(POOLING, "p", std::vector{previous, other}, std::vector{out}));
      // The last output of a segment is held back, since the next segment will read it.
      if (i + 1 < kPerSegment) inside.push_back(out);
      previous = out;
    }
    f.AddSegment(std::move(insts));
  }
  // The very last output has no reader and therefore stays within the third segment. That makes 3
  // x 699 + 1 = 2098 tensors inside and 2 crossing, together the 2100 outputs.
  inside.push_back(previous);

  f.compiler.RefreshSegmentInfo();

  for (const auto& t : crossing) EXPECT_EQ(PlacementOf(*t), (Placement{3, 3})) << t->id;
  // ASSERT ends the test at the first wrong tensor instead of reporting up to 2098 of them.
  for (const auto& t : inside) ASSERT_EQ(PlacementOf(*t), (Placement{0, 4})) << t->id;
  for (const auto& t : elsewhere) ASSERT_EQ(PlacementOf(*t), (Placement{0, 7})) << t->id;
}

TEST(RefreshSegmentInfoDeathTest, AFunctionCallOnCoreTwoStops) {
  Fixture f;
  // The segment has no Insts of its own, so the stop can only come from the function call's core
  // number. Core 1 is accepted in the test further up.
  CodegenState& segment = f.AddSegment({});
  segment.funccalls.push_back(FunccallRecord{{testing::MakeKindInst(POOLING, "x")}, 2});
  EXPECT_DEATH(f.compiler.RefreshSegmentInfo(), "Bad core index");
}

}  // namespace
}  // namespace qxdk
