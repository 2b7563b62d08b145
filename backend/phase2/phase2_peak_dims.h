// The peak SRAM dims of every tensor of a second-generation group in phase 2, from the H blocks
// of each tensor that are alive at the same moment in each column of tiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"

namespace qxdk {

/// When one H block of a tensor is defined and last used, as positions in a column's
/// instruction list; 4294967295 as the definition: never defined.
struct Phase2BlockLife {
  uint32_t defined = 4294967295u;
  uint32_t last_use = 0;
};

/// The largest number of consecutive blocks alive at one moment over `count` instructions; when
/// the blocks restart at a lower one (a new cycle) the run reaches from there up to the highest
/// block seen so far.
uint32_t CountLivingBlocks(const std::vector<Phase2BlockLife>& blocks, uint32_t count);

/// The pass after all columns: kernel heights of windowed instructions, the partial sums of
/// global poolings, in-place agreement and the buffer placeholders' zero extents.
LayerGroup::status_t FinishPhase2PeakDims(LayerGroup& group, LgPeakMap& peak, const layer_group_choices_t& choices);

/// Generates every column (N, W and C tile, all H tiles) of `group` with the sliding-window
/// generator, follows which instruction defines and last uses each H block of every tensor, and
/// raises `peak` to the largest run of blocks alive at once (aligned, checked against the march's
/// limits, merged over the columns), then by the kernel heights and the partial sums of global
/// poolings. A status other than SUCCESS is the trial's outcome; `peak` is then partial. A later
/// channel tile's column whose tile requirements are its first channel tile's, each tensor's
/// regions shifted alike along C (or a weight's along N) by whole alignments, in a group whose
/// instructions cut rows apart from channels, takes that column's living blocks without walking.
LayerGroup::status_t ComputePhase2PeakDims(LayerGroup& group, LgPeakMap& peak, const layer_group_choices_t& choices);

/// ComputePhase2PeakDims remembered by `group` until its result is set: `group_key` is the trial's
/// TileRequirementsGroupKey (the residency the walk reads), and with it the splitting, the sliding
/// window, the aligned split and the load-store buffers of `choices` are all of the trial the walk
/// reads, so that trials of other scheduling or slice-sharing choices take the first walk's answer.
/// `peak` must be empty. Under the cross-check every walk runs and must give the remembered answer.
LayerGroup::status_t RememberedPhase2PeakDims(LayerGroup& group, LgPeakMap& peak, const layer_group_choices_t& choices,
                                              const std::string& group_key);

/// The answer ComputePhase2PeakDims gives from the first tile it asks for, the first column's
/// (along H whole when `choices` cut H), when that tile's requirements already fail: SUCCESS when
/// they do not, and the walk then decides. Found from the shapes alone, before anything of the
/// walk is made.
LayerGroup::status_t Phase2FirstColumnStatus(LayerGroup& group, const layer_group_choices_t& choices);

/// The same answer found the slow way: every column's instructions are made (load, copies of
/// the definers, stores) and their H blocks read back from them. Kept to check the records
/// against.
LayerGroup::status_t ComputePhase2PeakDimsFromInstructions(LayerGroup& group, LgPeakMap& peak,
                                                           const layer_group_choices_t& choices);

/// While on, every ComputePhase2PeakDims also walks every column of its own (no channel tile's
/// column taking another's blocks) and finds its answer from made instructions, and the answer of
/// Phase2FirstColumnStatus where that fails, and stops the compilation with an internal error
/// naming the group when they differ (for tests: the switch is the process's, and a forked
/// compile inherits it).
void SetPhase2PeakDimsCrossCheck(bool on);
/// Whether the cross-check is on: the trials then leave every answer to the walk, so that it is
/// compared.
bool Phase2PeakDimsCrossCheckOn();
/// How many answers the cross-check has compared in this process.
uint64_t Phase2PeakDimsCrossChecks();
/// How many columns in this process took the living blocks of their N and W tile's first channel
/// tile's column instead of walking their own.
uint64_t Phase2PeakDimsSharedColumns();

}  // namespace qxdk
