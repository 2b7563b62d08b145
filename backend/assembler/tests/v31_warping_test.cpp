// The warping generator: a feature sampled on the DSU through a motion-vector field.
#include <gtest/gtest.h>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_assembler.h"
#include "backend/assembler/v31_generators.h"
#include "inst/all_insts.h"

namespace qxdk {
namespace {

using isa::V31BInstList;
using v31_test::PlacedFeature;

// Pins down the words assemble_warping yields for a small warp and the inputs it refuses.
// Warping() builds a new instruction from a placed feature, motion field and output, so a test can
// change the flags of one without touching another. The tests then assemble it and read the DSU
// word at index 10, the last of the eleven, or expect the process to end with a given message.
class V31WarpingTest : public ::testing::Test {
 protected:
  std::shared_ptr<WarpingInst> Warping(uint32_t stride_h, uint32_t stride_w, int8_t mv_shift, int32_t top = 0) {
    auto feature = PlacedFeature(doraq, "image", {1, 8, 32, 8}, V31Config::L_2H_2W_64C, 0, 2);
    auto field = PlacedFeature(doraq, "motion", {1, 4, 16, 2}, V31Config::L_2H_16W_8C, 4, 1);
    auto out = PlacedFeature(doraq, "warped", {1, 4, 16, 8}, V31Config::L_2H_16W_8C, 6, 1);
    field->SetShift(mv_shift);
    auto warp = MakeInst<WarpingInst>("warp", feature, field, out);
    warp->stride_h_ = stride_h;
    warp->stride_w_ = stride_w;
    warp->pad_h_ = top;
    warp->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 4, 16, 8}));
    return warp;
  }
  V31Config doraq{kMarchV31};
};

TEST_F(V31WarpingTest, WordsAndLimits) {
  const V31BInstList words = v31::assemble_warping(doraq, *Warping(1, 1, 4), {});
  ASSERT_EQ(words.size(), 11u);
  v31_test::ExpectComplete(words);
  // The cast is unchecked, so it depends on the size assertion above, which stops the test before
  // index 10 could run past the list.
  const auto& dsu = static_cast<const isa::V31Dsu&>(*words[10]);
  EXPECT_EQ(dsu.GetMvShift(), 4u);
  EXPECT_EQ(dsu.GetResizingLayout(), isa::resizing_layout_t::NHWC_2H2W32C);
  EXPECT_EQ(dsu.GetDsuFlagA(), isa::dsu_flag_t::ON);
  // Each death test assembles in a child process, so the exit does not end this test. The empty
  // text after the prefix means this limit reports no message of its own.
  EXPECT_DEATH(v31::assemble_warping(doraq, *Warping(2, 1, 4), {}), "internal error: \n");
  // A shift of 9 is the first value above the inclusive range; the doubled backslashes keep the
  // brackets literal in the regular expression.
  EXPECT_DEATH(v31::assemble_warping(doraq, *Warping(1, 1, 9), {}),
               "internal error: warping motion vector shift should be \\[0, 8\\]");
  // Top padding of 512 is one above the upper bound 511 that the message quotes.
  EXPECT_DEATH(v31::assemble_warping(doraq, *Warping(1, 1, 0, 512), {}), "\\(-512 <= v\\) && \\(v <= 511\\)");
  auto uv = Warping(1, 1, 0);
  uv->warping_mode_ = 3;
  EXPECT_DEATH(v31::assemble_warping(doraq, *uv, {}), "TNX2.5 does not support uv mode for warping");
}

// Each of the instruction's flags lands on the unit's flag that does what it says: C and D convert
// unsigned input and output bytes, E rounds, G reads vectors as (y, x).
TEST_F(V31WarpingTest, FlagsAsTheUnitReadsThem) {
  struct Case {
    const char* name;
    bool yx, in_uint8, out_uint8;
    uint8_t rounding;
  };
  // Four cases set a single flag each, so two swapped flags would fail by name; the last shows
  // that the flags do not disturb each other.
  const Case kCases[] = {{"none", false, false, false, 0},          {"vertical first", true, false, false, 0},
                         {"unsigned input", false, true, false, 0}, {"unsigned output", false, false, true, 0},
                         {"rounding", false, false, false, 1},      {"all", true, true, true, 1}};
  for (const Case& c : kCases) {
    auto warp = Warping(1, 1, 4);
    warp->map_order_yx_ = c.yx;
    warp->is_input_uint8_ = c.in_uint8;
    warp->is_output_uint8_ = c.out_uint8;
    warp->warping_flag_ = c.rounding;
    const V31BInstList words = v31::assemble_warping(doraq, *warp, {});
    const auto& dsu = static_cast<const isa::V31Dsu&>(*words.at(10));
    EXPECT_EQ(dsu.GetDsuFlagC(), c.in_uint8) << c.name;
    EXPECT_EQ(dsu.GetDsuFlagD(), c.out_uint8) << c.name;
    EXPECT_EQ(dsu.GetDsuFlagE(), c.rounding != 0) << c.name;
    EXPECT_EQ(dsu.GetDsuFlagG(), c.yx) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
