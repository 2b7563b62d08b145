// Small predicates of the layer groups and the passes that live with the instruction IR: the
// comparison of two candidate groupings by the optimisation goal, the optical-pyramid level test
// and the message list of the warping checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxdk {

class OpticalPyramidInst;

/// Whether candidate a is at least as good as candidate b for `goal` (0 fewest cycles, 1 fewest
/// DDR bytes, 2 balance with factor `balance`, 0 to 100); differing keys decide first (the
/// larger key wins). Any other goal is the unreachable-code report.
///
/// Equal candidates give true under the cycle and DDR goals (the balance goal answers false for
/// them), and the balance goal is not transitive, so this is no strict weak ordering: use it for
/// a linear best-of scan (keep the best, replace it when the next candidate is at least as good),
/// never with std::sort, std::set or a binary search.
bool IsBetterByGoal(uint32_t goal, uint32_t balance, uint64_t cycles_a, uint64_t cycles_b, uint64_t ddr_bytes_a,
                    uint64_t ddr_bytes_b, uint64_t key_a, uint64_t key_b);

/// True when no level from `first` to `last` (inclusive) has a scaled-image or a gradient output;
/// an empty range is true.
bool OpticalPyramidLevelsWithoutOutputs(const OpticalPyramidInst& inst, int32_t first, int32_t last);

/// Appends `prefix` followed by `message` to `messages` unless the text is empty.
void AppendCheckMessage(std::vector<std::string>& messages, const std::string& prefix, const std::string& message);

}  // namespace qxdk
