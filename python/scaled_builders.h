// The scaled convolution, deconvolution and linear constructors: the layer with its six
// quantisation lists, optionally followed by a ReLU layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

/// Only inside the squanti scope: the convolution builder with int8 weights, then the lists on the
/// layer this call registered. Returns the final output's name.
std::string CreateSConvolutionLayer(
    const std::string& input, const std::string& layer_name, int num_filter, const std::vector<std::int32_t>& kernel,
    const std::vector<std::int32_t>& stride, const std::vector<std::int32_t>& padding,
    const std::vector<std::int32_t>& dilation, int num_group, bool use_bias, bool fuse_relu, const std::string& sumin,
    const std::string& output_type, const std::string& output, const std::string& weight,
    const std::vector<int>& weight_data, const std::string& bias, const std::vector<int>& bias_data,
    bool enable_rounding, const std::vector<std::int32_t>& accu_right_shift,
    const std::vector<std::int32_t>& bias_left_shift, const std::vector<std::int32_t>& output_scale,
    const std::vector<std::int32_t>& output_right_shift, const std::vector<std::int32_t>& sumin_scale,
    const std::vector<std::int32_t>& sumin_left_shift);
/// As CreateSConvolutionLayer, with the output padding in place of the dilation.
std::string CreateSDeconvolutionLayer(
    const std::string& input, const std::string& layer_name, int num_filter, const std::vector<std::int32_t>& kernel,
    const std::vector<std::int32_t>& stride, const std::vector<std::int32_t>& padding,
    const std::vector<std::int32_t>& output_padding, int num_group, bool use_bias, bool fuse_relu,
    const std::string& sumin, const std::string& output_type, const std::string& output, const std::string& weight,
    const std::vector<int>& weight_data, const std::string& bias, const std::vector<int>& bias_data,
    bool enable_rounding, const std::vector<std::int32_t>& accu_right_shift,
    const std::vector<std::int32_t>& bias_left_shift, const std::vector<std::int32_t>& output_scale,
    const std::vector<std::int32_t>& output_right_shift, const std::vector<std::int32_t>& sumin_scale,
    const std::vector<std::int32_t>& sumin_left_shift);

/// Maps the input's last dimension to `num_output`; weight (num_output, 1, 1, k) int8, optional
/// int32 bias and sum-in. Returns `output`, the ReLU's output with `fuse_relu`.
std::string CreateSLinear(const std::string& input, const std::string& layer_name, int num_output, bool use_bias,
                          bool fuse_relu, const std::string& sumin, const std::string& output_type,
                          const std::string& output, const std::string& weight, const std::vector<int>& weight_data,
                          const std::string& bias, const std::vector<int>& bias_data, bool enable_rounding,
                          const std::vector<std::int32_t>& accu_right_shift,
                          const std::vector<std::int32_t>& bias_left_shift,
                          const std::vector<std::int32_t>& output_scale,
                          const std::vector<std::int32_t>& output_right_shift,
                          const std::vector<std::int32_t>& sumin_scale,
                          const std::vector<std::int32_t>& sumin_left_shift);

}  // namespace qxir_helper
