// First-generation load/store pieces: pyramid rows, untouched loads, piece names, resizer refusals
// and wrap cuts checked against a walk of the circular SRAM range.
#include "compiler/splitting/load_store_splitting.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/layout_helpers.h"
#include "compiler/splitting/tests/lowering_fixtures.h"
#include "inst/movement_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// The load/store alignment is the block shape of the layout itself and ddr_dim is the unpadded
// extent, so the two always agree with `layout`. A test that wants another layout passes it here
// rather than changing the attribute afterwards, which would leave the old alignment behind.
std::shared_ptr<Tensor> Feature(const T4<uint32_t>& dims, uint32_t layout = LAYOUT_NHCW_8W4C,
                                int32_t kind = kTensorFeature) {
  auto t = lowering_testing::MakeTensor("t", kind, dims);
  t->attributes->layout = layout;
  t->attributes->min_loadstore_alignment = GetLayoutBlockShape(layout);
  t->attributes->ddr_dim = dims;
  return t;
}

// The written region is set on the output after construction, because it is what
// SplitLoadStoreInst divides and what Pieces reads back.
std::shared_ptr<Inst> Load(const std::string& name, const std::shared_ptr<Tensor>& t, const Roi& written) {
  auto load = MakeLoadInst(name, t);
  load->SetOutputWrittenRoi(written);
  return load;
}

// Keeps the order of the instructions, so one comparison checks piece names, regions and their
// sequence together.
std::vector<std::pair<std::string, Roi>> Pieces(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::pair<std::string, Roi>> pieces;
  for (const auto& i : insts) pieces.emplace_back(i->name, i->GetOutputWrittenRoi());
  return pieces;
}

// Width 8 and 4 channels span the whole 1x12x8x4 tensor of the tests, so only the rows of the
// region vary.
Roi Rows(int32_t h, uint32_t height) { return Roi({0, h, 0, 0}, {1, height, 8, 4}); }

TEST(SplitLoadStoreInstTest, PyramidRowsOfEvenParity) {
  struct Case {
    const char* name;
    Roi written;
    std::vector<std::pair<std::string, Roi>> want;
  };
  // A cut falls after an odd first row and before a last row that would leave an odd end. Rows 3
  // to 8 give 3, then 4 to 7, then 8. Rows 3 and 4 leave nothing in the middle, so the second
  // piece is numbered p1 with no gap in the names.
  const Case kCases[] = {
      {"rows 3 to 8", Rows(3, 6), {{"in_p0", Rows(3, 1)}, {"in_p1", Rows(4, 4)}, {"in_p2", Rows(8, 1)}}},
      {"rows 2 to 5 stay", Rows(2, 4), {{"in", Rows(2, 4)}}},
      {"rows 3 and 4", Rows(3, 2), {{"in_p0", Rows(3, 1)}, {"in_p1", Rows(4, 1)}}},
  };
  auto march = MakeMarchConfig(kMarchQ7);
  for (const auto& c : kCases) {
    auto t = Feature({1, 12, 8, 4});
    t->SetFeatureType(kFeatureModelInput);
    t->SetInputSource(kInputFromPyramid);
    auto load = Load("in", t, c.written);
    const auto out = SplitLoadStoreInst(*march, load, false, false, false, false);
    EXPECT_EQ(Pieces(out), c.want) << c.name;
    // An uncut load must come back as the same object under its own name, not as a copy called
    // in_p0.
    if (c.want.size() == 1) {
      EXPECT_EQ(out[0], load) << c.name;
    } else {
      for (const auto& piece : out) EXPECT_EQ(piece->original_inst, load) << c.name;
    }
  }
}

TEST(SplitLoadStoreInstTest, LoadsThatStayWhole) {
  auto march = MakeMarchConfig(kMarchQ7);
  auto weight = Feature({1, 12, 8, 4}, LAYOUT_NHCW_8W4C, kTensorWeight);
  weight->SetInputSource(kInputFromDdr);
  auto weight_load = Load("w", weight, Rows(3, 6));
  EXPECT_EQ(SplitLoadStoreInst(*march, weight_load, true, true, true, false),
            std::vector<std::shared_ptr<Inst>>{weight_load});
  auto whole = Feature({1, 12, 8, 4});
  // The same rows of a pyramid input come out as three pieces in PyramidRowsOfEvenParity; this
  // mark alone has to keep them together, even with three of the flags set.
  whole->attributes->unsplittable = true;
  whole->SetFeatureType(kFeatureModelInput);
  whole->SetInputSource(kInputFromPyramid);
  auto marked = Load("m", whole, Rows(3, 6));
  EXPECT_EQ(SplitLoadStoreInst(*march, marked, true, true, true, false), std::vector<std::shared_ptr<Inst>>{marked});
}

TEST(SplitLoadStoreInstDeathTest, Refusals) {
  auto march = MakeMarchConfig(kMarchQ7);
  auto v31 = MakeMarchConfig(kMarchV31);
  auto pyramid = Feature({1, 12, 8, 4});
  pyramid->SetFeatureType(kFeatureModelInput);
  pyramid->SetInputSource(kInputFromPyramid);
  // The march is checked even though the load itself is one that kMarchQ7 splits without
  // complaint.
  EXPECT_DEATH(SplitLoadStoreInst(*v31, Load("in", pyramid, Rows(3, 6)), false, false, false, false),
               "only Velna/Velna2 should come here");
  auto resized = Feature({1, 12, 8, 4});
  resized->SetFeatureType(kFeatureModelInput);
  resized->SetInputSource(kInputFromResizer);
  // A reorder is neither a load nor a store, so the splitter stops on it with all four flags off.
  auto reorder = MakeReorderInst("r", resized, Feature({1, 12, 8, 4}));
  EXPECT_DEATH(SplitLoadStoreInst(*march, reorder, false, false, false, false), "internal error");
  // A resizer input whose access wraps the end of its SRAM range would need a cut.
  resized->sram_range = SramRange(TensorBlockUnits(*resized, *march), march->slice_height, 0, 1008, 16);
  // The range covers rows 1008 to 1023, so a start at row 1016 leaves eight rows before the end
  // and the access continues from row 1008.
  resized->sram_position = SramPosition(0, 1016);
  EXPECT_DEATH(
      SplitLoadStoreInst(*march, Load("in", resized, Roi({0, 0, 0, 0}, {1, 12, 8, 4})), false, true, false, false),
      "load_resizer should not be split");
}

// Wrap counts of every block of `piece` (own coordinates) on the walk from the tensor's position.
std::set<int32_t> WrapCounts(const Tensor& t, const MarchConfig& march, const Roi& piece) {
  // One coordinate per layout block is enough, since the walk advances in blocks. The loops step
  // from the piece's own start, so a piece has to begin on a block boundary: from w = 3 with size
  // 8, only w = 3 would be visited and the second block missed.
  const T4<uint32_t> block = GetLayoutBlockShape(t.GetLayout());
  std::set<int32_t> wraps;
  for (int32_t n = piece.coord.n; n < piece.coord.n + static_cast<int32_t>(piece.size.n); n += block.n) {
    for (int32_t h = piece.coord.h; h < piece.coord.h + static_cast<int32_t>(piece.size.h); h += block.h) {
      for (int32_t w = piece.coord.w; w < piece.coord.w + static_cast<int32_t>(piece.size.w); w += block.w) {
        for (int32_t c = piece.coord.c; c < piece.coord.c + static_cast<int32_t>(piece.size.c); c += block.c) {
          int32_t wrap = 0;
          (void)GetSramPositionOfCoord(t, march, T4<int32_t>(n, h, w, c).ToUnsigned(), &wrap);
          // A set with a single value means that the whole piece lies on one side of the wrap.
          wraps.insert(wrap);
        }
      }
    }
  }
  return wraps;
}

TEST(SplitLoadStoreInstTest, WrapCutsAgreeWithAWalkOfTheCircularRange) {
  auto march = MakeMarchConfig(kMarchQ7);
  const T4<uint32_t> dims{1, 4, 32, 4};
  // These starts lie 8, 10, 13 and 1 rows into the range, leaving 8, 6, 3 and 15 rows before its
  // end, so the wrap meets the tensor at different places.
  for (int32_t start : {1016, 1018, 1021, 1009}) {
    auto t = Feature(dims);
    // Sixteen rows ending with slice 0; the tensor starts `start` rows in, so its walk wraps.
    t->sram_range = SramRange(TensorBlockUnits(*t, *march), march->slice_height, 0, 1008, 16);
    t->sram_position = SramPosition(0, start);
    const Roi whole({0, 0, 0, 0}, dims);
    const auto out = SplitLoadStoreInst(*march, Load("l", t, whole), false, true, false, false);
    ASSERT_GT(out.size(), 1u) << start;
    uint64_t covered = 0;
    // Starts below any wrap count, so the first piece passes the order check whatever side it is
    // on.
    int32_t last_wrap = -1;
    for (const auto& piece : out) {
      const Roi r = piece->GetOutputWrittenRoi();
      // The sizes must add up to the 1 x 4 x 32 x 4 = 512 elements of the tensor.
      covered += static_cast<uint64_t>(r.size.reduceMultiply());
      const std::set<int32_t> wraps = WrapCounts(*t, *march, r);
      EXPECT_EQ(wraps.size(), 1u) << start << " " << piece->name;
      // Pieces before the wrap come first, those after it last.
      EXPECT_GE(*wraps.begin(), last_wrap) << start << " " << piece->name;
      last_wrap = *wraps.begin();
      // The march's own test for a wrapping access must agree with the walk done here.
      EXPECT_FALSE(march->SramAccessWrapsAround(true, *piece, *t, r)) << start << " " << piece->name;
    }
    EXPECT_EQ(covered, static_cast<uint64_t>(dims.reduceMultiply())) << start;
  }
}

}  // namespace
}  // namespace qxdk
