// The march facts that the tiling of a layer group reads, under the names of their roles. Each
// reads the configuration field that holds the value on every march.
#pragma once

#include <cstdint>

#include "common/t4.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {

/// The largest extent with which an instruction reads an input whose size is limited.
inline T4<uint32_t> MaxInputDims(const MarchConfig& march) {
  return {march.aux_limits[1], march.aux_limits[2], march.aux_limits[3], march.aux_limits[4]};
}
/// The largest SRAM step, in layout blocks, along N, H, W and C that one operand may take.
inline T4<uint32_t> MaxSramSteps(const MarchConfig& march) {
  return {march.aux_limits[5], march.aux_limits[6], march.aux_limits[7], march.aux_limits[8]};
}
/// The largest SRAM steps along N, H, W and C, in the units of `Tensor::GetSramByteSteps`, that the
/// instructions' step fields hold. The first generation's instructions write a map's row and
/// channel steps into fields of 16 and 9 bits (its convolutions, poolings, fetches and moves alike),
/// even along an axis the map holds a single block of; the second generation's fields hold every
/// step its step limits let through.
inline T4<uint32_t> SramStepFields(const MarchConfig& march) {
  if (IsFirstGenerationMarch(march.march)) return {0xFFFFFFFFu, 65535, 0xFFFFFFFFu, 511};
  return {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
}
/// The W granule of a resizer input region: 16 on the first generation, 32 on the second.
inline uint32_t ResizerWidthUnit(const MarchConfig& march) { return march.resizer_config.resizer_value_b; }
/// The resizer's row factor, which sets the row unit of a resizer input region: 2 on the first
/// generation, 0 (rows in pairs) on the second.
inline uint32_t ResizerRowFactor(const MarchConfig& march) { return march.resizer_config.resizer_values[0]; }
/// The W granule of a pyramid input's minimum alignment.
inline uint32_t PyramidBusWord(const MarchConfig& march) { return march.aux_limits[9]; }

}  // namespace qxdk
