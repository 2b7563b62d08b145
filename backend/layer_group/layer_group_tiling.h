// The records of tiling a layer group: the regions one tile produces in the group's outputs, and
// everything else the tile needs (the regions of every tensor it touches and the SRAM they take).
// Also the free helpers of tiling: split-unit counts, the region operations of H tiles and the
// input size limits of an instruction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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

/// The tensors the instructions of a group read and write, in the order of LgRoiMap (the largest
/// id first), and each operand's place among them, so that a walk over the instructions keeps its
/// regions in flat arrays by place and writes its map once, in order, at its end.
class TileOperandPlaces {
 public:
  explicit TileOperandPlaces(const std::vector<std::shared_ptr<Inst>>& insts);

  /// Whether `insts` have the operands these places were made of, one by one.
  bool Describes(const std::vector<std::shared_ptr<Inst>>& insts) const;
  size_t size() const { return tensors_.size(); }
  const Tensor* tensor(size_t place) const { return tensors_[place]; }
  /// The place of operand `j` (inputs, then outputs) of instruction `i`.
  uint32_t Of(size_t i, uint32_t j) const { return places_[first_[i] + j]; }
  /// The place of `t`, or size() when no instruction reads or writes it.
  size_t Find(const Tensor* t) const;
  /// The map of `rois`, one region per place.
  LgRoiMap MapOf(const std::vector<Roi>& rois) const;

 private:
  std::vector<const Tensor*> operands_;  ///< every operand of every instruction, in order
  std::vector<uint32_t> ids_;            ///< the ids of `operands_` when the places were made
  std::vector<uint32_t> first_;          ///< per instruction the index of its first operand, then the count
  std::vector<uint32_t> places_;         ///< per operand its place in `tensors_`
  std::vector<const Tensor*> tensors_;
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
