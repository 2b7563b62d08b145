// The displacement-map warp of the test SRAM model: elements move as the map says, and a map that
// is no permutation of the input, or that leads outside it, fails the test and writes nothing.
#include "testsupport/sram_warp.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "testsupport/sram_model.h"

namespace qxdk::testing {
namespace {

struct WarpCase {
  std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchV31);
  SramModel model{*march, 0x5A};
  std::shared_ptr<Tensor> in = MakeSramTensor("in", {2, 2, 4, 3}, LAYOUT_NHCW_2H2W64C);
  std::shared_ptr<Tensor> map = MakeSramTensor("map", {1, 2, 4, 2}, LAYOUT_NHCW_2H16W4C, ELEMENT_TYPE_INT16);
  std::shared_ptr<Tensor> out = MakeSramTensor("out", {2, 2, 4, 3}, LAYOUT_NHCW_2H2W64C);

  WarpCase() {
    model.Place(*in);
    model.Place(*map);
    model.Place(*out);
    model.Write(*in, Iota(48));
  }
  // (x, y) per (h, w) of the map, row by row.
  void SetMap(const std::vector<int64_t>& moves) { model.Write(*map, moves); }
  void Run() { RunWarp(model, *MakeWarpingInst("warp", in, map, out)); }
};

TEST(SramWarpTest, EveryElementTakesTheOneItsMovePointsTo) {
  WarpCase c;
  // Row 0's two middle columns exchange, and so do row 0's last column and row 1's first.
  c.SetMap({0, 0, 1, 0, -1, 0, -3, 1, 3, -1, 0, 0, 0, 0, 0, 0});
  c.Run();
  std::vector<int64_t> expected;
  const int64_t kFrom[2][4] = {{0, 2, 1, 4}, {3, 5, 6, 7}};  // the input element (h * 4 + w) each takes
  for (int64_t n = 0; n < 2; ++n) {
    for (int64_t hw = 0; hw < 8; ++hw) {
      for (int64_t ch = 0; ch < 3; ++ch) expected.push_back(n * 24 + kFrom[hw / 4][hw % 4] * 3 + ch);
    }
  }
  EXPECT_EQ(c.model.Read(*c.out), expected);
}

TEST(SramWarpTest, MapsThatAreNoPermutationWriteNothing) {
  const std::vector<std::vector<int64_t>> kMaps = {
      {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // columns 0 and 1 both take column 1
      {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // column 3 takes column 4
  };
  const char* kMessages[] = {"two elements take the input element", "leaves the input"};
  for (size_t i = 0; i < 2; ++i) {
    WarpCase c;
    c.SetMap(kMaps[i]);
    const std::vector<uint8_t> before = c.model.bytes();
    EXPECT_NONFATAL_FAILURE(c.Run(), kMessages[i]);
    EXPECT_TRUE(c.model.ChangedSince(before).empty()) << kMessages[i];
  }
}

}  // namespace
}  // namespace qxdk::testing
