// The padded NV12 load: for regions inside, beside, above and below a small image, the loads and
// fills that constant and edge padding emit, with their places and shapes, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/base/tests/word_buffer_fixture.h"
#include "runtime/resize/q7_runtime_gen.h"
#include "runtime/resize/tests/q7_stream_reader.h"

namespace qxdk {
namespace {

// Each test calls the padded loader, decodes the words it emitted and compares them with short
// texts, so that a whole instruction stream reads as a list of operations. Operations walks the
// decoded stream and uses PlaceText and ShapeText for the SRAM places and the shapes, and the case
// table holds the expected lists in emission order. The fixture's Load helper empties the buffer
// before every call, so the offsets and counts seen afterwards belong to one call alone. Two
// further tests check the cycle estimate as a sum over the pieces and the regions and modes that
// are refused.
std::string PlaceText(uint32_t slice, uint32_t offset, uint32_t wrap, uint32_t width) {
  std::string s = std::to_string(slice) + ":" + std::to_string(offset);
  if (wrap != 0) s += "+" + std::to_string(wrap);
  if (width != 1) s += "w" + std::to_string(width);
  return s;
}

// The text is (planes, plane pitch, row pitch, width, height). Counts are stored less one in the
// records, so one is added back; for an output the plane count is the fixed text 1. For example
// (1,4,4,32,2) is two rows of 32 pixels with both pitches 4, that is 32 / 8 SRAM units.
std::string ShapeText(const std::vector<uint32_t>& f, bool output) {
  // SetFeature: row pitch, plane pitch, height - 1, width - 1, planes - 1; SetOutput: plane
  // pitch, row pitch, height - 1, width - 1 at fields 6 to 9.
  if (!output) {
    return "(" + std::to_string(f[kInPlanesM1] + 1) + "," + std::to_string(f[kInPlanePitch]) + "," +
           std::to_string(f[kInRowPitch]) + "," + std::to_string(f[kInWidthM1] + 1) + "," +
           std::to_string(f[kInHeightM1] + 1) + ")";
  }
  return "(1," + std::to_string(f[kOutPlanePitch]) + "," + std::to_string(f[kOutRowPitch]) + "," +
         std::to_string(f[kOutWidthM1] + 1) + "," + std::to_string(f[kOutHeightM1] + 1) + ")";
}

// The operations of a padded load, one text each: "src" (the pad source load), "pyr y<> uv<>
// r<rows> b<row bytes> @<place>" and "fill w<step> x<start> m<mode> <place> <shape> -> <place>
// <shape>".
std::vector<std::string> Operations(const std::vector<Q7Word>& w) {
  std::vector<std::string> ops;
  size_t i = 0;
  // A group is recognised by its leading words and then skipped whole: three words for a source
  // load, four for a pyramid load, five for a fill. The closing check word is passed over without
  // being compared. Both load groups begin with a DDR address, so the word kind one or two places
  // later decides between them.
  while (i < w.size()) {
    if (w[i].kind == kQ7SetDdrAddr && i + 1 < w.size() && w[i + 1].kind == kQ7Load) {
      ops.push_back("src");
      i += 3;
    } else if (w[i].kind == kQ7SetDdrAddr && i + 3 < w.size() && w[i + 2].kind == kQ7LoadPyramid) {
      const auto& p = w[i + 2].fields;
      ops.push_back("pyr y" + std::to_string(w[i].fields[kDdrAddr]) + " uv" +
                    std::to_string(w[i + 1].fields[kDdrAddr]) + " r" + std::to_string(p[kPyrRows]) + " b" +
                    std::to_string(p[kPyrRowBytes]) + " @" + PlaceText(p[kPyrSramSliceId], p[kPyrSramOffset], 0, 1));
      i += 4;
    } else if (w[i].kind == kQ7SetFeatureAddr && i + 4 < w.size()) {
      const auto& a = w[i].fields;
      const auto& r = w[i + 3].fields;
      ops.push_back("fill w" + std::to_string(r[kResizeStepW]) + " x" + std::to_string(r[kResizeXFrac]) + " m" +
                    std::to_string(r[kResizeModeFlag] + 1) + " " +
                    PlaceText(a[kInSliceId], a[kInSliceOffset], a[kInSliceWrap], a[kInSliceWidthM1] + 1) + " " +
                    ShapeText(w[i + 1].fields, false) + " -> " +
                    PlaceText(a[kOutSliceId], a[kOutSliceOffset], a[kOutSliceWrap], a[kOutSliceWidthM1] + 1) + " " +
                    ShapeText(w[i + 2].fields, true));
      i += 5;
    } else {
      // A word that starts no known group still yields a text, so an unexpected instruction makes
      // the comparison fail instead of vanishing.
      ops.push_back("?" + std::to_string(w[i].opcode));
      ++i;
    }
  }
  return ops;
}

// The region bounds are inclusive: top -2 to bottom 1 is four rows, left -16 to right 15 is 32
// columns. Negative values lie above or left of the image.
struct Case {
  const char* name;
  uint32_t pad_mode;
  bool is_q7a;
  uint32_t loc_width;
  int32_t top, left, bottom, right;
  std::vector<std::string> ops;
};

class Q7Nv12PadTest : public WordBufferTest {
 protected:
  int32_t Load(uint32_t pad_mode, bool is_q7a, uint32_t loc_width, int32_t top, int32_t left, int32_t bottom,
               int32_t right, uint64_t* cycles) {
    // Without this reset the words of an earlier case would be decoded again in front of the new
    // ones.
    buffer_.count = 0;
    // An NV12 image of 4 rows of 32 pixels, stride 32.
    return qxrt_internal_genLoadNV12WithPadInst(&buffer_, 4, 32, 32, top, left, bottom, right,
                                                qxrt_q7_sram_loc_t{0, 0, 8, loc_width, 0}, pad_mode, true, is_q7a,
                                                cycles);
  }
};

// The first case shows how places follow from shapes. Its two rows above the image are one fill of
// 32 pixels at 0:0, using 2 x 4 units, so the next row starts at 0:8. There 16 padded columns take
// two units and the image bytes follow at 0:10. The second image row starts at 0:12 and loads from
// y32, but still from uv0, because two luma rows share one chroma row.
TEST_F(Q7Nv12PadTest, GroupsOfEachCase) {
  const std::string src = "src";
  // Every constant fill reads the same 8 pixels at slice 38 with step 0, so the input position
  // does not advance across the output, however wide it is.
  const std::string zero = "38:0 (1,0,0,8,1)";
  // The two cases of three rows differ in what lies below them. Rows 0 to 2 are loaded as four,
  // since row 3 exists, and the load then fills one row more than was asked. Rows 1 to 3 end at
  // the image's last row, so they become a pair and a single row at y96, which is 3 x 32. In the
  // edge cases a border row or block is loaded first and then stretched: E4 loads the last 16
  // bytes at y112, which is 96 + 16, and reads its last 8 pixels from 38:1.
  const std::vector<Case> cases = {
      {"constant: two rows above, 16 columns left",
       0,
       true,
       1,
       -2,
       -16,
       1,
       15,
       {src, "fill w0 x0 m1 " + zero + " -> 0:0 (1,4,4,32,2)", src, "fill w0 x0 m1 " + zero + " -> 0:8 (1,4,4,16,1)",
        "pyr y0 uv0 r1 b16 @0:10", src, "fill w0 x0 m1 " + zero + " -> 0:12 (1,4,4,16,1)", "pyr y32 uv0 r1 b16 @0:14"}},
      {"constant: entirely below", 2, true, 1, 5, 0, 6, 15, {src, "fill w0 x0 m1 " + zero + " -> 0:0 (1,2,2,16,2)"}},
      {"constant: two rows below",
       0,
       false,
       1,
       2,
       0,
       5,
       31,
       {"pyr y64 uv32 r2 b32 @0:0", src, "fill w0 x0 m2 " + zero + " -> 0:8 (1,4,4,32,2)"}},
      {"constant: 16 columns right",
       0,
       true,
       1,
       0,
       16,
       0,
       47,
       {"pyr y16 uv16 r1 b16 @0:0", src, "fill w0 x0 m1 " + zero + " -> 0:2 (1,4,4,16,1)"}},
      {"constant: three rows ending at the last row",
       0,
       true,
       1,
       1,
       0,
       3,
       31,
       {"pyr y32 uv0 r2 b32 @0:0", "pyr y96 uv32 r1 b32 @0:8"}},
      {"constant: three rows inside", 0, true, 1, 0, 0, 2, 31, {"pyr y0 uv0 r4 b32 @0:0"}},
      {"E1: below, no left padding",
       1,
       true,
       1,
       5,
       0,
       6,
       15,
       {"pyr y96 uv32 r1 b16 @38:0", "fill w256 x0 m2 38:0 (1,0,2,16,1) -> 0:0 (1,2,2,16,2)"}},
      {"E2: below with left padding",
       1,
       true,
       2,
       5,
       -16,
       5,
       15,
       {"pyr y96 uv32 r1 b16 @0:0", "fill w256 x2047 m2 0:0w2 (1,0,0,1,1) -> 38:0 (1,0,0,16,1)",
        "fill w256 x0 m2 0:0w2 (1,0,2,16,1) -> 38:2 (1,0,2,16,1)",
        "fill w256 x0 m2 38:0 (1,4,4,32,1) -> 0:0w2 (1,4,4,32,1)",
        "fill w256 x0 m2 38:0 (1,4,4,32,1) -> 0:0 (1,4,4,8,1)"}},
      {"E2 on Q7: no narrow fill",
       1,
       false,
       2,
       5,
       -16,
       5,
       15,
       {"pyr y96 uv32 r1 b16 @0:0", "fill w256 x2047 m2 0:0w2 (1,0,0,1,1) -> 38:0 (1,0,0,16,1)",
        "fill w256 x0 m2 0:0w2 (1,0,2,16,1) -> 38:2 (1,0,2,16,1)",
        "fill w256 x0 m2 38:0 (1,4,4,32,1) -> 0:0w2 (1,4,4,32,1)"}},
      {"E3: below and left",
       1,
       true,
       1,
       5,
       -32,
       5,
       -17,
       {"pyr y96 uv32 r1 b16 @38:0", "fill w256 x2047 m2 38:0 (1,0,0,1,1) -> 0:0 (1,2,2,16,1)"}},
      {"E4: below and right",
       1,
       true,
       1,
       5,
       32,
       5,
       47,
       {"pyr y112 uv48 r1 b16 @38:0", "fill w256 x2047 m2 38:1 (1,0,0,8,1) -> 0:0 (1,2,2,16,1)"}},
      {"E5: right of the image, one row above",
       1,
       true,
       1,
       -1,
       32,
       1,
       47,
       {"pyr y16 uv16 r1 b16 @38:0", "fill w256 x2047 m2 38:1 (1,0,0,8,1) -> 0:0 (1,2,2,16,1)",
        "pyr y16 uv16 r1 b16 @38:0", "fill w256 x2047 m2 38:1 (1,0,1,8,1) -> 0:2 (1,0,2,16,1)",
        "pyr y48 uv16 r1 b16 @38:0", "fill w256 x2047 m2 38:1 (1,0,1,8,1) -> 0:4 (1,0,2,16,1)"}},
      {"E6: rows above, no left padding",
       1,
       true,
       1,
       -2,
       0,
       1,
       15,
       {"pyr y0 uv0 r1 b16 @38:0", "fill w256 x0 m2 38:0 (1,0,2,16,1) -> 0:0 (1,2,2,16,2)", "pyr y0 uv0 r2 b16 @0:4"}},
      {"E6: rows above and left padding",
       1,
       true,
       1,
       -1,
       -16,
       0,
       15,
       {"pyr y0 uv0 r1 b16 @0:0", "fill w256 x2047 m2 0:0 (1,0,0,1,1) -> 38:0 (1,0,0,16,1)",
        "fill w256 x0 m2 0:0 (1,0,2,16,1) -> 38:2 (1,0,2,15,1)",
        "fill w256 x0 m2 38:0 (1,4,4,32,1) -> 0:0 (1,4,4,32,1)", "pyr y0 uv0 r1 b16 @38:0",
        "fill w0 x2047 m2 38:0 (1,0,0,1,1) -> 0:4 (1,4,4,16,1)", "pyr y0 uv0 r1 b16 @0:6"}},
      {"E6: above and left of the image",
       1,
       true,
       1,
       -1,
       -32,
       0,
       -17,
       {"pyr y0 uv0 r1 b16 @38:0", "fill w256 x2047 m2 38:0 (1,0,0,1,1) -> 0:0 (1,2,2,16,1)", "pyr y0 uv0 r1 b16 @38:0",
        "fill w0 x2047 m2 38:0 (1,0,0,1,1) -> 0:2 (1,2,2,16,1)"}},
  };
  for (const Case& c : cases) {
    uint64_t cycles = 0;
    // A failed status ends the whole test here, while the two checks below let the remaining cases
    // run.
    ASSERT_EQ(Load(c.pad_mode, c.is_q7a, c.loc_width, c.top, c.left, c.bottom, c.right, &cycles), qxrtSuccess)
        << c.name;
    EXPECT_EQ(Operations(DecodeQ7Stream(buffer_, c.is_q7a)), c.ops) << c.name;
    EXPECT_GT(cycles, 0u) << c.name;
  }
}

// With the numbers filled in: 3 x 211 for the sources, 86 for the wide fill, 2 x 50 for the narrow
// ones and 2 x 339 for the pyramid loads, 1497 in all.
TEST_F(Q7Nv12PadTest, CyclesAreTheSumOfThePieces) {
  uint64_t cycles = 0;
  ASSERT_EQ(Load(0, true, 1, -2, -16, 1, 15, &cycles), qxrtSuccess);
  // Three pad sources (32 / 10 + 208), three fills, two one-row pyramid loads of 16 bytes.
  const uint64_t source = 32 / 10 + 208;
  // The integer divisions must stay in this order to match. For 8 to 32 pixels over 2 rows, base
  // is 2 x 8 = 16, then 16 x 2 + 15 = 47, 47 x 3 / 2 = 70, and 86 with the last 16. Both ratios
  // used here, 0.25 and 0.5, take the branch without the ratio.
  const auto fill = [](uint64_t in_width, uint64_t out_width, uint64_t rows) {
    const float r = static_cast<float>(in_width) / static_cast<float>(out_width);
    const uint64_t base = rows * ((out_width + 3) / 4);
    return (r > 2 ? static_cast<uint64_t>(static_cast<float>(base) * r) + 15 : base * 2 + 15) * 3 / 2 + 16;
  };
  const uint64_t pyramid = 16 * 7 / 10 + 312 + 16;
  EXPECT_EQ(cycles, 3 * source + fill(8, 32, 2) + 2 * fill(8, 16, 1) + 2 * pyramid);
}

TEST_F(Q7Nv12PadTest, Refusals) {
  uint64_t cycles = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Load(0, true, 1, 0, 8, 1, 23, &cycles), qxrtErrorForDeveloper) << "left column not a multiple of 16";
  EXPECT_EQ(Load(0, true, 1, 0, 16, 1, 15, &cycles), qxrtErrorForDeveloper) << "right column left of the left one";
  // Rows 2 to 5 are accepted with constant padding, as the case table shows; only edge padding
  // refuses a region that is partly inside and partly below the image.
  EXPECT_EQ(Load(1, true, 1, 2, 0, 5, 15, &cycles), qxrtErrorForDeveloper) << "edge padding across the bottom edge";
  // Load clears the count at each call, so this speaks for the refusal just before it.
  EXPECT_EQ(buffer_.count, 0u);
  EXPECT_EQ(Load(1, true, 1, 0, 16, 1, 47, &cycles), qxrtErrorForDeveloper) << "edge padding across the right edge";
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  // An unknown mode has its own status and its own log line. The capture was restarted before this
  // call, so the log searched below holds nothing from the earlier refusals.
  EXPECT_EQ(Load(3, true, 1, 0, 0, 1, 15, &cycles), qxrtErrorFunctionNotImplemented);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("roiresize pad mode 3 unsupported.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("qxrtErrorFunctionNotImplemented"), std::string::npos) << "no error trace";
}

}  // namespace
}  // namespace qxdk
