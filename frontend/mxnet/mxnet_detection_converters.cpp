// The converters of the operators that end detection and parsing networks: the detection and
// RCNN post-processes, the box filters and the channel arg-max heads.
#include <limits>
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_detection_messages.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/detection_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"

namespace qxdk {

using nlohmann::json;
namespace text = mxnet_detection_text;

namespace {

// Turns the JSON nodes of detection, RCNN, box-filter and channel arg-max operators into
// instructions. Each converter reads the node's attributes, with a fallback text for many absent
// keys, checks the input count, gathers operand tensors and creates outputs named after the layer.
// Features come from the shared tensor table, so their producers have to be converted first. The
// anchor and exp tables, and image information that has no tensor yet, are made here from their
// own nodes. The RCNN converter also reads the JSON of the detection node that feeds it.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// The text is parsed as a 64-bit value against the int32 bounds, so the narrowing cast has no high
// bits to drop.
int32_t ReadInt32(const json& attr, const std::string& name, const std::string& key, const std::string& fallback) {
  return static_cast<int32_t>(
      ParseMxnetDecimalInRange(name, key, GetMxnetAttrText(attr, key, fallback), kInt32Min, kInt32Max));
}

// The same range rule as ReadInt32, but for keys that have no sensible fallback: the
// required-attribute reader deals with an absent one.
int32_t ReadRequiredInt32(const json& attr, const std::string& name, const std::string& key) {
  return static_cast<int32_t>(
      ParseMxnetDecimalInRange(name, key, GetMxnetRequiredAttrText(attr, name, key), kInt32Min, kInt32Max));
}

// The fallback is text, not a vector. It goes through the same parser as a value from the model,
// so it has to be written in list form, such as "[0,]".
std::vector<int32_t> ReadIntList(const json& attr, const std::string& key, const std::string& fallback) {
  return ParseMxnetIntList(GetMxnetAttrText(attr, key, fallback));
}

// A flag that is set only by the exact text "True".
bool ReadExactlyTrue(const json& attr, const std::string& key, const std::string& fallback) {
  // The comparison is case-sensitive, so "true" and "1" both give false. The fallback text goes
  // through the same comparison.
  return GetMxnetAttrText(attr, key, fallback) == "True";
}

// Anchor and exp tables: int32 literals named after their variable node, whose every dimension
// multiplies into the channel axis.
std::shared_ptr<Tensor> MakeDetectionTable(const json& nodes, uint32_t index, const std::string& layer,
                                           const std::string& role, int8_t shift) {
  // at() throws for an index past the node list and for an absent member, so a table node must
  // carry both "name" and "attr".
  const json& node = nodes.at(index);
  const std::string name = node.at("name").get<std::string>();
  const json& attr = node.at("attr");
  // The literal gets its shape, element type and shift here but no values. Its name is what ties
  // it to the variable node.
  std::shared_ptr<Tensor> table = Tensor::CreateLiteral(name, ELEMENT_TYPE_INT32);
  const std::vector<int32_t> shape = ParseMxnetIntList(GetMxnetRequiredAttrText(attr, name, "__shape__"));
  // One mapper entry per dimension, each naming axis 3, the channel of N, H, W, C. A __shape__ of
  // (9, 4) gives the mapper {3, 3} and a channel extent of 36. The mapper and the dim vector must
  // keep the same length.
  table->SetDimVectorMapper(std::vector<int32_t>(shape.size(), 3));
  table->SetRealDimVector(std::vector<uint32_t>(shape.begin(), shape.end()));
  const std::string dtype = GetMxnetRequiredAttrText(attr, name, "__dtype__");
  // Only MXNet's int32 code maps to an int32 element type; other codes are refused before the
  // mapping, which knows no element type for some of them.
  if (ParseMxnetInteger(dtype) != 4) ReportCorruptedMxnetText(text::TableDtype(role, name, layer, dtype));
  // The anchor table is passed shift 0 and the exp table the layer's exp_output_shift.
  table->SetShift(shift);
  return table;
}

// The 1 x 1 x 1 x 2 int32 image height and width.
std::shared_ptr<Tensor> MakeImageInformation(const json& nodes, uint32_t index) {
  // Both callers look in the tensor table first and come here only when the node has no tensor
  // there, so an existing tensor is never doubled.
  std::shared_ptr<Tensor> info =
      Tensor::CreateFeature(nodes.at(index).at("name").get<std::string>(), ELEMENT_TYPE_INT32);
  info->SetDefaultDimVectorMapper(2, false);
  info->SetRealDimVector({1, 2});
  info->SetShift(0);
  return info;
}

}  // namespace

// Fills the attribute record first, then builds the input list in a fixed order: the features, the
// anchor table, the exp table and, only when the image size is not fixed, the image information.
// The sort flags decide whether there are one or two outputs.
std::shared_ptr<Inst> ConvertMxnetDetectionPostProcessing(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.attr;
  const std::string& n = c.name;
  DetectionPostProcessAttr record;
  record.anchor_start_addr = ReadIntList(attr, "anchor_start_addr", "[0,]");
  record.box_filter_threshold = ReadInt32(attr, n, "box_filter_threshold", "1");
  record.class_num_list = ReadIntList(attr, "class_num_list", "[1,]");
  record.class_offset_list = ReadIntList(attr, "class_offset_list", "[0,]");
  // Kept outside the record because it belongs to the exp table: it becomes that tensor's shift
  // below.
  const auto exp_shift = static_cast<int8_t>(ParseMxnetInteger(GetMxnetAttrText(attr, "exp_output_shift", "11")));
  record.feature_stride_h = ReadIntList(attr, "feature_stride_h", "[16,]");
  record.feature_stride_w = ReadIntList(attr, "feature_stride_w", "[16,]");
  record.image_h = ReadInt32(attr, n, "image_h", "1024");
  record.image_w = ReadInt32(attr, n, "image_w", "1024");
  // The score shift has no fallback. It is read from the key "input_shift", one of several keys
  // here whose name differs from the record's field, like "seed" and "ignore_value".
  record.score_shift = ReadRequiredInt32(attr, n, "input_shift");
  record.nms_margin = ReadInt32(attr, n, "nms_margin", "0");
  record.nms_output_bbox_num = ReadInt32(attr, n, "nms_output_bbox_num", "300");
  record.nms_threshold = ReadInt32(attr, n, "nms_threshold", "128");
  record.num_anchors = ReadIntList(attr, "num_anchors", "[15,]");
  record.initial_seed = ReadInt32(attr, n, "seed", "1");
  record.padding_value = ReadInt32(attr, n, "ignore_value", "-1");
  record.class_threshold_indexes = ReadIntList(attr, "class_threshold_indexes", "[]");
  record.class_threshold_values = ReadIntList(attr, "class_threshold_values", "[]");
  record.__h_block_size_list__ = ReadIntList(attr, "__h_block_size_list__", "[-1, -1, -1, -1, -1]");
  record.__w_block_size_list__ = ReadIntList(attr, "__w_block_size_list__", "[-1, -1, -1, -1, -1]");
  record.skip_nms = GetMxnetBoolAttr(attr, "skip_nms");
  // An absent key counts as a fixed size, so the image information is used only when the model
  // turns the flag off explicitly.
  record.image_size_fixed = !MxnetHasKey(attr, "image_size_fixed") || GetMxnetBoolAttr(attr, "image_size_fixed");
  // Clearing first drops any default content of the record, so the list ends up with exactly one
  // entry per flag in the attribute.
  record.use_clipping_list.clear();
  for (int32_t flag : ParseMxnetIntList(GetMxnetRequiredAttrText(attr, n, "use_clipping_list"))) {
    record.use_clipping_list.push_back(static_cast<uint8_t>(flag));
  }
  record.stable_sort = GetMxnetBoolAttr(attr, "stable_sort");
  record.use_special_sort = GetMxnetBoolAttr(attr, "use_special_sort");

  // This check has to come before the input list is indexed: entries 0 to 7 are read with
  // operator[], which does no bounds check.
  if (c.inputs.size() != 8) ReportCorruptedMxnetText(text::kDetectionCount);
  std::vector<std::shared_ptr<Tensor>> inputs;
  for (uint32_t i = 0; i < 5; ++i) {
    // A feature input whose node has no tensor is left out instead of being stored as null, so the
    // instruction may get fewer than five features. Positions counted from the front are then not
    // fixed.
    if (std::shared_ptr<Tensor> feature = GetMxnetNodeFirstTensor(table, c.inputs[i].node)) inputs.push_back(feature);
  }
  inputs.push_back(MakeDetectionTable(nodes, c.inputs[5].node, n, "Anchor_node", 0));
  inputs.push_back(MakeDetectionTable(nodes, c.inputs[6].node, n, "Exp_node", exp_shift));
  if (!record.image_size_fixed) {
    // The fallback "hw_scale" is itself refused, so a node with a variable image size must state
    // im_info_type as "hw".
    if (GetMxnetAttrText(attr, "im_info_type", "hw_scale") != "hw")
      RefuseByRule(SupportRuleId::kMxnetImageInfoForm, text::kDetectionImInfo);
    // An image-information tensor that another post-process or a layer made is shared: the
    // tables are found from the end of the input list, so it must be there.
    std::shared_ptr<Tensor> info = GetMxnetNodeFirstTensor(table, c.inputs[7].node);
    inputs.push_back(info != nullptr ? info : MakeImageInformation(nodes, c.inputs[7].node));
  }
  std::vector<std::shared_ptr<Tensor>> outputs;
  // Two outputs are made only for use_special_sort without stable_sort. With both flags set, or
  // with use_special_sort off, there is the single "_output". The names differ between the two
  // forms, so anything that looks tensors up by name depends on this choice.
  if (!record.use_special_sort || record.stable_sort) {
    outputs.push_back(Tensor::CreateFeature(n + "_output", ELEMENT_TYPE_INT32));
  } else {
    outputs.push_back(Tensor::CreateFeature(n + "_output0", ELEMENT_TYPE_INT32));
    outputs.push_back(Tensor::CreateFeature(n + "_output1", ELEMENT_TYPE_INT32));
  }
  return std::make_shared<DetectionPostProcessInst>(n, std::move(inputs), std::move(outputs), std::move(record));
}

// Reads the box parameters from its own node and the number of boxes kept by NMS from the
// detection node at input 0. Unlike the detection converter, it parses its thresholds as floats
// and passes plain parameters to a factory function.
std::shared_ptr<Inst> ConvertMxnetRcnnPostProcessing(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.attr;
  const std::string& n = c.name;
  // Checked before anything else because inputs 0 and 3 are indexed directly below.
  if (c.inputs.size() != 4) ReportCorruptedMxnetText(text::kRcnnCount);

  RcnnPostProcessParams params;
  const std::vector<float> mean = ParseMxnetFloatList(GetMxnetAttrText(attr, "bbox_delta_mean", "[0,0,0,0]"));
  // The length must be settled before the std::copy calls, which write as many values as the list
  // holds and know nothing of the destination's size.
  if (mean.size() != 4) ReportCorruptedMxnetText(text::RcnnDeltaLength(n, "mean"));
  const std::vector<float> std_dev = ParseMxnetFloatList(GetMxnetAttrText(attr, "bbox_delta_std", "[1,1,1,1]"));
  if (std_dev.size() != 4) ReportCorruptedMxnetText(text::RcnnDeltaLength(n, "std"));
  std::copy(mean.begin(), mean.end(), params.bbox_delta_mean.begin());
  std::copy(std_dev.begin(), std_dev.end(), params.bbox_delta_std.begin());
  params.nms_threshold = ParseMxnetFloat(GetMxnetAttrText(attr, "nms_threshold", "0.3"));
  params.score_threshold = ParseMxnetFloat(GetMxnetAttrText(attr, "score_threshold", "0.001"));
  params.image_h = static_cast<uint32_t>(ParseMxnetInteger(GetMxnetAttrText(attr, "image_h", "1024")));
  params.image_w = static_cast<uint32_t>(ParseMxnetInteger(GetMxnetAttrText(attr, "image_w", "1024")));
  // Read without the absent-means-fixed rule of the detection converter. The local copy is used
  // again below to decide about the image information.
  const bool image_size_fixed = GetMxnetBoolAttr(attr, "image_size_fixed");
  params.image_size_fixed = image_size_fixed;
  params.max_box_num = static_cast<uint32_t>(ParseMxnetInteger(GetMxnetAttrText(attr, "rcnn_post_nms_top_n", "100")));
  params.num_classes = static_cast<uint32_t>(ParseMxnetInteger(GetMxnetAttrText(attr, "num_classes", "1")));
  params.class_agnostic = GetMxnetBoolAttr(attr, "class_agnostic");

  // The source is looked up in the JSON rather than in the tensor table, because the operator name
  // and its attributes are needed and not just its output.
  const json& detection = nodes.at(c.inputs[0].node);
  if (detection.at("op") != "DetectionPostProcessing_Q7") {
    ReportCorruptedMxnetText(text::RcnnSource(detection.at("op").dump()));
  }
  const std::string detection_name = detection.at("name").get<std::string>();
  // A detection node without "attr" yields a null value here, so the missing key is handled by the
  // required-attribute reader below and not by an exception from at().
  const json detection_attr = MxnetHasKey(detection, "attr") ? detection.at("attr") : json();
  // Taken from the producer so that both instructions work with the same box count: a detection
  // node with nms_output_bbox_num 300 gives 300 here as well.
  params.nms_output_bbox_num = static_cast<uint32_t>(
      ParseMxnetInteger(GetMxnetRequiredAttrText(detection_attr, detection_name, "nms_output_bbox_num")));

  std::vector<std::shared_ptr<Tensor>> inputs;
  for (const MxnetInputEntry& entry : c.inputs) {
    // Nodes without a tensor are skipped. That can include the image information at entry 3, which
    // is added below when it is needed.
    if (std::shared_ptr<Tensor> tensor = GetMxnetNodeFirstTensor(table, entry.node)) inputs.push_back(tensor);
  }
  if (!image_size_fixed) {
    if (GetMxnetAttrText(attr, "im_info_type", "hw_scale") != "hw")
      RefuseByRule(SupportRuleId::kMxnetImageInfoForm, text::kRcnnImInfo);
    // If the node already has a tensor, the loop above has put it last in the list, and adding it
    // again would duplicate the input. In both cases the image information ends up as the last
    // input.
    if (GetMxnetNodeFirstTensor(table, c.inputs[3].node) == nullptr) {
      inputs.push_back(MakeImageInformation(nodes, c.inputs[3].node));
    }
  }
  // The two outputs differ in element type, int16 for the first and float32 for the second, so
  // their order matters.
  std::vector<std::shared_ptr<Tensor>> outputs = {Tensor::CreateFeature(n + "_output0", ELEMENT_TYPE_INT16),
                                                  Tensor::CreateFeature(n + "_output1", ELEMENT_TYPE_FLOAT32)};
  return MakeRCNNPostProcessInst(n, std::move(inputs), std::move(outputs), params);
}

namespace {

// "filter" and "detection_thresh": one NHWC feature quantised per tensor.
std::shared_ptr<Inst> ConvertBoxFilter(const json& nodes, uint32_t node, MxnetTensorTable& table, bool thresh) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.attr;
  // Used only to name the operator in the layout error.
  const std::string op = thresh ? "detection_thresh" : "filter";
  if (c.inputs.size() != 1) ReportMxnetInputCount(c.name, text::kSingleFeatureCount, c.inputs.size());
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  const std::string layout = GetMxnetAttrText(attr, "layout", "NCHW");
  // The fallback layout is "NCHW", so a node that leaves the attribute out is reported too. NHWC
  // has to be stated.
  if (layout != "NHWC") ReportCorruptedMxnetText(text::LayoutNotNhwc(c.name, op, layout));
  const int32_t anchor_dim = ReadRequiredInt32(attr, c.name, "anchor_dim");
  const int32_t cls_dim = ReadRequiredInt32(attr, c.name, "cls_dim");
  const int64_t max_box_num = ParseMxnetInteger(GetMxnetAttrText(attr, "max_box_num", "100"));
  const int64_t threshold = ParseMxnetInteger(GetMxnetAttrText(attr, "thresh", "0"));
  // The output takes over the feature's shift further down, which presumes one shift for the whole
  // tensor and not one per channel.
  if (!IsMxnetPerTensorQuantised(*feature)) {
    ReportCorruptedMxnetText(thresh ? text::kThreshVectorQuanti : text::kFilterVectorQuanti);
  }
  // Only detection_thresh ties the two sizes together: cls_dim 80 needs anchor_dim 84. The sum is
  // done in 64 bits because cls_dim may be close to the int32 maximum, where adding 4 would
  // overflow.
  if (thresh && static_cast<int64_t>(anchor_dim) != static_cast<int64_t>(cls_dim) + 4) {
    ReportCorruptedMxnetText(text::AnchorDim(c.name, anchor_dim));
  }
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  InheritMxnetShift(*output, *feature);
  std::shared_ptr<FilterInst> filter = MakeFilterInst(c.name, feature, output, false);
  // The factory receives just the name, the tensors and one flag, so the box fields are set on the
  // finished instruction.
  filter->anchor_dim = anchor_dim;
  filter->filter_channel_num = cls_dim;
  filter->threshold = static_cast<int32_t>(threshold);  // the low 32 bits
  filter->max_output_num = static_cast<int32_t>(max_box_num);
  // The class channels are taken from channel 0 onwards.
  filter->channel_begin = 0;
  filter->post_process_mode = 0;
  return filter;
}

// "channel_argmax" and "ParsingPostProcessing_Q7": the index, and with keep_score the value, of
// the largest channel.
std::shared_ptr<Inst> ConvertArgmax(const json& nodes, uint32_t node, MxnetTensorTable& table, bool parsing) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.attr;
  if (c.inputs.size() != 1) ReportMxnetInputCount(c.name, text::kSingleFeatureCount, c.inputs.size());
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  // Each operator reads only its own attribute. The parsing form always has one group, and
  // channel_argmax always has class offset 0, whatever the node says.
  const int64_t group_num = parsing ? 1 : ParseMxnetInteger(GetMxnetAttrText(attr, "group_num", "1"));
  // An absent keep_score keeps the score. Any text other than "True" leaves only the index.
  const bool keep_score = ReadExactlyTrue(attr, "keep_score", "True");
  const int64_t class_offset = parsing ? ParseMxnetInteger(GetMxnetAttrText(attr, "class_offset", "0")) : 0;
  if (!IsMxnetPerTensorQuantised(*feature)) {
    // The same condition is a malformed model for the parsing operator but an unsupported one for
    // channel_argmax. The second call is meant for channel_argmax alone, which relies on the
    // report not returning.
    if (parsing) ReportCorruptedMxnetText(text::kParsingVectorQuanti);
    RefuseByRule(SupportRuleId::kMxnetVectorQuantisedArgmax, text::kArgmaxVectorQuanti);
  }
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  InheritMxnetShift(*output, *feature);
  std::shared_ptr<ChannelMaxInst> argmax = MakeChannelMaxInst(c.name, feature, output);
  // With the value kept, the output carries index and score together in one tensor, so no second
  // output is created.
  argmax->return_choice = keep_score ? ChannelMaxInst::INDEX_AND_VALUE : ChannelMaxInst::INDEX_ONLY;
  argmax->class_offset = static_cast<int32_t>(class_offset);
  argmax->group_number = static_cast<uint32_t>(group_num);
  return argmax;
}

}  // namespace

// Takes the shared path without the rule that ties anchor_dim to cls_dim.
std::shared_ptr<Inst> ConvertMxnetFilter(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  return ConvertBoxFilter(nodes, node, table, false);
}

// Takes the shared path with the rule that anchor_dim equals cls_dim plus 4.
std::shared_ptr<Inst> ConvertMxnetDetectionThresh(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  return ConvertBoxFilter(nodes, node, table, true);
}

// Reads group_num and ignores class_offset.
std::shared_ptr<Inst> ConvertMxnetChannelArgmax(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  return ConvertArgmax(nodes, node, table, false);
}

// Reads class_offset and ignores group_num.
std::shared_ptr<Inst> ConvertMxnetParsingPostProcessing(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  return ConvertArgmax(nodes, node, table, true);
}

}  // namespace qxdk
