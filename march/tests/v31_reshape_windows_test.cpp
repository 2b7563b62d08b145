// The second generation's lowering of window partitions and window reverses into slice fills
// between views of the reshape's SRAM.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;
using testsupport::RegexEscape;
using InstList = std::vector<std::shared_ptr<Inst>>;

// The two values of reshape_mode_ that the window lowering accepts; the death test below feeds it
// others.
constexpr int32_t kPartition = 11;
constexpr int32_t kReverse = 12;

// The expected aligned dims take their c from block_c, so one table of copies serves marches with
// different blocks: 8 channels align to 256 on V31 and to 128 on V3E.
struct March {
  const char* name;
  uint32_t code;
  uint32_t layout;  // the all-C layout in NHWC order of int8 elements
  uint32_t block_c;
};

const March kMarches[] = {
    {"V31", kMarchV31, LAYOUT_NHWC_256C, 256},
    {"V3E", kMarchV3E, LAYOUT_NHWC_128C, 128},
    {"V3S", kMarchV3S, LAYOUT_NHWC_256C, 256},
};

const V31Config& Config(uint32_t code) {
  // Built once, at the first call, and kept until the program ends, so the references handed out
  // stay valid in the tests.
  static const std::unique_ptr<MarchConfig> configs[] = {MakeMarchConfig(kMarchV31), MakeMarchConfig(kMarchV3E),
                                                         MakeMarchConfig(kMarchV3S)};
  for (const auto& config : configs) {
    if (config->requested_march == code) return dynamic_cast<const V31Config&>(*config);
  }
  // Marks the test as failed without stopping it; a reference still has to be returned, so the
  // first configuration stands in.
  ADD_FAILURE() << "no configuration for march " << code;
  return dynamic_cast<const V31Config&>(*configs[0]);
}

// An int8 root in `layout`, aligned to its block and placed from row 0 of `first_slice`.
std::shared_ptr<Tensor> PlaceFeature(const V31Config& config, const std::string& name, const T4<uint32_t>& dims,
                                     uint32_t layout, uint32_t first_slice) {
  std::shared_ptr<Tensor> t = MakeFeature(name, dims, ELEMENT_TYPE_INT8, layout);
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  // Rounds the dims up to whole blocks: (2, 4, 4, 8) becomes (2, 4, 4, 256) in a layout with 256
  // channels per block. The steps and the range below are taken after this.
  t->SetAlignedDim(dims.AlignCeil(block));
  t->attributes->min_sram_layout_alignment = block;
  t->attributes->min_loadstore_alignment = block;
  const T4<uint32_t> steps = t->GetSramByteSteps(config);
  // The range ends after the last aligned image. For (2, 4, 4, 256) an image step is 16 rows, so
  // it runs from row 0 to row 2 * 16 = 32.
  t->sram_range =
      SramRange(TensorBlockUnits(*t, config), config.slice_height, first_slice, 0, t->GetAlignedDim().n * steps.n);
  t->sram_position = SramPosition(static_cast<int32_t>(first_slice), 0);
  return t;
}

// Keeps both tensors beside the reshape, so that a test can swap an input of the reshape and still
// reach the root it came from.
struct WindowGraph {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<ReshapeInst> reshape;
};

// A reshape of `mode` between `in_dims` and `out_dims`; input from slice 0, output from slice 64.
WindowGraph MakeWindowGraph(const V31Config& config, int32_t mode, const T4<uint32_t>& in_dims,
                            const T4<uint32_t>& out_dims, uint32_t layout) {
  WindowGraph g;
  g.in = PlaceFeature(config, "in", in_dims, layout, 0);
  g.out = PlaceFeature(config, "out", out_dims, layout, 64);
  g.reshape = MakeReshapeInst("reshape", g.in, g.out);
  // The mode is not among the arguments of MakeReshapeInst, so it has to be set before the
  // lowering looks at it.
  g.reshape->reshape_mode_ = mode;
  return g;
}

// Calls the reshape lowering directly; the test of the chain of original insts goes through
// TransformInsts instead.
InstList Transform(const V31Config& config, const WindowGraph& g) {
  return V31Config::TransformReshape(config, g.reshape);
}

// Throws, and so fails the test, if the index is out of range or the inst is not a slice fill.
const SliceFillInst& Fill(const InstList& insts, size_t i) { return dynamic_cast<const SliceFillInst&>(*insts.at(i)); }

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// What one copy fill is expected to read and write: the n, h, w and c of both views' dims (the
// c of the region r), their aligned dims, and the SRAM rows at which they start.
struct Copy {
  // Suffixes name the window row and column within an image, not the image, so they may repeat in
  // one list when images are lowered separately.
  const char* suffix;
  T4<uint32_t> dims;
  T4<uint32_t> in_aligned;
  int32_t in_row;
  T4<uint32_t> out_aligned;
  int32_t out_row;
};

// Compares fill by fill in the given order, so the expected list fixes the sequence of the fills
// as well as their content.
void ExpectCopies(const WindowGraph& g, const InstList& insts, const std::vector<Copy>& copies,
                  const std::string& label) {
  // A fatal check, because the loop indexes both lists with one counter.
  ASSERT_EQ(insts.size(), copies.size()) << label << ": " << ::testing::PrintToString(Names(insts));
  for (size_t i = 0; i < copies.size(); ++i) {
    const Copy& c = copies[i];
    const std::string where = label + ", fill " + std::to_string(i);
    const SliceFillInst& fill = Fill(insts, i);
    EXPECT_EQ(fill.name, std::string("reshape") + c.suffix) << where;
    ASSERT_EQ(fill.inputs.size(), 1u) << where;
    ASSERT_EQ(fill.outputs.size(), 1u) << where;
    const T4<int32_t> end(static_cast<int32_t>(c.dims.n), static_cast<int32_t>(c.dims.h),
                          static_cast<int32_t>(c.dims.w), static_cast<int32_t>(c.dims.c));
    // Both sides begin at 0 with step 1 and cover the whole view. Where a window lies is carried
    // only by the SRAM row of its view, which is why the rows are checked below.
    EXPECT_EQ(fill.begin_, T4<int32_t>(0, 0, 0, 0)) << where;
    EXPECT_EQ(fill.end_, end) << where;
    EXPECT_EQ(fill.step_, T4<int32_t>(1, 1, 1, 1)) << where;
    EXPECT_EQ(fill.output_begin_, T4<int32_t>(0, 0, 0, 0)) << where;
    EXPECT_EQ(fill.output_end_, end) << where;
    EXPECT_EQ(fill.output_step_, T4<int32_t>(1, 1, 1, 1)) << where;
    EXPECT_EQ(fill.work_mode_, 4) << where;
    EXPECT_EQ(fill.GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, c.dims)) << where;
    EXPECT_EQ(fill.written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << where << ": no reference extent";
    EXPECT_EQ(fill.written_margin_end, T4<int32_t>(0, 0, 0, 0)) << where << ": no reference extent";
    // Holds for a reshape with no original inst of its own; when it has one, the fills link to
    // that instead.
    EXPECT_EQ(fill.original_inst, g.reshape) << where;

    // Gathers the two sides so that one loop checks both. The entries hold references, so they
    // rely on the fill and the graph staying alive.
    const struct {
      const char* side;
      const Tensor& view;
      const Tensor& source;
      T4<uint32_t> aligned;
      int32_t row;
    } kViews[] = {{"input view", *fill.inputs[0], *g.in, c.in_aligned, c.in_row},
                  {"output view", *fill.outputs[0], *g.out, c.out_aligned, c.out_row}};
    for (const auto& v : kViews) {
      const std::string what = where + ", " + v.side;
      EXPECT_NE(&v.view, &v.source) << what;
      EXPECT_TRUE(v.view.IsRoot()) << what;
      // With shared attributes, setting a view's alignment or feature type would change the source
      // tensor too.
      EXPECT_NE(v.view.attributes, v.source.attributes) << what << ": attributes of its own";
      EXPECT_EQ(v.view.name, "pseudo_" + v.source.name + c.suffix) << what;
      EXPECT_EQ(v.view.GetRealDim(), c.dims) << what;
      EXPECT_EQ(v.view.GetAlignedDim(), v.aligned) << what;
      EXPECT_EQ(v.view.GetLayout(), v.source.GetLayout()) << what;
      EXPECT_EQ(v.view.GetTensorType(), kTensorFeature) << what;
      EXPECT_EQ(v.view.GetFeatureType(), kFeatureNormal) << what;
      EXPECT_EQ(v.view.attributes->min_sram_layout_alignment, v.source.GetMinAlignment()) << what;
      EXPECT_EQ(v.view.attributes->min_loadstore_alignment, v.source.GetMinAlignment()) << what;
      // The range stays that of the whole source; only the position moves, to the row where the
      // window starts, within the same slice.
      EXPECT_EQ(v.view.sram_range, v.source.sram_range) << what;
      EXPECT_EQ(v.view.sram_position, SramPosition(v.source.sram_position.GetSliceId(), v.row)) << what;
    }
  }
}

// Partition of two 4 x 4 images into 2 x 2 windows (t = 4): output items 0 to 7.
TEST(V31TransformReshapeTest, PartitionOfWholeImagesCopiesEachWindowOfBothAtOnce) {
  for (const March& m : kMarches) {
    const V31Config& config = Config(m.code);
    WindowGraph g = MakeWindowGraph(config, kPartition, {2, 4, 4, 8}, {8, 2, 2, 8}, m.layout);
    // Both roots become model outputs here, yet the views must still be normal features, which
    // ExpectCopies checks.
    g.in->SetAsModelOutput();
    g.out->SetAsModelOutput();
    const InstList insts = Transform(config, g);
    // In: aligned (2, 4, 4, c), rows n 16, h 4, w 1. Out stacked: (2, 8, 2, c), one image's four
    // windows of 4 rows each per n.
    const T4<uint32_t> in_aligned(2, 4, 4, m.block_c);
    // The 8 output items of 2 rows are seen as 2 images of 4 * 2 = 8 rows. One step along n then
    // passes four windows, just as one step in the input passes a whole image.
    const T4<uint32_t> stacked(2, 8, 2, m.block_c);
    const T4<uint32_t> dims(2, 2, 2, 8);
    // Since n is 2, four fills do the work of eight. For window row 1, column 1 the input starts
    // at row 2 * 4 + 2 = 10, and the output at window 3 * 4 rows = 12.
    ExpectCopies(g, insts,
                 {{"_h0_w0", dims, in_aligned, 0, stacked, 0},
                  {"_h0_w1", dims, in_aligned, 2, stacked, 4},
                  {"_h1_w0", dims, in_aligned, 8, stacked, 8},
                  {"_h1_w1", dims, in_aligned, 10, stacked, 12}},
                 m.name);
  }
}

// Four 4 x 4 images (t = 4, output items 0 to 15) and which items the written region covers. In:
// rows n 16, h 4, w 1; out: rows n 4, h 2, w 1.
TEST(V31TransformReshapeTest, PartitionLowersPartlyCoveredImagesAlone) {
  struct Case {
    const char* name;
    int32_t first_item;
    uint32_t items;
    // The table leaves the aligned dims empty because they depend on the march; the loop below
    // fills them in.
    std::vector<Copy> copies;
  };
  const T4<uint32_t> one(1, 2, 2, 8);
  const T4<uint32_t> two(2, 2, 2, 8);
  // An image covered in part gets fills of n 1, and wholly covered neighbours share fills of n 2.
  // The parts come first: items 2 to 13 give image 0, then image 3, then images 1 and 2 together.
  // When the first and last item fall in the same image, as with items 1 and 2, it must be lowered
  // once. For image 3, window 1, the input row is 3 * 16 + 2 = 50 and the output row 3 * 16 + 4 =
  // 52.
  const Case kCases[] = {
      // Image 0 alone (windows 1, 2, 3), image 1 alone (windows 0, 1, 2): suffixes repeat.
      {"items 1 to 6",
       1,
       6,
       {{"_h0_w1", one, {}, 2, {}, 4},
        {"_h1_w0", one, {}, 8, {}, 8},
        {"_h1_w1", one, {}, 10, {}, 12},
        {"_h0_w0", one, {}, 16, {}, 16},
        {"_h0_w1", one, {}, 18, {}, 20},
        {"_h1_w0", one, {}, 24, {}, 24}}},
      {"items 1 and 2: image 0 once", 1, 2, {{"_h0_w1", one, {}, 2, {}, 4}, {"_h1_w0", one, {}, 8, {}, 8}}},
      // Image 0 alone, image 3 alone, then images 1 and 2 together.
      {"items 2 to 13",
       2,
       12,
       {{"_h1_w0", one, {}, 8, {}, 8},
        {"_h1_w1", one, {}, 10, {}, 12},
        {"_h0_w0", one, {}, 48, {}, 48},
        {"_h0_w1", one, {}, 50, {}, 52},
        {"_h0_w0", two, {}, 16, {}, 16},
        {"_h0_w1", two, {}, 18, {}, 20},
        {"_h1_w0", two, {}, 24, {}, 24},
        {"_h1_w1", two, {}, 26, {}, 28}}},
      {"items 4 to 9: image 1 whole, image 2 in part",
       4,
       6,
       {{"_h0_w0", one, {}, 32, {}, 32},
        {"_h0_w1", one, {}, 34, {}, 36},
        {"_h0_w0", one, {}, 16, {}, 16},
        {"_h0_w1", one, {}, 18, {}, 20},
        {"_h1_w0", one, {}, 24, {}, 24},
        {"_h1_w1", one, {}, 26, {}, 28}}},
  };
  for (const March& m : kMarches) {
    const V31Config& config = Config(m.code);
    // Taken by value, as the aligned dims are written into the copies and differ from march to
    // march.
    for (Case c : kCases) {
      WindowGraph g = MakeWindowGraph(config, kPartition, {4, 4, 4, 8}, {16, 2, 2, 8}, m.layout);
      // The region is given in output items, four to an image, so a first item of 2 starts at
      // window 2 of image 0.
      g.reshape->SetOutputWrittenRoi(Roi({c.first_item, 0, 0, 0}, {c.items, 2, 2, 8}));
      for (Copy& copy : c.copies) {
        copy.in_aligned = {4, 4, 4, m.block_c};
        copy.out_aligned = {4, 8, 2, m.block_c};
      }
      ExpectCopies(g, Transform(config, g), c.copies, std::string(m.name) + ", " + c.name);
    }
  }
}

TEST(V31TransformReshapeTest, PartitionOfPartOfEachWindow) {
  // Row 1 and column 1 of every 2 x 2 window, items 0 to 7 of two images.
  for (const March& m : kMarches) {
    const V31Config& config = Config(m.code);
    WindowGraph g = MakeWindowGraph(config, kPartition, {2, 4, 4, 8}, {8, 2, 2, 8}, m.layout);
    g.reshape->SetOutputWrittenRoi(Roi({0, 1, 1, 0}, {8, 1, 1, 8}));
    const T4<uint32_t> in_aligned(2, 4, 4, m.block_c);
    const T4<uint32_t> stacked(2, 8, 2, m.block_c);
    const T4<uint32_t> dims(2, 1, 1, 8);
    // The views shrink to the one covered element, while the aligned dims stay those of the full
    // tensors, so the row steps do not change. The first window starts at input row 4 + 1 = 5 and
    // output row 2 + 1 = 3.
    ExpectCopies(g, Transform(config, g),
                 {{"_h0_w0", dims, in_aligned, 5, stacked, 3},
                  {"_h0_w1", dims, in_aligned, 7, stacked, 7},
                  {"_h1_w0", dims, in_aligned, 13, stacked, 11},
                  {"_h1_w1", dims, in_aligned, 15, stacked, 15}},
                 m.name);
  }
}

// Reverse of two 4 x 6 images from 2 x 2 windows (fh 2, fw 3, t = 6: input items 0 to 11).
TEST(V31TransformReshapeTest, ReverseFromInsideAWindowReadsFromItsRow) {
  for (const March& m : kMarches) {
    const V31Config& config = Config(m.code);
    WindowGraph g = MakeWindowGraph(config, kReverse, {12, 2, 2, 8}, {2, 4, 6, 8}, m.layout);
    // Image 1, rows 1 to 3.
    g.reshape->SetOutputWrittenRoi(Roi({1, 1, 0, 0}, {1, 3, 6, 8}));
    // In stacked: (2, 12, 2, c), rows n 24, h 2, w 1; out (2, 4, 6, c), rows n 24, h 6, w 1.
    const T4<uint32_t> stacked(2, 12, 2, m.block_c);
    const T4<uint32_t> out_aligned(2, 4, 6, m.block_c);
    // Row 1 is the second row of the upper windows, so only one row is copied from each of them;
    // rows 2 and 3 take the lower windows whole.
    const T4<uint32_t> top(1, 1, 2, 8);
    const T4<uint32_t> whole(1, 2, 2, 8);
    // Image 1 begins at input item 6, and an item takes 4 rows. Starting at its second row adds 2,
    // giving 6 * 4 + 2 = 26. In the output, image 1 begins at row 24 and its row 1 lies 6 further
    // on, at 30.
    ExpectCopies(g, Transform(config, g),
                 {{"_h0_w0", top, stacked, 6 * 4 + 2, out_aligned, 24 + 6},
                  {"_h0_w1", top, stacked, 7 * 4 + 2, out_aligned, 24 + 6 + 2},
                  {"_h0_w2", top, stacked, 8 * 4 + 2, out_aligned, 24 + 6 + 4},
                  {"_h1_w0", whole, stacked, 9 * 4, out_aligned, 24 + 12},
                  {"_h1_w1", whole, stacked, 10 * 4, out_aligned, 24 + 12 + 2},
                  {"_h1_w2", whole, stacked, 11 * 4, out_aligned, 24 + 12 + 4}},
                 m.name);
  }
}

TEST(V31TransformReshapeTest, ReverseOfBothImagesReadsTheSameWindowOfEach) {
  for (const March& m : kMarches) {
    const V31Config& config = Config(m.code);
    WindowGraph g = MakeWindowGraph(config, kReverse, {12, 2, 2, 8}, {2, 4, 6, 8}, m.layout);
    // Columns 3 to 4: the right half of window column 1 and the left half of window column 2.
    g.reshape->SetOutputWrittenRoi(Roi({0, 0, 3, 0}, {2, 4, 2, 8}));
    const T4<uint32_t> stacked(2, 12, 2, m.block_c);
    const T4<uint32_t> out_aligned(2, 4, 6, m.block_c);
    // The region is two columns wide but crosses a window border, so each copy is one column wide.
    // Both images are covered alike, hence n 2.
    const T4<uint32_t> dims(2, 2, 1, 8);
    // Column 3 is column 1 of window column 3 / 2 = 1, and column 4 is column 0 of window column
    // 2. Window column 0 is not touched and gets no fill. In the lower row, window 4 is read from
    // row 4 * 4 + 1 = 17 and written at row 2 * 6 + 3 = 15.
    ExpectCopies(g, Transform(config, g),
                 {{"_h0_w1", dims, stacked, 1 * 4 + 1, out_aligned, 3},
                  {"_h0_w2", dims, stacked, 2 * 4, out_aligned, 4},
                  {"_h1_w1", dims, stacked, 4 * 4 + 1, out_aligned, 12 + 3},
                  {"_h1_w2", dims, stacked, 5 * 4, out_aligned, 12 + 4}},
                 m.name);
  }
}

TEST(V31TransformReshapeTest, FillsLinkToTheFirstInstOfTheChainAndReplaceTheReshape) {
  const V31Config& config = Config(kMarchV31);
  WindowGraph g = MakeWindowGraph(config, kPartition, {1, 4, 4, 8}, {4, 2, 2, 8}, LAYOUT_NHWC_256C);
  // Held here by a shared pointer for the whole test, because the reshape is given only the raw
  // pointer.
  const std::shared_ptr<Inst> origin = MakeReshapeInst("origin", g.in, g.out);
  g.reshape->SetOriginalInst(origin.get());
  g.reshape->core_id = 3;
  // The result must hold the four fills and nothing else, so the reshape has gone from the list.
  const InstList insts = config.TransformInsts({g.reshape});
  ASSERT_EQ(Names(insts),
            (std::vector<std::string>{"reshape_h0_w0", "reshape_h0_w1", "reshape_h1_w0", "reshape_h1_w1"}));
  for (const auto& inst : insts) {
    // The link skips the reshape and names the inst it came from itself, so it does not lead to an
    // inst that was replaced.
    EXPECT_EQ(inst->original_inst, origin) << inst->name;
    EXPECT_EQ(inst->core_id, 3) << inst->name;
  }
}

TEST(V31TransformReshapeDeathTest, ModesShapesAndLayoutsThatAreRefused) {
  const V31Config& config = Config(kMarchV31);
  // None of these is a window mode. The message has to name the reshape and the mode, which the
  // pattern spells out.
  for (const int32_t mode : {0, 6, 9, 10}) {
    WindowGraph g = MakeWindowGraph(config, mode, {1, 4, 4, 8}, {4, 2, 2, 8}, LAYOUT_NHWC_256C);
    EXPECT_DEATH(Transform(config, g), "reshape \"reshape\" of mode " + std::to_string(mode) +
                                           " reached the window lowering, which lowers modes 11 and 12 only")
        << "mode " << mode;
  }
  struct Case {
    const char* name;
    int32_t mode;
    T4<uint32_t> in;
    T4<uint32_t> out;
    uint32_t in_layout;
    uint32_t out_layout;
    std::string message;
  };
  // In the first two cases the element counts agree, 1 * 8 * 16 = 4 * 4 * 8 for the partition, so
  // it is the window not being square that is refused. The layout cases spoil the windows' side:
  // the output of a partition, the input of a reverse.
  const Case kCases[] = {
      {"a window 4 high and 8 wide",
       kPartition,
       {1, 8, 16, 8},
       {4, 4, 8, 8},
       LAYOUT_NHWC_256C,
       LAYOUT_NHWC_256C,
       "Invalid window size"},
      {"reverse from windows 2 high and 4 wide",
       kReverse,
       {4, 2, 4, 8},
       {1, 4, 8, 8},
       LAYOUT_NHWC_256C,
       LAYOUT_NHWC_256C,
       "Invalid window size"},
      {"partition into an NHCW output",
       kPartition,
       {1, 4, 4, 8},
       {4, 2, 2, 8},
       LAYOUT_NHWC_256C,
       LAYOUT_NHCW_2H16W8C,
       "Invalid layout order for window partition"},
      {"reverse from an NHCW input",
       kReverse,
       {4, 2, 2, 8},
       {1, 4, 4, 8},
       LAYOUT_NHCW_256C,
       LAYOUT_NHWC_256C,
       "Invalid input layout order for window reverse"},
      {"windows that do not divide the image",
       kPartition,
       {1, 5, 4, 8},
       {2, 2, 2, 8},
       LAYOUT_NHWC_256C,
       LAYOUT_NHWC_256C,
       "5 cannot be divisible by 2"},
  };
  for (const Case& c : kCases) {
    WindowGraph g;
    // Built by hand because MakeWindowGraph gives both tensors the same layout.
    g.in = PlaceFeature(config, "in", c.in, c.in_layout, 0);
    g.out = PlaceFeature(config, "out", c.out, c.out_layout, 64);
    g.reshape = MakeReshapeInst("reshape", g.in, g.out);
    g.reshape->reshape_mode_ = c.mode;
    // The expected text is escaped, so that its characters are matched as they stand and not as a
    // pattern.
    EXPECT_DEATH(Transform(config, g), "internal error: " + RegexEscape(c.message)) << c.name;
  }
}

TEST(V31TransformReshapeDeathTest, InputsOutputsAndRegionsOutsideTheInput) {
  const V31Config& config = Config(kMarchV31);
  {
    WindowGraph g = MakeWindowGraph(config, kPartition, {1, 4, 4, 8}, {4, 2, 2, 8}, LAYOUT_NHWC_256C);
    // The inst was built correctly and is spoiled afterwards; the lowering takes exactly one input
    // and one output.
    g.reshape->inputs.push_back(g.in);
    EXPECT_DEATH(Transform(config, g), "internal error: \nPlease contact QXDK team") << "two inputs";
  }
  {
    WindowGraph g = MakeWindowGraph(config, kPartition, {1, 4, 4, 8}, {4, 2, 2, 8}, LAYOUT_NHWC_256C);
    g.reshape->outputs.push_back(g.out);
    EXPECT_DEATH(Transform(config, g), "internal error: \nPlease contact QXDK team") << "two outputs";
  }
  {
    // The input is the second image of a root of two; the partition reads image 0 of it.
    WindowGraph g = MakeWindowGraph(config, kPartition, {2, 4, 4, 8}, {4, 2, 2, 8}, LAYOUT_NHWC_256C);
    // The output's items 0 to 3 belong to image 0, while the child covers image 1 only, so the
    // region worked out for the input falls outside it.
    g.reshape->inputs[0] = g.in->CreateChild(Roi({1, 0, 0, 0}, {1, 4, 4, 8}));
    EXPECT_DEATH(Transform(config, g), "internal error: " + RegexEscape("Invalid calculated input roi"));
  }
  {
    WindowGraph g = MakeWindowGraph(config, kReverse, {8, 2, 2, 8}, {1, 4, 4, 8}, LAYOUT_NHWC_256C);
    // The same for a reverse: output image 0 is made from items 0 to 3, but the child holds items
    // 4 to 7.
    g.reshape->inputs[0] = g.in->CreateChild(Roi({4, 0, 0, 0}, {4, 2, 2, 8}));
    EXPECT_DEATH(Transform(config, g), "internal error: " + RegexEscape("Invalid input_roi reshape"));
  }
  {
    WindowGraph g = MakeWindowGraph(config, kPartition, {1, 4, 4, 8}, {4, 2, 2, 8}, LAYOUT_NHWC_256C);
    // The dims are dropped only after the graph is built, since placing the tensors and making the
    // reshape come first and use them.
    g.in->ResetRealDimAndVectorAndMapper();
    EXPECT_DEATH(Transform(config, g), "should SetRealDimVectorAndMapper first");
  }
}

}  // namespace
}  // namespace qxdk
