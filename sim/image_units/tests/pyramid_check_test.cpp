// The first-generation configuration check: every limit line, the records each row tests, the
// refusal at creation and the march dispatch of the creation.
#include "sim/image_units/pyramid_check.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/image_units/qxsim.h"
#include "sim/image_units/tests/pyramid_test_support.h"

namespace qxsim_ipu {
namespace {

using testing::BaseConfig;
using testing::FirstGenerationConfig;

struct Outcome {
  bool failed;
  std::string lines;
};

// Returns the check's result together with what it printed. The capture has to begin before the
// call, and reading it also ends it, so the next call can start a new one.
Outcome Check(const FirstGenerationConfig& c, uint32_t limit) {
  ::testing::internal::CaptureStderr();
  const bool failed = CheckPymConfigLegacy(&c.control, &c.down, &c.up, limit);
  return {failed, ::testing::internal::GetCapturedStderr()};
}

TEST(PyramidCheckTest, InputAndEnableLines) {
  // An empty `want` stands for a configuration that passes. The limit is a parameter, so the same
  // 4096-wide input is refused at 2048 and accepted at 4096.
  struct Case {
    const char* name;
    uint32_t w, h, ds_layer_en, us_layer_en, limit;
    std::string want;
  };
  const Case kCases[] = {
      {"Q7 width 4096", 4096, 1080, 23, 0, 2048, "IPU pyramid input image width exceed limit! 4096 > 2048\n"},
      {"Q7A width 4096 passes", 4096, 1080, 23, 0, 4096, ""},
      {"height above the limit", 1920, 4100, 23, 0, 4096, "IPU pyramid input image height exceed limit! 4100 > 4096\n"},
      {"small input", 48, 62, 23, 0, 2048,
       "IPU pyramid input image width exceed limit! 48 < 64\n"
       "IPU pyramid input image height exceed limit! 62 < 64\n"
       "IPU pyramid input image height is not aligned to 4! \n"},
      {"width 1000", 1000, 1080, 23, 0, 2048, "IPU pyramid input image width is not aligned to 16! \n"},
      {"ds_layer_en 3", 1920, 1080, 3, 0, 2048, "IPU pyramid ds layer enable flag illegal! 3 < 4 or > 23 \n"},
      {"ds_layer_en 24", 1920, 1080, 24, 0, 2048, "IPU pyramid ds layer enable flag illegal! 24 < 4 or > 23 \n"},
      {"us_layer_en 7", 1920, 1080, 23, 7, 2048, "IPU pyramid us layer enable flag illegal! 7 > 6 \n"},
      {"us_layer_en 6", 1920, 1080, 23, 6, 2048, ""},
  };
  for (const auto& c : kCases) {
    FirstGenerationConfig config = BaseConfig(c.w, c.h, c.ds_layer_en);
    config.control.us_layer_en = c.us_layer_en;
    const Outcome outcome = Check(config, c.limit);
    EXPECT_EQ(outcome.lines, c.want) << c.name;
    // The returned flag has to agree with the output: failure exactly when at least one line was
    // printed.
    EXPECT_EQ(outcome.failed, !c.want.empty()) << c.name;
  }
}

TEST(PyramidCheckTest, RoiLines) {
  // The region is given as left, top, width, height and factor. The output size is (size - 1)·64 /
  // (factor + 64) + 1, rounded down to even: 38 rows at factor 16 give 37·64/80 + 1 = 30, below
  // the minimum of 32. An empty width makes size - 1 wrap, so 4294967232/80 + 1 = 53687091,
  // reported as 53687090.
  struct Case {
    const char* name;
    qxsim_pym_roi_config_t roi;
    std::string want;
  };
  const Case kCases[] = {
      {"bottom past the 1080 rows",
       {0, 100, 200, 1000, 16},
       "IPU pyramid ROI layer bottom exceed base layer width! 1100 > 1080\n"},
      {"right past the 1920 columns",
       {1800, 0, 200, 200, 16},
       "IPU pyramid ROI layer right exceed base layer width! 2000 > 1920\n"},
      {"width 64 with factor 64 gives 32",
       {0, 0, 64, 200, 64},
       "IPU pyramid ROI layer output width exceed limit! 32 < 48\n"},
      {"height 38 with factor 16", {0, 0, 200, 38, 16}, "IPU pyramid ROI layer output height exceed limit! 30 < 32\n"},
      {"factor 0 is never reported", {5000, 5000, 0, 0, 0}, ""},
      {"an empty region with a factor wraps to the upper limit",
       {0, 0, 0, 200, 16},
       "IPU pyramid ROI layer output width exceed limit! 53687090 > 2048\n"},
      // The divisor factor + 64 wraps to 0: the record counts as output size 0.
      {"factor 4294967232",
       {0, 0, 200, 200, 4294967232u},
       "IPU pyramid ROI layer output height exceed limit! 0 < 32\n"
       "IPU pyramid ROI layer output width exceed limit! 0 < 48\n"},
      // An edge sum that wraps past 2^32 is still past the base.
      {"right edge that wraps",
       {4294967200u, 0, 200, 200, 16},
       "IPU pyramid ROI layer right exceed base layer width! 4294967400 > 1920\n"},
  };
  for (const auto& c : kCases) {
    ::testing::internal::CaptureStderr();
    // The base size is passed with the height first, then the width, then the upper limit for the
    // output. Swapping 1080 and 1920 would still compile and would change which edges are
    // reported.
    const bool failed = CheckPymRoiLegacy(&c.roi, 1080, 1920, 2048);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want) << c.name;
    EXPECT_EQ(failed, !c.want.empty()) << c.name;
  }
  // An up-sampling record is tested with the divisor factor + 64: 99·64 / 96 + 1 = 67, even 66.
  EXPECT_EQ(PymCheckedOutputSize(100, 32 + 64), 66u);
}

TEST(PyramidCheckTest, RecordsTestedByTheEnableCounts) {
  // With ds_layer_en at 8, layers 5, 6 and 7 are tested and layer 9 is not, so four bad records
  // print three lines.
  FirstGenerationConfig config = BaseConfig(1920, 1080, 8);
  const qxsim_pym_roi_config_t bad = {0, 0, 64, 200, 64};  // output width 32
  for (int k = 3; k <= 6; ++k) config.down.roi[k] = bad;   // layers 5, 6, 7 and 9
  EXPECT_EQ(Check(config, 2048).lines,
            "IPU pyramid ROI layer output width exceed limit! 32 < 48\n"
            "IPU pyramid ROI layer output width exceed limit! 32 < 48\n"
            "IPU pyramid ROI layer output width exceed limit! 32 < 48\n");
  // Record 3 (layer 5) is tested against base layer 4, 960 × 540.
  config = BaseConfig(1920, 1080, 8);
  // The region ends at row 500 + 100 = 600. That would fit the 1080 input rows, so the line proves
  // that the record is measured against its own base layer.
  config.down.roi[3] = {0, 500, 200, 100, 16};
  EXPECT_EQ(Check(config, 2048).lines, "IPU pyramid ROI layer bottom exceed base layer width! 600 > 540\n");
  // Up-sampling records below us_layer_en only.
  config = BaseConfig(1920, 1080, 23);
  // us_layer_en is a count: 1 covers record 0 alone and leaves the bad record 1 unread, while 2
  // reaches it.
  config.up.roi[1] = bad;
  config.control.us_layer_en = 1;
  EXPECT_EQ(Check(config, 2048).lines, "");
  config.control.us_layer_en = 2;
  EXPECT_EQ(Check(config, 2048).lines, "IPU pyramid ROI layer output width exceed limit! 32 < 48\n");
}

TEST(PyramidCheckTest, UpSamplingOutputBeyondTheLineStores) {
  FirstGenerationConfig config = BaseConfig(1920, 1080, 23);
  config.control.us_layer_en = 1;
  // This limit uses the factor alone as divisor, unlike the region test, which uses factor + 64.
  // The region test therefore sees a much smaller size here and prints nothing.
  config.up.roi[0] = {0, 0, 1100, 200, 32};  // 1099·64/32 + 1 = 2199, even 2198 wide; 398 high
  EXPECT_EQ(Check(config, 2048).lines, "IPU pyramid us layer output exceed limit! 2198 > 2048\n");
  EXPECT_EQ(Check(config, 4096).lines, "");
  // Both directions are reported, width first: 1099·64/16 + 1 = 4397 gives 4396, and 1049·64/16 +
  // 1 = 4197 gives 4196.
  config.up.roi[0] = {0, 0, 1100, 1050, 16};
  EXPECT_EQ(Check(config, 4096).lines,
            "IPU pyramid us layer output exceed limit! 4396 > 4096\n"
            "IPU pyramid us layer output exceed limit! 4196 > 4096\n");
}

TEST(PyramidCheckTest, InitRefusesAndDispatches) {
  // 4096 columns are too wide for Q7 and allowed for Q7A, so one configuration covers the refusal
  // and the success.
  FirstGenerationConfig config = BaseConfig(4096, 1080);
  // A recognisable value that is never dereferenced; it shows that a failed creation leaves the
  // caller's handle as it was.
  qxsim_handle_t handle = reinterpret_cast<qxsim_handle_t>(0x1234);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxsimPyramidInit(&handle, QXSIM_MARCH_Q7, config.control, config.down, config.up), 44);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "IPU pyramid input image width exceed limit! 4096 > 2048\n");
  EXPECT_EQ(handle, reinterpret_cast<qxsim_handle_t>(0x1234));
  // An unsupported march returns 51, distinct from the 44 of a refused configuration, and also
  // leaves the handle alone.
  for (uint32_t march : {0u, 0x453356u /* "V3E" */, QXSIM_MARCH_V31}) {
    EXPECT_EQ(qxsimPyramidInit(&handle, march, config.control, config.down, config.up), 51) << march;
    EXPECT_EQ(handle, reinterpret_cast<qxsim_handle_t>(0x1234));
  }
  ASSERT_EQ(qxsimPyramidInit(&handle, QXSIM_MARCH_Q7A, config.control, config.down, config.up), 0);
  EXPECT_NE(handle, reinterpret_cast<qxsim_handle_t>(0x1234));
  EXPECT_EQ(qxsimPyramidRelease(handle), 0);
}

}  // namespace
}  // namespace qxsim_ipu
