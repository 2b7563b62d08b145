// The records of tiling a layer group: the regions one tile produces in the group's outputs, and
// everything else the tile needs (the regions of every tensor it touches and the SRAM they take).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "backend/layer_group.h"
#include "common/t4.h"
#include "march/interface/march_types.h"

namespace qxdk {

/// What one tile produces in each output of the group.
struct TilingResult {
  LgRoiMap rois;  ///< empty unless `status` is SUCCESS
  LayerGroup::status_t status = LayerGroup::SUCCESS;
};

/// Everything one tile of a group needs. `status` is SUCCESS or the first status a stage returned.
struct TileRequirements {
  LayerGroup::status_t status = LayerGroup::SUCCESS;
  T4<uint32_t> sn;
  T4<uint32_t> tile_index;
  LgRoiMap output_rois;
  LgRoiMap using_rois;
  std::vector<std::vector<Roi>> operand_rois;  ///< per instruction: inputs first, outputs last
  LgRoiMap touching_rois;
  LgDimMap sram_dims;
};

}  // namespace qxdk
