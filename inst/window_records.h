// Window records for the passes that rewrite pooling and dilated windows: their text, the
// equivalent single-dimension window candidates and the stage sequences.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inst/stencil2d_inst.h"

namespace qxdk {

/// "input=HxW, output=HxW, kernel=HxW, stride=HxW, padding=" and PaddingToString.
std::string WindowParamsToString(const WindowParams& params);
/// The non-zero paddings as "top=1, left=2, bottom=3, right=4"; "no padding" when all are zero.
std::string PaddingToString(int32_t top, int32_t left, int32_t bottom, int32_t right);

/// The windows equivalent to `params` with other begin paddings and inputs, and (for stride 1)
/// the stride-2 windows over a doubled input; the height candidate changes fastest.
std::vector<WindowParams> EnumerateWindowCandidates(const WindowParams& params);

/// Every sequence of `count` elements of `values` (the value loop outermost); from three
/// elements on only the non-increasing sequences.
std::vector<std::vector<int32_t>> EnumerateStageSequences(uint32_t count, const std::vector<int32_t>& values);

}  // namespace qxdk
