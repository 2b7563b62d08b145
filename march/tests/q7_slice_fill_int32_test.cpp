// The first generation's slice fill of int32 elements: one move per batch item, channel block,
// selected row and column, each between one-block views placed where the input holds the element
// and where the output wants it; and the slice fills it refuses.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::KindInst;
using ::qxdk::march_test::MakeFeature;
using ::qxdk::march_test::MakePlacedQ7Feature;
using ::qxdk::march_test::RealQ7Config;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Runs TransformSliceFillInt32 and TransformInsts on small graphs and compares the moves they
// return with hand-written tables. The fixture is parameterized by march, and its Fill builds the
// placed input, the output and the inst that the tests lower. ExpectBlock then checks both ends of
// a move against the tensor it was cut from, so the fill must stay alive while its moves are
// inspected. Tables are compared index by index, which makes the order of the moves part of what
// is tested.
class Q7SliceFillInt32Test : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }

  // A slice fill that takes every step_h-th row and step_w-th column of an int32 input of `in`
  // dims into an output just large enough.
  std::shared_ptr<SliceFillInst> Fill(const T4<uint32_t>& in_dims, int32_t step_h, int32_t step_w) const {
    // The row and column counts round up, because a last partial step still selects its first
    // element: 3 rows at step 2 give (3 + 2 - 1) / 2 = 2, rows 0 and 2. Steps must be positive, as
    // they divide. Batch and channels are never stepped, so they pass through unchanged.
    const T4<uint32_t> out_dims(in_dims.n, (in_dims.h + step_h - 1) / step_h, (in_dims.w + step_w - 1) / step_w,
                                in_dims.c);
    auto in = MakePlacedQ7Feature(config(), "in", in_dims, LAYOUT_NCHW_8C, 0, ELEMENT_TYPE_INT32);
    auto out = MakePlacedQ7Feature(config(), "out", out_dims, LAYOUT_NCHW_8C, 1, ELEMENT_TYPE_INT32);
    const T4<int32_t> zero(0, 0, 0, 0);
    const T4<int32_t> one(1, 1, 1, 1);
    // The input range carries the steps while the output range has step 1 everywhere, so selected
    // elements end up packed next to each other in the output.
    return MakeSliceFillInst("fill", {in}, {out}, zero, zero + in_dims, T4<int32_t>(1, step_h, step_w, 1), zero,
                             zero + out_dims, one);
  }
};

// GoogleTest accepts only letters, digits and underscores in a parameter name, so a march name
// with a trailing space such as "Q7 " cannot be used as it stands. Everything but "Q7A" maps to
// "Q7"; a third march would need a branch of its own, since duplicate test names are rejected.
std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

// Checks a one-block view: a root copy of `source` named `name`, at `coord` of `source`.
void ExpectBlock(const Q7Q7AConfig& config, const Tensor& block, const Tensor& source, const std::string& name,
                 const T4<int32_t>& coord) {
  // The view is a root, so it has no parent to derive a place from: its own range and position
  // must already say where the block lies.
  EXPECT_TRUE(block.IsRoot());
  EXPECT_EQ(block.name, name);
  EXPECT_EQ(block.GetRealDim().ToString(true), "1,1,1,8");
  EXPECT_EQ(block.GetAlignedDim().ToString(true), "1,1,1,8");
  // Both alignments have to be one 8-channel block. Anything larger would pad the aligned dims
  // past the block and make the move cover its neighbours.
  EXPECT_EQ(block.attributes->min_sram_layout_alignment.ToString(true), "1,1,1,8");
  EXPECT_EQ(block.attributes->min_loadstore_alignment.ToString(true), "1,1,1,8");
  EXPECT_EQ(block.GetLayout(), LAYOUT_NCHW_8C);
  EXPECT_EQ(block.GetElementType(), ELEMENT_TYPE_INT32);
  EXPECT_EQ(block.GetFeatureType(), kFeatureNormal);
  EXPECT_EQ(block.sram_range, source.sram_range);
  // The expected position is computed by the source tensor itself from the element coordinate, so
  // the test holds no SRAM row or slice numbers that depend on the march.
  EXPECT_EQ(block.sram_position.ToString(), source.GetSramPositionOfRootCoord(config, coord).ToString())
      << coord.ToString(true);
}

TEST_P(Q7SliceFillInt32Test, EachSelectedBlockIsMovedToItsPlaceInTheOutput) {
  struct Move {
    // Appended to the names of the fill, the input and the output alike. It spells the input
    // coordinate, also for the output block: with steps (2, 2), "_n0_h2_w2_c0" names the block
    // written at row 1, column 1.
    const char* suffix;
    T4<int32_t> from;  // in the input
    T4<int32_t> to;    // in the output
  };
  struct Case {
    const char* name;
    T4<uint32_t> in_dims;
    int32_t step_h;
    int32_t step_w;
    std::vector<Move> want;
  };
  // The rows of each table are in the order the lowering must emit: batch items outermost, then
  // channel blocks, then rows, then columns. The 16 channel case shows it, with both columns of
  // channel 0 ahead of those of channel 8.
  const Case kCases[] = {
      {"steps (1, 1) over 2 x 3",
       {1, 2, 3, 8},
       1,
       1,
       {{"_n0_h0_w0_c0", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"_n0_h0_w1_c0", {0, 0, 1, 0}, {0, 0, 1, 0}},
        {"_n0_h0_w2_c0", {0, 0, 2, 0}, {0, 0, 2, 0}},
        {"_n0_h1_w0_c0", {0, 1, 0, 0}, {0, 1, 0, 0}},
        {"_n0_h1_w1_c0", {0, 1, 1, 0}, {0, 1, 1, 0}},
        {"_n0_h1_w2_c0", {0, 1, 2, 0}, {0, 1, 2, 0}}}},
      // The input region is 3 x 3 of a 4 x 4 input: its rows lie 4 blocks apart.
      {"steps (2, 2) over 4 x 4",
       {1, 4, 4, 8},
       2,
       2,
       {{"_n0_h0_w0_c0", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"_n0_h0_w2_c0", {0, 0, 2, 0}, {0, 0, 1, 0}},
        {"_n0_h2_w0_c0", {0, 2, 0, 0}, {0, 1, 0, 0}},
        {"_n0_h2_w2_c0", {0, 2, 2, 0}, {0, 1, 1, 0}}}},
      {"16 channels: two blocks per position",
       {1, 1, 2, 16},
       1,
       1,
       {{"_n0_h0_w0_c0", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"_n0_h0_w1_c0", {0, 0, 1, 0}, {0, 0, 1, 0}},
        {"_n0_h0_w0_c8", {0, 0, 0, 8}, {0, 0, 0, 8}},
        {"_n0_h0_w1_c8", {0, 0, 1, 8}, {0, 0, 1, 8}}}},
      {"steps (2, 1) over two batch items",
       {2, 3, 1, 8},
       2,
       1,
       {{"_n0_h0_w0_c0", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"_n0_h2_w0_c0", {0, 2, 0, 0}, {0, 1, 0, 0}},
        {"_n1_h0_w0_c0", {1, 0, 0, 0}, {1, 0, 0, 0}},
        {"_n1_h2_w0_c0", {1, 2, 0, 0}, {1, 1, 0, 0}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fill = Fill(c.in_dims, c.step_h, c.step_w);
    // Set to 1 so that the checks on the moves below show the values were carried over from the
    // fill.
    fill->core_id = 1;
    fill->pe_number = 1;
    const Tensor& in = *fill->inputs[0];
    const Tensor& out = *fill->outputs[0];
    const InstList lowered = config().TransformSliceFillInt32(fill);
    // Fatal on mismatch, since the loop indexes the table with the position in the lowered list.
    ASSERT_EQ(lowered.size(), c.want.size());
    for (size_t i = 0; i < lowered.size(); ++i) {
      const Move& m = c.want[i];
      SCOPED_TRACE(m.suffix);
      const Inst& move = *lowered[i];
      ASSERT_EQ(move.GetType(), MOVE_TENSOR);
      EXPECT_EQ(move.name, std::string("fill") + m.suffix);
      ASSERT_EQ(move.inputs.size(), 1u);
      ASSERT_EQ(move.outputs.size(), 1u);
      // The input view is checked at the stepped coordinate and the output view at the packed one;
      // for column 2 at step 2 these are columns 2 and 1.
      ExpectBlock(config(), *move.inputs[0], in, std::string("in") + m.suffix, m.from);
      ExpectBlock(config(), *move.outputs[0], out, std::string("out") + m.suffix, m.to);
      // The written region is relative to the one-block output view, so it starts at zero even for
      // a block in the middle of the output.
      EXPECT_EQ(move.written_roi.coord.ToString(true), "0,0,0,0");
      EXPECT_EQ(move.written_roi.size.ToString(true), "1,1,1,8");
      // The fill has no original of its own here, so the moves link to the fill itself.
      EXPECT_EQ(move.original_inst, fill);
      EXPECT_EQ(move.core_id, 1);
      EXPECT_EQ(move.pe_number, 1);
    }
  }
}

TEST_P(Q7SliceFillInt32Test, RegistryLowersInt32FillsOnly) {
  auto fill = Fill({1, 2, 3, 8}, 1, 1);
  // Serves only as a link target, so it needs no tensors.
  auto model = std::make_shared<KindInst>(SLICE_FILL, std::vector<std::shared_ptr<Tensor>>{},
                                          std::vector<std::shared_ptr<Tensor>>{});
  // With an original set, the moves must link to that original and skip the fill between them.
  fill->SetOriginalInst(model.get());
  fill->segment_id = 2;
  const InstList lowered = config().TransformInsts({fill});
  // One batch item, one channel block, 2 rows and 3 columns make 6 moves.
  ASSERT_EQ(lowered.size(), 6u);
  for (const auto& move : lowered) {
    EXPECT_EQ(move->original_inst, model);
    EXPECT_EQ(move->segment_id, 2);
  }

  auto in = MakePlacedQ7Feature(config(), "in", {1, 2, 3, 8}, LAYOUT_NCHW_8C, 0, ELEMENT_TYPE_INT32);
  // This output is created without the int32 element type and in another layout, so an int32 input
  // alone must not trigger the lowering.
  auto out = MakePlacedQ7Feature(config(), "out", {1, 2, 3, 8}, LAYOUT_NHCW_8W4C, 1);
  const T4<int32_t> zero(0, 0, 0, 0);
  auto narrowing = MakeSliceFillInst("fill", {in}, {out}, zero, zero + in->GetRealDim(), T4<int32_t>(1, 1, 1, 1), zero,
                                     zero + out->GetRealDim(), T4<int32_t>(1, 1, 1, 1));
  const InstList kept = config().TransformInsts({narrowing});
  ASSERT_EQ(kept.size(), 1u);
  // Compares pointers: the list must hand back the same inst, not an equal copy.
  EXPECT_EQ(kept[0], narrowing);
}

TEST_P(Q7SliceFillInt32Test, RefusesOtherInstsAndLayouts) {
  // Refused before anything is placed.
  const T4<int32_t> zero(0, 0, 0, 0);
  const T4<int32_t> one(1, 1, 1, 1);
  const T4<uint32_t> dims(1, 2, 8, 8);
  // Both ends are int32 and the ranges agree, which leaves the output's NHWC_32C layout as the
  // ground for refusal. Each EXPECT_EXIT runs its statement in a child process, so the abort does
  // not end the test.
  auto other_layout = MakeSliceFillInst("fill", {MakeFeature("in", dims, ELEMENT_TYPE_INT32, LAYOUT_NCHW_8C)},
                                        {MakeFeature("out", dims, ELEMENT_TYPE_INT32, LAYOUT_NHWC_32C)}, zero,
                                        zero + dims, one, zero, zero + dims, one);
  EXPECT_EXIT(config().TransformSliceFillInt32(other_layout), KilledBySignal(SIGABRT),
              "internal error: invalid slicefill inst for int32 output");
  auto two_inputs = Fill({1, 2, 3, 8}, 1, 1);
  // Repeats a valid input, so only the number of inputs is wrong.
  two_inputs->inputs.push_back(two_inputs->inputs[0]);
  EXPECT_EXIT(config().TransformSliceFillInt32(two_inputs), KilledBySignal(SIGABRT),
              "internal error: invalid slicefill inst for int32 output");
  // Reuses the list of two inputs, yet the expected message is the one about the kind of inst: the
  // kind has to be checked before the inputs are counted.
  auto move = std::make_shared<KindInst>(MOVE_TENSOR, two_inputs->inputs, two_inputs->outputs);
  EXPECT_EXIT(config().TransformSliceFillInt32(move), KilledBySignal(SIGABRT),
              "internal error: must be slicefill inst");
}

INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7SliceFillInt32Test, ::testing::ValuesIn(march_test::kQ7Marches), MarchName);

}  // namespace
}  // namespace qxdk
