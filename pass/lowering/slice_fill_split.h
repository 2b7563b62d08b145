// The march's say over every slice fill before SRAM allocation: keep it, replace it by other
// instructions, or remove it and rewire its neighbours.
#pragma once

#include <memory>
#include <vector>

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Asks the march (MarchConfig::TransformSliceFill) about every SLICE_FILL of `insts` and applies
/// the answers: a replaced slice fill gives way to its replacements at its position; a removed one
/// lets its readers read its input, or, when its output is a model output, lets the producer of
/// its input write that output directly; an input that no instruction writes (a model input) is
/// copied into that output by a move of the slice fill's name instead. Counts one change per slice
/// fill the march acts on and one for the rebuilt list.
void SplitSliceFills(PassManager& pm, std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk::pass
