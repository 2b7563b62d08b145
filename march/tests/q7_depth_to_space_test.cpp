// The first generation's depth-to-space by SRAM fetches: the channel views of reshape modes
// FROM_1x1x4C_TO_2x2xC_CONSECUTIVE and FROM_1x1x2C_TO_1x2xC_CONSECUTIVE, the fetches of the 2 x 2
// and 1 x 2 builders (regions, order and SRAM rows), and the refusals.
#include "march/q7_depth_to_space.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/q7q7a_config.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using march_test::kQ7Marches;
using march_test::MakePlacedQ7Feature;
using march_test::RealQ7Config;
using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Checks how reshape modes 2 and 3 turn into lists of SRAM fetches by comparing the fields of the
// instructions; no bytes are moved. MakeReshape builds the instruction, TransformReshape lowers
// it, and ExpectFetches holds the list to a table of source channels, row parities, row offsets
// and regions. Expected SRAM positions are derived from the placed output itself, so the tables
// hold no absolute rows. Inputs sit in slice group 0 and outputs in group 1. The death tests tie
// each refusal to an exit code or signal and a message.
const char kEmptyInternalError[] = "internal error: \nPlease contact QXDK team";

// The mode and both factors are written straight into the instruction's fields, so a test can also
// build combinations that the lowering must refuse. An empty `written` leaves the instruction's
// own output region in place.
std::shared_ptr<ReshapeInst> MakeReshape(int32_t mode, const std::shared_ptr<Tensor>& in,
                                         const std::shared_ptr<Tensor>& out, uint32_t factor_h, uint32_t factor_w,
                                         const Roi& written = Roi()) {
  auto reshape = MakeReshapeInst("r", in, out);
  reshape->reshape_mode_ = mode;
  reshape->factor_h_ = factor_h;
  reshape->factor_w_ = factor_w;
  if (!written.Empty()) reshape->SetOutputWrittenRoi(written);
  return reshape;
}

// A view of `root` at `offset` with extent `dims`, placed where its root starts.
std::shared_ptr<Tensor> OffsetView(const std::shared_ptr<Tensor>& root, const T4<int32_t>& offset,
                                   const T4<uint32_t>& dims) {
  return root->CreateChild(Roi(offset, dims));
}

// One expected fetch: from channel view `source` (its first channel) into the SRAM row `offset`
// rows after the first row of the even (false) or odd (true) output rows, reading `region`.
struct Fetch {
  // Counted in the input's root; it also makes up the expected names, so channel 8 of "in" gives
  // the view "in_C8".
  int32_t source_channel;
  // Picks which of the two base positions `offset` counts from. The 1 x 2 tables leave it false
  // throughout.
  bool odd;
  // Two rows per chunk of 8 input columns: the first chunk uses offsets 0 and 1, the second 2 and
  // 3, in each parity.
  int32_t offset;
  // In coordinates of the input's root, although the data lands in the output's SRAM.
  Roi region;
};

// Compares the fetches index by index, so their order counts as well as their content. For source
// channel 8 and column 0 the names must be "in_C8" for the source, "in_C8_W0" for the view and
// "move_in_C8_W0" for the instruction.
void ExpectFetches(const Q7Q7AConfig& march, const InstList& moves, const Tensor& in, const Tensor& out,
                   const T4<uint32_t>& view_dims, const SramPosition& even, const SramPosition& odd,
                   const std::vector<Fetch>& expected, const std::string& label) {
  // Guards the indexing of `expected` below. A failed ASSERT returns from this helper only; the
  // calling test goes on.
  ASSERT_EQ(moves.size(), expected.size()) << label;
  for (size_t k = 0; k < moves.size(); ++k) {
    const std::string at = label + " fetch " + std::to_string(k);
    const Fetch& e = expected[k];
    const auto* move = dynamic_cast<const FetchRoiInst*>(moves[k].get());
    ASSERT_NE(move, nullptr) << at;
    const Tensor& source = *move->inputs.at(0);
    const Tensor& view = *move->outputs.at(0);
    const std::string source_name = in.name + "_C" + std::to_string(e.source_channel);
    const std::string view_name = source_name + "_W" + std::to_string(e.region.coord.w);
    EXPECT_EQ(source.name, source_name) << at;
    EXPECT_EQ(move->name, "move_" + view_name) << at;
    EXPECT_EQ(view.name, view_name) << at;
    // The fetch's output is described as a piece of the input that sits in the output's SRAM, so
    // its parent is the input's root and its offset is an input coordinate.
    EXPECT_EQ(view.GetParent(), in.GetParentOrSelf()) << at << ": the view is one of the input's root";
    EXPECT_EQ(view.root_offset, e.region.coord) << at;
    EXPECT_EQ(view.GetRealDim(), e.region.size) << at;
    // The aligned extent can be far larger than what is fetched: the last chunk of the 40-column
    // case reads {1, 1, 4, 4} under an aligned extent of {1, 1, 48, 8}.
    EXPECT_EQ(view.GetAlignedDim(), view_dims) << at;
    EXPECT_EQ(view.sram_range, out.sram_range) << at;
    // The position is the parity's base moved on by `offset` rows, within the slices the output
    // occupies.
    EXPECT_EQ(view.sram_position, (e.odd ? odd : even).Advance(&march, e.offset, out.sram_range)) << at;
    EXPECT_EQ(move->written_roi, e.region) << at;
  }
}

// ---- 2 x 2 ----

TEST(Q7ReshapeDepthToSpace2x2Test, FourChannelViewsOfTheInput) {
  for (const char* name : kQ7Marches) {
    const Q7Q7AConfig& march = RealQ7Config(name);
    // 32 input channels are four quarters of 8, and 2 x 8 x 32 elements fill the output's 4 x 16 x
    // 8 exactly.
    auto in = MakePlacedQ7Feature(march, "in", {1, 2, 8, 32}, LAYOUT_NHCW_8W4C, 0);
    auto out = MakePlacedQ7Feature(march, "out", {1, 4, 16, 8}, LAYOUT_NHCW_8W4C_S2D, 1);
    const InstList moves = march.TransformReshape(MakeReshape(2, in, out, 2, 2));
    // One fetch per quarter is enough because 16 output columns come from 8 input columns, a
    // single chunk.
    ASSERT_EQ(moves.size(), 4u) << name;
    for (int32_t k = 0; k < 4; ++k) {
      const std::string label = std::string(name) + " quarter " + std::to_string(k);
      const Tensor& view = *moves[static_cast<size_t>(k)]->inputs.at(0);
      EXPECT_EQ(view.name, "in_C" + std::to_string(8 * k)) << label;
      EXPECT_EQ(view.GetParent(), in.get()) << label;
      EXPECT_EQ(view.root_offset, T4<int32_t>(0, 0, 0, 8 * k)) << label;
      // Only the real channel count shrinks to a quarter. The aligned extent and the slices stay
      // those of the whole input, so the view still describes the same stored blocks.
      EXPECT_EQ(view.GetRealDim(), T4<uint32_t>(1, 2, 8, 8)) << label;
      EXPECT_EQ(view.GetAlignedDim(), in->GetAlignedDim()) << label;
      EXPECT_EQ(view.sram_range, in->sram_range) << label;
      EXPECT_EQ(view.sram_position, GetSramPositionOfCoord(*in, march, T4<uint32_t>(0, 0, 0, 8 * k), nullptr)) << label;
    }
    // Output rows 0 and 1 are the starts of the even and odd rows, the two bases that the offsets
    // below count from.
    const SramPosition even = out->GetSramPositionOfRootCoord(march, {0, 0, 0, 0});
    const SramPosition odd = out->GetSramPositionOfRootCoord(march, {0, 1, 0, 0});
    // Quarter k supplies output rows of parity k / 2 and columns of parity k % 2: quarter 2,
    // channels 16 to 23, fills the even columns of the odd rows and so starts at offset 0 from the
    // odd base.
    ExpectFetches(march, moves, *in, *out, {1, 2, 16, 16}, even, odd,
                  {{0, false, 0, Roi({0, 0, 0, 0}, {1, 2, 8, 8})},
                   {8, false, 1, Roi({0, 0, 0, 8}, {1, 2, 8, 8})},
                   {16, true, 0, Roi({0, 0, 0, 16}, {1, 2, 8, 8})},
                   {24, true, 1, Roi({0, 0, 0, 24}, {1, 2, 8, 8})}},
                  name);
  }
}

TEST(Q7ReshapeDepthToSpace2x2Test, FetchesByRowParityAndColumnChunk) {
  struct Case {
    const char* name;
    T4<uint32_t> in_dims;
    T4<uint32_t> out_root_dims;
    T4<int32_t> out_offset;  // of the output view in its root
    T4<uint32_t> out_dims;
    Roi written;  // root coordinates
    // The first output row of each parity inside the written region, which is not always row 0 and
    // row 1. A parity without rows repeats the other's coordinate, and no fetch in its table uses
    // it.
    T4<int32_t> even_coord, odd_coord;
    T4<uint32_t> view_dims;
    // An empty list marks the case that needs one pass per batch; the test builds its expectation
    // in a loop instead.
    std::vector<Fetch> fetches;
  };
  // Regions follow from halving output coordinates. Written rows 1 and 2 are input row 0 for the
  // odd quarters and input row 1 for the even ones. Written columns 1 to 15 hold eight odd
  // columns, input columns 0 to 7, but only seven even ones, input columns 1 to 7, hence the width
  // of 7. The 40 output columns are 20 input columns, cut into 8, 8 and 4.
  const Case kCases[] = {
      // Quarters 0 and 1 (the even output rows) go to row h + 1's position, 2 and 3 to row h's.
      {"an odd start row",
       {1, 2, 8, 32},
       {1, 4, 16, 8},
       {0, 0, 0, 0},
       {1, 4, 16, 8},
       Roi({0, 1, 0, 0}, {1, 2, 16, 8}),
       {0, 2, 0, 0},
       {0, 1, 0, 0},
       {1, 2, 16, 16},
       {{0, false, 0, Roi({0, 1, 0, 0}, {1, 1, 8, 8})},
        {8, false, 1, Roi({0, 1, 0, 8}, {1, 1, 8, 8})},
        {16, true, 0, Roi({0, 0, 0, 16}, {1, 1, 8, 8})},
        {24, true, 1, Roi({0, 0, 0, 24}, {1, 1, 8, 8})}}},
      // Row 2 of 3: the odd quarters have no rows, so the missing row below is never asked for.
      {"the last row, an even one",
       {1, 2, 8, 32},
       {1, 3, 16, 8},
       {0, 0, 0, 0},
       {1, 3, 16, 8},
       Roi({0, 2, 0, 0}, {1, 1, 16, 8}),
       {0, 2, 0, 0},
       {0, 2, 0, 0},
       {1, 2, 16, 16},
       {{0, false, 0, Roi({0, 1, 0, 0}, {1, 1, 8, 8})}, {8, false, 1, Roi({0, 1, 0, 8}, {1, 1, 8, 8})}}},
      // Odd aligned H: one pass per batch.
      {"odd aligned H, 3 batches",
       {3, 2, 8, 32},
       {3, 3, 16, 8},
       {0, 0, 0, 0},
       {3, 3, 16, 8},
       Roi(),
       {0, 0, 0, 0},
       {0, 1, 0, 0},
       {3, 2, 16, 16},
       {}},
      {"even aligned H, 3 batches",
       {3, 2, 8, 32},
       {3, 4, 16, 8},
       {0, 0, 0, 0},
       {3, 4, 16, 8},
       Roi(),
       {0, 0, 0, 0},
       {0, 1, 0, 0},
       {3, 2, 16, 16},
       {{0, false, 0, Roi({0, 0, 0, 0}, {3, 2, 8, 8})},
        {8, false, 1, Roi({0, 0, 0, 8}, {3, 2, 8, 8})},
        {16, true, 0, Roi({0, 0, 0, 16}, {3, 2, 8, 8})},
        {24, true, 1, Roi({0, 0, 0, 24}, {3, 2, 8, 8})}}},
      // Column 1 is an odd column: quarter 1 before 0, 3 before 2.
      {"an odd start column",
       {1, 2, 8, 32},
       {1, 4, 32, 8},
       {0, 0, 1, 0},
       {1, 4, 15, 8},
       Roi({0, 0, 1, 0}, {1, 4, 15, 8}),
       {0, 0, 1, 0},
       {0, 1, 1, 0},
       {1, 2, 16, 16},
       {{8, false, 0, Roi({0, 0, 0, 8}, {1, 2, 8, 8})},
        {0, false, 1, Roi({0, 0, 1, 0}, {1, 2, 7, 8})},
        {24, true, 0, Roi({0, 0, 0, 24}, {1, 2, 8, 8})},
        {16, true, 1, Roi({0, 0, 1, 16}, {1, 2, 7, 8})}}},
      // 40 columns: chunks of 16, 16 and 8, each two rows further on in both parities.
      {"40 columns",
       {1, 1, 20, 16},
       {1, 2, 40, 4},
       {0, 0, 0, 0},
       {1, 2, 40, 4},
       Roi(),
       {0, 0, 0, 0},
       {0, 1, 0, 0},
       {1, 1, 48, 8},
       {{0, false, 0, Roi({0, 0, 0, 0}, {1, 1, 8, 4})},
        {4, false, 1, Roi({0, 0, 0, 4}, {1, 1, 8, 4})},
        {8, true, 0, Roi({0, 0, 0, 8}, {1, 1, 8, 4})},
        {12, true, 1, Roi({0, 0, 0, 12}, {1, 1, 8, 4})},
        {0, false, 2, Roi({0, 0, 8, 0}, {1, 1, 8, 4})},
        {4, false, 3, Roi({0, 0, 8, 4}, {1, 1, 8, 4})},
        {8, true, 2, Roi({0, 0, 8, 8}, {1, 1, 8, 4})},
        {12, true, 3, Roi({0, 0, 8, 12}, {1, 1, 8, 4})},
        {0, false, 4, Roi({0, 0, 16, 0}, {1, 1, 4, 4})},
        {4, false, 5, Roi({0, 0, 16, 4}, {1, 1, 4, 4})},
        {8, true, 4, Roi({0, 0, 16, 8}, {1, 1, 4, 4})},
        {12, true, 5, Roi({0, 0, 16, 12}, {1, 1, 4, 4})}}},
  };
  for (const char* name : kQ7Marches) {
    const Q7Q7AConfig& march = RealQ7Config(name);
    for (const Case& c : kCases) {
      const std::string label = std::string(name) + " " + c.name;
      auto in = MakePlacedQ7Feature(march, "in", c.in_dims, LAYOUT_NHCW_8W4C, 0);
      auto out_root = MakePlacedQ7Feature(march, "out", c.out_root_dims, LAYOUT_NHCW_8W4C_S2D, 1);
      // A zero offset uses the root itself, so only the case that starts at column 1 runs with an
      // output that is a view.
      auto out = c.out_offset == T4<int32_t>(0, 0, 0, 0) ? out_root : OffsetView(out_root, c.out_offset, c.out_dims);
      const InstList moves = march.TransformReshape(MakeReshape(2, in, out, 2, 2, c.written));
      // Taken through `out` but with root coordinates, as the written regions are, so a view's
      // offset must not be added again.
      const SramPosition even = out->GetSramPositionOfRootCoord(march, c.even_coord);
      const SramPosition odd = out->GetSramPositionOfRootCoord(march, c.odd_coord);
      if (!c.fetches.empty()) {
        ExpectFetches(march, moves, *in, *out, c.view_dims, even, odd, c.fetches, label);
        continue;
      }
      // One pass of four fetches per batch, each with a batch of its own.
      ASSERT_EQ(moves.size(), 12u) << label;
      // Three batches of four fetches: batch n must occupy places 4n to 4n + 3 of the list, which
      // the count of 12 above makes available.
      for (int32_t n = 0; n < 3; ++n) {
        // Three output rows split unevenly: rows 0 and 2 are even and need both input rows, while
        // row 1 is the only odd one and needs input row 0 alone. The first two quarters therefore
        // read height 2 and the last two height 1.
        const std::vector<Fetch> batch = {{0, false, 0, Roi({n, 0, 0, 0}, {1, 2, 8, 8})},
                                          {8, false, 1, Roi({n, 0, 0, 8}, {1, 2, 8, 8})},
                                          {16, true, 0, Roi({n, 0, 0, 16}, {1, 1, 8, 8})},
                                          {24, true, 1, Roi({n, 0, 0, 24}, {1, 1, 8, 8})}};
        const InstList pass(moves.begin() + 4 * n, moves.begin() + 4 * n + 4);
        // Both bases move with the batch, and the offsets start again at 0 and 1 in each pass.
        ExpectFetches(march, pass, *in, *out, c.view_dims, out->GetSramPositionOfRootCoord(march, {n, 0, 0, 0}),
                      out->GetSramPositionOfRootCoord(march, {n, 1, 0, 0}), batch,
                      label + " batch " + std::to_string(n));
      }
    }
  }
}

// Calls the 2 x 2 builder directly, without TransformReshape, because the region it hands back to
// its caller cannot be seen from the list of fetches.
TEST(Q7ReshapeDepthToSpace2x2Test, AnOddAlignedHeightUnfoldsTheBatchesOneByOne) {
  const Q7Q7AConfig& march = RealQ7Config("Q7 ");
  auto in = MakePlacedQ7Feature(march, "in", {3, 2, 8, 32}, LAYOUT_NHCW_8W4C, 0);
  std::array<Roi, 4> quarters;
  std::array<std::shared_ptr<Tensor>, 4> sources;
  for (int32_t k = 0; k < 4; ++k) {
    // The quarters cover all three batches in both runs; splitting them by batch is the builder's
    // task.
    quarters[k] = Roi({0, 0, 0, 8 * k}, {3, 2, 8, 8});
    sources[k] = MakeChannelSliceView(march, in, quarters[k]);
  }
  for (const uint32_t h : {3u, 4u}) {
    auto out = MakePlacedQ7Feature(march, "out", {3, h, 16, 8}, LAYOUT_NHCW_8W4C_S2D, 1);
    // Made anew for each height, since the call may change it: a region already cut to one batch
    // would spoil the next run.
    Roi region({0, 0, 0, 0}, {3, h, 16, 8});
    const InstList moves = UnfoldByFetches2x2(march, out, sources, region, quarters);
    // Height 3 takes 3 batches x 4 quarters = 12 fetches, while at height 4 the same 4 fetches
    // serve all batches.
    EXPECT_EQ(moves.size(), h == 3 ? 12u : 4u) << "H " << h;
    EXPECT_EQ(region.size.n, h == 3 ? 1u : 3u) << "H " << h << ": the caller's region tells the batch step";
  }
}

// Each EXPECT_EXIT statement ends its own child process, so one refusal cannot affect the next.
// Wrong factors or channel counts given by the user's reshape end with exit code 2 and a message,
// broken internal expectations with SIGABRT.
TEST(Q7ReshapeDepthToSpace2x2DeathTest, RefusedUnfolds) {
  const Q7Q7AConfig& march = RealQ7Config("Q7 ");
  const auto in = [&](const T4<uint32_t>& dims, uint32_t layout = LAYOUT_NHCW_8W4C) {
    return MakePlacedQ7Feature(march, "in", dims, layout, 0);
  };
  const auto out = [&](const T4<uint32_t>& dims, uint32_t layout = LAYOUT_NHCW_8W4C_S2D) {
    return MakePlacedQ7Feature(march, "out", dims, layout, 1);
  };
  // 24 input channels are four times 6, so the ratio holds and only the rule about multiples of 4
  // is broken.
  EXPECT_EXIT(march.TransformReshape(MakeReshape(2, in({1, 2, 8, 24}), out({1, 4, 16, 6}), 2, 2)), ExitedWithCode(2),
              "ERROR: output channel of r must be a multiple of 4");
  // The shapes fit a valid 2 x 2 unfold throughout, which leaves the factors as the only reason to
  // refuse. {3, 3} shows that equal factors are not enough.
  for (const auto& [fh, fw] : {std::pair<uint32_t, uint32_t>{2, 1}, {1, 2}, {3, 3}}) {
    EXPECT_EXIT(march.TransformReshape(MakeReshape(2, in({1, 2, 8, 32}), out({1, 4, 16, 8}), fh, fw)),
                ExitedWithCode(2), "ERROR: two factors of r must be equal and value of factor must be 2")
        << fh << " x " << fw;
  }
  // The input is not four output channel counts wide.
  EXPECT_EXIT(march.TransformReshape(MakeReshape(2, in({1, 2, 8, 16}), out({1, 4, 16, 8}), 2, 2)),
              KilledBySignal(SIGABRT), kEmptyInternalError);
  // The output is a channel slice of its root.
  EXPECT_EXIT(march.TransformReshape(
                  MakeReshape(2, in({1, 2, 8, 16}), OffsetView(out({1, 4, 16, 8}), {0, 0, 0, 4}, {1, 4, 16, 4}), 2, 2)),
              KilledBySignal(SIGABRT), kEmptyInternalError);
  // Layouts and SRAM ranges of the output and the sources.
  EXPECT_EXIT(march.TransformReshape(MakeReshape(2, in({1, 2, 8, 32}), out({1, 4, 16, 8}, LAYOUT_NHCW_8W4C), 2, 2)),
              KilledBySignal(SIGABRT), kEmptyInternalError);
  // The output is valid here; only the input's layout differs from the accepted case.
  EXPECT_EXIT(march.TransformReshape(MakeReshape(2, in({1, 2, 8, 32}, LAYOUT_NCHW_8N4C), out({1, 4, 16, 8}), 2, 2)),
              KilledBySignal(SIGABRT), kEmptyInternalError);
  // Kept in a variable because its SRAM range is replaced after placement, with everything else
  // left as in an accepted unfold.
  auto short_slices = out({1, 4, 16, 8});
  // Slices half as high as the configuration's.
  short_slices->sram_range = SramRange(8, march.slice_height / 2, 8, 1);
  EXPECT_EXIT(march.TransformReshape(MakeReshape(2, in({1, 2, 8, 32}), short_slices, 2, 2)), KilledBySignal(SIGABRT),
              kEmptyInternalError);
}

// ---- 1 x 2 ----

TEST(Q7ReshapeDepthToSpace1x2Test, TwoChannelHalvesFetchedIntoSuccessiveRows) {
  struct Case {
    const char* name;
    T4<uint32_t> in_dims;
    T4<uint32_t> out_root_dims;
    T4<int32_t> out_offset;
    T4<uint32_t> out_dims;
    Roi written;
    // Real channels in each half's view. It can exceed the output's channel count, as 6 output
    // channels take halves of 8, or be just a tile's share of a half.
    uint32_t half;  // CR
    std::vector<Fetch> fetches;
  };
  // Input channels are twice the output's count rounded up to a whole block: 6 becomes 8, so the
  // input has 16. With an odd start column, output column 1 is input column 0 of the second half,
  // so that half is fetched first and the first half follows from input column 1 with 7 columns.
  const Case kCases[] = {
      // 6 output channels: the halves start on whole channel blocks, 8 channels apart.
      {"6 channels",
       {1, 2, 8, 16},
       {1, 2, 16, 6},
       {0, 0, 0, 0},
       {1, 2, 16, 6},
       Roi(),
       8,
       {{0, false, 0, Roi({0, 0, 0, 0}, {1, 2, 8, 8})}, {8, false, 1, Roi({0, 0, 0, 8}, {1, 2, 8, 8})}}},
      {"40 columns of 2 batches",
       {2, 3, 20, 8},
       {2, 3, 40, 4},
       {0, 0, 0, 0},
       {2, 3, 40, 4},
       Roi(),
       4,
       {{0, false, 0, Roi({0, 0, 0, 0}, {2, 3, 8, 4})},
        {4, false, 1, Roi({0, 0, 0, 4}, {2, 3, 8, 4})},
        {0, false, 2, Roi({0, 0, 8, 0}, {2, 3, 8, 4})},
        {4, false, 3, Roi({0, 0, 8, 4}, {2, 3, 8, 4})},
        {0, false, 4, Roi({0, 0, 16, 0}, {2, 3, 4, 4})},
        {4, false, 5, Roi({0, 0, 16, 4}, {2, 3, 4, 4})}}},
      {"an odd start column",
       {1, 2, 8, 16},
       {1, 2, 32, 8},
       {0, 0, 1, 0},
       {1, 2, 15, 8},
       Roi({0, 0, 1, 0}, {1, 2, 15, 8}),
       8,
       {{8, false, 0, Roi({0, 0, 0, 8}, {1, 2, 8, 8})}, {0, false, 1, Roi({0, 0, 1, 0}, {1, 2, 7, 8})}}},
      // A tile of output channels 4 to 7 takes channels 4 to 7 of each half, the second half
      // still 8 channels on.
      {"a tile of the output's channels",
       {1, 2, 8, 16},
       {1, 2, 16, 8},
       {0, 0, 0, 4},
       {1, 2, 16, 4},
       Roi({0, 0, 0, 4}, {1, 2, 16, 4}),
       4,
       {{4, false, 0, Roi({0, 0, 0, 4}, {1, 2, 8, 4})}, {12, false, 1, Roi({0, 0, 0, 12}, {1, 2, 8, 4})}}},
  };
  for (const char* name : kQ7Marches) {
    const Q7Q7AConfig& march = RealQ7Config(name);
    for (const Case& c : kCases) {
      const std::string label = std::string(name) + " " + c.name;
      auto in = MakePlacedQ7Feature(march, "in", c.in_dims, LAYOUT_NHCW_8W4C, 0);
      auto out_root = MakePlacedQ7Feature(march, "out", c.out_root_dims, LAYOUT_NHCW_8W4C_S2D, 1);
      auto out = c.out_offset == T4<int32_t>(0, 0, 0, 0) ? out_root : OffsetView(out_root, c.out_offset, c.out_dims);
      // Kept in a variable because its written region is needed again after the lowering to find
      // the first output position.
      auto reshape = MakeReshape(3, in, out, 1, 2, c.written);
      const InstList moves = march.TransformReshape(reshape);
      // The loop below reads the first two fetches, so an empty list has to stop the test here.
      ASSERT_FALSE(moves.empty()) << label;
      // The first two fetches use the two halves in the table's order, so an odd start column
      // checks channel 8 before channel 0.
      for (uint32_t k = 0; k < 2; ++k) {
        const Tensor& view = *moves[k]->inputs.at(0);
        const Roi& region = c.fetches[k].region;
        EXPECT_EQ(view.GetParent(), in.get()) << label;
        EXPECT_EQ(view.root_offset, T4<int32_t>(0, 0, 0, c.fetches[k].source_channel)) << label;
        // The source view spans the input's full height and width even when the fetch starts at
        // column 1; only the fetched region is narrowed.
        EXPECT_EQ(view.GetRealDim(), T4<uint32_t>(c.in_dims.n, c.in_dims.h, c.in_dims.w, c.half)) << label;
        EXPECT_EQ(view.GetAlignedDim(), in->GetAlignedDim()) << label;
        EXPECT_EQ(view.sram_position, in->GetSramPositionOfRootCoord(march, {0, 0, 0, c.fetches[k].source_channel}))
            << label;
        // This compares two columns of the table with each other, so a case whose `half` and
        // regions disagree is caught.
        EXPECT_EQ(region.size.c, c.half) << label;
      }
      // With no region set this is the output's origin; for the tile it is channel 4, and for the
      // odd start column it is column 1.
      const SramPosition first = out->GetSramPositionOfRootCoord(march, reshape->GetOutputWrittenRoi().coord);
      // Rows are not split by parity when only the width doubles, so the same position serves as
      // both bases. The views take the output's whole aligned extent, not one of half the height.
      ExpectFetches(march, moves, *in, *out, out->GetAlignedDim(), first, first, c.fetches, label);
    }
  }
}

TEST(Q7ReshapeDepthToSpace1x2DeathTest, RefusedUnfolds) {
  const Q7Q7AConfig& march = RealQ7Config("Q7A");
  const auto in = [&](const T4<uint32_t>& dims, uint32_t layout = LAYOUT_NHCW_8W4C) {
    return MakePlacedQ7Feature(march, "in", dims, layout, 0);
  };
  const auto out = [&](const T4<uint32_t>& dims, uint32_t layout = LAYOUT_NHCW_8W4C_S2D) {
    return MakePlacedQ7Feature(march, "out", dims, layout, 1);
  };
  // {2, 2} is right for mode 2 but refused here. The parentheses in the expected text are escaped
  // because the message is matched as a regular expression.
  for (const auto& [fh, fw] : {std::pair<uint32_t, uint32_t>{2, 1}, {2, 2}, {1, 1}}) {
    EXPECT_EXIT(march.TransformReshape(MakeReshape(3, in({1, 2, 8, 16}), out({1, 2, 16, 8}), fh, fw)),
                ExitedWithCode(2), "ERROR: factors of r must be equal to \\(1,2\\)")
        << fh << " x " << fw;
  }
  // 12 is twice 6, yet it is refused: the halves must start on whole blocks, so 6 output channels
  // need 2 x 8 = 16 input channels, as in the accepted case above.
  EXPECT_EXIT(march.TransformReshape(MakeReshape(3, in({1, 2, 8, 12}), out({1, 2, 16, 6}), 1, 2)),
              KilledBySignal(SIGABRT), "internal error: input channel should be 2 times the output channel");
  // A tile of the output's channels must start on a channel block.
  EXPECT_EXIT(march.TransformReshape(MakeReshape(3, in({1, 2, 8, 16}),
                                                 OffsetView(out({1, 2, 16, 8}), {0, 0, 0, 2}, {1, 2, 16, 4}), 1, 2,
                                                 Roi({0, 0, 0, 2}, {1, 2, 16, 4}))),
              KilledBySignal(SIGABRT), "internal error: cannot split channel");
  // The view has the 16 channels the output needs, but its root has 32, and that alone leads to
  // the refusal.
  EXPECT_EXIT(march.TransformReshape(
                  MakeReshape(3, OffsetView(in({1, 2, 8, 32}), {0, 0, 0, 0}, {1, 2, 8, 16}), out({1, 2, 16, 8}), 1, 2)),
              KilledBySignal(SIGABRT), "internal error: cannot split channel");
  EXPECT_EXIT(march.TransformReshape(MakeReshape(3, in({1, 2, 8, 16}), out({1, 2, 16, 8}, LAYOUT_NHCW_8W4C), 1, 2)),
              KilledBySignal(SIGABRT), "internal error: output layout error");
  // An otherwise valid output whose SRAM range is put back to a default one.
  auto unplaced = out({1, 2, 16, 8});
  unplaced->sram_range = SramRange();
  EXPECT_EXIT(march.TransformReshape(MakeReshape(3, in({1, 2, 8, 16}), unplaced, 1, 2)), KilledBySignal(SIGABRT),
              "internal error: output sram range error");
  EXPECT_EXIT(march.TransformReshape(MakeReshape(3, in({1, 2, 8, 16}, LAYOUT_NCHW_8N4C), out({1, 2, 16, 8}), 1, 2)),
              KilledBySignal(SIGABRT), "internal error: input layout error");
  // A source without SRAM.
  auto source = in({1, 2, 8, 16});
  const std::array<Roi, 2> halves = {Roi({0, 0, 0, 0}, {1, 2, 8, 8}), Roi({0, 0, 0, 8}, {1, 2, 8, 8})};
  // Built by hand and passed straight to the builder, so that a single source can be altered;
  // through TransformReshape the views would be made internally.
  std::array<std::shared_ptr<Tensor>, 2> sources = {MakeChannelSliceViewFromRoot(march, source, halves[0]),
                                                    MakeChannelSliceViewFromRoot(march, source, halves[1])};
  // Only the second source loses its range, so a check of the first one alone would not be enough
  // to refuse.
  sources[1]->sram_range = SramRange();
  // A named variable because the builder may write to the region, as the 2 x 2 one does.
  Roi region({0, 0, 0, 0}, {1, 2, 16, 8});
  EXPECT_EXIT(UnfoldByFetches1x2(march, out({1, 2, 16, 8}), sources, region, halves), KilledBySignal(SIGABRT),
              "internal error: input sram range error");
}

}  // namespace
}  // namespace qxdk
