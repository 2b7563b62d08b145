// The resize, warp and correlation converters.
#include <gtest/gtest.h>

#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_resample_messages.h"
#include "inst/conv_insts.h"
#include "inst/roi_insts.h"
#include "mxnet_converter_fixture.h"

namespace qxdk {
namespace {

using nlohmann::json;
using testing::kMxnetCorrupted;
using testing::kMxnetUnsupported;
using testing::MakeMxnetFixture;
namespace text = mxnet_resample_text;

// Each row pairs one attribute set with the fields it decides, and the expectations at the end of
// the loop that use no row value must hold for all rows. The rows share no state, because a new
// fixture is built each time round.
TEST(MxnetAlphaResizeTest, Attributes) {
  struct Case {
    const char* name;
    json attr;
    // Expected in the order the attribute is written, so "(2, 3)" gives {2, 3}.
    HwPair<int32_t> offset;
    // 1 stands for center; 0 is expected both when the attribute is absent and when an offset
    // overrides it.
    int32_t align_mode;
    int32_t pad_mode;
    // 1 when light_inter_linear is on, otherwise 2. The rounding flag is checked from this number
    // too, so it needs no column of its own.
    int32_t intermediate;
  };
  // An offset and center exclude each other, and the offset wins: "(2, 3)" brings align_mode back
  // to 0. The pair holding the lowest int32 value twice counts as no offset, so center stays and
  // {0, 0} is stored. A pad value of 0.0000001 passes as zero, while 0.5 is refused in the failure
  // table. "yes" is not an error for light_inter_linear; it simply leaves the default of 2.
  const Case kCases[] = {
      {"defaults", json::object(), {0, 0}, 0, 1, 2},
      {"center", {{"align_mode", "center"}}, {0, 0}, 1, 1, 2},
      {"an offset clears center", {{"align_mode", "center"}, {"offset", "(2, 3)"}}, {2, 3}, 0, 1, 2},
      {"the no-offset pair keeps center",
       {{"align_mode", "center"}, {"offset", "(-2147483648, -2147483648)"}},
       {0, 0},
       1,
       1,
       2},
      {"constant below the tolerance", {{"pad_mode", "constant"}, {"pad_value", "0.0000001"}}, {0, 0}, 0, 0, 2},
      {"light_inter_linear True", {{"light_inter_linear", "True"}}, {0, 0}, 0, 1, 1},
      {"light_inter_linear t", {{"light_inter_linear", "t"}}, {0, 0}, 0, 1, 1},
      {"light_inter_linear yes", {{"light_inter_linear", "yes"}}, {0, 0}, 0, 1, 2},
  };
  for (const Case& c : kCases) {
    // The first index list says which variables have tensors, the second which of them the
    // operator reads. The operator's own node index comes back as f.layer.
    auto f = MakeMxnetFixture({"x"}, {0}, "AlphaResize", "r", {0}, c.attr);
    auto resize = std::dynamic_pointer_cast<RoiResizeInst>(ConvertMxnetAlphaResize(f.nodes, f.layer, f.table));
    // The cast gives null for any other instruction type, so the test has to stop here before the
    // fields are read.
    ASSERT_NE(resize, nullptr) << c.name;
    EXPECT_EQ(resize->resizing_roi_coord_with_decimal_, c.offset) << c.name;
    EXPECT_EQ(resize->align_mode_, c.align_mode) << c.name;
    EXPECT_EQ(resize->pad_mode_, c.pad_mode) << c.name;
    EXPECT_EQ(resize->intermediate_result_type_, c.intermediate) << c.name;
    EXPECT_EQ(resize->interpolate_with_rounding_, c.intermediate == 2) << c.name;
    // With no step_shift the width is 8 for both directions, and with no coord_calib_step the
    // block size is -1.
    EXPECT_EQ(resize->step_decimal_bit_num_, (HwPair<int32_t>{8, 8})) << c.name;
    EXPECT_EQ(resize->calibrate_step_block_size_, -1) << c.name;
    EXPECT_EQ(resize->outputs.at(0)->name, "r_output") << c.name;
  }
}

// Unequal ratios show the order: the first number of resize_ratio is the width, so "(0.5, 0.25)"
// gives ratio_w_ 0.5. step_shift is read as hexadecimal when it starts with 0x, and the single
// value 0xa fills both halves as {10, 10}.
TEST(MxnetAlphaResizeTest, RatioWidthFirstAndSteps) {
  auto f = MakeMxnetFixture({"x"}, {0}, "AlphaResize", "r", {0},
                            {{"resize_ratio", "(0.5, 0.25)"}, {"step_shift", "0xa"}, {"coord_calib_step", "16"}});
  auto resize = std::dynamic_pointer_cast<RoiResizeInst>(ConvertMxnetAlphaResize(f.nodes, f.layer, f.table));
  ASSERT_NE(resize, nullptr);
  EXPECT_FLOAT_EQ(resize->ratio_w_, 0.5f);
  EXPECT_FLOAT_EQ(resize->ratio_h_, 0.25f);
  EXPECT_EQ(resize->step_decimal_bit_num_, (HwPair<int32_t>{10, 10}));
  EXPECT_EQ(resize->calibrate_step_block_size_, 16);
}

TEST(MxnetAlphaWarpTest, Modes) {
  struct Case {
    const char* name;
    json attr;
    int32_t mode;
    uint32_t stride_h, stride_w;
    // Signed, unlike the strides and kernels, because dconv stores the pads negated.
    int32_t pad_h, pad_w;
    uint32_t kernel_h, kernel_w;
    bool yx, uint8;
  };
  // The two numbers of each pair differ so that a swap would show. The stride is written width
  // first, so "(2, 4)" becomes stride_h 4 and stride_w 2. The pad and kernel are height first:
  // "(1, 3)" becomes -1 and -3, and "(5, 7)" stays 5 and 7.
  const json dconv_pairs = {{"stride", "(2, 4)"}, {"pad", "(1, 3)"}, {"kernel_shape", "(5, 7)"}};
  json dconv = dconv_pairs;
  dconv["mode"] = "dconv";
  // Copied without a mode, so this row also fixes the default mode, 0.
  json fmap = dconv_pairs;
  fmap["map_order"] = "yx";
  // Only dconv reads the pairs; the other modes expect stride 1, pad 0 and kernel 0 even when
  // pairs are given. With dconv and no pairs, the kernel is 0xFFFFFFFF, which is -1 held in a
  // uint32_t, and the pads come out as 1 after the sign change.
  const Case kCases[] = {
      {"dconv pairs", dconv, 1, 4, 2, -1, -3, 5, 7, false, false},
      {"dconv defaults negate the pads", {{"mode", "dconv"}}, 1, 0, 0, 1, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, false, false},
      {"fmap ignores the pairs", fmap, 0, 1, 1, 0, 0, 0, 0, true, false},
      {"yuv", {{"mode", "yuv"}, {"data_type", "uint8"}}, 2, 1, 1, 0, 0, 0, 0, false, true},
      {"uv", {{"mode", "uv"}}, 3, 1, 1, 0, 0, 0, 0, false, false},
  };
  for (const Case& c : kCases) {
    auto f = MakeMxnetFixture({"x", "map"}, {0, 1}, "AlphaWarp", "w", {0, 1}, c.attr);
    // Swaps in an int16 tensor after the fixture has filled the table, so the later check can show
    // that the output takes its element type from input 0.
    f.table[0] = {Tensor::CreateFeature("x16", ELEMENT_TYPE_INT16)};
    auto warp = std::dynamic_pointer_cast<WarpingInst>(ConvertMxnetAlphaWarp(f.nodes, f.layer, f.table));
    ASSERT_NE(warp, nullptr) << c.name;
    EXPECT_EQ(warp->inputs.at(0)->name, "x16") << c.name;
    EXPECT_EQ(warp->inputs.at(1)->name, "map_t") << c.name;
    EXPECT_EQ(warp->outputs.at(0)->GetElementType(), ELEMENT_TYPE_INT16) << c.name;
    EXPECT_EQ(warp->warping_mode_, c.mode) << c.name;
    EXPECT_EQ(warp->stride_h_, c.stride_h) << c.name;
    EXPECT_EQ(warp->stride_w_, c.stride_w) << c.name;
    EXPECT_EQ(warp->pad_h_, c.pad_h) << c.name;
    EXPECT_EQ(warp->pad_w_, c.pad_w) << c.name;
    EXPECT_EQ(warp->kernel_h_, c.kernel_h) << c.name;
    EXPECT_EQ(warp->kernel_w_, c.kernel_w) << c.name;
    EXPECT_EQ(warp->map_order_yx_, c.yx) << c.name;
    // One data_type attribute drives both the input and the output flag.
    EXPECT_EQ(warp->is_input_uint8_, c.uint8) << c.name;
    EXPECT_EQ(warp->is_output_uint8_, c.uint8) << c.name;
  }
}

TEST(MxnetQuantiCorrelationTest, Parameters) {
  struct Case {
    const char* name;
    json attr;
    uint32_t kernel, displacement, stride1, stride2;
    int32_t pad;
    bool multiply;
    int8_t shift;
  };
  // Numbers may be decimal or hexadecimal, as "0x2" shows for stride2. is_multiply takes the short
  // forms "F" and "t", but "no" is an error in the failure table, stricter than light_inter_linear
  // on AlphaResize.
  const Case kCases[] = {
      {"defaults", json::object(), 1, 1, 1, 1, 0, true, 0},
      {"F is false",
       {{"is_multiply", "F"},
        {"kernel_size", "3"},
        {"max_displacement", "4"},
        {"stride1", "2"},
        {"stride2", "0x2"},
        {"pad_size", "4"},
        {"output_shift", "5"}},
       3,
       4,
       2,
       2,
       4,
       false,
       5},
      {"t is true", {{"is_multiply", "t"}}, 1, 1, 1, 1, 0, true, 0},
  };
  for (const Case& c : kCases) {
    auto f = MakeMxnetFixture({"a", "b"}, {0, 1}, "QuantiCorrelation", "corr", {0, 1}, c.attr);
    auto corr = std::dynamic_pointer_cast<CorrelationInst>(ConvertMxnetQuantiCorrelation(f.nodes, f.layer, f.table));
    ASSERT_NE(corr, nullptr) << c.name;
    EXPECT_EQ(corr->inputs.at(0)->name, "a_t") << c.name;
    EXPECT_EQ(corr->inputs.at(1)->name, "b_t") << c.name;
    EXPECT_EQ(corr->kernel_size, c.kernel) << c.name;
    EXPECT_EQ(corr->max_displacement, c.displacement) << c.name;
    EXPECT_EQ(corr->stride1, c.stride1) << c.name;
    EXPECT_EQ(corr->stride2, c.stride2) << c.name;
    EXPECT_EQ(corr->pad_size, c.pad) << c.name;
    EXPECT_EQ(corr->is_multiply, c.multiply) << c.name;
    EXPECT_EQ(corr->outputs.at(0)->name, "corr_output") << c.name;
    // output_shift ends up in the shifts of the output tensor, not in a field of the instruction.
    EXPECT_EQ(corr->outputs[0]->GetShifts().front(), c.shift) << c.name;
  }
}

TEST(MxnetResampleConvertersTest, Failures) {
  // Returns a maker, not a fixture, so each row's graph is built only when the maker is called.
  // The capture is by value because the parameters are gone by then.
  auto one = [](const char* op, json attr, std::vector<uint32_t> entries, std::vector<uint32_t> produced = {0, 1}) {
    return [=] { return MakeMxnetFixture({"x", "y"}, produced, op, "n", entries, attr); };
  };
  const std::string c = kMxnetCorrupted;
  const std::string u = kMxnetUnsupported;
  // A row holds a name, a fixture maker, the expected number and the full message. The number is 2
  // wherever the message starts with the corrupted prefix and 1 wherever it starts with the
  // unsupported one. Counts go by entries, not by distinct variables: {0, 1, 1} is reported as 3.
  testing::ExpectMxnetFailures(
      {
          {"resize count", one("AlphaResize", json::object(), {0, 1}), 2,
           c + "Layer \"n\": " + text::kResizeCount + "2"},
          {"resize without feature", one("AlphaResize", json::object(), {0}, {}), 2,
           c + "Layer \"n\": input 0 (\"x\") has no tensor"},
          {"resize align", one("AlphaResize", {{"align_mode", "corner"}}, {0}), 2, c + text::AlignMode("corner")},
          {"resize pad mode", one("AlphaResize", {{"pad_mode", "reflect"}}, {0}), 2, c + text::PadMode("reflect")},
          {"resize pad value", one("AlphaResize", {{"pad_mode", "constant"}, {"pad_value", "0.5"}}, {0}), 1,
           u + text::kNonZeroPadding},
          {"warp count", one("AlphaWarp", json::object(), {0}), 2, c + "Layer \"n\": " + text::kWarpCount + "1"},
          {"warp map order", one("AlphaWarp", {{"map_order", "zz"}}, {0, 1}), 2, c + text::MapOrder("zz")},
          {"warp mode", one("AlphaWarp", {{"mode", "affine"}}, {0, 1}), 1, u + text::WarpMode("affine")},
          {"warp data type", one("AlphaWarp", {{"data_type", "int16"}}, {0, 1}), 2, c + text::DataType("int16")},
          {"warp without map", one("AlphaWarp", json::object(), {0, 1}, {0}), 2,
           c + "Layer \"n\": input 1 (\"y\") has no tensor"},
          {"correlation count", one("QuantiCorrelation", json::object(), {0, 1, 1}), 2,
           c + "Layer \"n\": " + text::kCorrelationCount + "3"},
          {"correlation is_multiply", one("QuantiCorrelation", {{"is_multiply", "no"}}, {0, 1}), 2,
           c + text::IsMultiply("n", "\"no\"")},
          {"correlation kernel 0", one("QuantiCorrelation", {{"kernel_size", "0"}}, {0, 1}), 2,
           c + text::ZeroKernel("n")},
      },
      [](const json& nodes, uint32_t node, MxnetTensorTable& table) {
        // One callback serves the whole table, so it picks the converter by operator name. A row
        // with a new operator needs a branch here, or nothing would be converted.
        const std::string op = nodes[node]["op"];
        if (op == "AlphaResize") ConvertMxnetAlphaResize(nodes, node, table);
        if (op == "AlphaWarp") ConvertMxnetAlphaWarp(nodes, node, table);
        if (op == "QuantiCorrelation") ConvertMxnetQuantiCorrelation(nodes, node, table);
      });
}

}  // namespace
}  // namespace qxdk
