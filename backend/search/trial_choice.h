// The choice among the successful trials of one layer group: by the goal and balance factor of
// the compilation, with the first generation's preference for unsplit groups that read resizer
// input within the resizer's limits.
#pragma once

#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/search/search_records.h"

namespace qxdk {

/// Whether some input of `group` comes from the resizer with H and W (rounded up to 2 and to the
/// resizer's W granule, raised to its minimums) within the resizer's maximums. An input without
/// dimensions is an internal error.
bool HasResizerInputWithinLimits(const LayerGroup& group);

/// Whether `result` leaves H, W and C whole on a march that prefers unsplit resizer groups and
/// `group` reads resizer input within the limits.
bool IsPreferredNoSplitResult(const LayerGroup& group, const LayerGroup::TryAllocationResult& result);

/// The best of `candidates` (all successful, in the order found), moved out of the list: a
/// preferred unsplit result before any other, else by the goal (the first candidate under goal
/// "first"). An empty list gives CANNOT_RUN with an empty status set. `same_choices` only says
/// whether all candidates share one residency choice.
LayerGroup::TryAllocationResult ChooseBestTrialResult(const SearchSettings& settings,
                                                      std::vector<LayerGroup::TryAllocationResult>& candidates,
                                                      LayerGroup& group, bool same_choices);

/// The result comparator of the trials: whether a is better than b for the goal of `settings`
/// (CompareCandidatesByGoal on the search's options).
bool CompareTrialResults(const SearchSettings& settings, LayerGroup& group, LayerGroup::TryAllocationResult& a,
                         LayerGroup::TryAllocationResult& b);

}  // namespace qxdk
