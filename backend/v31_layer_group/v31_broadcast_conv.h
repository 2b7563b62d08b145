// The single broadcast convolution of a second-generation layer group: the output channels of
// its one convolution cut into ranges that the two convolution units compute in pairs. The split
// plans, the SRAM copies each range uses and the loads of the convolution's operands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"

namespace qxdk {

class LoadInst;

/// The sizes, in channel units, of the ranges one convolution unit computes one after the other;
/// they add up to half of the output's units.
using BroadcastSplitPlan = std::vector<uint32_t>;

/// The compute-to-load ratio a plan grows by: at least 2 when computing outweighs loading on an
/// output of more than 32 channel blocks.
double AdjustBroadcastRatio(double ratio, uint32_t c_blocks);

/// The plans to try, from the fewest and largest ranges to ranges of one unit each: the first
/// grows by `ratio` from a range of `least` units, each of its ranges but the last of at least
/// `least` units (two where `ratio` is above 1); each next plan halves the largest ranges of the
/// one before.
std::vector<BroadcastSplitPlan> MakeBroadcastSplitPlans(uint32_t half, double ratio, uint32_t least = 1);

/// The most units a range holds when the loads of a unit outweigh its computing and the ranges
/// take one size: beyond a few units a larger range saves little of its loads' fixed starts and
/// makes the first range's loads, which nothing of the group hides, longer.
inline constexpr uint32_t kLargestEvenBroadcastRange = 4;

/// The SRAM copy range `k` of `n` ranges uses: the two units alternate between their own two
/// copies when the plan has several ranges, else take one copy each.
uint32_t BroadcastCopyIndex(uint32_t k, uint32_t n, bool many_ranges);

/// The loads that range `tile_index.c` of `sn.c` ranges of the broadcast convolution of `group`
/// needs, in the order of the group's inputs, for the regions `touching` its output region
/// needs. `children` (the SRAM children the convolution clones use) and `loaded` (what is in
/// SRAM for each tensor so far) are shared by all ranges of the trial and updated.
std::vector<std::shared_ptr<LoadInst>> LoadBroadcastOperands(const LayerGroup& group,
                                                             const LayerGroup::TryAllocationResult& result,
                                                             const LgRoiMap& touching, const T4<uint32_t>& sn,
                                                             const T4<uint32_t>& tile_index, bool many_ranges,
                                                             const std::string& suffix, TileTensorMap& children,
                                                             LgRoiMap& loaded);

}  // namespace qxdk
