// The rescale, max-pooling and gather constructors.
#include "python/shared_builders.h"

#include <memory>

#include "python/argument_checks.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/shape_utils.h"
#include "python/tensor_data.h"
#include "qxir/elementwise_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"

namespace qxir_helper {

namespace {
using TensorPtr = std::shared_ptr<qxir::Tensor>;

TensorPtr LookupRequiredInput(const std::string& input, const std::string& layer_name) {
  auto tensor = LookupTensorByName(input);
  QXPY_CHECK(tensor != nullptr, layer_name, ": input 0 must not be \"null\"");
  return tensor;
}
}  // namespace

std::string CreateRescale(const std::string& input, const std::string& layer_name,
                          const std::vector<std::int32_t>& output_scale,
                          const std::vector<std::int32_t>& output_right_shift, const std::string& output_type,
                          const std::string& output, bool enable_rounding) {
  const TensorPtr in = LookupRequiredInput(input, layer_name);
  const TensorPtr out = GetOrCreateTensor(output, in->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = std::make_shared<qxir::Rescale>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  RegisterLayerInContext(layer);
  layer->output_scale = output_scale;
  layer->output_right_shift.clear();
  for (std::int32_t v : output_right_shift) layer->output_right_shift.push_back(static_cast<std::int8_t>(v));
  layer->enable_rounding = enable_rounding;
  return out->name;
}

std::string CreateMaxPoolingLayer(const std::string& input, const std::string& layer_name,
                                  const std::vector<std::int32_t>& kernel, const std::vector<std::int32_t>& stride,
                                  const std::vector<std::int32_t>& padding, bool ceil_mode,
                                  const std::string& output_type, const std::string& output, bool pad_mode,
                                  bool heatmap_mode) {
  QXPY_CHECK(kernel.size() == 2, "invalid kernel setting");
  QXPY_CHECK(stride.size() == 2, "invalid stride setting");
  QXPY_CHECK(padding.size() == 2, "invalid padding setting");
  CheckPositiveSizes(__func__, "kernel", kernel);
  CheckPositiveSizes(__func__, "stride", stride);
  CheckNonNegativeSizes(__func__, "padding", padding);
  const TensorPtr in = LookupRequiredInput(input, layer_name);
  const Shape2D k = ToShape2D(kernel), s = ToShape2D(stride), p = ToShape2D(padding);
  const TensorPtr out = GetOrCreateTensor(output, InferPoolingOutputShape(in->shape, k, s, p, ceil_mode),
                                          ElementTypeArgument(__func__, "output_type", output_type));
  auto layer =
      std::make_shared<qxir::MaxPoolingLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  layer->kernel = k;
  layer->stride = s;
  layer->padding = p;
  layer->result_right_shift = 9;
  layer->pad_mode = qxir::MaxPoolingLayer::CONSTANT;
  layer->heatmap_mode = false;
  RegisterLayerInContext(layer);
  if (pad_mode) layer->pad_mode = qxir::MaxPoolingLayer::BOUNDARY;
  if (heatmap_mode) layer->heatmap_mode = true;
  return out->name;
}

std::vector<std::string> CreateGatherLayer(const std::string& input, const std::string& layer_name,
                                           const std::vector<float>& voxel_size, const std::vector<float>& coors_range,
                                           std::uint32_t max_points, std::uint32_t max_voxel,
                                           const std::string& features, const std::string& coordinates,
                                           const std::vector<float>& norm_range,
                                           const std::vector<std::int32_t>& norm_dims, bool use_max) {
  // No points or no voxels would make outputs without values.
  CheckPositiveCount(__func__, "max_points", max_points);
  CheckPositiveCount(__func__, "max_voxel", max_voxel);
  const TensorPtr in = LookupTensorByName(input);
  const TensorPtr points = GetOrCreateTensor(features, {1, max_voxel, max_points, 4}, qxir::Tensor::INT8);
  const TensorPtr voxels = GetOrCreateTensor(coordinates, {max_voxel, 4}, qxir::Tensor::INT32);
  auto layer = std::make_shared<qxir::GatherLayer>(layer_name, std::vector<TensorPtr>{in},
                                                   std::vector<TensorPtr>{points, voxels});
  layer->voxel_size = voxel_size;
  layer->coors_range = coors_range;
  layer->max_points = max_points;
  layer->max_voxel = max_voxel;
  layer->norm_range = norm_range;
  layer->norm_dims = norm_dims;
  layer->use_max = use_max;
  RegisterLayerInContext(layer);
  return {points->name, voxels->name};
}

}  // namespace qxir_helper
