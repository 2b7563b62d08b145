// The records of tiling a layer group: the regions one tile produces in the group's outputs, and
// everything else the tile needs (the regions of every tensor it touches and the SRAM they take).
// Also the free helpers of tiling: split-unit counts, the region operations of H tiles and the
// input size limits of an instruction.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "backend/layer_group/layer_group.h"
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

/// The result of the backward pass: per operand of every instruction the region it is used with
/// (an empty region when the tile does not touch it). Empty unless `status` is SUCCESS.
struct TileUsingRois {
  LgRoiMap rois;
  LayerGroup::status_t status = LayerGroup::SUCCESS;
};

/// The result of the forward pass: per instruction its operand regions (inputs, then outputs),
/// and per tensor their union. On a status other than SUCCESS `operand_rois` holds the lists of
/// the instructions before the failing one and `rois` is empty.
struct TileTouchingRois {
  LayerGroup::status_t status = LayerGroup::SUCCESS;
  LgRoiMap rois;
  std::vector<std::vector<Roi>> operand_rois;
};

/// The number of split units of `tensor` along each axis. A run-length-encoded tensor is counted
/// along N only (1 on the other axes). A split unit of 0, or below the tensor's minimum alignment,
/// is an internal error.
T4<uint32_t> TensorBlockCount(const Tensor& tensor);

/// The part of `a` that `b` does not cover, for regions that differ along one axis at most. When
/// `b` lies strictly inside `a`, `keep_whole` keeps all of `a`; otherwise the part after `b`. Two
/// regions differing along more than one axis are an internal error.
Roi SubtractRoi(const Roi& a, const Roi& b, bool keep_whole);

/// Records that `roi` of `tensor` is done: the first region, or a band right above or below the
/// recorded one with the same N, W and C, which it joins.
void RecordDoneRoi(const Tensor* tensor, const Roi& roi, LgRoiMap& done);

/// Whether `roi`, in root coordinates, lies wholly inside the region of the child `tensor`. An
/// empty region, or a child with a zero dimension, gives false.
bool RoiInsideTensorRegion(const Roi& roi, const Tensor& tensor);

/// Per input of `inst` the largest extent the march reads it with: the march's maximum input
/// dims for a feature marked to have its size limited, no limit (all ones) for the others.
std::vector<T4<uint32_t>> MakeInputDimLimits(const MarchConfig& march, const Inst& inst);

}  // namespace qxdk
