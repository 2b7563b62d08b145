// The constructors whose whole work is shared builder steps: rescale, max pooling and gather.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

std::string CreateRescale(const std::string& input, const std::string& layer_name,
                          const std::vector<std::int32_t>& output_scale,
                          const std::vector<std::int32_t>& output_right_shift, const std::string& output_type,
                          const std::string& output, bool enable_rounding = true);

std::string CreateMaxPoolingLayer(const std::string& input, const std::string& layer_name,
                                  const std::vector<std::int32_t>& kernel, const std::vector<std::int32_t>& stride,
                                  const std::vector<std::int32_t>& padding, bool ceil_mode,
                                  const std::string& output_type, const std::string& output, bool pad_mode = false,
                                  bool heatmap_mode = false);

/// Returns the names of the point-feature output and the voxel-coordinate output.
std::vector<std::string> CreateGatherLayer(const std::string& input, const std::string& layer_name,
                                           const std::vector<float>& voxel_size, const std::vector<float>& coors_range,
                                           std::uint32_t max_points, std::uint32_t max_voxel,
                                           const std::string& features, const std::string& coordinates,
                                           const std::vector<float>& norm_range = {},
                                           const std::vector<std::int32_t>& norm_dims = {0, 1, 2}, bool use_max = true);

}  // namespace qxir_helper
