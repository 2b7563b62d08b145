// The transform-unit generators: constant fills, slice fills, region fetches and reorders.
#include <gtest/gtest.h>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_assembler.h"
#include "backend/assembler/v31_generators.h"
#include "backend/assembler/v31_tensor_info.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "inst/all_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using isa::V31BInstList;
using v31_test::PlacedFeature;

const isa::V31Transform& TransformOf(const V31BInstList& words) {
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (const auto* t = dynamic_cast<const isa::V31Transform*>(it->get())) return *t;
  }
  ADD_FAILURE() << "no transform word";
  static isa::V31Transform none;
  return none;
}

class V31TransformTest : public ::testing::Test {
 protected:
  std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims, uint32_t series, uint32_t group,
                                  uint32_t element_type = ELEMENT_TYPE_INT8) {
    return PlacedFeature(doraq, name, dims, series, group, 2, element_type);
  }
  std::shared_ptr<SetConstantInst> SetConstant(uint32_t element_type, int32_t value, int32_t w_offset = 0) {
    auto out = Feature("c", {1, 2, 16, 8}, V31Config::L_2H_16W_8C, 0, element_type);
    auto inst = MakeInst<SetConstantInst>("fill", std::vector<std::shared_ptr<Tensor>>{},
                                          std::vector<std::shared_ptr<Tensor>>{out});
    inst->constant_mode_ = 1;
    inst->constant_value_ = value;
    inst->SetOutputWrittenRoi(Roi({0, 0, w_offset, 0}, {1, 2, 16 - static_cast<uint32_t>(w_offset), 8}));
    return inst;
  }
  V31Config doraq{kMarchV31};
};

TEST_F(V31TransformTest, SetConstant) {
  EXPECT_DEATH(v31::assemble_set_constant(doraq, *SetConstant(ELEMENT_TYPE_INT4, 8), {}),
               "int32_t\\(T\\(constant_value\\)\\) == constant_value");
  v31_test::ExpectComplete(v31::assemble_set_constant(doraq, *SetConstant(ELEMENT_TYPE_INT4, 7), {}));
  const V31BInstList words = v31::assemble_set_constant(doraq, *SetConstant(ELEMENT_TYPE_INT8, -3, 3), {});
  ASSERT_EQ(words.size(), 7u);
  v31_test::ExpectComplete(words);
  EXPECT_EQ(TransformOf(words).GetFoutStartW(), 3u);
  EXPECT_EQ(TransformOf(words).GetFinStartW(), 0u);
  EXPECT_EQ(TransformOf(words).GetTransformMode(), isa::transform_mode_t::SET_CONSTANT);
  EXPECT_EQ(static_cast<const isa::V31PadConst&>(*words[5]).GetConstantValue(), -3);
  EXPECT_EQ(static_cast<const isa::V31TensorRange&>(*words[1]).GetTensorSelector(), isa::tensor_selector_t::INPUT_1);
  auto unknown = SetConstant(ELEMENT_TYPE_INT8, 0);
  unknown->constant_mode_ = 2;
  EXPECT_EXIT(v31::assemble_set_constant(doraq, *unknown, {}), ::testing::ExitedWithCode(2),
              "^ERROR: unknown set constant working mode\n");
}

TEST_F(V31TransformTest, Reorders) {
  struct Case {
    uint32_t from, to;
    isa::transform_mode_t mode;
  };
  for (const Case& c :
       {Case{V31Config::L_2H_16W_8C, V31Config::L_ALL_W, isa::transform_mode_t::REORDER_2H_16W_8C_TO_ALL_W},
        Case{V31Config::L_ALL_W, V31Config::L_2H_16W_8C, isa::transform_mode_t::REORDER_ALL_W_TO_2H_16W_8C}}) {
    auto reorder =
        MakeInst<ReorderInst>("reorder", Feature("a", {1, 2, 16, 8}, c.from, 0), Feature("b", {1, 2, 16, 8}, c.to, 2));
    const V31BInstList words = v31::assemble_reorder(doraq, *reorder, {});
    ASSERT_EQ(words.size(), 7u);
    v31_test::ExpectComplete(words);
    EXPECT_EQ(TransformOf(words).GetTransformMode(), c.mode);
  }
  auto neither = MakeInst<ReorderInst>("reorder", Feature("a", {1, 2, 16, 8}, V31Config::L_ALL_W, 0),
                                       Feature("b", {1, 2, 16, 8}, V31Config::L_ALL_C, 2));
  EXPECT_DEATH(v31::assemble_reorder(doraq, *neither, {}), "is_fin_2h_16w != is_fout_2h_16w");
}

// A reorder into 2H x 16W x 8C blocks writes whole output blocks: one pixel of 10 channels, as a
// global average writes it, is sized 16 wide and 16 channels deep, and 2 high unless the unit pads
// H itself (from the all-channel blocks). Out of those blocks, the unit pads half an output block
// itself only into the all-channel series on doraq and the all-width one of bytes, where the
// region keeps its size; every other change covers the output's blocks: 2 x 32 x 12 in
// 2H x 32W x 4C, 2 x 2 x 64 in 2H x 2W x 64C, 128 wide in all-width blocks of 16-bit elements and
// in 128W x 2C (whose channel pairs count as one), and all 128 channels on doraq-e.
TEST_F(V31TransformTest, ReorderIntoTheFirstSeriesCoversWholeOutputBlocks) {
  struct Case {
    uint32_t from, to;
    uint32_t size_h, size_w, size_c;
    uint32_t element_type = ELEMENT_TYPE_INT8;
    uint32_t march = kMarchV31;
  };
  for (const Case& c : {Case{V31Config::L_ALL_C, V31Config::L_2H_16W_8C, 0, 15, 15},
                        Case{V31Config::L_2H_16W_8C, V31Config::L_ALL_C, 0, 0, 9},
                        Case{V31Config::L_2H_16W_8C, V31Config::L_ALL_W, 0, 0, 9},
                        Case{V31Config::L_2H_16W_8C, V31Config::L_2H_32W_4C, 1, 31, 11},
                        Case{V31Config::L_2H_16W_8C, V31Config::L_2H_2W_64C, 1, 1, 63},
                        Case{V31Config::L_2H_16W_8C, V31Config::L_ALL_W, 0, 127, 9, ELEMENT_TYPE_INT16},
                        Case{V31Config::L_2H_16W_8C, V31Config::L_128W_2C, 0, 127, 4},
                        Case{V31Config::L_2H_16W_8C, V31Config::L_ALL_C, 0, 0, 127, ELEMENT_TYPE_INT8, kMarchV3E},
                        Case{V31Config::L_ALL_W, V31Config::L_2H_16W_8C, 1, 15, 15},
                        Case{V31Config::L_2H_32W_4C, V31Config::L_2H_16W_8C, 1, 15, 15}}) {
    const V31Config march(c.march);
    auto reorder =
        MakeInst<ReorderInst>("reorder", PlacedFeature(march, "a", {1, 1, 1, 10}, c.from, 0, 2, c.element_type),
                              PlacedFeature(march, "b", {1, 1, 1, 10}, c.to, 2, 2, c.element_type));
    const V31BInstList words = v31::assemble_reorder(march, *reorder, {});
    ASSERT_EQ(words.size(), 7u);
    v31_test::ExpectComplete(words);
    const auto& size = static_cast<const isa::V31TensorSize&>(*words[2]);
    EXPECT_EQ(size.GetSizeH(), c.size_h) << c.from << " to " << c.to;
    EXPECT_EQ(size.GetSizeW(), c.size_w) << c.from << " to " << c.to;
    EXPECT_EQ(size.GetSizeC(), c.size_c) << c.from << " to " << c.to;
  }
}

// A tile of 10 rows of 33 pixels in all-channel blocks (one row of the range a pixel) whose range
// holds those rows alone, 336 rows from row 0 of slice 0: the reorder into 2H x 16W x 8C blocks
// reads 48 pixels of every row, 15 past the region's last one. From row 0 that read ends within
// the range's second round and stays one transform; from row 330, where a later tile's rows begin,
// it would end 3 rows into a third, so the rows change in pieces of whole output blocks, each read
// from its own place and after the previous piece is done.
TEST_F(V31TransformTest, AReorderReadingPastItsRangeTwiceRunsInPiecesOfOutputBlocks) {
  const uint32_t h = doraq.slice_height;
  const auto reorder_from = [&](uint32_t row) {
    auto in = PlacedFeature(doraq, "a", {1, 10, 33, 8}, V31Config::L_ALL_C, 0, 2);
    in->sram_range = SramRange(32, h, 0, 0, 336);
    in->sram_position = SramPosition(static_cast<int32_t>(32 * (row / h)), static_cast<int32_t>(row % h));
    return MakeInst<ReorderInst>("reorder", in, Feature("b", {1, 10, 33, 8}, V31Config::L_2H_16W_8C, 4));
  };
  const V31BInstList whole = v31::assemble_reorder(doraq, *reorder_from(0), {});
  EXPECT_EQ(whole.size(), 7u);

  const V31BInstList words = v31::assemble_reorder(doraq, *reorder_from(330), {});
  v31_test::ExpectComplete(words);
  uint32_t rows = 0;
  uint32_t pieces = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const auto* transform = dynamic_cast<const isa::V31Transform*>(words[i].get());
    if (transform == nullptr) continue;
    ASSERT_GE(i, 6u);
    EXPECT_EQ(transform->GetTransformMode(), isa::transform_mode_t::REORDER_ALL_C_TO_2H_16W_8C);
    const auto& size = static_cast<const isa::V31TensorSize&>(*words[i - 4]);
    const auto& in_range = static_cast<const isa::V31TensorRange&>(*words[i - 2]);
    EXPECT_EQ(size.GetSizeW(), 47u);
    EXPECT_EQ(in_range.GetRangeSize(), 336u);
    EXPECT_EQ(in_range.GetRangeStart(), (330 + rows * 33) % 336) << "the piece from row " << rows;
    const uint32_t piece_rows = size.GetSizeH() + 1;
    EXPECT_EQ(piece_rows % 2, 0u) << "the piece from row " << rows;
    EXPECT_LE(in_range.GetRangeStart() + (piece_rows - 1) * 33 + 48, 2u * 336) << "the piece from row " << rows;
    if (pieces > 0) {
      EXPECT_NE(dynamic_cast<const isa::V31Check*>(words[i - 7].get()), nullptr) << "no wait before";
    }
    rows += piece_rows;
    ++pieces;
  }
  EXPECT_EQ(rows, 10u);
  EXPECT_GE(pieces, 2u);
}

TEST_F(V31TransformTest, FetchesCheckTheirOutputStart) {
  // L_2H_32W_4C needs an even output start; L_ALL_W of 8-bit elements a multiple of 8.
  struct Case {
    uint32_t series;
    int32_t offset;
    const char* message;  // null: passes
    uint32_t fout_start_w;
  };
  const Case kCases[] = {
      {V31Config::L_2H_32W_4C, 3, "fetchroi with layout series L_2H_32W_4C output start_w must be even", 0},
      {V31Config::L_ALL_W, 4, "must be a multiple of 8", 0},
      {V31Config::L_ALL_W, 8, nullptr, 1},
  };
  for (const Case& c : kCases) {
    // A fetch moves a region inside one root.
    auto in = Feature("a", {1, 2, 64, 8}, c.series, 0);
    auto out = in->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 64, 8}));
    auto fetch = MakeInst<FetchRoiInst>("fetch", in, out);
    fetch->SetOutputWrittenRoi(Roi({0, 0, c.offset, 0}, {1, 2, 16, 8}));
    if (c.message != nullptr) {
      EXPECT_DEATH(v31::assemble_slice_fill(doraq, *fetch, {}), c.message);
      continue;
    }
    const V31BInstList words = v31::assemble_slice_fill(doraq, *fetch, {});
    v31_test::ExpectComplete(words);
    EXPECT_EQ(TransformOf(words).GetFoutStartW(), c.fout_start_w);
  }
}

TEST_F(V31TransformTest, SliceFills) {
  auto in = Feature("a", {1, 5, 16, 8}, V31Config::L_2H_16W_8C, 0);
  auto out = Feature("b", {1, 10, 16, 8}, V31Config::L_2H_16W_8C, 4);
  auto fill = MakeInst<SliceFillInst>("fill", std::vector<std::shared_ptr<Tensor>>{in},
                                      std::vector<std::shared_ptr<Tensor>>{out}, T4<int32_t>(0, 0, 0, 0),
                                      T4<int32_t>(1, 5, 16, 8), T4<int32_t>(1, 1, 1, 1), T4<int32_t>(0, 0, 0, 0),
                                      T4<int32_t>(1, 10, 16, 8), T4<int32_t>(1, 2, 1, 1));
  fill->work_mode_ = 6;
  const V31BInstList words = v31::assemble_slice_fill(doraq, *fill, {});
  v31_test::ExpectComplete(words);
  EXPECT_EQ(static_cast<const isa::V31TensorSize&>(*words[2]).GetSizeH(), 4u) << "size_h 9 halved, rounded up";
  EXPECT_EQ(TransformOf(words).GetFoutStepHMinus1(), 1u);
  fill->work_mode_ = 0;
  EXPECT_EXIT(v31::assemble_slice_fill(doraq, *fill, {}), ::testing::ExitedWithCode(2),
              "^ERROR: slice fill working mode should be determined before deciding on the layout\\.\n");
  fill->work_mode_ = 9;
  EXPECT_EXIT(v31::assemble_slice_fill(doraq, *fill, {}), ::testing::ExitedWithCode(2),
              "^ERROR: unknown slice fill working mode\n");
  fill->work_mode_ = 4;
  EXPECT_DEATH(v31::assemble_slice_fill(doraq, *fill, {}), "slice fill output layout series must be L_ALL_C");
}

// The unit copies a slice fill in the series of its layout: 2H x 16W x 8C blocks as 2H x 16W x 8C,
// all-width blocks as all-width, so a part of 3 channels placed at channel 5 moves 3 channel
// planes, not 8; all-channel blocks, which have no copy of their own, as all-width blocks with W
// and C exchanged: the size word's C counts the 16 columns, its W the whole block of channels.
TEST_F(V31TransformTest, SliceFillsCopyInTheSeriesOfTheirLayout) {
  struct Case {
    const char* name;
    uint32_t series;
    uint32_t work_mode;
    isa::transform_mode_t mode;
    uint32_t size_c;  // the size word's channels minus one
  };
  const Case kCases[] = {
      {"2H x 16W x 8C", V31Config::L_2H_16W_8C, 6, isa::transform_mode_t::COPY_2H_16W_8C, 7},
      {"all channels", V31Config::L_ALL_C, 4, isa::transform_mode_t::COPY_ALL_W, 15},
      {"all width", V31Config::L_ALL_W, 5, isa::transform_mode_t::COPY_ALL_W, 2},
  };
  for (const Case& c : kCases) {
    const bool channel_part = c.series == V31Config::L_ALL_W;
    auto in = Feature("a", {1, 2, 16, channel_part ? 3u : 8u}, c.series, 0);
    auto out = Feature("b", {1, 2, 16, 8}, c.series, 4);
    const int32_t begin_c = channel_part ? 5 : 0;
    const int32_t count_c = channel_part ? 3 : 8;
    auto fill = MakeInst<SliceFillInst>(
        "fill", std::vector<std::shared_ptr<Tensor>>{in}, std::vector<std::shared_ptr<Tensor>>{out},
        T4<int32_t>(0, 0, 0, 0), T4<int32_t>(1, 2, 16, count_c), T4<int32_t>(1, 1, 1, 1), T4<int32_t>(0, 0, 0, begin_c),
        T4<int32_t>(1, 2, 16, begin_c + count_c), T4<int32_t>(1, 1, 1, 1));
    fill->work_mode_ = c.work_mode;
    if (c.series == V31Config::L_ALL_C) {
      fill->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 2, 16, 3}));
    } else {
      fill->SetOutputWrittenRoi(Roi({0, 0, 0, begin_c}, {1, 2, 16, static_cast<uint32_t>(count_c)}));
    }
    const V31BInstList words = v31::assemble_slice_fill(doraq, *fill, {});
    v31_test::ExpectComplete(words);
    EXPECT_EQ(TransformOf(words).GetTransformMode(), c.mode) << c.name;
    EXPECT_EQ(static_cast<const isa::V31TensorSize&>(*words[2]).GetSizeC(), c.size_c) << c.name;
    if (c.series == V31Config::L_ALL_C) {
      EXPECT_EQ(static_cast<const isa::V31TensorSize&>(*words[2]).GetSizeW(), 255u) << c.name;
    }
  }
}

// A whole slice fill of each series, assembled and run by the hardware model's transform unit
// over an output full of other values: the output then holds the input's values everywhere. A
// copy of all-channel blocks read as two-row blocks would leave every row but the first of each
// pair, so most pixels, untouched.
TEST(V31SliceFillRunTest, WholeCopiesMoveEveryElement) {
  struct Case {
    uint32_t march;
    uint32_t series;
    uint32_t work_mode;
    T4<uint32_t> dims;
  };
  const Case kCases[] = {
      {kMarchV31, V31Config::L_ALL_C, 4, {1, 3, 5, 20}},     {kMarchV31, V31Config::L_ALL_C, 4, {1, 2, 4, 300}},
      {kMarchV3E, V31Config::L_ALL_C, 4, {1, 4, 3, 16}},     {kMarchV3S, V31Config::L_ALL_C, 4, {1, 2, 7, 9}},
      {kMarchV31, V31Config::L_ALL_W, 5, {1, 3, 20, 5}},     {kMarchV3E, V31Config::L_ALL_W, 5, {1, 2, 9, 3}},
      {kMarchV31, V31Config::L_2H_16W_8C, 6, {1, 4, 16, 8}},
  };
  for (const Case& c : kCases) {
    V31Simulator simulator(MakeMarchConfig(c.march));
    const auto& config = dynamic_cast<const V31Config&>(simulator.march_config());
    const std::string label =
        std::string(MarchDisplayName(c.march)) + " series " + std::to_string(c.series) + " " + c.dims.ToShapeString();
    auto in = PlacedFeature(config, "a", c.dims, c.series, 0, 4);
    auto out = PlacedFeature(config, "b", c.dims, c.series, 4, 4);
    const T4<int32_t> zero(0, 0, 0, 0);
    const T4<int32_t> unit(1, 1, 1, 1);
    auto fill = MakeInst<SliceFillInst>("fill", std::vector<std::shared_ptr<Tensor>>{in},
                                        std::vector<std::shared_ptr<Tensor>>{out}, zero, zero + c.dims, unit, zero,
                                        zero + c.dims, unit);
    fill->work_mode_ = c.work_mode;
    const V31BInstList words = v31::assemble_slice_fill(config, *fill, {});
    v31_test::ExpectComplete(words);

    V31TransformModule& transform = simulator.transform_module;
    for (const auto& word : words) {
      simulator.current_inst = word.get();
      transform.WriteConfigRegister(word, true);
    }
    // The tensors' own registers, as a unit that reads them in their series would have them.
    const auto words_of = [&](const Tensor& t) {
      const v31::tinfo info = v31::MakeTensorInfo(config, *fill, t);
      return std::make_pair(*v31::MakeTensorRange(info), *v31::MakeTensorStride(info));
    };
    const auto [in_range, in_stride] = words_of(*in);
    const auto [out_range, out_stride] = words_of(*out);
    const size_t count = c.dims.reduceMultiply();
    std::vector<FeatureValue<int8_t>> values(count);
    std::vector<FeatureValue<int8_t>> other(count);
    for (size_t i = 0; i < count; ++i) {
      values[i] = static_cast<int8_t>(i * 37 % 251 - 125);
      other[i] = static_cast<int8_t>(-static_cast<int32_t>(i % 90) - 1);
    }
    simulator.tqf_records.push_back(MakeTQFForSim(nullptr));
    transform.tqf_index = 0;
    transform.AddSramAccessRecords({"setup"}, false);
    WriteFeatureToSram<int8_t>(transform, "setup", c.dims, c.series, in_range, in_stride, values, {1, 1, 1, 1},
                               {0, 0, 0, 0});
    WriteFeatureToSram<int8_t>(transform, "setup", c.dims, c.series, out_range, out_stride, other, {1, 1, 1, 1},
                               {0, 0, 0, 0});
    transform.sram_access_records.clear();
    transform.Execute();
    EXPECT_EQ(V31ReadFeatureUnaligned<int8_t>(transform, kDoNotRecordStream, c.dims, c.series, out_range, out_stride,
                                              {0, 0, 0, 0}),
              values)
        << label;
  }
}

// All-channel fills that step through their input (a move into batches) or their output (a move
// out of them) by 3 or more, the steps carried by the strides, run by the hardware model: every
// stepped element moves, and the output's elements between the steps keep their values. The
// unit walks as many output rows and columns as the steps reach, not the whole output region.
TEST(V31SliceFillRunTest, SteppedAllChannelFillsMoveEverySteppedElement) {
  struct Case {
    uint32_t march;
    T4<uint32_t> in_dims, out_dims;
    T4<int32_t> in_step, out_step;
  };
  const Case kCases[] = {
      {kMarchV31, {1, 7, 10, 20}, {1, 3, 4, 20}, {1, 3, 3, 1}, {1, 1, 1, 1}},
      {kMarchV31, {1, 3, 4, 20}, {1, 7, 10, 20}, {1, 1, 1, 1}, {1, 3, 3, 1}},
      {kMarchV3E, {1, 2, 3, 16}, {1, 8, 15, 16}, {1, 1, 1, 1}, {1, 4, 6, 1}},
      {kMarchV3S, {1, 13, 4, 9}, {1, 3, 4, 9}, {1, 6, 1, 1}, {1, 1, 1, 1}},
      {kMarchV31, {1, 2, 2, 300}, {1, 19, 19, 300}, {1, 1, 1, 1}, {1, 18, 18, 1}},
  };
  for (const Case& c : kCases) {
    V31Simulator simulator(MakeMarchConfig(c.march));
    const auto& config = dynamic_cast<const V31Config&>(simulator.march_config());
    const std::string label =
        std::string(MarchDisplayName(c.march)) + " " + c.in_dims.ToShapeString() + " to " + c.out_dims.ToShapeString();
    auto in = PlacedFeature(config, "a", c.in_dims, V31Config::L_ALL_C, 0, 4);
    auto out = PlacedFeature(config, "b", c.out_dims, V31Config::L_ALL_C, 4, 4);
    const T4<int32_t> zero(0, 0, 0, 0);
    auto fill = MakeInst<SliceFillInst>("fill", std::vector<std::shared_ptr<Tensor>>{in},
                                        std::vector<std::shared_ptr<Tensor>>{out}, zero, zero + c.in_dims, c.in_step,
                                        zero, zero + c.out_dims, c.out_step);
    fill->work_mode_ = 4;
    const V31BInstList words = v31::assemble_slice_fill(config, *fill, {});
    v31_test::ExpectComplete(words);

    V31TransformModule& transform = simulator.transform_module;
    for (const auto& word : words) {
      simulator.current_inst = word.get();
      transform.WriteConfigRegister(word, true);
    }
    const auto words_of = [&](const Tensor& t) {
      const v31::tinfo info = v31::MakeTensorInfo(config, *fill, t);
      return std::make_pair(*v31::MakeTensorRange(info), *v31::MakeTensorStride(info));
    };
    const auto [in_range, in_stride] = words_of(*in);
    const auto [out_range, out_stride] = words_of(*out);
    std::vector<FeatureValue<int8_t>> values(c.in_dims.reduceMultiply());
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(i * 37 % 251 - 125);
    std::vector<FeatureValue<int8_t>> expected(c.out_dims.reduceMultiply());
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int8_t>(-static_cast<int32_t>(i % 90) - 1);
    const std::vector<FeatureValue<int8_t>> other = expected;
    const auto at = [](const T4<uint32_t>& d, uint32_t h, uint32_t w, uint32_t ch) {
      return (static_cast<size_t>(h) * d.w + w) * d.c + ch;
    };
    for (uint32_t h = 0; h * c.in_step.h < c.in_dims.h; ++h) {
      for (uint32_t w = 0; w * c.in_step.w < c.in_dims.w; ++w) {
        for (uint32_t ch = 0; ch < c.in_dims.c; ++ch) {
          expected[at(c.out_dims, h * c.out_step.h, w * c.out_step.w, ch)] =
              values[at(c.in_dims, h * c.in_step.h, w * c.in_step.w, ch)];
        }
      }
    }
    simulator.tqf_records.push_back(MakeTQFForSim(nullptr));
    transform.tqf_index = 0;
    transform.AddSramAccessRecords({"setup"}, false);
    WriteFeatureToSram<int8_t>(transform, "setup", c.in_dims, V31Config::L_ALL_C, in_range, in_stride, values,
                               {1, 1, 1, 1}, {0, 0, 0, 0});
    WriteFeatureToSram<int8_t>(transform, "setup", c.out_dims, V31Config::L_ALL_C, out_range, out_stride, other,
                               {1, 1, 1, 1}, {0, 0, 0, 0});
    transform.sram_access_records.clear();
    transform.Execute();
    EXPECT_EQ(V31ReadFeatureUnaligned<int8_t>(transform, kDoNotRecordStream, c.out_dims, V31Config::L_ALL_C, out_range,
                                              out_stride, {0, 0, 0, 0}),
              expected)
        << label;
  }
}

}  // namespace
}  // namespace qxdk
