// The cutting of instructions into pieces whose output region and SRAM byte steps the hardware
// takes, behind Compiler::SplitBundleInsts.
#pragma once

#include <memory>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Inst;
class MarchConfig;

/// The march's largest SRAM byte step per direction (N, H, W, C); all ones: no limit.
T4<uint32_t> MaxSramStrides(const MarchConfig& march);

/// Cuts `inst` direction by direction (N, H, W, C) into pieces of at most `limit` in each
/// direction, each a clone writing its part; a piece whose inputs the hardware cannot step
/// through is cut again in the directions that follow. Returns `inst` alone when nothing had to
/// be cut. The pieces cover the written region exactly; when no cut makes every piece runnable,
/// the model is unsupported (status 1).
std::vector<std::shared_ptr<Inst>> SplitInstToRoiLimit(const MarchConfig& march, const std::shared_ptr<Inst>& inst,
                                                       const T4<uint32_t>& limit);

}  // namespace qxdk
