// The tiling of a layer group: the region one tile produces in every output tensor of the group,
// for the splitting numbers of a trial and a tile index, in the normal and the sliding-window mode.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_tile_helpers.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {

namespace {

bool IsReduced(const Tensor& tensor) {
  const T4<uint32_t>& axes = tensor.attributes->reduced_axes;
  return axes.n != 0 || axes.h != 0 || axes.w != 0 || axes.c != 0;
}

constexpr LayerGroup::status_t kOddSplittingNumber[4] = {
    LayerGroup::ODD_SPLITTING_NUMBER_N, LayerGroup::ODD_SPLITTING_NUMBER_H, LayerGroup::ODD_SPLITTING_NUMBER_W,
    LayerGroup::ODD_SPLITTING_NUMBER_C};

// An output of the group as the tiles cut it: the region its one definer writes, and the extent
// the splitting numbers divide.
struct OutputCut {
  const Tensor* tensor;
  Roi region;
  T4<uint32_t> divided;
};

std::vector<OutputCut> CutOutputs(const LayerGroup& group) {
  // Every output is written whole by its one definer, whose correct region is its written region.
  std::vector<OutputCut> cuts;
  for (const Tensor* t : group.output_tensors_) {
    const std::vector<const Inst*> definers = tile_detail::FindDefiners(group.insts_, t);
    if (definers.size() != 1) QXDK_INTERNAL_ERROR();
    const Inst& definer = *definers[0];
    for (uint32_t d = 0; d < 4; ++d) {
      if (static_cast<int64_t>(definer.written_margin_begin.dim(d)) + definer.written_margin_end.dim(d) != 0) {
        QXDK_INTERNAL_ERROR();
      }
    }
    cuts.push_back({t, definer.GetOutputWrittenRoi(), {}});
  }
  for (OutputCut& cut : cuts) {
    const Tensor* t = cut.tensor;
    cut.divided = cut.region.size;
    if (IsReduced(*t) && std::find(group.independent_outputs_.begin(), group.independent_outputs_.end(), t) !=
                             group.independent_outputs_.end()) {
      // A reduced output that leaves the group is cut as its input is.
      const std::vector<const Inst*> definers = tile_detail::FindDefiners(group.insts_, t);
      if (definers.size() != 1) QXDK_INTERNAL_ERROR();
      if (definers[0]->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
      cut.divided = definers[0]->inputs[0]->GetRealDim();
    }
  }
  return cuts;
}

// The extent of one tile of `cut`; the axis along which `sn` tiles are not as many tiles of
// that extent (the first of N, H, W and C) fails the tiling.
LayerGroup::status_t TileSizeOf(const OutputCut& cut, const T4<uint32_t>& sn, T4<uint32_t>& tile_size) {
  tile_size = cut.divided.DivCeil(sn).AlignCeil(cut.tensor->attributes->stage_dim_a);
  const T4<uint32_t> count = cut.divided.DivCeil(tile_size);
  for (uint32_t d = 0; d < 4; ++d) {
    if (count.dim(d) != sn.dim(d)) return kOddSplittingNumber[d];
  }
  return LayerGroup::SUCCESS;
}

// The regions of the tile `tile_index` of `sn` in every output tensor of `group`.
TilingResult TileOutputs(const LayerGroup& group, const T4<uint32_t>& sn, const T4<uint32_t>& tile_index) {
  TilingResult result;
  for (const OutputCut& cut : CutOutputs(group)) {
    T4<uint32_t> tile_size;
    if (const LayerGroup::status_t status = TileSizeOf(cut, sn, tile_size); status != LayerGroup::SUCCESS) {
      return TilingResult{{}, status};
    }
    const Roi& region = cut.region;
    const T4<uint32_t>& reduced = cut.tensor->attributes->reduced_axes;
    Roi tile = region;
    for (uint32_t d = 0; d < 4; ++d) {
      if (reduced.dim(d) != 0) continue;
      const int64_t start = static_cast<int64_t>(region.coord.dim(d)) +
                            static_cast<int64_t>(tile_size.dim(d)) * static_cast<int64_t>(tile_index.dim(d));
      // The rest of the region from the tile's start; none when the start lies past its end.
      const int64_t rest = static_cast<int64_t>(region.coord.dim(d)) + region.size.dim(d) - start;
      tile.coord.dim(d) = CheckedCast<int32_t>(start);
      tile.size.dim(d) = static_cast<uint32_t>(std::clamp<int64_t>(rest, 0, tile_size.dim(d)));
    }
    result.rois.emplace(cut.tensor, tile);
  }
  return result;
}

void CheckTileIndex(const T4<uint32_t>& sn, const T4<uint32_t>& tile_index) {
  if (!(tile_index.n < sn.n && tile_index.h < sn.h && tile_index.w < sn.w && tile_index.c < sn.c)) {
    QXDK_INTERNAL_ERROR();
  }
}

}  // namespace

TilingResult LayerGroup::ComputeTiling(const layer_group_choices_t& choices, const T4<uint32_t>& tile_index) const {
  CheckTileIndex(choices.sn, tile_index);
  if (choices.slide_window == 0) return TileOutputs(*this, choices.sn, tile_index);
  // The sliding window walks H as far as the independent outputs can be cut, and no further.
  const T4<uint32_t> sn = tile_detail::Min(choices.sn, GetOutputTileLimit());
  if (sn.n != choices.sn.n || sn.w != choices.sn.w || sn.c != choices.sn.c) {
    QXDK_INTERNAL_ERROR(
        "not equal except H between independant output max splitting number and max splitting number of choice?");
  }
  if (tile_index.h >= sn.h) return TilingResult{{}, H_CALCULATION_DONE};
  return TileOutputs(*this, sn, tile_index);
}

LayerGroup::status_t LayerGroup::OddSplittingStatus(const T4<uint32_t>& sn) const {
  for (const OutputCut& cut : CutOutputs(*this)) {
    T4<uint32_t> tile_size;
    if (const status_t status = TileSizeOf(cut, sn, tile_size); status != SUCCESS) return status;
  }
  return SUCCESS;
}

TilingResult Q7LayerGroup::ComputeTiling(const layer_group_choices_t& choices, const T4<uint32_t>& tile_index) const {
  CheckTileIndex(choices.sn, tile_index);
  return TileOutputs(*this, choices.sn, tile_index);
}

}  // namespace qxdk
