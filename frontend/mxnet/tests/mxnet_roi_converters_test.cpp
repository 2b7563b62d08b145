// The ROI converters: ROI align, its feature-map resize mode, the two ROI resize operators and
// their pad mode.
#include <gtest/gtest.h>

#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_roi_messages.h"
#include "inst/roi_insts.h"
#include "mxnet_converter_fixture.h"

namespace qxdk {
namespace {

using nlohmann::json;
using testing::kMxnetCorrupted;
using testing::MakeMxnetFixture;
using testing::MxnetConverterFixture;
namespace text = mxnet_roi_text;

// Variables "f0".."f4" (those in `produced` have tensors) and "det", a detection post-process
// that makes 100 rois; then `op` named "r" reading `inputs`.
MxnetConverterFixture RoiFixture(const std::string& op, const std::vector<uint32_t>& produced,
                                 const std::vector<uint32_t>& inputs, const json& attr) {
  // Entry 5 is added to a copy, so "det" has a tensor in every fixture, whatever the caller lists.
  std::vector<uint32_t> with_det = produced;
  with_det.push_back(5);
  MxnetConverterFixture f = MakeMxnetFixture({"f0", "f1", "f2", "f3", "f4", "det"}, with_det, op, "r", inputs, attr);
  // Replaces the plain variable at index 5 once the fixture is complete. The node indices and the
  // tensor "det_t" stay as they were, while the converter now finds a detection node and reads its
  // box count of 100 from nms_output_bbox_num.
  f.nodes[5] = {{"op", "DetectionPostProcessing_Q7"},
                {"name", "det"},
                {"attr", {{"nms_output_bbox_num", "100"}}},
                {"inputs", json::array()}};
  return f;
}

// The smallest attribute set the ROI align tests start from. Both stride lists are left to their
// defaults, which have one entry each.
const json kAlign = {{"output_shape", "[7, 9]"}};
// Five features followed by the rois. Outside the feature-map resize mode the converter wants
// exactly this count, and five entries are refused in the failure table.
const std::vector<uint32_t> kSixEntries = {0, 1, 2, 3, 4, 5};

// Takes the fixture by value, so callers can pass a temporary and the converter still gets a table
// it can modify.
std::shared_ptr<RoiAlignInst> ConvertAlign(MxnetConverterFixture f) {
  auto inst = std::dynamic_pointer_cast<RoiAlignInst>(ConvertMxnetRoiAlign(f.nodes, f.layer, f.table));
  // EXPECT and not ASSERT, since the fatal gtest macros work only in functions that return void.
  EXPECT_NE(inst, nullptr);
  return inst;
}

std::vector<std::string> InputNames(const Inst& inst) {
  std::vector<std::string> names;
  // A null tensor is listed as "null", so a hole in the inputs shows up as a readable mismatch and
  // not as a crash.
  for (const auto& t : inst.inputs) names.push_back(t == nullptr ? "null" : t->name);
  return names;
}

// Nearly every attribute has a value of its own, so a value stored in the wrong field would be
// noticed. "0x3" checks hexadecimal input. "nearst" is the spelling this mode accepts and maps to
// 2; "nearest" is an error here.
TEST(MxnetRoiAlignTest, RecordFromAttributes) {
  const auto align = ConvertAlign(RoiFixture("RoiAlign_Q7", {0, 1, 2, 3, 4}, kSixEntries,
                                             {{"output_shape", "[7, 9]"},
                                              {"feature_stride_h_list", "[4, 8]"},
                                              {"feature_stride_w_list", "[16, 32]"},
                                              {"box_augmentation_params", "[1, 2, 3, 4, 5]"},
                                              {"padding_mode", "nearst"},
                                              {"pool_method", "max"},
                                              {"area_index", "0x3"},
                                              {"clip_box", "True"}}));
  const RoiAlignAttr& a = align->attr_;
  EXPECT_EQ(align->name, "r");
  EXPECT_EQ(align->outputs.at(0)->name, "r_output");
  EXPECT_EQ(align->outputs[0]->GetElementType(), ELEMENT_TYPE_INT8);
  EXPECT_EQ(InputNames(*align), (std::vector<std::string>{"f0_t", "f1_t", "f2_t", "f3_t", "f4_t", "det_t"}));
  EXPECT_EQ(a.area_index, 3);
  EXPECT_EQ(a.base_image_scale, 224);
  EXPECT_EQ(a.box_augmentation_params, (std::array<float, 5>{1, 2, 3, 4, 5}));
  EXPECT_EQ(a.clip_box, 1);
  // Follows the length of the stride lists, two, although five features are connected. The ROI
  // resize operators count tensors instead.
  EXPECT_EQ(a.feature_level_count, 2);
  // The array has a fixed size of five, and the slots past the given strides are zero.
  EXPECT_EQ(a.feature_stride_h, (std::array<int32_t, 5>{4, 8, 0, 0, 0}));
  EXPECT_EQ(a.feature_stride_w, (std::array<int32_t, 5>{16, 32, 0, 0, 0}));
  EXPECT_EQ(a.num_pooling, -1) << "force_num_pooling";
  EXPECT_EQ(a.max_num_pooling, -1);
  EXPECT_EQ(a.middle_layer_id, 0);
  EXPECT_EQ(a.output_shape, (std::array<int32_t, 2>{7, 9}));
  EXPECT_EQ(a.padding_mode, 2);
  EXPECT_EQ(a.pool_method, 1);
  EXPECT_EQ(a.box_count, 100);
  EXPECT_EQ(a.roi_source, kMxnetRoiFromDetection);
  EXPECT_EQ(a.light_inter_linear, 1);
  EXPECT_EQ(a.is_fpn_roiresize, 0);
}

// Only f1 and f3 have tensors. The other features are skipped without an error, the order is kept
// and the rois stay last.
TEST(MxnetRoiAlignTest, FeaturesWithoutTensorsAreLeftOut) {
  const auto align = ConvertAlign(RoiFixture("RoiAlign_Q7", {1, 3}, kSixEntries, kAlign));
  EXPECT_EQ(InputNames(*align), (std::vector<std::string>{"f1_t", "f3_t", "det_t"}));
}

TEST(MxnetRoiAlignTest, BilinearLineQuantization) {
  // Only the exact strings "False" and "0" switch the flag off; "false" in lower case leaves it at
  // 1, as does an absent attribute. A null value in the table means that the attribute is not set
  // at all.
  const std::pair<const char*, uint8_t> kCases[] = {{nullptr, 1}, {"False", 0}, {"0", 0}, {"false", 1}, {"1", 1}};
  for (const auto& [value, want] : kCases) {
    json attr = kAlign;
    if (value != nullptr) attr["bilinear_line_quantization"] = value;
    EXPECT_EQ(ConvertAlign(RoiFixture("RoiAlign_Q7", {0}, kSixEntries, attr))->attr_.light_inter_linear, want)
        << (value ? value : "absent");
  }
}

// With feature_map_resize_mode on, the same converter returns a RoiResizeInst, reads a single
// feature and needs neither rois nor output_shape.
TEST(MxnetRoiAlignTest, FeatureMapResizeMode) {
  struct Case {
    const char* name;
    json attr;
    // Height first. The numbers fit 2 plus the distance of the first stride from 1 in powers of
    // two: 16 is 2^4 and gives 6, 128 is cut to 64 or 2^6 and gives 8, and 0.25 is 2^-2 and gives
    // 4. An absent list gives 2.
    HwPair<int32_t> step_bits;
    // This mode numbers the paddings differently from ROI align: both "nearst" and "nearest" are
    // accepted and give 1, where ROI align gives 2 for the first and refuses the second.
    int32_t pad_mode;
    int32_t align_mode;
    // 1 by default and 2 when bilinear_line_quantization is "False"; rounding is expected only
    // with 2.
    int32_t intermediate;
    // Height first, so "(0.5, 4)" gives ratio_h 0.5. The resize_ratio of AlphaResize is width
    // first. Without the attribute both are 2.
    float ratio_h, ratio_w;
  };
  // The stride lists may differ in length here: one height stride beside two width strides is
  // accepted, while ROI align reports such lists as an error.
  const Case kCases[] = {
      {"defaults", json::object(), {2, 2}, 0, 0, 1, 2, 2},
      {"strides cut at 64",
       {{"feature_stride_h_list", "[16]"}, {"feature_stride_w_list", "[128, 2]"}},
       {6, 8},
       0,
       0,
       1,
       2,
       2},
      {"nearest accepted here, center, ratio",
       {{"padding_mode", "nearest"},
        {"align_mode", "center"},
        {"feature_map_resize_ratio", "(0.5, 4)"},
        {"bilinear_line_quantization", "False"}},
       {2, 2},
       1,
       1,
       2,
       0.5f,
       4},
      {"fraction strides", {{"feature_stride_h_list", "[0.25]"}, {"padding_mode", "nearst"}}, {4, 2}, 1, 0, 1, 2, 2},
  };
  for (const Case& c : kCases) {
    json attr = c.attr;
    attr["feature_map_resize_mode"] = "True";
    auto f = RoiFixture("RoiAlign_Q7", {0}, {0}, attr);
    auto resize = std::dynamic_pointer_cast<RoiResizeInst>(ConvertMxnetRoiAlign(f.nodes, f.layer, f.table));
    ASSERT_NE(resize, nullptr) << c.name;
    EXPECT_EQ(InputNames(*resize), std::vector<std::string>{"f0_t"}) << c.name;
    EXPECT_EQ(resize->outputs.at(0)->name, "r_output") << c.name;
    EXPECT_EQ(resize->step_decimal_bit_num_, c.step_bits) << c.name;
    EXPECT_EQ(resize->pad_mode_, c.pad_mode) << c.name;
    EXPECT_EQ(resize->align_mode_, c.align_mode) << c.name;
    EXPECT_EQ(resize->intermediate_result_type_, c.intermediate) << c.name;
    EXPECT_EQ(resize->interpolate_with_rounding_, c.intermediate == 2) << c.name;
    EXPECT_EQ(resize->resizing_roi_coord_with_decimal_, (HwPair<int32_t>{0, 0})) << c.name;
    EXPECT_FLOAT_EQ(resize->ratio_h_, c.ratio_h) << c.name;
    EXPECT_FLOAT_EQ(resize->ratio_w_, c.ratio_w) << c.name;
  }
}

TEST(MxnetRoiAlignTest, ModelInputRoisTakeTheDescription) {
  MxnetConverterFixture f = RoiFixture("RoiAlign_Q7", {0}, kSixEntries, kAlign);
  // Turns the rois into a graph input, which MXNet writes as a node with the operator "null". The
  // box count then comes from the second dimension of __shape__, 300, and not from a detection
  // attribute.
  f.nodes[5] = {{"op", "null"},
                {"name", "rois"},
                {"attr", {{"__shape__", "[1, 300, 4]"}, {"__desc__", "boxes"}}},
                {"inputs", json::array()}};
  // Removes the tensor the fixture made for the rois, so the converter has to supply one itself.
  // That one carries the node's plain name, "rois" and not "det_t", and takes its annotation from
  // __desc__. A feature without a tensor would just be left out.
  f.table[5].clear();
  const auto align = ConvertAlign(f);
  EXPECT_EQ(align->attr_.roi_source, kMxnetRoiFromModelInput);
  EXPECT_EQ(align->attr_.box_count, 300);
  // Stops the test if the rois are absent, since the next checks index the second input.
  ASSERT_EQ(align->inputs.size(), 2u);
  EXPECT_EQ(align->inputs[1]->name, "rois");
  EXPECT_EQ(align->inputs[1]->attributes->annotation, "boxes");
}

std::shared_ptr<RoiAlignInst> ConvertResize(MxnetConverterFixture f) {
  // Any operator other than "AlphaROIResize" is handed to the FPN converter.
  const std::string op = f.nodes[f.layer]["op"];
  auto inst = std::dynamic_pointer_cast<RoiAlignInst>(op == "AlphaROIResize"
                                                          ? ConvertMxnetAlphaRoiResize(f.nodes, f.layer, f.table)
                                                          : ConvertMxnetAlphaFpnRoiResize(f.nodes, f.layer, f.table));
  EXPECT_NE(inst, nullptr);
  return inst;
}

TEST(MxnetRoiResizeTest, TheTwoOperators) {
  // Both operators get the same attributes, so every difference expected afterwards comes from the
  // operator itself.
  const json attr = {{"out_shape", "(7, 9)"}, {"spatial_scale", "[0.25, 0.125]"},
                     {"step_shift", "0x10"},  {"rois_scale_ratio", "(2, 3)"},
                     {"square_rois", "True"}, {"legacy_roi", "True"}};
  const auto plain = ConvertResize(RoiFixture("AlphaROIResize", {0}, {0, 5}, attr));
  // The FPN operator lists the rois first and then the features, the plain one the other way
  // round. f1 is connected but has no tensor, so it is dropped. Both records end up with the
  // features first and the rois last.
  const auto fpn = ConvertResize(RoiFixture("AlphaFPNROIResize", {0, 2}, {5, 0, 1, 2}, attr));

  EXPECT_EQ(InputNames(*plain), (std::vector<std::string>{"f0_t", "det_t"}));
  EXPECT_EQ(InputNames(*fpn), (std::vector<std::string>{"f0_t", "f2_t", "det_t"}));
  EXPECT_EQ(plain->attr_.output_shape, (std::array<int32_t, 2>{7, 9}));
  // The FPN operator swaps the two numbers of out_shape; the plain one keeps them as written.
  EXPECT_EQ(fpn->attr_.output_shape, (std::array<int32_t, 2>{9, 7}));
  EXPECT_EQ(plain->attr_.box_augmentation_params, (std::array<float, 5>{1, 0, 0, 0, 0}));
  // rois_scale_ratio "(2, 3)" reaches the third and fourth slots only for the FPN operator. The
  // plain one keeps the leading 1 and zeros, whatever the attribute says.
  EXPECT_EQ(fpn->attr_.box_augmentation_params, (std::array<float, 5>{1, 1, 2, 3, 0}));
  EXPECT_EQ(plain->attr_.is_fpn_roiresize, 0);
  EXPECT_EQ(fpn->attr_.is_fpn_roiresize, 1);
  // Collected tensors minus one, not the number of scales.
  EXPECT_EQ(plain->attr_.feature_level_count, 1);
  // f0, f2 and det are collected, so 3 - 1 = 2.
  EXPECT_EQ(fpn->attr_.feature_level_count, 2);
  for (const auto& inst : {plain, fpn}) {
    const RoiAlignAttr& a = inst->attr_;
    // Both instructions are named "r", so the trace adds the operator to tell their failures
    // apart.
    SCOPED_TRACE(inst->name + (a.is_fpn_roiresize ? " fpn" : " plain"));
    // Strides are the reciprocals of spatial_scale: 1 / 0.25 = 4 and 1 / 0.125 = 8, the same for
    // height and width. The plain operator stores both although it has one feature. A zero scale
    // is refused for this reason.
    EXPECT_EQ(a.feature_stride_h, (std::array<int32_t, 5>{4, 8, 0, 0, 0}));
    EXPECT_EQ(a.feature_stride_w, (std::array<int32_t, 5>{4, 8, 0, 0, 0}));
    EXPECT_EQ(a.step_shift, 16);
    EXPECT_EQ(a.area_index, -1);
    EXPECT_EQ(a.base_image_scale, 224);
    // Differs from ROI align, which leaves this field at -1 and has 0 in middle_layer_id, where -1
    // is expected here.
    EXPECT_EQ(a.num_pooling, 0) << "force_num_pooling";
    EXPECT_EQ(a.max_num_pooling, -1);
    EXPECT_EQ(a.middle_layer_id, -1);
    EXPECT_EQ(a.padding_mode, 3);
    EXPECT_EQ(a.pool_method, 0);
    // An exact comparison: square_rois is also "True", and no further flag may be set because of
    // it.
    EXPECT_EQ(a.roi_flags, RoiAlignAttr::kLegacyRoi);
    EXPECT_EQ(a.light_inter_linear, 0);
    EXPECT_EQ(a.box_count, 100);
  }
}

// Two entries, the rois and one feature, are the fewest that pass, as one entry is an error. In
// the second call f0 is connected without a tensor, so f1 becomes the only feature.
TEST(MxnetRoiResizeTest, FpnWithOneFeatureAndAMissingOne) {
  EXPECT_EQ(InputNames(*ConvertResize(RoiFixture("AlphaFPNROIResize", {0}, {5, 0}, {{"out_shape", "(2, 2)"}}))),
            (std::vector<std::string>{"f0_t", "det_t"}));
  EXPECT_EQ(InputNames(*ConvertResize(RoiFixture("AlphaFPNROIResize", {1}, {5, 0, 1}, {{"out_shape", "(2, 2)"}}))),
            (std::vector<std::string>{"f1_t", "det_t"}));
}

// Calls the parser directly, so no graph is needed. An absent mode means the same as "edge", 3.
// "constant" gives 1 as long as the pad value is zero within a small tolerance on either side:
// -0.0000001 passes, 1 does not.
TEST(MxnetRoiPadModeTest, Modes) {
  const std::pair<json, int32_t> kCases[] = {
      {json::object(), 3},
      {{{"pad_mode", "edge"}}, 3},
      {{{"pad_mode", "constant"}}, 1},
      {{{"pad_mode", "constant"}, {"pad_value", "0.0"}}, 1},
      {{{"pad_mode", "constant"}, {"pad_value", "-0.0000001"}}, 1},
  };
  for (const auto& [attr, want] : kCases) EXPECT_EQ(ParseMxnetRoiPadMode(attr, "r"), want) << attr.dump();
}

TEST(MxnetRoiConvertersTest, Failures) {
  // Only f0 and f1 have tensors here, which the row reading entry 2 relies on. The capture is by
  // value because the maker runs after this call has returned.
  auto align = [](json attr, std::vector<uint32_t> entries = kSixEntries) {
    return [=] { return RoiFixture("RoiAlign_Q7", {0, 1}, entries, attr); };
  };
  // Works on its own copy of the attributes, so the shared base sets stay unchanged from row to
  // row.
  auto with = [](json attr, const json& more) {
    attr.update(more);
    return attr;
  };
  // Capturing by reference is enough, because both helpers run at once and the maker that comes
  // back holds its own copies.
  auto resize_mode = [&](const json& more, std::vector<uint32_t> entries = {0}) {
    return align(with({{"feature_map_resize_mode", "True"}}, more), entries);
  };
  auto plain = [](json attr, std::vector<uint32_t> entries = {0, 5}) {
    return [=] { return RoiFixture("AlphaROIResize", {0}, entries, attr); };
  };
  auto fpn = [](json attr, std::vector<uint32_t> entries) {
    return [=] { return RoiFixture("AlphaFPNROIResize", {0}, entries, attr); };
  };
  // Enough for either resize operator to convert, so a row that adds one bad attribute fails on
  // that attribute.
  const json shape = {{"out_shape", "(2, 2)"}};
  const std::string c = kMxnetCorrupted;
  // Some rows also fix the order of checks: six height strides differ in number from the default
  // width list as well, yet the excess is what gets reported. The quotes around a value are part
  // of the message, and the pad mode of the resize operators is reported without them. For the FPN
  // operator, 1 and 7 entries are both refused.
  testing::ExpectMxnetFailures(
      {
          {"align count", align(kAlign, {0, 1, 2, 3, 5}), 2, c + text::RoiAlignCount(5)},
          {"box params", align(with(kAlign, {{"box_augmentation_params", "[1, 0]"}})), 2,
           c + text::BoxParamCount("r", 2)},
          {"six h strides", align(with(kAlign, {{"feature_stride_h_list", "[1,2,3,4,5,6]"}})), 2,
           c + text::TooManyStridesH("r", 6)},
          {"stride lengths", align(with(kAlign, {{"feature_stride_h_list", "[1,2]"}})), 2,
           c + text::StrideListsDiffer("r", 1, 2)},
          {"output shape", align({{"output_shape", "[7]"}}), 2, c + text::OutputShapeSize("r", 1)},
          {"nearest is not a RoiAlign padding", align(with(kAlign, {{"padding_mode", "nearest"}})), 2,
           c + text::UnknownPaddingMode("r", "\"nearest\"")},
          {"pool method", align(with(kAlign, {{"pool_method", "sum"}})), 2,
           c + text::UnknownPoolMethod("r", "\"sum\"")},
          {"resize mode count", resize_mode(json::object(), {0, 1}), 2,
           c + "Layer \"r\": " + text::kResizeModeCount + "2"},
          {"resize mode feature without tensor", resize_mode(json::object(), {2}), 2,
           c + "Layer \"r\": input 0 (\"f2\") has no tensor"},
          {"resize mode align", resize_mode({{"align_mode", "corner"}}), 2, c + text::AlignModeOriginCenter("corner")},
          {"resize mode padding", resize_mode({{"padding_mode", "shrink"}}), 2,
           c + text::UnknownPaddingMode("r", "\"shrink\"")},
          {"resize mode empty strides", resize_mode({{"feature_stride_h_list", "[]"}}), 2,
           c + text::EmptyStrideList("r", "feature_stride_h_list")},
          {"resize count", plain(shape, {0, 5, 1}), 2, c + "Layer \"r\": " + text::kAlphaRoiResizeCount + "3"},
          {"fpn count 7", fpn(shape, {5, 0, 1, 2, 3, 4, 4}), 2,
           c + "Layer \"r\": " + text::kAlphaFpnRoiResizeCount + "7"},
          {"fpn count 1", fpn(shape, {5}), 2, c + "Layer \"r\": " + text::kAlphaFpnRoiResizeCount + "1"},
          {"null roi",
           [=] {
             MxnetConverterFixture f = RoiFixture("AlphaROIResize", {0}, {0, 5}, shape);
             // The node is still a detection operator and not a graph input, so nothing can stand
             // in for the cleared tensor and the rois are reported as null.
             f.table[5].clear();
             return f;
           },
           2, c + text::NullRoi("r")},
          {"six spatial scales", plain(with(shape, {{"spatial_scale", "[1,1,1,1,1,1]"}})), 2,
           c + text::TooManySpatialScales("r")},
          {"zero spatial scale", plain(with(shape, {{"spatial_scale", "[0.25, 0]"}})), 2,
           c + text::ZeroSpatialScale("r", 1)},
          {"resize out shape", plain({{"out_shape", "(1, 2, 3)"}}), 2, c + text::OutputShapeSize("r", 3)},
          {"resize align", plain(with(shape, {{"align_mode", "center"}})), 2, c + text::AlignModeOrigin("r", "center")},
          {"resize pad mode", plain(with(shape, {{"pad_mode", "reflect"}})), 2,
           c + text::UnknownPaddingMode("r", "reflect")},
          {"resize pad value", plain(with(shape, {{"pad_mode", "constant"}, {"pad_value", "1"}})), 2,
           c + text::ConstantPadValue("r", 1.0f)},
      },
      [](const json& nodes, uint32_t node, MxnetTensorTable& table) {
        // The three operators share one callback, so the node's operator name selects the
        // converter.
        const std::string op = nodes[node]["op"];
        if (op == "RoiAlign_Q7") ConvertMxnetRoiAlign(nodes, node, table);
        if (op == "AlphaROIResize") ConvertMxnetAlphaRoiResize(nodes, node, table);
        if (op == "AlphaFPNROIResize") ConvertMxnetAlphaFpnRoiResize(nodes, node, table);
      });
}

}  // namespace
}  // namespace qxdk
