// The matrix-multiply constructors, plain and scale-quantised, and the channel shuffle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

/// op(A) × op(B) with broadcast batch dimensions; with a literal flag one operand is a random
/// constant (layer_name + "_literal") drawn from the parameter generators.
std::string CreateGemmLayer(const std::vector<std::string>& inputs, const std::string& layer_name, std::int32_t alpha,
                            std::int32_t beta, bool is_transa, bool is_transb, bool first_is_literal,
                            bool second_is_literal, const std::vector<std::uint32_t>& output_shape,
                            const std::string& output_type, const std::string& output);
/// The Gemm layer of CreateGemmLayer, replaced in the context by its scale-quantised twin.
std::string CreateSGemmLayer(const std::vector<std::string>& inputs, const std::string& layer_name, std::int32_t alpha,
                             std::int32_t beta, bool is_transa, bool is_transb, bool first_is_literal,
                             bool second_is_literal, const std::vector<std::uint32_t>& output_shape,
                             const std::string& output_type, const std::vector<std::int32_t>& output_scale,
                             const std::vector<std::int32_t>& accu_right_shift,
                             const std::vector<std::int32_t>& output_right_shift, bool enable_rounding,
                             const std::string& output);
std::string CreateChannelShuffle(const std::string& input, const std::string& layer_name,
                                 const std::vector<std::int32_t>& shuffle_index, const std::string& output);

}  // namespace qxir_helper
