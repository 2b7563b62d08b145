// Splitting the instructions that must write one consecutive run of SRAM (first generation) into
// pieces that each do.
#pragma once

#include <set>
#include <vector>

namespace qxdk {

class MarchConfig;
struct CodegenState;

/// The stage recorded by SplitForConsecutiveSram.
inline constexpr int kConsecutiveSramSplitStage = 34;

/// Replaces every listed instruction of the accelerator segments whose written region is not one
/// consecutive run of its output's SRAM by clones named "_p" + i, one per block-grid piece; records
/// its stage.
void SplitForConsecutiveSram(const MarchConfig& march, std::vector<CodegenState>& segments,
                             std::set<int>& finished_stages);

}  // namespace qxdk
