// The trial modes of one residency combination: default, ping-pong single broadcast convolution,
// shared slices, ping-pong SRAM, fixed SRAM, sliding window and load/store buffers, each through
// the tile-size search, with the gates and cost rules of each march generation.
#pragma once

#include <cstdint>

#include "backend/layer_group/layer_group.h"
#include "backend/search/search_records.h"

namespace qxdk {

/// The SRAM unit limit of the default mode on the march of `march_code`: 160 first generation,
/// 768 "V31", 256 "V3E", 512 "V3S" (768 when "QXDK_V313_SRAM_CFG" is exactly "6M", read once per
/// process), 0 otherwise.
uint32_t DefaultModeUnitLimit(uint32_t march_code);
/// The same with the V3S value decided from `sram_cfg` (the variable's value, or null when unset).
uint32_t DefaultModeUnitLimitFor(uint32_t march_code, const char* sram_cfg);

/// The best successful result of the modes of `choices` on `group`, or CANNOT_RUN with every
/// status met.
LayerGroup::TryAllocationResult MakeChoices2(const SearchSettings& settings, LayerGroup& group,
                                             const layer_group_choices_t& choices, const MLTileAdvice& advice,
                                             bool use_advice);

}  // namespace qxdk
