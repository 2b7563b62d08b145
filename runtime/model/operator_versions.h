// The CPU operators that can run a CPU segment with the version of each that this toolkit
// implements, and the permutation codes of the layout order types.
#pragma once

#include <cstdint>

#include "runtime/base/version.h"

extern "C" {

/// Fills `out` with the version of CPU operator `operator_type` (1 to 20) as a single version of
/// kind 2: major, minor, patch and their text "<major>.<minor>.<patch>"; every other byte zero.
/// Type 0 (the accelerator segment) and types above 20 leave `out` cleared, write the log line
/// "Unsupported cpu operator <type>" on the runtime's error stream and give status 24
/// (qxrtErrorIllegalCPUOperator). Otherwise returns 0.
int32_t qxrtInternalGetOperatorVersion(qxrt_version_t* out, uint32_t operator_type);

}  // extern "C"

namespace qxdk {

/// The kind word (offset 76) of a CPU operator's single version.
inline constexpr uint32_t kCpuOperatorVersionKind = 2;
/// The highest CPU operator type.
inline constexpr uint32_t kMaxCpuOperatorType = 20;

/// The name the runtime and the tools print for CPU operator type `operator_type` (0 is
/// "tnx_compact_node", the accelerator segment); null above 20.
const char* GetCpuOperatorName(uint32_t operator_type);

/// The permutation code of layout order type `order_type`: the four axis indices (N 0, H 1, W 2,
/// C 3) of its order, outermost first, two bits each with the outermost in bits 7-6. Returns 0, or
/// 25 (qxrtErrorIllegalLayout) for an order type above 14, leaving `out` unchanged.
int32_t GetLayoutOrderCode(uint32_t* out, uint32_t order_type);

}  // namespace qxdk
