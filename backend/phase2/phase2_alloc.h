// What phase-2 scheduling allocates SRAM by: the allocation records of a trial's tensors, and the
// tensors each piece of a split global pooling needs.
#pragma once

#include <memory>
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

/// Whether the single SRAM range `range` can be cut in two equal halves at a slice boundary.
bool CanHalveSramRange(const SramRange& range, uint32_t slice_height);

}  // namespace qxdk
