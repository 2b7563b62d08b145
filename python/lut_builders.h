// The softmax and lookup-table constructors: softmax in its three forms, the segmented, fast and
// two-table lookups and the stepwise fit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "python/lut_records.h"

namespace qxir_helper {

// Softmax over a single feature, without table inputs. The feature must exist, and preserve_shape
// and max_value_only together decide the output's shape. An input of fewer than four dimensions
// works only with the shape preserved and all values kept. Like the other constructors here, it
// registers the layer and returns the name of the output tensor, which can serve as an input name
// for a later layer.
std::string CreateSoftmax(const std::string& input, const std::string& layer_name, bool preserve_shape,
                          bool max_value_only, const std::vector<std::int32_t>& exp_table, std::int32_t exp_shift,
                          std::int32_t middle_right_shift, const std::string& output_type, const std::string& output,
                          bool enable_rounding, const std::vector<std::int32_t>& output_scale,
                          const std::vector<std::int32_t>& accu_right_shift,
                          const std::vector<std::int32_t>& output_right_shift);
/// As CreateSoftmax, with two table inputs (each may be "null") behind the feature.
std::string CreateSoftmaxWithTable(const std::string& input, const std::string& table1, const std::string& table2,
                                   const std::string& layer_name, bool preserve_shape, bool max_value_only,
                                   const std::vector<std::int32_t>& exp_table, std::int32_t exp_shift,
                                   std::int32_t middle_right_shift, const std::string& output_type,
                                   const std::string& output, bool enable_rounding, bool table_param_is_str,
                                   const std::vector<std::int32_t>& output_scale,
                                   const std::vector<std::int32_t>& accu_right_shift,
                                   const std::vector<std::int32_t>& output_right_shift);
/// The first generation's softmax: the input's shape, a float32 output.
std::string CreateSoftmaxQ7Q7A(const std::string& input, const std::string& output, const std::string& layer_name,
                               const std::vector<std::int32_t>& exp_table, bool max_value_only);

// Takes one required input and gives an output of the same shape. The six zones of the record are
// assigned by position, so their order matters.
std::string CreateSLutLayer(const std::string& input, const std::string& layer_name, const std::string& output,
                            const std::string& output_type, const SLutAttr& attr);
// Although the names come as a list, exactly one is accepted, and it may not be "null". The output
// has the input's shape.
std::string CreateLutFast(const std::vector<std::string>& inputs, const std::string& layer_name,
                          const std::string& output, const LutFastAttr& attr, const std::string& output_type);
// Has the same rule of exactly one real input as CreateLutFast. The record's saturation is on
// unless the caller turns it off.
std::string CreateLut2(const std::vector<std::string>& inputs, const std::string& layer_name, const std::string& output,
                       const Lut2Attr& attr, const std::string& output_type);
/// Every output table value must fit int8.
std::string CreateStepwiseFitLayer(const std::string& input, const std::string& layer_name,
                                   const std::vector<std::int32_t>& boundary_table,
                                   const std::vector<std::int32_t>& output_table, const std::string& output_type,
                                   const std::string& output);

}  // namespace qxir_helper
