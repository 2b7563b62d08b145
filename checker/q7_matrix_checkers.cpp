// The first-generation matrix-product, element-wise and split checkers.
#include <type_traits>

#include "checker/checker_helpers.h"
#include "checker/layer_access.h"
#include "checker/q7_checkers.h"
#include "common/report.h"
#include "qxir/matrix_layers.h"

namespace qxdk::checker {

namespace {

using qxir::Layer;
using qxir::Tensor;

// A feature wider than this must not be read transposed.
constexpr uint32_t kMaxTransposedChannels = 2048;

// The rules of both matrix products; the SGemm adds its rounding and march rules.
template <class LayerClass>
void CheckMatrixProduct(const Layer& layer, Q7Q7ACheckerManager& manager) {
  // Both layer classes supply is_transa_ and is_transb_ to this template, so the shape rules below
  // are written once.
  const LayerClass& gemm = LayerAs<LayerClass>(layer);
  const size_t inputs = layer.input_tensors.size();
  if (inputs != 2 && inputs != 3) {
    manager.AddErrorMessage("Invalid input number", layer.name);
    return;
  }
  // A bad input does not end the check at once. The loop goes on so that every null or wrongly
  // ranked input gets its own message, and the output is still looked at before the function
  // leaves.
  bool inputs_fit = true;
  for (size_t i = 0; i < inputs; ++i) {
    const std::shared_ptr<Tensor>& input = layer.input_tensors[i];
    if (input == nullptr) {
      manager.AddErrorMessage(MakeNullTensorMessage(FormatToString("input ", i)), layer.name);
      inputs_fit = false;
    } else if (input->shape.size() != 4) {
      manager.AddErrorMessage(
          FormatToString(layer.name, " layer, the input tensor should be 4-dimensional, but the input shape is",
                         input->shape.size()),
          layer.name);
      inputs_fit = false;
    }
  }
  // Nothing counts the outputs: a layer without its output is reported like a null one.
  if (layer.output_tensors.empty() || layer.output_tensors[0] == nullptr) {
    manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
    return;
  }
  const Tensor& output = *layer.output_tensors[0];
  if (output.shape.size() != 4) {
    manager.AddErrorMessage(
        FormatToString(layer.name, " layer, the output tensor should be 4-dimensional, but the output shape is",
                       output.shape.size()),
        layer.name);
    return;
  }
  // From here on, shape[0] to shape[3] of both operands are read without further tests, so this
  // exit must stay ahead of them. A third input has had its null and rank tests and is not looked
  // at again.
  if (!inputs_fit) return;

  const Tensor& a = *layer.input_tensors[0];
  const Tensor& b = *layer.input_tensors[1];
  // The inner dimension of a is its last one, or shape[2] when a is transposed. With a of 1x1x5x8
  // it is 8; with a transposed 1x1x8x5 it is 8 as well.
  uint32_t inner = a.shape[3];
  if (gemm.is_transa_) {
    inner = a.shape[2];
    if (a.shape[1] != 1) manager.AddErrorMessage("If a is transposed, the shape h should equal 1", layer.name);
  }
  // The matching side of b is shape[2], or shape[3] when b is transposed: an inner size of 8 fits
  // b of 1x1x8x3, or a transposed b of 1x1x3x8.
  if (inner != (gemm.is_transb_ ? b.shape[3] : b.shape[2])) manager.AddErrorMessage("Invalid inputs shape", layer.name);
  // The height of a is not part of this test. Without transposition a may have shape[1] above 1,
  // while b may not.
  if (b.shape[1] != 1 || a.shape[0] != 1 || b.shape[0] != 1) {
    manager.AddErrorMessage("Batch matmul is not supported.", layer.name);
  }
  // The block is compiled for the SGemm instantiation alone, so the other layer class need not
  // have an enable_rounding_ member.
  if constexpr (std::is_same_v<LayerClass, qxir::SGemmLayer>) {
    if (gemm.enable_rounding_) manager.AddErrorMessage("Only support truncated mode on Q/Z6", layer.name);
    if (!manager.variant) manager.AddErrorMessage("Unsupported sgemm for Q/Z4", layer.name);
  }
  // An operand that carries data is exempt from the width limit. For one without data, 2048
  // channels pass and 2049 are reported.
  if (gemm.is_transa_ && a.data.empty() && a.shape[3] > kMaxTransposedChannels) {
    manager.AddErrorMessage("matmul input a need transpose, but channel greater than 2048", layer.name);
  }
  // The condition on b is the reverse of the one on a: b counts as read transposed when is_transb_
  // is not set.
  if (!gemm.is_transb_ && b.data.empty() && b.shape[3] > kMaxTransposedChannels) {
    manager.AddErrorMessage("matmul input b need transpose, but channel greater than 2048", layer.name);
  }
}

// The broadcast rule of the element-wise multiplications.
void CheckMultiplyBroadcast(const Tensor& a_tensor, const Tensor& b_tensor, const Tensor& o_tensor, const Layer& layer,
                            CheckerManager& manager) {
  const std::vector<uint32_t>& a = a_tensor.shape;
  const std::vector<uint32_t>& b = b_tensor.shape;
  const std::vector<uint32_t>& o = o_tensor.shape;
  // The text is built up front because nearly every message below ends with the same three shapes.
  const std::string desc = "inputs shapes are " + ShapeToString(a) + " and " + ShapeToString(b) +
                           ", and output shape is " + ShapeToString(o) + ".";
  // Equal shapes need no broadcast and are settled for any rank. Taking them out here also means
  // that one shape is strictly smaller in the comparison that follows.
  if (a == b) {
    if (a != o)
      manager.AddErrorMessage("Input shape should equal to output shape for Elementwise. But " + desc, layer.name);
    return;
  }
  // The feature is the input of the lexicographically greater shape, the multiplicand the other.
  const bool b_is_feature = a < b;
  // Vectors compare at their first differing entry: 1x1x1x16 is below 1x8x8x16 because 1 < 8, and
  // 1x8x8x1 is below 1x8x8x16 because 1 < 16. The broadcast operand therefore ends up as the
  // multiplicand whichever input it came from.
  const Tensor& feature = b_is_feature ? b_tensor : a_tensor;
  const Tensor& multiplicand = b_is_feature ? a_tensor : b_tensor;
  const std::vector<uint32_t>& m = multiplicand.shape;
  const std::string unsupported = "Elementwise multiply only support 1x1xC or HxWx1 broadcast. But " + desc;
  // Neither broadcast is defined without H, W and C on both sides.
  if (m.size() < 4 || o.size() < 4) {
    manager.AddErrorMessage(unsupported, layer.name);
    return;
  }
  const uint32_t h = m[1], w = m[2], c = m[3];
  // The scalar case has to come first. With an output of 1x1x1x16, a 1x1x1 multiplicand would also
  // match the HxWx1 form below and would then escape the demand for constant data.
  if (h == 1 && w == 1 && c == 1) {
    if (multiplicand.data.empty()) {
      manager.AddErrorMessage("Elementwise multiply only support constant scalar if multiplicand shape is 1x1x1. But " +
                                  desc + " and multiplicand is a feature.",
                              layer.name);
    }
  } else if ((h == 1 && w == 1 && c == o[3] && c != 1) || (c == 1 && h == o[1] && w == o[2])) {
    // Whole shapes are compared, so a feature of another rank or batch size fails here too. For
    // example, a 1x1x1x16 multiplicand with a 1x8x8x16 output needs a 1x8x8x16 feature.
    if (feature.shape != o) {
      manager.AddErrorMessage("Invalid elementwise multiply inputs and outputs shapes. " + desc, layer.name);
    }
  } else {
    manager.AddErrorMessage(unsupported, layer.name);
  }
}

// Decides which element-wise types go through the broadcast rule; for the others the checker stops
// after the rank and march tests.
bool IsMultiplication(Layer::layer_type_t type) {
  return type == Layer::ElementwiseMul || type == Layer::SELEMENTWISE_MUL;
}

}  // namespace

void GemmQ7Checker::Check(const Layer& layer, Q7Q7ACheckerManager& manager) const {
  CheckMatrixProduct<qxir::GemmLayer>(layer, manager);
}

void SGemmQ7Checker::Check(const Layer& layer, Q7Q7ACheckerManager& manager) const {
  CheckMatrixProduct<qxir::SGemmLayer>(layer, manager);
}

void ElementwiseQ7Checker::Check(const Layer& layer, Q7Q7ACheckerManager& manager) const {
  const Layer::layer_type_t type = layer.GetLayerType();
  // The counts are settled first because the three references below index both tensor lists.
  if (!CheckInputOutputNumber(layer, manager, 2, 1)) return;
  const std::shared_ptr<Tensor>& a = layer.input_tensors[0];
  const std::shared_ptr<Tensor>& b = layer.input_tensors[1];
  const std::shared_ptr<Tensor>& o = layer.output_tensors[0];
  if (a == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("input 0"), layer.name);
  if (o == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
  // Both messages are recorded before leaving, so a layer that lacks both tensors reports both. A
  // null second input is left to the multiplication path, the only one that reads it.
  if (a == nullptr || o == nullptr) return;
  const size_t rank = a->shape.size();
  // Only the first input and the output are compared, and by rank alone; their dimensions may
  // differ at this point.
  if (rank < 2 || rank > 5 || rank != o->shape.size()) {
    manager.AddErrorMessage(FormatToString(layer.name,
                                           " layer, the input shape should in range [2, 5], input output shape should "
                                           "be the same. But the input shape is",
                                           rank, ", and output shape is ", o->shape.size()),
                            layer.name);
    return;
  }
  // This does not end the check, so a SELEMENTWISE_MUL can collect this message and a broadcast
  // message in one run.
  if ((type == Layer::SELEMENTWISE_ADD || type == Layer::SELEMENTWISE_MUL) && !manager.variant) {
    manager.AddErrorMessage("Velna does not support SElementwise layer ", layer.name);
  }
  if (!IsMultiplication(type)) return;
  if (b == nullptr) {
    manager.AddErrorMessage(MakeNullTensorMessage("input 1"), layer.name);
    return;
  }
  CheckMultiplyBroadcast(*a, *b, *o, layer, manager);
}

void SplitQ7Checker::Check(const Layer& layer, Q7Q7ACheckerManager& manager) const {
  if (layer.input_tensors.size() != 1 || layer.output_tensors.size() < 2) {
    manager.AddErrorMessage(
        FormatToString(layer.name,
                       " layer must have exactly one input tensor, at least 2 output tensors. But "
                       "size of input is ",
                       layer.input_tensors.size(), ", and the output is ", layer.output_tensors.size()),
        layer.name);
    return;
  }
  const std::shared_ptr<Tensor>& input = layer.input_tensors[0];
  // The first output alone determines the split axis; the loop further down then holds every
  // output against that axis.
  const std::shared_ptr<Tensor>& first = layer.output_tensors[0];
  if (input == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("input 0"), layer.name);
  if (first == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
  if (input == nullptr || first == nullptr) return;
  const std::vector<uint32_t>& in = input->shape;
  // Shapes from which no axis can be derived go to the internal error macro instead of being
  // recorded with the manager.
  if (in.size() != first->shape.size()) QXDK_INTERNAL_ERROR("invalid input and output dimension of split layer.");
  if (in.empty()) QXDK_INTERNAL_ERROR("invalid split dimension number of split layer.");
  // The rank serves as the mark for "no axis found yet", since it is never a valid index. For an
  // input of 1x8x8x32 and a first output of 1x8x8x16 the axis moves from 4 to 3.
  size_t axis = in.size();
  for (size_t d = 0; d < in.size(); ++d) {
    if (first->shape[d] == in[d]) continue;
    // An axis that is already set means a second dimension differs, as with 1x8x8x32 against
    // 1x4x8x16.
    if (axis != in.size()) QXDK_INTERNAL_ERROR("split qxir only support split one dimension once.");
    axis = d;
  }
  // The axis still equals the rank when the first output has the input's full shape. Testing that
  // before in[axis] keeps the index in range.
  if (axis == in.size() || in[axis] == 0) QXDK_INTERNAL_ERROR("invalid split dimension number of split layer.");

  // The 64-bit sum cannot wrap when 32-bit dimensions are added up, so a huge total is not
  // mistaken for a small matching one.
  uint64_t sum = 0;
  for (size_t i = 0; i < layer.output_tensors.size(); ++i) {
    const std::shared_ptr<Tensor>& output = layer.output_tensors[i];
    if (output == nullptr) {
      manager.AddErrorMessage(MakeNullTensorMessage(FormatToString("output ", i)), layer.name);
      // A null output is reported and adds nothing to the sum; the outputs after it are still
      // examined.
      continue;
    }
    const std::vector<uint32_t>& out = output->shape;
    // An output with an empty shape is passed over without a message and also adds nothing.
    if (out.empty()) continue;
    if (out.size() != in.size()) QXDK_INTERNAL_ERROR("invalid input and output dimension of split layer.");
    sum += out[axis];
    bool differs = false;
    // The walk stops at the first differing dimension, so an output yields at most one such
    // message however many dimensions disagree.
    for (size_t j = 0; j < in.size() && !differs; ++j) {
      if (j == axis || out[j] == in[j]) continue;
      manager.AddErrorMessage(
          FormatToString("The outputs of tensors expect the same shape except split dimension, but provided tensor ",
                         output->name, " has different shape from the input tensor.", " The ", j,
                         "th dimension difference detected. It is ", out[j], " in ", output->name, ", but it is ",
                         in[j], " in input tensor."),
          layer.name);
      differs = true;
    }
    if (differs) break;
  }
  // The outputs must use up the split dimension exactly: 16, 8 and 8 fit an input of 32, while 16
  // and 8 give 24 and are reported.
  if (sum != in[axis]) {
    manager.AddErrorMessage(
        FormatToString("The numbers of input shape and sum of outputs shape on splitting dimension are not equal.",
                       " On splitting dimension, before splitting is ", in[axis], ", but after splitting is ", sum,
                       "."),
        layer.name);
  }
}

}  // namespace qxdk::checker
