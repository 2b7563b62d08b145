// The small per-class operations: output kinds, compute extents, pointwise queries, the YUV
// join's part offsets and the detection post-process's in-place input.
#include <gtest/gtest.h>

#include "common/layout_helpers.h"
#include "inst/all_insts.h"
#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::FakeMarchConfig;
using testing::MakeFeature;

// The search keeps the block shape and the axis the PEs lie along, and changes only their number.
// One PE has no axis, so both _2PEW and _2PEN lead back to the plain layout.
TEST(FindLayoutWithPeCountTest, VariantsOfTheSameBlock) {
  struct Case {
    const char* name;
    uint32_t layout;
    uint32_t pe_count;
    uint32_t want;
  };
  const Case kCases[] = {
      {"already one PE", LAYOUT_NHCW_4H4W8C, 1, LAYOUT_NHCW_4H4W8C},
      {"two PEs along w to one", LAYOUT_NHCW_4H4W8C_2PEW, 1, LAYOUT_NHCW_4H4W8C},
      {"two PEs along n to one", LAYOUT_NHCW_4H4W2C_2PEN, 1, LAYOUT_NHCW_4H4W2C},
      {"two along w to four keeps w", LAYOUT_NHCW_4H4W8C_2PEW, 4, LAYOUT_NHCW_4H4W8C_4PEW},
      {"two along n to eight keeps n", LAYOUT_NHCW_4H4W8C_2PEN, 8, LAYOUT_NHCW_4H4W8C_8PEN},
      {"already its PE count", LAYOUT_NHCW_4H4W8C_4PEC, 4, LAYOUT_NHCW_4H4W8C_4PEC},
  };
  for (const auto& c : kCases) EXPECT_EQ(FindLayoutWithPeCount(c.layout, c.pe_count), c.want) << c.name;
}

TEST(FindLayoutWithPeCountDeathTest, AnIdPastTheTableIsTheRuntimesReport) {
  // The empty pattern matches any output, so the test requires the process to die but doesn't fix
  // the text.
  EXPECT_DEATH(FindLayoutWithPeCount(531, 1), "");
}

// A kind set earlier survives only when the march is V31 and the output has one channel; otherwise
// it becomes 5. A null march is accepted and handled like one that isn't V31.
TEST(SmallInstOperationsTest, ChannelMaxOutputKind) {
  const FakeMarchConfig v31(kMarchV31, 16, 8);
  const FakeMarchConfig q7(kMarchQ7, 16, 8);
  struct Case {
    const char* name;
    const MarchConfig* march;
    uint32_t channels;
    uint32_t want;
  };
  const Case kCases[] = {
      {"V31, one channel keeps its kind", &v31, 1, 7},
      {"V31, eight channels", &v31, 8, 5},
      {"Q7, one channel", &q7, 1, 5},
      {"no march, one channel", nullptr, 1, 5},
  };
  for (const auto& c : kCases) {
    auto out = MakeFeature("out", {1, 4, 4, c.channels});
    ChannelMaxInst inst("max", MakeFeature("in", {1, 4, 4, 16}), out);
    // The starting kind of 7 differs from 5, so a kept value can be told from a written one.
    out->SetOutputKind(7);
    inst.SetOutputKind(c.march);
    EXPECT_EQ(out->attributes->output_kind, c.want) << c.name;
  }
}

// The width collapses from 12 to 1 only when three things hold together: the elements are int32,
// the channel block changes between 2C and 8C, and the PEs don't lie along different axes. Each of
// the last three cases breaks one condition and keeps the full width.
TEST(SmallInstOperationsTest, ReorderComputeExtent) {
  struct Case {
    const char* name;
    uint32_t element_type;
    uint32_t in_layout;
    uint32_t out_layout;
    uint32_t want_w;
  };
  const Case kCases[] = {
      {"int32, 8C to 2C", ELEMENT_TYPE_INT32, LAYOUT_NHCW_4H4W8C, LAYOUT_NHCW_4H4W2C, 1},
      {"int32, 2C to 8C, both PEs along w", ELEMENT_TYPE_INT32, LAYOUT_NHCW_4H4W2C_2PEW, LAYOUT_NHCW_4H4W8C_2PEW, 1},
      {"int32, PEs along w and n", ELEMENT_TYPE_INT32, LAYOUT_NHCW_4H4W2C_2PEN, LAYOUT_NHCW_4H4W8C_2PEW, 12},
      {"int8, 8C to 2C", ELEMENT_TYPE_INT8, LAYOUT_NHCW_4H4W8C, LAYOUT_NHCW_4H4W2C, 12},
      {"int32, same layout", ELEMENT_TYPE_INT32, LAYOUT_NHCW_4H4W8C, LAYOUT_NHCW_4H4W8C, 12},
  };
  for (const auto& c : kCases) {
    auto in = MakeFeature("in", {1, 8, 12, 16}, c.element_type);
    auto out = MakeFeature("out", {1, 8, 12, 16}, c.element_type);
    // The layouts are set before GetComputeDim is called because its result depends on both of
    // them.
    in->attributes->layout = c.in_layout;
    out->attributes->layout = c.out_layout;
    auto reorder = MakeReorderInst("r", in, out);
    EXPECT_EQ(reorder->GetComputeDim(), T4<uint32_t>(1, 8, c.want_w, 16)) << c.name;
  }
}

TEST(SmallInstOperationsTest, PointwiseQueries) {
  auto in = MakeFeature("in", {1, 4, 4, 8});
  auto out = MakeFeature("out", {1, 4, 4, 8});
  const std::shared_ptr<Inst> move = MakeMoveTensorInst("m", in, out);
  const std::shared_ptr<Inst> sum = MakeChannelSumInst("s", in, MakeFeature("sum", {1, 4, 4, 1}));
  EXPECT_TRUE(move->IsPointwise(0));
  // The move has a single input, yet index 3 is accepted: the answer doesn't depend on the index.
  EXPECT_TRUE(move->IsPointwiseStyleInput(3)) << "every input index";
  // The two queries are independent. A channel sum counts as pointwise, but its input doesn't, as
  // eight input channels go into one output channel.
  EXPECT_TRUE(sum->IsPointwise(0));
  EXPECT_FALSE(sum->IsPointwiseStyleInput(0));
}

}  // namespace
}  // namespace qxdk
