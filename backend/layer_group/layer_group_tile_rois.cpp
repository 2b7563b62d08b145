// The region operations of H tiles: the H step of a tensor, the growth of a region to whole H
// tiles, the part of a region not yet covered, the bookkeeping of done rows, the test whether a
// region lies inside a child, and the H tiles one instruction touches.
#include <algorithm>
#include <cstdint>
#include <string>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_tile_helpers.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/roi_inference.h"
#include "inst/tensor.h"

namespace qxdk {

namespace {

// A region in full, also when it is empty: "<dims>@[<coordinate>]".
std::string RegionText(const Roi& roi) { return roi.size.ToShapeString() + "@[" + roi.coord.ToString(true) + "]"; }

// The correct region of an instruction: its written region less the correct-region margins.
Roi CorrectRegion(const Inst& inst) {
  const Roi written = inst.GetOutputWrittenRoi();
  const T4<int32_t>& begin = inst.written_margin_begin;
  const T4<int32_t>& end = inst.written_margin_end;
  const auto size = [&](uint32_t d) { return static_cast<int64_t>(written.size.dim(d)) - begin.dim(d) - end.dim(d); };
  const auto coord = [&](uint32_t d) { return static_cast<int64_t>(written.coord.dim(d)) + begin.dim(d); };
  return Roi(T4<int32_t>::FromInt64(coord(0), coord(1), coord(2), coord(3)),
             T4<int32_t>::FromInt64(size(0), size(1), size(2), size(3)).ToUnsigned());
}

}  // namespace

uint32_t LayerGroup::GetHStep(const Tensor* tensor, uint32_t requested) const {
  const uint32_t rows = tensor->GetRealDim().h;
  const uint32_t count = GetMaxSplitH(tensor, requested);
  const uint32_t unit = tensor->attributes->stage_dim_a.h;
  // No tile at all (no rows, or nothing asked for), or no split unit, has no step.
  if (count == 0 || unit == 0) QXDK_INTERNAL_ERROR();
  const uint32_t per_tile = rows / count + (rows % count != 0 ? 1 : 0);
  return AlignCeil<uint32_t>(per_tile, unit);
}

void LayerGroup::ExpandRoiToHTiles(const Tensor* tensor, Roi& roi, const layer_group_choices_t& choices,
                                   const LgRoiMap& using_rois) const {
  ExpandRoiToHTilesOfStep(tensor, roi, GetHStep(tensor, choices.sn.h), using_rois);
}

void LayerGroup::ExpandRoiToHTilesOfStep(const Tensor* tensor, Roi& roi, uint32_t step,
                                         const LgRoiMap& using_rois) const {
  if (step == 0) QXDK_INTERNAL_ERROR("H tiles of no rows for ", tensor->name);
  if (roi.Empty()) {
    roi.coord = roi.coord.AlignFloor(T4<uint32_t>(1, step, 1, 1));
    return;
  }
  const Roi& used = using_rois.at(tensor);
  if (!used.Empty() && (roi.coord.w < used.coord.w || roi.size.w > used.size.w)) {
    QXDK_INTERNAL_ERROR("exceed using rois on W?");
  }
  const Roi base = used.Empty() ? roi : used;
  const Roi whole = WholeTensorRoi(*tensor);
  // The tiles of `step` rows from row 0 (those that start inside the tensor) that the region's
  // rows overlap are one run: the region grows to their bounding box with it, provided it
  // overlaps the tiles along N, W and C at all. A region of few rows over many tiles is grown in
  // one step, not one tile at a time.
  Roi across = base;
  across.coord.h = roi.coord.h;
  across.size.h = roi.size.h;
  const int64_t begin = roi.coord.h;
  const int64_t end = begin + roi.size.h;
  const int64_t tiles = (int64_t{whole.size.h} + step - 1) / step;
  const int64_t first = begin < 0 ? 0 : begin / step;
  const int64_t last = std::min(tiles - 1, end <= 0 ? int64_t{-1} : (end - 1) / step);
  if (first <= last && !roi.Intersect(across).Empty()) {
    Roi run = base;
    run.coord.h = CheckedCast<int32_t>(first * step);
    run.size.h = CheckedCast<uint32_t>((last - first + 1) * step);
    roi = roi.Union(run);
  }
  roi = roi.Intersect(whole);
}

Roi SubtractRoi(const Roi& a, const Roi& b, bool keep_whole) {
  if (a == b) return Roi(a.coord, T4<uint32_t>(0, 0, 0, 0));
  uint32_t axis = 4;
  for (uint32_t d = 0; d < 4 && axis == 4; ++d) {
    if (T4<int32_t>::EqualExceptDirection(a.coord, d, b.coord) &&
        T4<uint32_t>::EqualExceptDirection(a.size, d, b.size)) {
      axis = d;
    }
  }
  if (axis == 4) {
    QXDK_INTERNAL_ERROR("regions differ along more than one axis: ", RegionText(a), " and ", RegionText(b));
  }
  // The ends are formed in 64 bits, so a region reaching past the 32-bit range is not wrapped.
  const int64_t a0 = a.coord.dim(axis);
  const int64_t a1 = a0 + a.size.dim(axis);
  const int64_t b0 = b.coord.dim(axis);
  const int64_t b1 = b0 + b.size.dim(axis);
  int64_t begin = b1;
  int64_t end = a1;
  if (a0 >= b1 || a1 <= b0) {
    return a;
  } else if (a0 < b0) {
    if (a1 <= b1) {
      begin = a0;
      end = b0;
    } else if (keep_whole) {
      return a;
    }
  } else if (a1 <= b1) {
    begin = a0;
    end = a0;
  }
  Roi result = a;
  result.coord.dim(axis) = CheckedCast<int32_t>(begin);
  result.size.dim(axis) = CheckedCast<uint32_t>(end - begin);
  return result;
}

void RecordDoneRoi(const Tensor* tensor, const Roi& roi, LgRoiMap& done) {
  const auto it = done.find(tensor);
  if (it == done.end()) {
    done.emplace(tensor, roi);
    return;
  }
  const Roi& existing = it->second;
  if (!T4<int32_t>::EqualExceptDirection(existing.coord, 1, roi.coord) ||
      !T4<uint32_t>::EqualExceptDirection(existing.size, 1, roi.size)) {
    QXDK_INTERNAL_ERROR("just done roi is not same with existing roi except H for sliding window code generation?");
  }
  const bool overlap = !existing.Empty() && !roi.Empty() && !existing.Intersect(roi).Empty();
  const int64_t existing_end = static_cast<int64_t>(existing.coord.h) + existing.size.h;
  const int64_t roi_end = static_cast<int64_t>(roi.coord.h) + roi.size.h;
  const bool touching = existing_end == roi.coord.h || roi_end == existing.coord.h;
  if (overlap || !touching) {
    QXDK_INTERNAL_ERROR("just done roi is not adjacent with existing roi for sliding window code generation? ",
                        tensor->name, ": ", RegionText(roi), " after ", RegionText(existing));
  }
  // Two empty bands stay the empty band recorded first.
  if (!existing.Empty() || !roi.Empty()) it->second = existing.Union(roi);
}

bool RoiInsideTensorRegion(const Roi& roi, const Tensor& tensor) {
  const T4<uint32_t>& dims = tensor.GetRealDim();
  if (dims.n == 0 || dims.h == 0 || dims.w == 0 || dims.c == 0) return false;
  if (roi.Empty()) return false;
  return roi.Intersect(Roi(tensor.root_offset, dims)) == roi;
}

std::vector<std::vector<uint32_t>> LayerGroup::SplitRoisByHTile(const Inst& inst, const layer_group_choices_t& choices,
                                                                const T4<uint32_t>& tile_index) const {
  const bool is_store = inst.GetType() == STORE;
  if (!(inst.GetOutputNumber() == 1 || (is_store && inst.GetInputNumber() == 1))) QXDK_INTERNAL_ERROR();
  const Tensor* first = is_store ? inst.inputs[0].get() : inst.outputs[0].get();
  const Tensor* root = first->GetParentOrSelf();
  const Roi written = inst.GetOutputWrittenRoi();
  std::vector<Roi> touching{written};
  if (!is_store) {
    RoiInferOptions options = tile_detail::MakeTileInferOptions(march_config_, choices, tile_index);
    Roi correct = CorrectRegion(inst);
    if (inst.IsLargeGlobalPooling()) {
      options.split_count = inst.split_count;
      options.split_index = inst.split_index;
    } else {
      const uint32_t count = GetMaxSplitH(root, choices.sn.h);
      const uint32_t step = GetHStep(root, choices.sn.h);
      // The correct region must cover whole H tiles, the last one possibly cut by the tensor's end.
      if (correct.coord.h % static_cast<int64_t>(step) != 0) QXDK_INTERNAL_ERROR();
      if (correct.size.h % step != 0 &&
          static_cast<int64_t>(correct.coord.h) + correct.size.h != static_cast<int64_t>(root->GetRealDim().h)) {
        QXDK_INTERNAL_ERROR();
      }
      options.split_count.h = count;
      options.split_index.h = static_cast<uint32_t>(correct.coord.h / static_cast<int64_t>(step));
    }
    touching = BloatRoisToAlignment(inst, {correct}, options);
  }
  if (touching.empty() || !(touching.back() == written)) {
    QXDK_INTERNAL_ERROR("output written roi not equal output touching roi?");
  }
  if (touching.size() != inst.GetInputOutputNumber()) QXDK_INTERNAL_ERROR("invaild touching roi number");
  std::vector<std::vector<uint32_t>> tiles(touching.size());
  for (uint32_t j = 0; j < touching.size(); ++j) {
    const Roi& region = touching[j];
    if (region.Empty()) continue;
    const Tensor* operand_root = inst.GetInputOutput(j)->GetParentOrSelf();
    const uint32_t step = GetHStep(operand_root, choices.sn.h);
    const uint32_t rows = operand_root->GetRealDim().h;
    for (uint64_t row = 0; row < rows; row += step) {
      Roi band = region;
      band.coord.h = static_cast<int32_t>(row);
      band.size.h = static_cast<uint32_t>(std::min<uint64_t>(step, rows - row));
      if (!region.Intersect(band).Empty()) tiles[j].push_back(static_cast<uint32_t>(row / step));
    }
  }
  return tiles;
}

}  // namespace qxdk
