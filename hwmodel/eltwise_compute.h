// The arithmetic of the second-generation element-wise unit: the operation a (function, op, mode)
// triple selects, its evaluation on int32 operands with broadcasting and rounded shifts, the
// narrowing of the results, and the whole computation of one instruction over the unit's
// streams "a", "b", "s" and "fout".
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class V31EltwiseModule;

/// The operation code that operation number `func_op` 2 to 17 evaluates with `mode` (the shift,
/// number 6, is 42 for modes 1 and 3 and 41 otherwise); any other number is the internal error
/// "invalid eltwise func/op/mode".
int32_t GetEltwiseOperationCode(int32_t func_op, uint32_t mode);

/// x shifted right by s (0 to 31) in 64 bits: round mode 1 first adds 2^(s-1), round mode 2 adds
/// 2^s - 1, round mode 0 nothing; s = 0 is x itself. The low 32 bits are the result. Another
/// round mode is "Unknown round mode".
int32_t EltwiseRoundedShift(int64_t x, int32_t s, uint32_t round_mode);

/// Operation `code` on the operands `p` (as many as the code takes, in order). `data_type` is the
/// element type of the first operand (13 int4, 1 int8, 2 int16), whose width the unsigned shift
/// masks to. Products and sums wrap in 32 bits; an unknown code is an internal error.
int32_t EvaluateEltwiseOperation(int32_t code, const int32_t* p, uint32_t round_mode, uint32_t data_type);

/// One operand of an evaluation: its values (NHWC over `extent`) and element type.
struct EltwiseOperand {
  std::vector<int32_t> values;
  T4<uint32_t> extent;
  uint32_t element_type = 3;
};

/// Operation `code` over a result of `output_extent`, which must be the largest operand extent in
/// every direction: each operand is read at the output coordinate modulo its own extent, so an
/// operand of extent 1 in a direction is broadcast along it.
std::vector<int32_t> EvaluateEltwise(int32_t code, const std::vector<EltwiseOperand>& operands,
                                     const T4<uint32_t>& output_extent, uint32_t round_mode);

/// A result narrowed to the output type (13 int4, 1 int8, 2 int16): clamped with `saturate`, else
/// its low bits sign-extended. Another type is "Unexpected element_type <type>".
int32_t NarrowEltwiseResult(int32_t value, uint32_t element_type, bool saturate);

/// The second operand of the shift, stream "b" over `extent` at the width of `element_type`
/// (13, 1, 2), as int32 values: sign-extended, or zero-extended for operation code 42.
std::vector<int32_t> ReadEltwiseOperandB(V31EltwiseModule& module, uint32_t element_type, int32_t code,
                                         const T4<uint32_t>& extent);

/// The arithmetic, comparison, logic, select and shift operations (numbers 2 to 17) of the unit's
/// current instruction: `input_count` data operands (1 to 3) are read from SRAM, with
/// `parameter_flag` the per-channel scale and shift words from stream "s", and the narrowed
/// results are written as stream "fout". Register states the hardware refuses are the instruction
/// error.
void ComputeEltwiseArithmetic(V31EltwiseModule& module, uint32_t input_count, bool parameter_flag);

/// The initial partial sums of a reduction or correlation over `extent`: none when the word's mode
/// is 0; with mode 1 the 32-bit stream "fs" (which may share SRAM with "fa" and "fb"), which must
/// be present ("Instruction error detected"). Another mode is "unrecognized reudce corr mode.".
std::vector<int32_t> ReadCorrInitSums(V31EltwiseModule& module, const T4<uint32_t>& extent);

}  // namespace qxdk
