// Tests of the DDR axis order, the quantisation value runs and the resizer step counts of the
// packed model's features.
#include "qxm/feature_description.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/codegen_state.h"
#include "inst/tensor.h"
#include "qxm/qx_desc.h"
#include "runtime/model/qxm_records.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testsupport::RegexEscape;

// Only the message goes through RegexEscape, because EXPECT_DEATH takes a regular expression and
// the fixed prefix has no special characters in it.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

// The extents go in as N, H, W, C, so the axis numbers used in these tests are 0 for N, 1 for H, 2
// for W and 3 for C.
std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims) {
  auto tensor = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return tensor;
}

TEST(LayoutAxisSequenceTest, BlockAxesThenGridAxesNeverTwiceInARow) {
  struct Case {
    const char* name;
    // Order type 0 runs N, H, W, C from outermost to innermost, type 1 runs N, H, C, W and type 2
    // runs N, C, H, W. The wanted sequences read the other way, innermost axis first.
    int32_t order_type;
    T4<uint32_t> block_counts;
    T4<uint32_t> block_dims;
    std::vector<uint32_t> want;
  };
  // Worked through for order type 1 with 1, 2, 2, 2 blocks of 8 channels: the block gives C (3),
  // then the grid from the inside out gives W (2), C (3) and H (1), while N has extent 1 and drops
  // out, so the result is 3, 2, 3, 1. In the second case the grid's C would directly follow the
  // block's C, so a single 3 stands for both.
  const Case kCases[] = {
      {"c inside the block, then w and h of the grid", 0, {1, 2, 3, 1}, {1, 1, 1, 4}, {3, 2, 1}},
      {"a grid c right after the block c is not repeated", 0, {1, 1, 1, 2}, {1, 1, 1, 4}, {3}},
      {"unit blocks follow the order type", 2, {2, 3, 4, 5}, {1, 1, 1, 1}, {2, 1, 3, 0}},
      {"an axis may come back once another came between", 1, {1, 2, 2, 2}, {1, 1, 1, 8}, {3, 2, 3, 1}},
      {"block w and h, then the grid c", 0, {1, 1, 1, 2}, {1, 2, 16, 1}, {2, 1, 3}},
      {"extents of 1 do not appear", 0, {1, 1, 1, 1}, {1, 1, 1, 1}, {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(GetLayoutAxisSequence(c.order_type, c.block_counts, c.block_dims), c.want) << c.name;
  }
}

// The running size of zone 8 before the call is where the new run starts, whatever the runs
// already there hold.
TEST(WriteFeatureQuantiValuesTest, ShiftsAndScalesBecomeTheNextRunOfTheValueZone) {
  QxDesc desc;
  desc.AddReference(9, 0);  // the model name comes first in every description
  // This set size has no run behind it, so the offsets expected below can only come from
  // value_bytes and not from adding up value_runs.
  desc.value_bytes = 12;

  auto shifted = Feature("shifted", {1, 4, 4, 3});
  shifted->attributes->shift_scale_axes = {3};
  shifted->SetShifts({1, -2, 3});
  FeatureInfo shift_info;
  // Setting a flag beforehand shows that the call keeps bits it does not own.
  shift_info.flags = kFeatureModelInputFlag;
  WriteFeatureQuantiValues(shift_info, desc, *shifted);
  EXPECT_EQ(shift_info.flags, kFeatureModelInputFlag) << "shifts leave the scale flag clear";
  EXPECT_EQ(desc.value_bytes, 16u) << "3 bytes take 4";
  ASSERT_EQ(desc.value_runs.size(), 1u);
  // Shifts are stored as two's complement bytes, so -2 appears as 0xFE. The run holds just the 3
  // values; the rounding up to 4 shows in value_bytes alone.
  EXPECT_EQ(desc.value_runs[0], (std::vector<uint8_t>{1, 0xFE, 3}));
  // values_offset is an index into the reference list, not a byte position: the model name holds
  // entry 0, so this run gets entry 1, and that entry carries the byte offset 12.
  EXPECT_EQ(shift_info.values_offset, 1);
  ASSERT_EQ(desc.zones.references.size(), 2u);
  EXPECT_EQ(desc.zones.references[1].zone, 8u);
  EXPECT_EQ(desc.zones.references[1].offset, 12);

  auto scaled = Feature("scaled", {1, 4, 4, 2});
  scaled->attributes->shift_scale_axes = {3};
  scaled->attributes->use_scale = true;
  scaled->SetScales({0.5f, -3.25f});
  FeatureInfo scale_info;
  WriteFeatureQuantiValues(scale_info, desc, *scaled);
  EXPECT_EQ(scale_info.flags, kFeatureQuantByScale);
  EXPECT_EQ(desc.value_bytes, 24u);
  ASSERT_EQ(desc.value_runs.size(), 2u);
  // The stored bytes are compared with the floats as they lie in memory, so this holds the run to
  // four bytes per scale with no conversion.
  const float want[2] = {0.5f, -3.25f};
  ASSERT_EQ(desc.value_runs[1].size(), 8u);
  EXPECT_EQ(std::memcmp(desc.value_runs[1].data(), want, 8), 0);
  EXPECT_EQ(scale_info.values_offset, 2);
  EXPECT_EQ(desc.zones.references[2].zone, 8u);
  EXPECT_EQ(desc.zones.references[2].offset, 16);
}

TEST(WriteFeatureQuantiValuesTest, OneShiftForAllChannelsIsWrittenPerChannel) {
  QxDesc desc;
  auto tensor = Feature("uniform", {1, 2, 2, 5});
  tensor->attributes->shift_scale_axes = {3};
  // A single shift is set for a map of 5 channels, so the run must repeat it 5 times; those 5
  // bytes round up to 8.
  tensor->SetShift(7);
  FeatureInfo info;
  WriteFeatureQuantiValues(info, desc, *tensor);
  ASSERT_EQ(desc.value_runs.size(), 1u);
  EXPECT_EQ(desc.value_runs[0], (std::vector<uint8_t>(5, 7)));
  EXPECT_EQ(desc.value_bytes, 8u);
  // No model name was added here, so the run's reference is the first one, at index 0.
  EXPECT_EQ(info.values_offset, 0);
}

// The view of a 1 x 4 x 4 x 3 map as 1 x 3 x 4 x 4 carries its input's three channel values along
// H; its record, whose readers take one value per channel, gets four: the value the three share,
// or the first where they differ. Scales written as they ran ended 4 bytes short of the record's
// last channel, past the end of a record whose last run they were.
TEST(WriteFeatureQuantiValuesTest, AViewOfChannelsMovedIntoRowsGetsOneValuePerChannel) {
  struct Case {
    const char* name;
    bool scaled;
    std::vector<float> values;
    std::vector<float> want;
  };
  const Case kCases[] = {
      {"one scale", true, {0.25f}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {"three scales alike", true, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"three scales that differ", true, {0.5f, 2.0f, 4.0f}, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"three shifts alike", false, {3, 3, 3}, {3, 3, 3, 3}},
      {"three shifts that differ", false, {3, -1, 2}, {3, 3, 3, 3}},
  };
  for (const Case& c : kCases) {
    QxDesc desc;
    // H is 3 and C is 4, so a run that merely copied the three values would come out one short of
    // the channel count.
    auto view = Feature("view", {1, 3, 4, 4});
    view->attributes->shift_scale_axes = {1};
    view->attributes->use_scale = c.scaled;
    std::vector<int8_t> shifts;
    // The list is filled for the scaled cases too, where 0.25 would become 0, but only the
    // unscaled branch reads it.
    for (float v : c.values) shifts.push_back(static_cast<int8_t>(v));
    if (!c.scaled) {
      view->SetShifts(shifts);
    } else if (c.values.size() == 1) {
      view->SetScale(c.values[0]);
    } else {
      view->SetScales(c.values);
    }
    FeatureInfo info;
    WriteFeatureQuantiValues(info, desc, *view);
    ASSERT_EQ(desc.value_runs.size(), 1u) << c.name;
    const std::vector<uint8_t>& run = desc.value_runs[0];
    std::vector<float> got;
    // The scaled condition sits in the loop header, so exactly one of the two loops fills got.
    // Comparing whole vectors then checks the number of values as well as their contents.
    for (size_t i = 0; c.scaled && i + 4 <= run.size(); i += 4) {
      float v = 0;
      std::memcpy(&v, run.data() + i, 4);
      got.push_back(v);
    }
    // The cast to int8_t restores the sign: a byte of 0xFF reads as -1, not 255.
    for (size_t i = 0; !c.scaled && i < run.size(); ++i) got.push_back(static_cast<int8_t>(run[i]));
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A map whose values run along C keeps them as they are.
  QxDesc desc;
  auto map = Feature("map", {1, 4, 4, 3});
  map->attributes->shift_scale_axes = {3};
  map->SetShifts({3, -1, 2});
  FeatureInfo info;
  WriteFeatureQuantiValues(info, desc, *map);
  EXPECT_EQ(desc.value_runs.at(0), (std::vector<uint8_t>{3, 0xFF, 2}));
}

// GoogleTest builds a fresh fixture for each test, so a test may change the input without
// affecting the others.
class ResizerStepCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input = Feature("image", {1, 10, 20, 3});
    input->SetFeatureType(kFeatureModelInput);
    input->SetInputIndex(1);
    input->SetInputSource(kInputFromResizer);
  }
  static FunccallRecord Call(int32_t input_index, int32_t step_h, int32_t step_w) {
    FunccallRecord call;
    call.resizer_input_index = input_index;
    call.resizer_step_h = step_h;
    call.resizer_step_w = step_w;
    return call;
  }
  // The count for H sits in the low 32 bits and the one for W in the high 32 bits.
  static std::pair<uint32_t, uint32_t> Split(uint64_t counts) {
    return {static_cast<uint32_t>(counts), static_cast<uint32_t>(counts >> 32)};
  }
  std::shared_ptr<Tensor> input;
};

TEST_F(ResizerStepCountsTest, UnitsDivideTheExtentAndEveryStepOnThatInput) {
  struct Case {
    const char* name;
    std::vector<std::vector<FunccallRecord>> calls;  // per segment
    uint32_t granularity_h, granularity_w;
    std::pair<uint32_t, uint32_t> want;  // (h, w)
  };
  // The 10 by 20 input times a granularity of 2 gives extents 20 and 40, and each count is the
  // extent divided by its greatest common divisor with all steps on input 1. With H steps 4 and 6
  // over two segments that is 20 / gcd(20, 4, 6) = 10. With no steps the divisor is the extent
  // itself, which gives 1. In the last case W is 20 * 3 = 60 and 60 / gcd(60, 8) = 15, while an H
  // extent of 0 still yields 1.
  const Case kCases[] = {
      {"steps 4 and 8 on 20 by 40", {{Call(1, 4, 8)}}, 2, 2, {5, 5}},
      {"no call on the input", {{Call(0, 4, 8)}}, 2, 2, {1, 1}},
      {"no calls at all", {}, 2, 2, {1, 1}},
      {"steps of every segment count", {{Call(1, 4, 0)}, {Call(1, 0, 8), Call(1, 6, 0)}}, 2, 2, {10, 5}},
      {"a step of 0 constrains nothing", {{Call(1, 0, 0)}}, 2, 2, {1, 1}},
      {"a negative step counts by its size", {{Call(1, -4, -8)}}, 2, 2, {5, 5}},
      {"granularity 0 gives one unit", {{Call(1, 4, 8)}}, 0, 3, {1, 15}},
  };
  for (const Case& c : kCases) {
    std::vector<CodegenState> segments(c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) segments[i].funccalls = c.calls[i];
    EXPECT_EQ(Split(GetResizerInputStepCounts(*input, segments, c.granularity_h, c.granularity_w)), c.want) << c.name;
  }
}

TEST_F(ResizerStepCountsTest, AViewCountsOverItsRootsExtent) {
  auto view = input->CreateChild(Roi({0, 0, 0, 0}, {1, 5, 5, 3}));
  std::vector<CodegenState> segments(1);
  segments[0].funccalls = {Call(1, 4, 8)};
  EXPECT_EQ(Split(GetResizerInputStepCounts(*view, segments, 2, 2)), (std::pair<uint32_t, uint32_t>{5, 5}));
}

TEST_F(ResizerStepCountsTest, OnlyAResizerFedModelInputWithADimVector) {
  // This one is a model input whose source was not set to the resizer, and the next is no model
  // input at all; both stop with the same message, in which the name follows "tensor" without a
  // space.
  auto from_ddr = Feature("plain", {1, 4, 4, 3});
  from_ddr->SetFeatureType(kFeatureModelInput);
  EXPECT_DEATH(GetResizerInputStepCounts(*from_ddr, {}, 2, 2), InternalError("tensorplain must be resizer input"));
  auto not_input = Feature("inner", {1, 4, 4, 3});
  EXPECT_DEATH(GetResizerInputStepCounts(*not_input, {}, 2, 2), InternalError("tensorinner must be resizer input"));
  // Built without the Feature helper, so it has neither mapper nor dimensions. Its type and source
  // are those of a resizer input, which leaves the missing dimensions as the reason to stop.
  auto no_mapper = Tensor::CreateFeature("bare", ELEMENT_TYPE_INT8);
  no_mapper->SetFeatureType(kFeatureModelInput);
  no_mapper->SetInputSource(kInputFromResizer);
  EXPECT_DEATH(GetResizerInputStepCounts(*no_mapper, {}, 2, 2),
               InternalError("should SetRealDimVectorAndMapper first"));
}

}  // namespace
}  // namespace qxdk
