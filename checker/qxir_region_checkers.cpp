// The march-independent checkers of region, detection, correlation, filter and warping layers.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/qxir_checkers.h"
#include "common/report.h"
#include "qxir/detection_layers.h"

namespace qxdk::checker {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;

// Records "<role> cannot be null" for a null entry; true when the tensor is there.
bool RecordIfNull(const TensorPtr& tensor, const std::string& role, const qxir::Layer& layer,
                  QxirCheckerManager& manager) {
  // The true result is the caller's permission to dereference the tensor. The callers below join
  // the call with && or return on false before they read its shape or data.
  if (tensor != nullptr) return true;
  manager.AddErrorMessage(MakeNullTensorMessage(role), layer.name);
  return false;
}

// The null test, then the rank-4 test, of one tensor entry.
void CheckPresentAnd4D(const TensorPtr& tensor, const std::string& role, const qxir::Layer& layer,
                       QxirCheckerManager& manager) {
  // The && keeps the shape from being read through a null pointer. Nothing is returned, so a
  // caller that goes on to index the dimensions has to test null and rank again itself, as
  // check_per_box does for the rpp layer.
  if (RecordIfNull(tensor, role, layer, manager) && tensor->shape.size() != 4) {
    manager.AddErrorMessage(MakeExpect4DimsMessage(*tensor), layer.name);
  }
}

// The bytes of one data element of an element type code; 0 for a code outside 1 to 16.
size_t ElementWidth(int32_t element_type) {
  switch (element_type) {
    case qxir::Tensor::INT16:
    case qxir::Tensor::UINT16:
      return 2;
    case qxir::Tensor::INT32:
    case qxir::Tensor::UINT32:
    case qxir::Tensor::F32:
      return 4;
    case qxir::Tensor::INT64:
    case qxir::Tensor::UINT64:
    case qxir::Tensor::F64:
      return 8;
    default:
      // The codes without a case of their own that lie between INT8 and UINT4 count as one byte
      // per element, the 4-bit type at the end of the range included. The 0 for other codes must
      // be caught before it is used as a divisor.
      return element_type >= qxir::Tensor::INT8 && element_type <= qxir::Tensor::UINT4 ? 1 : 0;
  }
}

// Records a message when the number of constant elements of `tensor` is not a multiple of `k`
// (k is not 0). A tensor without constant contents passes.
void CheckTensorDataSize(const qxir::Tensor& tensor, uint32_t k, QxirCheckerManager& manager,
                         const qxir::Layer& layer) {
  // The zero width has to be handled before the division below. That case is written to stderr and
  // leaves the manager without a message from this test.
  const size_t width = ElementWidth(tensor.element_type);
  if (width == 0) {
    std::cerr << "unknown qxir tensor element type";
    return;
  }
  // The contents are counted, not the shape. With an F32 tensor, a data size of 96 gives 96 / 4 =
  // 24 elements, which passes for k = 6, while a data size of 80 gives 20 and is reported. Empty
  // data gives 0, and 0 % k is 0, so it passes. The shape only appears in the message.
  const uint64_t count = tensor.data.size() / width;
  if (count % k == 0) return;
  manager.AddErrorMessage(FormatToString(tensor.name, " data size expects to be multiple of ", k, ", but (",
                                         JoinWithCommaAndBlank(tensor.shape), ") provided"),
                          layer.name);
}

// The null test and the two shape tests of one box-list output [num_batch, boxes, 6]; the rank,
// respectively the size of the third dimension, and " provided." follow the two message heads.
void CheckBoxListOutput(const TensorPtr& output, size_t index, const std::string& rank_message,
                        const std::string& dim_message, const qxir::Layer& layer, QxirCheckerManager& manager) {
  if (!RecordIfNull(output, FormatToString("output ", index), layer, manager)) return;
  // The two shape tests are exclusive because shape[2] exists for certain only once the rank is
  // known to be 3. An output therefore gets at most one message here.
  if (output->shape.size() != 3) {
    manager.AddErrorMessage(FormatToString(rank_message, output->shape.size(), " provided."), layer.name);
  } else if (output->shape[2] != 6) {
    manager.AddErrorMessage(FormatToString(dim_message, output->shape[2], " provided."), layer.name);
  }
}

// The size of `tensor`'s dimensions, or empty for a tensor that is not there.
std::string DimsOf(const TensorPtr& tensor) { return tensor == nullptr ? "" : JoinWithComma(tensor->shape); }

}  // namespace

void WarpingQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  // The fixed indexes into the input and output lists below rely on this count test having passed.
  if (!CheckInputOutputNumber(layer, manager, 2, 1)) return;
  const TensorPtr& input1 = layer.input_tensors[0];
  const TensorPtr& input2 = layer.input_tensors[1];
  const TensorPtr& output = layer.output_tensors[0];
  bool present = RecordIfNull(input1, "input 0", layer, manager);
  // The call stands to the left of && so that it runs even when an earlier tensor was null. With
  // the operands swapped, the short circuit would hide the message for the second null tensor. The
  // next line is ordered the same way.
  present = RecordIfNull(input2, "input 1", layer, manager) && present;
  present = RecordIfNull(output, "output 0", layer, manager) && present;
  // The ranks are read through the pointers from here on, so one missing tensor ends the check,
  // after the null entries have been recorded.
  if (!present) return;
  if (input1->shape.size() != 4 || input2->shape.size() != 4 || output->shape.size() != 4) {
    manager.AddErrorMessage(FormatToString("Inputs and output shapes should be 4-dim, but got input1: ", DimsOf(input1),
                                           ", input2: ", DimsOf(input2), ", output: ", DimsOf(output)),
                            layer.name);
  }
}

// Roles are counted from the end of the input list: the last three entries have tests of their own
// and the entries before them must be rank 4. With n = 5, inputs 0 and 1 are tested for rank 4,
// input 2 for a data count divisible by 4, input 3 for the shape [256], and input 4 for a data
// count divisible by 2.
void DppQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  const std::vector<TensorPtr>& inputs = layer.input_tensors;
  const size_t n = inputs.size();
  if (n <= 3) {
    manager.AddErrorMessage(FormatToString("Expect number of inputs: more than 3, but ", n, " provided."), layer.name);
    // Returning here guarantees n >= 4, so that n - 3, n - 2 and n - 1 below cannot wrap around
    // and there is at least one rank-4 input. Too many inputs, in contrast, are recorded without
    // stopping, since the indexes stay valid.
    return;
  }
  if (n > 8) {
    manager.AddErrorMessage(
        FormatToString("Detection post process layer number of inputs cannot exceed 8, but ", n, " provided."),
        layer.name);
  }
  // Written as i + 3 < n rather than i < n - 3, the bound cannot wrap in unsigned arithmetic,
  // whatever n is.
  for (size_t i = 0; i + 3 < n; ++i) CheckPresentAnd4D(inputs[i], FormatToString("input ", i), layer, manager);
  if (RecordIfNull(inputs[n - 3], FormatToString("input ", n - 3), layer, manager)) {
    CheckTensorDataSize(*inputs[n - 3], 4, manager, layer);
  }
  // The shape must be the one-element vector [256]. A shape such as [1, 256] holds as many
  // elements but still compares unequal and is reported.
  if (RecordIfNull(inputs[n - 2], FormatToString("input ", n - 2), layer, manager) &&
      inputs[n - 2]->shape != std::vector<uint32_t>{256}) {
    manager.AddErrorMessage("Exp_table is expected to be single dim of 256, but wrong shape provided.", layer.name);
  }
  // A null last input is accepted without a message, unlike the two entries before it.
  if (inputs[n - 1] != nullptr) CheckTensorDataSize(*inputs[n - 1], 2, manager, layer);

  const auto* dpp = dynamic_cast<const qxir::DetectionPostProcessLayer*>(&layer);
  if (dpp == nullptr) QXDK_INTERNAL_ERROR();
  // Two outputs are expected only when use_special_sort is set and stable_sort is not; the other
  // three combinations expect one. The return on a mismatch below keeps the loop from indexing
  // past the output list.
  const size_t expected = dpp->attr.use_special_sort && !dpp->attr.stable_sort ? 2 : 1;
  const size_t m = layer.output_tensors.size();
  if (m != expected) {
    manager.AddErrorMessage(FormatToString("Expect number of outputs: ", expected, ", but ", m, " provided."),
                            layer.name);
    return;
  }
  for (size_t i = 0; i < expected; ++i) {
    CheckBoxListOutput(layer.output_tensors[i], i,
                       "Output tensor dimension error, expected to be 3 (num_batch, num_bbox, 6), but ",
                       "The output of dpp layer expects dim size of 6 at the third dim, but ", layer, manager);
  }
}

// Input and output checks are independent: a wrong number of inputs skips the input tests but the
// outputs are still examined. Among the inputs, the order matters, because input 0 supplies the
// box count for inputs 1 and 2, and input 1 supplies the class count for input 2.
void RppQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  const std::vector<TensorPtr>& inputs = layer.input_tensors;
  if (inputs.size() != 4) {
    manager.AddErrorMessage(MakeExpectCountMessage(4, inputs.size(), "inputs"), layer.name);
  } else {
    // 0 stands for "not known": a value that an earlier test could not establish switches off
    // the comparisons that use it.
    uint32_t num_batch = 0, num_bbox = 0, num_class = 0;
    if (const TensorPtr& bbox = inputs[0]; bbox != nullptr) {
      const std::vector<uint32_t>& s = bbox->shape;
      if (s.size() != 3) {
        manager.AddErrorMessage(FormatToString("Bbox_tensor shape expects 3 dims, but ", s.size(), " provided."),
                                layer.name);
      } else {
        if (s[2] != 6) {
          manager.AddErrorMessage(
              FormatToString("Bbox_tensor expects the third dim size of 6, but ", s[2], " provided"), layer.name);
        }
        // Both sizes are kept even if the third dimension was wrong, since they can be read from
        // any rank-3 shape. A zero in either makes the product below 0 and so turns off the
        // first-dimension comparisons.
        num_batch = s[0];
        num_bbox = s[1];
        if (num_batch == 0)
          manager.AddErrorMessage("num_batch is expected to be non zero, but 0 provided.", layer.name);
        if (num_bbox == 0) manager.AddErrorMessage("num_bbox is expected to be non zero, but 0 provided.", layer.name);
      }
    }
    // The products are formed in 64 bits: a wrapped 32-bit product could equal the size given.
    const uint64_t boxes = uint64_t{num_batch} * num_bbox;
    // Shared test of the score and delta inputs, both shaped [boxes, 1, 1, x]. For num_batch = 2
    // and num_bbox = 300 the first dimension must be 600. The result is true once the tensor is
    // there with rank 4, even if messages about its sizes were recorded, so true means only that
    // shape[3] can be read.
    const auto check_per_box = [&](const TensorPtr& tensor, const std::string& role, const char* title,
                                   const char* lower, const char* end) {
      CheckPresentAnd4D(tensor, role, layer, manager);
      if (tensor == nullptr || tensor->shape.size() != 4) return false;
      const std::vector<uint32_t>& s = tensor->shape;
      if (s[1] != 1 || s[2] != 1) {
        manager.AddErrorMessage(FormatToString(title, " expects the second and the third dim size of [1, 1], but [",
                                               s[1], ", ", s[2], "] provided."),
                                layer.name);
      }
      if (boxes != 0 && s[0] != boxes) {
        manager.AddErrorMessage(
            FormatToString("The first dim of ", lower, " is expected to equal num_batch*num_bbox = ", num_batch, "*",
                           num_bbox, " = ", boxes, ", but ", s[0], " provided", end),
            layer.name);
      }
      return true;
    };
    if (check_per_box(inputs[1], "input 1", "Bbox_score", "bbox_score", "")) {
      // A score tensor without classes has no background class either: no classes to count.
      const uint32_t classes = inputs[1]->shape[3];
      // One entry of the fourth dimension is the background, so 81 score entries give num_class =
      // 80. Testing for 0 first keeps the unsigned subtraction from wrapping to the largest value,
      // which would pass the non-zero test below.
      num_class = classes == 0 ? 0 : classes - 1;
      if (num_class == 0) manager.AddErrorMessage("num_class is expected to be non zero, but 0 provided.", layer.name);
    }
    // The call comes first in the condition so that input 2 gets its own tests even when the class
    // count is unknown; only the comparison of the fourth dimension is then dropped.
    if (check_per_box(inputs[2], "input 2", "Bbox_deltas", "bbox_deltas", ".") && num_class != 0) {
      // With num_class = 80 the expected size is (80 + 1) * 4 = 324. Widening before the addition
      // and multiplication keeps a very large class count from wrapping to a small size that could
      // match.
      const uint64_t expected = (uint64_t{num_class} + 1) * 4;
      const uint32_t d3 = inputs[2]->shape[3];
      if (d3 != expected) {
        manager.AddErrorMessage(FormatToString("The fourth dim of bbox_deltas is expected to equal (num_class+1)*4 = (",
                                               num_class, "+1)*4 = ", expected, ", but got ", d3, " provided."),
                                layer.name);
      }
    }
    // The last input may be null. When it is there, its constant contents must hold an even number
    // of elements.
    if (inputs[3] != nullptr) CheckTensorDataSize(*inputs[3], 2, manager, layer);
  }

  if (layer.output_tensors.size() != 2) {
    manager.AddErrorMessage(MakeExpectCountMessage(2, layer.output_tensors.size(), "outputs"), layer.name);
    return;
  }
  for (size_t i = 0; i < 2; ++i) {
    CheckBoxListOutput(
        layer.output_tensors[i], i,
        FormatToString("Output", i, " tensor dimension error, expected to be 3 (num_batch, nms_top_n, 6), but "),
        FormatToString("The output", i, " of rpp layer expects dim size of 6 at the third dim, but "), layer, manager);
  }
}

// The last input is tested by its data count and the ones before it for rank 4, so at least two
// inputs are needed. More than six are recorded but still examined one by one, and the output is
// checked whatever happened to the inputs.
void RoiAlignQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  const std::vector<TensorPtr>& inputs = layer.input_tensors;
  const size_t n = inputs.size();
  if (n <= 1) {
    manager.AddErrorMessage(FormatToString("Expect number of inputs: more than 1, but ", n, " provided."), layer.name);
  } else {
    if (n > 6) {
      manager.AddErrorMessage(FormatToString("RoiAlign layer number of inputs cannot exceed 6, but ", n, " provided."),
                              layer.name);
    }
    for (size_t i = 0; i + 1 < n; ++i) CheckPresentAnd4D(inputs[i], FormatToString("input ", i), layer, manager);
    // A null last input passes. Otherwise its constant element count must divide by 6: 12 elements
    // pass and 10 are reported.
    if (inputs[n - 1] != nullptr) CheckTensorDataSize(*inputs[n - 1], 6, manager, layer);
  }
  if (layer.output_tensors.size() != 1) {
    manager.AddErrorMessage(MakeExpectCountMessage(1, layer.output_tensors.size(), "outputs"), layer.name);
    return;
  }
  CheckPresentAnd4D(layer.output_tensors[0], "output 0", layer, manager);
}

void FilterQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  const size_t n = layer.input_tensors.size();
  if (n != 1 && n != 2) {
    manager.AddErrorMessage(FormatToString("Filter should have one input, but got ", n, " inputs"), layer.name);
    return;
  }
  const size_t m = layer.output_tensors.size();
  if (m != 1) {
    manager.AddErrorMessage(FormatToString("Filter should have one output, but got ", m, " outputs"), layer.name);
    return;
  }
  const TensorPtr& input = layer.input_tensors[0];
  const TensorPtr& output = layer.output_tensors[0];
  const bool has_input = RecordIfNull(input, "input 0", layer, manager);
  // has_input was computed beforehand and is tested second, so a null output is recorded even if
  // the input is null as well.
  if (!RecordIfNull(output, "output 0", layer, manager) || !has_input) return;
  if (input->shape.size() != 4 || output->shape.size() != 4) {
    manager.AddErrorMessage(FormatToString("Input and output shapes should be 4-dim, but got input: ", DimsOf(input),
                                           ", output: ", DimsOf(output)),
                            layer.name);
  }
}

void CorrelationQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  const size_t n = layer.input_tensors.size();
  if (n != 2) {
    manager.AddErrorMessage(FormatToString("Correlation layer is expected to have 2 inputs, got ", n), layer.name);
    return;
  }
  const TensorPtr& input1 = layer.input_tensors[0];
  const TensorPtr& input2 = layer.input_tensors[1];
  bool present = RecordIfNull(input1, "input 0", layer, manager);
  // The call precedes present so that a null second input is recorded even after a null first one.
  present = RecordIfNull(input2, "input 1", layer, manager) && present;
  // A missing or null output is not examined: the rank test covers the inputs alone and the
  // message lists no dimensions for it.
  TensorPtr output;
  if (!layer.output_tensors.empty() && RecordIfNull(layer.output_tensors[0], "output 0", layer, manager)) {
    output = layer.output_tensors[0];
  }
  if (!present) return;
  const std::vector<uint32_t>& s1 = input1->shape;
  const std::vector<uint32_t>& s2 = input2->shape;
  // The output joins the rank test only when it is there. DimsOf turns a null output into empty
  // text, so the message can be built without dereferencing it.
  if (s1.size() != 4 || s2.size() != 4 || (output != nullptr && output->shape.size() != 4)) {
    manager.AddErrorMessage(FormatToString("All input shapes should be 4-dim, but got input1: ", DimsOf(input1),
                                           ", input2: ", DimsOf(input2), " output: ", DimsOf(output)),
                            layer.name);
    // After a rank message the comparison still runs on the leading dimensions. For [1, 8] against
    // [1, 16, 4, 4] two dimensions are compared, and 8 against 16 adds the second message.
    if (s1.empty()) return;
  }
  // Only the dimensions that both inputs have are compared.
  const size_t compared = std::min(s1.size(), s2.size());
  for (size_t i = 0; i < compared; ++i) {
    if (s1[i] == s2[i]) continue;
    manager.AddErrorMessage("Input 1 and input 2 should have same shapes, but got different shapes", layer.name);
    // One message covers the layer: the loop stops at the first unequal dimension, so further
    // differences add nothing.
    return;
  }
}

}  // namespace qxdk::checker
