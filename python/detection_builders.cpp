// The correlation, detection post-process and selection constructors.
#include "python/detection_builders.h"

#include <memory>

#include "common/report.h"
#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/tensor_data.h"
#include "qxir/conv_layers.h"
#include "qxir/detection_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using Shape = std::vector<std::uint32_t>;

// The output shape of a correlation whose numbers are checked; `kind` starts every message.
Shape CorrelationShape(const char* kind, const TensorPtr& a, const TensorPtr& b, int k, int d, int s1, int s2, int p,
                       const std::string& layer_name) {
  // Both tensors are dereferenced from here on, so the null tests come first. The messages use the
  // layer name, while the later ones use kind.
  QXPY_CHECK(a != nullptr, layer_name, ": input 0 must not be \"null\"");
  QXPY_CHECK(b != nullptr, layer_name, ": input 1 must not be \"null\"");
  // The whole shapes must agree, batch and channels included. That is why the size computations
  // below read only a.
  QXPY_CHECK(a->shape == b->shape, kind, " 2 inputs shape should be same");
  QXPY_CHECK(a->shape.size() == 4, "Only support 4-dimensional input for ", kind, "Layer!");
  // In 64 bits, so that no setting wraps into a size that looks valid.
  const std::int64_t border = static_cast<std::int64_t>(d) + (k - 1) / 2;
  // With height 64, k 3, d 4, p 4 and s1 2, border is 4 + 1 = 5 and the result is (64 + 8 - 10) /
  // 2 = 31. The division drops the remainder and needs s1 to be nonzero, which MakeCorrelation has
  // checked before the call.
  const std::int64_t ho = (static_cast<std::int64_t>(a->shape[1]) + 2 * static_cast<std::int64_t>(p) - 2 * border) / s1;
  const std::int64_t wo = (static_cast<std::int64_t>(a->shape[2]) + 2 * static_cast<std::int64_t>(p) - 2 * border) / s1;
  // Displacements are counted in steps of s2 on both sides of zero, plus zero itself. With d 5 and
  // s2 2, d / s2 drops to 2 and side is 5, so the output has 25 channels.
  const std::int64_t side = 2 * static_cast<std::int64_t>(d / s2) + 1;
  // The lower bound refuses negative sizes and also those that the division cut to 0, such as a
  // remaining height of 1 with s1 2. The upper bound keeps the later cast to 32 bits exact.
  QXPY_CHECK(ho >= 1 && ho <= 0xffffffff, kind, " infer shape error (h-dim)");
  QXPY_CHECK(wo >= 1 && wo <= 0xffffffff, kind, " infer shape error (w-dim)");
  QXPY_CHECK(side <= 0xffff, kind, " infer shape error (c-dim)");  // 65537 squared leaves 32 bits
  // Batch is taken over from the input. The channel count of the input doesn't appear in the
  // result: the last dimension is side squared, one channel for each pair of displacements.
  return {a->shape[0], static_cast<std::uint32_t>(ho), static_cast<std::uint32_t>(wo),
          static_cast<std::uint32_t>(side * side)};
}

// Shared by both correlation builders. Kind must be constructible from a name, an input list and
// an output list, and must have the six fields set below. The layer is returned without being
// registered, so that a caller can fill in fields of its own kind first and then call
// RegisterLayerInContext itself.
template <class Kind>
std::shared_ptr<Kind> MakeCorrelation(const char* kind, const std::string& input1, const std::string& input2,
                                      const std::string& layer_name, int k, int d, int s1, int s2, int p,
                                      bool is_multiply, const std::string& output_type, const std::string& output) {
  // The numbers are checked before the lookups, so an unknown name is not reported for them.
  QXPY_CHECK(k >= 1, kind, " kernel_size should greater than 0");
  QXPY_CHECK(d >= 0, kind, " max_displacement should greater than or equal to 0");
  QXPY_CHECK(s1 >= 1, kind, " stride1 should greater than 0");
  QXPY_CHECK(s2 >= 1, kind, " stride2 should greater than 0");
  QXPY_CHECK(p >= 0, kind, " pad_size should greater than or equal to 0");
  // A lookup may give null, which isn't tested here but at the start of CorrelationShape. That
  // call must therefore come before any use of a or b.
  const TensorPtr a = LookupTensorByName(input1);
  const TensorPtr b = LookupTensorByName(input2);
  const Shape shape = CorrelationShape(kind, a, b, k, d, s1, s2, p, layer_name);
  // The output is requested only after the shape has passed its checks, so settings that give no
  // valid size are refused before this tensor is made.
  const TensorPtr out = GetOrCreateTensor(output, shape, ElementTypeFromName(output_type));
  auto layer = std::make_shared<Kind>(layer_name, std::vector<TensorPtr>{a, b}, std::vector<TensorPtr>{out});
  // The range checks at the top make k, s1 and s2 at least 1 and d and p at least 0, so these
  // casts to unsigned keep every value as given.
  layer->kernel_size = static_cast<std::uint32_t>(k);
  layer->max_displacement = static_cast<std::uint32_t>(d);
  layer->stride1 = static_cast<std::uint32_t>(s1);
  layer->stride2 = static_cast<std::uint32_t>(s2);
  layer->pad_size = static_cast<std::uint32_t>(p);
  layer->is_multiply = is_multiply;
  return layer;
}

// A two-dimensional image-info tensor [a, b] becomes [a, 1, 1, b] in place.
void ReshapeImageInfo(const TensorPtr& info) {
  // This edits the shared tensor itself, so everyone holding it sees the new shape: [2, 3] becomes
  // [2, 1, 1, 3]. Any other rank is left alone, which makes a second call on the same tensor
  // harmless.
  if (info->shape.size() == 2) info->shape = {info->shape[0], 1, 1, info->shape[1]};
}

// The caller must do its arithmetic in 64 bits before passing the value; a product already wrapped
// in 32 bits would go through unnoticed. 4294967295 is the largest value accepted.
std::uint32_t Checked32(std::uint64_t value) {
  QXPY_CHECK(value <= 0xffffffffu, "math overflow detected");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string CreateCorrelationLayer(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                   int kernel_size, int max_displacement, int stride1, int stride2, int pad_size,
                                   bool is_multiply, const std::string& output_type, const std::string& output) {
  // The returned code isn't used, because MakeCorrelation derives the type again from the same
  // string. The call has to stay in this function rather than in the shared template, since
  // __func__ supplies the name of the builder that was called.
  ElementTypeArgument(__func__, "output_type", output_type);
  auto layer =
      MakeCorrelation<qxir::Correlation>("Correlation", input1, input2, layer_name, kernel_size, max_displacement,
                                         stride1, stride2, pad_size, is_multiply, output_type, output);
  RegisterLayerInContext(layer);
  return layer->output_tensors[0]->name;
}

// Builds on the same template as CreateCorrelationLayer, then adds the scaling parameters. These
// have no influence on the output shape.
std::string CreateSCorrelationLayer(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                    int kernel_size, int max_displacement, int stride1, int stride2, int pad_size,
                                    bool is_multiply, const std::string& output_type, const std::string& output,
                                    std::uint32_t inter_right_shift, const std::vector<std::int32_t>& accu_right_shift,
                                    const std::vector<std::int32_t>& output_scale,
                                    const std::vector<std::int32_t>& output_right_shift) {
  ElementTypeArgument(__func__, "output_type", output_type);
  auto layer =
      MakeCorrelation<qxir::SCorrelation>("SCorrelation", input1, input2, layer_name, kernel_size, max_displacement,
                                          stride1, stride2, pad_size, is_multiply, output_type, output);
  // The extra fields are filled between construction and registration, so the context receives a
  // complete layer. The two shift lists pass through NarrowShifts, while output_scale keeps its
  // 32-bit values.
  layer->inter_right_shift = inter_right_shift;
  layer->accu_right_shift = NarrowShifts(accu_right_shift);
  layer->output_scale = output_scale;
  layer->output_right_shift = NarrowShifts(output_right_shift);
  RegisterLayerInContext(layer);
  return layer->output_tensors[0]->name;
}

// The layer's inputs have a fixed order: the features, the anchor table, the exponent table and
// last the image info or null. With three features that makes six entries, the tables at positions
// 3 and 4.
std::string CreateDetectionPostProcessLayer(
    const std::vector<std::string>& features, const std::string& layer_name, const std::string& anchor_table,
    const std::string& exp_table, const std::string& image_info, const std::vector<std::int32_t>& anchor_values,
    const std::vector<std::int32_t>& exp_values, const std::vector<std::int32_t>& num_anchors,
    const std::vector<std::int32_t>& class_num_list, const std::vector<std::int32_t>& score_shift,
    const std::vector<std::int32_t>& h_block_sizes, const std::vector<std::int32_t>& w_block_sizes,
    const std::vector<std::int32_t>& class_offset_list, const std::vector<std::int32_t>& anchor_start_addr,
    const std::vector<std::int32_t>& feature_stride_h, const std::vector<std::int32_t>& feature_stride_w,
    bool use_clipping, bool image_size_fixed, bool stable_sort, std::int32_t image_h, std::int32_t image_w,
    std::int32_t exp_table_shift, std::int32_t box_filter_threshold, std::int32_t initial_seed,
    std::int32_t nms_threshold, std::int32_t nms_margin, std::int32_t nms_output_bbox_num, const std::string& output) {
  // Anchors come as a flat list with four numbers each, so 12 values give a table of 3 rows. An
  // incomplete last row is refused, as the division by 4 further down would drop it silently.
  QXPY_CHECK(anchor_values.size() % 4 == 0, "");
  qxdk::DetectionPostProcessAttr attr;
  attr.nms_threshold = nms_threshold;
  attr.nms_output_bbox_num = nms_output_bbox_num;
  attr.nms_margin = nms_margin;
  // Only the first element is used; further entries in score_shift have no effect.
  attr.score_shift = score_shift.at(0);  // an empty list is an index error
  attr.box_filter_threshold = box_filter_threshold;
  attr.image_h = image_h;
  attr.image_w = image_w;
  attr.initial_seed = initial_seed;
  // The single flag from the caller is repeated once for each feature, as the attribute holds a
  // list.
  attr.use_clipping_list.assign(features.size(), use_clipping ? 1 : 0);
  attr.anchor_start_addr = anchor_start_addr;
  attr.class_num_list = class_num_list;
  attr.class_offset_list = class_offset_list;
  attr.feature_stride_h = feature_stride_h;
  attr.feature_stride_w = feature_stride_w;
  attr.num_anchors = num_anchors;
  attr.__h_block_size_list__ = h_block_sizes;
  attr.__w_block_size_list__ = w_block_sizes;
  attr.stable_sort = stable_sort;
  attr.image_size_fixed = image_size_fixed;

  std::vector<TensorPtr> inputs;
  for (const auto& name : features) inputs.push_back(LookupTensorByName(name));
  // The first feature gives the batch of the output.
  if (!inputs.empty()) {
    // The output shape below dereferences the first feature and reads its dimension 0, so it must
    // exist and have at least one dimension.
    QXPY_CHECK(inputs[0] != nullptr, layer_name, ": input 0 must not be \"null\"");
    QXPY_CHECK(!inputs[0]->shape.empty(), layer_name, ": input 0 has no dimensions");
  }
  const auto anchors = static_cast<std::uint32_t>(anchor_values.size() / 4);
  inputs.push_back(GetOrCreateLiteralTensor(anchor_table, {anchors, 4}, qxir::Tensor::INT32, true, anchor_values));
  const TensorPtr exp = GetOrCreateLiteralTensor(exp_table, {static_cast<std::uint32_t>(exp_values.size())},
                                                 qxir::Tensor::INT32, true, exp_values);
  // The shift travels on the table's tensor and not in attr. It replaces whatever shift list that
  // tensor had.
  exp->shift = {exp_table_shift};
  inputs.push_back(exp);
  if (image_size_fixed) {
    // Null keeps the image-info position occupied, so the input count is the same whether or not
    // the image size is fixed.
    inputs.push_back(nullptr);
  } else {
    // At this point inputs.size() equals the position the tensor is about to take, for example 5
    // with three features, so a failed lookup can be reported with the right input number.
    const TensorPtr info = LookupRequiredInput(image_info, layer_name, inputs.size());
    ReshapeImageInfo(info);
    inputs.push_back(info);
  }
  // The shape is batch, number of kept boxes and 6 values per box. This has to come before the
  // layer is made, because inputs is moved from there and inputs[0] can't be read afterwards.
  const TensorPtr out = GetOrCreateTensor(
      output, {inputs[0]->shape[0], static_cast<std::uint32_t>(nms_output_bbox_num), 6}, qxir::Tensor::INT32);
  auto layer = std::make_shared<qxir::DetectionPostProcessLayer>(layer_name, std::move(inputs),
                                                                 std::vector<TensorPtr>{out}, std::move(attr));
  RegisterLayerInContext(layer);
  return out->name;
}

std::vector<std::string> CreateRcnnPostPorcessLayer(const std::string& layer_name, const std::string& boxes,
                                                    const std::string& scores, const std::string& deltas,
                                                    const std::string& image_info, std::uint32_t original_img_h,
                                                    std::uint32_t original_img_w, float nms_threshold,
                                                    std::uint32_t class_number, std::uint32_t nms_top_n,
                                                    float score_threshold, const std::vector<float>& bbox_delta_mean,
                                                    const std::vector<float>& bbox_delta_std, bool image_size_fixed,
                                                    const std::string& output0, const std::string& output1) {
  // The boxes must already exist, because the sizes of the scores and deltas are derived from
  // their shape.
  const TensorPtr box = LookupRequiredInput(boxes, layer_name, 0);
  if (box->shape.size() != 3) {
    qxdk::ReportErrorAndExit("rcnn post process input bbox tensor shape rank should be 3, but get ", box->shape.size());
  }
  // R, C and 4 C in 64 bits: a count past 32 bits is refused instead of wrapping.
  const std::uint32_t rois = Checked32(static_cast<std::uint64_t>(box->shape[0]) * box->shape[1]);
  // One class more than class_number is counted. Boxes of shape [2, 100, 6] with class_number 20
  // give 200 rois, 21 classes and 84 delta channels. A class_number of 4294967295 is refused here
  // because the sum needs 33 bits.
  const std::uint32_t classes = Checked32(static_cast<std::uint64_t>(class_number) + 1);
  const std::uint32_t delta_channels = Checked32(4 * static_cast<std::uint64_t>(classes));
  // Unlike the boxes, scores and deltas go through GetOrCreateTensor with a derived shape. Batch
  // and boxes per batch are merged into dimension 0, so both have one row for each roi.
  std::vector<TensorPtr> inputs{box, GetOrCreateTensor(scores, {rois, 1, 1, classes}, qxir::Tensor::F32),
                                GetOrCreateTensor(deltas, {rois, 1, 1, delta_channels}, qxir::Tensor::F32)};
  if (image_size_fixed) {
    // As in the detection builder, null holds the place of the image info, here always at position
    // 3.
    inputs.push_back(nullptr);
  } else {
    const TensorPtr info = LookupRequiredInput(image_info, layer_name, 3);
    ReshapeImageInfo(info);
    inputs.push_back(info);
  }
  // The outputs go back to the batch of the boxes instead of the merged roi count, with nms_top_n
  // rows for each batch entry. Both share this shape and differ in element type: INT16 first, F32
  // second, which is also the order of the returned names.
  const Shape out_shape{box->shape[0], nms_top_n, 6};
  const TensorPtr out0 = GetOrCreateTensor(output0, out_shape, qxir::Tensor::INT16);
  const TensorPtr out1 = GetOrCreateTensor(output1, out_shape, qxir::Tensor::F32);
  qxir::RcnnPostProcessAttr attr;
  attr.original_img_h = original_img_h;
  attr.original_img_w = original_img_w;
  attr.nms_threshold = nms_threshold;
  attr.class_number = class_number;
  attr.nms_top_n = nms_top_n;
  attr.score_threshold = score_threshold;
  attr.bbox_delta_mean = bbox_delta_mean;
  attr.bbox_delta_std = bbox_delta_std;
  attr.image_size_fixed = image_size_fixed;
  auto layer = std::make_shared<qxir::RcnnPostProcessLayer>(layer_name, std::move(inputs),
                                                            std::vector<TensorPtr>{out0, out1}, std::move(attr));
  RegisterLayerInContext(layer);
  return {out0->name, out1->name};
}

std::string CreateFilterLayer(const std::vector<std::string>& inputs, const std::string& layer_name,
                              std::int32_t anchor_num, std::int32_t threshold, std::uint32_t max_box_num,
                              std::uint32_t start_channel, std::uint32_t end_channel, const std::string& mode,
                              const std::string& output) {
  // With a single input, front and back below are the same tensor. With two, the last one
  // determines the output shape, while the first one determines the output type and the size per
  // anchor.
  QXPY_CHECK(inputs.size() == 1 || inputs.size() == 2, "");
  // Must come before the modulo and the division by anchors, which need a nonzero divisor.
  CheckPositiveCount(__func__, "anchor_num", anchor_num);
  std::vector<TensorPtr> tensors;
  for (std::size_t i = 0; i < inputs.size(); ++i) tensors.push_back(LookupRequiredInput(inputs[i], layer_name, i));
  const TensorPtr& last = tensors.back();
  QXPY_CHECK(last->element_type == qxir::Tensor::INT8 || last->element_type == qxir::Tensor::INT16, "");
  Shape shape = last->shape;
  QXPY_CHECK(shape.size() == 4, "Only support 4-dimensional output for FilterLayer");
  // The last dimension grows by 8 elements for INT8 and by 4 for INT16, which is 8 bytes either
  // way. An INT8 input with 24 channels gives 32, an INT16 one gives 28. The element type check
  // above leaves just these two cases.
  shape[3] += last->element_type == qxir::Tensor::INT8 ? 8 : 4;
  const TensorPtr& first = tensors.front();
  QXPY_CHECK(!first->shape.empty(), layer_name, ": input 0 has no dimensions");
  const auto anchors = static_cast<std::uint32_t>(anchor_num);
  // The channels must split evenly among the anchors: 255 channels with 3 anchors give an
  // anchor_dim of 85, while 256 would be refused.
  QXPY_CHECK(first->shape.back() % anchors == 0, "(input->shape.back() % static_cast<uint32_t>(anchor_num)) == 0");
  // The mode is read before the output is made, so that a refused call leaves nothing behind.
  qxir::FilterLayer::post_process_mode_t post_process_mode = qxir::FilterLayer::NONE;
  // The comparison is exact and case-sensitive. "none" matches no assignment and keeps the initial
  // NONE; any other unknown string is reported.
  if (mode == "densebox") {
    post_process_mode = qxir::FilterLayer::DENSEBOX;
  } else if (mode == "yolov3") {
    post_process_mode = qxir::FilterLayer::YOLOV3;
  } else if (mode == "ssd") {
    post_process_mode = qxir::FilterLayer::SSD;
  } else if (mode != "none") {
    qxdk::ReportErrorAndExit("unsupported postprocess mode ", mode);
  }
  const TensorPtr out = GetOrCreateTensor(output, shape, first->element_type);
  // tensors is copied and not moved, because first refers to an element of it and is read again
  // for anchor_dim.
  auto layer = std::make_shared<qxir::FilterLayer>(layer_name, tensors, std::vector<TensorPtr>{out});
  layer->anchor_dim = static_cast<std::int32_t>(first->shape.back() / anchors);
  layer->threshold = threshold;
  layer->max_box_num = max_box_num;
  layer->start_channel = start_channel;
  layer->end_channel = end_channel;
  layer->post_process_mode = post_process_mode;
  RegisterLayerInContext(layer);
  return out->name;
}

std::vector<std::string> CreateTopKElementsLayer(const std::string& input, const std::string& layer_name,
                                                 std::uint32_t k, std::uint32_t dim, bool largest, bool sorted,
                                                 bool index, const std::string& index_type, const std::string& output) {
  CheckPositiveCount(__func__, "k", k);
  // Here the returned code is kept, as it becomes the element type of the index tensor.
  const std::int32_t index_code = ElementTypeArgument(__func__, "index_type", index_type);
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  Shape shape = in->shape;
  // Has to precede every shape[dim] below, which would otherwise read past the end of the vector.
  if (dim >= shape.size()) {
    qxdk::ReportErrorAndExit(layer_name, ": The given dim should less than the size of the input shape");
  }
  // k may equal the size of the dimension, in which case the output keeps the input's shape.
  if (k > shape[dim])
    qxdk::ReportErrorAndExit(layer_name, ": The given k should less than the size in dimension ", dim);
  // Only the chosen dimension changes: [1, 32, 32, 100] with dim 3 and k 5 becomes [1, 32, 32, 5].
  // Values and indices share this shape.
  shape[dim] = k;
  const TensorPtr values = GetOrCreateTensor(output, shape, in->element_type);
  // The index tensor is requested even when index is false, so the layer has two outputs in both
  // cases and the name "index_" plus the output name is taken.
  const TensorPtr indices = GetOrCreateTensor("index_" + output, shape, index_code);
  auto layer = std::make_shared<qxir::TopKElementsLayer>(layer_name, std::vector<TensorPtr>{in},
                                                         std::vector<TensorPtr>{values, indices});
  layer->k = k;
  layer->dim = dim;
  layer->largest = largest;
  layer->sorted = sorted;
  layer->index = index;
  RegisterLayerInContext(layer);
  // The flag shortens only the returned list. The index tensor remains an output of the layer.
  if (!index) return {values->name};
  return {values->name, indices->name};
}

std::string CreateChannelMax(const std::string& input, const std::string& layer_name, bool keep_score, bool keep_index,
                             bool run_length_encoding, std::int32_t class_offset, std::int32_t group_number,
                             const std::string& output) {
  // With neither kept there would be nothing to output, and the channel count below would still
  // come out as one per group.
  QXPY_CHECK(keep_score || keep_index, "need keep index or score or both");
  CheckPositiveCount(__func__, "group_number", group_number);
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  Shape shape = in->shape;
  // A positive group number times 2 stays within 32 bits.
  shape.at(3) = static_cast<std::uint32_t>(group_number) * (keep_score && keep_index ? 2 : 1);  // index error below 4-D
  // Dimension 3 now holds one channel per group, or two when score and index are both kept: 4
  // groups give 4 or 8 channels. The other dimensions and the element type come from the input, so
  // indices are stored in the input's type too.
  const TensorPtr out = GetOrCreateTensor(output, shape, in->element_type);
  auto layer =
      std::make_shared<qxir::ChannelMaxLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  layer->keep_score = keep_score;
  layer->run_length_encoding = run_length_encoding;
  layer->class_offset = class_offset;
  layer->group_number = group_number;
  layer->keep_index = keep_index;
  RegisterLayerInContext(layer);
  return out->name;
}

}  // namespace qxir_helper
