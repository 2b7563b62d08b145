// The DDR-side decisions that Compiler::ApplyDataLayouts takes once the layouts are final.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "inst/inst.h"
#include "march/interface/march_config.h"

namespace qxdk {

class Compiler;

/// Decides for every ConcatSplit whether its pieces are laid into the joined tensor in DDR (view
/// mode 1) or moved.
void DecideConcatSplitViews(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts);

/// On the second generation, makes a view (mode 1) of every concat whose inputs their producers can
/// store straight into the joined tensor's DDR image, when the joined tensor outgrows the SRAM and
/// one input crosses an Inst whose constants outgrow it: those pieces reach the concat through DDR
/// in any schedule, and written in place no copy of them remains. Each input is an inner feature
/// of its own, written by one accelerator Inst, in the joined tensor's layout (an interleaving
/// writer takes it), starting on a DDR block of the joined image. At `opt_level` 3 a joined tensor
/// of 256 rows or more stays a copy in SRAM, which the layer groups that read it load piece by piece.
void DecideInPlaceConcats(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts, uint8_t opt_level);

/// Fixes every tensor's layout, DDR block and final alignments, its aligned dims and DDR dims.
void DetermineDdrDimensions(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts);

/// Prints the advice line for every layer whose outputs or kernel alignment grew by more than 10
/// percent and that became slower by the advice threshold; `cycles_before` by Inst id.
void AdviseAlignedLayers(Compiler& compiler, const std::map<int32_t, uint64_t>& cycles_before);

}  // namespace qxdk
