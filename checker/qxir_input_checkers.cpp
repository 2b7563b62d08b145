// The march-independent checkers of quantised inputs, activations, pooling, channel max and sum, lookup tables,
// reshapes and matrix products.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/qxir_checkers.h"
#include "common/report.h"
#include "qxir/matrix_layers.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {

namespace {

using TensorList = std::vector<std::shared_ptr<qxir::Tensor>>;

// The single-tensor kinds that keep a four-dimensional layout: one input and one output, both
// of rank 4.
void CheckOneFourDimInputAndOutput(const qxir::Layer& layer, QxirCheckerManager& manager) {
  CheckLayerInputsAndOutputs(layer, 1, 4, 4, manager);
}

// The entry `index` of `tensors`, or null when it is missing or null; a null entry records
// "Tensor <role> <index> cannot be null".
const qxir::Tensor* TensorOrNullMessage(const TensorList& tensors, size_t index, const char* role,
                                        const qxir::Layer& layer, QxirCheckerManager& manager) {
  // An index past the end gives null without a message; the callers have tested the count before
  // or report it themselves. A caller that sees null only has to stop or skip.
  if (index >= tensors.size()) return nullptr;
  if (tensors[index] == nullptr) {
    manager.AddErrorMessage(MakeNullTensorMessage(FormatToString(role, " ", index)), layer.name);
    return nullptr;
  }
  return tensors[index].get();
}

// The two matrix products. A is input 0, B input 1; ka and kb are their inner dimensions, which
// must agree. `guard_rank` stops a product whose A has fewer than two dimensions before anything
// is read; without it, a dimension that A or B does not have leaves its comparison out.
template <class GemmClass>
void CheckMatrixProduct(const qxir::Layer& layer, QxirCheckerManager& manager, bool guard_rank) {
  if (!CheckInputOutputNumber(layer, manager, 2, 1)) return;
  // The cast fails only if the checker was called for a layer of another class. That is a mistake
  // in the program and not in the model, so it is raised as an internal error and not recorded as
  // a message.
  const auto* gemm = dynamic_cast<const GemmClass*>(&layer);
  if (gemm == nullptr) QXDK_INTERNAL_ERROR();
  const qxir::Tensor* a = TensorOrNullMessage(layer.input_tensors, 0, "input", layer, manager);
  if (a == nullptr) return;
  const std::vector<uint32_t>& a_shape = a->shape;
  if (guard_rank && a_shape.size() < 2) return;

  // Null means that A has no such dimension, and the comparison at the end is then left out. The
  // pointer refers into the tensor's own shape, which stays unchanged during the check.
  const uint32_t* ka = nullptr;
  if (gemm->is_transa_) {
    // Covers all dimensions ahead of the last two; writing i + 2 on the left keeps the bound from
    // wrapping for a shape with fewer than two. For [1, 1, 8, 16] it tests the two leading ones,
    // and a single message is enough for the layer.
    for (size_t i = 0; i + 2 < a_shape.size(); ++i) {
      if (a_shape[i] != 1) {
        manager.AddErrorMessage(": If a is transposed, the shape h should equal 1", layer.name);
        break;
      }
    }
    // Transposed, [1, 1, 8, 16] has the inner dimension 8; not transposed, the branch below takes
    // 16.
    if (a_shape.size() >= 2) ka = &a_shape[a_shape.size() - 2];
  } else if (!a_shape.empty()) {
    ka = &a_shape.back();
  }

  const qxir::Tensor* b = TensorOrNullMessage(layer.input_tensors, 1, "input", layer, manager);
  if (b == nullptr) return;
  const std::vector<uint32_t>& b_shape = b->shape;
  const uint32_t* kb = nullptr;
  // The mirror image of A: B gives its second to last dimension, or its last when transposed. Both
  // [16, 32] and a transposed [32, 16] give 16.
  if (gemm->is_transb_) {
    if (!b_shape.empty()) kb = &b_shape.back();
  } else if (b_shape.size() >= 2) {
    kb = &b_shape[b_shape.size() - 2];
  }
  // Reached even after the message about leading dimensions, so a transposed A can get both
  // messages.
  if (ka != nullptr && kb != nullptr && *ka != *kb) manager.AddErrorMessage(": Invalid inputs shape", layer.name);
}

}  // namespace

// The eight one-line checkers from here down to MeanQxirChecker share one helper. A rule for just
// one of these kinds belongs in its own body, since a change to the helper reaches them all.
void PoolQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  CheckOneFourDimInputAndOutput(layer, manager);
}
void RoiResizeQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  CheckOneFourDimInputAndOutput(layer, manager);
}
void ChannelSumQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  CheckOneFourDimInputAndOutput(layer, manager);
}
void ReshapeQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  CheckOneFourDimInputAndOutput(layer, manager);
}
void ScaleReluQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  CheckOneFourDimInputAndOutput(layer, manager);
}
void ReluXQxirCHecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  CheckOneFourDimInputAndOutput(layer, manager);
}
void StepwiseFitQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  CheckOneFourDimInputAndOutput(layer, manager);
}
void MeanQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  CheckOneFourDimInputAndOutput(layer, manager);
}

void SPReluQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  // Two inputs here, where the one-input kinds pass 1; the ranks asked for are the same.
  CheckLayerInputsAndOutputs(layer, 2, 4, 4, manager);
}

// Only a quantised input that feeds the box list (the last input) of a RoiAlign layer as that
// layer's first reader is checked: the boxes come in as [1, num_bbox, 6] straight from the model's
// caller.
void QuantiInputQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  if (layer.output_tensors.empty() || layer.output_tensors[0] == nullptr) return;
  const qxir::Tensor* output = layer.output_tensors[0].get();
  // The reader table is filled by QxirCheckerManager::Check before the kind checkers run; without
  // it each layer would leave here unchecked.
  const auto readers = manager.tensor_consumers.find(output);
  if (readers == manager.tensor_consumers.end() || readers->second.empty()) return;
  // Only the first reader in list order decides. If another kind stands ahead of the RoiAlign
  // layer, nothing is checked.
  const qxir::Layer& reader = *readers->second.front();
  if (reader.GetLayerType() != qxir::Layer::RoiAlign) return;
  // The tensor is matched by address against the last input, so a quantised feature map that
  // enters the same layer at an earlier position is not held to the box rules.
  if (reader.input_tensors.empty() || reader.input_tensors.back().get() != output) return;

  // A pass means that the single input exists and that both tensors have rank 3, which the
  // dereference and the paired indexing below depend on.
  if (!CheckLayerInputsAndOutputs(layer, 1, 3, 3, manager)) return;
  const qxir::Tensor& input = *layer.input_tensors[0];
  for (size_t i = 0; i < input.shape.size(); ++i) {
    // With an input of [1, 100, 6] and an output of [1, 80, 6] the message names dimension 1 with
    // 100 and 80, and the loop stops at this first difference.
    if (input.shape[i] != output->shape[i]) {
      manager.AddErrorMessage(
          FormatToString("Input and output tensor are expected to have the same shape, but different shapes "
                         "provided.\n The ",
                         i, "th dimension of input is ", input.shape[i], " while the ", i, "th dimension of output is ",
                         output->shape[i]),
          layer.name);
      break;
    }
  }
  const auto producer = manager.tensor_producer.find(&input);
  // A model input has an entry with a null producer, so finding the entry is not enough to say
  // that a layer defines the tensor.
  if (producer != manager.tensor_producer.end() && producer->second != nullptr) {
    manager.AddErrorMessage("The input tensor of (S)QuantiInput should have no definer, but " + producer->second->name +
                                " defines its input",
                            layer.name);
  }
}

void ReluQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const qxir::Tensor* input = TensorOrNullMessage(layer.input_tensors, 0, "input", layer, manager);
  if (input == nullptr) return;
  const qxir::Tensor* output = TensorOrNullMessage(layer.output_tensors, 0, "output", layer, manager);
  if (output == nullptr) return;
  const size_t input_rank = input->shape.size();
  const size_t output_rank = output->shape.size();
  // The two ranks are judged separately: rank 4 in and rank 5 out passes, since nothing here asks
  // them to be equal.
  const auto in_range = [](size_t rank) { return rank == 4 || rank == 5; };
  if (!in_range(input_rank) || !in_range(output_rank)) {
    manager.AddErrorMessage(
        FormatToString(layer.name, " layer, the input and output shape should be in range [4, 5]. ",
                       "But the input shape is ", input_rank, ", and the output shape is ", output_rank),
        layer.name);
  }
}

// The channel count is compared with the group number in 64 bits: in 32 bits a negative group
// number could wrap onto the channel count and pass.
void ChannelMaxQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const qxir::Tensor* input = TensorOrNullMessage(layer.input_tensors, 0, "input", layer, manager);
  // An empty shape ends the check without a message. For the output the same test is what allows
  // the later call of back(), which needs at least one dimension.
  if (input == nullptr || input->shape.empty()) return;
  const auto* channel_max = dynamic_cast<const qxir::ChannelMaxLayer*>(&layer);
  if (channel_max == nullptr) QXDK_INTERNAL_ERROR();
  const qxir::Tensor* output = TensorOrNullMessage(layer.output_tensors, 0, "output", layer, manager);
  if (output == nullptr || output->shape.empty()) return;

  const int64_t channels = output->shape.back();
  // Example for the signed case: -1 turned into a 32-bit unsigned number is 4294967295, a possible
  // channel count; as 64-bit values the two differ.
  const int32_t groups = channel_max->group_number;
  if (channel_max->keep_score && channel_max->keep_index) {
    // Score and index each take one channel per group, so 3 groups need 6 output channels.
    // Widening before the multiplication keeps a large group number from overflowing.
    if (channels != 2 * int64_t{groups}) {
      manager.AddErrorMessage(
          FormatToString("When keep_score = true, the number of channels of output is expected to be "
                         "2*group_num (group_num=",
                         groups, "), but ", channels, " provided."),
          layer.name);
    }
  } else if (channel_max->keep_score != channel_max->keep_index) {
    // With only one of the two kept, 3 groups need 3 channels. With neither kept, no branch is
    // taken and the channel count is not tested.
    if (channels != int64_t{groups}) {
      manager.AddErrorMessage(
          FormatToString("When keep_score != keep_index, the number of channels of output is expected to be "
                         "1*group_num (group_num=",
                         groups, "), but ", channels, " provided."),
          layer.name);
    }
  }
}

// Inputs: feature, weight and bias. The weight is one value per channel or one for all; a
// feature without a channel dimension leaves the per-channel comparison out.
void LinearPolynomialQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  // The input and output counts are tested apart, so a layer with both wrong gets both messages,
  // and a wrong input count does not hide a fault of the output.
  if (layer.input_tensors.size() == 3) {
    const qxir::Tensor* feature = TensorOrNullMessage(layer.input_tensors, 0, "input", layer, manager);
    if (feature != nullptr && feature->shape.size() != 4) {
      manager.AddErrorMessage("LinearPolynomial's input feature shape must be [N, H, W, C]", layer.name);
    }
    const qxir::Tensor* weight = TensorOrNullMessage(layer.input_tensors, 1, "input", layer, manager);
    if (weight != nullptr) {
      const std::vector<uint32_t>& w = weight->shape;
      if (w.size() != 4) {
        manager.AddErrorMessage(FormatToString(layer.name, " layer, the shape weight should be 4-dimensional, but the ",
                                               "shape is ", w.size()),
                                layer.name);
      } else {
        // The order of the terms matters: shape[3] of the feature is read only after the feature
        // is known to exist and to have four dimensions. A null or wrongly ranked feature already
        // has its own message above.
        const bool channel_ok =
            w[3] == 1 || feature == nullptr || feature->shape.size() < 4 || w[3] == feature->shape[3];
        // With a feature of [2, 8, 8, 16], a weight of [1, 1, 1, 16] or [1, 1, 1, 1] passes and
        // [1, 1, 1, 8] fails. The first weight dimension is not compared with anything.
        if (w[1] != 1 || w[2] != 1 || !channel_ok) {
          manager.AddErrorMessage(
              "LinearPolynomial's weight shape should be [N, 1, 1, C] or [N, 1, 1, 1] (per channel mode)", layer.name);
        }
      }
    }
    // A null bias is recorded as an error here, whereas the convolution checkers accept one.
    const qxir::Tensor* bias = TensorOrNullMessage(layer.input_tensors, 2, "input", layer, manager);
    if (bias != nullptr && bias->shape.size() != 1) {
      manager.AddErrorMessage("ColorConert's bias shape must be [N]", layer.name);
    }
  } else {
    manager.AddErrorMessage(MakeExpectCountMessage(3, layer.input_tensors.size(), "input"), layer.name);
  }

  if (layer.output_tensors.size() == 1) {
    const qxir::Tensor* output = TensorOrNullMessage(layer.output_tensors, 0, "output", layer, manager);
    if (output != nullptr && output->shape.size() != 4) {
      manager.AddErrorMessage("LinearPolynomial's output feature shape must be [N, H, W, C]", layer.name);
    }
  } else {
    manager.AddErrorMessage(MakeExpectCountMessage(1, layer.output_tensors.size(), "output"), layer.name);
  }
}

// The output keeps the input's shape but for the channel axis. A layer without output has
// nothing to compare.
void SLinearChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  if (layer.input_tensors.size() != 4) {
    manager.AddErrorMessage(MakeExpectCountMessage(4, layer.input_tensors.size(), "input"), layer.name);
    return;
  }
  if (layer.output_tensors.empty()) return;
  // Of the four inputs only the first is looked at; a null entry among the others gives no message
  // here.
  const qxir::Tensor* input = TensorOrNullMessage(layer.input_tensors, 0, "input", layer, manager);
  if (input == nullptr) return;
  const qxir::Tensor* output = TensorOrNullMessage(layer.output_tensors, 0, "output", layer, manager);
  if (output == nullptr) return;
  // Must return on a difference, because the loop below indexes the output with the rank of the
  // input.
  if (input->shape.size() != output->shape.size()) {
    manager.AddErrorMessage("SLinear's input shape size must be same as output", layer.name);
    return;
  }
  // Stops one short of the last axis, which is the channel. [2, 8, 64] to [2, 8, 128] passes,
  // while [2, 8, 64] to [2, 4, 128] fails at axis 1. An empty shape runs no round, since i + 1
  // cannot wrap below zero.
  for (size_t i = 0; i + 1 < input->shape.size(); ++i) {
    if (input->shape[i] != output->shape[i]) {
      manager.AddErrorMessage("SLinear's output should have same shape as input except axis c", layer.name);
      return;
    }
  }
}

// Input and output dimensions are compared over the input's rank, as far as the output has them.
void LutQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const qxir::Tensor* input = TensorOrNullMessage(layer.input_tensors, 0, "input", layer, manager);
  if (input == nullptr) return;
  const qxir::Tensor* output = TensorOrNullMessage(layer.output_tensors, 0, "output", layer, manager);
  if (output == nullptr) return;
  // A wrong rank is recorded without a return, so the comparison below still runs and can add a
  // second message.
  if (input->shape.size() != 4 || output->shape.size() != 4) {
    manager.AddErrorMessage("Input and output shapes should be 4-dim, but got input: " + JoinWithComma(input->shape) +
                                ", output: " + JoinWithComma(output->shape),
                            layer.name);
  }
  // The ranks may differ at this point, so both bounds are needed. An input of [1, 8, 8, 16] with
  // an output of [1, 8, 8] gets the rank message alone, as the three shared dimensions agree.
  for (size_t i = 0; i < input->shape.size() && i < output->shape.size(); ++i) {
    if (input->shape[i] != output->shape[i]) {
      manager.AddErrorMessage("Input and output should have same shapes, but got different shapes", layer.name);
      return;
    }
  }
}

void GemmChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  // With the guard, an A of shape [16] ends the check before B is even looked at, so neither a
  // null B nor a differing inner dimension is reported.
  CheckMatrixProduct<qxir::GemmLayer>(layer, manager, /*guard_rank=*/true);
}

void SGemmChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  // Without the guard, an A of shape [16] that is not transposed still gives 16 as its inner
  // dimension and is compared with B.
  CheckMatrixProduct<qxir::SGemmLayer>(layer, manager, /*guard_rank=*/false);
}

}  // namespace qxdk::checker
