// The activation, sum, pooling, linear-polynomial and run-length constructors of the second
// group: scaled and leaky ReLU, PReLU, average and global maximum pooling, the scaled sum, the
// channel sum, the linear polynomial and run-length encoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

/// Scales as given, shifts narrowed to 8 bits; any rank, any list lengths.
std::string CreateScaleReluLayer(const std::string& input, const std::string& layer_name,
                                 const std::vector<std::int32_t>& scales, const std::vector<std::int32_t>& shifts,
                                 const std::string& output_type, const std::string& output);
/// One slope for all channels or one per channel, each stored as scale / 2^shift with a scale of
/// 64 to 127 in magnitude.
std::string CreateLeakyReluLayer(const std::string& input, const std::string& layer_name,
                                 const std::vector<float>& negative_slopes, const std::string& output_type,
                                 const std::string& output);
/// The slopes are the second input, `weight`, whose last dimension is the input's.
std::string CreatePReluLayer(const std::string& input, const std::string& layer_name, const std::string& output_type,
                             const std::string& output, const std::string& weight,
                             const std::vector<std::int32_t>& positive_scale,
                             const std::vector<std::int32_t>& positive_right_shift,
                             const std::vector<std::int32_t>& accu_right_shift,
                             const std::vector<std::int32_t>& negative_scale,
                             const std::vector<std::int32_t>& negative_right_shift);

/// `unused` must be a bool and has no effect.
std::string CreateAvgPoolingLayer(const std::string& input, const std::string& layer_name,
                                  const std::vector<std::int32_t>& kernel, const std::vector<std::int32_t>& stride,
                                  const std::vector<std::int32_t>& padding, bool ceil_mode, bool unused,
                                  const std::string& output_type, const std::string& output);
/// Only inside the squanti scope; outside it the process ends, after the output tensor is made.
std::string CreateSAvgPoolingLayer(const std::string& input, const std::string& layer_name,
                                   const std::vector<std::int32_t>& kernel, const std::vector<std::int32_t>& stride,
                                   const std::vector<std::int32_t>& padding, bool ceil_mode, bool unused,
                                   const std::string& output_type, const std::string& output,
                                   const std::vector<std::int32_t>& accu_right_shift,
                                   const std::vector<std::int32_t>& output_scale,
                                   const std::vector<std::int32_t>& output_right_shift);
std::string CreateGlobalMaxPoolingLayer(const std::string& input, const std::string& layer_name,
                                        const std::string& output_type, const std::string& output);

/// Sums dimension `dim` (0 to rank - 1, rank at most 10) to size 1.
std::string CreateSSumLayer(const std::string& input, const std::string& layer_name, const std::string& output_type,
                            const std::string& output, std::int32_t dim,
                            const std::vector<std::int32_t>& accu_right_shift,
                            const std::vector<std::int32_t>& output_scale,
                            const std::vector<std::int32_t>& output_right_shift);
std::string CreateChannelSumLayer(const std::string& input, const std::string& layer_name,
                                  const std::string& output_type, const std::string& output);

/// Makes layer_name + "_weight", "_bias" and "_output" (int8) itself; `precision` 8 gives int8
/// weights, any other value int16 ones.
std::string CreateLinearPolynomialLayer(const std::string& input, const std::string& layer_name,
                                        std::uint32_t precision, int output_channels, bool per_channel_mode);

std::string CreateRleLayer(const std::string& input, const std::string& layer_name, const std::string& output_type,
                           const std::string& output);

}  // namespace qxir_helper
