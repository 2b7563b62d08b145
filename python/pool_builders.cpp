// The global average pooling builder.
#include "python/pool_builders.h"

#include <memory>

#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/tensor_data.h"
#include "qxir/pool_layers.h"

namespace qxir_helper {

// Builds a global average pooling layer from the name of its input, registers it and returns the
// name of its output tensor. The input is resolved and checked first, then the output is obtained,
// and the S-quantisation scope at the time of the call decides which layer kind joins them.
std::string CreateGlobalAvgPoolingLayer(const std::string& input, const std::string& layer_name, bool enable_rounding,
                                        const std::string& output_type, const std::string& output,
                                        const std::vector<std::int32_t>& accu_right_shift,
                                        const std::vector<std::int32_t>& output_scale,
                                        const std::vector<std::int32_t>& output_right_shift) {
  using TensorPtr = std::shared_ptr<qxir::Tensor>;
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  // Must come before the output shape, which reads dimensions 0 and 3.
  QXPY_CHECK(in->shape.size() == 4, "Only support 4-dimensional input shape for GlobalAvgPoolingLayer!");
  // Dimensions 1 and 2 collapse to 1: an input of [2, 7, 7, 512] gives [2, 1, 1, 512].
  const TensorPtr out = GetOrCreateTensor(output, {in->shape[0], 1, 1, in->shape[3]},
                                          ElementTypeArgument(__func__, "output_type", output_type));
  std::shared_ptr<qxir::Layer> layer;
  // Only the scale-quantised kind takes the rounding flag and the three lists; the plain kind is
  // built without them.
  if (SQuantiScope()) {
    auto pool = std::make_shared<qxir::SGlobalAvgPoolingLayer>(layer_name, std::vector<TensorPtr>{in},
                                                               std::vector<TensorPtr>{out});
    pool->output_scale = output_scale;
    pool->accu_right_shift = NarrowShifts(accu_right_shift);
    pool->output_right_shift = NarrowShifts(output_right_shift);
    pool->enable_rounding = enable_rounding;
    layer = pool;
  } else {
    layer = std::make_shared<qxir::GlobalAvgPoolingLayer>(layer_name, std::vector<TensorPtr>{in},
                                                          std::vector<TensorPtr>{out});
  }
  RegisterLayerInContext(layer);
  // Read from the tensor rather than from the argument, since registration can add a suffix to a
  // name.
  return out->name;
}

}  // namespace qxir_helper
