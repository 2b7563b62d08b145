// The first generation's reorder to NHCW_16W32C: one fetch per 16-channel block into its half of
// a 32-channel block, the in-place reorder over the output's pseudo views, and its refusals.
#include "march/q7_reorder_16w32c.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "march/tests/q7_placed_tensors.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::kQ7Marches;
using ::qxdk::march_test::MakePlacedQ7Tensor;
using ::qxdk::march_test::RealQ7Config;
using ::qxdk::testing::ElementIndex;
using ::qxdk::testing::Iota;
using ::qxdk::testing::MakeSramTensor;
using ::qxdk::testing::SramModel;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Input and output start in different slices, so an expected position, a pair of slice and row,
// also shows which of the two tensors a view points into.
constexpr uint32_t kInSlice = 0;    // the input's slice group (64 slices)
constexpr uint32_t kOutSlice = 64;  // the output's

// Keeps the tensors next to the instruction so that a test can compare the views it gets with the
// ranges and positions of the originals.
struct Reorder {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<ReorderInst> inst;
};

// Both tensors get the same dimensions and differ only in layout and slice group. Tests that need
// a partial write or extra inputs change the returned instruction before transforming it.
Reorder MakeReorder(const Q7Q7AConfig& config, const T4<uint32_t>& dims) {
  Reorder r;
  r.in = MakePlacedQ7Tensor(config, "in", kTensorFeature, dims, LAYOUT_NHCW_16W16C, kInSlice);
  r.out = MakePlacedQ7Tensor(config, "out", kTensorFeature, dims, LAYOUT_NHCW_16W32C, kOutSlice);
  r.inst = MakeReorderInst("reorder", r.in, r.out);
  return r;
}

TEST(Q7ReorderTo16W32CTest, OneFetchPerSixteenChannelsThenTheReorder) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    Roi written;  ///< empty: the whole output
    std::vector<std::string> fetches;
    std::vector<int32_t> source_rows;  ///< per fetch: row of its input view in the input's group
    std::vector<int32_t> dest_rows;    ///< per fetch: row of its output view in the output's group
    T4<uint32_t> source_real, source_aligned, dest_aligned, pseudo;
    Roi reorder_region;
  };
  // The aligned sizes encode the strides. For 40 channels by 32 pixels the source view treats the
  // two 16-pixel blocks as 32 channels, out of 2 x 48 = 96 in the input. The output view is 16
  // pixels wide in a row of 32, so it writes one half of each 32-channel block and skips the
  // other. Fetch C0 thus fills rows 0 and 2, C16 rows 1 and 3, and C32 starts the second block at
  // row 4.
  const Case kCases[] = {
      {"16 channels: one fetch to the first row of the first block",
       {1, 2, 16, 16},
       {},
       {"move_source_of_reordering_in_C0"},
       {0},
       {0},
       {1, 2, 16, 16},
       {1, 2, 16, 16},
       {1, 2, 32, 16},
       {1, 2, 32, 16},
       {{0, 0, 0, 0}, {1, 2, 32, 16}}},
      {"40 channels: two fetches into the first 32-channel block, one into the second",
       {1, 1, 32, 40},
       {},
       {"move_source_of_reordering_in_C0", "move_source_of_reordering_in_C16", "move_source_of_reordering_in_C32"},
       // The input's 16-channel blocks are two rows apart (two 16-pixel blocks each), the
       // output's 32-channel blocks four (two 16-pixel blocks of two rows).
       {0, 2, 4},
       {0, 1, 4},
       {1, 1, 16, 32},
       {1, 1, 16, 96},
       {1, 1, 32, 64},
       {1, 1, 64, 32},
       {{0, 0, 0, 0}, {1, 1, 64, 32}}},
      {"a region from row 1 starts one row of blocks further on",
       {1, 3, 16, 16},
       {{0, 1, 0, 0}, {1, 2, 16, 16}},
       {"move_source_of_reordering_in_C0"},
       {1},
       {2},
       {1, 2, 16, 16},
       {1, 3, 16, 16},
       {1, 3, 32, 16},
       {1, 3, 32, 16},
       {{0, 1, 0, 0}, {1, 2, 32, 16}}},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + ": " + c.name;
      Reorder r = MakeReorder(config, c.dims);
      if (!c.written.Empty()) r.inst->SetOutputWrittenRoi(c.written);
      const InstList result = config.TransformReorderToNHCW16W32C(r.inst);
      // One fetch per 16 channels, with a partial group counted as a whole one, and the in-place
      // reorder last: 40 channels give 3 + 1 instructions. The reorder must come after the fetches
      // because it works on the data they put in the output.
      ASSERT_EQ(result.size(), c.fetches.size() + 1) << label;
      for (size_t i = 0; i < c.fetches.size(); ++i) {
        const Inst& fetch = *result[i];
        const std::string suffix = "_C" + std::to_string(16 * i);
        EXPECT_EQ(fetch.GetType(), FETCH_ROI) << label;
        EXPECT_EQ(fetch.name, c.fetches[i]) << label;
        const Tensor& a = *fetch.inputs.at(0);
        const Tensor& b = *fetch.outputs.at(0);
        EXPECT_EQ(a.name, "source_of_reordering_in" + suffix) << label;
        EXPECT_EQ(b.name, "dest_of_reordering_out" + suffix) << label;
        // Source and destination views hang off the same root, named after the input, yet they
        // carry different SRAM ranges and aligned sizes. The root supplies the shared layout and
        // alignments; the addresses come from the views themselves.
        ASSERT_EQ(a.GetParent(), b.GetParent()) << label << ": both view one root";
        const Tensor& source = *a.GetParent();
        EXPECT_EQ(source.name, "source_of_reordering_in") << label;
        EXPECT_EQ(source.GetLayout(), LAYOUT_NHCW_16W16C) << label;
        EXPECT_TRUE(source.attributes->stage_flags[kLayoutDetermined]) << label;
        EXPECT_EQ(source.attributes->min_loadstore_alignment, T4<uint32_t>(1, 1, 16, 16)) << label;
        EXPECT_EQ(source.attributes->stage_dim_a, T4<uint32_t>(1, 1, 16, 16)) << label;
        EXPECT_EQ(a.GetRealDim(), c.source_real) << label;
        EXPECT_EQ(a.GetAlignedDim(), c.source_aligned) << label;
        EXPECT_EQ(b.GetRealDim(), c.source_real) << label;
        EXPECT_EQ(b.GetAlignedDim(), c.dest_aligned) << label;
        EXPECT_EQ(a.sram_range, r.in->sram_range) << label;
        EXPECT_EQ(b.sram_range, r.out->sram_range) << label;
        EXPECT_EQ(a.sram_position, SramPosition(kInSlice, c.source_rows[i])) << label << suffix;
        EXPECT_EQ(b.sram_position, SramPosition(kOutSlice, c.dest_rows[i])) << label << suffix;
        // The written region starts at 0 even when the reorder starts at row 1, because the view's
        // SRAM position already includes that offset.
        EXPECT_EQ(fetch.written_roi, Roi({0, 0, 0, 0}, c.source_real)) << label;
      }
      const Inst& reorder = *result.back();
      EXPECT_EQ(reorder.GetType(), REORDER) << label;
      EXPECT_EQ(reorder.name, "reorder_pseudo_tensor_of_out") << label;
      const Tensor& s2d = *reorder.inputs.at(0);
      const Tensor& plain = *reorder.outputs.at(0);
      // Input and output of the reorder cover the same range at the same position, which is what
      // makes it in-place. They are told apart only by their layouts, checked after this loop.
      for (const Tensor* p : {&s2d, &plain}) {
        EXPECT_TRUE(p->IsRoot()) << label;
        EXPECT_EQ(p->name, "pseudo_tensor_of_out") << label;
        // The pseudo tensor describes the output's aligned storage with twice the width and half
        // the channels: 32 pixels by 64 aligned channels become 64 by 32, the same number of
        // elements.
        EXPECT_EQ(p->GetRealDim(), c.pseudo) << label;
        EXPECT_EQ(p->GetAlignedDim(), c.pseudo) << label;
        EXPECT_EQ(p->sram_range, r.out->sram_range) << label;
        EXPECT_EQ(p->sram_position, r.out->sram_position) << label;
        const TensorAttributes& a = *p->attributes;
        EXPECT_EQ(a.min_sram_layout_alignment, T4<uint32_t>(1, 1, 16, 16)) << label;
        EXPECT_EQ(a.min_loadstore_alignment, T4<uint32_t>(1, 1, 32, 16)) << label;
        EXPECT_EQ(a.inplace_alignment, T4<uint32_t>(1, 1, 32, 16)) << label;
        EXPECT_EQ(a.stage_dim_a, T4<uint32_t>(1, 1, 32, 16)) << label;
        EXPECT_TRUE(a.stage_flags[kLayoutDetermined]) << label;
      }
      EXPECT_EQ(s2d.GetLayout(), LAYOUT_NHCW_16W16C_S2D) << label;
      EXPECT_EQ(plain.GetLayout(), LAYOUT_NHCW_16W16C) << label;
      EXPECT_NE(s2d.attributes, plain.attributes) << label << ": each has its own attributes";
      // Unlike the fetches, the reorder works on a view of the entire output, so a start at row 1
      // stays visible in its region.
      EXPECT_EQ(reorder.written_roi, c.reorder_region) << label;
    }
  }
}

TEST(Q7ReorderTo16W32CTest, ReorderRegionDoublesWAndHalvesC) {
  const Q7Q7AConfig& config = RealQ7Config("Q7 ");
  Reorder r = MakeReorder(config, {1, 2, 64, 96});
  // Width: the start 3 doubles to 6, while the size 20 is first rounded up to 32 and then doubled
  // to 64. Channels: the start 32 halves to 16, and the size 40 rounds up to 64 and halves to 32.
  // Only the sizes are rounded.
  EXPECT_EQ(PseudoReorderRegion(*r.out, {{0, 1, 3, 32}, {1, 1, 20, 40}}), Roi({0, 1, 6, 16}, {1, 1, 64, 32}));
  // A child output: the region is taken in the output's own coordinates first.
  std::shared_ptr<Tensor> child = r.out->CreateChild({{0, 0, 16, 32}, {1, 2, 48, 64}});
  // Subtracting the child's offset {0, 0, 16, 32} from {0, 1, 19, 64} leaves {0, 1, 3, 32}, the
  // start used above, so the result has to be the same.
  EXPECT_EQ(PseudoReorderRegion(*child, {{0, 1, 19, 64}, {1, 1, 20, 40}}), Roi({0, 1, 6, 16}, {1, 1, 64, 32}));
}

// The fetches on SRAM bytes. Read through the output's plain 16W16C pseudo view (twice the width,
// half the channels), 32-channel block g of 16-pixel block j holds in its row r the input's
// 16-channel block 2g + r of the same pixels: pseudo pixel (2j + r) x 16 + w % 16, channel
// 16g + c % 16. The fetches copy whole blocks; no other byte changes.
TEST(Q7ReorderTo16W32CBytesTest, FetchesPlaceEachBlockInItsHalfOfAThirtyTwoChannelBlock) {
  struct Case {
    const char* name;
    T4<uint32_t> in_dims;  ///< written whole; the reorder's region follows the output
    T4<uint32_t> out_dims;
    Roi written;  ///< empty: the whole output
  };
  // The fetches copy whole 16 x 16 blocks, so the input must have known values up to the rounded
  // size. That is why the first case gives it 48 channels for an output of 40, and the second 32
  // pixels for 20.
  const Case kCases[] = {
      {"40 channels over two 16-pixel blocks", {1, 2, 32, 48}, {1, 2, 32, 40}, {}},
      {"16 channels, 20 pixels", {1, 1, 32, 16}, {1, 1, 20, 16}, {}},
      {"rows 1 and 2 of three, 64 channels", {2, 3, 16, 64}, {2, 3, 16, 64}, {{1, 1, 0, 0}, {1, 2, 16, 64}}},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + ": " + c.name;
      SramModel model(config, 0xA5);
      std::shared_ptr<Tensor> in = MakeSramTensor("in", c.in_dims, LAYOUT_NHCW_16W16C);
      std::shared_ptr<Tensor> out = MakeSramTensor("out", c.out_dims, LAYOUT_NHCW_16W32C);
      model.Place(*in);
      model.Place(*out);
      const std::vector<int64_t> values = Iota(c.in_dims.reduceMultiply());
      model.Write(*in, values);
      auto reorder = MakeReorderInst("reorder", in, out);
      if (!c.written.Empty()) reorder->SetOutputWrittenRoi(c.written);
      const Roi roi = reorder->GetOutputWrittenRoi();
      // Taken after the input is written and before the fetches run, so that the comparison at the
      // end sees only what the fetches change.
      const std::vector<uint8_t> before = model.bytes();
      InstList result = config.TransformReorderToNHCW16W32C(reorder);
      // Held through its own shared pointer, because the next statement drops the reorder from the
      // list and the tensor is still needed to read the result.
      const std::shared_ptr<Tensor> pseudo = result.back()->outputs.at(0);
      result.pop_back();  // the in-place reorder is the hardware's own
      model.Run(result);

      const std::vector<int64_t> seen = model.Read(*pseudo);
      const T4<uint32_t> blocks_of(1, 1, 16, 16);
      // Rounds the size up but keeps the start: 20 pixels by 16 channels become 32 by 16. The
      // start is expected to lie on a block boundary already.
      const Roi copied(roi.coord, roi.size.AlignCeil(blocks_of));
      std::vector<uint64_t> expected_addresses;
      const T4<int32_t> end = copied.OuterEndCoord();
      for (int32_t n = copied.coord.n; n < end.n; ++n)
        for (int32_t h = copied.coord.h; h < end.h; ++h)
          for (int32_t w = copied.coord.w; w < end.w; ++w)
            for (int32_t ch = copied.coord.c; ch < end.c; ++ch) {
              // Pixel 18, channel 20 lies in pixel block 1 and in the second half of channel block
              // 0, so it lands at pixel (2 x 1 + 1) x 16 + 2 = 50, channel 4. Channel 37 of the
              // same pixel is in the first half of channel block 1: pixel 2 x 16 + 2 = 34, channel
              // 16 + 5 = 21.
              const T4<int32_t> at(n, h, (2 * (w / 16) + (ch % 32) / 16) * 16 + w % 16, ch / 32 * 16 + ch % 16);
              ASSERT_EQ(seen.at(ElementIndex(pseudo->GetRealDim(), at)),
                        values.at(ElementIndex(c.in_dims, T4<int32_t>(n, h, w, ch))))
                  << label << " at " << T4<int32_t>(n, h, w, ch).ToString(true);
              expected_addresses.push_back(model.ElementAddress(*pseudo, at));
            }
      // binary_search below requires a sorted range, and the loops produce the addresses in tensor
      // order.
      std::sort(expected_addresses.begin(), expected_addresses.end());
      // Checks one direction only: a changed byte must be an expected one. The reverse cannot be
      // demanded, since a copied value equal to the byte already there does not count as changed;
      // the element comparison above covers that side.
      for (uint64_t a : model.ChangedSince(before)) {
        ASSERT_TRUE(std::binary_search(expected_addresses.begin(), expected_addresses.end(), a))
            << label << ": byte " << a << " lies outside the fetched blocks";
      }
    }
  }
}

// All three refusals end with the same message, so each block varies a single condition and leaves
// the rest acceptable. The message alone does not tell which check aborted.
TEST(Q7ReorderTo16W32CDeathTest, ChannelOffsetsOutsideWholeBlocksAreRefused) {
  const Q7Q7AConfig& config = RealQ7Config("Q7A");
  {
    Reorder r = MakeReorder(config, {1, 2, 16, 32});
    // Channel 8 is in the middle of one of the input's 16-channel blocks, so no block of the input
    // starts where the reorder does.
    auto in = r.in->CreateChild({{0, 0, 0, 8}, {1, 2, 16, 16}});
    auto out = r.out->CreateChild({{0, 0, 0, 0}, {1, 2, 16, 16}});
    EXPECT_EXIT(config.TransformReorderToNHCW16W32C(MakeReorderInst("reorder", in, out)), KilledBySignal(SIGABRT),
                "internal error: \nPlease contact QXDK team");
  }
  {
    Reorder r = MakeReorder(config, {1, 2, 16, 48});
    auto in = r.in->CreateChild({{0, 0, 0, 16}, {1, 2, 16, 16}});
    // Channel 16 starts a whole block in the input but only the second half of a 32-channel block
    // in the output. The output's offset must be a multiple of 32, not just of 16.
    auto out = r.out->CreateChild({{0, 0, 0, 16}, {1, 2, 16, 16}});
    EXPECT_EXIT(config.TransformReorderToNHCW16W32C(MakeReorderInst("reorder", in, out)), KilledBySignal(SIGABRT),
                "internal error: \nPlease contact QXDK team");
  }
  {
    Reorder r = MakeReorder(config, {1, 2, 16, 16});
    // The dimensions equal those of the first accepted case above, which leaves the second input
    // as the only reason to abort.
    r.inst->inputs.push_back(r.in);
    EXPECT_EXIT(config.TransformReorderToNHCW16W32C(r.inst), KilledBySignal(SIGABRT),
                "internal error: \nPlease contact QXDK team");
  }
}

}  // namespace
}  // namespace qxdk
