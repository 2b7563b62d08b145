// The first generation's reshape layout unfold (NHCW_8W4C to NCHW_32W): the two storage views,
// one fetch per output channel or per output row with its SRAM places, the refusals, and the
// fetches run on the SRAM model against the element mapping of the unfold.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::KindInst;
using ::qxdk::march_test::MakePlacedQ7Feature;
using ::qxdk::march_test::RealQ7Config;
using ::qxdk::testing::ElementIndex;
using ::qxdk::testing::Iota;
using ::qxdk::testing::MakeSramTensor;
using ::qxdk::testing::SramModel;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;

constexpr const char* kSource = "source_of_reshape_CONVERT_LAYOUT_UNFOLD_in";
constexpr const char* kDest = "dest_of_reshape_CONVERT_LAYOUT_UNFOLD_out";

class Q7ReshapeUnfoldTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }
};

// gtest needs unique test names within a suite. A parameter other than "Q7A" is named "Q7", so a
// second such entry in the list would give two tests the same name and stop the run.
std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

// The input of an unfold whose output is `out_dims`: 4 channels per output channel, a quarter of
// the columns.
T4<uint32_t> InputDims(const T4<uint32_t>& out_dims) {
  // The division rounds up, so that a last group of fewer than 4 output columns still has an input
  // column: 64 columns give 16, 40 give 10, and 41 would give 11.
  return T4<uint32_t>(out_dims.n, out_dims.h, (out_dims.w + 3) / 4, 4 * out_dims.c);
}

std::shared_ptr<ReshapeInst> Unfold(const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out) {
  auto reshape = MakeReshapeInst("unfold", in, out);
  // The lowering takes this mode with the factors 4 and 1; the refusal test below changes
  // factor_h_ to 2 and expects an abort.
  reshape->reshape_mode_ = 5;
  reshape->factor_h_ = 4;
  reshape->factor_w_ = 1;
  return reshape;
}

TEST_P(Q7ReshapeUnfoldTest, MovesOneSlabPerOutputChannelOrRow) {
  struct Case {
    const char* name;
    T4<uint32_t> out_dims;
    T4<uint32_t> source_dims;
    T4<uint32_t> source_aligned;
    // The aligned sizes set a view's strides. For output (1, 2, 64, 3) the destination is 16
    // columns by 8 channels, or 4 blocks, which is the distance between two output channels of 2
    // rows with 2 runs. Its real size has 4 channels, so the slab fills 2 of those blocks and
    // skips 2.
    T4<uint32_t> dest_aligned;
    uint32_t moves;
    uint32_t in_step;  // SRAM rows from one slab to the next
    uint32_t out_step;
  };
  // One SRAM row holds a block of 8 columns by 4 channels, or a run of 32 columns. In output (1,
  // 2, 64, 3) an input row is 3 channel blocks of 2 blocks, so in_step is 6, and an output row is
  // 2 runs, so out_step is 2. With a slab per channel in (2, 4, 64, 2), the next channel block is
  // 2 SRAM rows on and the next output channel 4 * 2 = 8.
  const Case kCases[] = {
      // Fewer rows than channels: one slab per output row; the view's rows are the input's
      // channel blocks (3 of them per row, 2 blocks wide) and the output's channels.
      {"(1, 2, 64, 3): a slab per row", {1, 2, 64, 3}, {1, 3, 16, 4}, {1, 6, 16, 4}, {1, 3, 16, 8}, 2, 6, 2},
      // At least as many rows as channels: one slab per output channel.
      {"(1, 5, 32, 1): a slab per channel", {1, 5, 32, 1}, {1, 5, 8, 4}, {1, 5, 8, 4}, {1, 5, 8, 4}, 1, 1, 5},
      {"OH = OC", {1, 3, 32, 3}, {1, 3, 8, 4}, {1, 3, 8, 12}, {1, 9, 8, 4}, 3, 1, 3},
      {"two batch items", {2, 4, 64, 2}, {2, 4, 16, 4}, {2, 4, 16, 8}, {2, 8, 16, 4}, 2, 2, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto in = MakePlacedQ7Feature(config(), "in", InputDims(c.out_dims), LAYOUT_NHCW_8W4C, 0);
    auto out = MakePlacedQ7Feature(config(), "out", c.out_dims, LAYOUT_NCHW_32W, 1);
    auto reshape = Unfold(in, out);
    auto model = std::make_shared<KindInst>(RESHAPE, std::vector<std::shared_ptr<Tensor>>{},
                                            std::vector<std::shared_ptr<Tensor>>{});
    // The reshape stands for another instruction here, and the fetches must name that one as their
    // original_inst. The next test sets none and expects the reshape itself.
    reshape->SetOriginalInst(model.get());

    const InstList moves = config().TransformReshapeUnfold(reshape);
    ASSERT_EQ(moves.size(), c.moves);
    // The source view is not part of the result list, so it is reached as the parent of the first
    // fetch's input. The loop below compares parents by address, so one view must serve all the
    // fetches.
    const Tensor& source = *moves[0]->inputs.at(0)->GetParentOrSelf();
    EXPECT_EQ(source.name, kSource);
    EXPECT_EQ(source.GetRealDim(), c.source_dims);
    EXPECT_EQ(source.GetAlignedDim(), c.source_aligned);
    EXPECT_EQ(source.sram_range, in->sram_range);
    EXPECT_EQ(source.GetTensorType(), kTensorFeature);
    EXPECT_EQ(source.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8));
    const TensorAttributes& a = *source.attributes;
    EXPECT_EQ(a.layout, static_cast<uint32_t>(LAYOUT_NHCW_8W4C));
    EXPECT_TRUE(a.stage_flags[kLayoutDetermined]);
    for (const T4<uint32_t>& alignment :
         {a.min_sram_layout_alignment, a.min_loadstore_alignment, a.inplace_alignment, a.stage_dim_a}) {
      EXPECT_EQ(alignment, T4<uint32_t>(1, 1, 8, 4));
    }
    EXPECT_EQ(a.real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3}));
    for (uint32_t i = 0; i < c.moves; ++i) {
      SCOPED_TRACE(i);
      const Inst& move = *moves[i];
      ASSERT_EQ(move.GetType(), FETCH_ROI);
      ASSERT_EQ(move.inputs.size(), 1u);
      ASSERT_EQ(move.outputs.size(), 1u);
      const Tensor& from = *move.inputs[0];
      const Tensor& to = *move.outputs[0];
      const std::string suffix = "_H_W_C" + std::to_string(i);
      EXPECT_EQ(move.name, "move_" + std::string(kSource) + suffix);
      EXPECT_EQ(from.name, kSource + suffix);
      EXPECT_EQ(to.name, kDest + suffix);
      // Both are views of the source view, so that the fetch stays inside one root.
      EXPECT_EQ(from.GetParent(), &source);
      EXPECT_EQ(to.GetParent(), &source);
      // The destination view shares the source view's attributes, so the output's storage is
      // addressed as 8W4C blocks although the output tensor is NCHW_32W. This works because a
      // block and a run both hold 8 * 4 = 32 elements, and the unfold keeps their order.
      EXPECT_EQ(to.attributes, source.attributes);
      EXPECT_EQ(from.GetRealDim(), c.source_dims);
      EXPECT_EQ(from.GetAlignedDim(), c.source_aligned);
      EXPECT_EQ(to.GetRealDim(), c.source_dims);
      EXPECT_EQ(to.GetAlignedDim(), c.dest_aligned);
      EXPECT_EQ(from.sram_range, in->sram_range);
      EXPECT_EQ(to.sram_range, out->sram_range);
      const int32_t k = static_cast<int32_t>(i);
      // Slab k starts k steps after the start of the tensor itself. In the first case slab 1 reads
      // from 6 SRAM rows into the input and writes from 2 rows into the output.
      EXPECT_EQ(from.sram_position,
                in->sram_position.Advance(&config(), k * static_cast<int32_t>(c.in_step), in->sram_range));
      EXPECT_EQ(to.sram_position,
                out->sram_position.Advance(&config(), k * static_cast<int32_t>(c.out_step), out->sram_range));
      // The region is counted from the start of the destination view, not in output coordinates,
      // because the view's SRAM position already holds the slab's place.
      EXPECT_EQ(move.written_roi, Roi(T4<int32_t>(0, 0, 0, 0), c.source_dims));
      EXPECT_EQ(move.written_margin_begin, T4<int32_t>(0, 0, 0, 0));
      EXPECT_EQ(move.written_margin_end, T4<int32_t>(0, 0, 0, 0));
      EXPECT_EQ(move.original_inst, model);
    }
  }
}

TEST_P(Q7ReshapeUnfoldTest, ReadsAndWritesFromTheStartOfTheWrittenRegion) {
  // Channels 1 and 2, rows 1 to 3 of the second batch item, columns 32 to 63: a slab per channel.
  auto in = MakePlacedQ7Feature(config(), "in", {2, 4, 16, 12}, LAYOUT_NHCW_8W4C, 0);
  auto out = MakePlacedQ7Feature(config(), "out", {2, 4, 64, 3}, LAYOUT_NCHW_32W, 1);
  auto reshape = Unfold(in, out);
  reshape->SetOutputWrittenRoi(Roi({1, 1, 32, 1}, {1, 3, 32, 2}));
  const InstList moves = config().TransformInsts({reshape});
  ASSERT_EQ(moves.size(), 2u);
  // The start of the region is translated to the input: output column 32 is input column 32 / 4 =
  // 8, and output channel 1 begins at input channel 4. Batch item and row stay the same.
  const SramPosition in_start = in->GetSramPositionOfRootCoord(config(), {1, 1, 8, 4});
  const SramPosition out_start = out->GetSramPositionOfRootCoord(config(), {1, 1, 32, 1});
  for (int32_t i = 0; i < 2; ++i) {
    const Inst& move = *moves[static_cast<size_t>(i)];
    EXPECT_EQ(move.inputs[0]->GetRealDim(), T4<uint32_t>(1, 3, 8, 4));
    // One input channel block (2 blocks of a row) and one output channel (4 rows of 2 runs).
    EXPECT_EQ(move.inputs[0]->sram_position, in_start.Advance(&config(), 2 * i, in->sram_range));
    EXPECT_EQ(move.outputs[0]->sram_position, out_start.Advance(&config(), 8 * i, out->sram_range));
    EXPECT_EQ(move.original_inst, reshape);
  }
}

TEST_P(Q7ReshapeUnfoldTest, AnOutputWithoutChannelsMovesNothing) {
  auto in = MakePlacedQ7Feature(config(), "in", {1, 2, 8, 4}, LAYOUT_NHCW_8W4C, 0);
  auto out = MakePlacedQ7Feature(config(), "out", {1, 2, 32, 1}, LAYOUT_NCHW_32W, 1);
  // The output holds no channel; its storage keeps one.
  out->SetRealDim({1, 2, 32, 0});
  out->SetAlignedDim({1, 2, 32, 1});
  // The aligned size still has one channel, so counting slabs by storage would give a fetch. The
  // real size of 0 must lead to an empty list, without an abort.
  EXPECT_TRUE(config().TransformReshapeUnfold(Unfold(in, out)).empty());
}

// EXPECT_EXIT runs its call in a child process, so the abort does not end the test. The refused
// reshapes each depart from an accepted one in a single point, which ties the abort to that point.
TEST_P(Q7ReshapeUnfoldTest, RefusesOtherFactorsLayoutsAndInputCounts) {
  auto unfold_of = [this](uint32_t in_layout, uint32_t out_layout) {
    auto in = MakePlacedQ7Feature(config(), "in", {1, 2, 8, 4}, in_layout, 0);
    auto out = MakePlacedQ7Feature(config(), "out", {1, 2, 32, 1}, out_layout, 1);
    return Unfold(in, out);
  };
  // The expected message has no text of its own between the prefix and the contact line, so this
  // pattern cannot tell one refusal from another.
  const char* const kEmpty = "internal error: \nPlease contact";
  auto factor_2 = unfold_of(LAYOUT_NHCW_8W4C, LAYOUT_NCHW_32W);
  factor_2->factor_h_ = 2;
  EXPECT_EXIT(config().TransformReshapeUnfold(factor_2), KilledBySignal(SIGABRT), kEmpty);
  EXPECT_EXIT(config().TransformReshapeUnfold(unfold_of(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C)), KilledBySignal(SIGABRT),
              kEmpty);
  EXPECT_EXIT(config().TransformReshapeUnfold(unfold_of(LAYOUT_NHCW_16W16C, LAYOUT_NCHW_32W)), KilledBySignal(SIGABRT),
              kEmpty);
  auto two_inputs = unfold_of(LAYOUT_NHCW_8W4C, LAYOUT_NCHW_32W);
  two_inputs->inputs.push_back(two_inputs->inputs[0]);
  EXPECT_EXIT(config().TransformReshapeUnfold(two_inputs), KilledBySignal(SIGABRT), kEmpty);
  // Copying the shared pointer keeps the tensor alive once the temporary reshape is gone. The
  // fetch built on it is not a reshape, and the lowering refuses that too.
  const std::shared_ptr<Tensor> in = unfold_of(LAYOUT_NHCW_8W4C, LAYOUT_NCHW_32W)->inputs[0];
  EXPECT_EXIT(config().TransformReshapeUnfold(MakeFetchRoiInst("fetch", in, in)), KilledBySignal(SIGABRT), kEmpty);
}

TEST_P(Q7ReshapeUnfoldTest, OnTheSramModelEveryOutputRunIsAnInputBlock) {
  struct Case {
    const char* name;
    T4<uint32_t> out_dims;
    Roi written;  // empty: the whole output
  };
  const Case kCases[] = {
      {"(1, 2, 64, 3): a slab per row", {1, 2, 64, 3}, Roi()},
      {"(1, 5, 32, 1): a slab per channel", {1, 5, 32, 1}, Roi()},
      {"OH = OC", {1, 3, 32, 3}, Roi()},
      {"two batch items", {2, 4, 64, 2}, Roi()},
      {"40 columns: the last run is partly padding", {1, 3, 40, 2}, Roi()},
      {"channels 1 and 2 of rows 1 to 3 of the second item", {2, 4, 64, 3}, Roi({1, 1, 32, 1}, {1, 3, 32, 2})},
      {"row 1, every channel", {1, 3, 64, 5}, Roi({0, 1, 0, 0}, {1, 1, 64, 5})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const T4<uint32_t> in_dims = InputDims(c.out_dims);
    SramModel model(config(), 0xA5);
    auto in = MakeSramTensor("in", in_dims, LAYOUT_NHCW_8W4C);
    auto out = MakeSramTensor("out", c.out_dims, LAYOUT_NCHW_32W);
    model.Place(*in);
    model.Place(*out);
    const std::vector<int64_t> data = Iota(in_dims.reduceMultiply());
    model.Write(*in, data);
    const std::vector<int64_t> out_before = model.Read(*out);
    auto reshape = Unfold(in, out);
    if (!c.written.Empty()) reshape->SetOutputWrittenRoi(c.written);
    const Roi region = reshape->GetOutputWrittenRoi();
    // The snapshot follows the storing of the input; taken earlier, the bytes written by
    // model.Write would be reported as changes too.
    const std::vector<uint8_t> before = model.bytes();

    model.Run(config().TransformInsts({reshape}));

    // Output column 4x + k of channel o is channel 4o + k of input column x.
    const std::vector<int64_t> got = model.Read(*out);
    const T4<int32_t> end = region.OuterEndCoord();
    const T4<uint32_t>& d = c.out_dims;
    for (int32_t n = 0; n < static_cast<int32_t>(d.n); ++n)
      for (int32_t h = 0; h < static_cast<int32_t>(d.h); ++h)
        for (int32_t w = 0; w < static_cast<int32_t>(d.w); ++w)
          for (int32_t o = 0; o < static_cast<int32_t>(d.c); ++o) {
            const T4<int32_t> at(n, h, w, o);
            const bool written = n >= region.coord.n && n < end.n && h >= region.coord.h && h < end.h &&
                                 w >= region.coord.w && w < end.w && o >= region.coord.c && o < end.c;
            const size_t i = ElementIndex(d, at);
            // For example, column 37 of output channel 1 comes from input column 37 / 4 = 9 and
            // input channel 4 * 1 + 37 % 4 = 5.
            const int64_t want = written ? data[ElementIndex(in_dims, {n, h, w / 4, 4 * o + w % 4})] : out_before[i];
            ASSERT_EQ(got[i], want) << at.ToString(true);
          }
    // The fetches write whole 32-column runs: only the runs of the written region change.
    const std::vector<uint64_t> allowed = model.RegionAddresses(*out, region.AlignOutward({1, 1, 32, 1}));
    // The binary search needs the allowed addresses in ascending order. With 40 columns the region
    // is widened to 64, so padding in the second run may change, but bytes outside the widened
    // region may not.
    for (uint64_t address : model.ChangedSince(before)) {
      EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address)) << "byte " << address << " changed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7ReshapeUnfoldTest, ::testing::ValuesIn(march_test::kQ7Marches), MarchName);

}  // namespace
}  // namespace qxdk
