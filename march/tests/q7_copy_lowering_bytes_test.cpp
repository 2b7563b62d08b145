// The first generation's 4-channel shuffle and int32 slice fill run on the SRAM byte model over
// counting data: the output's written region holds what plain reference loops give, and every
// other byte of SRAM, the input's included, stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::RealQ7Config;
using ::qxdk::testing::ElementIndex;
using ::qxdk::testing::Iota;
using ::qxdk::testing::MakeSramTensor;
using ::qxdk::testing::SramModel;
using InstList = std::vector<std::shared_ptr<Inst>>;

// The byte every SRAM byte holds before a test writes its input; the int8 inputs count at most
// 256 elements, so that every element has its own value.
constexpr uint8_t kFill = 0xA5;

// Runs lowered instructions on a byte-level SRAM model and compares the result with plain
// reference loops. Both tests take the same path: place input and output, write counting data,
// keep the output's elements and all raw bytes, lower through TransformInsts, run, then compare.
// The snapshots must come after the input is written and before Run, or the input's own bytes
// would count as changes. The element loops check values, inside the written region and outside
// it, and ExpectOnlyRegionChanged then checks the raw bytes, which also covers the input and
// whatever lies between elements.
class Q7CopyLoweringBytesTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }
};

// GoogleTest accepts only letters, digits and underscores in a parameter name, so the trailing
// space of "Q7 " has to go before it becomes part of the test name.
std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

// Every byte that changed lies in `region` (root coordinates of the root `out`).
void ExpectOnlyRegionChanged(const SramModel& model, const std::vector<uint8_t>& before, const Tensor& out,
                             const Roi& region) {
  // The binary search below gives right answers only while these addresses come back in ascending
  // order.
  const std::vector<uint64_t> allowed = model.RegionAddresses(out, region);
  // A byte in the region that kept its value is not reported here; a missing write shows up in the
  // element comparison instead.
  for (uint64_t address : model.ChangedSince(before)) {
    EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address)) << "byte " << address << " changed";
  }
}

TEST_P(Q7CopyLoweringBytesTest, ShuffleMovesEveryChannelFromItsSource) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    // order[ch] is the input channel that output channel ch takes: in the first case output
    // channel 0 takes input channel 4.
    std::vector<int32_t> order;
    Roi written;  // empty: the whole output
  };
  // In the second order, output blocks 0 to 3 take source blocks 3, 1, 2 and 0, so blocks 1 and 2
  // are consecutive in the source as well and may move together.
  const Case kCases[] = {
      {"halves swapped over two batch items", {2, 2, 8, 8}, {4, 5, 6, 7, 0, 1, 2, 3}, Roi()},
      {"four groups, two of them one run",
       {1, 1, 16, 16},
       {12, 13, 14, 15, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3},
       Roi()},
      {"channels 4 to 12 of row 1",
       {1, 2, 8, 16},
       {12, 13, 14, 15, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3},
       Roi({0, 1, 0, 4}, {1, 1, 8, 8})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SramModel model(config(), kFill);
    auto in = MakeSramTensor("in", c.dims, LAYOUT_NHCW_8W4C);
    auto out = MakeSramTensor("out", c.dims, LAYOUT_NHCW_8W4C);
    model.Place(*in);
    model.Place(*out);
    // Each shape above has exactly 256 elements, such as 2 x 2 x 8 x 8. A larger one would repeat
    // int8 values, and a channel taken from the wrong place could then go unnoticed.
    const std::vector<int64_t> data = Iota(c.dims.reduceMultiply());
    model.Write(*in, data);
    const std::vector<int64_t> out_before = model.Read(*out);
    auto shuffle = std::make_shared<ShuffleInst>("shuffle", in, out, c.order);
    if (!c.written.Empty()) shuffle->SetOutputWrittenRoi(c.written);
    // Read back from the instruction, so the checks follow its own region in the cases that set
    // none.
    const Roi region = shuffle->GetOutputWrittenRoi();
    const std::vector<uint8_t> before = model.bytes();

    model.Run(config().TransformInsts({shuffle}));

    const std::vector<int64_t> got = model.Read(*out);
    // The end is exclusive: channels from 4 with size 8 end at 12, and channel 11 is the last one
    // written.
    const T4<int32_t> end = region.OuterEndCoord();
    for (int32_t n = 0; n < static_cast<int32_t>(c.dims.n); ++n)
      for (int32_t h = 0; h < static_cast<int32_t>(c.dims.h); ++h)
        for (int32_t w = 0; w < static_cast<int32_t>(c.dims.w); ++w)
          for (int32_t ch = 0; ch < static_cast<int32_t>(c.dims.c); ++ch) {
            const T4<int32_t> at(n, h, w, ch);
            const bool written = n >= region.coord.n && n < end.n && h >= region.coord.h && h < end.h &&
                                 w >= region.coord.w && w < end.w && ch >= region.coord.c && ch < end.c;
            const size_t i = ElementIndex(c.dims, at);
            // The order is indexed by the output's absolute channel, not by the distance from the
            // region's start: in the third case channel 4 looks up order[4].
            const int64_t want =
                written ? data[ElementIndex(c.dims, {n, h, w, c.order[static_cast<size_t>(ch)]})] : out_before[i];
            ASSERT_EQ(got[i], want) << at.ToString(true);
          }
    ExpectOnlyRegionChanged(model, before, *out, region);
  }
}

TEST_P(Q7CopyLoweringBytesTest, Int32SliceFillCopiesEverySelectedElement) {
  struct Case {
    const char* name;
    int32_t step_h;
    int32_t step_w;
    Roi written;  // empty: the whole output
  };
  const Case kCases[] = {
      {"steps (1, 1)", 1, 1, Roi()},
      {"steps (2, 1)", 2, 1, Roi()},
      {"steps (2, 2)", 2, 2, Roi()},
      {"steps (1, 1) into rows 1 to 2, columns 1 to 3 of the second item", 1, 1, Roi({1, 1, 1, 0}, {1, 2, 3, 16})},
  };
  const T4<uint32_t> in_dims(2, 4, 5, 16);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Division rounded up, because a last partial step still selects an element: 5 columns at step
    // 2 give (5 + 1) / 2 = 3, namely columns 0, 2 and 4.
    const T4<uint32_t> out_dims(in_dims.n, (in_dims.h + c.step_h - 1) / c.step_h, (in_dims.w + c.step_w - 1) / c.step_w,
                                in_dims.c);
    SramModel model(config(), kFill);
    auto in = MakeSramTensor("in", in_dims, LAYOUT_NCHW_8C, ELEMENT_TYPE_INT32);
    auto out = MakeSramTensor("out", out_dims, LAYOUT_NCHW_8C, ELEMENT_TYPE_INT32);
    model.Place(*in);
    model.Place(*out);
    const std::vector<int64_t> data = Iota(in_dims.reduceMultiply(), ELEMENT_TYPE_INT32);
    model.Write(*in, data);
    const std::vector<int64_t> out_before = model.Read(*out);
    const T4<int32_t> zero(0, 0, 0, 0);
    // The steps apply to the input side only; the output side is filled densely with step 1 from
    // its origin.
    auto fill = MakeSliceFillInst("fill", {in}, {out}, zero, zero + in_dims, T4<int32_t>(1, c.step_h, c.step_w, 1),
                                  zero, zero + out_dims, T4<int32_t>(1, 1, 1, 1));
    if (!c.written.Empty()) fill->SetOutputWrittenRoi(c.written);
    const Roi region = fill->GetOutputWrittenRoi();
    const std::vector<uint8_t> before = model.bytes();

    const InstList lowered = config().TransformInsts({fill});
    // One instruction for every 8 elements: steps (2, 2) write 2 x 2 x 3 x 16 = 192 elements,
    // hence 24 instructions. The count follows the written region, so the last case expects 96 / 8
    // = 12.
    ASSERT_EQ(lowered.size(), region.size.reduceMultiply() / 8);
    model.Run(lowered);

    const std::vector<int64_t> got = model.Read(*out);
    const T4<int32_t> end = region.OuterEndCoord();
    for (int32_t n = 0; n < static_cast<int32_t>(out_dims.n); ++n)
      for (int32_t h = 0; h < static_cast<int32_t>(out_dims.h); ++h)
        for (int32_t w = 0; w < static_cast<int32_t>(out_dims.w); ++w)
          for (int32_t ch = 0; ch < static_cast<int32_t>(out_dims.c); ++ch) {
            const T4<int32_t> at(n, h, w, ch);
            // Channels are not tested because each region here spans all 16; a case that writes
            // only some channels would need that bound too.
            const bool written = n >= region.coord.n && n < end.n && h >= region.coord.h && h < end.h &&
                                 w >= region.coord.w && w < end.w;
            const size_t i = ElementIndex(out_dims, at);
            // With steps (2, 2), output row 1, column 2 must hold input row 2, column 4.
            const int64_t want =
                written ? data[ElementIndex(in_dims, {n, h * c.step_h, w * c.step_w, ch})] : out_before[i];
            ASSERT_EQ(got[i], want) << at.ToString(true);
          }
    ExpectOnlyRegionChanged(model, before, *out, region);
  }
}

// Without this the TEST_P bodies above have no parameters to run with; each one runs once per
// march name.
INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7CopyLoweringBytesTest, ::testing::ValuesIn(march_test::kQ7Marches),
                         MarchName);

}  // namespace
}  // namespace qxdk
