// The first generation's extra tensors of PAD_TENSOR instructions and the spill store and reload
// of a tensor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/all_insts.h"
#include "march/q7q7a_config.h"
#include "march/tensor_spills.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;

// A PAD_TENSOR along W in NHWC_2H8W4C (blocks 8 wide): `before` columns before, 3 after.
std::shared_ptr<PadInst> MakePad(uint32_t width, uint32_t before, int32_t mode, int32_t value) {
  auto in = MakeFeature("in", {1, 4, width, 4}, ELEMENT_TYPE_INT8, LAYOUT_NHWC_2H8W4C);
  auto out = MakeFeature("out", {1, 4, width + before + 3, 4}, ELEMENT_TYPE_INT8, LAYOUT_NHWC_2H8W4C);
  out->attributes->min_sram_layout_alignment = {1, 2, 8, 4};
  auto pad = std::make_shared<PadInst>("pad", in, out);
  pad->pad_mode_ = mode;
  pad->pad_value_ = value;
  pad->pad_before_ = {0, 0, before, 0};
  pad->pad_after_ = {0, 0, 3, 0};
  return pad;
}

std::vector<std::string> AddedNames(const Inst& pad) {
  std::vector<std::string> names;
  for (size_t i = 1; i < pad.inputs.size(); ++i) names.push_back(pad.inputs[i]->name);
  return names;
}

TEST(PadTensorBuffersTest, BufferCounts) {
  const Q7Q7AConfig config(true);
  struct Case {
    const char* name;
    uint32_t width, before;
    int32_t mode, value;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"pad value 0: one buffer", 14, 3, 0, 0, {"LITERAL_of_pad", "BUF0_of_pad"}},
      {"3 + 13 fills whole blocks", 13, 3, 0, 5, {"LITERAL_of_pad", "BUF0_of_pad"}},
      {"3 + 14 does not", 14, 3, 0, 5, {"LITERAL_of_pad", "BUF0_of_pad", "BUF1_of_pad"}},
      // An edge pad merges the block where the left padding meets the data in one buffer and the
      // block where two or more data columns meet the right padding in two.
      {"edge mode, 8 + 13 leaves 5 data columns before the padding", 13, 8, 1, 0, {"BUF0_of_pad", "BUF1_of_pad"}},
      {"edge mode, 8 + 9 leaves one, which the padding repeats", 9, 8, 1, 0, {}},
      {"edge mode, 3 before", 13, 3, 1, 0, {"BUF0_of_pad"}},
  };
  for (const Case& c : kCases) {
    auto pad = MakePad(c.width, c.before, c.mode, c.value);
    const std::vector<std::shared_ptr<Inst>> insts = {pad};
    EXPECT_EQ(config.AddPadTensorBuffers(insts), insts) << c.name;
    EXPECT_EQ(AddedNames(*pad), c.want) << c.name;
    // A second pass finds the added inputs and leaves the Inst alone.
    config.AddPadTensorBuffers(insts);
    EXPECT_EQ(AddedNames(*pad), c.want) << c.name << ", second pass";
  }
}

TEST(PadTensorBuffersTest, LiteralAndBufferTensors) {
  const Q7Q7AConfig config(true);
  auto pad = MakePad(14, 3, 0, -2);
  config.AddPadTensorBuffers({pad});
  ASSERT_EQ(pad->inputs.size(), 4u);
  const Tensor& literal = *pad->inputs[1];
  EXPECT_EQ(literal.GetRealDim(), T4<uint32_t>(1, 2, 8, 4));
  EXPECT_EQ(literal.GetData<int8_t>(), std::vector<int8_t>(64, -2));
  EXPECT_EQ(literal.attributes->ddr_dim, T4<uint32_t>(1, 2, 8, 4));
  EXPECT_EQ(literal.GetLayout(), static_cast<uint32_t>(LAYOUT_NHWC_2H8W4C));
  EXPECT_TRUE(literal.attributes->stage_flags[kLayoutDetermined]);
  const Tensor& buffer = *pad->inputs[2];
  EXPECT_EQ(buffer.GetRealDim(), T4<uint32_t>(1, 4, 16, 4));
  EXPECT_EQ(buffer.GetAlignedDim(), T4<uint32_t>(1, 4, 16, 4));
  EXPECT_EQ(buffer.attributes->min_sram_layout_alignment, T4<uint32_t>(1, 2, 8, 4));
  // Scratch that nothing before the pad writes: an SRAM buffer, never a feature waiting for a writer.
  EXPECT_EQ(buffer.GetTensorType(), kTensorSramBuffer);
}

TEST(PadTensorBuffersTest, OtherInstsPassUnchanged) {
  const Q7Q7AConfig config(true);
  auto pad = MakePad(14, 3, 0, 5);
  pad->inputs.push_back(MakeFeature("extra", {1, 1, 1, 4}));
  auto conv = march_test::MakeConv({});
  const std::vector<std::shared_ptr<Inst>> insts = {conv, pad};
  EXPECT_EQ(config.AddPadTensorBuffers(insts), insts);
  EXPECT_EQ(pad->inputs.size(), 2u);
  EXPECT_EQ(conv->inputs.size(), 3u);

  auto wide = MakePad(14, 3, 0, 5);
  wide->outputs[0]->attributes->element_type = ELEMENT_TYPE_INT16;
  EXPECT_DEATH(config.AddPadTensorBuffers({wide}), "pad inst output element type error");
}

TEST(TensorSpillTest, StoreAndReloadAroundASplit) {
  const Q7Q7AConfig config(true);
  auto conv = march_test::MakeConv({});
  conv->core_id = 1;
  conv->pe_number = 2;
  conv->segment_id = 4;
  const std::shared_ptr<Tensor> out = conv->outputs[0];
  conv->SetOutputWrittenRoi(Roi({0, 2, 0, 0}, {1, 4, 8, 16}));
  auto store = MakeTensorStore("split_fc", *conv, out, config);
  EXPECT_EQ(store->name, "store_out_split_fc");
  EXPECT_EQ(store->inputs, std::vector<std::shared_ptr<Tensor>>{out});
  EXPECT_EQ(store->GetOutputWrittenRoi(), Roi({0, 2, 0, 0}, {1, 4, 8, 16}));
  EXPECT_EQ(store->original_inst, conv);
  EXPECT_EQ(store->core_id, 1);
  EXPECT_EQ(store->pe_number, 2);
  EXPECT_EQ(store->segment_id, 4);

  auto load = MakeTensorLoad("split_fc", *conv, conv->inputs[0], config);
  EXPECT_EQ(load->name, "load_in_split_fc");
  EXPECT_EQ(load->outputs, std::vector<std::shared_ptr<Tensor>>{conv->inputs[0]});
  // A 3x3 kernel reads one row beyond the written rows on each side, inside the input.
  EXPECT_EQ(load->GetOutputWrittenRoi(), Roi({0, 1, 0, 0}, {1, 6, 8, 16}));

  auto stranger = MakeFeature("stranger", {1, 8, 8, 16});
  EXPECT_DEATH(MakeTensorStore("split_fc", *conv, stranger, config), "does not belong inst: conv");
}

TEST(TensorSpillTest, InputSpillStaysInsideItsRoot) {
  const Q7Q7AConfig config(true);
  auto conv = march_test::MakeConv({});
  conv->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 2, 8, 16}));
  auto load = MakeTensorLoad("split_fc", *conv, conv->inputs[0], config);
  const Roi got = load->GetOutputWrittenRoi();
  EXPECT_EQ(got.coord.h, 0) << "the row above the input is not loaded";
  EXPECT_EQ(got.size.h, 3u);
}

}  // namespace
}  // namespace qxdk
