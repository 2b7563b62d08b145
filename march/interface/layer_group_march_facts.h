// The march facts that the tiling of a layer group reads, under the names of their roles. Each
// reads the configuration field that holds the value on every march.
#pragma once

#include <cstdint>

#include "common/t4.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"
#include "runtime/layout/layout_table.h"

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
/// Whether the first generation's region fetch, which clips a region loaded from its alignment to
/// the start a tile reads it from, copies a map in `layout`: it moves 8W4C and 16W16C blocks only.
inline bool RegionFetchCopiesLayout(uint32_t layout) {
  return layout == LAYOUT_NHCW_8W4C || layout == LAYOUT_NHCW_16W16C;
}
/// Whether every tile of a map in `layout` that a layer group loads must start on one of the
/// layout's blocks: the 32W2C blocks of a channel max's two-channel result, which the region
/// fetch that would clip a load to a later start does not move.
inline bool LoadedTilesStartOnBlocks(uint32_t layout) { return layout == LAYOUT_NHWC_32W2C; }
/// The W granule of a resizer input region: 16 on the first generation, 32 on the second.
inline uint32_t ResizerWidthUnit(const MarchConfig& march) { return march.resizer_config.resizer_value_b; }
/// The resizer's row factor, which sets the row unit of a resizer input region: 2 on the first
/// generation, 0 (rows in pairs) on the second.
inline uint32_t ResizerRowFactor(const MarchConfig& march) { return march.resizer_config.resizer_values[0]; }
/// The W granule of a pyramid input's minimum alignment.
inline uint32_t PyramidBusWord(const MarchConfig& march) { return march.aux_limits[9]; }

}  // namespace qxdk
