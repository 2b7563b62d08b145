// The first-generation feature check.
#include "checker/q7_feature.h"

#include "checker/checker_helpers.h"

namespace qxdk::checker {

void CheckQ7Feature(const qxir::Tensor& tensor, const qxir::Layer& layer, Q7Q7ACheckerManager& manager) {
  manager.AddErrorMessage(CheckEqual(tensor.shape.size(), 4, "Feature (" + tensor.name + ") dimension"), layer.name);
  // Only a shorter shape ends the check, because shape[3] is read next; a shape of rank 5 goes on
  // and is bounded by its fourth dimension.
  if (tensor.shape.size() < 4) return;
  const uint32_t channels = tensor.shape[3];
  const qxir::Layer::layer_type_t type = layer.GetLayerType();
  if (type == qxir::Layer::Convolution || type == qxir::Layer::SConvolution) {
    const auto flag = manager.fc_flags.find(&layer);
    // The flag is looked up by the layer's address. A layer with no entry, a false flag or no
    // second input leaves without a channel bound.
    if (flag == manager.fc_flags.end() || !flag->second || layer.input_tensors.size() < 2) return;
    const std::shared_ptr<qxir::Tensor>& weight = layer.input_tensors[1];
    // The size test must come first, as it keeps the reads of shape[1] and shape[2] in range.
    if (weight == nullptr || weight->shape.size() < 3 || weight->shape[1] != 1 || weight->shape[2] != 1) return;
    manager.AddErrorMessage(CheckValueRange(channels, {1, 16384}, "Input feature channel"), layer.name);
    return;
  }
  manager.AddErrorMessage(CheckValueRange(channels, {1, 8192}, "Input feature channel"), layer.name);
}

}  // namespace qxdk::checker
