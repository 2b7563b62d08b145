// Which poolings the second generation's DSU module runs.
#include <gtest/gtest.h>

#include <memory>

#include "inst/pool_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using march_test::KindInst;
using march_test::MakeFeature;

// Except for global averages (mode 2), the accepted rows have square windows of 2 or 3, equal
// strides of 1 or 2, padding of 0 or 1 and no quantisation record; each rejected row breaks one of
// these limits or the result shift. Global averages pass with a 7x7 window and even when
// quantised.
TEST(DsuPoolingTest, TakesGlobalAveragesAndSmallPlainWindowsAveragedAtShift9) {
  struct Case {
    const char* name;
    HwPair<uint32_t> kernel;
    HwPair<int32_t> padding;
    HwPair<uint32_t> stride;
    int32_t mode;
    bool quantised;
    bool dsu;
    // Placed last with a default, so only the rows that test another shift need to name it.
    uint32_t result_shift = 9;
  };
  const Case kCases[] = {
      {"2x2 stride 2", {2, 2}, {0, 0}, {2, 2}, 0, false, true},
      {"3x3 stride 1 padding 1", {3, 3}, {1, 1}, {1, 1}, 1, false, true},
      {"3x3 stride 2 padding 1 on top only", {3, 3}, {1, 0}, {2, 2}, 0, false, true},
      {"3x3 padding 2", {3, 3}, {2, 1}, {1, 1}, 0, false, false},
      {"negative padding", {3, 3}, {0, -1}, {1, 1}, 0, false, false},
      {"4x4 window", {4, 4}, {0, 0}, {2, 2}, 0, false, false},
      {"2x3 window", {2, 3}, {0, 0}, {2, 2}, 0, false, false},
      {"stride 2 x 1", {2, 2}, {0, 0}, {2, 1}, 0, false, false},
      {"stride 3", {3, 3}, {0, 0}, {3, 3}, 0, false, false},
      {"quantised 2x2", {2, 2}, {0, 0}, {2, 2}, 1, true, false},
      {"3x3 average of result shift 11", {3, 3}, {1, 1}, {1, 1}, 1, false, false, 11},
      {"2x2 average of result shift 0", {2, 2}, {0, 0}, {2, 2}, 1, false, false, 0},
      {"global average", {7, 7}, {0, 0}, {1, 1}, 2, false, true},
      {"quantised global average", {7, 7}, {0, 0}, {1, 1}, 2, true, true},
  };
  for (uint32_t march_code : {kMarchV31, kMarchV3E, kMarchV3S}) {
    const auto march = MakeMarchConfig(march_code);
    for (const Case& c : kCases) {
      PoolingInst pooling("p", MakeFeature("in", {1, 14, 14, 8}), MakeFeature("out", {1, 7, 7, 8}), c.kernel, c.padding,
                          c.stride, c.mode);
      // The shift is no constructor argument, so it is set afterwards. The pooling is built anew
      // for each row, which keeps a shift or record from reaching the next one.
      pooling.avg_shift_ = c.result_shift;
      // A default-made record is enough: its presence alone turns the 2x2 average from accepted to
      // rejected.
      if (c.quantised) pooling.SetSQuantiParam(kernel::SQuantiParam{});
      EXPECT_EQ(march->IsDsuPooling(pooling), c.dsu) << c.name << " on " << march_code;
    }
  }
}

TEST(DsuPoolingTest, AskingAboutAnotherInstructionIsAnInternalError) {
  const auto march = MakeMarchConfig(kMarchV31);
  KindInst conv(CONV, {MakeFeature("in", {1, 4, 4, 8})}, {MakeFeature("out", {1, 4, 4, 8})});
  // The query stops the process for a convolution instead of answering false, so callers must
  // check the instruction type first.
  EXPECT_DEATH(march->IsDsuPooling(conv), "internal error: invalid pooling inst");
}

}  // namespace
}  // namespace qxdk
