// The trial driver of one candidate layer group: its residency combinations (pre-free, store in
// RAM, keep in SRAM) in a fixed order, the trial modes of each, the adviser's narrowing, and the
// one result the search keeps, applied to the group.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/search/search_records.h"

namespace qxdk {

class Inst;

/// Tries `group` (a candidate of the segment `insts`) and returns the result the search keeps;
/// the group is left with that result's pre-free and keep-in-SRAM settings. `socket` is the
/// calling thread's adviser connection (read only with -Om).
LayerGroup::TryAllocationResult MakeChoices1(const SearchSettings& settings, LayerGroup& group,
                                             const std::vector<std::shared_ptr<Inst>>& insts,
                                             const ipc::Socket* socket);

/// Whether the second generation tries a group with every resident tensor freed before it, given
/// the trials `kept` of the modes that keep some of them, the `statuses` of all those trials and
/// the end cycle `previous_end` of the group before. Freeing them gives the group the SRAM they
/// hold and lets its tiles start inside their layout blocks; beside that it adds their stores and
/// their loads again. So it is tried when nothing was found, when some trial was refused for want
/// of SRAM or for a tile that starts inside a kept tensor's block, and when the trial that ends
/// first starts while the group before still runs and some instruction of it (or of a trial
/// searched on the way to it) found no room in SRAM and waited: there the slices the freed
/// tensors held take loads of the group that otherwise wait for that group to end, and the group
/// can end earlier though its own cycles grow (a convolution of U-Net on doraq-e, groups of
/// GoogLeNet and of EfficientNet-Lite0). A group that starts after the group before ends overlaps
/// nothing there, and one whose instructions never waited for SRAM has nothing the freed slices
/// could take: neither ended earlier with them freed.
bool FreeingEveryResidentTensorMayWin(const std::vector<LayerGroup::TryAllocationResult>& kept,
                                      const std::set<int32_t>& statuses, uint64_t previous_end);

/// Applies the pre-free list `prefree` and the kept tensors `kept` to `group`.
void ApplyResidency(LayerGroup& group, const std::vector<const Tensor*>& prefree,
                    const std::vector<const Tensor*>& kept);

}  // namespace qxdk
