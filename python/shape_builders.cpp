// The shape builders: reshape, slice, split, space-batch, crop, transpose, tile and roll.
#include "python/shape_builders.h"

#include <cmath>
#include <memory>

#include "common/report.h"
#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/shape_utils.h"
#include "python/tensor_data.h"
#include "qxir/movement_layers.h"
#include "qxir/shape_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using Shape = std::vector<std::uint32_t>;

template <class Kind>
std::shared_ptr<Kind> MakeLayer(const std::string& layer_name, const TensorPtr& in, std::vector<TensorPtr> outputs) {
  return std::make_shared<Kind>(layer_name, std::vector<TensorPtr>{in}, std::move(outputs));
}

struct ReshapeMode {
  const char* name;
  std::int32_t code;
};

constexpr ReshapeMode kReshapeModes[] = {
    {"stack_neighbor", 0},
    {"reorder_upscale_consecutive", 1},
    {"reorder_upscale_unfold", 2},
    {"nhwc_reinterpret_cast", 3},
    {"window_partition", 4},
    {"window_reverse", 5},
    {"stack_neighbor_interleaved", 6},
};

// The output of nhwc_reinterpret_cast: `requested` with its one -1 entry inferred from the input's
// element count.
Shape ReinterpretShape(const Shape& in, const std::vector<std::int32_t>& requested) {
  QXPY_CHECK(requested.size() == 4, "reshape mode nhwc_reinterpret_cast output_shape dim size must be 4, but got ",
             requested.size());
  int inferred = 0;
  for (std::int32_t v : requested) {
    QXPY_CHECK(v > 0 || v == -1, "Only -1 is allowed to mark that infer this dim size");
    if (v == -1) ++inferred;
  }
  QXPY_CHECK(inferred <= 1, "Only one dim can be -1");
  std::uint64_t inferred_size = 0;
  if (inferred == 1) {
    std::uint64_t total = 1;
    for (std::uint32_t d : in) total = CheckedProduct(total, d);
    std::uint64_t known = 1;
    for (std::int32_t v : requested) {
      if (v > 0) known = CheckedProduct(known, static_cast<std::uint64_t>(v));
    }
    QXPY_CHECK(total % known == 0, "cannot reshape from [", FormatUIntList(in), "] to [", FormatIntList(requested),
               "]");
    inferred_size = total / known;
  }
  Shape out;
  for (std::int32_t v : requested) {
    out.push_back(v > 0 ? static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(inferred_size));
  }
  return out;
}

// The output of window_partition (code 4) and window_reverse (code 5): `requested` as given, once
// the window count agrees with the batch.
Shape WindowShape(std::int32_t code, const Shape& in, const std::vector<std::int32_t>& requested) {
  QXPY_CHECK(in.size() == 4, "reshape mode window_partition input_shape dim size must be 4, but got ", in.size());
  QXPY_CHECK(requested.size() == 4, "reshape mode window_partition output_shape dim size must be 4, but got ",
             requested.size());
  const char* const unequal = "window partition both output h and w are window size, but they are not equal";
  const auto out_n = static_cast<std::uint32_t>(requested[0]);
  if (code == 4) {
    QXPY_CHECK(requested[1] == requested[2], unequal);
    const std::int32_t ws = requested[1];
    const std::uint64_t nh = QXPY_DIV_EXACTLY(in[1], static_cast<std::uint32_t>(ws));
    const std::uint64_t nw = QXPY_DIV_EXACTLY(in[2], static_cast<std::uint32_t>(ws));
    QXPY_CHECK(QXPY_DIV_EXACTLY(out_n, nh * nw) == in[0],
               "window partition output shape n should be input n * window_size * window_size, input n is ", in[0],
               ", window_size is ", ws, ", output n is ", requested[0]);
  } else {
    QXPY_CHECK(in[1] == in[2], unequal);
    const std::uint32_t ws = in[1];
    const std::uint64_t nh = QXPY_DIV_EXACTLY(static_cast<std::uint32_t>(requested[1]), ws);
    const std::uint64_t nw = QXPY_DIV_EXACTLY(static_cast<std::uint32_t>(requested[2]), ws);
    QXPY_CHECK(QXPY_DIV_EXACTLY(in[0], nh * nw) == out_n,
               "window partition output shape n should be input n / (window_size * window_size), input n is ", in[0],
               ", window_size is ", ws, ", output n is ", requested[0]);
  }
  return Shape(requested.begin(), requested.end());
}

Shape ReshapeOutputShape(std::int32_t code, const std::string& layer_name, const Shape& in,
                         const std::vector<std::int32_t>& requested, std::uint32_t fh, std::uint32_t fw) {
  if (code == 3) return ReinterpretShape(in, requested);
  if (code == 4 || code == 5) return WindowShape(code, in, requested);
  QXPY_WRITTEN_CHECK(in.size() == 4, layer_name, "Only support 4-dimensional input for ReshapeLayer!");
  // A factor of 0 would divide by zero below.
  QXPY_CHECK(fh != 0 && fw != 0, "upscale_factor should not be 0");
  const std::uint32_t n = in[0], h = in[1], w = in[2], c = in[3];
  if (code == 0 || code == 6) {
    if (h % fh != 0 || w % fw != 0) {
      if (code == 0) QXPY_ERROR("reshape mode stack_neighbor input shape error, HW should be even. layer ", layer_name);
      QXPY_ERROR("reshape mode stack_neighbor_interleaved input shape error. C should be a multiple of ", fh,
                 ". layer ", layer_name);
    }
    return {n, h / fh, w / fw, CheckedProduct(c, fh * fw)};
  }
  if (c % (fh * fw) != 0) {
    if (code == 1) {
      QXPY_ERROR("reshape mode reorder_upscale_consecutive input shape error. C should be a multiple of 4. layer ",
                 layer_name);
    }
    QXPY_ERROR("reshape mode reorder_upscale_unfold input shape error. C should be a multiple of ", fh * fw, ". layer ",
               layer_name);
  }
  return {n, CheckedProduct(h, fh), CheckedProduct(w, fw), c / (fh * fw)};
}

template <class Kind>
std::string BuildSpaceBatch(bool to_space, const std::string& input, const std::string& layer_name,
                            const std::vector<std::uint32_t>& factor, const std::string& output_type,
                            const std::string& output) {
  const char* const kind = to_space ? "BatchToSpaceLayer" : "SpaceToBatchLayer";
  QXPY_WRITTEN_CHECK(factor.size() == 2, "Factor should only be 2-dimensional for ", kind);
  // Zero factors would divide by zero below.
  QXPY_WRITTEN_CHECK(factor[0] != 0 && factor[1] != 0, "Factor should not be 0 for ", kind);
  const std::uint32_t fh = factor[0], fw = factor[1];
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  QXPY_WRITTEN_CHECK(in->shape.size() >= 4, "Input shape should larger or equal to 4 for ", kind);
  const std::uint32_t n = in->shape[0], h = in->shape[1], w = in->shape[2], c = in->shape[3];
  const std::uint64_t block = static_cast<std::uint64_t>(fh) * fw;
  const Shape shape =
      to_space ? Shape{static_cast<std::uint32_t>(n / block), CheckedProduct(h, fh), CheckedProduct(w, fw), c}
               : Shape{CheckedProduct(n, block), h / fh, w / fw, c};
  const TensorPtr out = GetOrCreateTensor(output, shape, ElementTypeFromName(output_type));
  auto layer = MakeLayer<Kind>(layer_name, in, {out});
  layer->factor = {fh, fw};
  RegisterLayerInContext(layer);
  return out->name;
}

}  // namespace

std::string CreateReshapeLayer(const std::string& input, const std::string& layer_name, const std::string& mode,
                               const std::vector<std::int32_t>& output_shape, const std::string& output,
                               const std::vector<std::int32_t>& upscale_factor) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  QXPY_WRITTEN_CHECK(upscale_factor.size() == 2, "upscale_factor size should be 2");
  const Shape2D factor = ToShape2D(upscale_factor);
  const auto fh = static_cast<std::uint8_t>(factor.first);
  const auto fw = static_cast<std::uint8_t>(factor.second);
  const ReshapeMode* found = nullptr;
  for (const ReshapeMode& row : kReshapeModes) {
    if (mode == row.name) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) qxdk::ReportErrorAndExit("not support create reshape with mode ", mode, " yet");
  const Shape shape = ReshapeOutputShape(found->code, layer_name, in->shape, output_shape, fh, fw);
  const TensorPtr out = GetOrCreateTensor(output, shape, in->element_type);
  auto layer = MakeLayer<qxir::ReshapeLayer>(layer_name, in, {out});
  layer->mode = found->code;
  layer->factor = {fh, fw};
  RegisterLayerInContext(layer);
  return out->name;
}

std::string CreateReshapeLayer(const std::string& input, const std::string& layer_name, const std::string& mode,
                               const std::vector<std::int32_t>& output_shape, const std::string& /*unused*/,
                               const std::string& output, const std::vector<std::int32_t>& upscale_factor) {
  return CreateReshapeLayer(input, layer_name, mode, output_shape, output, upscale_factor);
}

std::string CreateSliceLayer(const std::string& input, const std::string& layer_name,
                             const std::vector<std::int32_t> begin, const std::vector<std::int32_t> end,
                             const std::vector<std::int32_t> step, const std::string& output_type,
                             const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const Shape& extent = in->shape;
  QXPY_CHECK(end.size() == begin.size(), "Slice Layer(", layer_name, ") begin dim size(", begin.size(),
             ") not match to end dim size(", end.size(), ")");
  QXPY_CHECK(step.size() == end.size(), "Slice Layer(", layer_name, ") begin dim size(", begin.size(),
             ") not match to step dim size(", step.size(), ")");
  Shape out_shape = extent;
  Shape begins, ends, steps;
  for (std::size_t d = 0; d < extent.size(); ++d) {
    // A dimension without entries is taken whole; a negative index counts from the end, once,
    // and one that stays negative reads as a huge one.
    const bool listed = d < begin.size();
    const std::int32_t first = listed ? begin[d] : 0;
    const std::int32_t last = listed ? end[d] : 0;
    const std::int32_t stride = listed ? step[d] : 1;
    const std::uint32_t b = static_cast<std::uint32_t>(first) + (first < 0 ? extent[d] : 0);
    const std::uint32_t e = listed ? static_cast<std::uint32_t>(last) + (last < 0 ? extent[d] : 0) : extent[d];
    if (stride < 1) {
      qxdk::ReportErrorAndExit("Slice Layer(", layer_name, ") step dim [", d, "] should be a positive integer");
    }
    const auto s = static_cast<std::uint32_t>(stride);
    begins.push_back(b);
    ends.push_back(e);
    steps.push_back(s);
    if (b > extent[d]) {
      qxdk::ReportErrorAndExit("Slice Layer(", layer_name, ") begin dim[", d, "] must be in [0, ", extent[d],
                               ") but got ", b);
    }
    if (e > extent[d]) {
      qxdk::ReportErrorAndExit("Slice Layer(", layer_name, ") end dim[", d, "] must be in [0, ", extent[d],
                               ") but got ", e);
    }
    if (b >= e) {
      qxdk::ReportErrorAndExit("Slice Layer(", layer_name, ") begin dim[", d, "] should be less than end dim[", d, "]");
    }
    const std::uint64_t rounded = (static_cast<std::uint64_t>(e - b) + s - 1) / s * s;
    out_shape[d] = CheckedDimension(rounded) / s;
  }
  const TensorPtr out = GetOrCreateTensor(output, out_shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = MakeLayer<qxir::SliceLayer>(layer_name, in, {out});
  layer->begin = std::move(begins);
  layer->end = std::move(ends);
  layer->step = std::move(steps);
  RegisterLayerInContext(layer);
  return out->name;
}

std::vector<std::string> CreateSplitLayer(const std::string& input, const std::string& layer_name, std::int32_t dim,
                                          std::uint32_t count, std::vector<std::uint32_t> sizes,
                                          const std::string& output_type, const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const Shape& shape = in->shape;
  QXPY_CHECK(!shape.empty(), "size of the input tensor shape should larger than 1");
  QXPY_CHECK(dim >= 0 && static_cast<std::size_t>(dim) < shape.size(),
             "Wrong dim given, dim should larger or equal to 0 and smaller than input's shape for SplitLayer!");
  const std::uint32_t extent = shape[static_cast<std::size_t>(dim)];
  if (sizes.empty()) {
    QXPY_CHECK(count >= 2, "output tensor number must greater than 2.");
    const auto part = static_cast<std::uint32_t>(std::round(static_cast<double>(extent) / count));
    // A part that rounded up can leave nothing, or less than nothing, for the last one.
    const std::int64_t last = static_cast<std::int64_t>(extent) - static_cast<std::int64_t>(count - 1) * part;
    QXPY_CHECK(last > 0, "the last part of split is ", last, ", should be positive");
    sizes.assign(count - 1, part);
    sizes.push_back(static_cast<std::uint32_t>(last));
  } else if (sizes.size() == 1) {
    QXPY_CHECK(sizes[0] != 0, "split size should not be 0");
    const std::uint32_t parts = QXPY_DIV_EXACTLY(extent, sizes[0]);
    if (parts > 1) sizes.assign(parts, sizes[0]);
  }
  // Summed in 64 bits, so that no wrapped size passes for the extent.
  std::uint64_t sum = 0;
  for (std::uint32_t s : sizes) sum += s;
  QXPY_CHECK(sum == extent, "the sum of output tensor shape(", sum, ") should be same as input tensor shape(", extent,
             ")");
  const std::int32_t code = ElementTypeArgument(__func__, "output_type", output_type);
  std::vector<TensorPtr> outputs;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Shape part_shape = shape;
    part_shape[static_cast<std::size_t>(dim)] = sizes[i];
    outputs.push_back(GetOrCreateTensor(output + "." + std::to_string(i), part_shape, code));
    names.push_back(outputs.back()->name);
  }
  RegisterLayerInContext(MakeLayer<qxir::SplitLayer>(layer_name, in, std::move(outputs)));
  return names;
}

std::string CreateBatchToSpaceLayer(const std::string& input, const std::string& layer_name,
                                    std::vector<std::uint32_t> factor, const std::string& output_type,
                                    const std::string& output) {
  ElementTypeArgument(__func__, "output_type", output_type);
  return BuildSpaceBatch<qxir::BatchToSpaceLayer>(true, input, layer_name, factor, output_type, output);
}

std::string CreateSpaceToBatchLayer(const std::string& input, const std::string& layer_name,
                                    std::vector<std::uint32_t> factor, const std::string& output_type,
                                    const std::string& output) {
  ElementTypeArgument(__func__, "output_type", output_type);
  return BuildSpaceBatch<qxir::SpaceToBatchLayer>(false, input, layer_name, factor, output_type, output);
}

std::string CreateCropLayer(const std::string& input, const std::string& layer_name, std::vector<std::uint32_t> rect,
                            const std::string& output) {
  QXPY_CHECK(rect.size() == 4, "rect should be x1, y1, x2, y2!");
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  QXPY_CHECK(in->shape.size() == 4, "Input tensor dim size should be 4, but got ", in->shape.size());
  // An inverted rectangle would wrap to a huge extent.
  QXPY_CHECK(rect[0] <= rect[2] && rect[1] <= rect[3], "rect should be x1 <= x2 and y1 <= y2!");
  const TensorPtr out =
      GetOrCreateTensor(output, {in->shape[0], rect[3] - rect[1], rect[2] - rect[0], in->shape[3]}, qxir::Tensor::INT8);
  auto layer = MakeLayer<qxir::CropLayer>(layer_name, in, {out});
  layer->rect = std::move(rect);
  RegisterLayerInContext(layer);
  return out->name;
}

std::string CreateTransposeLayer(const std::string& input, const std::string& layer_name,
                                 std::vector<std::uint32_t> perm, const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  Shape shape;
  for (std::uint32_t p : perm) {
    QXPY_CHECK(p < in->shape.size(), "perm value ", p, " out of range for input of ", in->shape.size(), " dims");
    shape.push_back(in->shape[p]);
  }
  const TensorPtr out = GetOrCreateTensor(output, shape, in->element_type);
  auto layer = MakeLayer<qxir::TransposeLayer>(layer_name, in, {out});
  layer->perm = std::move(perm);
  RegisterLayerInContext(layer);
  return out->name;
}

std::string CreateTileLayer(const std::string& input, const std::string& layer_name, int dim, std::uint32_t count,
                            const std::string& output) {
  QXPY_CHECK(count != 0, "Multiples should be greater than 1 and is ", count, " currently");
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  QXPY_CHECK(dim >= 0 && static_cast<std::size_t>(dim) < in->shape.size(), "Wrong dim(", dim, ") given");
  Shape shape = in->shape;
  shape[static_cast<std::size_t>(dim)] = CheckedProduct(shape[static_cast<std::size_t>(dim)], count);
  const TensorPtr out = GetOrCreateTensor(output, shape, in->element_type);
  RegisterLayerInContext(MakeLayer<qxir::TileLayer>(layer_name, in, {out}));
  return out->name;
}

std::string CreateRollLayer(const std::string& input, const std::vector<std::int32_t>& shifts,
                            const std::vector<std::uint32_t>& dims, const std::string& layer_name,
                            const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const TensorPtr out = GetOrCreateTensor(output, in->shape, qxir::Tensor::INT8);
  auto layer = MakeLayer<qxir::RollLayer>(layer_name, in, {out});
  layer->shifts = shifts;
  layer->dims = dims;
  RegisterLayerInContext(layer);
  return out->name;
}

}  // namespace qxir_helper
