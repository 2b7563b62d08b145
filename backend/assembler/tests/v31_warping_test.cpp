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
  const auto& dsu = static_cast<const isa::V31Dsu&>(*words[10]);
  EXPECT_EQ(dsu.GetMvShift(), 4u);
  EXPECT_EQ(dsu.GetResizingLayout(), isa::resizing_layout_t::NHWC_2H2W32C);
  EXPECT_EQ(dsu.GetDsuFlagA(), isa::dsu_flag_t::ON);
  EXPECT_DEATH(v31::assemble_warping(doraq, *Warping(2, 1, 4), {}), "internal error: \n");
  EXPECT_DEATH(v31::assemble_warping(doraq, *Warping(1, 1, 9), {}),
               "internal error: warping motion vector shift should be \\[0, 8\\]");
  EXPECT_DEATH(v31::assemble_warping(doraq, *Warping(1, 1, 0, 512), {}), "\\(-512 <= v\\) && \\(v <= 511\\)");
  auto uv = Warping(1, 1, 0);
  uv->warping_mode_ = 3;
  EXPECT_DEATH(v31::assemble_warping(doraq, *uv, {}), "TNX2.5 does not support uv mode for warping");
}

}  // namespace
}  // namespace qxdk
