// The second-generation image ROI resize: its checks, its tile-row search, and the words of its
// tiles and column chunks (loads, DSU parts, stores) for ROIs inside and around the source.
#include "runtime/resize/image_roi_resize_v31.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/current_march.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"
#include "runtime/resize/v31_emission.h"

namespace qxdk {
namespace {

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
    for (const std::string& m : c.messages) EXPECT_NE(errors.find(m), std::string::npos) << c.name << errors;
    if (c.status == qxrtSuccess) {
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
  ASSERT_EQ(tried, 4u);
  EXPECT_EQ(std::vector<uint32_t>(candidates, candidates + 4), (std::vector<uint32_t>{3, 5, 4, 4}));
  // A budget for every row: the rows are those of the candidate before the last fitting one.
  search.geometry[2] = 1000;
  search.dest_h = 64;
  const uint32_t rows = qxrtInternalSearchTileRowsV31(search, &units, candidates, 8, &tried);
  EXPECT_EQ(rows % 2, 0u);
  EXPECT_GT(rows, 0u);
  EXPECT_LE(rows, 64u);
}

// ---- Generation ----

uint64_t Bits(uint64_t word, int from, int to) { return (word >> from) & ((uint64_t{1} << (to - from + 1)) - 1); }

// One resize request: an NV12 image 64 x 64 (stride 64), a 32 x 32 ROI at row 8, column 16,
// resized to 16 x 16 with an output pitch of 32 at offset 0x100.
struct Request {
  uint32_t dest_h = 16, dest_w = 16, pitch = 32, source_h = 64;
  qxrt_roi_t roi{{0, 8, 16, 0}, {1, 32, 32, 0}};
  uint32_t source_w = 64, stride = 64, kind = 1, uv_register = 4;
  uint64_t output_offset = 0x100;
  uint32_t pad_mode = 0, three_channel = 1, pad_y = 0, pad_u = 128, bit32 = 1, keep_ratio = 0;
};

class ImageRoiResizeGenerationTest : public DeviceMemoryTest {
 protected:
  void SetUp() override {
    DeviceMemoryTest::SetUp();
    saved_march_ = qxrtInternalGetCurrentMarch();
    qxrtInternalSetMarchMayCheck(QXRT_MARCH_V31, 0);
    ASSERT_EQ(qxrtInternalVectorInit(&buffer_, 8, 0), qxrtSuccess);
  }
  void TearDown() override {
    qxrtInternalArrayRelease(&buffer_);
    __atomic_store_n(&g_qxrt_global_config.march, saved_march_, __ATOMIC_SEQ_CST);
    DeviceMemoryTest::TearDown();
  }
  int32_t Generate(const Request& r) {
    buffer_.count = 0;
    cycles_ = 77;
    ::testing::internal::CaptureStderr();
    const int32_t status = qxrt_process_genImageRoiresizeInstV31(
        &buffer_, &cycles_, r.dest_h, r.dest_w, r.pitch, r.source_h, r.roi, r.source_w, r.stride, r.kind, r.uv_register,
        r.output_offset, r.pad_mode, r.three_channel, r.pad_y, r.pad_u, r.bit32, r.keep_ratio);
    errors_ = ::testing::internal::GetCapturedStderr();
    return status;
  }
  std::vector<uint64_t> Words() const {
    const auto* words = static_cast<const uint64_t*>(buffer_.data);
    return std::vector<uint64_t>(words, words + buffer_.count);
  }
  // The positions of the words whose low 12 bits are `code`.
  std::vector<size_t> Find(uint64_t code) const {
    std::vector<size_t> at;
    const std::vector<uint64_t> w = Words();
    for (size_t i = 0; i < w.size(); ++i) {
      if ((w[i] & 0xFFF) == code) at.push_back(i);
    }
    return at;
  }
  // The first word of `code`; 0 with a failure when there is none.
  uint64_t At(uint64_t code) const {
    const std::vector<size_t> at = Find(code);
    if (at.empty()) {
      ADD_FAILURE() << "no word " << std::hex << code;
      return 0;
    }
    return Words()[at[0]];
  }
  qxrt_vector_t buffer_{};
  uint64_t cycles_ = 0;
  std::string errors_;
  uint32_t saved_march_ = 0;
};

TEST_F(ImageRoiResizeGenerationTest, OneTileOfOneChunk) {
  // step 135441 (2.07 pixels) both ways; source rows 8 to 41 (17 pairs), columns 16 to 48 (one
  // granule of 32); one tile of 16 rows; the output follows the input's one bank.
  ASSERT_EQ(Generate(Request{}), qxrtSuccess) << errors_;
  const uint64_t one = 1;
  const std::vector<uint64_t> expected = {
      // load of the Y and UV rows
      0xF005,
      0x015 | one << 47 | one << 62,
      0x025 | 32u << 12 | uint64_t{31} << 28 | uint64_t{2} << 44,
      0x105 | uint64_t{16} << 28 | uint64_t{31} << 59,
      0x115 | 1u << 12 | one << 28,
      0x125 | 15u << 12 | uint64_t{15} << 44,
      0x135 | 4u << 12,
      0x155 | 3u << 12 | 33u << 16 | uint64_t{2} << 45 | uint64_t{5} << 60,
      0x965 | 4u << 12 | 17u << 16 | one << 45 | uint64_t{3} << 61,
      0x20000,
      // one DSU group: slot 0 the output at (32, 0), slot 1 the loaded block
      0xF004,
      0x014 | 32u << 12 | uint64_t{8} << 32 | one << 47 | one << 62,
      0x024 | 15u << 12 | uint64_t{15} << 28 | uint64_t{2} << 44,
      0x034 | 1u << 12 | one << 25 | one << 38,
      0x054 | uint64_t{17} << 32 | one << 62,
      0x064 | 32u << 12 | uint64_t{31} << 28 | uint64_t{2} << 44,
      0x074 | 1u << 12 | one << 25 | one << 38,
      0x124,
      0x114 | 0x1111u << 12 | uint64_t{0x1111} << 28 | uint64_t{2} << 44 | uint64_t{2} << 54,
      0x134 | 1u << 11 | 0x80u << 12 | one << 29 | one << 32 | one << 33 | one << 35,
      0x10000,
      // the store of the chunk: 8 row pairs at 0x100 / 16
      0xF006,
      0x056 | 32u << 12 | one << 47 | one << 62,
      0x106 | uint64_t{7} << 44 | uint64_t{31} << 59,
      0x116 | 1u << 12 | one << 28 | one << 44,
      0x126 | 7u << 12 | uint64_t{15} << 44,
      0x136 | 16u << 12,
      0x146,
      0x956 | 1u << 12 | 16u << 16,
      0x40000,
  };
  const std::vector<uint64_t> words = Words();
  ASSERT_EQ(words.size(), expected.size());
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i << std::hex;
  EXPECT_EQ(cycles_, 17u * 16 + 16 * 16 + 8 * 16) << "loaded and stored bytes / 16, written pixels";
}

TEST_F(ImageRoiResizeGenerationTest, TheGranuleOfTheMarch) {
  // On V3E a granule is 16 columns and a bank 16 units: the same request loads two granules and
  // writes its output one bank (16 units) into the SRAM.
  qxrtInternalSetMarchMayCheck(QXRT_MARCH_V3E, 0);
  ASSERT_EQ(Generate(Request{}), qxrtSuccess) << errors_;
  EXPECT_EQ(Bits(At(0x105), 59, 63), 15u) << "the first geometry value less one";
  EXPECT_EQ(Bits(At(0x115), 28, 43), 2u) << "two loaded granules";
  EXPECT_EQ(Bits(At(0x014), 12, 21), 16u) << "the DSU output range";
  EXPECT_EQ(Bits(At(0x116), 28, 43), 1u) << "one output granule";
  EXPECT_EQ(Bits(At(0x136), 12, 37), 16u) << "pitch 32: two granules of 8 units";
  EXPECT_EQ(Bits(At(0x126), 44, 62), 7u) << "one granule of 8 units, less one";
}

TEST_F(ImageRoiResizeGenerationTest, PartsAroundTheSource) {
  // The starts of the DSU groups: (row start, column start, row step, column step, rows, columns)
  // from their start, step and size words.
  struct Group {
    uint64_t start;
    uint32_t row_step, column_step;
    uint64_t rows, columns;
    uint64_t output_high;  // granules into the chunk's output
  };
  auto groups = [&] {
    std::vector<Group> out;
    const std::vector<uint64_t> w = Words();
    for (size_t i : Find(0x124)) {
      const uint64_t step = w[i + 1];
      out.push_back({w[i] & ~uint64_t{0xFFF}, static_cast<uint32_t>(Bits(step, 54, 62) << 16 | Bits(step, 28, 43)),
                     static_cast<uint32_t>(Bits(step, 44, 52) << 16 | Bits(step, 12, 27)), Bits(w[i - 5], 12, 23) + 1,
                     Bits(w[i - 5], 28, 39) + 1, Bits(w[i - 6], 22, 31)});
    }
    return out;
  };
  auto start = [](int64_t row, int64_t column) {
    return V31DsuResizeStartWord(static_cast<uint32_t>(row), static_cast<uint32_t>(column)) & ~uint64_t{0xFFF};
  };
  constexpr int64_t kFar = -0x2000000;
  constexpr uint32_t kStep = 135441;
  {
    // Row -10: a negative row start, rows loaded from 0; no padding part.
    Request r;
    r.roi.coord[1] = -10;
    ASSERT_EQ(Generate(r), qxrtSuccess) << errors_;
    const std::vector<Group> g = groups();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].start, start(-10 * 65536, 0));
    EXPECT_EQ(Bits(At(0x155), 16, 43), 1u) << "column 16 of row 0";
  }
  {
    // Row -520: the first four rows lie at or above -512.0 and form the top part.
    Request r;
    r.roi.coord[1] = -520;
    ASSERT_EQ(Generate(r), qxrtSuccess) << errors_;
    EXPECT_TRUE(Find(0x155).empty()) << "no source row is needed";
    const std::vector<Group> g = groups();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].start, start(kFar, 0));
    EXPECT_EQ(g[0].row_step, 0u);
    EXPECT_EQ(g[0].rows, 4u);
    EXPECT_EQ(g[1].start, start(-520 * 65536 + 4 * kStep, 0));
    EXPECT_EQ(g[1].row_step, kStep);
    EXPECT_EQ(g[1].rows, 12u);
    EXPECT_EQ(g[1].output_high, 2u) << "below the top part's two row pairs";
  }
  {
    // Row and column -520, 64 columns at step 1.0: the four parts; the left 9 columns round up to
    // one granule of 32.
    Request r;
    r.roi = qxrt_roi_t{{0, -520, -520, 0}, {1, 32, 64, 0}};
    r.dest_w = 64;
    r.pitch = 64;
    ASSERT_EQ(Generate(r), qxrtSuccess) << errors_;
    const std::vector<Group> g = groups();
    ASSERT_EQ(g.size(), 4u);
    const int64_t right = (-520 + 32) * int64_t{65536};
    EXPECT_EQ(g[0].start, start(kFar, kFar)) << "corner";
    EXPECT_EQ(g[0].row_step + g[0].column_step, 0u);
    EXPECT_EQ(g[1].start, start(kFar, right)) << "top";
    EXPECT_EQ(g[1].column_step, 65536u);
    EXPECT_EQ(g[2].start, start(-520 * 65536 + 4 * kStep, kFar)) << "left";
    EXPECT_EQ(g[2].column_step, 0u);
    EXPECT_EQ(g[3].start, start(-520 * 65536 + 4 * kStep, right)) << "main";
    const uint64_t kRows[4] = {4, 4, 12, 12};
    const uint64_t kHigh[4] = {0, 1, 4, 5};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(g[i].rows, kRows[i]) << i;
      EXPECT_EQ(g[i].columns, 32u) << i;
      EXPECT_EQ(g[i].output_high, kHigh[i]) << i;
    }
  }
  {
    // Nearest padding, every column right of a source 100 wide: its last 16 columns are loaded and
    // sampled at their border.
    Request r;
    r.source_w = 100;
    r.stride = 112;
    r.roi.coord[2] = 120;
    r.roi.dim[2] = 16;
    r.pad_mode = 1;
    ASSERT_EQ(Generate(r), qxrtSuccess) << errors_;
    const std::vector<uint64_t> w = Words();
    ASSERT_EQ(Find(0x025).size(), 1u);
    EXPECT_EQ(Bits(At(0x025), 28, 39), 15u) << "16 columns";
    EXPECT_EQ(Bits(At(0x155), 16, 43), (96u + 8 * 112) / 16) << "from column 96";
    const std::vector<Group> g = groups();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].start, start(0, 0x1FFFFFF));
    EXPECT_EQ(Bits(At(0x934), 28, 28), 1u) << "the border flag";
  }
  {
    // Nearest padding, every row below the source and every column left of it: the source's last
    // row, as the second row of its pair, and its first 16 columns are loaded.
    Request r;
    r.roi.coord[1] = 100;
    r.roi.coord[2] = -100;
    r.pad_mode = 1;
    ASSERT_EQ(Generate(r), qxrtSuccess) << errors_;
    EXPECT_EQ(Bits(At(0x025), 12, 23), 0u) << "one row";
    EXPECT_EQ(Bits(At(0x025), 28, 39), 15u) << "16 columns";
    EXPECT_EQ(Bits(At(0x125), 12, 24), 0u) << "one row pair from DDR";
    EXPECT_EQ(Bits(At(0x155), 16, 43), 62u * 64 / 16) << "from row 62";
    EXPECT_EQ(Bits(At(0x155), 47, 59), 1u) << "starting at its second row";
  }
}

TEST_F(ImageRoiResizeGenerationTest, ColumnChunksAndTiles) {
  // 4100 columns from a ROI 4096 wide: two chunks of 65 and 64 granules. The second starts at
  // 2080 x 65472 = 2077.97 pixels: 64 granules into the block, 29.97 pixels into the granule.
  Request r;
  r.dest_h = 2;
  r.dest_w = 4100;
  r.pitch = 4128;
  r.source_w = 4096;
  r.stride = 4096;
  r.roi = qxrt_roi_t{{0, 0, 0, 0}, {1, 2, 4096, 0}};
  r.output_offset = 0;
  ASSERT_EQ(Generate(r), qxrtSuccess) << errors_;
  std::vector<uint64_t> w = Words();
  const std::vector<size_t> starts = Find(0x124);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(w[starts[0]] & ~uint64_t{0xFFF}, 0u);
  EXPECT_EQ(w[starts[1]], V31DsuResizeStartWord(0, 2080 * 65472 - 2048 * 65536));
  EXPECT_EQ(Bits(w[starts[1] - 3], 22, 31), 64u) << "the block read is advanced by 64 granules";
  EXPECT_EQ(Bits(w[starts[0] - 5], 28, 39), 2079u);
  EXPECT_EQ(Bits(w[starts[1] - 5], 28, 39), 4100u - 2080 - 1) << "the last chunk takes the rest";
  const std::vector<size_t> stores = Find(0x956);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(Bits(w[stores[0]], 16, 43), 0u);
  EXPECT_EQ(Bits(w[stores[1]], 16, 43), 32u * 8 * 65 / 16) << "one chunk of 65 granules further";

  // 1000 rows of 4096 pixels do not fit one tile: each tile loads its own rows and stores below
  // the rows of the tiles before it.
  r.dest_h = 1000;
  r.dest_w = 4096;
  r.pitch = 4096;
  r.source_h = 1000;
  r.roi = qxrt_roi_t{{0, 0, 0, 0}, {1, 1000, 4096, 0}};
  ASSERT_EQ(Generate(r), qxrtSuccess) << errors_;
  w = Words();
  const std::vector<size_t> loads = Find(0x155);
  const std::vector<size_t> tile_stores = Find(0x956);
  ASSERT_GT(loads.size(), 1u);
  ASSERT_EQ(tile_stores.size(), loads.size()) << "one chunk per tile";
  const uint64_t rows = (Bits(w[tile_stores[0] - 5], 44, 56) + 1) * 2;  // the SRAM size's row pairs
  EXPECT_EQ(Bits(w[tile_stores[1]], 16, 43), rows * 4096 * 4 / 16);
  EXPECT_EQ(Bits(w[loads[1]], 16, 43), rows * 4096 / 16) << "the second tile's first source row";
}

TEST_F(ImageRoiResizeGenerationTest, Refusals) {
  Request r;
  r.dest_w = 1;
  EXPECT_EQ(Generate(r), qxrtErrorInvalidResizerParam);
  EXPECT_EQ(buffer_.count, 0u);
  EXPECT_EQ(cycles_, 0u);
  // 800000 columns: two rows of output alone exceed the SRAM.
  r = Request{};
  r.dest_h = 2;
  r.dest_w = 800000;
  r.pitch = 800000;
  r.roi.dim[1] = 2;
  r.roi.dim[2] = 4096;
  r.source_w = 4096;
  r.stride = 4096;
  EXPECT_EQ(Generate(r), qxrtErrorForDeveloper);
  EXPECT_NE(errors_.find("resize ROI 2x4096@(8x16) from image 64x4096(4096) code gen failed!\n"), std::string::npos)
      << errors_;
  EXPECT_EQ(buffer_.count, 0u);
  // An output offset the stores cannot reach: refused before any tile.
  r = Request{};
  r.output_offset = uint64_t{0x10000000} * 16;
  EXPECT_EQ(Generate(r), qxrtErrorForDeveloper);
  EXPECT_EQ(buffer_.count, 0u);
  r.output_offset = uint64_t{0xFFFFFFF} * 16;  // the one tile's store starts at the last unit
  EXPECT_EQ(Generate(r), qxrtSuccess) << errors_;
  // A row position beyond the 32-bit range.
  r = Request{};
  r.roi.coord[1] = 40000;
  EXPECT_EQ(Generate(r), qxrtErrorNumericOverflow);
  EXPECT_EQ(buffer_.count, 0u);
}

TEST_F(ImageRoiResizeGenerationTest, FeatureMapsAndKeepRatio) {
  // A feature map: three bytes per pixel, one plain load, the UV word naming register 6.
  Request r;
  r.kind = 0;
  r.uv_register = 6;
  r.pad_u = 0;
  r.keep_ratio = 1;
  ASSERT_EQ(Generate(r), qxrtSuccess) << errors_;
  const std::vector<uint64_t> w = Words();
  const uint64_t load = At(0x155);
  EXPECT_EQ(Bits(load, 16, 43), (16u + 8 * 64) * 3 / 16);
  EXPECT_EQ(Bits(load, 45, 46), 3u);
  EXPECT_EQ(Bits(At(0x965), 12, 15), 6u);
  EXPECT_EQ(Bits(At(0x934), 20, 27), 0x80u) << "pad U 0 - 128";
  // Keep ratio: the chunk's output and the tile's input are cleared (two set-constant transforms).
  const std::vector<size_t> clears = Find(0x903);
  ASSERT_EQ(clears.size(), 2u);
  EXPECT_EQ(Bits(w[clears[0]], 12, 15), 3u);
  ASSERT_FALSE(Find(0x956).empty());
  EXPECT_GT(clears[0], Find(0x956)[0]) << "after the store";
}

}  // namespace
}  // namespace qxdk
