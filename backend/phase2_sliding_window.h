// Phase 2's sliding-window generation of one H step of a column: the rows every tensor still
// needs, computed backwards through their definers, with loads of group inputs and stores of
// finished output rows.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "backend/layer_group.h"
#include "common/t4.h"

namespace qxdk {

class Inst;
class Tensor;

/// The rows of each tensor one step needs, processed in order.
using SlidingWindowRequests = std::vector<std::pair<const Tensor*, Roi>>;

/// Appends to `out` the instructions of one sliding-window step of `group`: for every request the
/// rows not yet in `done` are loaded (a group input) or computed, H tile by H tile, by a clone of
/// the tensor's definer after its own inputs (recursively); finished rows of group outputs are
/// stored. `touching` and `using_rois` are the tile requirements' maps; `done` records the rows
/// made so far and is kept by the caller across steps. Returns SUCCESS, CALCULATE_WRONG or the
/// status of CheckInstRoiLimits when an instruction cannot be cut as asked.
LayerGroup::status_t GenerateSlidingWindowStep(LayerGroup& group, std::vector<std::shared_ptr<Inst>>& out,
                                               const SlidingWindowRequests& requests, const LgRoiMap& touching,
                                               const LgRoiMap& using_rois, LgRoiMap& done,
                                               const layer_group_choices_t& choices, const T4<uint32_t>& tile_index,
                                               const T4<uint32_t>& reverse_axes);

}  // namespace qxdk
