// The test SRAM model on the first generation: where the elements of its layouts lie (block
// order by the layout's order type, bytes in a block in the order of the layout's name), its
// copy mode, and the ROI resize with whole-pixel starts and steps against a reference loop.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/sram_range.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "testsupport/sram_model.h"

namespace qxdk::testing {
namespace {

Roi Whole(const Tensor& t) { return Roi(T4<int32_t>(0, 0, 0, 0), t.GetRealDim()); }

uint64_t PositionAddress(const MarchConfig& march, const SramPosition& p) {
  return (static_cast<uint64_t>(p.slice_id) * march.slice_height + static_cast<uint64_t>(p.slice_offset)) *
         march.slice_word;
}

struct LayoutCase {
  const char* name;
  uint32_t layout;
  uint32_t element_type;
  T4<uint32_t> dims;
  /// Element coordinates and their byte distance from element 0: inside the first block (slices
  /// of the group and bytes in a word), then in the next block along each axis (rows).
  struct Offset {
    T4<int32_t> coord;
    uint32_t slices, bytes, rows;
  };
  std::vector<Offset> offsets;
};

std::vector<LayoutCase> LayoutCases() {
  return {
      // Eight columns of four channels, a column to a word; blocks w, then c, then h (NHCW).
      {"NHCW_8W4C int8",
       LAYOUT_NHCW_8W4C,
       ELEMENT_TYPE_INT8,
       {1, 2, 16, 8},
       {{{0, 0, 0, 3}, 0, 3, 0},
        {{0, 0, 5, 2}, 5, 2, 0},
        {{0, 0, 8, 0}, 0, 0, 1},
        {{0, 0, 0, 4}, 0, 0, 2},
        {{0, 1, 0, 0}, 0, 0, 4}}},
      // A 2-byte block takes two rows: columns 0 to 3 in the first, 4 to 7 in the second.
      {"NHCW_8W4C int16",
       LAYOUT_NHCW_8W4C,
       ELEMENT_TYPE_INT16,
       {1, 1, 8, 4},
       {{{0, 0, 0, 1}, 0, 2, 0}, {{0, 0, 1, 0}, 2, 0, 0}, {{0, 0, 4, 0}, 0, 0, 1}}},
      // 32 channels of one pixel; blocks c, then w, then h (NHWC).
      {"NHWC_32C int8",
       LAYOUT_NHWC_32C,
       ELEMENT_TYPE_INT8,
       {1, 2, 3, 64},
       {{{0, 0, 0, 5}, 1, 1, 0}, {{0, 0, 0, 32}, 0, 0, 1}, {{0, 0, 1, 0}, 0, 0, 2}, {{0, 1, 0, 0}, 0, 0, 6}}},
      // Eight 4-byte channels, one to a word; blocks w, then h, then c (NCHW).
      {"NCHW_8C int32",
       LAYOUT_NCHW_8C,
       ELEMENT_TYPE_INT32,
       {1, 2, 3, 16},
       {{{0, 0, 0, 3}, 3, 0, 0}, {{0, 0, 1, 0}, 0, 0, 1}, {{0, 1, 0, 0}, 0, 0, 3}, {{0, 0, 0, 8}, 0, 0, 6}}},
      {"NCHW_8W int32",
       LAYOUT_NCHW_8W,
       ELEMENT_TYPE_INT32,
       {1, 2, 16, 2},
       {{{0, 0, 6, 0}, 6, 0, 0}, {{0, 0, 8, 0}, 0, 0, 1}, {{0, 1, 0, 0}, 0, 0, 2}, {{0, 0, 0, 1}, 0, 0, 4}}},
      {"NCHW_32W int8",
       LAYOUT_NCHW_32W,
       ELEMENT_TYPE_INT8,
       {1, 2, 40, 2},
       {{{0, 0, 6, 0}, 1, 2, 0}, {{0, 0, 32, 0}, 0, 0, 1}, {{0, 1, 0, 0}, 0, 0, 2}, {{0, 0, 0, 1}, 0, 0, 4}}},
      // 32 columns of two channels: two columns to a word, columns 16 to 31 in slices 8 to 15.
      {"NHWC_32W2C int8",
       LAYOUT_NHWC_32W2C,
       ELEMENT_TYPE_INT8,
       {1, 2, 40, 2},
       {{{0, 0, 1, 1}, 0, 3, 0}, {{0, 0, 16, 0}, 8, 0, 0}, {{0, 0, 32, 0}, 0, 0, 1}, {{0, 1, 0, 0}, 0, 0, 2}}},
      // Sixteen batch items of one byte in a 4-slice row, four to a word; blocks along n only.
      {"NCHW_16N int8",
       LAYOUT_NCHW_16N,
       ELEMENT_TYPE_INT8,
       {40, 1, 1, 1},
       {{{5, 0, 0, 0}, 1, 1, 0}, {{15, 0, 0, 0}, 3, 3, 0}, {{16, 0, 0, 0}, 0, 0, 1}, {{33, 0, 0, 0}, 0, 1, 2}}},
  };
}

TEST(SramModelFirstGenerationTest, ElementsLieInTheOrderOfTheLayoutsNameAndBlocksInItsOrderType) {
  for (const uint32_t code : {kMarchQ7, kMarchQ7A}) {
    const auto march = MakeMarchConfig(code);
    for (const LayoutCase& s : LayoutCases()) {
      const std::string label = std::string(code == kMarchQ7 ? "Q7 " : "Q7A ") + s.name;
      SramModel model(*march);
      auto t = MakeSramTensor("t", s.dims, s.layout, s.element_type);
      model.Place(*t, 16, 100);
      const uint64_t start = model.ElementAddress(*t, {0, 0, 0, 0});
      ASSERT_EQ(start, PositionAddress(*march, t->sram_position)) << label;
      const uint64_t slice = static_cast<uint64_t>(march->slice_height) * march->slice_word;
      for (const auto& o : s.offsets) {
        EXPECT_EQ(model.ElementAddress(*t, o.coord), start + o.slices * slice + o.bytes + o.rows * march->slice_word)
            << label << " at " << o.coord.ToString(true);
        // Every block starts where the library's positions say.
        const T4<uint32_t> block = GetLayoutBlockShape(s.layout);
        const T4<int32_t> aligned = o.coord.AlignFloor(block);
        const T4<uint32_t> first(aligned.n, aligned.h, aligned.w, aligned.c);
        EXPECT_EQ(model.ElementAddress(*t, aligned),
                  PositionAddress(*march, GetSramPositionOfCoord(*t, *march, first, nullptr)))
            << label << " block of " << o.coord.ToString(true);
      }

      // Every element has bytes of its own inside SRAM, and what is written reads back.
      const std::vector<uint64_t> bytes = model.RegionAddresses(*t, Whole(*t));
      EXPECT_EQ(bytes.size(), t->GetRealDim().reduceMultiply() * t->GetElementByteSize()) << label;
      EXPECT_LT(bytes.back(), model.bytes().size()) << label;
      const std::vector<int64_t> values = Iota(t->GetRealDim().reduceMultiply(), s.element_type);
      model.Write(*t, values);
      EXPECT_EQ(model.Read(*t), values) << label;
    }
  }
}

TEST(SramModelFirstGenerationTest, AnotherLayoutOfTheSameBytesReadsThemInItsOwnOrder) {
  // One NHWC_32C block of int8 is one 8W4C block: channel c of the pixel is column c / 4,
  // channel c mod 4 of it, which is how the first generation's reorders view their storage.
  const auto march = MakeMarchConfig(kMarchQ7);
  SramModel model(*march);
  auto c32 = MakeSramTensor("c32", {1, 1, 1, 32}, LAYOUT_NHWC_32C);
  model.Place(*c32);
  const std::vector<int64_t> values = Iota(32);
  model.Write(*c32, values);
  auto w8 = MakeSramTensor("w8", {1, 1, 8, 4}, LAYOUT_NHCW_8W4C);
  w8->sram_range = c32->sram_range;
  w8->sram_position = c32->sram_position;
  EXPECT_EQ(model.Read(*w8), values);
}

TEST(SramModelFirstGenerationTest, SliceFillCopiesInTheFirstGenerationsCopyMode) {
  const auto march = MakeMarchConfig(kMarchQ7A);
  SramModel model(*march, 0x11);
  auto in = MakeSramTensor("in", {1, 3, 20, 8}, LAYOUT_NHCW_8W4C);
  auto out = MakeSramTensor("out", {1, 3, 10, 8}, LAYOUT_NHCW_8W4C);
  model.Place(*in);
  model.Place(*out);
  const std::vector<int64_t> values = Iota(in->GetRealDim().reduceMultiply());
  model.Write(*in, values);
  const std::vector<int64_t> old_out = model.Read(*out);
  auto fill = MakeSliceFillInst("fill", {in}, {out}, {0, 0, 1, 0}, {1, 3, 20, 8}, {1, 1, 2, 1}, {0, 0, 0, 0},
                                {1, 3, 10, 8}, {1, 1, 1, 1});
  fill->work_mode_ = 3;
  model.Run(*fill);
  std::vector<int64_t> want = old_out;
  for (int32_t h = 0; h < 3; ++h)
    for (int32_t w = 0; w < 10; ++w)
      for (int32_t c = 0; c < 8; ++c) {
        want[ElementIndex(out->GetRealDim(), {0, h, w, c})] =
            values[ElementIndex(in->GetRealDim(), {0, h, 1 + 2 * w, c})];
      }
  EXPECT_EQ(model.Read(*out), want);

  fill->work_mode_ = 6;
  const std::vector<uint8_t> before = model.bytes();
  EXPECT_NONFATAL_FAILURE(model.Run(*fill), "work mode 6 is not the copy mode of the first generation");
  EXPECT_TRUE(model.ChangedSince(before).empty());
}

// out[n, h, w, c] = in[n, start h + h x step h, start w + w x step w, c], a read before the first
// `size` rows and columns taking the first of them and a read past them 0.
std::vector<int64_t> ReferenceResize(const std::vector<int64_t>& in, const T4<uint32_t>& in_dims,
                                     std::vector<int64_t> out, const T4<uint32_t>& out_dims, const Roi& written,
                                     const int32_t start[2], const int32_t step[2], const int32_t size[2]) {
  const auto clamp = [](int32_t x, int32_t n) { return std::min(std::max(x, 0), n - 1); };
  for (int32_t n = written.coord.n; n < written.OuterEndCoord().n; ++n)
    for (int32_t h = written.coord.h; h < written.OuterEndCoord().h; ++h)
      for (int32_t w = written.coord.w; w < written.OuterEndCoord().w; ++w)
        for (int32_t c = written.coord.c; c < written.OuterEndCoord().c; ++c) {
          const int32_t row = start[0] + h * step[0];
          const int32_t column = start[1] + w * step[1];
          const T4<int32_t> from(n, clamp(row, size[0]), clamp(column, size[1]), c);
          const bool past = row >= size[0] || column >= size[1];
          out[ElementIndex(out_dims, {n, h, w, c})] = past ? 0 : in[ElementIndex(in_dims, from)];
        }
  return out;
}

TEST(SramModelFirstGenerationTest, RoiResizeWithWholePixelStepsPicksWhatAReferenceLoopPicks) {
  struct Case {
    const char* name;
    int32_t start[2], step[2], size[2];
    int32_t pad_mode;
    Roi written;  ///< empty: the whole output
  };
  const Case kCases[] = {
      // Every fourth column from column 3, as a reorder's pick gathers a column of every block.
      {"a pick", {0, 3}, {1, 4}, {4, 40}, 0, Roi()},
      {"rows and columns two apart", {1, 0}, {2, 2}, {4, 40}, 0, Roi({0, 0, 2, 4}, {2, 1, 6, 4})},
      // A region read of 3 x 6: rows past the third and columns past the sixth read 0.
      {"past the region's edge", {1, 2}, {1, 1}, {3, 6}, 1, Roi()},
      {"a step of 0 repeats the start", {2, 5}, {0, 0}, {4, 40}, 0, Roi()},
  };
  for (const uint32_t bits : {0u, 8u}) {
    for (const Case& c : kCases) {
      const std::string label = std::string(c.name) + ", " + std::to_string(bits) + " fraction bits";
      const auto march = MakeMarchConfig(kMarchQ7);
      SramModel model(*march, 0x77);
      auto in = MakeSramTensor("in", {2, 4, 40, 8}, LAYOUT_NHCW_8W4C);
      auto out = MakeSramTensor("out", {2, 3, 10, 8}, LAYOUT_NHCW_8W4C);
      model.Place(*in);
      model.Place(*out);
      const std::vector<int64_t> values = Iota(in->GetRealDim().reduceMultiply());
      model.Write(*in, values);
      std::vector<int64_t> old_out(out->GetRealDim().reduceMultiply());
      for (size_t i = 0; i < old_out.size(); ++i) old_out[i] = -static_cast<int64_t>(i % 100);
      model.Write(*out, old_out);
      const int32_t one = 1 << bits;
      auto resize = std::make_shared<RoiResizeInst>(
          "resize", in, out, HwPair<int32_t>{c.start[0] * one, c.start[1] * one}, HwPair<int32_t>{c.size[0], c.size[1]},
          HwPair<int32_t>{c.step[0] * one, c.step[1] * one},
          HwPair<int32_t>{static_cast<int32_t>(bits), static_cast<int32_t>(bits)}, c.pad_mode, 1);
      if (!c.written.Empty()) resize->SetOutputWrittenRoi(c.written);
      const Roi written = c.written.Empty() ? Whole(*out) : c.written;
      const std::vector<int64_t> want =
          ReferenceResize(values, in->GetRealDim(), old_out, out->GetRealDim(), written, c.start, c.step, c.size);

      const std::vector<uint8_t> before = model.bytes();
      model.Run(*resize);
      EXPECT_EQ(model.Read(*out), want) << label;
      // Only bytes of the written region change.
      const std::vector<uint64_t> written_bytes = model.RegionAddresses(*out, written);
      for (const uint64_t changed : model.ChangedSince(before)) {
        EXPECT_TRUE(std::binary_search(written_bytes.begin(), written_bytes.end(), changed)) << label;
      }
    }
  }
}

TEST(SramModelFirstGenerationTest, WhatItCannotOrMustNotCarryOutFailsTheTestAndWritesNothing) {
  const auto march = MakeMarchConfig(kMarchQ7);
  SramModel model(*march);
  auto in = MakeSramTensor("in", {1, 2, 16, 8}, LAYOUT_NHCW_8W4C);
  auto out = MakeSramTensor("out", {1, 2, 8, 8}, LAYOUT_NHCW_8W4C);
  auto wide = MakeSramTensor("wide", {1, 2, 8, 8}, LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT16);
  model.Place(*in);
  model.Place(*out);
  model.Place(*wide);
  model.Write(*in, Iota(256));
  const auto resize = [&](const std::shared_ptr<Tensor>& from, const std::shared_ptr<Tensor>& to, HwPair<int32_t> start,
                          HwPair<int32_t> step, int32_t pad_mode) {
    return std::make_shared<RoiResizeInst>("r", from, to, start, HwPair<int32_t>{2, 16}, step, HwPair<int32_t>{8, 8},
                                           pad_mode, 1);
  };
  auto calibrated = resize(in, out, {0, 0}, {256, 512}, 0);
  calibrated->calibrate_step_block_size_ = 16;
  auto offset_view = in->CreateChild(Roi({0, 0, 8, 0}, {1, 2, 8, 8}));

  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    const char* message;
  };
  const Case kCases[] = {
      {"a step between pixels", resize(in, out, {0, 0}, {256, 384}, 0), "not whole pixels"},
      {"a start between pixels", resize(in, out, {0, 128}, {256, 512}, 0), "not whole pixels"},
      {"a negative step", resize(in, out, {0, 0}, {256, -256}, 0), "a step is negative"},
      {"calibrated steps", calibrated, "the model runs no calibrated steps"},
      {"pad mode 0 past the region", resize(in, out, {0, 4 * 256}, {256, 512}, 0),
       "reads outside the region read with pad mode 0"},
      {"pad mode 2", resize(in, out, {0, 0}, {256, 512}, 2), "pad mode 2 is neither 0 nor 1"},
      {"two element types", resize(in, wide, {0, 0}, {256, 512}, 0), "element types differ"},
      {"a view inside its root", resize(offset_view, out, {0, 0}, {256, 256}, 0), "away from its root's origin"},
      {"a region past the input",
       std::make_shared<RoiResizeInst>("r", in, out, HwPair<int32_t>{0, 0}, HwPair<int32_t>{2, 17},
                                       HwPair<int32_t>{256, 256}, HwPair<int32_t>{8, 8}, 1, 1),
       "does not lie inside the input's real extent"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> before = model.bytes();
    EXPECT_NONFATAL_FAILURE(model.Run(*c.inst), c.message);
    EXPECT_TRUE(model.ChangedSince(before).empty()) << c.name;
  }

  // Layouts it does not lay out on the first generation: space-to-depth, one it does not know,
  // and 8-bit NCHW_8C, whose 8-byte block fills no whole row of its group.
  struct Refused {
    uint32_t layout, element_type;
    const char* message;
  };
  const Refused kRefused[] = {
      {LAYOUT_NHCW_8W4C_S2D, ELEMENT_TYPE_INT8, "the model does not lay out NHCW_8W4C_S2D"},
      {LAYOUT_NHWC_NATIVE, ELEMENT_TYPE_INT8, "the model does not lay out NHWC_NATIVE on the first generation"},
      {LAYOUT_NCHW_8C, ELEMENT_TYPE_INT8, "a block does not fill whole rows of its slice group"},
      {LAYOUT_NCHW_32W, ELEMENT_TYPE_INT16, "the first generation has no 2-byte elements in NCHW_32W"},
  };
  for (const Refused& r : kRefused) {
    auto t = MakeSramTensor("t", {1, 1, 16, 16}, r.layout, r.element_type);
    EXPECT_NONFATAL_FAILURE(model.Place(*t), r.message);
    t->sram_range = in->sram_range;
    t->sram_position = in->sram_position;
    EXPECT_NONFATAL_FAILURE(model.Read(*t), r.message);
  }
}

}  // namespace
}  // namespace qxdk::testing
