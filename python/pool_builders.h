// The global average pooling builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

/// An output [N, 1, 1, C] of a 4-dimensional input; in squanti scope the scale-quantised layer
/// with the rounding flag and the three lists, otherwise the plain one.
std::string CreateGlobalAvgPoolingLayer(const std::string& input, const std::string& layer_name, bool enable_rounding,
                                        const std::string& output_type, const std::string& output,
                                        const std::vector<std::int32_t>& accu_right_shift = {},
                                        const std::vector<std::int32_t>& output_scale = {},
                                        const std::vector<std::int32_t>& output_right_shift = {});

}  // namespace qxir_helper
