// The elementwise constructors: arithmetic with its scale-quantised forms, the attribute-free
// comparison, bitwise, shift and extremum kinds, and the single-input activations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

/// The two-operand addition: a broadcast output; the scale-quantised class in squanti scope.
std::string CreateElementwiseAdd(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                 bool enable_rounding, const std::string& output_type, const std::string& output);
/// The five-operand addition: every input of the first one's shape; always the plain class.
std::string CreateElementwiseAdd(const std::string& input1, const std::string& input2, const std::string& input3,
                                 const std::string& input4, const std::string& input5, const std::string& layer_name,
                                 bool enable_rounding, const std::string& output_type, const std::string& output);
// Behaves like the two-operand addition: broadcast output, and the scale-quantised class in
// squanti scope. There is no variant that takes quantisation lists, so in that scope the layer's
// lists stay empty.
std::string CreateElementwiseSub(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                 bool enable_rounding, const std::string& output_type, const std::string& output);
// Also broadcasts and follows the scope. To supply scales and shifts as well, use
// CreateSElementwiseMul.
std::string CreateElementwiseMul(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                 bool enable_rounding, const std::string& output_type, const std::string& output);
/// Division of inputs of the same rank, dimension by dimension the larger extent.
std::string CreateElementwiseDiv(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                 bool enable_rounding, const std::string& output_type, const std::string& output);
// The output has the input's shape and element type, which is why there is no `output_type`.
// `saturated_output` is recorded on the layer and does not change the output tensor.
std::string CreateElementwiseAbs(const std::string& input, const std::string& layer_name, bool saturated_output,
                                 const std::string& output);

/// The squanti-scope addition with its lists; `input_scale` stays empty.
std::string CreateSElementwiseAdd(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                  bool enable_rounding, const std::string& output_type, const std::string& output,
                                  const std::vector<std::int32_t>& output_scale,
                                  const std::vector<std::int32_t>& accu_right_shift,
                                  const std::vector<std::int32_t>& output_right_shift,
                                  const std::vector<std::int32_t>& input_left_shift,
                                  const std::vector<std::int32_t>& sumin_scale,
                                  const std::vector<std::int32_t>& sumin_left_shift);
/// As CreateSElementwiseAdd with `input_scale` in place of `input_left_shift`.
std::string CreateSElementwiseAddQ7a(
    const std::string& input1, const std::string& input2, const std::string& layer_name, bool enable_rounding,
    const std::string& output_type, const std::string& output, const std::vector<std::int32_t>& output_scale,
    const std::vector<std::int32_t>& accu_right_shift, const std::vector<std::int32_t>& output_right_shift,
    const std::vector<std::int32_t>& input_scale, const std::vector<std::int32_t>& sumin_scale,
    const std::vector<std::int32_t>& sumin_left_shift);
// Must be called in squanti scope; elsewhere the scope check fails before any layer is made. The
// three lists share one type and are told apart by position only: scale, accumulator shift, output
// shift.
std::string CreateSElementwiseMul(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                  bool enable_rounding, const std::string& output_type, const std::string& output,
                                  const std::vector<std::int32_t>& output_scale,
                                  const std::vector<std::int32_t>& accu_right_shift,
                                  const std::vector<std::int32_t>& output_right_shift);
/// The scale-quantised division whatever the scope; the third input may be "null".
std::string CreateSElementwiseDiv(const std::string& input1, const std::string& input2, const std::string& input3,
                                  const std::string& layer_name, const std::string& output_type,
                                  const std::string& output, bool enable_rounding, bool table_param_is_str,
                                  const std::vector<std::int32_t>& output_scale,
                                  const std::vector<std::int32_t>& accu_right_shift,
                                  const std::vector<std::int32_t>& output_right_shift);

// The attribute-free kinds: the inputs in list order, the output of input 0's shape.
std::string CreateElementwiseArithShift(const std::vector<std::string>& inputs, const std::string& layer_name,
                                        const std::string& output);
// As with the arithmetic shift, one input is enough, and the output keeps input 0's element type.
std::string CreateElementwiseLogicalShift(const std::vector<std::string>& inputs, const std::string& layer_name,
                                          const std::string& output);
// The first of the six comparisons. They need at least two inputs, and their output is int8 even
// when the operands have another type.
std::string CreateElementwiseLess(const std::vector<std::string>& inputs, const std::string& layer_name,
                                  const std::string& output);
// Operands reach the layer in list order, so {"a", "b"} and {"b", "a"} are different comparisons.
std::string CreateElementwiseGreaterOrEqual(const std::vector<std::string>& inputs, const std::string& layer_name,
                                            const std::string& output);
// Int8 output and a minimum of two inputs, as for CreateElementwiseLess.
std::string CreateElementwiseLessOrEqual(const std::vector<std::string>& inputs, const std::string& layer_name,
                                         const std::string& output);
// Not an alias of CreateElementwiseLess with the operands swapped: it creates a layer class of its
// own.
std::string CreateElementwiseGreater(const std::vector<std::string>& inputs, const std::string& layer_name,
                                     const std::string& output);
// Here too the int8 output takes its shape from input 0 alone; the second operand's shape is not
// consulted.
std::string CreateElementwiseNotEqual(const std::vector<std::string>& inputs, const std::string& layer_name,
                                      const std::string& output);
// A list with one name fails the input count check, as the minimum for this kind is two.
std::string CreateElementwiseEqual(const std::vector<std::string>& inputs, const std::string& layer_name,
                                   const std::string& output);
// The three bitwise kinds need two inputs, and unlike the comparisons they give the output input
// 0's element type.
std::string CreateElementwiseBitXor(const std::vector<std::string>& inputs, const std::string& layer_name,
                                    const std::string& output);
// No rounding flag or output type is taken: the element type can only be changed by changing input
// 0.
std::string CreateElementwiseBitOr(const std::vector<std::string>& inputs, const std::string& layer_name,
                                   const std::string& output);
// Input 0 must name a real tensor, not "null", because the output's shape and type are read from
// it.
std::string CreateElementwiseBitAnd(const std::vector<std::string>& inputs, const std::string& layer_name,
                                    const std::string& output);
// Needs at least two inputs and accepts more. Shape and type come from input 0, so when the
// operands differ, their order in the list changes the output tensor.
std::string CreateElementwiseMax(const std::vector<std::string>& inputs, const std::string& layer_name,
                                 const std::string& output);
// Same input rules as CreateElementwiseMax. The squanti scope does not alter the class, as it does
// for addition, subtraction and multiplication.
std::string CreateElementwiseMin(const std::vector<std::string>& inputs, const std::string& layer_name,
                                 const std::string& output);

// The layer name "null" is rejected, a check the other constructors here do not make themselves.
// The output keeps the input's shape and takes its element type from `output_type`.
std::string CreateReluLayer(const std::string& input, const std::string& layer_name, const std::string& output_type,
                            const std::string& output);
/// `input2` and `input3` both empty (one input) or both named (three inputs).
std::string CreateClampLayer(const std::string& input, const std::string& input2, const std::string& input3,
                             const std::string& layer_name, std::int32_t min, std::int32_t max,
                             const std::string& output_type, const std::string& output);
// Despite the two-way name, the input must be int8; any other element type is refused. The result
// keeps the input's shape, and its type is the one named by `output_type`.
std::string CreateConvertBetweenInt8AndUint8Layer(const std::string& input, const std::string& layer_name,
                                                  const std::string& output_type, const std::string& output);

}  // namespace qxir_helper
