// The trial driver of one candidate layer group: its residency combinations (pre-free, store in
// RAM, keep in SRAM) in a fixed order, the trial modes of each, the adviser's narrowing, and the
// one result the search keeps, applied to the group.
#pragma once

#include <memory>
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

/// Applies the pre-free list `prefree` and the kept tensors `kept` to `group`.
void ApplyResidency(LayerGroup& group, const std::vector<const Tensor*>& prefree,
                    const std::vector<const Tensor*>& kept);

}  // namespace qxdk
