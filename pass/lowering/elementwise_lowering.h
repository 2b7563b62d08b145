// The elementwise lowering routines that PassPreProcessElementwise runs, in its order, and the
// typed data replication that its broadcasts use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/elementwise_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "pass/pass_manager.h"

namespace qxdk {
class RoiResizeInst;
}

namespace qxdk::pass {

// ---- The march's elementwise facts, by role ----
/// True when the march packs the shift inputs of an elementwise instruction into one encoded literal.
inline bool EncodesElementwiseShifts(const MarchConfig& march) { return march.elementwise_config.elementwise_flags[0]; }
/// Columns an operand of one column is widened to before the hardware repeats it along w.
inline uint32_t WBroadcastUnit(const MarchConfig& march) { return march.elementwise_config.elementwise_value_a; }
/// Rows an operand of one row is widened to before the hardware repeats it along h.
inline uint32_t HBroadcastUnit(const MarchConfig& march) { return march.elementwise_config.elementwise_value_b; }

// ---- Typed data replication ----
/// Replaces the data of root `tensor` (whose real dims already have n = `n`) by `n` copies of it.
/// False for an element type without a body; 64-bit floats and unsigned 64-bit integers have no
/// storage here and are the unreachable-code report.
bool RepeatDataAlongN(uint32_t element_type, Tensor& tensor, uint32_t n);
/// Fills `target` (real dims of `source` with c = `d`) with `d` copies of the one channel of `source`.
bool ReplicateDataAlongC(uint32_t element_type, Tensor& target, const Tensor& source, uint32_t d);
/// Fills `target` with `dims` elements, each the element of `source` at the same coordinate
/// clamped to the source's extent. An element type without a body is an internal error.
void BroadcastDataByIndex(uint32_t element_type, Tensor& target, const Tensor& source, const T4<uint32_t>& dims);

// ---- Shift inputs ----
/// ADD and RSUB: appends the add and output right shifts and moves to the *_WITH_SHIFTS mode.
void AddAddShiftInputs(ElementwiseInst& inst);
/// MUL_ADD and SQUARE_ADD: appends the product, addend and output shifts and moves to the
/// *_WITH_SHIFTS mode. A negative output shift is an unsupported model.
void AddMulAddShiftInputs(ElementwiseInst& inst);
/// An int8 literal of mapper {3} and dim vector {values.size()}, shift 0.
std::shared_ptr<Tensor> MakeShiftLiteral(std::string name, std::vector<int8_t> values);

// ---- Every march ----
void LowerRescaleInsts(PassManager& pm);
/// The CPU multiply-add ((C >> s_c) + ((x scale) >> s_p)) >> s_o that computes `rescale`, C half
/// an output unit where it rounds, linked to `original`.
std::shared_ptr<Inst> LowerRescaleToMulAdd(const RescaleInst& rescale, const std::shared_ptr<Inst>& original);

// ---- Second generation ----
void LowerElementwiseComparisons(PassManager& pm);
void LowerElementwiseSAdd(PassManager& pm);
void LowerElementwiseSDiv(PassManager& pm);
void LowerElementwiseSMul(PassManager& pm);
void BroadcastElementwiseOperandsAlongC(PassManager& pm);
void SplitMulAddAndOrderOperands(PassManager& pm);
void BroadcastElementwiseOperandsAlongW(PassManager& pm);
void BroadcastElementwiseOperandsAlongH(PassManager& pm);
/// ADD and RSUB whose second operand is finer than the first on some channel: an addition of
/// operands of one extent swaps them, any other becomes SCALED_MUL_ADD with a power-of-two factor
/// on the first operand, so that no operand is shifted right before the one rounding of the sum.
void AlignSumOperandsExactly(PassManager& pm);

// ---- First generation ----
void ConvertElementwiseAddToConv(PassManager& pm);
/// The instructions that compute `o` = `i0` + `i1` (or `i0` - `i1` when `subtract`) on the
/// convolution unit: broadcast resizes first, the 1 x 1 convolution named `name` last. Empty when
/// no convolution can express it. May tile a literal operand in place; empties the input shifts
/// and scales of `param` (which may be null) once they are in the weights.
std::vector<std::shared_ptr<Inst>> BuildConvForElementwiseAdd(PassManager& pm, const std::string& name,
                                                              std::shared_ptr<Tensor> i0, std::shared_ptr<Tensor> i1,
                                                              const std::shared_ptr<Tensor>& o, bool subtract,
                                                              kernel::SQuantiParam* param, int32_t rounding);
/// A resize that repeats `t` along h and w (where it is smaller than `target`) into its
/// "BROADCAST_" copy of extent `target`, the resize's only output.
std::shared_ptr<RoiResizeInst> MakeBroadcastResize(PassManager& pm, const std::shared_ptr<Tensor>& t,
                                                   T4<uint32_t> target);
/// Rewrites the int8 literal `t` of spatial size 1 x 1 in place to extent `target`, its channel
/// vector of each batch repeated at every position.
void TileLiteralOverHW(const std::shared_ptr<Tensor>& t, const T4<uint32_t>& target);
/// A multiplication operand of one channel against a wider one of the same H and W is copied
/// into every channel by a 1 x 1 convolution of unit kernels (a literal is repeated in place).
void BroadcastMulOperandAlongCByConv(PassManager& pm);
/// The same for additions and subtractions, before they become convolutions.
void BroadcastSumOperandAlongCByConv(PassManager& pm);
void ConvertMulToBufferedMul(PassManager& pm);
void ConvertMulToWeightAndBiasBuffers(PassManager& pm);
/// A new int8 SRAM buffer (kind 6) `name` of extent `dims` with the identity mapper and shift 0:
/// the working store of one multiplication, which no instruction writes before it.
std::shared_ptr<Tensor> CreateMulScratchBuffer(std::string name, const T4<uint32_t>& dims);
void MergeMulAdd(PassManager& pm);
void ConvertToMulAddWithConstants(PassManager& pm);
void WidenElementwiseOperandsTo16Bit(PassManager& pm);
/// Second revision: a scale-quantised convolution that rounds where the post-process, which
/// truncates after its output scale, cannot becomes the convolution into its int32 accumulator
/// after the accumulator shift and the CPU multiply-add that scales and rounds it, behind a CPU
/// stage that saturates it to int16 where it may leave 16 bits before the values saturate. Such a
/// scale-quantised multiplication of int8 features becomes two CPU multiply-adds: the product
/// into int16, then its scale and rounding; such a global average of a map of at most 7 x 7
/// keeps its int32 sum, which two CPU multiply-adds round into int16 and then scale and round.
void SplitRoundingScaleStages(PassManager& pm);

}  // namespace qxdk::pass
