// Tests of qxdk-resize: the resizer steps of both generations, the size texts, the reading of
// packed rows into the strided input buffer, the output sizes per march and the refusals.
#include "tools/resize/resize_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

// Puts the program name in front so that the caller's arguments start at argv[1], as on a real
// command line. RunResizeTool may end the process itself on help or a refusal, so it runs in a
// child, and std::exit turns its return value into the child's status as well.
ChildResult RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), "qxdk-resize");
  return RunInChild([&args] {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must neither be resized nor destroyed
    // while the tool runs.
    for (std::string& a : args) argv.push_back(a.data());
    std::exit(RunResizeTool(static_cast<int>(argv.size()), argv.data()));
  });
}

// An image file of `size` bytes counting up from 0.
std::string WriteImage(const ScopedTempDir& dir, const std::string& name, size_t size) {
  std::string bytes(size, '\0');
  // The period 251 is prime and divides none of the row lengths used here, so a row read from the
  // wrong place gives other values: one row of 1920 bytes further on, the pattern is shifted by
  // 1920 % 251 = 163.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  const std::string path = dir.File(name);
  WriteTestFile(path, bytes);
  return path;
}

// The expected steps can be worked out by hand. With 8 fraction bits the split rule gives 1080 *
// 256 / 128 = 2160, and the corner rule gives (1080 - 1) * 256 / (64 - 1) = 4384.5, rounded to
// 4385. With 16 fraction bits it is 99 * 65536 / 49 = 132409.5 for the height, just under the half
// and so rounded down to 132409. The ROI offset 10, 20 of the last case does not enter the steps.
TEST(ResizeTool, StepsOfBothGenerations) {
  const struct {
    uint32_t march;
    int32_t top, left;
    uint32_t roi_h, roi_w, dst_h, dst_w, step_h, step_w;
  } cases[] = {
      {kMarchQ7, 0, 0, 1080, 1920, 128, 256, 2160, 1920},      // area above the limit: split rule
      {kMarchQ7, 0, 0, 1080, 1920, 64, 64, 4385, 7798},        // within the limits: corner rule
      {kMarchV31, 10, 20, 100, 200, 50, 100, 132409, 131734},  // 16 fraction bits
  };
  for (const auto& c : cases) {
    ResizeRequest request;
    request.march = c.march;
    request.src_height = 1080;
    request.src_width = 1920;
    request.roi_top = c.top;
    request.roi_left = c.left;
    request.roi_height = c.roi_h;
    request.roi_width = c.roi_w;
    request.dst_height = c.dst_h;
    request.dst_width = c.dst_w;
    // The march's configuration object is set here by hand, because this test builds the request
    // directly and does not go through the command line.
    request.march_config = MakeMarchConfig(c.march);
    const auto steps = ComputeResizeSteps(request);
    EXPECT_EQ(steps.first, c.step_h) << c.dst_h << "x" << c.dst_w;
    EXPECT_EQ(steps.second, c.step_w) << c.dst_h << "x" << c.dst_w;
  }
}

// Covers two kinds of refusal with different messages: text that does not split into two numbers
// at a lower-case x, and numbers that do not fit an unsigned 32-bit value. Blanks around either
// number are accepted. The parser exits on a refusal, so those calls run as death tests.
TEST(ResizeTool, SizeTexts) {
  EXPECT_EQ(ParseResizeHxW("1080x1920"), std::make_pair(1080u, 1920u));
  EXPECT_EQ(ParseResizeHxW(" 1080x 1920 "), std::make_pair(1080u, 1920u));
  for (const char* text : {"1080X1920", "1080x", "1080x1920x3", "1080x19a0", "x1920"}) {
    EXPECT_EXIT(ParseResizeHxW(text), testing::ExitedWithCode(2),
                std::string("ERROR: Expect \"") + text + "\" to be two numbers separated by x")
        << text;
  }
  // Both texts are well-formed numbers outside the range: -1 lies below zero and 4294967296 is
  // 2^32, one more than the largest accepted value.
  for (const char* text : {"-1x16", "16x4294967296"}) {
    EXPECT_EXIT(ParseResizeHxW(text), testing::ExitedWithCode(2),
                std::string("ERROR: invalid shape \"") + text +
                    "\", the correct format like HxW and each dimension must be integer")
        << text;
  }
}

// The odd width 1919 at a stride of 1920 leaves exactly one padding byte per Y row, so a row that
// was not moved is off by one byte more with each row. stride_given stays false, which makes the
// reader expect a file without padding.
TEST(ResizeTool, PackedRowsMoveToTheStride) {
  ScopedTempDir dir;
  const uint32_t h = 4;
  const uint32_t w = 1919;
  for (const bool nv12 : {false, true}) {
    // The gray file has 4 * 1919 = 7676 bytes. The UV rows of NV12 hold whole pairs, so they are
    // 1920 bytes wide even for the odd width, and the NV12 file has 7676 + 2 * 1920 = 11516 bytes.
    const size_t size = size_t{h} * w + (nv12 ? size_t{1920} * (h / 2) : 0);
    const std::string path = WriteImage(dir, nv12 ? "nv12.bin" : "gray.bin", size);
    ResizeRequest request;
    request.src_height = h;
    request.src_width = w;
    request.stride = 1920;
    const std::vector<uint8_t> buffer = ReadResizeInput(path, request);
    // The request does not say which format the file has; the reader derives it from the file size
    // alone.
    EXPECT_EQ(request.is_nv12, nv12);
    ASSERT_EQ(buffer.size(), size_t{h} * 1920 + (nv12 ? size_t{1920} * (h / 2) : 0));
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t c : {0u, 1u, w - 1}) {
        // The left side uses the stride and the right side the packed width: row 1 starts at
        // buffer byte 1920 but holds file byte 1919, which is 1919 % 251 = 162.
        EXPECT_EQ(buffer[r * 1920 + c], (r * w + c) % 251) << r << " " << c;
      }
      // Column 1919 is the padding byte and must be zero, not a leftover of the next packed row.
      EXPECT_EQ(buffer[r * 1920 + w], 0) << r;
    }
    if (nv12) {
      // The Y plane takes 4 * 1920 = 7680 bytes, already a multiple of 16, so the UV plane follows
      // without further zeros. In the file it starts at byte 7676 instead.
      const size_t uv = size_t{h} * 1920;
      for (uint32_t r = 0; r < h / 2; ++r) {
        EXPECT_EQ(buffer[uv + r * 1920], (size_t{h} * w + r * 1920) % 251) << r;
        EXPECT_EQ(buffer[uv + r * 1920 + 1919], (size_t{h} * w + r * 1920 + 1919) % 251) << r;
      }
    }
  }
}

// The odd output size 33x35 shows how chroma is rounded: NV12 needs 17 rows of 18 pairs, so 1155 +
// 612 = 1767 bytes, where rounding down would give 1155 + 544. Without the compatible option doraq
// writes three full planes' worth of bytes for NV12 input, 3 * 1155 = 3465.
TEST(ResizeTool, OutputSizesPerMarch) {
  ScopedTempDir dir;
  const std::string gray = WriteImage(dir, "gray.bin", 64 * 64);
  const std::string nv12 = WriteImage(dir, "nv12.bin", 64 * 64 + 64 * 32);
  const std::string out = dir.File("out.bin");
  const struct {
    const char* march;
    const std::string* input;
    bool compatible;
    size_t size;
  } cases[] = {
      {"velna", &gray, false, 33 * 35},
      {"velna2", &nv12, false, 33 * 35 + 2 * 17 * 18},
      {"doraq", &gray, false, 33 * 35},
      {"doraq", &nv12, false, 3 * 33 * 35},
      {"doraq-e", &nv12, true, 33 * 35 + 2 * 17 * 18},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--march", c.march,      "--src-size", "64x64",      "--dst-size",
                                     "33x35",   "--src-file", *c.input,     "--dst-file", out};
    if (c.compatible) args.push_back("--compatible-nv12");
    const ChildResult run = RunTool(args);
    // The output path is shared by all cases, so a failed run has to stop the test here; otherwise
    // the size check could read the file of an earlier case.
    ASSERT_EQ(run.exit_code, 0) << c.march << run.output;
    EXPECT_EQ(ReadTestFile(out).size(), c.size) << c.march;
  }
}

TEST(ResizeTool, AcceptedCommandLinesAndTheirWarnings) {
  ScopedTempDir dir;
  const std::string gray = WriteImage(dir, "gray.bin", 64 * 64);
  const std::string nv12 = WriteImage(dir, "nv12.bin", 64 * 64 + 64 * 32);
  // 4 rows of 60 at a stride of 64: 4 x 64 bytes as gray, and 64 x 2 more as NV12.
  const std::string strided = WriteImage(dir, "strided.bin", 4 * 64 + 64 * 2);
  const std::string out = dir.File("out.bin");
  // A null warning means that the output must hold no warning at all. The cases also show that the
  // last of two --dst-size options wins, that a ROI may start at negative coordinates, and that
  // the strided file of 4 * 64 + 2 * 64 = 384 bytes is taken as NV12, giving 3 * 8 * 8 bytes.
  const struct {
    std::vector<std::string> args;
    size_t size;
    const char* warning;
  } cases[] = {
      // The resizer of the first generation always writes NV12: the option changes nothing.
      {{"--march", "velna", "--src-size", "64x64", "--dst-size", "33x35", "--src-file", nv12, "--compatible-nv12"},
       33 * 35 + 2 * 17 * 18,
       "WARNING: compatible-nv12 has no effect on current march.\n"},
      {{"--march", "velna", "--src-size", "64x64", "--dst-size", "8x8", "--dst-size", "33x35", "--src-file", gray},
       33 * 35,
       "WARNING: specify --dst-size multi times, use \"dst-size=33x35\"\n"},
      {{"--march", "velna", "--src-size", "64x64", "--dst-size", "32x32", "--roi-coord", "-8x-16", "--roi-size",
        "32x32", "--src-file", gray},
       32 * 32,
       nullptr},
      {{"--march", "doraq", "--src-size", "4x60", "--dst-size", "8x8", "--src-stride", "64", "--src-file", strided},
       3 * 8 * 8,
       nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--dst-file", out});
    const ChildResult run = RunTool(args);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(ReadTestFile(out).size(), c.size) << run.output;
    if (c.warning != nullptr) {
      // Exactly one occurrence is asked for, so a warning printed twice fails too.
      EXPECT_EQ(CountOccurrences(run.output, c.warning), 1) << run.output;
    } else {
      EXPECT_EQ(run.output.find("WARNING: "), std::string::npos) << run.output;
    }
  }
  // Help without arguments or on request, with status 0.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
    const ChildResult help = RunTool(args);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.output.find("--dst-size"), std::string::npos) << help.output;
  }
}

TEST(ResizeTool, Refusals) {
  ScopedTempDir dir;
  const std::string image = WriteImage(dir, "img.bin", 64 * 64);
  const std::string out = dir.File("out.bin");
  // A 4 GiB gray image without disk blocks behind it.
  const std::string huge = dir.File("huge.bin");
  { std::ofstream touch(huge); }
  // Its size equals 65536 * 65536, so the file matches the gray size of that case and the refusal
  // comes from the limit on the input buffer.
  ASSERT_EQ(truncate(huge.c_str(), int64_t{1} << 32), 0);
  const auto args = [&](std::vector<std::string> more) {
    std::vector<std::string> all = {"--march", "velna"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::vector<std::string> files = {"--src-file", image, "--dst-file", out};
  // Appends the valid file options after the case's own arguments, so that only the option under
  // test is at fault. Cases about the files or the march spell out their arguments instead.
  const auto with_files = [&](std::vector<std::string> more) {
    more.insert(more.end(), files.begin(), files.end());
    return args(more);
  };
  // Several values sit right at a limit. The stride 4294967360 is 2^32 + 64 and would pass as 64
  // if it were cut to 32 bits. The ROI coordinate 8388608 is 2^23, which with 8 fraction bits
  // becomes 2^31, one past the signed range. In the case after it, 2 + 2147483647 leaves that
  // range before any scaling.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {with_files({"--src-size", "0x64", "--dst-size", "32x32"}), "ERROR: Except positive size 0x64\n"},
      {with_files({"--src-size", "64x64", "--dst-size", "32x0"}), "ERROR: Except positive size 32x0\n"},
      {with_files({"--src-size", "64x64", "--dst-size", "1x32"}), "ERROR: Except dst-size above 1, but 1x32\n"},
      {with_files({"--src-size", "64x64", "--dst-size", "32x32", "--roi-size", "0x16"}),
       "ERROR: Except positive roi size 0x16\n"},
      {with_files({"--src-size", "64x64", "--dst-size", "32x32", "--src-stride", "4294967360"}),
       "ERROR: invalid src-stride 4294967360, which does not fit in 32 bits\n"},
      {with_files({"--src-size", "64x64", "--dst-size", "32x32", "--src-stride", "abc"}),
       "ERROR: invalid src-stride abc, which is not an integer\n"},
      {with_files({"--src-size", "64x64", "--dst-size", "32x32", "--src-stride", "60"}),
       "ERROR: Image width should be less or equal to image stride, but 64 and 60\n"},
      {with_files({"--src-size", "64x48", "--dst-size", "32x32"}),
       "ERROR: Expect the file size of the image without stride to be 3072 for gray image, or 4608 for NV12 "
       "image, but 4096\n"},
      {with_files({"--src-size", "64x64", "--dst-size", "32x32", "--roi-coord", "8"}),
       "ERROR: Expect \"8\" to be two numbers separated by x\n"},
      {args({"--src-size", "65536x65536", "--dst-size", "32x32", "--src-file", huge, "--dst-file", out}),
       "ERROR: Expect the input buffer of the image to be less than 4294967296 bytes, but it needs 4294967296\n"},
      {with_files({"--src-size", "64x64", "--dst-size", "32x32", "--roi-coord", "8388608x0"}),
       "ERROR: Except a roi inside 32-bit fixed-point coordinates, but 8388608x0 and 64x64\n"},
      {with_files({"--src-size", "64x64", "--dst-size", "32x32", "--roi-coord", "2x0", "--roi-size", "2147483647x8"}),
       "ERROR: Except a roi inside 32-bit fixed-point coordinates, but 2x0 and 2147483647x8\n"},
      {args({"--src-size", "64x64", "--dst-size", "32x32", "--src-file", image}), "ERROR: must specify --dst-file\n"},
      {{"--march", "nope", "--src-size", "1x1", "--dst-size", "2x2", "--src-file", "a", "--dst-file", "b"},
       "ERROR: nope is not supported.\n"},
      {with_files({"--src-size", "64x64", "--dst-size", "32x32", "extra"}), "ERROR: invalid option : \"extra\"\n"},
  };
  for (const auto& c : cases) {
    const ChildResult run = RunTool(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.message;
    // The message is searched for anywhere in the output, since other text may surround it.
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

// One 4x5 NV12 image written at a given stride: the Y rows, then two UV rows of six bytes, each
// row followed by zeros up to the stride (rounded up to even for the UV rows).
std::string StridedNv12(uint32_t stride) {
  // A UV row holds pairs of bytes, so an odd stride is rounded up: 5 and 6 both give 6. The two
  // files therefore differ only in the Y padding, with 4 * 5 + 12 = 32 and 4 * 6 + 12 = 36 bytes.
  const uint32_t uv_pitch = (stride + 1) / 2 * 2;
  std::string bytes(4 * stride + 2 * uv_pitch, '\0');
  for (uint32_t r = 0; r < 4; ++r) {
    // The largest value is 16 + 120 + 36 = 172, so no sample wraps and the rows stay distinct.
    for (uint32_t c = 0; c < 5; ++c) bytes[r * stride + c] = static_cast<char>(16 + 40 * r + 9 * c);
  }
  // Five columns need three chroma pairs. The first bytes of the pairs stay far from the second
  // ones, so reading a row one byte off swaps them and changes the output visibly.
  const char uv[2][6] = {{10, char(200), 11, char(201), 12, char(202)}, {60, 100, 61, 101, 62, 102}};
  for (uint32_t r = 0; r < 2; ++r) std::copy_n(uv[r], 6, bytes.begin() + 4 * stride + r * uv_pitch);
  return bytes;
}

TEST(ResizeTool, OddStrideGivesTheImageOfAnEvenOne) {
  ScopedTempDir dir;
  for (const char* march : {"velna", "velna2", "doraq"}) {
    std::string outputs[2];
    for (const uint32_t stride : {5u, 6u}) {
      const std::string in = dir.File("in.bin");
      const std::string out = dir.File("out" + std::to_string(stride) + ".bin");
      WriteTestFile(in, StridedNv12(stride));
      const ChildResult run = RunTool({"--march", march, "--src-size", "4x5", "--dst-size", "8x8", "--src-stride",
                                       std::to_string(stride), "--src-file", in, "--dst-file", out});
      ASSERT_EQ(run.exit_code, 0) << march << run.output;
      outputs[stride - 5] = ReadTestFile(out);
    }
    // Two empty outputs would compare equal, so this guards the comparison below.
    EXPECT_FALSE(outputs[0].empty());
    // The chroma rows of the odd stride are read where they lie, not one byte early per row.
    EXPECT_EQ(outputs[0], outputs[1]) << march;
  }
}

// The gray size 3369774176 * 3649452082 still fits in 64 bits; only the added half for UV goes
// past them. The reader has to notice this and print the full sum, while a wrapped sum of 32 would
// accept the file. The width plays no part in the size, because stride_given makes the stride the
// row length.
TEST(ResizeTool, NV12SizePastSixtyFourBitsMatchesNoFile) {
  ScopedTempDir dir;
  // 1.5 x 3369774176 x 3649452082 is 2^64 + 32: wrapped, it would be the size of this file.
  const std::string path = WriteImage(dir, "small.bin", 32);
  ResizeRequest request;
  request.src_height = 3369774176u;
  request.src_width = 16;
  request.stride = 3649452082u;
  request.stride_given = true;
  EXPECT_EXIT(ReadResizeInput(path, request), testing::ExitedWithCode(2),
              "ERROR: Expect the file size of the image with stride to be 12297829382473034432 for gray image, or "
              "18446744073709551648 for NV12 image, but 32\n");
}

}  // namespace
}  // namespace qxdk
