// The reduction and normalisation constructors: reduce-max, reduce-min (three layers around a
// reduce-max), layer norm, mean and its scale-quantised form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

/// A negative axis counts from the end.
std::string CreateReduceMaxLayer(const std::string& input, const std::string& layer_name, std::int32_t axis,
                                 bool return_index, const std::string& output);
/// min(x) = -1 - max(-1 - x): a subtraction from a constant of -1, the reduce-max, and (for the
/// values) a second subtraction. A negative axis is refused.
std::string CreateReduceMinLayer(const std::string& input, const std::string& layer_name, std::int32_t axis,
                                 bool return_index, const std::string& output);
/// Empty lists take C defaults (gamma 1, the others 0), C being dimension 3 of input 0.
std::string CreateLayerNorm(const std::string& input, const std::string& input2, const std::string& layer_name,
                            std::vector<std::int32_t> gamma, std::vector<std::int32_t> beta,
                            std::vector<std::int32_t> gamma_shift, std::vector<std::int32_t> beta_shift,
                            const std::string& output_type, bool enable_rounding, bool table_param_is_str,
                            const std::vector<std::int32_t>& output_scale,
                            const std::vector<std::int32_t>& accu_right_shift,
                            const std::vector<std::int32_t>& output_right_shift, const std::string& output);
std::string CreateMeanLayer(const std::string& input, const std::string& layer_name, int dim,
                            const std::string& output_type, const std::string& output);
std::string CreateSMeanLayer(const std::string& input, const std::string& layer_name, int dim,
                             const std::string& output_type, const std::string& output,
                             const std::vector<std::int32_t>& accu_right_shift,
                             const std::vector<std::int32_t>& output_scale,
                             const std::vector<std::int32_t>& output_right_shift);

}  // namespace qxir_helper
