// The first generation's 3 x 3 max pooling of stride 1 as element-wise maxima of shifted reads.
#pragma once

#include <memory>
#include <vector>

#include "inst/inst.h"
#include "inst/pool_insts.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

/// Whether `pooling` takes the shifted-maxima form: a first-generation int8 max pooling of a
/// 3 x 3 window, stride 1 and one row and column of padding on every side (output as large as
/// the input), over a whole number of 16-channel groups, whose input and output share their
/// shifts. The pooling unit runs only stride 2,
/// and the stencil realisation of stride 1 upscales the input by two and runs four times the
/// windows, which costs about twice what the maxima do.
bool TakesShiftedMaxima(const MarchConfig& march, const PoolingInst& pooling);

/// Whether such a pooling takes the phases of stride 2 instead: both sides of its map are even,
/// at least 4 and at most 1,024. The pooling unit then runs the four phases of the output (its rows
/// and columns of one parity each) as poolings of stride 2, which cost a small part of what the
/// maxima's convolutions and shifted reads cost.
bool TakesPoolingPhases(const MarchConfig& march, const PoolingInst& pooling);

/// The instructions that replace a pooling that takes the phases, in execution order: a pad of
/// one int8-minimum column before the map; per phase (dy, dx) in the order 00, 01, 10, 11, a
/// pooling of window 3 and stride 2, padded by 1 - dy rows and one column, of the map (dx = 0) or
/// of the padded map (dx = 1), and for dx = 1 the read that drops its first column; the join of
/// the four phases along C; the reshape that unfolds the quarters into 2 x 2 neighbourhoods; and,
/// over an odd side, the read of the output from the top left of what they unfold into. The last
/// instruction writes the pooling's output under its name, and every instruction links to the
/// pooling's original instruction.
std::vector<std::shared_ptr<Inst>> LowerToPoolingPhases(PoolingInst& pooling);

/// The instructions that replace such a pooling, in execution order: a pad of one -128 row and
/// column on every side, the three column-shifted reads of the padded map and their maximum,
/// then the three row-shifted reads of that maximum and their maximum, which writes the
/// pooling's output. Every instruction links to the pooling's original instruction.
std::vector<std::shared_ptr<Inst>> LowerToShiftedMaxima(PoolingInst& pooling);

}  // namespace qxdk::pass
