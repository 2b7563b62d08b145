// The ROI converters: ROI align over up to five feature maps, its whole-feature resize mode, and
// the two ROI resize operators, with the pad mode those share.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_messages.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "frontend/mxnet/mxnet_roi_messages.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"

namespace qxdk {

using nlohmann::json;
namespace text = mxnet_roi_text;

namespace {

// Pad values up to this magnitude count as zero.
constexpr float kZeroPadTolerance = 1.1920929e-07f;

// Defaults are given as text and parsed like a value from the model.
int32_t ParseInt32(const json& attr, const std::string& key, const std::string& fallback) {
  return static_cast<int32_t>(ParseMxnetInteger(GetMxnetAttrText(attr, key, fallback)));
}

// "0" and "False" clear the flag; every other text sets it.
bool ReadBilinearLineQuantization(const json& attr) {
  // A model without the attribute reads as "1", so the flag is on by default.
  const std::string t = GetMxnetAttrText(attr, "bilinear_line_quantization", "1");
  return t != "0" && t != "False";
}

// Fraction bits of a resize step from the first stride of `key`: |log2(min(s, 64))| + 2.
int32_t StepBits(const json& attr, const std::string& name, const std::string& key) {
  const std::vector<float> strides = ParseMxnetFloatList(GetMxnetAttrText(attr, key, "[1]"));
  // Has to come before the reads of strides[0], because a list given as empty has no first
  // element. Entries after the first are not used.
  if (strides.empty()) ReportCorruptedMxnetText(text::EmptyStrideList(name, key));
  // log2 of zero or of a negative value has no integer part.
  if (!(strides[0] > 0.0f)) ReportCorruptedMxnetText(text::BadStride(name, key, strides[0]));
  // Strides above 64 count as 64, which limits the result for large strides to 8: 128 becomes 64,
  // log2 is 6, plus 2.
  const float m = std::min(strides[0], 64.0f);
  // Stride 16 gives 4 + 2 = 6. Stride 0.25 gives |-2| + 2 = 4, since the sign of the logarithm is
  // dropped. The cast truncates, so stride 3 gives 1 + 2 = 3.
  return static_cast<int32_t>(std::fabs(std::log2(m))) + 2;
}

// Handles ROI align nodes that have "feature_map_resize_mode" set. Such a node has a single
// feature and no ROIs, so it becomes a RoiResizeInst with zero offset instead of a RoiAlignInst.
std::shared_ptr<Inst> ConvertFeatureMapResize(const json& nodes, const MxnetConverterNode& c, MxnetTensorTable& table) {
  const json& attr = c.attr;
  if (c.inputs.size() != 1) ReportMxnetInputCount(c.name, text::kResizeModeCount, c.inputs.size());
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");

  const std::string align = GetMxnetAttrText(attr, "align_mode", "origin");
  int32_t align_mode = 0;
  if (align == "center") {
    align_mode = 1;
  } else if (align != "origin") {
    ReportCorruptedMxnetText(text::AlignModeOriginCenter(align));
  }
  const HwPair<int32_t> step_bits{StepBits(attr, c.name, "feature_stride_h_list"),
                                  StepBits(attr, c.name, "feature_stride_w_list")};
  const std::string padding = GetMxnetAttrText(attr, "padding_mode", "zero");
  int32_t pad_mode = 0;
  // Three spellings select the same mode. "nearst" is also the spelling in the ROI align table
  // below, so it has to stay accepted.
  if (padding == "border" || padding == "nearest" || padding == "nearst") {
    pad_mode = 1;
  } else if (padding != "zero") {
    ReportCorruptedMxnetText(text::UnknownPaddingMode(c.name, json(padding).dump()));
  }
  // The values match those of ConvertMxnetAlphaResize: 1 with the flag set, 2 without it.
  const int32_t intermediate = ReadBilinearLineQuantization(attr) ? 1 : 2;

  auto resize = std::make_shared<RoiResizeInst>(c.name, feature, output, HwPair<int32_t>{0, 0}, align_mode, step_bits,
                                                pad_mode, intermediate);
  const std::pair<float, float> ratio =
      ParseMxnetFloatPair(GetMxnetAttrText(attr, "feature_map_resize_ratio", "(2, 2)"));
  // Height comes first here: "(2, 3)" gives ratio_h_ 2 and ratio_w_ 3. The "resize_ratio" of
  // AlphaResize puts the width first.
  resize->ratio_h_ = ratio.first;
  resize->ratio_w_ = ratio.second;
  return resize;
}

// "<name>_output" takes the model-input ROI node's "__desc__" as the ROI tensor's description.
void ApplyRoiDescription(const json& nodes, const std::string& name, uint32_t roi_node, const MxnetTensorTable& table) {
  const json& roi = nodes.at(roi_node);
  // The description is optional: without "attr", "__desc__" or a tensor for the node, the function
  // returns and changes nothing.
  if (!MxnetHasKey(roi, "attr") || !MxnetHasKey(roi.at("attr"), "__desc__")) return;
  const std::shared_ptr<Tensor> tensor = GetMxnetNodeFirstTensor(table, roi_node);
  if (tensor == nullptr) return;
  const std::string description = roi.at("attr").at("__desc__").get<std::string>();
  // A NUL character brings a warning, but the text is still stored whole.
  if (description.find('\0') != std::string::npos) MxnetWarnOnce(text::NulInDescription(json(name).dump()));
  // Tested before the assignment, while the old annotation can still be seen.
  if (!tensor->attributes->annotation.empty()) MxnetWarnOnce(text::DescriptionOverwritten(tensor->name));
  tensor->attributes->annotation = description;
}

}  // namespace

// Reads the node either as a whole-feature resize or as a real ROI align. For the latter it
// settles the ROI source, gathers the tensors, fills one RoiAlignAttr from the attributes and
// hands both to MakeRoiAlignInst.
std::shared_ptr<Inst> ConvertMxnetRoiAlign(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.node.at("attr");
  // Must precede the count check below, because the resize mode takes one input and not six.
  if (GetMxnetBoolAttr(attr, "feature_map_resize_mode")) return ConvertFeatureMapResize(nodes, c, table);

  if (c.inputs.size() != 6) ReportCorruptedMxnetText(text::RoiAlignCount(c.inputs.size()));
  RoiAlignAttr record{};
  uint32_t roi_count = 0;
  // Entries 0 to 4 are the feature maps and entry 5 is the ROIs.
  const uint32_t roi_node = c.inputs[5].node;
  // Has to run first: record.roi_source and roi_count are read further down. Fields assigned after
  // this call replace whatever the resolver put there.
  ResolveMxnetRoiSource(record, roi_count, node, nodes, roi_node, table, false);

  // Feature maps that no layer produced are left out; the ROIs stay last.
  std::vector<std::shared_ptr<Tensor>> inputs;
  for (const MxnetInputEntry& entry : c.inputs) {
    // With tensors for three of the five feature maps, `inputs` ends up with four entries, the
    // ROIs last.
    if (std::shared_ptr<Tensor> tensor = GetMxnetNodeFirstTensor(table, entry.node)) inputs.push_back(tensor);
  }
  if (record.roi_source == kMxnetRoiFromModelInput) ApplyRoiDescription(nodes, c.name, roi_node, table);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");

  record.area_index = ParseInt32(attr, "area_index", "-1");
  record.base_image_scale = ParseInt32(attr, "base_image_scale", "224");
  record.clip_box = GetMxnetBoolAttr(attr, "clip_box");
  const std::vector<float> box =
      ParseMxnetFloatList(GetMxnetAttrText(attr, "box_augmentation_params", "[1, 0, 0, 0, 0]"));
  // std::copy does not check its destination, so the length is verified before the five values are
  // written into the record.
  if (box.size() != 5) ReportCorruptedMxnetText(text::BoxParamCount(c.name, box.size()));
  std::copy(box.begin(), box.end(), record.box_augmentation_params.begin());
  const std::vector<int32_t> stride_h = ParseMxnetIntList(GetMxnetAttrText(attr, "feature_stride_h_list", "[1]"));
  // The record is filled for at most five levels. The equality test on the width list then holds
  // it to the same limit, and one level count covers both.
  if (stride_h.size() > 5) ReportCorruptedMxnetText(text::TooManyStridesH(c.name, stride_h.size()));
  const std::vector<int32_t> stride_w = ParseMxnetIntList(GetMxnetAttrText(attr, "feature_stride_w_list", "[1]"));
  if (stride_w.size() != stride_h.size()) {
    ReportCorruptedMxnetText(text::StrideListsDiffer(c.name, stride_w.size(), stride_h.size()));
  }
  record.feature_level_count = static_cast<int32_t>(stride_h.size());
  std::copy(stride_h.begin(), stride_h.end(), record.feature_stride_h.begin());
  std::copy(stride_w.begin(), stride_w.end(), record.feature_stride_w.begin());
  record.num_pooling = ParseInt32(attr, "force_num_pooling", "-1");
  record.max_num_pooling = ParseInt32(attr, "max_num_pooling", "-1");
  record.middle_layer_id = ParseInt32(attr, "middle_layer_id", "0");
  const std::vector<int32_t> shape = ParseMxnetIntList(GetMxnetRequiredAttrText(attr, c.name, "output_shape"));
  // Checked before shape[0] and shape[1] are read. The order of the text is kept, unlike in the
  // FPN resize.
  if (shape.size() != 2) ReportCorruptedMxnetText(text::OutputShapeSize(c.name, shape.size()));
  record.output_shape = {shape[0], shape[1]};
  const std::string padding = GetMxnetAttrText(attr, "padding_mode", "zero");
  // The position in this array is the stored mode: shrink 0, zero 1, nearst 2, border 3.
  // Reordering the names would change the encoding, and ParseMxnetRoiPadMode returns numbers from
  // the same scale.
  static const char* const kPaddingModes[] = {"shrink", "zero", "nearst", "border"};
  const auto* mode = std::find(std::begin(kPaddingModes), std::end(kPaddingModes), padding);
  if (mode == std::end(kPaddingModes)) {
    ReportCorruptedMxnetText(text::UnknownPaddingMode(c.name, json(padding).dump()));
  }
  record.padding_mode = static_cast<int32_t>(mode - std::begin(kPaddingModes));
  const std::string pool = GetMxnetAttrText(attr, "pool_method", "avg");
  // "max" sets 1, and "avg" leaves the field as it is.
  if (pool == "max") {
    record.pool_method = 1;
  } else if (pool != "avg") {
    ReportCorruptedMxnetText(text::UnknownPoolMethod(c.name, json(pool).dump()));
  }
  record.box_augmentation = GetMxnetBoolAttr(attr, "use_box_augmentation");
  record.box_count = static_cast<int32_t>(roi_count);

  std::shared_ptr<RoiAlignInst> align = MakeRoiAlignInst(c.name, inputs, {output}, record);
  // Set on the finished instruction, whereas ConvertRoiResize puts its own flag into the record
  // beforehand.
  align->attr_.light_inter_linear = ReadBilinearLineQuantization(attr);
  return align;
}

namespace {

// The two ROI resize operators differ in their entry order, the box-augmentation attributes and
// the order of the output shape.
std::shared_ptr<Inst> ConvertRoiResize(const json& nodes, uint32_t node, MxnetTensorTable& table, bool fpn) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.node.at("attr");
  const size_t n = c.inputs.size();
  // The plain form needs exactly a feature and its ROIs. The FPN form takes the ROIs and one to
  // five features, hence 2 to 6 entries.
  if (!fpn && n != 2) ReportMxnetInputCount(c.name, text::kAlphaRoiResizeCount, n);
  if (fpn && (n < 2 || n > 6)) ReportMxnetInputCount(c.name, text::kAlphaFpnRoiResizeCount, n);

  RoiAlignAttr record{};
  uint32_t roi_count = 0;
  // The ROIs are entry 0 in the FPN form and entry 1 in the plain one. The count check above makes
  // both indices valid.
  const uint32_t roi_node = c.inputs[fpn ? 0 : 1].node;
  ResolveMxnetRoiSource(record, roi_count, node, nodes, roi_node, table, fpn);

  std::shared_ptr<Tensor> roi = GetMxnetNodeFirstTensor(table, roi_node);
  if (roi == nullptr) ReportCorruptedMxnetText(text::NullRoi(c.name));
  std::vector<std::shared_ptr<Tensor>> inputs;
  // Visits entries 1 to n - 1 for FPN and entry 0 alone otherwise, so the ROI entry is skipped in
  // both forms.
  for (size_t i = fpn ? 1 : 0; i < (fpn ? n : 1); ++i) {
    if (std::shared_ptr<Tensor> tensor = GetMxnetNodeFirstTensor(table, c.inputs[i].node)) inputs.push_back(tensor);
  }
  // Appending the ROIs last gives the same layout as ConvertMxnetRoiAlign, whatever the entry
  // order in the model.
  inputs.push_back(roi);

  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  record.area_index = -1;
  record.base_image_scale = ParseInt32(attr, "base_feat_area", "224");
  record.box_augmentation_params = {1, 0, 0, 0, 0};
  if (fpn) {
    // The FPN form carries its own options in the box-augmentation slots. With "square_rois" true
    // and "rois_scale_ratio" "(1.5, 2)" the array becomes {1, 1, 1.5, 2, 0}.
    record.box_augmentation_params[1] = GetMxnetBoolAttr(attr, "square_rois") ? 1.0f : 0.0f;
    const std::pair<float, float> ratio = ParseMxnetFloatPair(GetMxnetAttrText(attr, "rois_scale_ratio", "(1, 1)"));
    record.box_augmentation_params[2] = ratio.first;
    record.box_augmentation_params[3] = ratio.second;
  }
  // The ROI tensor is the one taken off, so this counts the features that really have a tensor,
  // not the entries in the model.
  record.feature_level_count = static_cast<int32_t>(inputs.size()) - 1;

  const std::vector<float> scales = ParseMxnetFloatList(GetMxnetAttrText(attr, "spatial_scale", "[1]"));
  // Keeps the loop below within the stride arrays, which are written by index.
  if (scales.size() > 5) ReportCorruptedMxnetText(text::TooManySpatialScales(c.name));
  // The low 8 bits; written after the resolver, so it replaces the resolver's step shift.
  record.step_shift = static_cast<uint8_t>(ParseMxnetInteger(GetMxnetAttrText(attr, "step_shift", "8")));
  for (size_t i = 0; i < scales.size(); ++i) {
    // Zero is refused before the division; the message gives the position in the list.
    if (scales[i] == 0.0f) ReportCorruptedMxnetText(text::ZeroSpatialScale(c.name, i));
    // A scale of 0.0625 gives stride 16. A scale of 0.03 gives 33.33, which is cut to 33.
    const float stride = std::trunc(1.0f / scales[i]);
    // Keeps the cast to int32_t defined: a scale of 1e-10 would give 1e10 and is refused. The
    // negated form also catches NaN.
    if (!(std::fabs(stride) < 2147483648.0f)) {
      ReportCorruptedMxnetText(text::SpatialScaleOutOfRange(c.name, i, scales[i]));
    }
    record.feature_stride_h[i] = record.feature_stride_w[i] = static_cast<int32_t>(stride);
  }
  record.num_pooling = 0;  // force_num_pooling
  record.max_num_pooling = -1;
  record.middle_layer_id = ParseInt32(attr, "base_feat_id", "-1");
  const std::vector<int32_t> shape = ParseMxnetIntList(GetMxnetRequiredAttrText(attr, c.name, "out_shape"));
  if (shape.size() != 2) ReportCorruptedMxnetText(text::OutputShapeSize(c.name, shape.size()));
  // For "(7, 14)" the FPN form stores {14, 7} and the plain form {7, 14}.
  record.output_shape = fpn ? std::array<int32_t, 2>{shape[1], shape[0]} : std::array<int32_t, 2>{shape[0], shape[1]};
  record.box_count = static_cast<int32_t>(roi_count);
  record.padding_mode = ParseMxnetRoiPadMode(attr, c.name);
  record.pool_method = 0;
  // Or-ing keeps the other bits of roi_flags as they were.
  if (GetMxnetBoolAttr(attr, "legacy_roi")) record.roi_flags |= RoiAlignAttr::kLegacyRoi;
  record.light_inter_linear = GetMxnetBoolAttr(attr, "light_inter_linear");
  record.is_fpn_roiresize = fpn;
  // No other align mode is accepted here, although the whole-feature resize also takes "center".
  const std::string align = GetMxnetAttrText(attr, "align_mode", "origin");
  if (align != "origin") ReportCorruptedMxnetText(text::AlignModeOrigin(c.name, align));

  std::shared_ptr<RoiAlignInst> inst = MakeRoiAlignInst(c.name, inputs, {output}, record);
  // The FPN mark is set on the instruction's own attributes as well as on the record passed in
  // above.
  if (fpn) inst->attr_.is_fpn_roiresize = 1;
  return inst;
}

}  // namespace

std::shared_ptr<Inst> ConvertMxnetAlphaRoiResize(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  return ConvertRoiResize(nodes, node, table, false);
}

std::shared_ptr<Inst> ConvertMxnetAlphaFpnRoiResize(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  return ConvertRoiResize(nodes, node, table, true);
}

// Returns 1 for constant and 3 for edge, the places of "zero" and "border" in the ROI align table.
// A constant pad must be zero, which is why it can share the "zero" mode.
int32_t ParseMxnetRoiPadMode(const json& attr, const std::string& name) {
  const std::string mode = GetMxnetAttrText(attr, "pad_mode", "edge");
  if (mode == "constant") {
    const float value = ParseMxnetFloat(GetMxnetAttrText(attr, "pad_value", "0"));
    // NaN fails the comparison and is therefore reported as well. The plain resize converter
    // refuses the same case as unsupported; here it counts as a malformed model.
    if (!(std::fabs(value) <= kZeroPadTolerance)) ReportCorruptedMxnetText(text::ConstantPadValue(name, value));
    return 1;
  }
  if (mode == "edge") return 3;
  ReportCorruptedMxnetText(text::UnknownPaddingMode(name, mode));
}

}  // namespace qxdk
