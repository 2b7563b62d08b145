// The checks of a second-generation image ROI resize and its tile-row search.
#include "runtime/image_roi_resize_v31.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/status.h"

namespace qxdk {
namespace {

// Exercises the parameter checks of the resize and the search for how many output rows fit in one
// tile. The first test runs a table of sizes and compares status, error text and computed step;
// the second feeds the search a hand-made geometry and follows the candidates it tries. This
// helper builds a three-channel region at the origin, so a case states only height and width.
qxrt_roi_t Roi(int32_t h, int32_t w) { return qxrt_roi_t{{0, 0, 0, 0}, {1, h, w, 3}}; }

TEST(ImageRoiResizeV31Test, Checks) {
  struct Case {
    const char* name;
    uint32_t dest_h, dest_w;
    qxrt_roi_t roi;
    uint32_t source_width;
    int32_t status;
    std::vector<std::string> messages;
  };
  // The step of 7282 agrees with (8 - 1) * 65536 / (64 - 1) = 7281.8 to the nearest whole number;
  // 8 / 64 would give 8192.
  const Case kCases[] = {
      {"a destination 1 wide",
       64,
       1,
       Roi(8, 8),
       100,
       qxrtErrorInvalidResizerParam,
       {"resize output size can not be smaller than 2, but receive 64x1\n"}},
      {"a ROI of 8 rows to 64: step 7282", 64, 64, Roi(8, 8), 100, qxrtSuccess, {}},
      {"a ROI of 300 rows to 64",
       64,
       64,
       Roi(300, 8),
       100,
       qxrtErrorInvalidResizerParam,
       {"resize h or resizer w scale is invalid, ROI height = 300, output height = 64"}},
      {"a ROI 4097 rows high",
       4096,
       64,
       Roi(4097, 8),
       100,
       qxrtErrorInvalidRoi,
       {"resize ROI height , width and resize image width can not exceed 4096, but receive 4097x8\n",
        "resize ROI size can not be smaller than 2, but receive 4097x8\n"}},
      {"a source 4100 wide",
       64,
       64,
       Roi(8, 8),
       4100,
       qxrtErrorInvalidResizerParam,
       {"resize image width can not exceed 4096, but receive 4100\n"}},
  };
  for (const Case& c : kCases) {
    uint32_t step_h = 0, step_w = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(
        qxrt_internal_check_param_genImageRoiresizeInstV31(c.dest_h, c.dest_w, c.roi, c.source_width, &step_h, &step_w),
        c.status)
        << c.name;
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Each message is searched for separately, so their order is not checked. The case of 4097
    // rows expects two messages from one call.
    for (const std::string& m : c.messages) EXPECT_NE(errors.find(m), std::string::npos) << c.name << errors;
    if (c.status == qxrtSuccess) {
      // This value is fixed for every successful case, so a new one with other heights needs its
      // own expected step.
      EXPECT_EQ(step_h, 7282u) << c.name;
      EXPECT_TRUE(errors.empty()) << errors;
    } else {
      EXPECT_NE(
          errors.find(c.status == qxrtErrorInvalidRoi ? "qxrtErrorInvalidRoi\n" : "qxrtErrorInvalidResizerParam\n"),
          std::string::npos)
          << c.name << ": the three-line trace";
    }
  }
}

TEST(ImageRoiResizeV31Test, TileRowSearch) {
  // One byte of input per row, no output: candidates of up to 3 rows need 6 input rows, 4 rows 8.
  QxrtTileSearch search{{1, 1, 6, 1, 1000}, 65536, 1000, 1, 0, 5};
  uint32_t candidates[8] = {};
  uint32_t tried = 0;
  uint64_t units = 0;
  EXPECT_EQ(qxrtInternalSearchTileRowsV31(search, &units, candidates, 8, &tried), 0u)
      << "prev stays 0: the ROI cannot be generated";
  // An ASSERT, because the comparison below makes sense only if exactly four candidates were
  // written.
  ASSERT_EQ(tried, 4u);
  // With 6 input rows allowed, 3 fits and 5 does not, then 4 fails and is tried once more before
  // the search ends.
  EXPECT_EQ(std::vector<uint32_t>(candidates, candidates + 4), (std::vector<uint32_t>{3, 5, 4, 4}));
  // A budget for every row: the rows are those of the candidate before the last fitting one.
  search.geometry[2] = 1000;
  search.dest_h = 64;
  const uint32_t rows = qxrtInternalSearchTileRowsV31(search, &units, candidates, 8, &tried);
  // Only properties are checked here: a non-zero, even number of rows, no larger than the
  // destination height of 64.
  EXPECT_EQ(rows % 2, 0u);
  EXPECT_GT(rows, 0u);
  EXPECT_LE(rows, 64u);
}

}  // namespace
}  // namespace qxdk
