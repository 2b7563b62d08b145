// What phase-2 scheduling allocates SRAM by: the allocation records of a trial's tensors, the
// tensors each piece of a split global pooling needs, and the least SRAM a trial's tiles need at
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/sram_allocator.h"
#include "common/t4.h"

namespace qxdk {

class Inst;
class Tensor;

/// Fills `infos` with the record of every tensor `group` allocates under `trial`: each listed
/// representative and the members of its in-place group that have a peak requirement, with
/// their conflicts (each by the last member of its in-place group), peak dims and flags. With
/// `share_conv_fin` chosen, marks the representatives the two convolution units may share.
/// Members of one in-place group must agree on conflicts and peak dims (internal error).
void BuildTensorAllocInfos(const LayerGroup& group, TensorAllocInfoMap& infos,
                           const LayerGroup::TryAllocationResult& trial);

/// The root tensors one piece `inst` of a split large global pooling needs in SRAM, the buffer it
/// writes last and, from the second piece on, the buffer it reads in the middle: the pieces
/// alternate between the pooling's output and its temporary partial sum so that the last one
/// writes the output. `split` and `index` are the piece counts and this piece (H and W read);
/// `reverse` marks the axes walked from the last piece (H and W read).
std::vector<const Tensor*> CollectPartialSumTensors(const Inst& inst, const T4<uint32_t>& split,
                                                    const T4<uint32_t>& index, const T4<uint32_t>& reverse);

/// The tensors the instruction `inst` of a phase-2 trial is given SRAM for when it is placed: the
/// partial-sum tensors of a piece of a split large global pooling (`w_reversed` when the group walks
/// its W tiles backwards), else the roots of its operands, each once, in their place the last
/// members of their in-place groups when `representatives` (as the scheduler asks) or all members
/// (as the placement in program order asks).
SramTensorList Phase2TensorsToPlace(const LayerGroup& group, const Inst& inst, bool w_reversed, bool representatives);
/// The same list written over `tensors`, whose room a caller asking for instruction after
/// instruction keeps.
void Phase2TensorsToPlace(const LayerGroup& group, const Inst& inst, bool w_reversed, bool representatives,
                          SramTensorList& tensors);

/// The least SRAM the tensors that the instructions `insts` of a phase-2 trial need
/// (Phase2TensorsToPlace), and that `allocator` does not hold yet, take: each in-place group (or
/// tensor) of a record in `infos`, at the peak dims of its record, takes the least its placement
/// takes (SramAllocator::LeastCodegenNeed: its group width times its row blocks of the slices' row
/// blocks, and in slices of its own its group width times the slice-group rows those row blocks
/// span, for each of its places); tensors without a record count nothing. `slices_by_width`
/// splits `slices` by the group width of the tensors that take them, narrowest first.
struct Phase2PlacementNeed {
  uint64_t row_blocks = 0;
  uint64_t slices = 0;
  std::vector<std::pair<uint32_t, uint64_t>> slices_by_width;
};
Phase2PlacementNeed LeastPlacementNeed(const LayerGroup& group, const SramAllocator& allocator,
                                       const TensorAllocInfoMap& infos, const std::vector<std::shared_ptr<Inst>>& insts,
                                       bool w_reversed, bool representatives);

/// What of `allocator` a placement made from now on can still take. Row blocks: a place in a slice
/// that is not free starts above the highest row block taken in it, so only the blocks above that
/// count; a free slice counts all it has free. Slices: the
/// slices free of tenants and reservations; `slices_by_width` gives, for each width of
/// `need.slices_by_width`, how many of those slices lie in whole groups of that width at slices
/// that are multiples of it, where a place of slices of its own starts.
Phase2PlacementNeed FreePlacementRoom(const SramAllocator& allocator, const Phase2PlacementNeed& need = {});

/// Whether the instructions `insts` of a phase-2 trial can be given SRAM in no order. Neither the
/// scheduler nor the placement in program order gives a place back before the group ends, and
/// places never share a row block, so the row blocks the tensors need must all be free, above the
/// tenants of their slices, at the start; without `share_slices` a place takes only slices
/// without tenants and makes them its own, in whole groups of its width at multiples of it, so for
/// every width the slices of the tensors at least that wide (whose widths are multiples of it)
/// must lie in such groups that are free at the start.
bool Phase2TilesCannotFit(const LayerGroup& group, const SramAllocator& allocator, const TensorAllocInfoMap& infos,
                          const std::vector<std::shared_ptr<Inst>>& insts, bool w_reversed, bool representatives,
                          bool share_slices);

/// Whether the single SRAM range `range` can be cut in two equal halves at a slice boundary.
bool CanHalveSramRange(const SramRange& range, uint32_t slice_height);

}  // namespace qxdk
