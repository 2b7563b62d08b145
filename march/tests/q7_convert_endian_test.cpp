// The first generation's endian conversion: one convolution per pair of written rows over int8
// NHCW_8W4C views of the input's and the output's storage (an odd last row with the row before
// it), pairs of blocks for a tensor one row high, the 4-channel views of a region of a single
// row and block, and the refusals. The convolutions are not run (the SRAM model has no
// convolution).
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inst/checked_inst_makers.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "march/q7_transforms.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "march/tests/q7_placed_tensors.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::kQ7Marches;
using ::qxdk::march_test::MakePlacedQ7Tensor;
using ::qxdk::march_test::RealQ7Config;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;
using D = T4<uint32_t>;

const char kEmptyMessage[] = "internal error: \nPlease contact QXDK team";

struct Conversion {
  std::shared_ptr<Tensor> x, y, weight, bias;
  std::shared_ptr<ConvertEndianInst> inst;
};

// The byte-swap weight as the endian pass makes it: 8 x 1 x 1 x 8 ("Q7 ") or 8 x 1 x 3 x 8 ("Q7A"),
// input channel i XOR 3 to output channel i.
std::shared_ptr<Tensor> MakeSwapWeight(const std::string& name, bool q7a) {
  const D dims(8, 1, q7a ? 3 : 1, 8);
  std::shared_ptr<Tensor> weight = Tensor::CreateWeight(name, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(true);
  weight->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  weight->SetShift(0);
  std::vector<int8_t> data(dims.reduceMultiply(), 0);
  for (uint32_t i = 0; i < 8; ++i) data[(i * dims.h * dims.w) * dims.c + (i ^ 3u)] = 1;
  weight->SetData(std::move(data));
  return weight;
}

// A conversion of an int32 NCHW_8C model output of `dims` as the endian pass leaves it, the
// data and the result placed on slices 0 and 8; it writes `written` (empty: all of the output).
Conversion MakeConversion(const Q7Q7AConfig& config, const D& dims, const Roi& written = Roi()) {
  Conversion f;
  f.x = MakePlacedQ7Tensor(config, "logits_before_convert_endian", kTensorFeature, dims, LAYOUT_NCHW_8C, 0, 1,
                           ELEMENT_TYPE_INT32);
  f.x->SetShift(5);
  f.y = MakePlacedQ7Tensor(config, "logits", kTensorFeature, dims, LAYOUT_NCHW_8C, 8, 1, ELEMENT_TYPE_INT32);
  f.y->SetAsModelOutput();
  f.weight = MakeSwapWeight(f.x->name + "_convert_endian_weight", config.march == kMarchQ7A);
  f.bias = Tensor::CreateBias(f.x->name + "_convert_endian_bias", ELEMENT_TYPE_INT32);
  f.bias->SetDimVectorMapper({0});
  f.bias->SetRealDimVector({8});
  f.bias->SetShift(0);
  f.bias->SetData(std::vector<int32_t>(8, 0));
  f.inst = MakeConvertEndianInst("head_convert_endian", {f.x, f.weight, f.bias}, {f.y});
  if (!written.Empty()) f.inst->SetOutputWrittenRoi(written);
  f.inst->core_id = 1;
  f.inst->pe_number = 4;
  return f;
}

// The row-pair view of `row` over `tensor` for the written region `roi`.
void ExpectRowPairView(const Q7Q7AConfig& config, const Tensor& view, const Tensor& tensor, const Roi& roi,
                       uint32_t row, uint32_t channels, const std::string& at) {
  const D aligned = tensor.GetAlignedDim();
  EXPECT_TRUE(view.IsRoot()) << at;
  EXPECT_EQ(view.name, tensor.name + "_h" + std::to_string(row)) << at;
  EXPECT_EQ(view.GetRealDim(), D(roi.size.n, (roi.size.c + 7) / 8, 8 * roi.size.w, channels)) << at;
  EXPECT_EQ(view.GetAlignedDim(), D(aligned.n, (aligned.c + 7) / 8, 8 * aligned.w, 4 * aligned.h)) << at;
  const TensorAttributes& a = *view.attributes;
  EXPECT_EQ(a.layout, static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << at;
  EXPECT_TRUE(a.stage_flags[kLayoutDetermined]) << at;
  EXPECT_EQ(a.element_type, static_cast<uint32_t>(ELEMENT_TYPE_INT8)) << at;
  EXPECT_EQ(a.min_sram_layout_alignment, D(1, 1, 8, 4)) << at;
  EXPECT_EQ(a.min_loadstore_alignment, D(1, 1, 8, 4)) << at;
  EXPECT_EQ(a.shifts, std::vector<int8_t>{0}) << at;
  EXPECT_EQ(a.region, kFeatureNormal) << at;
  // Only a single last row's views let the convolution count channels from the weight.
  EXPECT_EQ(a.broadcast_flags, D(0, 0, 0, channels == 4 ? 1 : 0)) << at;
  EXPECT_EQ(view.sram_range, tensor.sram_range) << at;
  // Rows `row` and `row` + 1 of a block of 8 channels are view channels 4 row onwards: the pair
  // starts where the tensor's row `row` of the region does.
  EXPECT_EQ(view.sram_position,
            tensor.GetSramPositionOfRootCoord(config, roi.coord + T4<int32_t>(0, static_cast<int32_t>(row), 0, 0)))
      << at;
}

TEST(Q7TransformConvertEndianTest, OneConvolutionPerPairOfWrittenRows) {
  struct Case {
    const char* name;
    D dims;
    Roi written;
    std::vector<uint32_t> rows;      // the first row of each convolution's views, in order
    std::vector<uint32_t> channels;  // of each convolution's views
  };
  // The convolution writes two rows of every block: an odd last row goes with the row before it,
  // so that no view reaches past the region's last row.
  const Case kCases[] = {
      {"5 rows", {1, 5, 3, 8}, Roi(), {0, 2, 3}, {8, 8, 8}},
      {"4 rows", {1, 4, 3, 8}, Roi(), {0, 2}, {8, 8}},
      {"1 row", {1, 1, 3, 8}, Roi(), {0}, {4}},
      // Two blocks of 8 channels: the views are 2 high.
      {"12 channels", {1, 2, 3, 12}, Roi(), {0}, {8}},
      {"17 rows, 16 channels", {1, 17, 3, 16}, Roi(), {0, 2, 4, 6, 8, 10, 12, 14, 15}, {8, 8, 8, 8, 8, 8, 8, 8, 8}},
      {"rows 1 to 3 of 5, batch 2", {2, 5, 4, 8}, Roi({0, 1, 0, 0}, {2, 3, 4, 8}), {0, 1}, {8, 8}},
      // One row of a taller tensor, and one row high in two batches: no block follows the one
      // before as its next row.
      {"row 2 of 5, 16 channels", {1, 5, 3, 16}, Roi({0, 2, 0, 0}, {1, 1, 3, 16}), {0}, {4}},
      {"1 row, 16 channels, batch 2", {2, 1, 3, 16}, Roi(), {0}, {4}},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    const uint32_t kernel_w = config.march == kMarchQ7A ? 3 : 1;
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + " " + c.name;
      const Conversion f = MakeConversion(config, c.dims, c.written);
      const Roi roi = f.inst->GetOutputWrittenRoi();
      const InstList insts = config.TransformConvertEndian(f.inst);
      ASSERT_EQ(insts.size(), c.channels.size()) << label;
      ASSERT_EQ(c.rows.size(), c.channels.size()) << label;
      for (size_t k = 0; k < insts.size(); ++k) {
        const uint32_t row = c.rows[k];
        EXPECT_LE(row + c.channels[k] / 4, roi.size.h) << label << ", view " << k;
        const std::string at = label + ", rows from " + std::to_string(row);
        const auto* conv = dynamic_cast<const ConvInst*>(insts[k].get());
        ASSERT_NE(conv, nullptr) << at;
        EXPECT_EQ(conv->name, "head_convert_endian_conv") << at;
        ASSERT_EQ(conv->inputs.size(), 3u) << at;
        EXPECT_EQ(conv->inputs[1], f.weight) << at;
        EXPECT_EQ(conv->inputs[2], f.bias) << at;
        ASSERT_EQ(conv->outputs.size(), 1u) << at;
        ExpectRowPairView(config, *conv->inputs[0], *f.x, roi, row, c.channels[k], at + ", input");
        ExpectRowPairView(config, *conv->outputs[0], *f.y, roi, row, c.channels[k], at + ", output");
        EXPECT_EQ(conv->kernel[0], 1u) << at;
        EXPECT_EQ(conv->kernel[1], kernel_w) << at;
        EXPECT_EQ(conv->padding[0], 0) << at;
        EXPECT_EQ(conv->padding[1], 0) << at;
        EXPECT_EQ(conv->stride[0], 1u) << at;
        EXPECT_EQ(conv->stride[1], 1u) << at;
        EXPECT_EQ(conv->group_number, 1u) << at;
        EXPECT_EQ(conv->conv_type, NORMAL) << at;
        EXPECT_EQ(conv->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), conv->outputs[0]->GetRealDim())) << at;
        EXPECT_EQ(conv->original_inst.get(), f.inst.get()) << at;
        EXPECT_EQ(conv->core_id, 1) << at;
        EXPECT_EQ(conv->pe_number, 4) << at;
      }
    }
  }
}

// A region one row high of a tensor one row high: its blocks of 8 channels lie one after the
// other as rows do, so they go two at a time into one convolution, the view's h counting pairs,
// and an odd last block with the block before it.
TEST(Q7TransformConvertEndianTest, BlocksOfATensorOneRowHighGoInPairs) {
  struct Case {
    const char* name;
    D dims;
    Roi written;
    std::vector<uint32_t> first;  // the first block of each convolution's views
    std::vector<uint32_t> pairs;  // the pairs of blocks each one covers
  };
  const Case kCases[] = {
      {"4 blocks", {1, 1, 3, 32}, Roi(), {0}, {2}},
      {"5 blocks", {1, 1, 3, 40}, Roi(), {0, 3}, {2, 1}},
      {"2 blocks, 64 columns", {1, 1, 64, 16}, Roi(), {0}, {1}},
      {"blocks 2 to 6 of 8", {1, 1, 3, 64}, Roi({0, 0, 0, 16}, {1, 1, 3, 40}), {0, 3}, {2, 1}},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + " " + c.name;
      const Conversion f = MakeConversion(config, c.dims, c.written);
      const Roi roi = f.inst->GetOutputWrittenRoi();
      const InstList insts = config.TransformConvertEndian(f.inst);
      ASSERT_EQ(insts.size(), c.first.size()) << label;
      for (size_t k = 0; k < insts.size(); ++k) {
        const std::string at = label + ", view " + std::to_string(k);
        const auto* conv = dynamic_cast<const ConvInst*>(insts[k].get());
        ASSERT_NE(conv, nullptr) << at;
        EXPECT_EQ(conv->inputs[1], f.weight) << at;
        EXPECT_EQ(conv->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), conv->outputs[0]->GetRealDim())) << at;
        EXPECT_EQ(conv->original_inst.get(), f.inst.get()) << at;
        const auto block_at = [&](const Tensor& tensor, uint32_t block) {
          return tensor.GetSramPositionOfRootCoord(config,
                                                   roi.coord + T4<int32_t>(0, 0, 0, static_cast<int32_t>(8 * block)));
        };
        for (const auto& [view, tensor] : {std::pair{conv->inputs[0], f.x}, std::pair{conv->outputs[0], f.y}}) {
          const std::string side = at + (view == conv->inputs[0] ? ", input" : ", output");
          EXPECT_TRUE(view->IsRoot()) << side;
          EXPECT_EQ(view->name, tensor->name + "_c" + std::to_string(8 * c.first[k])) << side;
          EXPECT_EQ(view->GetRealDim(), D(1, c.pairs[k], 8 * roi.size.w, 8)) << side;
          EXPECT_EQ(view->attributes->layout, static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << side;
          EXPECT_EQ(view->attributes->broadcast_flags, D(0, 0, 0, 0)) << side;
          EXPECT_EQ(view->sram_range, tensor->sram_range) << side;
          // Its first 4 channels are the first block, the next 4 the block after it, and each
          // step of its h two blocks on.
          const T4<uint32_t> steps = view->GetSramByteSteps(config);
          EXPECT_EQ(view->sram_position, block_at(*tensor, c.first[k])) << side;
          EXPECT_EQ(view->sram_position.Advance(&config, static_cast<int32_t>(steps.c), view->sram_range),
                    block_at(*tensor, c.first[k] + 1))
              << side;
          if (c.pairs[k] > 1) {
            EXPECT_EQ(view->sram_position.Advance(&config, static_cast<int32_t>(steps.h), view->sram_range),
                      block_at(*tensor, c.first[k] + 2))
                << side;
          }
        }
      }
    }
  }
}

TEST(Q7TransformConvertEndianTest, ConvolutionsLinkToTheFirstInstOfTheChainAndNoRowsGiveNone) {
  const Q7Q7AConfig& config = RealQ7Config("Q7A");
  Conversion f = MakeConversion(config, {1, 3, 3, 8});
  auto model = MakeMoveTensorInst("model_layer", f.x, f.y);
  f.inst->SetOriginalInst(model.get());
  const InstList insts = config.TransformConvertEndian(f.inst);
  ASSERT_EQ(insts.size(), 2u);
  for (const auto& conv : insts) EXPECT_EQ(conv->original_inst, model);

  // An output view without rows: the written region is empty and the instruction goes away.
  const Conversion empty = MakeConversion(config, {1, 3, 3, 8});
  empty.inst->outputs[0] = empty.y->CreateChild(Roi({0, 0, 0, 0}, {1, 0, 3, 8}));
  EXPECT_TRUE(config.TransformConvertEndian(empty.inst).empty());
  EXPECT_TRUE(config.TransformInsts({empty.inst}).empty());
}

TEST(Q7TransformConvertEndianDeathTest, RefusedConversions) {
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    {
      const Conversion f = MakeConversion(config, {1, 2, 3, 8});
      f.inst->inputs.pop_back();
      EXPECT_EXIT(config.TransformConvertEndian(f.inst), KilledBySignal(SIGABRT),
                  "internal error: invalid convert_endian inst\n")
          << march;
      f.inst->inputs.push_back(f.bias);
      f.inst->outputs.push_back(f.y);
      EXPECT_EXIT(config.TransformConvertEndian(f.inst), KilledBySignal(SIGABRT),
                  "internal error: invalid convert_endian inst\n")
          << march;
    }
    {
      // Data in NHCW_8W4C, then a result in it (not placed: the layouts are asked first).
      const Conversion f = MakeConversion(config, {1, 2, 8, 8});
      f.inst->inputs[0] = testing::MakeSramTensor("data", {1, 2, 8, 8}, LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT32);
      EXPECT_EXIT(config.TransformConvertEndian(f.inst), KilledBySignal(SIGABRT), kEmptyMessage) << march;
      const Conversion g = MakeConversion(config, {1, 2, 8, 8});
      g.inst->outputs[0] = testing::MakeSramTensor("result", {1, 2, 8, 8}, LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT32);
      EXPECT_EXIT(config.TransformConvertEndian(g.inst), KilledBySignal(SIGABRT), kEmptyMessage) << march;
    }
    {
      const Conversion f = MakeConversion(config, {1, 2, 3, 8});
      f.inst->inputs[1] = Tensor::CreateWeight("no_dims", ELEMENT_TYPE_INT8);
      EXPECT_EXIT(config.TransformConvertEndian(f.inst), KilledBySignal(SIGABRT),
                  "internal error: should SetRealDimVectorAndMapper first\n")
          << march;
    }
    {
      const Conversion f = MakeConversion(config, {1, 2, 3, 8});
      auto move = MakeMoveTensorInst("move", f.x, f.y);
      EXPECT_EXIT(config.TransformConvertEndian(move), KilledBySignal(SIGABRT),
                  "internal error: must be convert_endian inst\n")
          << march;
    }
  }
}

}  // namespace
}  // namespace qxdk
