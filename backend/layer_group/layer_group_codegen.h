// Group code generation: the builders of the transfers and broadcasts a layer group's code is made
// of, the per-core state the tile generators carry from tile to tile, and the state of one
// sliding-window tile.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "common/sram_range.h"
#include "common/t4.h"

namespace qxdk {

class BroadcastInst;
class FetchRoiInst;
class StoreInst;

/// Per root tensor the first H row a W column has not stored yet, by tensor id, the largest first.
using StoredRowsMap = std::map<const Tensor*, int32_t, TensorIdGreater>;

/// The buffer position handed to CloneForTile when there is none.
inline constexpr uint32_t kNoBufferPosition = 0xFFFFFFFFu;

/// What one sliding-window tile reads and advances. The maps belong to the group code
/// generation; the tile generators update them in place.
struct SlideWindowState {
  std::vector<std::shared_ptr<Inst>>* out = nullptr;  ///< appended to, in creation order
  const LgRoiMap* touching_rois = nullptr;
  const LgRoiMap* using_rois = nullptr;
  LgRoiMap* column_rois = nullptr;  ///< not read while `allocated` is set
  const layer_group_choices_t* choices = nullptr;
  T4<uint32_t> split_index{0, 0, 0, 0};
  T4<uint32_t> reverse_axes{0, 0, 0, 0};
  bool allocated = true;
  TileTensorMap* tile_tensors = nullptr;
  LgRoiMap* sram_rois = nullptr;
  const LayerGroup::TryAllocationResult* result = nullptr;
  /// The buffer positions, as the row of the position counted from the first row of the buffer's
  /// range; kNoBufferPosition when the group has no such buffer.
  uint32_t load_buffer_position = kNoBufferPosition;
  uint32_t store_buffer_position = kNoBufferPosition;
  StoredRowsMap* stored_rows = nullptr;
};

// ---- Builders ----
/// Erases the entry of `tensor`; none is the internal error "remove <name>'s ROI that does not
/// exist in SRAM". `reason` says why, for the reader of the call.
void RemoveTensorSramRoi(const Tensor* tensor, const std::string& reason, LgRoiMap& sram_rois);
/// A store named `name` that writes `tensor` (its only input) back to DDR.
std::shared_ptr<StoreInst> MakeStoreInst(std::string name, std::shared_ptr<Tensor> tensor);
/// The fetch that copies `roi` (in the coordinates of the source's root) from `source` into
/// `destination`, named "clip_" with the source's non-zero local offsets; none when the source
/// already starts at `roi`.
std::shared_ptr<FetchRoiInst> MakeClipFetchRoi(const std::shared_ptr<Tensor>& source,
                                               const std::shared_ptr<Tensor>& destination, const Roi& roi);
/// A broadcast of `input` into `output`, two different views of one root.
std::shared_ptr<BroadcastInst> MakeBroadcastInst(std::string name, std::shared_ptr<Tensor> input,
                                                 std::shared_ptr<Tensor> output);
/// The per-axis flags of a transfer from a T4 of 0s and 1s; another value is the narrowing report.
std::array<uint8_t, 4> ToAxisMask(const T4<uint32_t>& axes);
/// The instructions of [first, last) that read `tensor` itself, each once, in order; null
/// entries are passed over.
std::vector<std::shared_ptr<Inst>> CollectTensorUsers(std::vector<std::shared_ptr<Inst>>::const_iterator first,
                                                      std::vector<std::shared_ptr<Inst>>::const_iterator last,
                                                      const Tensor* tensor);

// ---- The tile generators ----
/// Generates one tile of `group` in normal mode on the current core's maps, appending to `out`:
/// the tile's loads, fetches and broadcasts, then per instruction its move, its clone and its
/// store, and leaves the maps as the next tile on the core starts from them.
void GenerateTileBody(LayerGroup& group, const LayerGroup::TryAllocationResult& result, const T4<uint32_t>& tile_index,
                      const TileRequirements& requirements, TileTensorMap& tile_tensors, LgRoiMap& sram_rois,
                      StoredRowsMap& stored_rows, const std::string& suffix, const T4<uint32_t>& reverse_axes,
                      std::vector<std::shared_ptr<Inst>>& out);

/// The load/store buffer's bytes on `march`: slices of the buffered width, rows of a slice and
/// bytes of a row word.
uint64_t LoadStoreBufferBytes(const MarchConfig& march);

}  // namespace qxdk
