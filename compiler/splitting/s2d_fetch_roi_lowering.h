// Region fetches in space-to-depth layouts (first generation): the hardware fetches regions only
// in the plain forms, so such a fetch goes through its plain partner layout.
#pragma once

#include <set>
#include <vector>

namespace qxdk {

class MarchConfig;
struct CodegenState;

/// The stage recorded by LowerS2dFetchRoi.
inline constexpr int kS2dFetchRoiStage = 4;

/// Replaces every FETCH_ROI in a space-to-depth layout by a reorder into the plain layout, the
/// fetch there, a reorder back and, when input and output SRAM do not overlap, a reorder of the
/// input back; records its stage.
void LowerS2dFetchRoi(const MarchConfig& march, std::vector<CodegenState>& segments, std::set<int>& finished_stages);

}  // namespace qxdk
