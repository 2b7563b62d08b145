// Tests of qxdk-layout-convert: layout names and the typical-layout listing, the dimension text,
// the option checks, the staging of tensors and images, and the conversion pipeline end to end.
#include "tools/layout_convert/layout_convert.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "common/report.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

// Tests the tool through its entry point, and name resolution and dimension parsing by direct
// calls. RunTool runs the tool inside the test process and returns its status and captured output
// as a ToolRun. The fixture LayoutConvertTool writes a source file to a temporary folder, runs a
// conversion to out.bin and reads the bytes back. Expected bytes come from index arithmetic in the
// tests, not from the runtime. Runs within a test share out.bin, so a result must be read before
// the next conversion.
struct ToolRun {
  int status = 0;
  std::string out;
  std::string err;
};

// The strings in args own the text that argv points to, so they have to outlive the call. A
// UserError that leaves the tool is caught here, and its text is added after the captured error
// output, so tests compare both kinds of error through run.err.
ToolRun RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), "qxdk-layout-convert");
  std::vector<char*> argv;
  // Pointers are taken only after the program name is inserted, since the insertion can move the
  // strings.
  for (std::string& a : args) argv.push_back(a.data());
  // The array ends in a null pointer as main's does, and argc, taken from args, doesn't count it.
  argv.push_back(nullptr);
  ScopedUserErrorsAsExceptions as_exceptions;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ToolRun run;
  std::string error;
  try {
    run.status = RunLayoutConvertTool(static_cast<int>(args.size()), argv.data());
  } catch (const UserError& e) {
    run.status = e.status();
    error = e.text() + "\n";
  }
  std::fflush(stdout);
  run.out = ::testing::internal::GetCapturedStdout();
  run.err = ::testing::internal::GetCapturedStderr() + error;
  return run;
}

// The listing of 49.123 with the runtime's table.
const char kTypicalListing[] =
    "NOTE: layout={order}_{block}, the alignment size is only related to the block, some typical layouts are:\n"
    "  NCHW_8C                   1x1x1x8\n"
    "  NHCW_16W16C               1x1x16x16\n"
    "  NHCW_16W16C_S2D           1x1x32x16\n"
    "  NHCW_32C                  1x1x1x32\n"
    "  NHCW_8W4C                 1x1x8x4\n"
    "  NHCW_8W4C_S2D             1x1x16x4\n"
    "  NHWC_256C                 1x1x1x256\n"
    "  NHWC_256W                 1x1x256x1\n"
    "  NHWC_2H16W8C              1x2x16x8\n"
    "  NHWC_2H32W4C              1x2x32x4\n"
    "  NHWC_32W2C                1x1x32x2\n"
    "  NHWC_4W8C                 1x1x4x8\n"
    "  NHWC_NATIVE               1x1x1x1\n"
    "  YUV (NV12, source only)   1x2x2x3\n";

// The name a layout resolves to, or what the refusal printed.
std::string Resolve(const std::string& name) {
  ::testing::internal::CaptureStdout();
  try {
    // On success the captured text is dropped, but the capture must still be ended, because gtest
    // allows only one at a time.
    const std::string resolved = ResolveLayoutName(name).name;
    ::testing::internal::GetCapturedStdout();
    return resolved;
  } catch (const ToolExit& exit) {
    EXPECT_EQ(exit.status, 2);
    return ::testing::internal::GetCapturedStdout();
  }
}

TEST(LayoutNames, ResolutionByCase) {
  EXPECT_EQ(Resolve("nhwc_native"), "NHWC_NATIVE");
  EXPECT_EQ(Resolve("nhcw_32c"), "NHCW_32C");
  // Neither this text nor the next is a full name; each is the end of a single name, and that
  // decides.
  EXPECT_EQ(Resolve("8W4C_S2D"), "NHCW_8W4C_S2D");
  EXPECT_EQ(Resolve("4096W8C"), "NHWC_4096W8C");
  // Three names end in NATIVE, so the suffix rule can't choose. The candidates appear in table
  // order, unsorted.
  EXPECT_EQ(Resolve("NATIVE"),
            "Ambiguous layout name \"NATIVE\", candidates are:\n  NHWC_NATIVE\n  NHCW_NATIVE\n  NCHW_NATIVE\n");
  // This part begins two names and ends none, so there is no suffix match at all.
  EXPECT_EQ(Resolve("NHWC_256"), "Ambiguous layout name \"NHWC_256\", candidates are:\n  NHWC_256C\n  NHWC_256W\n");
  // Only Stage knows the image names; the resolver refuses them, prints the name in upper case and
  // adds the listing.
  for (const char* name : {"nv12", "GRAY", "Y"}) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(Resolve(name), "No layout type named \"" + upper + "\", should be one of:\n" + kTypicalListing);
  }
  ::testing::internal::CaptureStdout();
  PrintTypicalLayouts();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kTypicalListing);
}

TEST(LayoutDims, TextForms) {
  ScopedUserErrorsAsExceptions as_exceptions;
  const Dims64 d = ParseDims("1x224x224x3");
  EXPECT_EQ(d.n, 1);
  EXPECT_EQ(d.h, 224);
  EXPECT_EQ(d.c, 3);
  // Each text fails the round trip in ParseDims. "01x224x224x3" comes back without its zero,
  // "1X224X224X3" with small separators, "1x224x224" with a fourth number 0, and the empty text as
  // 0x0x0x0.
  for (const char* text : {"1x224x224", "1X224X224X3", "1x224x224x3x1", "01x224x224x3", "1x224x224x3 ", "+1x224x224x3",
                           "1x 224x224x3", "", "axbxcxd", "1,2,3,4"}) {
    try {
      ParseDims(text);
      // Reached only if ParseDims accepts the text, since a refusal throws.
      ADD_FAILURE() << text;
    } catch (const UserError& e) {
      EXPECT_EQ(e.text(), std::string("ERROR: String ") + text + " format error. Expected NxHxWxC") << text;
    }
  }
}

// gtest builds a new fixture object for each test, so every test starts with its own dir_ and
// can't see another's out.bin.
class LayoutConvertTool : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.File(name);
    WriteTestFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
  // A missing file reads as an empty vector, and a failed run could leave an earlier out.bin in
  // place. Tests therefore check the run's status as well as the bytes.
  std::vector<uint8_t> Read(const std::string& name) {
    std::ifstream in(dir_.File(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  bool Exists(const std::string& name) { return std::ifstream(dir_.File(name)).good(); }
  // A run from `src` (in the temporary folder) to out.bin with the options given.
  ToolRun Convert(const std::string& src_dim, const std::string& dst_dim, const std::string& src_layout,
                  const std::string& dst_layout, const std::vector<uint8_t>& data,
                  std::vector<std::string> extra = {}) {
    // Each call overwrites src.bin, so the source of an earlier run is gone.
    const std::string src = Write("src.bin", data);
    std::vector<std::string> args = {"--src-dim",    src_dim,    "--dst-dim",    dst_dim,
                                     "--src-layout", src_layout, "--dst-layout", dst_layout,
                                     "--src-file",   src,        "--dst-file",   dir_.File("out.bin")};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
  }
  ScopedTempDir dir_;
};

// The values wrap after 255, so a long vector repeats every 256 bytes. Up to 256 bytes with first
// at 0, each value equals its own offset, which lets a test read positions off the output.
std::vector<uint8_t> Iota(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

TEST_F(LayoutConvertTool, CommandLineChecks) {
  // Without arguments argc is 1, the case that prints the help and succeeds.
  ToolRun run = RunTool({});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("QXDK data layout conversion tool"), std::string::npos);
  EXPECT_NE(run.out.find(kTypicalListing), std::string::npos);

  // Required options are missing here too, but the stray word is checked first and gives the only
  // message.
  run = RunTool({"stray", "--src-dim", "1x1x1x1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "ERROR: invalid option : \"stray\"\n");

  run = RunTool({"--src-dim", "1x1x1x1"});
  EXPECT_EQ(run.status, 2);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // help of the required group follows it, which is why --src-file is expected and --bias is not.
  EXPECT_EQ(run.err.rfind("ERROR: must specify --dst-dim\n", 0), 0u);
  EXPECT_NE(run.err.find("--src-file"), std::string::npos);
  EXPECT_EQ(run.err.find("--bias"), std::string::npos);

  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string src_dim;
    const char* err;
  };
  // The first three shapes survive the round trip in ParseDims and fail the range check in
  // CheckedDims, while 1x2x2 already fails the round trip and gets the other message. The bias
  // message has no ERROR prefix because it comes from the handler for std::invalid_argument and
  // not from ReportErrorAndExit.
  const Case kCases[] = {
      {"zero", {}, "0x224x224x3", "ERROR: 0x224x224x3 is not a valid dimension string\n"},
      {"negative", {}, "-1x2x2x3", "ERROR: -1x2x2x3 is not a valid dimension string\n"},
      {"past 32 bits", {}, "4294967296x1x1x1", "ERROR: 4294967296x1x1x1 is not a valid dimension string\n"},
      {"format", {}, "1x2x2", "ERROR: String 1x2x2 format error. Expected NxHxWxC\n"},
      {"element size 3", {"--element-size", "3"}, "1x2x2x3", "ERROR: Element size 3 is not a valid size\n"},
      {"element size 08", {"--element-size", "08"}, "1x2x2x3", "ERROR: Element size 08 is not a valid size\n"},
      {"bias", {"--bias", "abc"}, "1x2x2x3", "invalid argument: stoll\n"},
  };
  for (const Case& c : kCases) {
    run = Convert(c.src_dim, "1x2x2x3", "NHWC_NATIVE", "NHWC_NATIVE", Iota(12), c.extra);
    EXPECT_EQ(run.status, 2) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }

  // An unknown option makes cxxopts throw, and its message is printed without the ERROR prefix.
  run = Convert("1x2x2x3", "1x2x2x3", "NHWC_NATIVE", "NHWC_NATIVE", Iota(12), {"--nothing"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("nothing"), std::string::npos);
  EXPECT_EQ(run.err.find("ERROR"), std::string::npos);

  run = Convert("1x2x2x3", "1x2x2x3", "NHWC_NATIVE", "NHWC_NATIVE", Iota(12), {"--bias", "1", "--bias", "2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "WARNING: specify --bias multi times, use \"bias=2\"\n");
  // The source plus 2: the last bias replaces the first, and the two are not summed to 3.
  EXPECT_EQ(Read("out.bin"), Iota(12, 2));
}

TEST_F(LayoutConvertTool, BiasWithBaseAndWrapAround) {
  // The prefixes select the base, so 0x10 adds 16 and 010 adds 8. The sums wrap without
  // saturating: 0 - 1 gives 255, 255 + 1 gives 0, and 127 + 1 gives 128.
  const struct {
    const char* bias;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  } kCases[] = {
      {"0x10", {1, 2, 3}, {17, 18, 19}},
      {"-1", {1, 2, 0}, {0, 1, 255}},
      {"010", {1, 2, 3}, {9, 10, 11}},
      {"1", {127, 255, 0}, {128, 0, 1}},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(Convert("1x1x1x3", "1x1x1x3", "NHWC_NATIVE", "NHWC_NATIVE", c.in, {"--bias", c.bias}).status, 0);
    EXPECT_EQ(Read("out.bin"), c.out) << c.bias;
  }
  // Two-byte elements: the bias is added to each element as a whole.
  ASSERT_EQ(Convert("1x1x1x2", "1x1x1x2", "NHWC_NATIVE", "NHWC_NATIVE", {0xff, 0x00, 0xff, 0xff},
                    {"--bias", "1", "--element-size", "2"})
                .status,
            0);
  // Read as little-endian, the elements are 0x00FF and 0xFFFF. Adding 1 gives 0x0100, stored as 00
  // 01, and 0x10000, which wraps to 0.
  EXPECT_EQ(Read("out.bin"), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00}));
}

TEST_F(LayoutConvertTool, GrayAndNv12Sources) {
  // 480 * 640 is 307200, one byte for each pixel, and the bytes must come through unchanged.
  ToolRun run = Convert("1x480x640x1", "1x480x640x1", "GRAY", "NHWC_NATIVE", Iota(307200));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Read("out.bin"), Iota(307200));
  // The channel count is checked before the size, so the message is about C although the byte
  // count is wrong for this shape as well.
  run = Convert("1x480x640x3", "1x480x640x3", "gray", "NHWC_NATIVE", Iota(307200));
  EXPECT_EQ(run.err, "ERROR: GRAY image dimension N should be 1 and C should be 1\n");
  run = Convert("1x2x2x1", "1x2x2x1", "Y", "NHWC_NATIVE", Iota(5));
  EXPECT_EQ(run.err, "ERROR: GRAY image should be 4 bytes, but " + dir_.File("src.bin") + " has 5 bytes\n");
  // Four bytes would fit the 2x2 shape, but the element size is checked first.
  run = Convert("1x2x2x1", "1x2x2x1", "Y", "NHWC_NATIVE", Iota(4), {"--element-size", "2"});
  EXPECT_EQ(run.err, "ERROR: GRAY image must be UINT8\n");

  // NV12 1x3x5x3: 15 Y bytes, then 2 rows of 3 UV pairs.
  run = Convert("1x3x5x3", "1x3x5x3", "nv12", "NHWC_NATIVE", Iota(27));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> out = Read("out.bin");
  ASSERT_EQ(out.size(), 45u);
  // Pixel (2, 3) of a tensor 5 wide with 3 channels starts at byte 39.
  const size_t pixel = (2 * 5 + 3) * 3;
  // The source bytes equal their offsets, so 13 is the Y offset 2 * 5 + 3.
  EXPECT_EQ(out[pixel], 13);
  // Row 2 uses chroma row 1 and column 3 the pair that starts at byte 2 of that row. With 6 bytes
  // a row this gives 15 + 6 + 2 = 23, and 24 for the second byte.
  EXPECT_EQ(out[pixel + 1], 15 + 1 * 6 + 2);
  EXPECT_EQ(out[pixel + 2], 15 + 1 * 6 + 3);
  run = Convert("1x3x5x3", "1x3x5x3", "YUV", "NHWC_NATIVE", Iota(26));
  EXPECT_EQ(run.err, "ERROR: YUV image should be 27 bytes, but " + dir_.File("src.bin") + " has 26 bytes\n");
  run = Convert("1x3x5x1", "1x3x5x1", "YUV", "NHWC_NATIVE", Iota(27));
  EXPECT_EQ(run.err, "ERROR: YUV image dimension N should be 1 and C should be 3\n");
  // NV12 is accepted as a source only. The YUV source is staged without error, and then the table
  // lookup for the destination refuses the name.
  run = Convert("1x3x5x3", "1x3x5x3", "YUV", "NV12", Iota(27));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out.rfind("No layout type named \"NV12\", should be one of:\n", 0), 0u);
}

TEST_F(LayoutConvertTool, SourceChecks) {
  // 320 bytes is the right size for 4 * 4 * 20, so only the block check can refuse this source.
  ToolRun run = Convert("1x4x4x20", "1x4x4x20", "NHCW_32C", "NHWC_NATIVE", Iota(320));
  EXPECT_EQ(run.err, "ERROR: NHCW_32C dimension should be a multiple of 1x1x1x32\n");
  // Here the shape fits the block and the file is one byte short, which leads to the size check.
  run = Convert("1x1x1x32", "1x1x1x32", "nhcw_32c", "NHWC_NATIVE", Iota(31));
  EXPECT_EQ(run.err, "ERROR: 1x1x1x32 NHCW_32C should be 32 bytes, but " + dir_.File("src.bin") + " has 31 bytes\n");
  run = RunTool({"--src-dim", "1x1x1x1", "--dst-dim", "1x1x1x1", "--src-layout", "NHWC_NATIVE", "--dst-layout",
                 "NHWC_NATIVE", "--src-file", dir_.File("none.bin"), "--dst-file", dir_.File("out.bin")});
  EXPECT_EQ(run.err,
            "ERROR: cannot open file (for reading): " + dir_.File("none.bin") + " No such file or directory\n");
  // A folder opens as a stream, and its size would read as 2^63 - 1.
  run = RunTool({"--src-dim", "1x1x1x1", "--dst-dim", "1x1x1x1", "--src-layout", "NHWC_NATIVE", "--dst-layout",
                 "NHWC_NATIVE", "--src-file", dir_.path(), "--dst-file", dir_.File("out.bin")});
  // ReadSource tests for a directory before it opens the stream, so the run ends with this message
  // and no buffer is allocated.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "ERROR: cannot open file (for reading): " + dir_.path() + " Is a directory\n");
}

TEST_F(LayoutConvertTool, PaddingAndCropping) {
  // The values start at 1, so no source byte can be mistaken for the zero padding.
  ASSERT_EQ(Convert("1x2x2x3", "1x3x3x3", "NHWC_NATIVE", "NHWC_NATIVE", Iota(12, 1)).status, 0);
  std::vector<uint8_t> out = Read("out.bin");
  ASSERT_EQ(out.size(), 27u);
  for (int h = 0; h < 3; ++h) {
    for (int w = 0; w < 3; ++w) {
      for (int c = 0; c < 3; ++c) {
        // Inside the 2x2 source the index uses its width of 2: (1, 1, 2) expects 1 + 3 * 3 + 2 =
        // 12. Everything outside is padding.
        const uint8_t want = h < 2 && w < 2 ? static_cast<uint8_t>(1 + (h * 2 + w) * 3 + c) : 0;
        EXPECT_EQ(out[(h * 3 + w) * 3 + c], want) << h << w << c;
      }
    }
  }
  const std::vector<uint8_t> src = Iota(128);
  // The source is at least as large in each dimension, so the padding step is skipped and the crop
  // keeps the corner at the origin.
  ASSERT_EQ(Convert("1x4x4x8", "1x2x2x8", "NHWC_NATIVE", "NHWC_NATIVE", src).status, 0);
  out = Read("out.bin");
  ASSERT_EQ(out.size(), 32u);
  for (int h = 0; h < 2; ++h) {
    for (int w = 0; w < 2; ++w) {
      for (int c = 0; c < 8; ++c) EXPECT_EQ(out[(h * 2 + w) * 8 + c], src[(h * 4 + w) * 8 + c]);
    }
  }
  // H shrinks while W grows, so both steps run: padding to 1x4x6x8, then cropping H to 2.
  ASSERT_EQ(Convert("1x4x4x8", "1x2x6x8", "NHWC_NATIVE", "NHWC_NATIVE", src).status, 0);
  out = Read("out.bin");
  ASSERT_EQ(out.size(), 96u);
  for (int h = 0; h < 2; ++h) {
    for (int w = 0; w < 6; ++w) {
      for (int c = 0; c < 8; ++c) {
        // Source rows are 4 pixels wide and result rows 6, so columns 4 and 5 must be zero.
        EXPECT_EQ(out[(h * 6 + w) * 8 + c], w < 4 ? src[(h * 4 + w) * 8 + c] : 0) << h << w << c;
      }
    }
  }
}

TEST_F(LayoutConvertTool, ByteOrderOnlyFromANonNativeSource) {
  const std::vector<uint8_t> src = Iota(64);
  ASSERT_EQ(Convert("1x1x1x32", "1x1x1x32", "NHCW_32C", "NHWC_NATIVE", src, {"--element-size", "2", "--convert-endian"})
                .status,
            0);
  std::vector<uint8_t> out = Read("out.bin");
  ASSERT_EQ(out.size(), 64u);
  // One block of 32 channels keeps the order of the elements, so only the two bytes within each
  // element change places.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(out[2 * i], src[2 * i + 1]);
    EXPECT_EQ(out[2 * i + 1], src[2 * i]);
  }
  ASSERT_EQ(Convert("1x1x1x32", "1x1x1x32", "NHWC_NATIVE", "NHCW_32C", src, {"--element-size", "2", "--convert-endian"})
                .status,
            0);
  // A native source skips the conversion that swaps, and the conversion to the destination passes
  // 0 for the swap, so the option has no effect here.
  EXPECT_EQ(Read("out.bin"), src);
}

TEST_F(LayoutConvertTool, DestinationNotAMultipleOfItsBlock) {
  // 20 channels don't fill a block of 32. Stage accepts the native source, and the refusal comes
  // from the runtime during the last conversion.
  const ToolRun run = Convert("1x1x1x20", "1x1x1x20", "NHWC_NATIVE", "NHCW_32C", Iota(20));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("1X1X1X20 must be divided with no remainder by 1X1X1X32 on each dimension"), std::string::npos)
      << run.err;
  // The failure is thrown before ConvertLayoutJob opens the destination, so no file appears.
  EXPECT_FALSE(Exists("out.bin"));
}

TEST_F(LayoutConvertTool, ConversionsAgainstAnIndexOfTheirOwn) {
  struct Case {
    const char* layout;
    uint32_t n, h, w, c;
    // Maps element (n, h, w, c) to its offset in the converted file; with one-byte elements that
    // is also the byte offset.
    std::function<size_t(size_t, size_t, size_t, size_t)> index;
  };
  // W and C are multiples of the three blocks and hold at least two blocks wherever the block is
  // larger than 1, so blocks stored in the wrong order would show.
  const uint32_t N = 2, H = 3, W = 32, C = 64;
  const Case kCases[] = {
      {"NHCW_32C", N, H, W, C,
       [&](size_t n, size_t h, size_t w, size_t c) {
         // Element (0, 0, 1, 33) lies in the second group of 32 channels: ((1 * 32) + 1) * 32 + 1
         // = 1057.
         return (((n * H + h) * (C / 32) + c / 32) * W + w) * 32 + c % 32;
       }},
      {"NHCW_8W4C", N, H, W, C,
       [&](size_t n, size_t h, size_t w, size_t c) {
         // Element (0, 0, 9, 5) is in channel group 1 and column block 1: ((1 * 4 + 1) * 8 + 1) *
         // 4 + 1 = 165.
         return ((((n * H + h) * (C / 4) + c / 4) * (W / 8) + w / 8) * 8 + w % 8) * 4 + c % 4;
       }},
      {"NHCW_8W4C_S2D", N, H, W, C,
       [&](size_t n, size_t h, size_t w, size_t c) {
         // Within 16 columns the even ones are stored first, then the odd ones.
         const size_t s = w / 16 * 16 + (w % 16) / 2 + 8 * (w % 2);
         // s is the stored position of column w: column 3 goes to 0 + 1 + 8 = 9 and column 18 to
         // 16 + 1 + 0 = 17. From there the formula is that of NHCW_8W4C with 16 columns in a
         // block.
         return ((((n * H + h) * (C / 4) + c / 4) * (W / 16) + s / 16) * 16 + s % 16) * 4 + c % 4;
       }},
  };
  const std::string dims =
      std::to_string(N) + "x" + std::to_string(H) + "x" + std::to_string(W) + "x" + std::to_string(C);
  std::vector<uint8_t> native(size_t{N} * H * W * C);
  // i * 7 alone repeats every 256 bytes and would hide data displaced by that distance; the term i
  // / 251 shifts the pattern as i grows.
  for (size_t i = 0; i < native.size(); ++i) native[i] = static_cast<uint8_t>(i * 7 + i / 251);
  for (const Case& c : kCases) {
    ASSERT_EQ(Convert(dims, dims, "NHWC_NATIVE", c.layout, native).status, 0) << c.layout;
    const std::vector<uint8_t> laid = Read("out.bin");
    ASSERT_EQ(laid.size(), native.size());
    size_t i = 0;
    for (size_t n = 0; n < N; ++n) {
      for (size_t h = 0; h < H; ++h) {
        for (size_t w = 0; w < W; ++w) {
          // i counts through the native bytes in step with the four loops, with channels running
          // fastest.
          for (size_t k = 0; k < C; ++k, ++i) ASSERT_EQ(laid[c.index(n, h, w, k)], native[i]) << c.layout << " " << i;
        }
      }
    }
    // And back.
    ASSERT_EQ(Convert(dims, dims, c.layout, "NHWC_NATIVE", laid).status, 0) << c.layout;
    // The way back starts from bytes already checked against the index, so a mismatch here points
    // to the conversion into native.
    EXPECT_EQ(Read("out.bin"), native) << c.layout;
  }
}

}  // namespace
}  // namespace qxdk
