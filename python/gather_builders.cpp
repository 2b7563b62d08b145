// The gather-by-index, gather-elements and scatter constructors.
#include "python/gather_builders.h"

#include <memory>

#include "common/report.h"
#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/tensor_data.h"
#include "qxir/movement_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using Shape = std::vector<std::uint32_t>;

// Joins tensors by registered name into layers and returns the output tensor's name, so a caller
// can chain one constructor into the next. The constructors look up their inputs, check ranks and
// axis, derive the output shape, then register the layer last, once its output tensor and axis are
// set. Both CreateOnnxGatherLayer overloads end in this function and differ in how they obtain the
// indices tensor.
std::string BuildOnnxGather(const TensorPtr& data, const TensorPtr& indices, const std::string& layer_name,
                            std::uint32_t axis, const std::string& output) {
  // The indices' dimensions replace the one at `axis`, hence the minus one: data of rank 3 with
  // indices of rank 2 gives 3 + 2 - 1 = 4, the largest rank accepted.
  const auto rank = static_cast<std::uint32_t>(data->shape.size() + indices->shape.size() - 1);
  if (rank > 4) qxdk::ReportErrorAndExit("Output tensor dim size should be less than or equal to 4, but got ", rank);
  // Must come before the slicing below, where begin() + axis + 1 may reach end() but not pass it.
  if (axis >= data->shape.size())
    qxdk::ReportErrorAndExit("axis should be less than input0 tensor dim, but got ", axis);
  // Data [2, 3, 4] with indices [5, 6] and axis 1 builds [2], then [2, 5, 6], then [2, 5, 6, 4].
  // Indices with an empty shape insert nothing, so the axis simply disappears from the output.
  Shape shape(data->shape.begin(), data->shape.begin() + axis);
  shape.insert(shape.end(), indices->shape.begin(), indices->shape.end());
  shape.insert(shape.end(), data->shape.begin() + axis + 1, data->shape.end());
  const TensorPtr out = GetOrCreateTensor(output, shape, data->element_type);
  auto layer = std::make_shared<qxir::OnnxGatherLayer>(layer_name, std::vector<TensorPtr>{data, indices},
                                                       std::vector<TensorPtr>{out});
  layer->axis_ = axis;
  RegisterLayerInContext(layer);
  return out->name;
}

}  // namespace

std::string CreateOnnxGatherLayer(const std::string& data, const std::string& layer_name, const std::string& indices,
                                  const std::vector<std::uint32_t>& indices_shape,
                                  const std::vector<int>& indices_values, std::uint32_t axis,
                                  const std::string& output) {
  const TensorPtr d = LookupRequiredInput(data, layer_name, 0);
  // Runs before the indices tensor is looked up or made, and on the shape passed by the caller.
  CheckFilledTensorSize(__func__, "indices", {indices_shape.begin(), indices_shape.end()});
  // A registered indices tensor is taken as it is: its own shape gives both the rank and the
  // inserted dimensions.
  const TensorPtr i = GetOrCreateLiteralTensor(indices, indices_shape, qxir::Tensor::INT32, true, indices_values);
  return BuildOnnxGather(d, i, layer_name, axis, output);
}

std::string CreateOnnxGatherLayer(const std::string& data, const std::string& indices, const std::string& layer_name,
                                  std::uint32_t axis, const std::string& output) {
  const TensorPtr d = LookupRequiredInput(data, layer_name, 0);
  const TensorPtr i = LookupRequiredInput(indices, layer_name, 1);
  return BuildOnnxGather(d, i, layer_name, axis, output);
}

std::string CreateGatherElementsLayer(const std::string& data, const std::string& indices,
                                      const std::string& layer_name, std::uint32_t axis, const std::string& output) {
  const TensorPtr d = LookupRequiredInput(data, layer_name, 0);
  const TensorPtr i = LookupRequiredInput(indices, layer_name, 1);
  if (d->shape.size() != i->shape.size()) {
    qxdk::ReportErrorAndExit("the shape of indices and input should be the same", layer_name);
  }
  // Compared as a whole word, not dimension by dimension: the first differing position decides.
  if (i->shape > d->shape) {
    qxdk::ReportErrorAndExit("the indices' shape should less or equal than the input' shape", layer_name);
  }
  if (axis >= d->shape.size()) qxdk::ReportErrorAndExit("axis should be less than input0 tensor dim, but got ", axis);
  // The output has the shape of the indices, not of the data: data [2, 3] with indices [2, 1]
  // gives [2, 1].
  const TensorPtr out = GetOrCreateTensor(output, i->shape, d->element_type);
  auto layer = std::make_shared<qxir::GatherElementsLayer>(layer_name, std::vector<TensorPtr>{d, i},
                                                           std::vector<TensorPtr>{out});
  layer->axis_ = axis;
  RegisterLayerInContext(layer);
  return out->name;
}

// The channel count comes from dimension 1 of the features and output_shape[1] is not read.
// Features [100, 16] with output_shape {1, 16, 32, 48} give an output of [1, 32, 48, 16].
std::string CreateScatterLayer(const std::string& features, const std::string& input2,
                               const std::vector<std::uint32_t>& output_shape, const std::string& layer_name,
                               const std::string& output) {
  const TensorPtr f = LookupRequiredInput(features, layer_name, 0);
  const TensorPtr second = LookupRequiredInput(input2, layer_name, 1);
  QXPY_CHECK(output_shape.size() == 4, "Only 4-dimensional output supported for ScatterLayer!");
  // Guards the read of f->shape[1] below.
  if (f->shape.size() < 2) {
    qxdk::ReportErrorAndExit("Input tensor dim size should be greater than or equal to 2, but got ", f->shape.size());
  }
  const TensorPtr out =
      GetOrCreateTensor(output, {output_shape[0], output_shape[2], output_shape[3], f->shape[1]}, qxir::Tensor::INT8);
  auto layer =
      std::make_shared<qxir::ScatterLayer>(layer_name, std::vector<TensorPtr>{f, second}, std::vector<TensorPtr>{out});
  RegisterLayerInContext(layer);
  return out->name;
}

}  // namespace qxir_helper
