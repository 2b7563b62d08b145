// Texts that describe a layer group and the outcome of its trials for the engineers who tune the
// layer-group search: the trial report with the allocator status inside it, the group description,
// the group's short name, and the tensor index map of the search. All build and return values;
// none writes to a stream. Their consistency checks are internal errors and run whenever a text
// is built.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "backend/layer_group/layer_group.h"
#include "backend/sram_allocator.h"
#include "march/interface/march_types.h"

namespace qxdk {

/// The report of one trial: a rule of 40 "=", the choices with the outcome, every peak
/// requirement (largest tensor id first) with its allocation, share of the full extent and
/// speeds, then the status of the result's allocator. `start_ns` is the trial's start time on the
/// monotonic clock (see FormatChoices).
std::string FormatTrialReport(const LayerGroup& group, const layer_group_choices_t& choices,
                              const LayerGroup::TryAllocationResult& result, const RoiHSpeedMap& speeds,
                              uint64_t start_ns);

/// The consistency checks of FormatTrialReport, without composing its text: for a trial whose
/// report nobody reads.
void CheckTrialReport(const LayerGroup& group, const LayerGroup::TryAllocationResult& result);

/// The occupancy of `allocator`: one line per run of equal slices ("000~009: [...]"), then one
/// line per placement in use.
std::string FormatAllocatorStatus(const SramAllocator& allocator);

/// "Layer group (#<first> ~ #<last>)".
std::string LayerGroupName(const LayerGroup& group);

/// The group's name, instructions (with their restriction texts when `verbose`), tensor lists,
/// in-place groups, the tensors already in SRAM and the residency lists of the trials.
std::string DescribeLayerGroup(const LayerGroup& group, bool verbose);

/// Each tensor of the group's tensor list with its position; a tensor listed twice is an
/// internal error. Ordered by tensor id, the largest first.
std::map<const Tensor*, uint32_t, TensorIdGreater> GetTensorIndexMap(const LayerGroup& group);

}  // namespace qxdk
