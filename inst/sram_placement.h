// Placing child views in SRAM ranges and the two-halved footprints of split tensors, for the
// second-generation layer groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/sram_range.h"
#include "common/t4.h"

namespace qxdk {

class MarchConfig;
class Tensor;

/// Rows of the SRAM range between a tensor's first element and its block-aligned coordinate
/// `offset`: per axis, blocks times the tensor's SRAM step, summed. Formed in 64 bits; a result
/// beyond the 32-bit offsets of SRAM positions is an internal error.
int32_t GetSramRowOffset(const MarchConfig& march, const Tensor& tensor, const T4<int32_t>& offset);

/// Gives `tensor` the range `range` and the position of its first element, knowing that its root
/// starts at `root_position`. Only the child's row offset in its root counts; it must be a whole
/// number of layout blocks.
void PlaceTensorInSramRange(const MarchConfig& march, Tensor& tensor, const SramRange& range,
                            const SramPosition& root_position);

/// The position of `tensor`'s first element, knowing that the root coordinate `root_coord` lies at
/// `position` of `range`; walking back wraps around the range.
SramPosition GetTensorOriginSramPosition(const MarchConfig& march, const Tensor& tensor, const SramRange& range,
                                         const SramPosition& position, const T4<int32_t>& root_coord);

/// The two halves of `roi` along the split axis of `tensor` (n for weights and biases, c else),
/// each half as wide as half the region's extent rounded up to twice the split unit.
std::pair<Roi, Roi> SplitRoiInHalves(const Tensor& tensor, const Roi& roi);

/// Clears the flag of every entry of `table` keyed by keys[a] .. keys[b - 1] (bounds-checked);
/// true when at least one of them was set. `Table` maps a key to something testable and
/// assignable as a bool.
template <typename Table, typename Key>
bool ClearFlagsInKeyRange(Table& table, const std::vector<Key>& keys, size_t a, size_t b) {
  bool cleared = false;
  for (size_t i = a; i < b; ++i) {
    const auto found = table.find(keys.at(i));
    if (found == table.end() || !found->second) continue;
    found->second = false;
    cleared = true;
  }
  return cleared;
}

}  // namespace qxdk
