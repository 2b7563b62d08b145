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

/// The instructions that replace such a pooling, in execution order: a pad of one -128 row and
/// column on every side, the three column-shifted reads of the padded map and their maximum,
/// then the three row-shifted reads of that maximum and their maximum, which writes the
/// pooling's output. Every instruction links to the pooling's original instruction.
std::vector<std::shared_ptr<Inst>> LowerToShiftedMaxima(PoolingInst& pooling);

}  // namespace qxdk::pass
