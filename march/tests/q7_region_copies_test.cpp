// The first generation's region views, literal fills and region copies: the views and fields
// they build, their refusals, and the copies and fills run on the SRAM model.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7q7a_config.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::RealQ7Config;
using ::qxdk::testing::ElementIndex;
using ::qxdk::testing::Iota;
using ::qxdk::testing::MakeSramTensor;
using ::qxdk::testing::SramModel;
using ::testing::KilledBySignal;

// Each test takes a march name as its parameter and asks RealQ7Config for the matching
// configuration, so every expectation below has to hold for each march the suite is instantiated
// with. The tests use one pattern: place tensors in an SramModel, build views, fills or copies,
// then compare their fields, or run them and compare elements.
class Q7RegionCopiesTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }
};

// Turns the parameter into a test name suffix. Anything other than "Q7A" becomes "Q7", because
// GoogleTest accepts only letters, digits and underscores there and a march name such as "Q7 "
// ends in a space. A further march would also map to "Q7" and clash, so it needs its own branch.
std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

// Builds the 1x1x1x1 int8 constant that the fills spread over a region. The dimensions are set
// before the data, which then holds exactly one element.
std::shared_ptr<Tensor> Literal(int8_t value) {
  auto literal = Tensor::CreateLiteral<ELEMENT_TYPE_INT8>("value");
  literal->SetDefaultDimVectorMapper(false);
  literal->SetRealDimVector({1, 1, 1, 1});
  literal->SetData<int8_t>({value});
  return literal;
}

// What every view of a copy is: a root over the storage of `over` at `region`.
void ExpectView(const Q7Q7AConfig& march, const Tensor& view, const std::string& name, const Tensor& over,
                const Roi& region) {
  SCOPED_TRACE(name);
  EXPECT_EQ(view.name, name);
  EXPECT_TRUE(view.IsRoot());
  // The view needs an attributes object of its own: its type, shift and DDR dimensions are set for
  // the copy, and a shared object would carry those changes back to the source tensor.
  EXPECT_NE(view.attributes, over.GetParentOrSelf()->attributes);
  EXPECT_EQ(view.GetRealDim(), region.size);
  // The real size shrinks to the region while the aligned size stays that of the source, since
  // stepping from row to row must still follow the storage the region is cut from.
  EXPECT_EQ(view.GetAlignedDim(), over.GetAlignedDim());
  EXPECT_EQ(view.attributes->ddr_dim, over.GetAlignedDim());
  EXPECT_EQ(view.sram_range, over.sram_range);
  EXPECT_EQ(view.sram_position, over.GetSramPositionOfRootCoord(march, region.coord));
  EXPECT_EQ(view.GetLayout(), static_cast<uint32_t>(LAYOUT_NHCW_8W4C));
  EXPECT_EQ(view.GetTensorType(), kTensorFeature);
  EXPECT_EQ(view.GetFeatureType(), kFeatureNormal);
  // A view starts with shift 0 whatever its source has; the first test gives the source a shift of
  // 3 to tell the two apart.
  EXPECT_EQ(view.attributes->shifts, std::vector<int8_t>{0});
}

TEST_P(Q7RegionCopiesTest, RegionViewAddressesTheRegionWithTheStridesOfItsSource) {
  SramModel model(config());
  auto root = MakeSramTensor("root", {2, 3, 32, 8}, LAYOUT_NHCW_8W4C);
  root->SetTensorType(kTensorSramBuffer);
  root->SetShift(3);
  model.Place(*root);
  // A child 16 wide that walks its root's storage: its aligned extent is the root's.
  auto child = root->CreateChild(Roi({0, 0, 8, 0}, {2, 3, 16, 8}));
  // Without this the child would be aligned to its own 16 columns, and a step to the next row
  // would no longer match the root's 32-column storage.
  child->SetAlignedDim(root->GetAlignedDim());
  child->sram_position = root->GetSramPositionOfRootCoord(config(), child->root_offset);
  // The region is counted from the root, not from the child. Column 16 is the root's column 16,
  // which is the child's column 8 because the child starts at 8.
  const Roi region({1, 2, 16, 4}, {1, 1, 5, 3});
  auto view = MakeRegionViewTensor(config(), "view", region, child);
  ExpectView(config(), *view, "view", *child, region);
  EXPECT_EQ(root->attributes->shifts, std::vector<int8_t>{3}) << "the source keeps its own attributes";
  EXPECT_EQ(root->GetTensorType(), kTensorSramBuffer);
  // Ties the view to actual bytes: element {0, 0, 2, 1} of a region starting at {1, 2, 16, 4} is
  // root element {1, 2, 18, 5}. Counting the region from the child would give column 26 instead of
  // 18.
  EXPECT_EQ(model.ElementAddress(*view, {0, 0, 2, 1}), model.ElementAddress(*root, {1, 2, 18, 5}));
}

TEST_P(Q7RegionCopiesTest, RoiResizeCopyStartsInsideTheFirstBlockColumnOfItsView) {
  SramModel model(config());
  auto x = MakeSramTensor("x", {1, 2, 24, 8}, LAYOUT_NHCW_8W4C);
  auto y = MakeSramTensor("y", {1, 3, 16, 8}, LAYOUT_NHCW_8W4C);
  model.Place(*x);
  model.Place(*y);
  // Column 13 lies inside the 8-column block that starts at 8. A view can only start on a block,
  // so it starts at column 8 and spans 5 + 3 = 8 columns, and the remaining 5 columns become the
  // resizer's start coordinate.
  const Roi from({0, 0, 13, 0}, {1, 2, 3, 8});
  const Roi to({0, 1, 8, 0}, {1, 2, 8, 8});
  auto copy = CopyRegionByRoiResize(config(), "copy", x, y, from, to);
  EXPECT_EQ(copy->name, "copy");
  ExpectView(config(), *copy->inputs.at(0), "INPUT_of_copy", *x, Roi({0, 0, 8, 0}, {1, 2, 8, 8}));
  ExpectView(config(), *copy->OutputAt(), "OUTPUT_of_copy", *y, to);
  // Coordinates and steps are pairs of height and width with 8 fractional bits, so 5 << 8 is a
  // start at column 5 and the step of 256 below is exactly one element.
  EXPECT_EQ(copy->resizing_roi_coord_with_decimal_, (HwPair<int32_t>{0, 5 << 8}));
  EXPECT_EQ(copy->resizing_roi_size_, (HwPair<int32_t>{2, 8}));
  EXPECT_EQ(copy->step_with_decimal_, (HwPair<int32_t>{256, 256}));
  EXPECT_EQ(copy->step_decimal_bit_num_, (HwPair<int32_t>{8, 8}));
  EXPECT_EQ(copy->pad_mode_, 1);
  EXPECT_EQ(copy->intermediate_result_type_, 1);
  EXPECT_FALSE(copy->interpolate_with_rounding_);
}

TEST_P(Q7RegionCopiesTest, RoiResizeCopyOfOneRowOrColumnRepeatsItWithAStepOfZero) {
  // The resizer reads zeros past its input: a single row or column spread over a larger region
  // is sampled again at every output element instead.
  SramModel model(config());
  auto x = MakeSramTensor("x", {1, 4, 24, 8}, LAYOUT_NHCW_8W4C);
  auto y = MakeSramTensor("y", {1, 8, 16, 8}, LAYOUT_NHCW_8W4C);
  model.Place(*x);
  model.Place(*y);
  struct Case {
    const char* name;
    Roi from;
    Roi to;
    HwPair<int32_t> step;
  };
  // The step is decided for each axis on its own: it is 0 only where one source element is spread
  // over several output elements. One column of 4 rows onto a 4 x 8 region gives {256, 0}, as the
  // rows still advance one by one. A pixel copied onto a single pixel repeats nothing and keeps
  // {256, 256}.
  const Case kCases[] = {
      {"one pixel over a band", Roi({0, 1, 3, 0}, {1, 1, 1, 8}), Roi({0, 0, 0, 0}, {1, 2, 16, 8}), {0, 0}},
      {"one column over a block", Roi({0, 0, 5, 0}, {1, 4, 1, 8}), Roi({0, 0, 8, 0}, {1, 4, 8, 8}), {256, 0}},
      {"one row over rows", Roi({0, 3, 0, 0}, {1, 1, 8, 8}), Roi({0, 4, 0, 0}, {1, 3, 8, 8}), {0, 256}},
      {"one pixel onto one pixel", Roi({0, 1, 3, 0}, {1, 1, 1, 8}), Roi({0, 0, 0, 0}, {1, 1, 1, 8}), {256, 256}},
  };
  for (const Case& c : kCases) {
    auto copy = CopyRegionByRoiResize(config(), "copy", x, y, c.from, c.to);
    EXPECT_EQ(copy->step_with_decimal_, c.step) << c.name;
  }
}

TEST_P(Q7RegionCopiesTest, SliceFillCopyReadsItsViewFromTheRemainder) {
  SramModel model(config());
  auto x = MakeSramTensor("x", {1, 2, 24, 12}, LAYOUT_NHCW_8W4C);
  auto y = MakeSramTensor("y", {1, 2, 16, 12}, LAYOUT_NHCW_8W4C);
  model.Place(*x);
  model.Place(*y);
  struct Case {
    const char* name;
    Roi from;
    Roi view;  // the input view's region
  };
  // The view backs up to the start of the 8-column or 4-channel block and grows by the same
  // amount. Column 13 gives a view from 8 with 5 + 3 = 8 columns; channel 6 gives a view from 4
  // with 2 + 5 = 7 channels.
  const Case kCases[] = {
      {"column 13", Roi({0, 0, 13, 0}, {1, 2, 3, 8}), Roi({0, 0, 8, 0}, {1, 2, 8, 8})},
      {"channel 6", Roi({0, 1, 0, 6}, {1, 1, 8, 5}), Roi({0, 1, 0, 4}, {1, 1, 8, 7})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Roi to({0, 0, 8, 0}, c.from.size);
    auto copy = CopyRegionBySliceFill(config(), "copy", x, y, c.from, to);
    EXPECT_EQ(copy->name, "copy");
    ExpectView(config(), *copy->inputs.at(0), "INPUT_of_copy", *x, c.view);
    ExpectView(config(), *copy->OutputAt(), "OUTPUT_of_copy", *y, to);
    // The part of the region's start that the view could not take is where the slice begins: 13 -
    // 8 = 5 columns, or 6 - 4 = 2 channels. With the end at the view's size, columns 5 to 7 are
    // read, which are the three asked for.
    EXPECT_EQ(copy->begin_, c.from.coord - c.view.coord);
    // Adding the unsigned size to a signed zero coordinate gives the signed type that the
    // instruction's bounds have.
    EXPECT_EQ(copy->end_, T4<int32_t>(0, 0, 0, 0) + c.view.size);
    EXPECT_EQ(copy->step_, T4<int32_t>(1, 1, 1, 1));
    EXPECT_EQ(copy->output_begin_, T4<int32_t>(0, 0, 0, 0));
    EXPECT_EQ(copy->output_end_, T4<int32_t>(0, 0, 0, 0) + c.from.size);
    EXPECT_EQ(copy->output_step_, T4<int32_t>(1, 1, 1, 1));
    EXPECT_EQ(copy->work_mode_, 3);
  }
  // The channel remainder the slice fill takes is what the ROI resize cannot start from.
  EXPECT_EXIT(CopyRegionByRoiResize(config(), "copy", x, y, kCases[1].from, Roi({0, 0, 8, 0}, kCases[1].from.size)),
              KilledBySignal(SIGABRT), "internal error: cannot adjust n/c coord\n");
}

TEST_P(Q7RegionCopiesTest, CopySliceFillSpansItsTensorsFromTheirRootOffsets) {
  auto root = MakeSramTensor("root", {2, 4, 16, 8}, LAYOUT_NHCW_8W4C);
  auto in = root->CreateChild(Roi({1, 1, 8, 0}, {1, 2, 8, 8}));
  auto out = MakeSramTensor("out", {1, 2, 5, 8}, LAYOUT_NHCW_8W4C);
  auto fill = MakeCopySliceFill("fill", {in}, {out}, {0, 0, 3, 1});
  EXPECT_EQ(fill->name, "fill");
  EXPECT_EQ(fill->inputs, std::vector<std::shared_ptr<Tensor>>{in});
  EXPECT_EQ(fill->outputs, std::vector<std::shared_ptr<Tensor>>{out});
  EXPECT_EQ(fill->begin_, T4<int32_t>(0, 0, 3, 1));
  // The end is the child's offset in its root plus its size: {1, 1, 8, 0} + {1, 2, 8, 8} = {2, 3,
  // 16, 8}. The begin passed in is stored as given. The output is a root with offset 0, so its end
  // is simply its size.
  EXPECT_EQ(fill->end_, T4<int32_t>(2, 3, 16, 8));
  EXPECT_EQ(fill->step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(fill->output_begin_, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(fill->output_end_, T4<int32_t>(1, 2, 5, 8));
  EXPECT_EQ(fill->output_step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(fill->work_mode_, 0);
  // A tensor whose real dimensions were never set has no extent to derive an end from, and the
  // call aborts.
  auto bare = Tensor::CreateDefaultFeature("bare");
  EXPECT_EXIT(MakeCopySliceFill("fill", {bare}, {out}, {0, 0, 0, 0}), KilledBySignal(SIGABRT),
              "internal error: should SetRealDimVectorAndMapper first");
}

TEST_P(Q7RegionCopiesTest, LiteralFillWritesOneBlockRowPerBlockOfEachBatchItem) {
  SramModel model(config());
  auto buffer = MakeSramTensor("buffer", {4, 2, 16, 12}, LAYOUT_NHCW_8W4C);
  model.Place(*buffer);
  auto literal = Literal(5);
  struct Case {
    const char* name;
    Roi region;
    uint32_t blocks;  // per batch item
  };
  // A block is 8 columns by 4 channels, and each channel block of each row counts as one row of
  // the filled view. Two rows of 9 channels need 2 x 3 = 6 blocks, since 9 channels round up to
  // three groups of four. The batch does not enter the count, because each item gets its own
  // instruction.
  const Case kCases[] = {
      {"batch 3 of one pixel", Roi({1, 0, 0, 0}, {3, 1, 1, 4}), 1},
      {"5 wide, 2 high, 9 channels", Roi({0, 0, 8, 0}, {1, 2, 5, 9}), 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The call changes the region it is given, so it works on a copy and the table entry stays
    // available for the expectations.
    Roi region = c.region;
    const std::vector<std::shared_ptr<Inst>> fills = FillRegionFromLiteral(config(), literal, "fill", buffer, region);
    ASSERT_EQ(fills.size(), c.region.size.n);
    for (size_t i = 0; i < fills.size(); ++i) {
      const auto* fill = dynamic_cast<const RoiResizeInst*>(fills[i].get());
      ASSERT_NE(fill, nullptr);
      EXPECT_EQ(fill->name, "fill");
      EXPECT_EQ(fill->inputs, std::vector<std::shared_ptr<Tensor>>{literal});
      const Tensor& block = *fill->OutputAt();
      EXPECT_TRUE(block.IsRoot());
      EXPECT_EQ(block.name, "buffer");
      // The view is 8 columns wide even for regions 1 or 5 wide, so a fill also overwrites the
      // rest of its block column. The aligned width of 16 is the buffer's, which makes the next
      // view row skip the other block column.
      EXPECT_EQ(block.GetRealDim(), T4<uint32_t>(1, c.blocks, 8, 4));
      EXPECT_EQ(block.GetAlignedDim(), T4<uint32_t>(1, c.blocks, 16, 4));
      EXPECT_EQ(block.sram_range, buffer->sram_range);
      T4<int32_t> at = c.region.coord;
      at.n += static_cast<int32_t>(i);
      EXPECT_EQ(block.sram_position, buffer->GetSramPositionOfRootCoord(config(), at)) << "batch item " << i;
      EXPECT_EQ(fill->resizing_roi_coord_with_decimal_, (HwPair<int32_t>{0, 0}));
      EXPECT_EQ(fill->resizing_roi_size_, (HwPair<int32_t>{1, 1}));
      // With a step of 0 on both axes each output element samples the literal's single element
      // again.
      EXPECT_EQ(fill->step_with_decimal_, (HwPair<int32_t>{0, 0}));
      EXPECT_EQ(fill->step_decimal_bit_num_, (HwPair<int32_t>{8, 8}));
      EXPECT_EQ(fill->pad_mode_, 1);
      EXPECT_EQ(fill->intermediate_result_type_, 1);
    }
    // The caller's region is left at the last batch item.
    T4<int32_t> last = c.region.coord;
    // For the batch of 3 starting at item 1 this is 1 + 3 - 1 = 3, and the region's batch size has
    // become 1. Callers that need the region afterwards must keep their own copy.
    last.n += static_cast<int32_t>(c.region.size.n) - 1;
    EXPECT_EQ(region.coord, last);
    EXPECT_EQ(region.size, T4<uint32_t>(1, c.region.size.h, c.region.size.w, c.region.size.c));
  }
  // A batch size of zero yields an empty list, not an abort.
  Roi none({0, 0, 0, 0}, {0, 1, 1, 4});
  EXPECT_TRUE(FillRegionFromLiteral(config(), literal, "fill", buffer, none).empty());
}

TEST_P(Q7RegionCopiesTest, LiteralFillsAndCopiesOnTheSramModel) {
  SramModel model(config(), 0xA5);
  auto buffer = MakeSramTensor("buffer", {2, 3, 16, 7}, LAYOUT_NHCW_8W4C);
  auto x = MakeSramTensor("x", {2, 3, 20, 7}, LAYOUT_NHCW_8W4C);
  auto y = MakeSramTensor("y", {2, 4, 24, 7}, LAYOUT_NHCW_8W4C);
  model.Place(*buffer);
  model.Place(*x);
  model.Place(*y);
  const std::vector<int64_t> data = Iota(x->GetRealDim().reduceMultiply());
  model.Write(*x, data);
  // The contents of y before any copy are the expected values wherever none of the three copies
  // lands, so a stray write shows up as a difference.
  const std::vector<int64_t> y_before = model.Read(*y);
  const T4<uint32_t> yd = y->GetRealDim();
  const T4<uint32_t> xd = x->GetRealDim();

  // The fill writes whole blocks: the second block column of rows 0 to 1 of both items.
  Roi region({0, 0, 8, 0}, {2, 2, 3, 7});
  model.Run(FillRegionFromLiteral(config(), Literal(-7), "fill", buffer, region));
  // Reads back all 8 columns from column 8, although the region asked for 3, because the whole
  // block column is expected to hold the literal.
  const std::vector<int64_t> filled = model.Read(*buffer, Roi({0, 0, 8, 0}, {2, 2, 8, 7}));
  EXPECT_EQ(filled, std::vector<int64_t>(filled.size(), -7));

  // A pixel repeated over a 3 x 8 region; columns 13 to 15 of x and, past the run read, the
  // resizer's 0.
  const Roi pixel_to({0, 0, 8, 0}, {2, 3, 8, 7});
  // The three target regions do not overlap: columns 8 to 15, 16 to 23 and 0 to 2 of y. The order
  // of the copies and of the checks below therefore does not matter, and it would if a region were
  // moved onto another.
  const Roi run_to({0, 1, 16, 0}, {2, 3, 8, 7});
  model.Run(*CopyRegionByRoiResize(config(), "pixel", x, y, Roi({0, 2, 4, 0}, {2, 1, 1, 7}), pixel_to));
  model.Run(*CopyRegionByRoiResize(config(), "run", x, y, Roi({0, 0, 13, 0}, {2, 3, 3, 7}), run_to));
  // Columns 5 to 7 of rows 1 to 2 of x, exactly.
  const Roi exact_to({0, 0, 0, 0}, {2, 2, 3, 7});
  model.Run(*CopyRegionBySliceFill(config(), "exact", x, y, Roi({0, 1, 5, 0}, {2, 2, 3, 7}), exact_to));

  const std::vector<int64_t> got = model.Read(*y);
  const auto inside = [](const Roi& r, const T4<int32_t>& at) {
    const T4<int32_t> end = r.OuterEndCoord();
    // The end coordinate is exclusive, so adjoining regions such as columns 8 to 15 and 16 to 23
    // never both claim an element.
    return at.n >= r.coord.n && at.n < end.n && at.h >= r.coord.h && at.h < end.h && at.w >= r.coord.w &&
           at.w < end.w && at.c >= r.coord.c && at.c < end.c;
  };
  for (int32_t n = 0; n < static_cast<int32_t>(yd.n); ++n)
    for (int32_t h = 0; h < static_cast<int32_t>(yd.h); ++h)
      for (int32_t w = 0; w < static_cast<int32_t>(yd.w); ++w)
        for (int32_t c = 0; c < static_cast<int32_t>(yd.c); ++c) {
          const T4<int32_t> at(n, h, w, c);
          int64_t want = y_before[ElementIndex(yd, at)];
          if (inside(pixel_to, at)) want = data[ElementIndex(xd, {n, 2, 4, c})];
          if (inside(run_to, at)) {
            // Output column 16 takes x's column 13 and column 18 takes column 15. From column 19
            // on the expected value is 0, even though x itself goes on to column 19, because the
            // input view ends at column 15. The row test always holds here, as the region covers
            // rows 1 to 3.
            want = h - 1 <= 2 && 13 + w - 16 <= 15 ? data[ElementIndex(xd, {n, h - 1, 13 + w - 16, c})] : 0;
          }
          if (inside(exact_to, at)) want = data[ElementIndex(xd, {n, 1 + h, 5 + w, c})];
          ASSERT_EQ(got[ElementIndex(yd, at)], want) << at.ToString(true);
        }
}

// EXPECT_EXIT runs each call in a child process, so an abort ends only that process and the
// tensors here can be used again for the next refusal.
TEST_P(Q7RegionCopiesTest, Refusals) {
  SramModel model(config());
  auto x = MakeSramTensor("x", {1, 2, 16, 8}, LAYOUT_NHCW_8W4C);
  auto y = MakeSramTensor("y", {1, 2, 16, 8}, LAYOUT_NHCW_8W4C);
  auto other = MakeSramTensor("other", {1, 2, 16, 32}, LAYOUT_NHWC_32C);
  model.Place(*x);
  model.Place(*y);
  model.Place(*other);
  const Roi r({0, 0, 0, 0}, {1, 2, 8, 8});
  EXPECT_EXIT(CopyRegionByRoiResize(config(), "c", nullptr, y, r, r), KilledBySignal(SIGABRT),
              "internal error: \nPlease contact");
  EXPECT_EXIT(CopyRegionByRoiResize(config(), "c", x, nullptr, r, r), KilledBySignal(SIGABRT),
              "internal error: \nPlease contact");
  EXPECT_EXIT(CopyRegionBySliceFill(config(), "c", nullptr, y, r, r), KilledBySignal(SIGABRT),
              "internal error: \nPlease contact");
  EXPECT_EXIT(CopyRegionBySliceFill(config(), "c", x, nullptr, r, r), KilledBySignal(SIGABRT),
              "internal error: \nPlease contact");
  // A region that starts before its tensor.
  auto child = x->CreateChild(Roi({0, 0, 8, 0}, {1, 2, 8, 8}));
  // The child starts at column 8 of x and the region at column 5, so the offset into the child is
  // 5 - 8 = -3, which cannot become an unsigned coordinate.
  EXPECT_EXIT(CopyRegionBySliceFill(config(), "c", child, y, Roi({0, 0, 5, 0}, {1, 2, 3, 8}), r),
              KilledBySignal(SIGABRT), "internal error: 0x0x-3x0 can not be cast to unsigned T4");
  auto literal = Literal(1);
  // One column more than a block. The target x has the accepted layout, so the width alone causes
  // the refusal.
  Roi wide({0, 0, 0, 0}, {1, 1, 9, 4});
  EXPECT_EXIT(FillRegionFromLiteral(config(), literal, "f", x, wide), KilledBySignal(SIGABRT),
              "internal error: fill max 8w\n");
  // Exactly 8 columns pass the width limit, which leaves the NHWC_32C layout of the target as the
  // reason.
  Roi one({0, 0, 0, 0}, {1, 1, 8, 4});
  EXPECT_EXIT(FillRegionFromLiteral(config(), literal, "f", other, one), KilledBySignal(SIGABRT),
              "internal error: need 8w4c layout\n");
}

// Without this instantiation the TEST_P bodies above would not run; each of them runs once per
// entry of kQ7Marches.
INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7RegionCopiesTest, ::testing::ValuesIn(march_test::kQ7Marches), MarchName);

}  // namespace
}  // namespace qxdk
