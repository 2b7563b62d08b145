// The first generation's composite lowering: the depth-to-space fetches of both modes (their
// sources, views, SRAM rows and order), the refusals, and the fetches run on the SRAM model
// against the neighbourhood mapping of the composite.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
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
using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;
using TensorList = std::vector<std::shared_ptr<Tensor>>;

class Q7CompositeTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }

  // `count` NHCW_8W4C inputs of `dims` on slice groups 0, 1, ... and an NHCW_8W4C_S2D output of
  // `out_dims` on the group after them.
  TensorList Inputs(uint32_t count, const T4<uint32_t>& dims) const {
    TensorList inputs;
    for (uint32_t k = 0; k < count; ++k) {
      inputs.push_back(MakePlacedQ7Feature(config(), "in" + std::to_string(k), dims, LAYOUT_NHCW_8W4C, k));
    }
    return inputs;
  }
  std::shared_ptr<Tensor> Output(const T4<uint32_t>& dims, uint32_t group) const {
    return MakePlacedQ7Feature(config(), "out", dims, LAYOUT_NHCW_8W4C_S2D, group);
  }
};

std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

std::shared_ptr<CompositeInst> MakeComposite(const TensorList& inputs, const std::shared_ptr<Tensor>& out, int32_t mode,
                                             int32_t factor_h, int32_t factor_w = 2) {
  auto composite = std::make_shared<CompositeInst>("comp", inputs, out);
  composite->mode = mode;
  composite->factor_h = factor_h;
  composite->factor_w = factor_w;
  return composite;
}

// One expected fetch: `region` of `source` (root coordinates) into the SRAM row `row_offset`
// rows after `start`.
struct Fetch {
  size_t source;
  Roi region;
  SramPosition start;
  int32_t row_offset;
};

void ExpectFetches(const Q7Q7AConfig& config, const InstList& moves, const TensorList& inputs,
                   const std::shared_ptr<Tensor>& out, const T4<uint32_t>& view_dims,
                   const std::vector<Fetch>& fetches) {
  ASSERT_EQ(moves.size(), fetches.size());
  for (size_t i = 0; i < fetches.size(); ++i) {
    SCOPED_TRACE(i);
    const Fetch& f = fetches[i];
    const Inst& move = *moves[i];
    ASSERT_EQ(move.GetType(), FETCH_ROI);
    const std::shared_ptr<Tensor>& source = inputs[f.source];
    ASSERT_EQ(move.inputs.size(), 1u);
    ASSERT_EQ(move.outputs.size(), 1u);
    EXPECT_EQ(move.inputs[0], source);
    const Tensor& view = *move.outputs[0];
    const std::string view_name = source->name + "_W" + std::to_string(f.region.coord.w);
    EXPECT_EQ(view.name, view_name);
    EXPECT_EQ(move.name, "move_" + view_name);
    // A view of the source's root that lies in the output's SRAM rows.
    EXPECT_EQ(view.GetParent(), source->GetParentOrSelf());
    EXPECT_EQ(view.root_offset, f.region.coord);
    EXPECT_EQ(view.GetRealDim(), f.region.size);
    EXPECT_EQ(view.GetAlignedDim(), view_dims);
    EXPECT_EQ(view.sram_range, out->sram_range);
    EXPECT_EQ(view.sram_position, f.start.Advance(&config, f.row_offset, out->sram_range));
    EXPECT_EQ(move.written_roi, f.region);
    EXPECT_EQ(move.written_margin_begin, T4<int32_t>(0, 0, 0, 0));
    EXPECT_EQ(move.written_margin_end, T4<int32_t>(0, 0, 0, 0));
  }
}

TEST_P(Q7CompositeTest, RepeatedInputOverOneRowFillsOnlyTheEvenRowQuarters) {
  const TensorList in = Inputs(1, {1, 2, 16, 4});
  auto out = Output({1, 4, 32, 4}, 1);
  auto composite = MakeComposite(in, out, 1, 2);
  composite->SetOutputWrittenRoi(Roi({0, 2, 16, 0}, {1, 1, 16, 4}));
  auto model = std::make_shared<KindInst>(COMPOSITE, TensorList{}, TensorList{});
  composite->SetOriginalInst(model.get());

  const InstList moves = config().TransformInsts({composite});
  // Input row 1, columns 8 to 15, for the even and the odd columns of output row 2; the quarters
  // of row 3 have no rows.
  const SramPosition even = out->GetSramPositionOfRootCoord(config(), {0, 2, 16, 0});
  const Roi row(T4<int32_t>(0, 1, 8, 0), T4<uint32_t>(1, 1, 8, 4));
  ExpectFetches(config(), moves, in, out, {1, 2, 32, 8}, {{0, row, even, 0}, {0, row, even, 1}});
  for (const auto& move : moves) EXPECT_EQ(move->original_inst, model);
}

TEST_P(Q7CompositeTest, RepeatedInputOverTwoRowsFillsAllFourQuarters) {
  const TensorList in = Inputs(1, {2, 2, 8, 8});
  auto out = Output({2, 4, 16, 8}, 1);
  auto composite = MakeComposite(in, out, 1, 2);
  composite->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {2, 2, 16, 8}));

  const InstList moves = config().TransformComposite(composite);
  // Both batch items in each move: the output's aligned H is even.
  const SramPosition even = out->GetSramPositionOfRootCoord(config(), {0, 0, 0, 0});
  const SramPosition odd = out->GetSramPositionOfRootCoord(config(), {0, 1, 0, 0});
  const Roi row(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(2, 1, 8, 8));
  ExpectFetches(config(), moves, in, out, {2, 2, 16, 16},
                {{0, row, even, 0}, {0, row, even, 1}, {0, row, odd, 0}, {0, row, odd, 1}});
}

TEST_P(Q7CompositeTest, TwoInputsAlternatePerSixteenColumnChunk) {
  const TensorList in = Inputs(2, {1, 3, 16, 4});
  auto out = Output({1, 3, 32, 4}, 2);
  const InstList moves = config().TransformComposite(MakeComposite(in, out, 0, 1));
  // Every chunk: input 0 for the even columns, then input 1 for the odd ones, all three rows in
  // one move, in successive SRAM rows.
  const SramPosition start = out->sram_position;
  const auto cols = [](int32_t w) { return Roi(T4<int32_t>(0, 0, w, 0), T4<uint32_t>(1, 3, 8, 4)); };
  ExpectFetches(config(), moves, in, out, {1, 3, 32, 4},
                {{0, cols(0), start, 0}, {1, cols(0), start, 1}, {0, cols(8), start, 2}, {1, cols(8), start, 3}});
}

TEST_P(Q7CompositeTest, FourInputsFillTheirNeighbourhoodPositions) {
  const TensorList in = Inputs(4, {1, 1, 8, 4});
  auto out = Output({1, 2, 16, 4}, 4);
  const InstList moves = config().TransformComposite(MakeComposite(in, out, 0, 2));
  const SramPosition even = out->GetSramPositionOfRootCoord(config(), {0, 0, 0, 0});
  const SramPosition odd = out->GetSramPositionOfRootCoord(config(), {0, 1, 0, 0});
  const Roi all(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 1, 8, 4));
  ExpectFetches(config(), moves, in, out, {1, 1, 16, 8},
                {{0, all, even, 0}, {1, all, even, 1}, {2, all, odd, 0}, {3, all, odd, 1}});
}

TEST_P(Q7CompositeTest, RefusesOtherGridsInputCountsAndModes) {
  auto composite_of = [this](uint32_t inputs, int32_t mode, int32_t factor_h, int32_t factor_w) {
    return MakeComposite(Inputs(inputs, {1, 1, 8, 4}), Output({1, 2, 16, 4}, 4), mode, factor_h, factor_w);
  };
  // A grid the hardware does not build is a model it cannot run, named by the composite's layer.
  const char* const kGrid = "^unsupported model: factor of comp must be 1x2 or 2x2, not ";
  EXPECT_EXIT(config().TransformComposite(composite_of(1, 1, 1, 1)), ExitedWithCode(1), std::string(kGrid) + "1x1\n$");
  EXPECT_EXIT(config().TransformComposite(composite_of(1, 1, 2, 1)), ExitedWithCode(1), std::string(kGrid) + "2x1\n$");
  EXPECT_EXIT(config().TransformComposite(composite_of(1, 1, 3, 2)), ExitedWithCode(1), std::string(kGrid) + "3x2\n$");
  // The first factor is compared unsigned: a negative one is no grid.
  EXPECT_EXIT(config().TransformComposite(composite_of(1, 1, -1, 2)), ExitedWithCode(1),
              std::string(kGrid) + "-1x2\n$");
  auto tile = composite_of(1, 1, 2, 1);
  auto layer = composite_of(1, 1, 2, 1);
  layer->name = "up";
  tile->original_inst = layer;
  EXPECT_EXIT(config().TransformComposite(tile), ExitedWithCode(1), "^unsupported model: factor of up must be");

  const char* const kEmpty = "internal error: \nPlease contact";
  // Four input regions for three inputs.
  EXPECT_EXIT(config().TransformComposite(composite_of(3, 0, 2, 2)), KilledBySignal(SIGABRT), kEmpty);
  EXPECT_EXIT(config().TransformComposite(composite_of(3, 0, 1, 2)), KilledBySignal(SIGABRT), kEmpty);
  EXPECT_EXIT(config().TransformComposite(composite_of(2, 1, 2, 2)), KilledBySignal(SIGABRT), kEmpty);
  auto two_outputs = composite_of(1, 1, 2, 2);
  two_outputs->outputs.push_back(two_outputs->outputs[0]);
  EXPECT_EXIT(config().TransformComposite(two_outputs), KilledBySignal(SIGABRT),
              "internal error: inst comp has 2 outputs\nPlease contact");
  auto not_a_composite = std::make_shared<KindInst>(RESHAPE, TensorList{}, TensorList{});
  EXPECT_EXIT(config().TransformComposite(not_a_composite), KilledBySignal(SIGABRT), kEmpty);

  EXPECT_EXIT(config().TransformComposite(composite_of(1, 2, 2, 2)), KilledBySignal(SIGABRT),
              "not implemented: file=[0-9a-f]+:[0-9]+: composite mode\n");
}

// The element of an NHCW_8W4C_S2D tensor at (h, w) read through an NHCW_8W4C view of the same
// storage and aligned extent: each block of 16 columns keeps its 8 even columns in its first SRAM
// row and its 8 odd columns in the second.
T4<int32_t> PlainCoordOfS2d(const T4<int32_t>& at) {
  return T4<int32_t>(at.n, at.h, at.w / 16 * 16 + at.w % 2 * 8 + at.w % 16 / 2, at.c);
}

TEST_P(Q7CompositeTest, OnTheSramModelEveryNeighbourhoodTakesItsInputs) {
  struct Case {
    const char* name;
    int32_t mode;
    int32_t factor_h;
    T4<uint32_t> in_dims;
    Roi written;  // empty: the whole output
  };
  const Case kCases[] = {
      {"mode 0, 2 x 2", 0, 2, {1, 2, 8, 4}, Roi()},
      {"mode 0, 2 x 2, two items, 40 columns, 3 channels", 0, 2, {2, 2, 20, 3}, Roi()},
      {"mode 0, 2 x 2, rows 2 to 3, columns 16 to 31", 0, 2, {1, 3, 16, 4}, Roi({0, 2, 16, 0}, {1, 2, 16, 4})},
      {"mode 0, 1 x 2, two items, 3 channels", 0, 1, {2, 3, 12, 3}, Roi()},
      {"mode 0, 1 x 2, row 1, columns 16 to 39", 0, 1, {1, 2, 24, 4}, Roi({0, 1, 16, 0}, {1, 1, 24, 4})},
      {"mode 1, 2 x 2", 1, 2, {1, 3, 16, 4}, Roi()},
      {"mode 1, 2 x 2, one row", 1, 2, {1, 2, 16, 4}, Roi({0, 2, 16, 0}, {1, 1, 16, 4})},
      {"mode 1, 1 x 2", 1, 1, {2, 2, 12, 4}, Roi()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint32_t fh = static_cast<uint32_t>(c.factor_h);
    const T4<uint32_t> out_dims(c.in_dims.n, c.in_dims.h * fh, 2 * c.in_dims.w, c.in_dims.c);
    const uint32_t count = c.mode == 1 ? 1 : 2 * fh;
    SramModel model(config(), 0xA5);
    TensorList in;
    std::vector<std::vector<int64_t>> data;
    for (uint32_t k = 0; k < count; ++k) {
      in.push_back(MakeSramTensor("in" + std::to_string(k), c.in_dims, LAYOUT_NHCW_8W4C));
      model.Place(*in.back());
      // Input k counts from 64 k (each input has at most 256 elements).
      std::vector<int64_t> values = Iota(c.in_dims.reduceMultiply());
      for (int64_t& v : values) v = static_cast<int8_t>(v + 64 * k);
      model.Write(*in.back(), values);
      data.push_back(values);
    }
    // The model lays out NHCW_8W4C only: the output's storage is read through a plain view.
    auto out = MakeSramTensor("out", out_dims, LAYOUT_NHCW_8W4C_S2D);
    auto plain = MakeSramTensor("plain", out->GetAlignedDim(), LAYOUT_NHCW_8W4C);
    model.Place(*plain);
    out->sram_range = plain->sram_range;
    out->sram_position = plain->sram_position;
    const std::vector<int64_t> out_before = model.Read(*plain);
    auto composite = MakeComposite(in, out, c.mode, c.factor_h);
    if (!c.written.Empty()) composite->SetOutputWrittenRoi(c.written);
    const Roi region = composite->GetOutputWrittenRoi();
    const std::vector<uint8_t> before = model.bytes();

    model.Run(config().TransformInsts({composite}));

    const std::vector<int64_t> got = model.Read(*plain);
    const T4<int32_t> end = region.OuterEndCoord();
    std::vector<uint64_t> allowed;
    const T4<uint32_t>& d = out_dims;
    for (int32_t n = 0; n < static_cast<int32_t>(d.n); ++n)
      for (int32_t h = 0; h < static_cast<int32_t>(d.h); ++h)
        for (int32_t w = 0; w < static_cast<int32_t>(d.w); ++w)
          for (int32_t ch = 0; ch < static_cast<int32_t>(d.c); ++ch) {
            const T4<int32_t> at(n, h, w, ch);
            const bool written = n >= region.coord.n && n < end.n && h >= region.coord.h && h < end.h &&
                                 w >= region.coord.w && w < end.w && ch >= region.coord.c && ch < end.c;
            const size_t i = ElementIndex(plain->GetRealDim(), PlainCoordOfS2d(at));
            int64_t want = out_before[i];
            if (written) {
              // Input 2 (h mod 2) + w mod 2 of mode 0 (1 x 2: w mod 2); the one input of mode 1.
              const size_t k = c.mode == 1 ? 0 : (fh == 2 ? 2 * (h % 2) : 0) + w % 2;
              want = data[k][ElementIndex(c.in_dims, {n, h / c.factor_h, w / 2, ch})];
              allowed.push_back(model.ElementAddress(*plain, PlainCoordOfS2d(at)));
            }
            ASSERT_EQ(got[i], want) << at.ToString(true);
          }
    std::sort(allowed.begin(), allowed.end());
    for (uint64_t address : model.ChangedSince(before)) {
      EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address)) << "byte " << address << " changed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7CompositeTest, ::testing::ValuesIn(march_test::kQ7Marches), MarchName);

}  // namespace
}  // namespace qxdk
