// Per-instruction hardware facts of both generations: execution targets, modules, cutting, DDR-only
// Insts, registers, scratch buffers, the function-call index, and what a convolution may do
// directly (4-bit tensors, an output scale, a large kernel).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using march_test::KindInst;
using march_test::MakeFeature;

// The name is for failure messages; the code is what MakeMarchConfig takes.
struct MarchRow {
  const char* name;
  uint32_t code;
};
// The tests loop over these lists, so a march added to one is held to all the facts of its
// generation.
const MarchRow kFirstGeneration[] = {{"velna", kMarchQ7}, {"velna2", kMarchQ7A}};
const MarchRow kSecondGeneration[] = {{"doraq", kMarchV31}, {"doraq-e", kMarchV3E}, {"doraq-k317-03", kMarchV3S}};

// Builds a bare instruction of any type with one output and as many equal inputs as asked for. Its
// tensors are new on every call, so a test may set their attributes without touching another case.
// The layouts matter only to queries that look at them, such as the modules of a reorder.
std::shared_ptr<KindInst> Kind(int32_t type, size_t inputs = 1, uint32_t in_layout = LAYOUT_NHWC_NATIVE,
                               uint32_t out_layout = LAYOUT_NHWC_NATIVE) {
  std::vector<std::shared_ptr<Tensor>> in;
  for (size_t i = 0; i < inputs; ++i) {
    in.push_back(MakeFeature("in", {1, 4, 16, 32}, ELEMENT_TYPE_INT8, in_layout));
  }
  return std::make_shared<KindInst>(
      type, in,
      std::vector<std::shared_ptr<Tensor>>{MakeFeature("out", {1, 4, 16, 32}, ELEMENT_TYPE_INT8, out_layout)});
}

// The columns `first` and `second` hold the target expected on each generation. Conversion and
// softmax division move from target 2 to 1 on the second generation, while detection post-process
// goes from 1 to 2.
TEST(ExecutionTargetTest, ByInstType) {
  struct Case {
    const char* name;
    int32_t type;
    uint32_t first, second;
  };
  const Case kCases[] = {
      {"conv", CONV, 1, 1},
      {"element type conversion", ELEMENT_TYPE_CONVERSION, 2, 1},
      {"softmax div sum", SOFTMAX_DIV_SUM, 2, 1},
      {"scatter", SCATTER, 2, 2},
      {"detection post-process", DETECTION_POST_PROCESS, 1, 2},
      {"roi align keeps the default", ROI_ALIGN, 3, 3},
      {"top k keeps the default", TOP_K, 2, 2},
  };
  for (const Case& c : kCases) {
    for (const MarchRow& row : kFirstGeneration) {
      EXPECT_EQ(MakeMarchConfig(row.code)->GetExecutionTarget(*Kind(c.type)), c.first) << row.name << ": " << c.name;
    }
    for (const MarchRow& row : kSecondGeneration) {
      EXPECT_EQ(MakeMarchConfig(row.code)->GetExecutionTarget(*Kind(c.type)), c.second) << row.name << ": " << c.name;
    }
  }
  for (const MarchRow& row : kSecondGeneration) {
    // Kept out of the table because the first generation has no answer for this type and ends the
    // process.
    EXPECT_EQ(MakeMarchConfig(row.code)->GetExecutionTarget(*Kind(RESIZE_INPUT)), 3u) << row.name;
  }
  EXPECT_DEATH(MakeMarchConfig(kMarchQ7)->GetExecutionTarget(*Kind(RESIZE_INPUT)),
               "resize input should not be used for this march.");
}

// The lists are compared in order, and the order differs by case: a load from the special region
// gives {8, 9}, a store of a prepared table {10, 8}.
TEST(TnxModuleIdTest, FirstGenerationByInstType) {
  using Ids = std::vector<uint32_t>;
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    Ids want;
  };
  auto special_load = Kind(LOAD);
  // Region 0 is a real region: setting it is enough to change the answer from {9} to {8, 9}. The
  // value for no region must therefore be something else.
  special_load->inputs[0]->attributes->special_region_id = 0;
  auto dpp_store = Kind(STORE);
  dpp_store->inputs[0]->attributes->dpp_marked = true;
  // A reorder depends on both its layouts and its input count. From 16w16c to 32c it needs {5, 3},
  // and a second input puts 11 in front. Where no 32c layout takes part, 13 alone is enough.
  const Case kCases[] = {
      {"nop", Kind(NOP), {}},
      {"conv", Kind(CONV), {3}},
      {"pooling", Kind(POOLING), {4}},
      {"channel max", Kind(CHANNEL_MAX), {8}},
      {"load", Kind(LOAD), {9}},
      {"load from the special region", special_load, {8, 9}},
      {"store", Kind(STORE), {10}},
      {"store of a prepared table", dpp_store, {10, 8}},
      {"tile", Kind(TILE), {11}},
      {"border interpolate", Kind(BORDER_INTERPOLATE), {5, 3, 11}},
      {"reorder 16w16c to 32c, one input", Kind(REORDER, 1, LAYOUT_NHCW_16W16C, LAYOUT_NHWC_32C), {5, 3}},
      {"reorder 16w16c to 32c, two inputs", Kind(REORDER, 2, LAYOUT_NHCW_16W16C, LAYOUT_NHWC_32C), {11, 5, 3}},
      {"reorder 32c to 16w32c", Kind(REORDER, 1, LAYOUT_NHWC_32C, LAYOUT_NHCW_16W32C), {11, 13}},
      {"reorder without 32c", Kind(REORDER, 1, LAYOUT_NCHW_8C, LAYOUT_NHCW_8W4C), {13}},
  };
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    for (const Case& c : kCases) EXPECT_EQ(march->GetTnxModuleId(*c.inst), c.want) << row.name << ": " << c.name;
    // Three kinds of refusal with separate messages: a type that must not reach scheduling, one
    // that runs elsewhere, and one these modules cannot run.
    EXPECT_DEATH(march->GetTnxModuleId(*Kind(CHECK)), "inst type should not appear in scheduling");
    EXPECT_DEATH(march->GetTnxModuleId(*Kind(SOFTMAX_DIV_SUM)), "heterogeneous layer should not be scheduled");
    EXPECT_DEATH(march->GetTnxModuleId(*Kind(LUT)), "this inst type is not supported by TNX");
  }
}

// GetTnxModuleId returns a list and GetTnxModule one number. Where the list has two entries the
// number is the first, but the two do not always agree: a convolution set to CONV_B has the list
// {1} and the module 7.
TEST(TnxModuleIdTest, SecondGenerationByInstType) {
  using Ids = std::vector<uint32_t>;
  auto conv_b = march_test::MakeConv({});
  conv_b->conv_selector = CONV_B;
  auto store_with_load = std::make_shared<StoreInst>("s", MakeFeature("t", {1, 2, 16, 8}));
  // With this flag the store needs the load module as well, so its list becomes {6, 5} while its
  // single module stays 6.
  store_with_load->store_flag = 3;
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    Ids want;
    uint32_t module;
  };
  const Case kCases[] = {
      {"conv on the second module", conv_b, {1}, 7},
      {"store that also loads", store_with_load, {6, 5}, 6},
      {"filter", Kind(FILTER), {6, 5}, 6},
      {"load", Kind(LOAD), {5}, 5},
      {"reorder", Kind(REORDER), {3}, 3},
      {"check", Kind(CHECK), {0}, 0},
      {"lut", Kind(LUT), {2}, 2},
      {"shuffle", Kind(SHUFFLE), {4}, 4},
      {"matrix multiply", Kind(MATRIX_MULTIPLY), {1}, 1},
      {"return", Kind(RETURN), {15}, 15},
  };
  for (const MarchRow& row : kSecondGeneration) {
    auto made = MakeMarchConfig(row.code);
    // GetTnxModule is called on V31Config, so the config is cast; the cast throws for any other
    // type.
    const auto& march = dynamic_cast<const V31Config&>(*made);
    for (const Case& c : kCases) {
      EXPECT_EQ(march.GetTnxModuleId(*c.inst), c.want) << row.name << ": " << c.name;
      EXPECT_EQ(march.GetTnxModule(*c.inst), c.module) << row.name << ": " << c.name;
    }
    // Only the list is checked for a NOP, so it has no row in the table.
    EXPECT_EQ(march.GetTnxModuleId(*Kind(NOP)), Ids{}) << row.name;
    auto conv_all = march_test::MakeConv({});
    // CONV_ALL names no single module. It has to be replaced before the modules are asked for,
    // otherwise the query ends the process.
    conv_all->conv_selector = CONV_ALL;
    EXPECT_DEATH(march.GetTnxModuleId(*conv_all), "CONV_ALL should have been converted");
    EXPECT_DEATH(march.GetTnxModule(*Kind(ROLL)), "unsupported inst type to determine TNX module");
  }
}

// The first chip has neither scale for any output type. The second always has the sum-in scale,
// but the output scale only for int8 and int16 outputs.
TEST(PostProcessScalesTest, FirstGenerationBySecondChipAndOutputWidth) {
  struct Case {
    const char* name;
    uint32_t output_type;
    bool velna2_output_scale;
  };
  const Case kCases[] = {
      {"int8 output", ELEMENT_TYPE_INT8, true},
      {"int16 output", ELEMENT_TYPE_INT16, true},
      {"int32 output", ELEMENT_TYPE_INT32, false},
      {"float32 output", ELEMENT_TYPE_FLOAT32, false},
  };
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  std::unique_ptr<MarchConfig> velna2 = MakeMarchConfig(kMarchQ7A);
  for (const Case& c : kCases) {
    auto conv = march_test::MakeConv({.output_type = c.output_type});
    EXPECT_FALSE(velna->EnableSuminScale(*conv)) << c.name;
    EXPECT_FALSE(velna->EnableOutputScale(*conv)) << c.name;
    EXPECT_TRUE(velna2->EnableSuminScale(*conv)) << c.name;
    EXPECT_EQ(velna2->EnableOutputScale(*conv), c.velna2_output_scale) << c.name;
  }
  // The output scale is that of the only output.
  auto two_outputs = std::make_shared<KindInst>(
      CONV, std::vector<std::shared_ptr<Tensor>>{MakeFeature("in", {1, 4, 16, 32})},
      std::vector<std::shared_ptr<Tensor>>{MakeFeature("a", {1, 4, 16, 32}), MakeFeature("b", {1, 4, 16, 32})});
  EXPECT_DEATH(velna2->EnableOutputScale(*two_outputs), "internal error");
}

// The answer depends on the type and, for transfers, on the attributes of the moved tensor. The
// generations differ both ways: a filter may be split only on the first, a channel max only on the
// second.
TEST(CanSplitInstTest, ByInstTypeAndTransferredTensor) {
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    bool first, second;
  };
  auto int32_conv = march_test::MakeConv({.output_type = ELEMENT_TYPE_INT32});
  auto compressed_store = std::make_shared<StoreInst>("s", MakeFeature("t", {1, 2, 16, 8}));
  // Compression alone blocks the split, because no direction is set.
  compressed_store->inputs[0]->attributes->compressed = true;
  auto directed_store = std::make_shared<StoreInst>("s", MakeFeature("t", {1, 2, 16, 8}));
  directed_store->inputs[0]->attributes->compressed = true;
  // With a direction set, the same compressed tensor may be split on both generations.
  directed_store->inputs[0]->attributes->compression_direction = 2;
  // The tensor kind is the only difference from the plain store, and it is enough to forbid the
  // split.
  auto weight_store = std::make_shared<StoreInst>("s", march_test::MakeTensor("w", kTensorWeight, {1, 2, 16, 8}));
  auto variable_store = std::make_shared<StoreInst>("s", MakeFeature("t", {1, 2, 16, 8}));
  variable_store->inputs[0]->attributes->has_variable_output = true;
  const Case kCases[] = {
      {"conv with an int32 output", int32_conv, false, true},
      {"softmax output", Kind(SOFTMAX_OUTPUT), true, true},
      {"top k", Kind(TOP_K), true, true},
      {"filter", Kind(FILTER), true, false},
      {"channel max", Kind(CHANNEL_MAX), false, true},
      {"plain store", std::make_shared<StoreInst>("s", MakeFeature("t", {1, 2, 16, 8})), true, true},
      {"compressed store without a direction", compressed_store, false, false},
      {"compressed store along W", directed_store, true, true},
      {"store of a weight", weight_store, false, false},
      {"store of a variable output", variable_store, true, false},
  };
  for (const Case& c : kCases) {
    for (const MarchRow& row : kFirstGeneration) {
      EXPECT_EQ(MakeMarchConfig(row.code)->CanSplitInst(*c.inst), c.first) << row.name << ": " << c.name;
    }
    for (const MarchRow& row : kSecondGeneration) {
      EXPECT_EQ(MakeMarchConfig(row.code)->CanSplitInst(*c.inst), c.second) << row.name << ": " << c.name;
    }
  }
}

// Only loads and stores can pass; other types get false whatever their tensors look like. Among
// transfers, the generations disagree on a load outside SRAM and on a variable output.
TEST(IsSimpleLoadStoreTest, TransfersThatMayBeCut) {
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    bool first, second;
  };
  auto compressed_store = std::make_shared<StoreInst>("s", MakeFeature("t", {1, 2, 16, 8}));
  compressed_store->inputs[0]->attributes->compressed = true;
  auto outside_sram = MakeLoadInst("l", MakeFeature("t", {1, 2, 16, 8}));
  // The flag is read from the load's output, since the input of a load is not the tensor it leaves
  // in SRAM.
  outside_sram->outputs[0]->attributes->in_sram = false;
  auto variable_store = std::make_shared<StoreInst>("s", MakeFeature("t", {1, 2, 16, 8}));
  variable_store->inputs[0]->attributes->has_variable_output = true;
  const Case kCases[] = {
      {"plain load", MakeLoadInst("l", MakeFeature("t", {1, 2, 16, 8})), true, true},
      {"plain store", std::make_shared<StoreInst>("s", MakeFeature("t", {1, 2, 16, 8})), true, true},
      {"compressed store without a direction", compressed_store, false, false},
      {"load of a tensor outside SRAM", outside_sram, false, true},
      {"store of a variable output", variable_store, true, false},
      {"a convolution is no transfer", march_test::MakeConv({}), false, false},
      {"nor is a move", Kind(MOVE_TENSOR), false, false},
  };
  for (const Case& c : kCases) {
    for (const MarchRow& row : kFirstGeneration) {
      EXPECT_EQ(MakeMarchConfig(row.code)->IsSimpleLoadStore(*c.inst), c.first) << row.name << ": " << c.name;
    }
    for (const MarchRow& row : kSecondGeneration) {
      EXPECT_EQ(MakeMarchConfig(row.code)->IsSimpleLoadStore(*c.inst), c.second) << row.name << ": " << c.name;
    }
  }
}

TEST(InstFactsTest, DdrOnlyInstsRegistersAndScratchBuffers) {
  // The two stores differ only in the mark on their input, and that mark decides which generation
  // ties them to register 0.
  auto filter_store = Kind(STORE);
  filter_store->inputs[0]->attributes->is_filter_output = true;
  auto dpp_store = Kind(STORE);
  dpp_store->inputs[0]->attributes->dpp_marked = true;
  for (const MarchRow& row : kSecondGeneration) {
    auto march = MakeMarchConfig(row.code);
    EXPECT_TRUE(march->IsDdrOnlyInst(*Kind(COMPOSITE))) << row.name;
    EXPECT_TRUE(march->IsDdrOnlyInst(*Kind(CONCAT_SPLIT, 2))) << row.name;
    // The input count decides here: with two inputs the instruction works in DDR only, with one it
    // does not.
    EXPECT_FALSE(march->IsDdrOnlyInst(*Kind(CONCAT_SPLIT, 1))) << row.name;
    EXPECT_EQ(march->GetUsedRegisters(*Kind(FILTER)), std::vector<uint32_t>{0}) << row.name;
    // The second generation holds register 0 for a filter and its store and gives none to a
    // detection store. The first generation's checks below show the reverse for the stores.
    EXPECT_EQ(march->GetUsedRegisters(*filter_store), std::vector<uint32_t>{0}) << row.name;
    EXPECT_TRUE(march->GetUsedRegisters(*dpp_store).empty()) << row.name;
    EXPECT_TRUE(march->GetScratchBuffers(*Kind(CHANNEL_MAX)).empty()) << row.name;
  }
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    EXPECT_FALSE(march->IsDdrOnlyInst(*Kind(COMPOSITE))) << row.name;
    EXPECT_EQ(march->GetUsedRegisters(*Kind(DETECTION_POST_PROCESS)), std::vector<uint32_t>{0}) << row.name;
    EXPECT_EQ(march->GetUsedRegisters(*dpp_store), std::vector<uint32_t>{0}) << row.name;
    EXPECT_TRUE(march->GetUsedRegisters(*filter_store).empty()) << row.name;
    // Kept in a variable because the returned buffer is compared with this instruction's own
    // output tensor.
    auto channel_max = Kind(CHANNEL_MAX);
    const auto buffers = march->GetScratchBuffers(*channel_max);
    // Stops the test here if the list is empty, before element 0 is read.
    ASSERT_EQ(buffers.size(), 1u) << row.name;
    EXPECT_EQ(buffers[0].tensor, channel_max->outputs[0]) << row.name;
    EXPECT_EQ(buffers[0].size, 144u) << row.name;
    EXPECT_EQ(buffers[0].alignment, 16u) << row.name;
    EXPECT_TRUE(march->GetScratchBuffers(*Kind(CONV)).empty()) << row.name;
    EXPECT_TRUE(march->IsListedInstType(*Kind(REORDER))) << row.name;
    EXPECT_TRUE(march->IsListedInstType(*Kind(ROI_RESIZE))) << row.name;
    EXPECT_FALSE(march->IsListedInstType(*Kind(CONV))) << row.name;
  }
}

// Word 3 is bytes 12 to 15, lowest byte first. The index takes its low 30 bits, and the top two
// bits, held in byte 15, must survive each write.
TEST(UpdateFunccallIndexTest, WritesTheLow30BitsOfWordThree) {
  V31Config doraq(kMarchV31);
  std::vector<uint8_t> record(64, 0);
  record[15] = 0xC0;  // both flag bits of word 3
  // This byte belongs to the next word and shows whether the write runs past word 3.
  record[16] = 0x5A;
  // 1073741823 is 2^30 - 1, the largest index that fits. It sets all 30 bits, and with the two
  // flag bits byte 15 becomes 0x3F | 0xC0 = 0xFF.
  doraq.UpdateFunccallIndex(&record, 1073741823);
  EXPECT_EQ(record[12], 0xFF);
  EXPECT_EQ(record[13], 0xFF);
  EXPECT_EQ(record[14], 0xFF);
  EXPECT_EQ(record[15], 0xFF);
  EXPECT_EQ(record[16], 0x5A);
  // A small index after the largest shows that the old bits are cleared and not merged: byte 15
  // returns to 0xC0, the flags alone.
  doraq.UpdateFunccallIndex(&record, 5);
  EXPECT_EQ(record[12], 5);
  EXPECT_EQ(record[15], 0xC0);
  // 2^30 is the first index that would reach the flag bits, so it is refused.
  EXPECT_DEATH(doraq.UpdateFunccallIndex(&record, 1073741824),
               "Internal Error at line 820: 1073741824 Please contact QXDK Team");
  // The message shows 2147483647 for this index, not the value passed in, so the printed number
  // cannot be relied on for very large indices.
  EXPECT_DEATH(doraq.UpdateFunccallIndex(&record, 0xFFFFFFFFu),
               "Internal Error at line 820: 2147483647 Please contact QXDK Team");
}

// A convolution of `kind` whose int8 weights are all `fill` except the last, which is `last`.
std::shared_ptr<ConvInst> ConvOfKind(ConvKind kind, int8_t fill = 7, int8_t last = -8, int32_t sumin_type = -1) {
  // The defaults 7 and -8 are the two ends of the signed 4-bit range, so a convolution made
  // without further arguments has weights that fit. A sum-in type of -1 means there is no sum-in.
  auto conv = march_test::MakeConv({.sumin_type = sumin_type});
  conv->conv_type = kind;
  Tensor& weight = *conv->inputs[1];
  const T4<uint32_t> dims = weight.GetRealDim();
  // One int8 per weight element. The first factor is widened so that the product is computed in
  // size_t.
  std::vector<int8_t> values(static_cast<size_t>(dims.n) * dims.h * dims.w * dims.c, fill);
  values.back() = last;
  weight.SetData(std::move(values));
  return conv;
}

// Only the kind changes from row to row, since the weights fit 4 bits in all of them. Normal
// convolutions and those grouped in software run with 4-bit tensors; the others do not.
TEST(FourBitConvTest, ByConvKind) {
  struct Case {
    const char* name;
    ConvKind kind;
    bool runs_int4;
  };
  const Case kCases[] = {
      {"unknown", ConvKind::UNKNOWN, false},
      {"normal", ConvKind::NORMAL, true},
      {"fully connected", ConvKind::FULLY_CONNECTED, false},
      {"depthwise", ConvKind::DEPTHWISE, false},
      {"grouped in software", ConvKind::GROUP_BY_SW, true},
      {"grouped by the hardware", ConvKind::GROUP_BY_HW, false},
  };
  for (const Case& c : kCases) {
    const auto plain = ConvOfKind(c.kind);
    const auto with_sumin = ConvOfKind(c.kind, 7, -8, ELEMENT_TYPE_INT4);
    for (const MarchRow& row : kSecondGeneration) {
      auto march = MakeMarchConfig(row.code);
      EXPECT_EQ(march->SupportsInt4FeatureInput(*plain), c.runs_int4) << row.name << ": " << c.name;
      EXPECT_EQ(march->SupportsInt4Output(*plain), c.runs_int4) << row.name << ": " << c.name;
      // Even a kind that can run 4-bit tensors must answer false here, because there is no sum-in
      // to ask about.
      EXPECT_FALSE(march->SupportsInt4SuminInput(*plain)) << row.name << ": " << c.name << " without a sum-in";
      EXPECT_EQ(march->SupportsInt4SuminInput(*with_sumin), c.runs_int4) << row.name << ": " << c.name;
    }
    // The first generation refuses for every kind, including when a 4-bit sum-in is present.
    for (const MarchRow& row : kFirstGeneration) {
      auto march = MakeMarchConfig(row.code);
      EXPECT_FALSE(march->SupportsInt4FeatureInput(*plain)) << row.name << ": " << c.name;
      EXPECT_FALSE(march->SupportsInt4Output(*plain)) << row.name << ": " << c.name;
      EXPECT_FALSE(march->SupportsInt4SuminInput(*with_sumin)) << row.name << ": " << c.name;
    }
  }
}

// With the kind fixed to normal, the weight decides. An int8 weight passes only if all its values
// fit 4 bits, so 8 and -9, the nearest values outside, must each fail. The odd value is the last
// element, so a check that stops early would miss it.
TEST(FourBitConvTest, FeatureInputByWeight) {
  auto int4_weight = ConvOfKind(ConvKind::NORMAL);
  // The new tensor is given no data here: for an int4 weight the type alone is enough.
  int4_weight->inputs[1] = march_test::MakeTensor("w4", kTensorWeight, {16, 3, 3, 16}, ELEMENT_TYPE_INT4);
  auto int16_weight = ConvOfKind(ConvKind::NORMAL);
  int16_weight->inputs[1] = march_test::MakeTensor("w16", kTensorWeight, {16, 3, 3, 16}, ELEMENT_TYPE_INT16);
  // A weight already in SRAM carries no values to look at.
  auto buffer_weight = ConvOfKind(ConvKind::NORMAL);
  buffer_weight->inputs[1] = march_test::MakeTensor("buf", kTensorSramBuffer, {16, 3, 3, 16});
  struct Case {
    const char* name;
    std::shared_ptr<ConvInst> conv;
    bool want;
  };
  const Case kCases[] = {
      {"int8 weights from -8 to 7", ConvOfKind(ConvKind::NORMAL, -8, 7), true},
      {"one weight of 8", ConvOfKind(ConvKind::NORMAL, 7, 8), false},
      {"one weight of -9", ConvOfKind(ConvKind::NORMAL, -8, -9), false},
      {"int4 weights", int4_weight, true},
      {"int16 weights", int16_weight, false},
      {"int8 SRAM buffer in place of the weight", buffer_weight, true},
  };
  for (const MarchRow& row : kSecondGeneration) {
    auto march = MakeMarchConfig(row.code);
    for (const Case& c : kCases) {
      EXPECT_EQ(march->SupportsInt4FeatureInput(*c.conv), c.want) << row.name << ": " << c.name;
    }
  }
}

TEST(FourBitConvTest, SwitchedOffAndMalformed) {
  // Made directly and not through MakeMarchConfig, because the test has to change a field of
  // V31Config.
  V31Config doraq(kMarchV31);
  doraq.conv_config.int4_conv_enabled = false;
  // Its kind, weights and sum-in would pass all three queries, so the false answers come from the
  // switch alone.
  const auto conv = ConvOfKind(ConvKind::NORMAL, 7, -8, ELEMENT_TYPE_INT4);
  EXPECT_FALSE(doraq.SupportsInt4FeatureInput(*conv));
  EXPECT_FALSE(doraq.SupportsInt4SuminInput(*conv));
  EXPECT_FALSE(doraq.SupportsInt4Output(*conv));

  V31Config on(kMarchV31);
  auto bias_second = ConvOfKind(ConvKind::NORMAL);
  // Puts the bias where the weight is expected. The query checks what kind of tensor input 1 is
  // and ends the process.
  bias_second->inputs[1] = bias_second->inputs[2];
  EXPECT_DEATH(on.SupportsInt4FeatureInput(*bias_second), "internal error");
  auto lone = ConvOfKind(ConvKind::NORMAL);
  lone->inputs.resize(1);
  // With no input 1 at all the query throws instead of ending the process, so the two malformed
  // cases fail in different ways.
  EXPECT_THROW(on.SupportsInt4FeatureInput(*lone), std::out_of_range);
  EXPECT_DEATH(on.SupportsInt4Output(*Kind(POOLING)), "expect a convolution");
}

// The output scale needs a record with at least one of the two lists filled and an output that is
// not int32. Either list alone is enough, and the last row shows that the output type overrules
// both.
TEST(OutputScaleTest, ByScaleRecordAndOutputType) {
  struct Case {
    const char* name;
    bool record;
    std::vector<int8_t> accu_right_shift;
    std::vector<int32_t> output_scale;
    uint32_t output_type;
    bool want;
  };
  const Case kCases[] = {
      {"no record", false, {}, {}, ELEMENT_TYPE_INT8, false},
      {"record without the output-scale lists", true, {}, {}, ELEMENT_TYPE_INT8, false},
      {"output scale, int8 output", true, {}, {3}, ELEMENT_TYPE_INT8, true},
      {"accumulator shift alone, int16 output", true, {2}, {}, ELEMENT_TYPE_INT16, true},
      {"both lists, int4 output", true, {2}, {3}, ELEMENT_TYPE_INT4, true},
      {"both lists, int32 output", true, {2}, {3}, ELEMENT_TYPE_INT32, false},
  };
  for (const Case& c : kCases) {
    auto conv = march_test::MakeConv({.output_type = c.output_type});
    if (c.record) {
      kernel::SQuantiParam param;
      // These two lists are filled in each record, including the one expected to give false, so a
      // record with ordinary shifts does not count as an output scale.
      param.output_right_shift = {1};
      param.bias_left_shift = {1};
      param.accu_right_shift = c.accu_right_shift;
      param.output_scale = c.output_scale;
      conv->SetSQuantiParam(param);
    }
    for (const MarchRow& row : kSecondGeneration) {
      EXPECT_EQ(MakeMarchConfig(row.code)->EnableOutputScale(*conv), c.want) << row.name << ": " << c.name;
    }
  }
  V31Config doraq(kMarchV31);
  // A pooling gives a plain false, unlike the 4-bit queries, which end the process when given one.
  EXPECT_FALSE(doraq.EnableOutputScale(*Kind(POOLING))) << "an Inst that cannot carry a record";
  auto two_outputs = march_test::MakeConv({});
  kernel::SQuantiParam scaled;
  scaled.output_scale = {3};
  two_outputs->SetSQuantiParam(scaled);
  // The record does carry an output scale; the second output is what the query refuses, because it
  // works on a single output.
  two_outputs->outputs.push_back(MakeFeature("extra", {1, 8, 8, 16}));
  EXPECT_DEATH(doraq.EnableOutputScale(*two_outputs), "internal error");
}

// A kernel is large as soon as its height or width exceeds 5: 6x1 and 1x6 are, 5x5 is not. Depth
// does not count, so 5x3 with a depth of 9 stays small.
TEST(LargeKernelTest, ConvAndConv3d) {
  struct Case {
    const char* name;
    uint32_t depth, height, width;
    bool want;
  };
  const Case kCases[] = {
      {"5x5", 1, 5, 5, false}, {"6 high", 1, 6, 1, true},     {"6 wide", 1, 1, 6, true},
      {"7x7", 1, 7, 7, true},  {"5x3, deep", 9, 5, 3, false},
  };
  for (const Case& c : kCases) {
    auto conv = march_test::MakeConv({.kernel = {c.height, c.width}, .padding = {0, 0}});
    // Made without tensors; the three kernel fields set below are all the query needs.
    auto conv3d = std::make_shared<Conv3dInst>("c3", std::vector<std::shared_ptr<Tensor>>{},
                                               std::vector<std::shared_ptr<Tensor>>{});
    conv3d->kernel_d_ = c.depth;
    conv3d->kernel_h_ = c.height;
    conv3d->kernel_w_ = c.width;
    for (const MarchRow& row : kSecondGeneration) {
      auto march = MakeMarchConfig(row.code);
      EXPECT_EQ(march->IsLargeConvKernel(*conv), c.want) << row.name << ": " << c.name;
      EXPECT_EQ(march->IsLargeConv3dKernel(*conv3d), c.want) << row.name << ": " << c.name;
    }
    // The first generation answers false for every size, even 7x7, so false there does not mean
    // that the kernel is small.
    for (const MarchRow& row : kFirstGeneration) {
      auto march = MakeMarchConfig(row.code);
      EXPECT_FALSE(march->IsLargeConvKernel(*conv)) << row.name << ": " << c.name;
      EXPECT_FALSE(march->IsLargeConv3dKernel(*conv3d)) << row.name << ": " << c.name;
    }
  }
  V31Config doraq(kMarchV31);
  EXPECT_DEATH(doraq.IsLargeConvKernel(*Kind(POOLING)), "expect a convolution");
  // The two queries are not interchangeable: the 3-d one ends the process when given a 2-d
  // convolution.
  EXPECT_DEATH(doraq.IsLargeConv3dKernel(*march_test::MakeConv({})), "expect a 3-d convolution");
}

}  // namespace
}  // namespace qxdk
