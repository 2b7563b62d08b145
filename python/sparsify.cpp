// Convolution weight sparsification: in every group of four consecutive input-channel values of
// a stride-1 convolution's int8 weight, only the first two non-zero values are kept.
#include <cstdint>
#include <memory>

#include "python/model.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "qxir/conv_layers.h"

namespace qxir_helper {

namespace {

qxir::SpatialPair StrideOf(const qxir::Layer& layer) {
  if (layer.GetLayerType() == qxir::Layer::Convolution) {
    return static_cast<const qxir::ConvolutionLayer&>(layer).stride;
  }
  return static_cast<const qxir::SConvolutionLayer&>(layer).stride;
}

void PruneRows(std::vector<std::int8_t>& data, std::size_t row_length) {
  for (std::size_t row = 0; row < data.size(); row += row_length) {
    for (std::size_t group = row; group < row + row_length; group += 4) {
      int kept = 0;
      for (std::size_t i = group; i < group + 4 && i < row + row_length; ++i) {
        if (kept == 2) {
          data[i] = 0;
        } else if (data[i] != 0) {
          ++kept;
        }
      }
    }
  }
}

}  // namespace

void Model::SparsifyConv() {
  for (const auto& name : layer_names) {
    const auto layer = LookupLayerByName(name);
    if (!layer) continue;
    const auto type = layer->GetLayerType();
    if (type != qxir::Layer::Convolution && type != qxir::Layer::SConvolution) continue;
    if (StrideOf(*layer) != qxir::SpatialPair{1, 1}) continue;
    if (layer->input_tensors.size() < 2 || !layer->input_tensors[1]) continue;
    qxir::Tensor& weight = *layer->input_tensors[1];
    if (weight.shape.size() != 4) {
      WarnOnce("WARNING: weight \"" + weight.name + "\" is not sparsified: it is not 4-dimensional\n");
      continue;
    }
    if (weight.shape[3] == 1 || weight.element_type != qxir::Tensor::INT8) continue;
    // N·H·W·C in 64 bits; a product past 64 bits cannot match any data.
    std::uint64_t count = 1;
    bool overflow = false;
    for (std::uint32_t d : weight.shape) overflow |= __builtin_mul_overflow(count, d, &count);
    if (overflow || weight.data.size() != count) {
      WarnOnce("WARNING: weight \"" + weight.name + "\" is not sparsified: its data does not match its shape\n");
      continue;
    }
    if (count != 0) PruneRows(weight.data, weight.shape[3]);
  }
}

}  // namespace qxir_helper
