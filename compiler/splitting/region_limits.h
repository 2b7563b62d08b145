// The largest regions the hardware writes in one instruction, and the cut of an instruction into
// parts whose output region and SRAM byte steps the hardware takes: Compiler::SplitBundleInsts
// cuts every instruction so, and the compressed-feature split cuts a constant's compressed parts so
// before it.
#pragma once

#include <memory>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Inst;
class MarchConfig;

/// The march's largest SRAM byte step per direction (N, H, W, C); all ones: no limit.
T4<uint32_t> MaxSramStrides(const MarchConfig& march);

/// The region `inst` writes: its own when set, else its whole first output.
Roi WrittenRegionOf(const Inst& inst);

/// The largest region of its first output that `inst` writes at once: the march's largest
/// output region of the instruction, and one layout block in every direction in which the output's
/// SRAM byte step between blocks is beyond the march's limit (unlimited: 0xFFFFFFFF).
T4<uint32_t> LargestWrittenRegion(const MarchConfig& march, const Inst& inst);

/// Cuts `inst` direction by direction (N, H, W, C) into pieces of at most `limit` in each
/// direction, each a clone writing its part; on the second generation the pieces along H and W are
/// narrowed further until none reads more rows or columns of an input than its instruction's
/// tensor-size words hold (4096). A piece whose inputs the hardware cannot step through is cut
/// again in the directions that follow. Returns `inst` alone when nothing had to
/// be cut. The pieces cover the written region exactly; when no cut makes every piece runnable,
/// the model is unsupported (status 1).
std::vector<std::shared_ptr<Inst>> SplitInstToRoiLimit(const MarchConfig& march, const std::shared_ptr<Inst>& inst,
                                                       const T4<uint32_t>& limit);

}  // namespace qxdk
