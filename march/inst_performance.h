// Pieces of the per-Inst performance estimate that both generations' bodies share.
#pragma once

#include <cstdint>
#include <memory>

#include "common/t4.h"
#include "march/interface/march_types.h"

namespace qxdk {

class Inst;
class Tensor;
class TQFBase;

/// n x h x w x c in 64 bits.
uint64_t Product64(const T4<uint32_t>& t);
/// Every zero element read as 1.
T4<uint32_t> ZeroAsOne(T4<uint32_t> t);
/// Rounded-up quotient; `divisor` must not be 0.
uint64_t CeilDiv64(uint64_t value, uint64_t divisor);

/// The record of an Inst that costs nothing: every counter 0, mark -1.
std::shared_ptr<TQFBase> MakeEmptyPerformanceRecord();
/// The tensor an estimate counts: a store's only input, otherwise the first output.
const Tensor* GetPerformanceTensor(const Inst& inst);
/// Elements of the written region rounded up to the counted tensor's SRAM layout alignment.
uint64_t GetPerformanceOutputCount(const Inst& inst);
/// Drops the operation count of an Inst that does no multiply-accumulates and clamps the cycles
/// to the hardware minimum of 4.
void FinishPerformanceRecord(const Inst& inst, TQFBase* record);

/// The (1, 1, w, c) granule a first-generation convolution of `kind` computes its output in.
T4<uint32_t> GetQ7ConvGranule(ConvKind kind);

}  // namespace qxdk
