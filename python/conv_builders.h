// The convolution-family builders: 2-D convolution, transposed convolution and 3-D convolution,
// each with its weight, optional bias, optional sum-in and optional fused ReLU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

/// Returns the name of the final output (the ReLU's output with fused ReLU). `function` is the
/// Python function that the refusals of the arguments name (the scaled builders pass their own).
std::string CreateConvolutionLayer(const std::string& input, const std::string& layer_name, int num_filter,
                                   const std::vector<std::int32_t>& kernel, const std::vector<std::int32_t>& stride,
                                   const std::vector<std::int32_t>& padding, const std::vector<std::int32_t>& dilation,
                                   int num_group, bool use_bias, bool fuse_relu, const std::string& sumin,
                                   const std::string& output_type, const std::string& output,
                                   const std::string& weight_type, const std::string& weight,
                                   const std::vector<int>& weight_data, const std::string& bias,
                                   const std::vector<int>& bias_data, bool enable_rounding,
                                   const char* function = "CreateConvolutionLayer");

// Its parameters have the same types in the same order as those of CreateConvolutionLayer, so a
// call to the wrong one of the two still compiles. The difference in meaning lies in the fourth
// int32 list: here it is output_padding, there it is dilation. A caller that switches between them
// must rebuild that argument, since the compiler can't notice a dilation passed as output padding.
std::string CreateDeconvolutionLayer(const std::string& input, const std::string& layer_name, int num_filter,
                                     const std::vector<std::int32_t>& kernel, const std::vector<std::int32_t>& stride,
                                     const std::vector<std::int32_t>& padding,
                                     const std::vector<std::int32_t>& output_padding, int num_group, bool use_bias,
                                     bool fuse_relu, const std::string& sumin, const std::string& output_type,
                                     const std::string& output, const std::string& weight_type,
                                     const std::string& weight, const std::vector<int>& weight_data,
                                     const std::string& bias, const std::vector<int>& bias_data, bool enable_rounding,
                                     const char* function = "CreateDeconvolutionLayer");

// The argument order differs from the two builders above: num_filter follows the four geometry
// lists, weight and bias come before the output, and output comes before output_type. There is no
// weight_type and no function name to pass. Kernel, stride and dilation are unsigned while padding
// is signed. The six lists at the end share one type, so two of them swapped by mistake still
// compile; check their order (bias shift, output scale, accumulator shift, sum-in scale, sum-in
// shift, output shift) at the call.
std::string CreateConv3dLayer(
    const std::string& input, const std::string& layer_name, const std::vector<std::uint32_t>& kernel,
    const std::vector<std::uint32_t>& stride, const std::vector<std::int32_t>& padding,
    const std::vector<std::uint32_t>& dilation, int num_filter, int num_group, bool use_bias, bool fuse_relu,
    const std::string& sumin, const std::string& weight, const std::vector<int>& weight_data, const std::string& bias,
    const std::vector<int>& bias_data, const std::string& output, const std::string& output_type, bool enable_rounding,
    const std::vector<std::int32_t>& bias_left_shift, const std::vector<std::int32_t>& output_scale,
    const std::vector<std::int32_t>& accu_right_shift, const std::vector<std::int32_t>& sumin_scale,
    const std::vector<std::int32_t>& sumin_left_shift, const std::vector<std::int32_t>& output_right_shift);

}  // namespace qxir_helper
