// The first generation's int8/uint8 conversion as pairs of convolutions: the tiles (whole, per
// row, per row and 4 channels), their 16-channel views, the buffer check and the refusals. The
// convolutions are not run (the SRAM model has no convolution).
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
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
  std::shared_ptr<Tensor> x, first_weight, first_bias, second_weight, second_bias, buffer, out;
  std::shared_ptr<ConvertBetweenInt8AndUint8> inst;
};

// A 16 x 1 x 1 x 16 weight holding `value` on its diagonal.
std::shared_ptr<Tensor> DiagonalWeight(const std::string& name, int8_t value, int8_t shift) {
  auto weight = Tensor::CreateWeight(name, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({16, 1, 1, 16});
  std::vector<int8_t> data(256, 0);
  for (size_t k = 0; k < 16; ++k) data[k * 17] = value;
  weight->SetData(std::move(data));
  weight->SetShift(shift);
  return weight;
}

std::shared_ptr<Tensor> ConstantBias(const std::string& name, int32_t value, int8_t shift) {
  auto bias = Tensor::CreateBias(name, ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({16, 1, 1, 1});
  bias->SetData(std::vector<int32_t>(16, value));
  bias->SetShift(shift);
  return bias;
}

// A conversion of an int8 NHCW_8W4C feature of `dims` with the six inputs the conversion pass
// gives it (the buffer of `buffer_dims`, or of the feature's dims), its tensors on slices 0, 8
// and 16.
Conversion MakeConversion(const Q7Q7AConfig& config, const D& dims, const D& buffer_dims = D()) {
  Conversion f;
  const int8_t s = 7;
  f.x = MakePlacedQ7Tensor(config, "camera", kTensorFeature, dims, LAYOUT_NHCW_8W4C, 0);
  f.x->SetShift(s);
  f.first_weight = DiagonalWeight("First_weight_16x1x1x16_to_convert_uint8_to_int8", -1, -1);
  f.first_bias = ConstantBias("First_bias_16x1x1x16_to_convert_uint8_to_int8", -1, s - 1);
  f.second_weight = DiagonalWeight("Second_weight_16x1x1x16_to_convert_uint8_to_int8", 1, 0);
  f.second_bias = ConstantBias("Second_bias_16x1x1x16_to_convert_uint8_to_int8", 1, s - 7);
  f.buffer = MakePlacedQ7Tensor(config, f.x->name + "_Buffer", kTensorSramBuffer,
                                buffer_dims == D() ? dims : buffer_dims, LAYOUT_NHCW_8W4C, 8);
  f.buffer->SetShift(s - 8);
  f.out = MakePlacedQ7Tensor(config, "camera_int8", kTensorFeature, dims, LAYOUT_NHCW_8W4C, 16);
  f.inst = std::make_shared<ConvertBetweenInt8AndUint8>(
      "to_int8",
      std::vector<std::shared_ptr<Tensor>>{f.x, f.first_weight, f.first_bias, f.second_weight, f.second_bias, f.buffer},
      std::vector<std::shared_ptr<Tensor>>{f.out});
  f.inst->core_id = 1;
  f.inst->pe_number = 1;
  return f;
}

// The 16-channel view of the tile `tile` (root coordinates) of `tensor`.
void ExpectTileView(const Q7Q7AConfig& config, const Tensor& view, const Tensor& tensor, const Roi& tile,
                    const std::string& at) {
  EXPECT_TRUE(view.IsRoot()) << at;
  EXPECT_EQ(view.name, "pseudo_" + tensor.name) << at;
  const uint32_t columns = AlignCeil(tile.size.w * tile.size.c, 16u) / 16;
  EXPECT_EQ(view.GetRealDim(), D(tile.size.n, tile.size.h, columns, 16)) << at;
  EXPECT_EQ(view.GetAlignedDim(), D(tile.size.n, tile.size.h, AlignCeil(columns, 8u), 16)) << at;
  EXPECT_EQ(view.GetLayout(), static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << at;
  EXPECT_EQ(view.GetTensorType(), tensor.GetTensorType()) << at;
  EXPECT_EQ(view.attributes->min_sram_layout_alignment, tensor.attributes->min_sram_layout_alignment) << at;
  EXPECT_EQ(view.GetFeatureType(), kFeatureNormal) << at;
  EXPECT_EQ(view.sram_range, tensor.sram_range) << at;
  EXPECT_EQ(view.sram_position, tensor.GetSramPositionOfRootCoord(config, tile.coord)) << at;
}

void ExpectConv(const ConvInst& conv, const Conversion& f, const std::string& at) {
  EXPECT_EQ(conv.kernel[0], 1u) << at;
  EXPECT_EQ(conv.kernel[1], 1u) << at;
  EXPECT_EQ(conv.padding[0], 0) << at;
  EXPECT_EQ(conv.padding[1], 0) << at;
  EXPECT_EQ(conv.stride[0], 1u) << at;
  EXPECT_EQ(conv.stride[1], 1u) << at;
  EXPECT_EQ(conv.group_number, 1u) << at;
  EXPECT_EQ(conv.conv_type, NORMAL) << at;
  EXPECT_EQ(conv.written_roi, Roi(T4<int32_t>(0, 0, 0, 0), conv.outputs.at(0)->GetRealDim())) << at;
  EXPECT_EQ(conv.original_inst.get(), f.inst.get()) << at;
  EXPECT_EQ(conv.core_id, 1) << at;
  EXPECT_EQ(conv.pe_number, 1) << at;
}

TEST(Q7TransformConvertBetweenInt8AndUint8Test, TwoConvolutionsPerTileRowsOutermost) {
  struct Case {
    const char* name;
    D dims;
    D buffer_dims;  // zero: the feature's
    Roi written;    // empty: all of the output
    std::vector<Roi> tiles;
  };
  const Case kCases[] = {
      // Every tensor is exactly the region's width and channels: one tile of every row.
      {"whole", {1, 2, 8, 16}, {}, Roi(), {Roi({0, 0, 0, 0}, {1, 2, 8, 16})}},
      // The buffer has more channels: a tile per row, of every channel.
      {"per row",
       {1, 2, 8, 16},
       {1, 2, 8, 32},
       Roi(),
       {Roi({0, 0, 0, 0}, {1, 1, 8, 16}), Roi({0, 1, 0, 0}, {1, 1, 8, 16})}},
      // The region is narrower than the tensors: a tile per row and 4 channels, each viewed as
      // {n, 1, 2, 16} (8 columns of 4 channels).
      {"per 4 channels",
       {2, 3, 16, 8},
       {},
       Roi({0, 1, 8, 0}, {2, 2, 8, 8}),
       {Roi({0, 1, 8, 0}, {2, 1, 8, 4}), Roi({0, 1, 8, 4}, {2, 1, 8, 4}), Roi({0, 2, 8, 0}, {2, 1, 8, 4}),
        Roi({0, 2, 8, 4}, {2, 1, 8, 4})}},
      // 5 columns are allocated as 8 and tiled as 8.
      {"width 5 as 8", {1, 1, 5, 8}, {}, Roi(), {Roi({0, 0, 0, 0}, {1, 1, 8, 8})}},
      // A buffer of one row passes for a tile of two: the check asks one row of the tile.
      {"one-row buffer for a two-row tile", {1, 2, 8, 16}, {1, 1, 8, 16}, Roi(), {Roi({0, 0, 0, 0}, {1, 2, 8, 16})}},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + " " + c.name;
      const Conversion f = MakeConversion(config, c.dims, c.buffer_dims);
      if (!c.written.Empty()) f.inst->SetOutputWrittenRoi(c.written);
      const InstList insts = config.TransformConvertBetweenInt8AndUint8(f.inst);
      ASSERT_EQ(insts.size(), 2 * c.tiles.size()) << label;
      for (size_t t = 0; t < c.tiles.size(); ++t) {
        const std::string at = label + ", tile " + std::to_string(t);
        const Roi& tile = c.tiles[t];
        const auto* first = dynamic_cast<const ConvInst*>(insts[2 * t].get());
        const auto* second = dynamic_cast<const ConvInst*>(insts[2 * t + 1].get());
        ASSERT_NE(first, nullptr) << at;
        ASSERT_NE(second, nullptr) << at;
        EXPECT_EQ(first->name, "conv1_to_int8") << at;
        EXPECT_EQ(second->name, "conv2_to_int8") << at;

        // The feature through the first pair into the buffer.
        ASSERT_EQ(first->inputs.size(), 3u) << at;
        ASSERT_EQ(first->outputs.size(), 1u) << at;
        ExpectTileView(config, *first->inputs[0], *f.x, tile, at + ", feature");
        EXPECT_EQ(first->inputs[1], f.first_weight) << at;
        EXPECT_EQ(first->inputs[2], f.first_bias) << at;
        ExpectTileView(config, *first->outputs[0], *f.buffer, tile, at + ", buffer");
        EXPECT_EQ(first->GetSuminInput(), nullptr) << at;
        ExpectConv(*first, f, at + ", conv1");

        // The same feature view through the second pair, the buffer view added, into the output.
        ASSERT_EQ(second->inputs.size(), 4u) << at;
        ASSERT_EQ(second->outputs.size(), 1u) << at;
        EXPECT_EQ(second->inputs[0], first->inputs[0]) << at;
        EXPECT_EQ(second->inputs[1], f.second_weight) << at;
        EXPECT_EQ(second->inputs[2], f.second_bias) << at;
        EXPECT_EQ(second->inputs[3], first->outputs[0]) << at;
        ExpectTileView(config, *second->outputs[0], *f.out, tile, at + ", output");
        ExpectConv(*second, f, at + ", conv2");
      }
    }
  }
}

TEST(Q7TransformConvertBetweenInt8AndUint8Test, AnOutputWithoutRowsRemovesTheConversion) {
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    const Conversion f = MakeConversion(config, {1, 2, 8, 16});
    f.inst->outputs[0] = f.out->CreateChild(Roi({0, 0, 0, 0}, {1, 0, 8, 16}));
    EXPECT_TRUE(config.TransformConvertBetweenInt8AndUint8(f.inst).empty()) << march;
    auto other = MakeMoveTensorInst("other", f.x, f.out);
    const InstList kept = config.TransformInsts({f.inst, other});
    ASSERT_EQ(kept.size(), 1u) << march;
    EXPECT_EQ(kept[0], other) << march;
  }
}

TEST(Q7TransformConvertBetweenInt8AndUint8DeathTest, RefusedConversions) {
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    {
      // Five inputs, then two outputs.
      const Conversion f = MakeConversion(config, {1, 2, 8, 16});
      f.inst->inputs.pop_back();
      EXPECT_EXIT(config.TransformConvertBetweenInt8AndUint8(f.inst), KilledBySignal(SIGABRT),
                  "internal error: to_int8: should have 6 inputs, and only have a output\n")
          << march;
      f.inst->inputs.push_back(f.buffer);
      f.inst->outputs.push_back(f.out);
      EXPECT_EXIT(config.TransformConvertBetweenInt8AndUint8(f.inst), KilledBySignal(SIGABRT),
                  "internal error: to_int8: should have 6 inputs, and only have a output\n")
          << march;
    }
    {
      // A buffer smaller than one row of the tile: 64 bytes for 8 columns of 16 channels.
      const Conversion f = MakeConversion(config, {1, 2, 8, 16}, {1, 1, 8, 8});
      EXPECT_EXIT(config.TransformConvertBetweenInt8AndUint8(f.inst), KilledBySignal(SIGABRT), kEmptyMessage) << march;
    }
    {
      // The feature, the output and the buffer must be in NHCW_8W4C.
      for (size_t which = 0; which < 3; ++which) {
        const Conversion f = MakeConversion(config, {1, 2, 8, 16});
        std::shared_ptr<Tensor> t = which == 0 ? f.x : which == 1 ? f.out : f.buffer;
        t->attributes->layout = LAYOUT_NHWC_32C;
        EXPECT_EXIT(config.TransformConvertBetweenInt8AndUint8(f.inst), KilledBySignal(SIGABRT), kEmptyMessage)
            << march << " " << which;
      }
    }
    {
      const Conversion f = MakeConversion(config, {1, 2, 8, 16});
      auto move = MakeMoveTensorInst("move", f.x, f.out);
      EXPECT_EXIT(config.TransformConvertBetweenInt8AndUint8(move), KilledBySignal(SIGABRT), kEmptyMessage) << march;
    }
  }
}

}  // namespace
}  // namespace qxdk
