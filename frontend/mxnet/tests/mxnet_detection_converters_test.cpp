// The detection post-process converters: detection and RCNN post-processes, box filters and the
// channel arg-max heads.
#include <gtest/gtest.h>

#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_detection_messages.h"
#include "inst/detection_insts.h"
#include "inst/pool_insts.h"
#include "mxnet_converter_fixture.h"

namespace qxdk {
namespace {

using nlohmann::json;
using testing::kMxnetCorrupted;
using testing::kMxnetUnsupported;
using testing::MakeMxnetFixture;
using testing::MxnetConverterFixture;
namespace text = mxnet_detection_text;

std::vector<std::string> InputNames(const Inst& inst) {
  std::vector<std::string> names;
  for (const auto& t : inst.inputs) names.push_back(t->name);
  return names;
}

std::vector<std::string> OutputNames(const Inst& inst) {
  std::vector<std::string> names;
  for (const auto& t : inst.outputs) names.push_back(t->name);
  return names;
}

const json kTable = {{"__shape__", "[2, 3, 4]"}, {"__dtype__", "4"}};
const json kDetection = {{"input_shift", "5"}, {"use_clipping_list", "[1, 0, 1]"}};

// Variables f0..f4 (those in `produced` have tensors), "anchor", "exp" and "im"; then
// "DetectionPostProcessing_Q7" named "det" over all eight.
MxnetConverterFixture DetectionFixture(const std::vector<uint32_t>& produced, const json& attr,
                                       const json& anchor = kTable) {
  MxnetConverterFixture f = MakeMxnetFixture({"f0", "f1", "f2", "f3", "f4", "anchor", "exp", "im"}, produced,
                                             "DetectionPostProcessing_Q7", "det", {0, 1, 2, 3, 4, 5, 6, 7}, attr);
  f.nodes[5]["attr"] = anchor;
  f.nodes[6]["attr"] = kTable;
  return f;
}

std::shared_ptr<DetectionPostProcessInst> ConvertDetection(MxnetConverterFixture& f) {
  auto inst = std::dynamic_pointer_cast<DetectionPostProcessInst>(
      ConvertMxnetDetectionPostProcessing(f.nodes, f.layer, f.table));
  EXPECT_NE(inst, nullptr);
  return inst;
}

TEST(MxnetDetectionPostProcessTest, RecordAndTables) {
  json attr = kDetection;
  attr.update({{"ignore_value", "7"},
               {"seed", "3"},
               {"exp_output_shift", "0x9"},
               {"num_anchors", "[3, 6]"},
               {"class_threshold_indexes", "[1]"},
               {"class_threshold_values", "[50]"},
               {"skip_nms", "True"}});
  MxnetConverterFixture f = DetectionFixture({0, 1, 2, 3, 4}, attr);
  const auto det = ConvertDetection(f);
  const DetectionPostProcessAttr& a = det->attributes;
  EXPECT_EQ(a.padding_value, 7);
  EXPECT_EQ(a.score_shift, 5);
  EXPECT_EQ(a.initial_seed, 3);
  EXPECT_EQ(a.nms_threshold, 128);
  EXPECT_EQ(a.nms_output_bbox_num, 300);
  EXPECT_EQ(a.box_filter_threshold, 1);
  EXPECT_EQ(a.use_clipping_list, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(a.anchor_start_addr, std::vector<int32_t>{0});
  EXPECT_EQ(a.class_num_list, std::vector<int32_t>{1});
  EXPECT_EQ(a.feature_stride_h, std::vector<int32_t>{16});
  EXPECT_EQ(a.num_anchors, (std::vector<int32_t>{3, 6}));
  EXPECT_EQ(a.class_threshold_indexes, std::vector<int32_t>{1});
  EXPECT_EQ(a.class_threshold_values, std::vector<int32_t>{50});
  EXPECT_EQ(a.__h_block_size_list__, std::vector<int32_t>(5, -1));
  EXPECT_TRUE(a.skip_nms);
  EXPECT_TRUE(a.image_size_fixed) << "absent counts as fixed";
  EXPECT_EQ(InputNames(*det), (std::vector<std::string>{"f0_t", "f1_t", "f2_t", "f3_t", "f4_t", "anchor", "exp"}));
  for (const char* name : {"anchor", "exp"}) {
    const Tensor& table = *det->inputs[std::string(name) == "anchor" ? 5 : 6];
    EXPECT_EQ(table.GetElementType(), ELEMENT_TYPE_INT32) << name;
    EXPECT_EQ(table.attributes->real_dim_mapper, (std::vector<int32_t>{3, 3, 3})) << name;
    EXPECT_EQ(table.GetRealDimVector(), (std::vector<uint32_t>{2, 3, 4})) << name;
  }
  // One shift per channel, all equal.
  EXPECT_EQ(det->inputs[5]->GetShifts(), std::vector<int8_t>(24, 0));
  EXPECT_EQ(det->inputs[6]->GetShifts(), std::vector<int8_t>(24, 9));
  EXPECT_EQ(OutputNames(*det), std::vector<std::string>{"det_output"});
  EXPECT_EQ(det->outputs[0]->GetElementType(), ELEMENT_TYPE_INT32);
}

TEST(MxnetDetectionPostProcessTest, InputsAndOutputs) {
  struct Case {
    const char* name;
    std::vector<uint32_t> produced;
    json more;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };
  const Case kCases[] = {
      {"fewer feature inputs", {1, 3}, json::object(), {"f1_t", "f3_t", "anchor", "exp"}, {"det_output"}},
      {"special sort gives two outputs",
       {0},
       {{"use_special_sort", "True"}},
       {"f0_t", "anchor", "exp"},
       {"det_output0", "det_output1"}},
      {"stable sort keeps one",
       {0},
       {{"use_special_sort", "True"}, {"stable_sort", "True"}},
       {"f0_t", "anchor", "exp"},
       {"det_output"}},
      {"image size not fixed",
       {0},
       {{"image_size_fixed", "False"}, {"im_info_type", "hw"}},
       {"f0_t", "anchor", "exp", "im"},
       {"det_output"}},
      {"image information made by a layer",
       {0, 7},
       {{"image_size_fixed", "0"}, {"im_info_type", "hw"}},
       {"f0_t", "anchor", "exp", "im_t"},
       {"det_output"}},
  };
  for (const Case& c : kCases) {
    json attr = kDetection;
    attr.update(c.more);
    MxnetConverterFixture f = DetectionFixture(c.produced, attr);
    const auto det = ConvertDetection(f);
    EXPECT_EQ(InputNames(*det), c.inputs) << c.name;
    EXPECT_EQ(OutputNames(*det), c.outputs) << c.name;
  }
}

TEST(MxnetDetectionPostProcessTest, ImageInformationTensor) {
  MxnetConverterFixture f = DetectionFixture(
      {0}, {{"input_shift", "5"}, {"use_clipping_list", "[1]"}, {"image_size_fixed", "False"}, {"im_info_type", "hw"}});
  // A second post-process reads the same image-information node.
  f.nodes.push_back(f.nodes[f.layer]);
  f.nodes.back()["name"] = "det2";
  f.table.resize(f.nodes.size());
  const auto first = ConvertDetection(f);
  const Tensor& info = *first->inputs.back();
  EXPECT_EQ(info.GetElementType(), ELEMENT_TYPE_INT32);
  EXPECT_EQ(info.GetRealDimVector(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(info.attributes->real_dim_mapper.size(), 2u);
  RegisterMxnetImageInformation(f.nodes[f.layer], "DetectionPostProcessing_Q7", *first, f.table);
  SetMxnetNodeTensors(f.table, f.layer, first->outputs);

  f.layer += 1;
  const auto second = ConvertDetection(f);
  ASSERT_EQ(second->inputs.size(), first->inputs.size());
  EXPECT_EQ(second->inputs.back(), first->inputs.back());
}

MxnetConverterFixture RcnnFixture(const std::string& source_op, const std::vector<uint32_t>& produced, const json& attr,
                                  size_t entries = 4) {
  std::vector<uint32_t> inputs = {0, 1, 2, 3};
  inputs.resize(entries, 2);
  MxnetConverterFixture f =
      MakeMxnetFixture({"det", "mean", "std", "im"}, produced, "RCNNPostProcessing_Q7", "rcnn", inputs, attr);
  f.nodes[0] = {
      {"op", source_op}, {"name", "det"}, {"attr", {{"nms_output_bbox_num", "0x20"}}}, {"inputs", json::array()}};
  return f;
}

TEST(MxnetRcnnPostProcessTest, Block) {
  struct Case {
    const char* name;
    json attr;
    std::vector<uint32_t> produced;
    std::vector<std::string> inputs;
    int8_t fixed;
  };
  const Case kCases[] = {
      {"fixed", {{"image_size_fixed", "True"}}, {0, 1, 2}, {"det_t", "mean_t", "std_t"}, 1},
      {"absent counts as not fixed", {{"im_info_type", "hw"}}, {0, 1, 2}, {"det_t", "mean_t", "std_t", "im"}, 0},
      {"image information made by a layer", {{"im_info_type", "hw"}}, {0, 3}, {"det_t", "im_t"}, 0},
  };
  for (const Case& c : kCases) {
    json attr = c.attr;
    attr.update({{"bbox_delta_mean", "[1, 2, 3, 4]"}, {"num_classes", "0x3"}, {"class_agnostic", "True"}});
    MxnetConverterFixture f = RcnnFixture("DetectionPostProcessing_Q7", c.produced, attr);
    auto rcnn =
        std::dynamic_pointer_cast<RCNNPostProcessInst>(ConvertMxnetRcnnPostProcessing(f.nodes, f.layer, f.table));
    ASSERT_NE(rcnn, nullptr) << c.name;
    EXPECT_EQ(InputNames(*rcnn), c.inputs) << c.name;
    EXPECT_EQ(OutputNames(*rcnn), (std::vector<std::string>{"rcnn_output0", "rcnn_output1"})) << c.name;
    EXPECT_EQ(rcnn->outputs[0]->GetElementType(), ELEMENT_TYPE_INT16) << c.name;
    EXPECT_EQ(rcnn->outputs[1]->GetElementType(), ELEMENT_TYPE_FLOAT32) << c.name;
    EXPECT_EQ(rcnn->bbox_delta_mean_, (std::array<float, 4>{1, 2, 3, 4})) << c.name;
    EXPECT_EQ(rcnn->bbox_delta_std_, (std::array<float, 4>{1, 1, 1, 1})) << c.name;
    EXPECT_FLOAT_EQ(rcnn->nms_threshold_, 0.3f) << c.name;
    EXPECT_FLOAT_EQ(rcnn->score_threshold_, 0.001f) << c.name;
    EXPECT_EQ(rcnn->image_h_, 1024u) << c.name;
    EXPECT_EQ(rcnn->num_classes_, 3u) << c.name;
    EXPECT_EQ(rcnn->max_box_num_, 100u) << c.name;
    EXPECT_EQ(rcnn->nms_output_bbox_num_, 32u) << c.name;
    EXPECT_EQ(rcnn->image_size_fixed_, c.fixed) << c.name;
    EXPECT_EQ(rcnn->class_agnostic_, 1) << c.name;
  }
}

MxnetConverterFixture Single(const std::string& op, const json& attr) {
  return MakeMxnetFixture({"x"}, {0}, op, "h", {0}, attr);
}

TEST(MxnetBoxFilterTest, Fields) {
  struct Case {
    const char* name;
    const char* op;
    json attr;
    int32_t anchor_dim, cls_dim, threshold, max_box_num;
  };
  const Case kCases[] = {
      {"filter defaults", "filter", {{"layout", "NHWC"}, {"anchor_dim", "9"}, {"cls_dim", "3"}}, 9, 3, 0, 100},
      {"filter thresh in hex",
       "filter",
       {{"layout", "NHWC"}, {"anchor_dim", "9"}, {"cls_dim", "3"}, {"thresh", "0x10"}, {"max_box_num", "20"}},
       9,
       3,
       16,
       20},
      {"detection_thresh",
       "detection_thresh",
       {{"layout", "NHWC"}, {"anchor_dim", "6"}, {"cls_dim", "2"}},
       6,
       2,
       0,
       100},
  };
  for (const Case& c : kCases) {
    MxnetConverterFixture f = Single(c.op, c.attr);
    f.table[0][0]->attributes->shift_history = "x_shift";
    auto filter = std::dynamic_pointer_cast<FilterInst>(std::string(c.op) == "filter"
                                                            ? ConvertMxnetFilter(f.nodes, f.layer, f.table)
                                                            : ConvertMxnetDetectionThresh(f.nodes, f.layer, f.table));
    ASSERT_NE(filter, nullptr) << c.name;
    EXPECT_EQ(filter->anchor_dim, c.anchor_dim) << c.name;
    EXPECT_EQ(filter->filter_channel_num, c.cls_dim) << c.name;
    EXPECT_EQ(filter->threshold, c.threshold) << c.name;
    EXPECT_EQ(filter->max_output_num, c.max_box_num) << c.name;
    EXPECT_EQ(filter->channel_begin, 0) << c.name;
    EXPECT_EQ(filter->post_process_mode, 0u) << c.name << ": the constructor's 3 is cleared";
    EXPECT_EQ(filter->outputs.at(0)->name, "h_output") << c.name;
    EXPECT_EQ(filter->outputs[0]->attributes->shift_history, "x_shift") << c.name;
  }
}

TEST(MxnetArgmaxHeadTest, ReturnChoiceAndGroups) {
  struct Case {
    const char* name;
    const char* op;
    json attr;
    int32_t choice;
    uint32_t groups;
    int32_t class_offset;
  };
  const Case kCases[] = {
      {"argmax defaults", "channel_argmax", json::object(), ChannelMaxInst::INDEX_AND_VALUE, 1, 0},
      {"argmax lower-case true is false",
       "channel_argmax",
       {{"keep_score", "true"}, {"group_num", "0x4"}},
       ChannelMaxInst::INDEX_ONLY,
       4,
       0},
      {"parsing defaults", "ParsingPostProcessing_Q7", json::object(), ChannelMaxInst::INDEX_AND_VALUE, 1, 0},
      {"parsing 1 is false, group_num ignored",
       "ParsingPostProcessing_Q7",
       {{"keep_score", "1"}, {"class_offset", "2"}, {"group_num", "4"}},
       ChannelMaxInst::INDEX_ONLY,
       1,
       2},
  };
  for (const Case& c : kCases) {
    MxnetConverterFixture f = Single(c.op, c.attr);
    f.table[0][0]->attributes->shift_history = "x_shift";
    auto argmax = std::dynamic_pointer_cast<ChannelMaxInst>(
        std::string(c.op) == "channel_argmax" ? ConvertMxnetChannelArgmax(f.nodes, f.layer, f.table)
                                              : ConvertMxnetParsingPostProcessing(f.nodes, f.layer, f.table));
    ASSERT_NE(argmax, nullptr) << c.name;
    EXPECT_EQ(argmax->return_choice, c.choice) << c.name;
    EXPECT_EQ(argmax->group_number, c.groups) << c.name;
    EXPECT_EQ(argmax->class_offset, c.class_offset) << c.name;
    EXPECT_EQ(argmax->outputs.at(0)->attributes->shift_history, "x_shift") << c.name;
  }
}

TEST(MxnetDetectionConvertersTest, Failures) {
  const json nhwc = {{"layout", "NHWC"}, {"anchor_dim", "6"}, {"cls_dim", "2"}};
  auto single = [](const char* op, json attr, std::vector<uint32_t> entries = {0}, bool vector_quanti = false) {
    return [=] {
      MxnetConverterFixture f = MakeMxnetFixture({"x", "y"}, {0, 1}, op, "h", entries, attr);
      if (vector_quanti) f.table[0][0]->attributes->per_channel_quanti = true;
      return f;
    };
  };
  auto bare = [](const char* op, json attr) { return [=] { return MakeMxnetFixture({"x"}, {}, op, "h", {0}, attr); }; };
  auto detection = [](json more, std::vector<uint32_t> produced = {0}, json anchor = kTable) {
    return [=] {
      json attr = kDetection;
      attr.update(more);
      return DetectionFixture(produced, attr, anchor);
    };
  };
  auto rcnn = [](const char* source, json attr, size_t entries = 4) {
    return [=] { return RcnnFixture(source, {0, 1, 2}, attr, entries); };
  };
  const std::string c = kMxnetCorrupted;
  const std::string u = kMxnetUnsupported;
  const std::string count = std::string("Layer \"h\": ") + text::kSingleFeatureCount;
  testing::ExpectMxnetFailures(
      {
          {"filter count", single("filter", nhwc, {0, 1}), 2, c + count + "2"},
          {"filter layout", single("filter", {{"anchor_dim", "6"}, {"cls_dim", "2"}}), 2,
           c + text::LayoutNotNhwc("h", "filter", "NCHW")},
          {"filter vector quanti", single("filter", nhwc, {0}, true), 2, c + text::kFilterVectorQuanti},
          {"filter without feature", bare("filter", nhwc), 2, c + "Layer \"h\": input 0 (\"x\") has no tensor"},
          {"thresh count", single("detection_thresh", nhwc, {}), 2, c + count + "0"},
          {"thresh layout", single("detection_thresh", {{"layout", "NCHW"}}), 2,
           c + text::LayoutNotNhwc("h", "detection_thresh", "NCHW")},
          {"thresh vector quanti", single("detection_thresh", nhwc, {0}, true), 2, c + text::kThreshVectorQuanti},
          {"thresh anchor dim", single("detection_thresh", {{"layout", "NHWC"}, {"anchor_dim", "7"}, {"cls_dim", "2"}}),
           2, c + text::AnchorDim("h", 7)},
          {"argmax count", single("channel_argmax", json::object(), {0, 1}), 2, c + count + "2"},
          {"argmax vector quanti", single("channel_argmax", json::object(), {0}, true), 1,
           u + text::kArgmaxVectorQuanti},
          {"argmax without feature", bare("channel_argmax", json::object()), 2,
           c + "Layer \"h\": input 0 (\"x\") has no tensor"},
          {"parsing count", single("ParsingPostProcessing_Q7", json::object(), {0, 1}), 2, c + count + "2"},
          {"parsing vector quanti", single("ParsingPostProcessing_Q7", json::object(), {0}, true), 2,
           c + text::kParsingVectorQuanti},
          {"detection count",
           [] {
             MxnetConverterFixture f = DetectionFixture({0}, kDetection);
             f.nodes[f.layer]["inputs"].erase(7);
             return f;
           },
           2, c + text::kDetectionCount},
          {"anchor dtype", detection(json::object(), {0}, {{"__shape__", "[4]"}, {"__dtype__", "0"}}), 2,
           c + text::TableDtype("Anchor_node", "anchor", "det", "0")},
          {"exp dtype",
           [] {
             MxnetConverterFixture f = DetectionFixture({0}, kDetection);
             f.nodes[6]["attr"]["__dtype__"] = "2";
             return f;
           },
           2, c + text::TableDtype("Exp_node", "exp", "det", "2")},
          {"detection im_info_type", detection({{"image_size_fixed", "False"}}), 1, u + text::kDetectionImInfo},
          {"rcnn count", rcnn("DetectionPostProcessing_Q7", {{"image_size_fixed", "True"}}, 5), 2,
           c + text::kRcnnCount},
          {"rcnn source", rcnn("AlphaPooling", {{"image_size_fixed", "True"}}), 2,
           c + text::RcnnSource("\"AlphaPooling\"")},
          {"rcnn im_info_type", rcnn("DetectionPostProcessing_Q7", json::object()), 1, u + text::kRcnnImInfo},
          {"rcnn mean length", rcnn("DetectionPostProcessing_Q7", {{"bbox_delta_mean", "[0, 0, 0]"}}), 2,
           c + text::RcnnDeltaLength("rcnn", "mean")},
          {"rcnn std length", rcnn("DetectionPostProcessing_Q7", {{"bbox_delta_std", "[1, 1, 1, 1, 1]"}}), 2,
           c + text::RcnnDeltaLength("rcnn", "std")},
      },
      [](const json& nodes, uint32_t node, MxnetTensorTable& table) {
        const std::string op = nodes[node]["op"];
        if (op == "filter") ConvertMxnetFilter(nodes, node, table);
        if (op == "detection_thresh") ConvertMxnetDetectionThresh(nodes, node, table);
        if (op == "channel_argmax") ConvertMxnetChannelArgmax(nodes, node, table);
        if (op == "ParsingPostProcessing_Q7") ConvertMxnetParsingPostProcessing(nodes, node, table);
        if (op == "DetectionPostProcessing_Q7") ConvertMxnetDetectionPostProcessing(nodes, node, table);
        if (op == "RCNNPostProcessing_Q7") ConvertMxnetRcnnPostProcessing(nodes, node, table);
      });
}

}  // namespace
}  // namespace qxdk
