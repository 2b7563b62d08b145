// The region operations of H tiles: growth to whole tiles, subtraction, done-row bookkeeping,
// the inside-a-child test and the H tiles an instruction touches.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/layer_group/tests/layer_group_tiling_fixture.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::Choices;
using testing::kEmptyInternalError;
using testing::LgModel;
using testing::SetUnits;

using U4 = T4<uint32_t>;
using I4 = T4<int32_t>;

// A region of rows [begin, end) of a 1 x H x 8 x 16 tensor.
Roi Rows(int32_t begin, int32_t end) {
  // Both ends are row numbers and `end` is exclusive, so Rows(8, 16) holds rows 8 to 15. The start
  // is signed and may lie above row 0. `end` must not be below `begin`, or the cast would wrap to
  // a huge extent. Equal ends give zero rows but keep the other extents, unlike a default Roi().
  return Roi(I4(0, begin, 0, 0), U4(1, static_cast<uint32_t>(end - begin), 8, 16));
}

// x -> a -> y with an H unit of 8; x has `rows` rows.
struct HTiles {
  // The row count sets how many 8-row tiles the tests ask for: 40 rows make 5, 24 make 3, and 38
  // still make 5, the last holding only rows 32 to 37.
  explicit HTiles(uint32_t rows) : model(kMarchV31) {
    model.Feature("x", {1, rows, 8, 16});
    model.Feature("y", {1, rows, 8, 16});
    inst = AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
    SetUnits(model, {1, 8, 1, 1});
    model.tensors["y"]->SetAsModelOutput();
    group = model.Group(0, 0);
  }
  // Non-owning pointers that serve as keys of LgRoiMap, so a map built from them belongs to this
  // one HTiles and has to be rebuilt for each new model.
  const Tensor* x() { return model.tensors["x"].get(); }
  const Tensor* y() { return model.tensors["y"].get(); }

  LgModel model;
  std::shared_ptr<testing::TileInst> inst;
  std::shared_ptr<LayerGroup> group;
};

// With 5 tiles the step is 8 rows: the start is rounded down and the end up, so rows 10-13 become
// 8-15 and rows 6-9 become 0-15. The other axes are taken from the using region, unless that
// region is empty.
TEST(ExpandRoiToHTilesTest, GrowsToWholeTilesWithTheUsingRegionsOtherAxes) {
  struct Case {
    const char* name;
    uint32_t rows;
    Roi roi;
    Roi used;
    Roi want;
  };
  // Covers W 2 to 5 only, so the result shows where W came from: all 8 columns with a using
  // region, still 2 to 5 without one.
  const Roi part_w(I4(0, 10, 2, 0), U4(1, 4, 4, 16));
  const Case kCases[] = {
      {"rows 10-13 of 40 lie in tile 1", 40, part_w, Rows(0, 40), Rows(8, 16)},
      {"rows 6-9 span tiles 0 and 1", 40, Rows(6, 10), Rows(0, 40), Rows(0, 16)},
      {"the last tile ends with the tensor", 38, Rows(33, 35), Rows(0, 38), Rows(32, 38)},
      {"no using region: the region's own W", 40, part_w, Roi(), Roi(I4(0, 8, 2, 0), U4(1, 8, 4, 16))},
      {"an empty region moves to its tile's start", 40, Roi(I4(0, 13, 0, 0), U4(1, 0, 8, 16)), Rows(0, 40),
       Roi(I4(0, 8, 0, 0), U4(1, 0, 8, 16))},
  };
  for (const Case& c : kCases) {
    HTiles m(c.rows);
    // The entry is there even when its region is empty. An empty entry means "keep the region's
    // own W", while a missing entry makes the call throw.
    LgRoiMap using_rois{{m.x(), c.used}};
    // The call grows its argument in place, so each case works on a copy.
    Roi roi = c.roi;
    m.group->ExpandRoiToHTiles(m.x(), roi, Choices({1, 5, 1, 1}), using_rois);
    EXPECT_EQ(roi, c.want) << c.name;
  }
}

// Steps given as they are, over a tall tensor of thousands of tiles: the region grows to the run
// of tiles its rows overlap, also where it starts above row 0 or ends past the tensor, and stays
// as it is (clipped to the tensor) where it misses the tiles along W.
TEST(ExpandRoiToHTilesTest, GrowsToTheRunOfTilesOfAGivenStep) {
  struct Case {
    const char* name;
    uint32_t step;
    Roi roi;
    Roi want;
  };
  // W starts at column 8, just past the tensor's 8 columns, so clipping leaves a width of 0 while
  // rows 20-23 stay as they were.
  const Roi miss_w(I4(0, 20, 8, 0), U4(1, 4, 4, 16));
  const Case kCases[] = {
      {"one row inside tile 2 of 2-row tiles", 2, Rows(5, 6), Rows(4, 6)},
      {"rows 5-8 over tiles 2 to 4", 2, Rows(5, 9), Rows(4, 10)},
      {"the first row of a tile", 3, Rows(9, 10), Rows(9, 12)},
      {"the last row of a tile", 3, Rows(11, 12), Rows(9, 12)},
      {"rows from above the tensor", 4, Rows(-2, 3), Rows(0, 4)},
      {"rows past the tensor's end", 4, Rows(10748, 10760), Rows(10748, 10752)},
      {"the last tile, cut by the tensor's end", 5, Rows(10751, 10752), Rows(10750, 10752)},
      {"thousands of tiles at once", 2, Rows(1, 10751), Rows(0, 10752)},
      {"columns beside the tiles'", 2, miss_w, Roi(I4(0, 20, 8, 0), U4(1, 4, 0, 16))},
  };
  for (const Case& c : kCases) {
    // 10752 rows give 5376 tiles at a step of 2. At a step of 5 they do not divide evenly: the
    // last tile starts at 10750 and has 2 rows.
    HTiles m(10752);
    const LgRoiMap using_rois{{m.x(), Rows(0, 10752)}};
    Roi roi = c.roi;
    m.group->ExpandRoiToHTilesOfStep(m.x(), roi, c.step, using_rois);
    EXPECT_EQ(roi, c.want) << c.name;
  }
}

TEST(ExpandRoiToHTilesDeathTest, WiderThanTheUsingRegion) {
  HTiles m(40);
  // The using region starts at column 2, but the region to grow starts at column 0, so taking over
  // the using region's W would lose two columns.
  const LgRoiMap using_rois{{m.x(), Roi(I4(0, 0, 2, 0), U4(1, 40, 6, 16))}};
  Roi roi = Rows(8, 16);
  EXPECT_DEATH(m.group->ExpandRoiToHTiles(m.x(), roi, Choices({1, 5, 1, 1}), using_rois),
               "internal error: exceed using rois on W\\?\n");
  // The death check above ran in a child process, so `roi` still holds rows 8-15 here. This time
  // the map has no entry for x, which raises an exception instead of ending the process.
  EXPECT_THROW(m.group->ExpandRoiToHTiles(m.x(), roi, Choices({1, 5, 1, 1}), LgRoiMap{}), std::out_of_range);
}

// The result is a single region, so a hole in the middle cannot be expressed. Taking rows 4-7 from
// 0-15 leaves two pieces: without `keep_whole` only the one behind the hole, 8-15, is returned;
// with it the whole of `a` is. Equal regions give zero extents on all axes at `a`'s start, whereas
// a region lying inside a larger one loses only its rows.
TEST(SubtractRoiTest, ThePartNotCovered) {
  struct Case {
    const char* name;
    Roi a;
    Roi b;
    bool keep_whole;
    Roi want;
  };
  const Roi cols_0_8(I4(0, 0, 0, 0), U4(1, 16, 8, 16));
  const Case kCases[] = {
      {"the front covered", Rows(0, 16), Rows(0, 8), false, Rows(8, 16)},
      {"inside the other: empty at its start", Rows(4, 12), Rows(0, 16), false, Rows(4, 4)},
      {"the other strictly inside", Rows(0, 16), Rows(4, 8), false, Rows(8, 16)},
      {"the other strictly inside, kept whole", Rows(0, 16), Rows(4, 8), true, Rows(0, 16)},
      {"the back covered", Rows(4, 12), Rows(8, 16), false, Rows(4, 8)},
      {"no overlap", Rows(0, 8), Rows(8, 16), false, Rows(0, 8)},
      {"equal", Rows(4, 12), Rows(4, 12), true, Roi(I4(0, 4, 0, 0), U4(0, 0, 0, 0))},
      {"along W", cols_0_8, Roi(I4(0, 0, 0, 0), U4(1, 16, 4, 16)), false, Roi(I4(0, 0, 4, 0), U4(1, 16, 4, 16))},
  };
  for (const Case& c : kCases) EXPECT_EQ(SubtractRoi(c.a, c.b, c.keep_whole), c.want) << c.name;
}

// H differs (16 against 8) and so does W (8 against 4). What remains would be L-shaped, which no
// single region can describe.
TEST(SubtractRoiDeathTest, RegionsDifferingAlongTwoAxes) {
  EXPECT_DEATH(SubtractRoi(Roi(I4(0, 0, 0, 0), U4(1, 16, 8, 8)), Roi(I4(0, 0, 0, 0), U4(1, 8, 4, 8)), false),
               "internal error: regions differ along more than one axis: 1x16x8x8@\\[0,0,0,0\\] and "
               "1x8x4x8@\\[0,0,0,0\\]\n");
}

// The three calls build on the same map: the first inserts an entry, the later ones extend it at
// either end, from 8-15 to 8-23 and then to 0-23.
TEST(RecordDoneRoiTest, JoinsAdjacentBands) {
  const auto x = testing::MakeFeature("x", {1, 32, 8, 16});
  LgRoiMap done;
  RecordDoneRoi(x.get(), Rows(8, 16), done);
  EXPECT_EQ(done.at(x.get()), Rows(8, 16)) << "the first band";
  RecordDoneRoi(x.get(), Rows(16, 24), done);
  EXPECT_EQ(done.at(x.get()), Rows(8, 24)) << "a band below";
  RecordDoneRoi(x.get(), Rows(0, 8), done);
  EXPECT_EQ(done.at(x.get()), Rows(0, 24)) << "a band above";
}

// A new band must start where the recorded one ends, or end where it starts. Sharing rows 8-9,
// skipping rows 8-9 and repeating a band all break this. The last case does touch along H, so it
// is the differing W that stops it.
TEST(RecordDoneRoiDeathTest, OverlappingApartOrDifferentExceptH) {
  const auto x = testing::MakeFeature("x", {1, 32, 8, 16});
  const std::string not_adjacent =
      "internal error: just done roi is not adjacent with existing roi for sliding window code generation\\? x: ";
  struct Case {
    const char* name;
    Roi existing;
    Roi roi;
    std::string message;
  };
  const Case kCases[] = {
      {"overlapping", Rows(0, 10), Rows(8, 16),
       not_adjacent + "1x8x8x16@\\[0,8,0,0\\] after 1x10x8x16@\\[0,0,0,0\\]\n"},
      {"a gap between", Rows(0, 8), Rows(10, 16),
       not_adjacent + "1x6x8x16@\\[0,10,0,0\\] after 1x8x8x16@\\[0,0,0,0\\]\n"},
      {"the same band again", Rows(0, 8), Rows(0, 8),
       not_adjacent + "1x8x8x16@\\[0,0,0,0\\] after 1x8x8x16@\\[0,0,0,0\\]\n"},
      {"another W start", Rows(0, 8), Roi(I4(0, 8, 2, 0), U4(1, 8, 6, 16)),
       "internal error: just done roi is not same with existing roi except H for sliding window code generation\\?\n"},
  };
  for (const Case& c : kCases) {
    // Seeded directly instead of through RecordDoneRoi, so each case tests one call against a
    // known band.
    LgRoiMap done{{x.get(), c.existing}};
    EXPECT_DEATH(RecordDoneRoi(x.get(), c.roi, done), c.message) << c.name;
  }
}

// Regions are given in x's coordinates, not the child's: rows 8-15 are inside the child although
// it has only 8 rows of its own. An empty region counts as outside even when its position lies
// within the child, and nothing is inside a child without rows.
TEST(RoiInsideTensorRegionTest, RootCoordinatesInsideTheChild) {
  const auto x = testing::MakeFeature("x", {1, 32, 8, 16});
  const auto child = x->CreateChild(Rows(8, 16));
  const auto flat = x->CreateChild(Roi(I4(0, 8, 0, 0), U4(1, 0, 8, 16)));
  struct Case {
    const char* name;
    Roi roi;
    const Tensor* tensor;
    bool want;
  };
  const Case kCases[] = {
      {"the child's rows", Rows(8, 16), child.get(), true},    {"rows inside", Rows(10, 12), child.get(), true},
      {"rows past its end", Rows(12, 20), child.get(), false}, {"rows before it", Rows(0, 8), child.get(), false},
      {"an empty region", Rows(10, 10), child.get(), false},   {"a child without rows", Rows(8, 9), flat.get(), false},
  };
  for (const Case& c : kCases) EXPECT_EQ(RoiInsideTensorRegion(c.roi, *c.tensor), c.want) << c.name;
}

// 24 rows in 3 tiles make 8 rows each. Rows 6-19 touch tiles 6/8 = 0 to 19/8 = 2. Rows 8-15 touch
// tile 1 alone, because the exclusive end 16 does not count as touching tile 2.
TEST(SplitRoisByHTileTest, TheTilesEachOperandTouches) {
  struct Case {
    const char* name;
    Roi input;
    std::vector<uint32_t> want;
  };
  const Case kCases[] = {
      {"rows 6-19 of 24", Rows(6, 20), {0, 1, 2}},
      {"rows 8-15", Rows(8, 16), {1}},
      {"the last rows", Rows(23, 24), {2}},
      {"no rows", Roi(), {}},
  };
  for (const Case& c : kCases) {
    HTiles m(24);
    m.inst->input_rois = {c.input};
    const auto tiles = m.group->SplitRoisByHTile(*m.inst, Choices({1, 3, 1, 1}), {0, 0, 0, 0});
    // One list per operand, the input first and then the output. The output covers all of y in
    // each case, so its list stays {0, 1, 2} whatever the input region is.
    EXPECT_EQ(tiles, (std::vector<std::vector<uint32_t>>{c.want, {0, 1, 2}})) << c.name;
  }
}

// The store has y as its input and no output, so the result has a single list. It follows
// `written_roi`: rows 8-23 touch tiles 1 and 2, not tile 0.
TEST(SplitRoisByHTileTest, StoreTouchesItsWrittenRows) {
  HTiles m(24);
  auto store = testing::MakeTestInst(STORE, "store", {m.model.tensors["y"]}, {});
  store->written_roi = Rows(8, 24);
  EXPECT_EQ(m.group->SplitRoisByHTile(*store, Choices({1, 3, 1, 1}), {0, 0, 0, 0}),
            (std::vector<std::vector<uint32_t>>{{1, 2}}));
}

TEST(SplitRoisByHTileDeathTest, BrokenInstructions) {
  const layer_group_choices_t choices = Choices({1, 3, 1, 1});
  {
    HTiles m(24);
    // The written region spans only 8 of y's 16 along the last axis, so it cannot match the region
    // the output touches.
    m.inst->written_roi = Roi(I4(0, 0, 0, 0), U4(1, 24, 8, 8));
    m.inst->output_roi_differs = true;  // the output's region grows by a channel
    EXPECT_DEATH(m.group->SplitRoisByHTile(*m.inst, choices, {0, 0, 0, 0}),
                 "internal error: output written roi not equal output touching roi\\?\n");
  }
  {
    HTiles m(24);
    // Written rows must be made of whole tiles. 4-11 starts in the middle of tile 0; 8-11 starts
    // on a boundary but fills half of tile 1, and a short tile is accepted only at the tensor's
    // end.
    m.inst->written_roi = Rows(4, 12);
    EXPECT_DEATH(m.group->SplitRoisByHTile(*m.inst, choices, {0, 0, 0, 0}), kEmptyInternalError)
        << "a start inside an H tile";
    m.inst->written_roi = Rows(8, 12);
    EXPECT_DEATH(m.group->SplitRoisByHTile(*m.inst, choices, {0, 0, 0, 0}), kEmptyInternalError)
        << "a short tile before the tensor's end";
    // The accepted counterpart: rows 16-23 are exactly tile 2. `back()` picks the output's list,
    // which comes after the input's.
    m.inst->written_roi = Rows(16, 24);
    EXPECT_EQ(m.group->SplitRoisByHTile(*m.inst, choices, {0, 0, 0, 0}).back(), (std::vector<uint32_t>{2}));
  }
  {
    HTiles m(24);
    // An instruction with two outputs is rejected, even though its input and first output are the
    // same tensors that pass above.
    auto two = testing::MakeTestInst(ELEMENTWISE, "two", {m.model.tensors["x"]},
                                     {m.model.tensors["y"], testing::MakeFeature("z")});
    EXPECT_DEATH(m.group->SplitRoisByHTile(*two, choices, {0, 0, 0, 0}), kEmptyInternalError);
  }
}

}  // namespace
}  // namespace qxdk
