// qxdk-sim's value parsers, whole-file reader, core mask and input-file records: accepted values,
// the refusal texts, and the mends for numbers that do not fit their fields.
#include "tools/sim/sim_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/report.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

// The text of the user error `body` raises, or "" when it returns.
template <typename F>
std::string ErrorOf(F body) {
  ScopedUserErrorsAsExceptions errors;
  try {
    body();
  } catch (const UserError& e) {
    return e.text();
  }
  return "";
}

const char kBadShape[] = "\", the correct format like NxHxWxC and each dimension must be integer";

TEST(SimOptionsTest, ShapeList) {
  EXPECT_EQ(ParseShapeList("1x224x224x3"), (std::vector<ShapeNhwc>{{1, 224, 224, 3}}));
  EXPECT_EQ(ParseShapeList("1x7x7x4x8,2x1x1x5"), (std::vector<ShapeNhwc>{{1, 7, 7, 32}, {2, 1, 1, 5}}));
  const struct {
    const char* text;
    std::string error;
  } refused[] = {
      {"1x224x224", "ERROR: Require shape in 4 dimensional NxHxWxC format"},
      {"1x5x6x7,", std::string("ERROR: invalid shape \"") + kBadShape},
      {"1xax2x3", std::string("ERROR: invalid shape \"1xax2x3") + kBadShape},
      // Past 32 bits, negative, and a five-part product past 32 bits: no silent wrap-around.
      {"1x4294967296x1x1", std::string("ERROR: invalid shape \"1x4294967296x1x1") + kBadShape},
      {"1x-1x1x1", std::string("ERROR: invalid shape \"1x-1x1x1") + kBadShape},
      {"1x1x1x65536x65536", std::string("ERROR: invalid shape \"1x1x1x65536x65536") + kBadShape},
  };
  for (const auto& c : refused) EXPECT_EQ(ErrorOf([&] { ParseShapeList(c.text); }), c.error) << c.text;
}

TEST(SimOptionsTest, HeightByWidth) {
  EXPECT_EQ(ParseHxW("1080x1920"), (HxW{1080, 1920}));
  EXPECT_EQ(ParseHxW(" 1080 x 1920 "), (HxW{1080, 1920}));
  EXPECT_EQ(ParseHxW("0x4294967295"), (HxW{0, 4294967295u}));
  for (const char* text : {"1080", "1080x1920x3", "1080x19a0", "x", "4294967296x1", "-1x5"}) {
    EXPECT_EQ(ErrorOf([&] { ParseHxW(text); }),
              std::string("ERROR: Expect \"") + text + "\" to be two numbers separated by x")
        << text;
  }
}

TEST(SimOptionsTest, CoreMask) {
  using Occurrences = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(CoreMaskFromOptions({{"output", "o"}}), 1u);
  EXPECT_EQ(CoreMaskFromOptions({{"core-id", "0,1"}}), 3u);
  EXPECT_EQ(CoreMaskFromOptions({{"core-id", "1"}, {"core-id", "0"}}), 1u);
  EXPECT_EQ(CoreMaskFromOptions({{"core-id", "1"}}), 2u);
  const struct {
    Occurrences occurrences;
    const char* error;
  } refused[] = {
      {{{"core-id", "2"}}, "ERROR: invaild core id 2, 0 and 1 is vaild"},
      // The 64-bit value is tested, not what is left of it in 32 bits.
      {{{"core-id", "4294967297"}}, "ERROR: invaild core id 4294967297, 0 and 1 is vaild"},
      {{{"core-id", "0,"}}, "ERROR: invalid core id: \"0,\", 0 and 1 is vaild"},
      {{{"core-id", "one"}}, "ERROR: invalid core id: \"one\", 0 and 1 is vaild"},
      {{{"core-id", "99999999999999999999"}}, "ERROR: invalid core id: \"99999999999999999999\", 0 and 1 is vaild"},
  };
  for (const auto& c : refused) EXPECT_EQ(ErrorOf([&] { CoreMaskFromOptions(c.occurrences); }), c.error);
}

TEST(SimOptionsTest, ImageNames) {
  for (const char* name : {"a.y", "A.YUV", "x/b.Yuv", ".y"}) EXPECT_TRUE(IsImageFileName(name)) << name;
  for (const char* name : {"x", "y", "a.bin", "a.yuvx", ""}) EXPECT_FALSE(IsImageFileName(name)) << name;
}

TEST(SimOptionsTest, WholeFile) {
  ScopedTempDir dir;
  WriteTestFile(dir.File("empty"), "");
  WriteTestFile(dir.File("f200"), std::string(200, 'a'));
  WriteTestFile(dir.File("f150"), std::string(150, 'a'));
  EXPECT_TRUE(ReadWholeFile(dir.File("empty").c_str(), {}).empty());
  EXPECT_EQ(ReadWholeFile(dir.File("f200").c_str(), {100, 200}).size(), 200u);
  EXPECT_EQ(ErrorOf([&] {
              ReadWholeFile(dir.File("f150").c_str(), {100, 200});
            }),
            "The file size of " + dir.File("f150") + " is 150, expected values: 100, 200");
  EXPECT_EQ(ErrorOf([&] { ReadWholeFile(dir.File("none").c_str(), {}); }),
            "cannot open (for reading) " + dir.File("none") + ": No such file or directory");
  // A folder opens for reading, and its size would read as 2^63 - 1.
  EXPECT_EQ(ErrorOf([&] { ReadWholeFile(dir.path().c_str(), {}); }),
            "cannot open (for reading) " + dir.path() + ": Is a directory");
}

ModelInputInfo Input(uint32_t n, uint32_t source = 0) { return {{n, 4, 5, 3}, source}; }

TEST(SimOptionsTest, FilesOntoInputs) {
  const std::vector<ModelInputInfo> two = {Input(2, 0), Input(2, 2)};
  // One file per frame: input by input, frame by frame.
  const std::vector<std::string> four = {"a", "b", "c", "d"};
  const std::vector<InputFileRecord> frames = BuildInputFileRecords(four, two, {});
  const uint32_t expected[4][3] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 2}, {1, 1, 2}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i].input_index, expected[i][0]) << i;
    EXPECT_EQ(frames[i].batch_index, expected[i][1]) << i;
    EXPECT_EQ(frames[i].input_source, expected[i][2]) << i;
    EXPECT_STREQ(frames[i].path, four[i].c_str());
  }
  // One file per input holding its batch.
  const std::vector<std::string> files = {"a", "b"};
  const std::vector<InputFileRecord> batches = BuildInputFileRecords(files, two, {});
  EXPECT_EQ(batches[1].input_index, 1u);
  EXPECT_EQ(batches[1].batch_index, 0u);
  EXPECT_EQ(batches[1].input_source, 2u);
  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(ErrorOf([&] { BuildInputFileRecords(three, two, {}); }),
            "ERROR: input file number mismatch. simulation will be aborted.");
}

TEST(SimOptionsTest, ImageOptions) {
  const std::vector<ModelInputInfo> inputs = {Input(1), Input(1)};
  const std::vector<std::string> files = {"a.YUV", "b.bin"};
  ImageOptions options;
  options.size = ",";
  std::vector<InputFileRecord> records = BuildInputFileRecords(files, inputs, options);
  EXPECT_EQ(records[0].image_height, 0u);
  EXPECT_EQ(records[1].image_width, 0u);

  // Default stride: the width rounded up to 16; roi pieces are lower-cased and may be negative.
  options.size = "1080x1920,";
  options.roi_coord = "-8X16,";
  options.roi_size = "10x20,";
  records = BuildInputFileRecords(files, inputs, options);
  EXPECT_EQ(records[0].stride, 1920u);
  EXPECT_EQ(records[0].stride_given, 0);
  EXPECT_EQ(records[0].roi_top, -8);
  EXPECT_EQ(records[0].roi_left, 16);
  EXPECT_EQ(records[0].roi_height, 10u);
  EXPECT_EQ(records[0].roi_width, 20u);
  options.size = "1080x1000,";
  EXPECT_EQ(BuildInputFileRecords(files, inputs, options)[0].stride, 1008u);

  // A given stride: an empty piece takes the width, every record marks it given.
  options.stride = ",7";
  records = BuildInputFileRecords(files, inputs, options);
  EXPECT_EQ(records[0].stride, 1000u);
  EXPECT_EQ(records[1].stride, 7u);
  EXPECT_EQ(records[1].stride_given, 1);

  const struct {
    void (*set)(ImageOptions&);
    const char* error;
  } refused[] = {
      {[](ImageOptions& o) { o.size = "1x1"; }, "ERROR: --yuv-size should have 2 values because --input-binary has 2"},
      {[](ImageOptions& o) { o.stride = "1,2,3"; },
       "ERROR: --yuv-stride should have 2 values because --input-binary has 2"},
      {[](ImageOptions& o) { o.roi_coord = "1x1"; },
       "ERROR: --yuv-roi_coord should have 2 values because --input-binary has 2"},
      {[](ImageOptions& o) { o.roi_size = ""; },
       "ERROR: --yuv-roi_size should have 2 values because --input-binary has 2"},
      {[](ImageOptions& o) { o.roi_coord = "1x2x3,"; }, "ERROR: Expect \"1x2x3\" to be two numbers separated by x"},
      {[](ImageOptions& o) { o.roi_coord = "2147483648x0,"; },
       "ERROR: Expect \"2147483648x0\" to be two numbers separated by x"},
  };
  for (const auto& c : refused) {
    ImageOptions o;
    c.set(o);
    EXPECT_EQ(ErrorOf([&] { BuildInputFileRecords(files, inputs, o); }), c.error);
  }
  // A stride past 32 bits (a negative text included) is refused, not wrapped.
  for (const char* stride : {"4294967296,", "-1,"}) {
    ImageOptions o;
    o.stride = stride;
    EXPECT_THROW(BuildInputFileRecords(files, inputs, o), std::out_of_range) << stride;
  }
}

// The warnings BuildInputFileRecords writes for an image and a feature map with `--yuv-size` ",".
std::string WarningsOfAnImageWithoutSize() {
  const std::vector<ModelInputInfo> inputs = {Input(1), Input(1)};
  const std::vector<std::string> files = {"a.YUV", "b.bin"};
  ImageOptions options;
  options.size = ",";
  testing::internal::CaptureStderr();
  BuildInputFileRecords(files, inputs, options);
  return testing::internal::GetCapturedStderr();
}

// Each warning is written once per process: the texts are read in a fresh one. The feature map
// b.bin gets no warning of its own.
TEST(SimOptionsDeathTest, ImageWithoutSizeIsWarnedAboutAndFeatureMapIsNot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string expected =
      "WARNING: input 0 seems to be a YUV, but its size (HxW) is not provided\n"
      "WARNING: input 0 seems to be a YUV, but --yuv-stride is not specified. use corresponding input width as "
      "stride by default.\n"
      "WARNING: input 0 seems to be a YUV, but --yuv-roi-coord is not specified. use 0x0 by default.\n"
      "WARNING: input 0 seems to be a YUV, but --yuv-roi-size is not specified. use corresponding input HxW by "
      "default.\n";
  EXPECT_EXIT(
      {
        const std::string warnings = WarningsOfAnImageWithoutSize();
        std::fputs(warnings.c_str(), stderr);
        std::exit(warnings == expected ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qxdk
