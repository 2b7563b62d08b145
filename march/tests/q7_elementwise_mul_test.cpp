// The first generation's element-wise multiplies: the broadcast multiply as one depthwise 3 x 3
// convolution whose kernels are assembled in the scratch from the per-channel factor, and the
// multiply of two features as a flatten, depthwise convolutions (one per channel slice of at most
// the mode's cap) over kernels assembled from the second feature, and an unflatten.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_types.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "march/tests/q7_placed_tensors.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::kQ7Marches;
using ::qxdk::march_test::RealQ7Config;
using InstList = std::vector<std::shared_ptr<Inst>>;

// EXPECT_DEATH searches the child process's error output for this text, so it matches an internal
// error raised with an empty message. It cannot tell one such check from another; the label
// streamed after a death test says which precondition that case breaks.
constexpr const char* kEmptyInternalError = "internal error: \nPlease contact QXDK team";
// One block of LAYOUT_NHCW_8W4C, 8 columns by 4 channels, which is 32 int8 bytes: 4 bytes in each
// of the 8 slices of a group. A one-pixel view still has this as its aligned shape.
const T4<uint32_t> kBlock{1, 1, 8, 4};
const T4<int32_t> kOrigin{0, 0, 0, 0};

// Rounds up, so 20 channels in sets of 16 give (20 + 15) / 16 = 2. `d` must not be zero, and `v +
// d - 1` must fit in 32 bits.
uint32_t CeilDiv(uint32_t v, uint32_t d) { return (v + d - 1) / d; }

// A root of `dims` in `layout` placed from row 0 of slice `first_slice` over as many slice groups
// as its blocks take rows (every layout used here keeps one block in one row of its group).
std::shared_ptr<Tensor> Placed(const Q7Q7AConfig& config, const std::string& name, int32_t kind,
                               const T4<uint32_t>& dims, uint32_t layout, uint32_t first_slice,
                               uint32_t element_type = ELEMENT_TYPE_INT8) {
  // The row count is the number of blocks after rounding up to the layout's block. For example 1 x
  // 4 x 16 x 20 in 8W4C has 1280 elements in blocks of 32, hence 40 rows; a partly filled block
  // still takes a whole row.
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  const uint32_t rows = dims.AlignCeil(block).reduceMultiply() / block.reduceMultiply();
  return march_test::MakePlacedQ7Tensor(config, name, kind, dims, layout, first_slice,
                                        CeilDiv(rows, config.slice_height), element_type);
}

// `rows` rows into the range of slice width `width` from row 0 of `first_slice`.
SramPosition RowsInto(const Q7Q7AConfig& config, int32_t first_slice, uint32_t width, uint32_t rows) {
  // The division comes before the multiplication so that the slice moves by whole groups and the
  // remainder becomes the row. With width 8 from slice 16, `slice_height + 3` rows lead to slice
  // 24, row 3.
  return SramPosition(first_slice + static_cast<int32_t>(width * (rows / config.slice_height)),
                      static_cast<int32_t>(rows % config.slice_height));
}

// A view that a lowering makes over SRAM that another tensor holds.
struct View {
  // `dims` is the region a view covers and `aligned` the shape that sets its strides, so the two
  // differ when a view skips over memory. `range` is expected to be that of the tensor holding the
  // SRAM, even when `position` is inside it.
  std::string name;
  T4<uint32_t> dims;
  T4<uint32_t> aligned;
  uint32_t layout;
  SramPosition position;
  SramRange range;
};

// Uses EXPECT rather than ASSERT, so one run reports every field that differs. The view's name
// goes into the label because a single instruction is often checked through several views.
void ExpectView(const Tensor& t, const View& v, const std::string& label) {
  const std::string l = label + " " + v.name;
  EXPECT_EQ(t.name, v.name) << l;
  EXPECT_EQ(t.GetRealDim(), v.dims) << l;
  EXPECT_EQ(t.GetAlignedDim(), v.aligned) << l;
  EXPECT_EQ(t.GetLayout(), v.layout) << l;
  EXPECT_EQ(t.sram_position, v.position) << l;
  EXPECT_EQ(t.sram_range, v.range) << l;
}

// Pairs are height first, then width. `start` and `step` are fixed point with 8 fraction bits, so
// 256 is one whole pixel, 32 is an eighth of a pixel and 0 keeps sampling the same place; `size`
// is in whole pixels.
struct Resize {
  HwPair<int32_t> start;
  HwPair<int32_t> size;
  HwPair<int32_t> step;
};

// A failed ASSERT leaves this helper but not the test that called it, so callers go on to read the
// instruction's tensors. The fraction bits are checked with the raw numbers because a start or
// step means nothing without them.
void ExpectResize(const Inst& inst, const std::string& name, const Resize& r, const std::string& label) {
  const auto* resize = dynamic_cast<const RoiResizeInst*>(&inst);
  ASSERT_NE(resize, nullptr) << label << " " << name;
  const std::string l = label + " " + name;
  EXPECT_EQ(resize->name, name) << l;
  EXPECT_EQ(resize->resizing_roi_coord_with_decimal_, r.start) << l;
  EXPECT_EQ(resize->resizing_roi_size_, r.size) << l;
  EXPECT_EQ(resize->step_with_decimal_, r.step) << l;
  EXPECT_EQ(resize->step_decimal_bit_num_, (HwPair<int32_t>{8, 8})) << l;
  EXPECT_EQ(resize->pad_mode_, 0) << l;
  EXPECT_EQ(resize->intermediate_result_type_, 1) << l;
}

// With a 3 x 3 kernel, padding 1 and stride 1 the output keeps the input's height and width. The
// element's own factor is at the kernel's centre, which is what lets a depthwise convolution stand
// in for an element-wise multiply. The group number has to equal the channel count so that
// channels do not mix.
void ExpectDepthwise(const Inst& inst, const std::string& name, uint32_t group, const std::string& label) {
  const auto* conv = dynamic_cast<const ConvInst*>(&inst);
  ASSERT_NE(conv, nullptr) << label << " " << name;
  const std::string l = label + " " + name;
  EXPECT_EQ(conv->name, name) << l;
  EXPECT_EQ(conv->inputs.size(), 3u) << l << ": no sum-in";
  EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{3, 3})) << l;
  EXPECT_EQ(conv->padding, (HwPair<int32_t>{1, 1})) << l;
  EXPECT_EQ(conv->stride, (HwPair<uint32_t>{1, 1})) << l;
  EXPECT_EQ(conv->group_number, group) << l;
  EXPECT_EQ(conv->conv_type, DEPTHWISE) << l;
}

// Every lowered Inst links to `root` and records the whole first output as its written region.
void ExpectLinkedAndWritten(const InstList& insts, const Inst* root, const std::string& label) {
  // The region is only required to be non-empty here. The feature multiply's test compares the
  // exact regions of its two reshapes itself.
  for (const std::shared_ptr<Inst>& made : insts) {
    EXPECT_EQ(made->original_inst.get(), root) << label << " " << made->name;
    EXPECT_FALSE(made->GetOutputWrittenRoi().Empty()) << label << " " << made->name;
  }
}

// ---- Broadcast multiply ----

struct BroadcastGraph {
  // The multiply holds the same tensor objects through shared pointers, so a test can change a
  // layout or position here after the graph is built and the lowering sees the change.
  std::shared_ptr<Tensor> x, factor, scratch, bias, y;
  std::shared_ptr<ElementwiseInst> mul;
};

// The feature at slice 0, the factor at slice 8, the scratch at slice 16 from `scratch_row` over
// `scratch_groups` groups, the output at slice 48, the bias at slice 56.
BroadcastGraph MakeBroadcastMul(const Q7Q7AConfig& config, int32_t mode, const T4<uint32_t>& dims,
                                uint32_t scratch_groups = 1, int32_t scratch_row = 0, uint32_t factor_w = 1) {
  // The feature and the output share shape and layout, so a written region starts at the same row
  // offset in both. That is why the tests use one `region_row` for the two.
  BroadcastGraph g;
  g.x = Placed(config, "x", kTensorFeature, dims, LAYOUT_NHCW_8W4C, 0);
  g.factor = Placed(config, "f", kTensorFeature, {1, 1, factor_w, dims.c}, LAYOUT_NHCW_8W4C, 8);
  // Nine rows per set of 16 kernels, one for each weight of a 3 x 3 kernel: 20 channels need two
  // sets, hence 18 rows. The number of slice groups is passed in rather than derived, since it
  // decides whether the weight has to be moved.
  g.scratch = march_test::MakePlacedQ7Tensor(config, "s", kTensorSramBuffer, {1, 9 * CeilDiv(dims.c, 16), 8, 4},
                                             LAYOUT_NHCW_8W4C, 16, scratch_groups);
  // Overrides the default start at row 0. The caller must pass enough groups for the rows that
  // then run past the slice end.
  g.scratch->sram_position = SramPosition(16, scratch_row);
  g.bias =
      Placed(config, "b", kTensorBias, {dims.c, 1, 1, 1}, LAYOUT_NHWC_4N, 56, config.conv_config.bias_element_type);
  g.y = Placed(config, "y", kTensorFeature, dims, LAYOUT_NHCW_8W4C, 48);
  g.mul = MakeElementwiseInst("bmul", mode, {g.x, g.factor, g.scratch, g.bias}, g.y);
  return g;
}

// Checks the four instructions in the order they depend on each other: a zero pixel is parked in
// the output's region, spread from there over the scratch, the factors are written over the kernel
// centres, and the convolution finally overwrites the parked pixel with the products.
TEST(Q7TransformBroadcastMulTest, AssemblesTheKernelsThenConvolvesTheWrittenRegion) {
  struct Case {
    const char* name;
    int32_t mode;
    Roi written;  // empty: the whole output
    int32_t scratch_row;
    // Expected: the rows of the written region's first block in x and y, the factor's row, the
    // kernel centres' position, the channels.
    int32_t region_row;
    // The factor is one pixel wide, so each of its rows holds 4 channels and a region that starts
    // at channel 4 reads from row 4 / 4 = 1.
    int32_t factor_row;
    uint32_t channels;
    // Four for each set of 16 kernels, because the factor view puts four blocks of 4 channels side
    // by side: 20 channels give 8, and 8 channels give 4.
    uint32_t groups;  // of the factor view
  };
  const Case kCases[] = {
      {"mode 8, the whole output", 8, Roi(), 0, 0, 0, 20, 8},
      {"mode 10, the whole output", 10, Roi(), 0, 0, 0, 20, 8},
      // (0, 2, 8, 4): row 2 of 5 channel blocks of 2 columns, channel block 1, column block 1.
      {"channels 4 to 11 of rows 2 and 3, columns 8 to 15", 8, Roi({0, 2, 8, 4}, {1, 2, 8, 8}), 3, 23, 1, 8, 4},
  };
  // Twenty channels make five channel blocks and fill the second set of 16 kernels only in part,
  // so the rounding up is exercised. Sixteen columns make two column blocks, so a region can start
  // past the first one.
  const T4<uint32_t> dims{1, 4, 16, 20};
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + " " + c.name;
      BroadcastGraph g = MakeBroadcastMul(config, c.mode, dims, 1, c.scratch_row);
      // Must come before the lowering, which takes its offsets and sizes from the written region.
      // Without it the region read back on the next line is the whole output.
      if (!c.written.Empty()) g.mul->SetOutputWrittenRoi(c.written);
      const Roi roi = g.mul->GetOutputWrittenRoi();
      const InstList insts = config.TransformBroadcastMul(g.mul);
      // The scratch spans one slice group: the weight is read where it was assembled.
      ASSERT_EQ(insts.size(), 4u) << label;
      const SramPosition scratch_at(16, c.scratch_row);
      const SramPosition y_at(48, c.region_row);

      const auto* zero = dynamic_cast<const FetchRoiInst*>(insts[0].get());
      ASSERT_NE(zero, nullptr) << label;
      EXPECT_EQ(zero->name, "GEN_ZERO_of_bmul") << label;
      const Tensor& zero_src = *zero->inputs.at(0);
      // The source is a root of its own although it lies on the scratch's first pixel, and the
      // destination is made a child of it rather than of the output. Both still carry the SRAM
      // range of the tensor they lie in.
      ExpectView(zero_src,
                 {"Z0_SRC_of_bmul", {1, 1, 1, 4}, kBlock, LAYOUT_NHCW_8W4C, scratch_at, g.scratch->sram_range}, label);
      EXPECT_TRUE(zero_src.IsRoot()) << label;
      const Tensor& zero_dst = *zero->outputs.at(0);
      ExpectView(zero_dst, {"Z0_DST_of_bmul", {1, 1, 1, 4}, kBlock, LAYOUT_NHCW_8W4C, y_at, g.y->sram_range}, label);
      EXPECT_EQ(zero_dst.GetParent(), &zero_src) << label << ": a view of the source, as a fetch needs";

      // The resizer repeats the output's first column over the scratch: a whole-pixel start.
      ExpectResize(*insts[1], "FILL_Z_of_bmul", {{0, 256}, {1, 1}, {0, 0}}, label);
      // The rows follow from the region's channels, not from the scratch's size: a tile of 8
      // channels clears 9 rows, while all 20 channels clear 18.
      const uint32_t kernel_rows = 9 * CeilDiv(c.channels, 16);
      ExpectView(*insts[1]->inputs.at(0), {"Z1_SRC_of_bmul", kBlock, kBlock, LAYOUT_NHCW_8W4C, y_at, g.y->sram_range},
                 label);
      ExpectView(*insts[1]->outputs.at(0),
                 {"Z1_DST_of_bmul",
                  {1, kernel_rows, 8, 4},
                  {1, kernel_rows, 8, 4},
                  LAYOUT_NHCW_8W4C,
                  scratch_at,
                  g.scratch->sram_range},
                 label);

      // The factors (one 8-column block per channel block) to the kernel centres, 4 rows on.
      ExpectResize(*insts[2], "FILL_A_of_bmul", {{0, 0}, {1, 4}, {256, 8 << 8}}, label);
      // A step of 8 columns takes the first column of each factor block, since the factor has a
      // single real column. Four such pixels of 4 channels give the 16 centre weights of one set
      // of kernels.
      ExpectView(*insts[2]->inputs.at(0),
                 {"AB_of_bmul",
                  {1, 1, 32, c.groups},
                  {1, 1, 32, 8},
                  LAYOUT_NHCW_8W4C,
                  SramPosition(8, c.factor_row),
                  g.factor->sram_range},
                 label);
      // The aligned width of 72 is nine blocks of 8 columns, so each further channel block lands
      // nine rows on, at the centre row of the next 16 kernels. The 4 real columns of 4 channels
      // fill 16 bytes, the first four slices of the group.
      ExpectView(*insts[2]->outputs.at(0),
                 {"A_of_bmul",
                  {1, 1, 4, c.groups},
                  {1, 1, 72, c.groups},
                  LAYOUT_NHCW_8W4C,
                  SramPosition(16, c.scratch_row + 4),
                  g.scratch->sram_range},
                 label);

      ExpectDepthwise(*insts[3], "DWS_of_bmul", c.channels, label);
      const Inst& conv = *insts[3];
      // The real shape is the region but the aligned shape stays that of the whole feature,
      // because stepping from one line of the region to the next must still skip the blocks
      // outside it.
      ExpectView(*conv.inputs[0],
                 {"CURRENT_x", roi.size, dims, LAYOUT_NHCW_8W4C, SramPosition(0, c.region_row), g.x->sram_range},
                 label);
      const Tensor& weight = *conv.inputs[1];
      // Kernels are stored in sets of 16, so 20 channels are aligned to 32 and 8 channels to 16.
      // The range reads the scratch's eight slices as two columns of four; the kernels lie in the
      // first of them.
      ExpectView(weight,
                 {"WEIGHT",
                  {c.channels, 3, 3, 1},
                  {AlignCeil<uint32_t>(c.channels, 16), 3, 3, 1},
                  LAYOUT_NCHW_16N,
                  scratch_at,
                  SramRange::WidthFour(config.slice_height, 16, 2)},
                 label);
      // The convolution's channel k reads entry k of its bias's root: for a region past channel 0
      // (a tile of a split over C) that is the multiply's entry k plus the region's first channel.
      const Tensor& bias = *conv.inputs[2];
      EXPECT_EQ(bias.GetParentOrSelf()->GetSramPositionOfRootCoord(config, kOrigin),
                g.bias->GetSramPositionOfRootCoord(config, {roi.coord.c, 0, 0, 0}))
          << label;
      EXPECT_EQ(bias.GetRealDim().n, roi.size.c) << label;
      ExpectView(*conv.outputs.at(0), {"CURRENT_y", roi.size, dims, LAYOUT_NHCW_8W4C, y_at, g.y->sram_range}, label);
      ExpectLinkedAndWritten(insts, g.mul.get(), label);
    }
  }
}

// In the scratch, kernels take the first four slices of each eight-slice group: 16 to 19, then 24
// to 27. A weight tensor of width four would go on from 19 to slice 20 instead, so once the
// scratch has a second group the kernels have to be rearranged through store and load pairs.
TEST(Q7TransformBroadcastMulTest, AScratchOverSeveralGroupsIsMovedIntoTheWeightArrangement) {
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    const int32_t h = static_cast<int32_t>(config.slice_height);
    struct Case {
      const char* name;
      int32_t scratch_row;
      // For a start at row h - 2, the centre row h - 2 + 4 is h + 2, which becomes row 2 of the
      // group at slice 24.
      SramPosition centres;
    };
    // The kernel centres lie 4 rows after the scratch's start, in the next group past the slice end.
    const Case kCases[] = {{"from row 5", 5, SramPosition(16, 9)},
                           {"two rows before the end", h - 2, SramPosition(24, 2)}};
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + " " + c.name;
      BroadcastGraph g = MakeBroadcastMul(config, 8, {1, 4, 16, 20}, 2, c.scratch_row);
      const InstList insts = config.TransformBroadcastMul(g.mul);
      // Three fills, at least one store and load pair, and the convolution.
      ASSERT_GE(insts.size(), 6u) << label;
      EXPECT_EQ(insts[0]->name, "GEN_ZERO_of_bmul") << label;
      EXPECT_EQ(insts[1]->name, "FILL_Z_of_bmul") << label;
      EXPECT_EQ(insts[2]->name, "FILL_A_of_bmul") << label;
      EXPECT_EQ(insts[2]->outputs.at(0)->sram_position, c.centres) << label;
      // Starts after the three fills and stops before the convolution, which is the last
      // instruction. With six instructions the body runs once, for 3 and 4.
      for (size_t i = 3; i + 1 < insts.size(); i += 2) {
        EXPECT_EQ(insts[i]->GetType(), STORE) << label << " " << i;
        EXPECT_EQ(insts[i + 1]->GetType(), LOAD) << label << " " << i + 1;
        EXPECT_EQ(insts[i]->name, "for_feature_as_weight") << label;
      }
      ASSERT_EQ(insts.size() % 2, 0u) << label << ": pairs between the fills and the convolution";
      ExpectDepthwise(*insts.back(), "DWS_of_bmul", 20, label);
      const Tensor& weight = *insts.back()->inputs[1];
      // Starting at slice 20, the columns 20 to 23 and 24 to 27 adjoin, so kernels assembled in
      // the second group already lie where this arrangement expects them. The start row does not
      // change.
      EXPECT_EQ(weight.sram_position, SramPosition(20, c.scratch_row)) << label;
      EXPECT_EQ(weight.sram_range, SramRange::WidthFour(config.slice_height, 16, 4)) << label;
      ExpectLinkedAndWritten(insts, g.mul.get(), label);
    }
  }
}

// The other tests call the lowering directly; this one goes through TransformInsts, which has to
// pick the lowering by mode and copy the core and layer group ids to each instruction made.
TEST(Q7TransformBroadcastMulTest, ModesEightAndTenAreLoweredThroughTheRegistry) {
  const Q7Q7AConfig& config = RealQ7Config("Q7 ");
  for (int32_t mode : {8, 10}) {
    BroadcastGraph g = MakeBroadcastMul(config, mode, {1, 2, 8, 4});
    g.mul->core_id = 1;
    g.mul->layer_group_id = 4;
    const InstList insts = config.TransformInsts({g.mul});
    ASSERT_EQ(insts.size(), 4u) << mode;
    EXPECT_EQ(insts.back()->name, "DWS_of_bmul") << mode;
    for (const std::shared_ptr<Inst>& made : insts) {
      EXPECT_EQ(made->original_inst, g.mul) << mode << " " << made->name;
      EXPECT_EQ(made->core_id, 1) << mode << " " << made->name;
      EXPECT_EQ(made->layer_group_id, 4) << mode << " " << made->name;
    }
  }
}

// Each block builds a fresh graph and breaks one precondition. The lowering runs in a child
// process, so its abort does not end the test program.
TEST(Q7TransformBroadcastMulDeathTest, RefusesWhatItCannotLower) {
  const Q7Q7AConfig& config = RealQ7Config("Q7A");
  {
    BroadcastGraph g = MakeBroadcastMul(config, 8, {1, 4, 16, 20}, 1, 0, 2);
    EXPECT_DEATH(config.TransformBroadcastMul(g.mul), kEmptyInternalError) << "factor width 2";
  }
  {
    BroadcastGraph g = MakeBroadcastMul(config, 8, {2, 4, 16, 20});
    EXPECT_DEATH(config.TransformBroadcastMul(g.mul), kEmptyInternalError) << "n 2";
  }
  {
    BroadcastGraph g = MakeBroadcastMul(config, 8, {1, 4, 16, 20});
    g.scratch->attributes->layout = LAYOUT_NHWC_32C;
    EXPECT_DEATH(config.TransformBroadcastMul(g.mul), kEmptyInternalError) << "scratch not in 8W4C";
  }
  {
    BroadcastGraph g = MakeBroadcastMul(config, 8, {1, 4, 16, 20});
    // Mode 9 belongs to the multiply of two features. The mode is changed after the graph is
    // built, so the tensors are still valid for a broadcast multiply.
    g.mul->mode = 9;
    EXPECT_DEATH(config.TransformBroadcastMul(g.mul), kEmptyInternalError) << "mode 9";
  }
}

// ---- Multiply of two features ----

struct MulGraph {
  // `features` is used several times during one lowering: for the stretched first feature, then
  // for a repacked second feature if one is needed, and last for the convolution's result. The
  // order of the instructions keeps these uses apart.
  std::shared_ptr<Tensor> a, b, features, flat, weights, bias, out;
  std::shared_ptr<ElementwiseInst> mul;
};

// The features at slices 0 and 8, the feature scratch at slice 16, the flattened-feature scratch
// (16W16C) at slice 24, the weight scratch at slice 88, the bias at slice 144 and the output at
// slice 152, each over the groups its extent takes.
MulGraph MakeMul(const Q7Q7AConfig& config, int32_t mode, const T4<uint32_t>& d) {
  MulGraph g;
  // The number of kernels, one for each element after padding to whole blocks. A 2 x 5 x 3 feature
  // gives 2 * 8 * 4 = 64, so padding elements get a kernel too.
  const uint32_t p = d.h * AlignCeil<uint32_t>(d.w, 8) * AlignCeil<uint32_t>(d.c, 4);
  const uint32_t cap = mode == 9 ? 8192 : 16384;
  g.a = Placed(config, "a", kTensorFeature, d, LAYOUT_NHCW_8W4C, 0);
  // The two shifts differ (2 here, 3 on the output) so that a view carrying the wrong feature's
  // shift would be noticed.
  g.a->SetShift(2);
  g.b = Placed(config, "b", kTensorFeature, d, LAYOUT_NHCW_8W4C, 8);
  // Sixteen columns per channel, although the flattened data has one, because the convolution's
  // result is laid out with an aligned width of 16. That takes two rows for every 4 channels.
  g.features = Placed(config, "fs", kTensorSramBuffer, {d.n, 1, 16, p}, LAYOUT_NHCW_8W4C, 16);
  g.flat = Placed(config, "fl", kTensorSramBuffer, {d.n, 1, 1, p}, LAYOUT_NHCW_16W16C, 24);
  g.weights = Placed(config, "ws", kTensorSramBuffer, {1, 9 * CeilDiv(p, 16), 8, 4}, LAYOUT_NHCW_8W4C, 88);
  // Holds no more entries than one convolution may have channels. When the multiply is split, the
  // slices share the entries from the start of the bias.
  g.bias = Placed(config, "bias", kTensorBias, {std::min(p, cap), 1, 1, 1}, LAYOUT_NHWC_4N, 144,
                  config.conv_config.bias_element_type);
  g.out = Placed(config, "o", kTensorFeature, d, LAYOUT_NHCW_8W4C, 152);
  g.out->SetShift(3);
  g.mul = MakeElementwiseInst("mul", mode, {g.a, g.b, g.features, g.flat, g.weights, g.bias}, g.out);
  return g;
}

// Cloned views carry their region in their name. Building the expected text with Roi's own
// formatter keeps its format out of the tests.
std::string RegionText(const T4<uint32_t>& dims, const T4<int32_t>& coord = kOrigin) {
  return Roi(coord, dims).ToString(T4<uint32_t>(0, 0, 0, 0));
}

// Follows the lowering with a running index, because the copy of the second feature is optional
// and shifts the instructions after it by one.
TEST(Q7TransformMulTest, FlattensConvolvesAndUnflattensTheWrittenRegion) {
  struct Case {
    const char* name;
    int32_t mode;
    T4<uint32_t> dims;
    uint32_t b_extra_w;  // columns of alignment beyond the region's 8-column blocks
  };
  const Case kCases[] = {
      {"mode 9, 2 x 8 x 4", 9, {1, 2, 8, 4}, 0},
      {"mode 11, 2 x 5 x 3 padded to 2 x 8 x 4", 11, {1, 2, 5, 3}, 0},
      {"a second feature of other width is copied first", 9, {1, 2, 8, 4}, 8},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + " " + c.name;
      MulGraph g = MakeMul(config, c.mode, c.dims);
      const T4<uint32_t>& d = c.dims;
      // Widening the alignment from 8 to 16 columns leaves a gap after each line of the second
      // feature. Its blocks are then no longer packed in kernel order, so the lowering has to copy
      // them first.
      if (c.b_extra_w != 0) g.b->SetAlignedDim(g.b->GetAlignedDim() + T4<uint32_t>(0, 0, c.b_extra_w, 0));
      const T4<uint32_t> padded{1, 2, 8, 4};
      const uint32_t p = 64;
      const InstList insts = config.TransformMul(g.mul);
      const bool copies_b = c.b_extra_w != 0;
      ASSERT_EQ(insts.size(), copies_b ? 9u : 8u) << label;
      size_t i = 0;

      // A step of 32 is an eighth of a pixel, so each of the 8 columns is repeated over 8 columns
      // and fills a block of its own. Pixel (1, 3) goes to block 8 + 3 = 11, which the next view
      // reads as channels 44 to 47.
      ExpectResize(*insts[i], "f1_reshape_mul", {{0, 0}, {2, 64}, {256, 32}}, label);
      const Tensor& first = *insts[i]->inputs.at(0);
      ExpectView(first, {"Clone_a_" + RegionText(d), padded, padded, LAYOUT_NHCW_8W4C, {0, 0}, g.a->sram_range}, label);
      EXPECT_EQ(first.attributes->shifts, std::vector<int8_t>{2}) << label;
      ExpectView(*insts[i]->outputs.at(0),
                 {"F1rs_mul", {1, 2, 64, 4}, {1, 2, 64, 4}, LAYOUT_NHCW_8W4C, {16, 0}, g.features->sram_range}, label);
      EXPECT_EQ(insts[i]->GetOutputWrittenRoi(), Roi(kOrigin, {1, 2, 64, 4})) << label;
      ++i;

      ExpectResize(*insts[i], "F1ro_mul", {{0, 0}, {1, 1}, {256, 256}}, label);
      // The same bytes as the previous output, now read as one pixel of 64 channels. The resize at
      // step 256 changes no values; it moves the data from 8W4C to the 16W16C scratch that the
      // convolution reads.
      ExpectView(*insts[i]->inputs.at(0),
                 {"F1rs_11C_mul", {1, 1, 1, p}, {1, 1, 8, p}, LAYOUT_NHCW_8W4C, {16, 0}, g.features->sram_range},
                 label);
      ExpectView(*insts[i]->outputs.at(0),
                 {"Clone_fl_" + RegionText({1, 1, 1, p}),
                  {1, 1, 1, p},
                  {1, 1, 16, p},
                  LAYOUT_NHCW_16W16C,
                  {24, 0},
                  g.flat->sram_range},
                 label);
      ++i;

      std::string second_name = "Clone_F2FS_" + RegionText(d);
      SramPosition second_at(8, 0);
      // The copy goes to the start of the feature scratch, where the stretched first feature was.
      // It can do so only after F1ro_mul has moved that feature to the flattened scratch.
      if (copies_b) {
        const auto* copy = dynamic_cast<const SliceFillInst*>(insts[i].get());
        ASSERT_NE(copy, nullptr) << label;
        EXPECT_EQ(copy->name, "FILL_F2FS_of_fs") << label;
        EXPECT_EQ(copy->inputs.at(0), g.b) << label;
        ExpectView(*copy->outputs.at(0), {"F2FS", d, {1, 2, 8, 4}, LAYOUT_NHCW_8W4C, {16, 0}, g.features->sram_range},
                   label);
        EXPECT_EQ(copy->begin_, kOrigin) << label;
        EXPECT_EQ(copy->end_, T4<int32_t>(1, 2, 8, 4)) << label;
        EXPECT_EQ(copy->output_end_, T4<int32_t>(1, 2, 8, 4)) << label;
        EXPECT_EQ(copy->work_mode_, 3) << label;
        second_name = "F2FS";
        second_at = SramPosition(16, 0);
        ++i;
      }

      const SramPosition weights_at(88, 0);
      ASSERT_EQ(insts[i]->name, "GEN_ZERO_of_mul") << label;
      EXPECT_EQ(insts[i]->inputs.at(0)->sram_position, weights_at) << label;
      EXPECT_EQ(insts[i]->outputs.at(0)->sram_position, SramPosition(152, 0)) << label;
      ++i;
      // Unlike the broadcast multiply, the resizer starts at the raw value 1.
      ExpectResize(*insts[i], "FILL_Z_of_mul", {{0, 1}, {1, 1}, {0, 0}}, label);
      ExpectView(*insts[i]->outputs.at(0),
                 {"Z1_DST_of_mul", {1, 36, 8, 4}, {1, 36, 8, 4}, LAYOUT_NHCW_8W4C, weights_at, g.weights->sram_range},
                 label);
      ++i;

      // The halves of the second feature's blocks, to the centres of their kernels.
      for (const bool second_half : {false, true}) {
        // A block of 8 columns by 4 channels supplies 32 kernels, which is two sets of 16, so
        // columns 0 to 3 and 4 to 7 are written by separate fills.
        const auto* fill = dynamic_cast<const SliceFillInst*>(insts[i].get());
        ASSERT_NE(fill, nullptr) << label;
        EXPECT_EQ(fill->name, second_half ? "FILL_B_of_ws" : "FILL_A_of_ws") << label;
        ExpectView(*fill->inputs.at(0),
                   {"AB_of_" + second_name,
                    {1, 2, 8, 4},
                    {1, 2, 8, 4},
                    LAYOUT_NHCW_8W4C,
                    second_at,
                    copies_b ? g.features->sram_range : g.b->sram_range},
                   label);
        // The aligned width of 144 is 18 blocks, two sets of nine rows, and the second half starts
        // nine rows after the first (13 against 4). Element (1, 5, 2) is kernel 4 * (8 + 5) + 2 =
        // 54: row 13 + 18 = 31, byte 6.
        ExpectView(*fill->outputs.at(0),
                   {second_half ? "B_of_ws" : "A_of_ws",
                    {1, 2, 4, 4},
                    {1, 2, 144, 4},
                    LAYOUT_NHCW_8W4C,
                    SramPosition(88, second_half ? 13 : 4),
                    g.weights->sram_range},
                   label);
        EXPECT_EQ(fill->begin_, T4<int32_t>(0, 0, second_half ? 4 : 0, 0)) << label;
        EXPECT_EQ(fill->end_, T4<int32_t>(1, 2, 8, 4)) << label;
        EXPECT_EQ(fill->output_end_, T4<int32_t>(1, 2, 4, 4)) << label;
        EXPECT_EQ(fill->work_mode_, 3) << label;
        ++i;
      }

      ExpectDepthwise(*insts[i], "Dws_of_mul", p, label);
      const Inst& conv = *insts[i];
      ExpectView(*conv.inputs[0],
                 {"Pseudo_f_dws_mul", {1, 1, 1, p}, {1, 1, 16, p}, LAYOUT_NHCW_16W16C, {24, 0}, g.flat->sram_range},
                 label);
      ExpectView(*conv.inputs[1],
                 {"WEIGHT",
                  {p, 3, 3, 1},
                  {p, 3, 3, 1},
                  LAYOUT_NCHW_16N,
                  weights_at,
                  SramRange::WidthFour(config.slice_height, 88, 2)},
                 label);
      // The bias reaches the convolution as a clone cut to the number of kernels and typed as an
      // SRAM buffer, at the original's position.
      const Tensor& bias = *conv.inputs[2];
      EXPECT_EQ(bias.name, "Clone_bias_" + RegionText({p, 1, 1, 1})) << label;
      EXPECT_EQ(bias.GetTensorType(), kTensorSramBuffer) << label;
      EXPECT_EQ(bias.sram_position, g.bias->sram_position) << label;
      // The result reuses the feature scratch, so the convolution must come after both fills have
      // read a second feature copied there.
      ExpectView(*conv.outputs.at(0),
                 {"Foutput_dws_mul", {1, 1, 1, p}, {1, 1, 16, p}, LAYOUT_NHCW_8W4C, {16, 0}, g.features->sram_range},
                 label);
      ++i;

      // Every 16th column of the products back into the output's region.
      ExpectResize(*insts[i], "f0_reshape_mul", {{0, 0}, {2, 128}, {256, 16 << 8}}, label);
      ExpectView(*insts[i]->inputs.at(0),
                 {"Fo_dws_11c_mul", {1, 2, 128, 4}, {1, 2, 128, 4}, LAYOUT_NHCW_8W4C, {16, 0}, g.features->sram_range},
                 label);
      const Tensor& result = *insts[i]->outputs.at(0);
      ExpectView(result, {"Clone_o_" + RegionText(d), padded, padded, LAYOUT_NHCW_8W4C, {152, 0}, g.out->sram_range},
                 label);
      EXPECT_EQ(result.attributes->shifts, std::vector<int8_t>{3}) << label;
      // The view is padded to whole blocks, but the recorded region is the unpadded one: for 2 x 5
      // x 3 the padding does not count as written.
      EXPECT_EQ(insts[i]->GetOutputWrittenRoi(), Roi(kOrigin, d)) << label;
      ExpectLinkedAndWritten(insts, g.mul.get(), label);
    }
  }
}

// Mode 9 allows 8192 channels in one convolution and mode 11 allows 16384. With 32 x 32 per line,
// 10 lines give 10240, which splits into 8192 and 2048 in mode 9 but not in mode 11; 8 lines give
// exactly 8192, which must not split.
TEST(Q7TransformMulTest, SplitsTheConvolutionAtTheModesCap) {
  struct Case {
    const char* name;
    int32_t mode;
    T4<uint32_t> dims;
    std::vector<uint32_t> slices;  // channels per convolution; empty: one "Dws_of_"
  };
  const Case kCases[] = {
      {"P 10240 in mode 9: two slices", 9, {1, 10, 32, 32}, {8192, 2048}},
      {"P 10240 in mode 11: one convolution", 11, {1, 10, 32, 32}, {}},
      {"P at the cap", 9, {1, 8, 32, 32}, {}},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + " " + c.name;
      MulGraph g = MakeMul(config, c.mode, c.dims);
      const uint32_t p = c.dims.h * 32 * 32;
      const InstList insts = config.TransformMul(g.mul);
      ASSERT_GT(insts.size(), 8u) << label;
      EXPECT_EQ(insts[5]->name, "FILL_B_of_ws") << label;
      EXPECT_EQ(insts.back()->name, "f0_reshape_mul") << label;
      // The weight scratch spans several groups: store/load pairs follow the fills.
      size_t i = 6;
      // The number of pairs depends on how many groups the weight scratch covers, so they are
      // skipped by type rather than counted.
      while (i < insts.size() && insts[i]->GetType() == STORE) {
        EXPECT_EQ(insts[i + 1]->GetType(), LOAD) << label;
        i += 2;
      }
      EXPECT_GT(i, 6u) << label;
      // What is left between the pairs and the final reshape are the convolutions.
      const size_t convs = insts.size() - 1 - i;
      if (c.slices.empty()) {
        ASSERT_EQ(convs, 1u) << label;
        ExpectDepthwise(*insts[i], "Dws_of_mul", p, label);
        continue;
      }
      ASSERT_EQ(convs, c.slices.size()) << label;
      // The slices' weights are clones of one weight tensor, so its position is where the first
      // slice has to start.
      const Tensor& weight = *insts[i]->inputs[1]->GetParentOrSelf();
      uint32_t offset = 0;
      for (size_t s = 0; s < c.slices.size(); ++s) {
        const uint32_t z = c.slices[s];
        const int32_t o = static_cast<int32_t>(offset);
        const std::string sl = label + " slice " + std::to_string(s);
        const Inst& conv = *insts[i + s];
        ExpectDepthwise(conv, "DWS" + std::to_string(s) + "_of_mul", z, sl);
        const Tensor& in = *conv.inputs[0];
        EXPECT_EQ(in.name, "Clone_Pseudo_f_dws_mul_" + RegionText({1, 1, 1, z}, {0, 0, 0, o})) << sl;
        EXPECT_EQ(in.GetRealDim(), T4<uint32_t>(1, 1, 1, z)) << sl;
        // 16 channels per 16W16C block, one block per row of the flattened scratch.
        EXPECT_EQ(in.sram_position, SramPosition(24, o / 16)) << sl;
        const Tensor& w = *conv.inputs[1];
        EXPECT_EQ(w.name, "Clone_WEIGHT_" + RegionText({z, 3, 3, 1}, {o, 0, 0, 0})) << sl;
        EXPECT_EQ(w.GetRealDim(), T4<uint32_t>(z, 3, 3, 1)) << sl;
        EXPECT_EQ(w.GetLayout(), static_cast<uint32_t>(LAYOUT_NCHW_16N)) << sl;
        if (s == 0) {
          EXPECT_EQ(w.sram_position, weight.sram_position) << sl;
        }
        // Every slice reads the first z bias values.
        const Tensor& b = *conv.inputs[2];
        // The inner name is the clone cut to the cap and the outer one the slice's own cut. The
        // literal 8192 fits because the one case that splits uses mode 9.
        EXPECT_EQ(b.name, "Clone_Clone_bias_" + RegionText({8192, 1, 1, 1}) + "_" + RegionText({z, 1, 1, 1})) << sl;
        EXPECT_EQ(b.GetRealDim(), T4<uint32_t>(z, 1, 1, 1)) << sl;
        EXPECT_EQ(b.sram_position, g.bias->sram_position) << sl;
        const Tensor& out = *conv.outputs.at(0);
        EXPECT_EQ(out.name, "Clone_Foutput_dws_mul_" + RegionText({1, 1, 1, z}, {0, 0, 0, o})) << sl;
        EXPECT_EQ(out.GetRealDim(), T4<uint32_t>(1, 1, 1, z)) << sl;
        // Two 8-column blocks per 4 channels in the 16-column result.
        EXPECT_EQ(out.sram_position, RowsInto(config, 16, 8, 2 * offset / 4)) << sl;
        offset += z;
      }
    }
  }
}

TEST(Q7TransformMulTest, ModeElevenIsLoweredThroughTheRegistry) {
  const Q7Q7AConfig& config = RealQ7Config("Q7A");
  MulGraph g = MakeMul(config, 11, {1, 2, 8, 4});
  const InstList insts = config.TransformInsts({g.mul});
  ASSERT_EQ(insts.size(), 8u);
  EXPECT_EQ(insts.front()->name, "f1_reshape_mul");
  EXPECT_EQ(insts.back()->name, "f0_reshape_mul");
  ExpectLinkedAndWritten(insts, g.mul.get(), "Q7A");
}

TEST(Q7TransformMulDeathTest, RefusesWhatItCannotLower) {
  const Q7Q7AConfig& config = RealQ7Config("Q7 ");
  {
    MulGraph g = MakeMul(config, 9, {2, 2, 8, 4});
    EXPECT_DEATH(config.TransformMul(g.mul), "internal error: no batch, should limit max output size.n\n") << "n 2";
  }
  {
    // A separate configuration object, because the shared one is const. Two fraction bits resolve
    // quarters of a pixel, while the flattening resize needs a step of an eighth.
    Q7Q7AConfig two_bits(false);
    two_bits.roi_resize_precision_bits = 2;
    MulGraph g = MakeMul(two_bits, 9, {1, 2, 8, 4});
    EXPECT_DEATH(two_bits.TransformMul(g.mul), kEmptyInternalError) << "two fraction bits";
  }
  {
    MulGraph g = MakeMul(config, 9, {1, 2, 8, 4});
    g.flat->attributes->layout = LAYOUT_NHCW_8W4C;
    // The range is narrowed along with the layout, since an 8W4C row spans 8 slices of 4 bytes.
    // The tensor then stays consistent apart from being in the wrong layout for this operand.
    g.flat->sram_range.slice_width = 8;
    EXPECT_DEATH(config.TransformMul(g.mul), kEmptyInternalError) << "flattened scratch not in 16W16C";
  }
  {
    MulGraph g = MakeMul(config, 9, {1, 2, 8, 4});
    g.mul->mode = 8;
    EXPECT_DEATH(config.TransformMul(g.mul), kEmptyInternalError) << "mode 8";
  }
}

}  // namespace
}  // namespace qxdk
