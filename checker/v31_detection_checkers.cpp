// The second-generation detection post-process checkers: the box stage of two-stage detectors
// (RCNN post-process) and of one-stage detectors (detection post-process).
#include <cstdint>
#include <string>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/layer_access.h"
#include "checker/v31_checkers.h"
#include "checker/v31_feature.h"
#include "common/report.h"
#include "qxir/detection_layers.h"

namespace qxdk::checker {

namespace {

// Records "<word> (<name>) ElementType CHECK failed: <type> == <required>" unless the tensor's
// element type is `required`.
void CheckTypeIs(const qxir::Tensor& tensor, const char* word, const char* required, const qxir::Layer& layer,
                 V31CheckerManager& manager) {
  // No comparison is made here: the call runs for every tensor, and whether the two names differ
  // is settled by the message helper and the manager. A new caller therefore needs no test of its
  // own first.
  manager.AddErrorMessage(MakeStringEqualMessage(qxir::ElementTypeName(tensor.element_type), required,
                                                 std::string(word) + " (" + tensor.name + ") ElementType"),
                          layer.name);
}

// The element type of `tensor` is one of `allowed` (by name).
void CheckTypeIsOneOf(const qxir::Tensor& tensor, const char* word, const std::vector<std::string>& allowed,
                      const qxir::Layer& layer, V31CheckerManager& manager) {
  CheckIsOneOf(std::string(qxir::ElementTypeName(tensor.element_type)), allowed,
               std::string(word) + " (" + tensor.name + ") ElementType", layer, manager);
}

}  // namespace

// Runs in two stages. Tensor counts, presence and ranks come first and each ends the check on
// failure, because the later code indexes into the lists and shapes. The type and dimension tests
// after them only record messages and carry on, so one run can report several problems of the same
// layer.
void RcnnPostProcessV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  // The optional image information still needs its slot: a layer without it carries a null fourth
  // entry, not a list of three. That keeps the read of input 3 further down inside the list.
  if (!CheckInputOutputNumber(layer, manager, 4, 2)) return;
  // The image information (input 3) is optional; every other tensor is needed.
  if (!CheckTensorsPresent(layer, manager, 3, 2)) return;
  // These references may be bound only after the presence check, since each one dereferences a
  // tensor pointer.
  const qxir::Tensor& boxes = *layer.input_tensors[0];
  const qxir::Tensor& scores = *layer.input_tensors[1];
  const qxir::Tensor& deltas = *layer.input_tensors[2];
  const qxir::Tensor& out0 = *layer.output_tensors[0];
  const qxir::Tensor& out1 = *layer.output_tensors[1];
  // The ranks must be settled before any dimension is read: the tests below index up to shape[2]
  // without looking at the length again. Returning here is what keeps those reads in bounds.
  if (boxes.shape.size() != 3 || scores.shape.size() != 4 || deltas.shape.size() != 4 || out0.shape.size() != 3 ||
      out1.shape.size() != 3) {
    manager.AddErrorMessage(
        FormatToString(layer.name,
                       "layer, the shape of bbox_tensor should be 3, the shape of bbox_score should be 4, the shape "
                       "of bbox_deltas should be 4, and the shape of out0 should be 3, the shape out out1should be 3, "
                       "but the shape of bbox_tensor is ",
                       boxes.shape.size(), " the shape of bbox_score is ", scores.shape.size(),
                       " the shape of bbox_deltas is ", deltas.shape.size(), " the shape of out0 is ",
                       out0.shape.size(), " the shape of out1 is ", out1.shape.size()),
        layer.name);
    return;
  }
  CheckTypeIs(boxes, "bbox_tensor", "int32", layer, manager);
  CheckTypeIsOneOf(scores, "output", {"int32", "f32"}, layer, manager);
  CheckTypeIsOneOf(deltas, "output", {"int32", "f32"}, layer, manager);
  CheckTypeIs(out0, "out0", "int16", layer, manager);
  CheckTypeIs(out1, "out1", "f32", layer, manager);
  // Only the innermost dimension is fixed: [2, 300, 6] passes and [2, 300, 5] is reported. The
  // batch and box counts are free here.
  if (boxes.shape[2] != 6) {
    manager.AddErrorMessage(
        "bbox_tensor shape should [batch_num, box_num, 6], but " + ShapeToString(boxes.shape) + " provided.",
        layer.name);
  }
  // Just the two middle dimensions are tested. The outer and inner sizes named in the message
  // describe the expected layout and are not compared with the boxes or with the deltas.
  if (scores.shape[1] != 1 || scores.shape[2] != 1) {
    manager.AddErrorMessage("bbox_score shape should [batch_num*bbox_num, 1, 1, class_num+1], but " +
                                ShapeToString(scores.shape) + " provided.",
                            layer.name);
  }
  if (deltas.shape[1] != 1 || deltas.shape[2] != 1) {
    manager.AddErrorMessage("bbox_deltas shape should [batch_num*bbox_num, 1, 1, (class_num+1)*4], but " +
                                ShapeToString(deltas.shape) + " provided.",
                            layer.name);
  }
  // A null entry means the layer has no image information, which is valid, so the whole block is
  // skipped without a message.
  if (const auto& image_info = layer.input_tensors[3]; image_info != nullptr) {
    const std::vector<uint32_t>& shape = image_info->shape;
    if (shape.size() != 4) {
      manager.AddErrorMessage(
          FormatToString(layer.name, "layer the shape of im_info should be 4, but the shape is", shape.size()),
          layer.name);
    } else {
      // Reached only with four dimensions, so the reads of shape[1] to shape[3] below are in
      // bounds. The outermost size N is left free.
      CheckTypeIs(*image_info, "im_info", "int32", layer, manager);
      if (shape[1] != 1 || shape[2] != 1 || shape[3] != 2) {
        manager.AddErrorMessage("im_info shape should [N, 1, 1 ,2], but " + ShapeToString(shape) + " provided.",
                                layer.name);
      }
    }
  }
  if (out0.shape[2] != 6) {
    manager.AddErrorMessage(
        "out0 shape should [batch_num, nms_top_n, 6], but " + ShapeToString(out0.shape) + " provided.", layer.name);
  }
  // The vector comparison covers every dimension, so together with the test above it also requires
  // out1 to have an innermost size of 6.
  if (out0.shape != out1.shape) manager.AddErrorMessage("out0 and out1 shape have the same shape", layer.name);
}

// The number of feature maps is not stored but derived from the input count, and the positions of
// the tables behind them follow from it. As in the checker above, failures that would make later
// reads invalid return early, while the others accumulate.
void DetectioPostProcessV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& post_process = LayerAs<qxir::DetectionPostProcessLayer>(layer);
  const size_t inputs = layer.input_tensors.size();
  // Three slots are reserved behind the feature maps, so 4 inputs mean one map and 8 mean five.
  // The lower bound also keeps the unsigned subtraction below from wrapping.
  if (inputs < 4 || inputs > 8) {
    manager.AddErrorMessage(FormatToString("Feature number CHECK failed: ", static_cast<uint32_t>(inputs) - 3,
                                           " not in the range of [1, 5]"),
                            layer.name);
    return;
  }
  // Feature maps, then the anchor table, the exponent table and the optional image information.
  const size_t features = inputs - 3;
  // The two tables directly behind the maps are required too, hence the 2. Outputs are left out
  // with 0 because they are tested separately further down.
  if (!CheckTensorsPresent(layer, manager, features + 2, 0)) return;
  for (size_t i = 0; i < features; ++i) {
    // The result is deliberately unused, so a bad map does not hide problems in the next one.
    // Lowest and highest rank are both 4, matching the four entries of the maximum shape.
    CheckV31Feature(*layer.input_tensors[i], layer, manager, {qxir::Tensor::INT8}, kV31MaxShapeNhwc, true, 4, 4);
  }
  // With 6 inputs there are 3 maps at positions 0 to 2, the anchors at 3, the exponents at 4 and
  // the image information at 5.
  const qxir::Tensor& anchors = *layer.input_tensors[features];
  const qxir::Tensor& exponents = *layer.input_tensors[features + 1];
  // Both tables are indexed by dimension below, the anchors up to shape[1] and the exponents at
  // shape[0], so a wrong rank has to end the check.
  if (anchors.shape.size() != 2 || exponents.shape.size() != 1) {
    manager.AddErrorMessage(
        FormatToString(layer.name,
                       " layer, the shape of anchor table should be 2-dimensional or can be divided by 4, and the "
                       "shape of exp table should be 1, the shape of anchor table is ",
                       anchors.shape.size(), " the shape of exp table is ", exponents.shape.size()),
        layer.name);
    return;
  }
  CheckTypeIs(anchors, "anchor_table", "int32", layer, manager);
  CheckTypeIs(exponents, "exp_table", "int32", layer, manager);
  // Four values per anchor; the product's remainder by 4 is the same in 32 bits as in full.
  if ((anchors.shape[0] * anchors.shape[1]) % 4 != 0) {
    // Only the product counts: 6x2 gives 12 and passes although neither size is a multiple of 4,
    // while 3x6 gives 18 and is reported.
    manager.AddErrorMessage(FormatToString("anchor_table size should be Multiple of 4, but ", anchors.shape[0], "x",
                                           anchors.shape[1], " provided."),
                            layer.name);
  }
  if (exponents.shape[0] != 256) {
    manager.AddErrorMessage(FormatToString("exp_table shape should 256, but ", exponents.shape[0], " provided."),
                            layer.name);
  }
  // Position features + 2 equals the input count minus 1, the last entry, so the read is in bounds
  // for every accepted count.
  if (const auto& image_info = layer.input_tensors[features + 2]; image_info != nullptr) {
    const std::vector<uint32_t>& shape = image_info->shape;
    if (shape.size() != 4) {
      manager.AddErrorMessage(
          FormatToString(layer.name, "layer the shape of im_info should be 4, but the shape of im_info is",
                         shape.size()),
          layer.name);
    } else {
      CheckTypeIs(*image_info, "im_info", "int32", layer, manager);
      if (shape[1] != 1 || shape[2] != 1 || shape[3] != 2) {
        manager.AddErrorMessage("im_info shape should Nx1x1x2, but " + ShapeToString(shape) + " provided.", layer.name);
      }
    }
  }
  // The box list is read here first; a layer without it has nothing more to test.
  if (layer.output_tensors.empty()) {
    manager.AddErrorMessage(MakeExpectCountMessage(1, 0, "outputs"), layer.name);
    return;
  }
  // Just the first output is required to be present, as it is the one dereferenced next.
  if (!CheckTensorsPresent(layer, manager, 0, 1)) return;
  const qxir::Tensor& output = *layer.output_tensors[0];
  // Calling back() on an empty shape is undefined, so an output without dimensions counts as width
  // 0 and fails the test below. The rank itself is not tested.
  const uint32_t box_width = output.shape.empty() ? 0 : output.shape.back();
  if (box_width != 6) {
    manager.AddErrorMessage(
        FormatToString("output shape should [batch_num, box_num, 6], but ", box_width, " provided."), layer.name);
  }
  CheckTypeIsOneOf(output, "output", {"int16", "int32"}, layer, manager);
  if (!post_process.attr.stable_sort) {
    manager.AddErrorMessage("In Detection Post Process layer, V31 only support stable sort.", layer.name);
  }
}

}  // namespace qxdk::checker
