// The names the listing gives region types and register types of a model record.
#pragma once

#include <cstdint>

namespace qxdk {

/// Region types 0 to 12 (6 is the parameter region; 7 has no name).
inline constexpr uint32_t kRegionTypeCount = 13;
inline constexpr const char* kRegionTypeNames[kRegionTypeCount] = {
    "empty_region", "input_regions",  "output_regions",    "intermediate_region",
    "heap_region",  "ram_region",     "param_region",      "",
    "pmu_region",   "context_region", "check_done_region", "funccall_region",
    "inst_region",
};

/// Register types 0 to 17 of a function call's register slots (their names: the runtime's
/// qxrtInternalRegisterTypeName).
inline constexpr uint32_t kRegisterTypeCount = 18;

/// Register types with particular arguments.
inline constexpr uint32_t kRegisterLiteral = 12;
inline constexpr uint32_t kRegisterHalfLiteral = 13;
inline constexpr uint32_t kRegisterRepeat = 14;

/// Whether register type `t` names an input and a batch (1, 8, 9, 10, 11).
constexpr bool RegisterHasInputBatch(uint32_t t) { return t == 1 || (t >= 8 && t <= 11); }

}  // namespace qxdk
