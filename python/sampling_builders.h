// The spatial-sampling builders: RoI resize, the optical pyramid, pad, warping, nearest upsample
// and dilate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

/// Two scale factors decide the output size (the input's H and W scaled); otherwise the target
/// shape gives it. Right and bottom edges of -1 stand for the input's W and H.
std::string CreateRoiResizeLayer(const std::string& input, const std::string& layer_name,
                                 const std::vector<std::int32_t>& roi, const std::vector<std::int32_t>& target_shape,
                                 const std::vector<float>& scale_factor, const std::vector<std::uint32_t>& precision,
                                 const std::string& interpolation_mode, const std::string& pad_mode,
                                 const std::string& align_mode, bool interpolate_twice, const std::string& output_type,
                                 const std::string& output);

/// Returns the names of the scalar outputs, then of the gradient outputs, each by increasing level.
std::vector<std::string> CreateOpticalPyramidLayer(const std::string& input, const std::string& layer_name,
                                                   int pyramid_level, const std::vector<std::int32_t>& scalar_outputs,
                                                   const std::vector<std::int32_t>& grad_outputs, int padding_pixel,
                                                   const std::string& border_mode, const std::string& scalar_type,
                                                   const std::string& gradient_type, const std::string& input_mode);

/// Empty padding lists stand for zeros in every dimension.
std::string CreatePadLayer(const std::string& input, const std::string& layer_name, const std::string& mode,
                           int constant_value, std::vector<std::uint32_t> pad_before,
                           std::vector<std::uint32_t> pad_after, const std::string& output);
/// The Python face: argument 7 is converted and not used.
std::string CreatePadLayer(const std::string& input, const std::string& layer_name, const std::string& mode,
                           int constant_value, std::vector<std::uint32_t> pad_before,
                           std::vector<std::uint32_t> pad_after, const std::string& unused, const std::string& output);

/// Inputs: the feature map, the mapping tensor, then any further tensors; the output is int8.
std::string CreateWarpingLayer(const std::vector<std::string>& inputs, const std::string& layer_name,
                               const std::vector<std::int32_t>& stride, const std::vector<std::int32_t>& mapping_offset,
                               const std::vector<std::int32_t>& kernel, const std::string& mode,
                               bool is_mapping_y_then_x, bool is_input_uint8, bool is_output_uint8,
                               std::int32_t padding_value, std::int32_t padding_value_uv, bool enable_rounding,
                               const std::string& interpolation_mode, const std::string& pad_mode,
                               const std::string& output);

std::string CreateNearestUpsampleLayer(const std::string& input, const std::string& layer_name,
                                       const std::vector<std::uint32_t>& factor, const std::string& output_type,
                                       const std::string& output);

/// `element_type` is stored in the layer as given; the output keeps the input's shape.
std::string CreateDilateLayer(const std::string& input, const std::string& layer_name,
                              const std::vector<std::int32_t>& kernel, const std::string& element_type,
                              const std::string& output_type, const std::string& output);

}  // namespace qxir_helper
