// What the two sliding-window generators of a tile share: the steps in which their walk over a
// tile's requests differs, and the small region and naming helpers both use.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_codegen.h"
#include "common/t4.h"
#include "inst/tensor.h"

namespace qxdk {

class Inst;
class LoadInst;

/// Where the walk of the sliding-window generator and that of the phase-2 generator part ways.
/// Everything else (serving the rows SRAM holds, the window that moves to the front when it would
/// overflow, producing the rows above a request, computing one H piece at a time after its inputs,
/// storing the finished rows of group outputs) is one walk.
struct SlideWindowWalk {
  /// The SRAM views come from PrepareSlidingWindow and are placed later, by the scheduler (else
  /// from NextSlidingWindowTile); group inputs are loaded one H piece at a time, outputs are stored
  /// without the store buffer, a filter's output on the second generation is left to the filter,
  /// the child of an empty request takes the group's extra alignment, and the allocation must
  /// have its peak requirements.
  bool placed_later = false;
  /// The region maps are those of the whole W column: a missing or empty entry falls back to the
  /// region being produced.
  bool column_regions = false;
  /// Only the group's tensors have a window that can overflow, and their surviving rows always
  /// move to the front; else every tensor's window can, and its rows move only when it is fixed
  /// at the first position, at H speed 0.
  bool group_tensors_overflow = false;
  /// The rows above a request are produced with it for every tensor in SRAM (else for every tensor
  /// but an SRAM buffer).
  bool rows_above_of_sram_tensors = false;
  /// Every computed piece is checked against the hardware's limits and, without aligned splitting,
  /// against the band asked for, and a status other than 0 ends the walk.
  bool checks_pieces = false;
  /// A region that does not fit throws LgException (else it is an internal error).
  bool throws_when_not_fitting = false;
};

namespace slide_window {

inline Roi WholeTensor(const Tensor& tensor) { return Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()); }

inline bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

/// `roi` with the H rows of `rows`.
inline Roi WithRows(Roi roi, const Roi& rows) {
  roi.coord.h = rows.coord.h;
  roi.size.h = rows.size.h;
  return roi;
}

/// The column's entry of `tensor` when it has a non-empty one, else `fallback`; the H rows are
/// those of `rows` either way.
inline Roi ColumnRoiOr(const LgRoiMap& column, const Tensor* tensor, const Roi& fallback, const Roi& rows) {
  const auto entry = column.find(tensor);
  const Roi& base = entry != column.end() && !entry->second.Empty() ? entry->second : fallback;
  return WithRows(base, rows);
}

/// The instruction that first uses `root` in the group.
inline Inst* Original(const LayerGroup& group, const Tensor* root) {
  return const_cast<Inst*>(group.first_user_.at(root));
}

/// The axis flags of the group's transfers: W backwards with aligned splitting of a group that
/// contains tensors.
inline std::array<uint8_t, 4> TransferAxisFlags(const LayerGroup& group, const layer_group_choices_t& choices) {
  const bool reverse_w = choices.aligned_split != 0 && !group.contained_tensors_.empty();
  return ToAxisMask({0, 0, reverse_w ? 1u : 0u, 0});
}

/// The name suffix of H piece `piece` of a tile: the split axes with their index and count.
inline std::string PieceSuffix(const T4<uint32_t>& sn, const T4<uint32_t>& split_index, uint32_t h_count,
                               uint32_t piece) {
  std::string suffix;
  if (sn.n > 1) suffix += "_N" + std::to_string(split_index.n) + "/" + std::to_string(sn.n);
  if (sn.w > 1) suffix += "_W" + std::to_string(split_index.w) + "/" + std::to_string(sn.w);
  if (h_count > 1) suffix += "_H" + std::to_string(piece) + "/" + std::to_string(h_count);
  if (sn.c > 1) suffix += "_C" + std::to_string(split_index.c) + "/" + std::to_string(sn.c);
  return suffix;
}

/// The load of `tensor` in a special region: whole, into `destination`. A region asked past the
/// tensor's real extent, or other than the whole tensor, is an internal error.
std::shared_ptr<LoadInst> MakeSpecialRegionLoad(const Tensor* tensor, const std::shared_ptr<Tensor>& destination,
                                                const Roi& asked, const std::string& suffix,
                                                const std::array<uint8_t, 4>& axis_flags);
/// The rows a load writes, `written`, and those its users read, `used`: both non-empty, `used`
/// inside `written`; otherwise an internal error.
void CheckLoadRegions(const Roi& written, const Roi& used);
/// The load of the region `loaded` of the group input `tensor` into `target`.
std::shared_ptr<LoadInst> MakeGroupInputLoad(const LayerGroup& group, const Tensor* tensor,
                                             const std::shared_ptr<Tensor>& target, const Roi& loaded,
                                             const std::string& suffix, const std::array<uint8_t, 4>& axis_flags);
/// Appends to `insts` the broadcast of `written` of the loaded `destination` to every PE, when its
/// layout spans another number of PEs than the group and the first user of `tensor` is no reorder
/// over a PE range.
void AppendLoadBroadcast(const LayerGroup& group, const Tensor* tensor, const std::shared_ptr<Tensor>& destination,
                         const Roi& written, std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace slide_window
}  // namespace qxdk
