// The graph rewrites around the layout search of Compiler::ApplyDataLayouts: usage marks, copies of
// model outputs that the accelerator and a CPU operator share, axis-moving transposes of V31 split
// into fake-swap views, and moves between chained views.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/inst.h"
#include "march/interface/march_config.h"

namespace qxdk {

/// The CPU operator code of an Inst type; 0 when the type has none.
int32_t GetCpuOperatorCode(int32_t inst_type);

/// Marks every tensor of every Inst as used by the accelerator, or by a CPU operator with its code.
void MarkTensorUsers(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts);

/// A model output that an accelerator Inst writes and a CPU operator reads is delivered through a
/// "COPY_" move after its producer, so that each side has a tensor of its own.
void CopySharedModelOutputs(const MarchConfig& march, std::vector<std::shared_ptr<Inst>>& insts);

/// Transposes that move the C axis become a fake-swap view, alone or before a transpose that
/// keeps C innermost.
void SplitChannelTransposes(std::vector<std::shared_ptr<Inst>>& insts);

/// A view whose output another view reads writes through an "Inserted_Move_" copy that the
/// readers read instead.
void InsertMovesBetweenViews(std::vector<std::shared_ptr<Inst>>& insts);

/// A tensor that two views joining on `march` would each take as a piece (two reshapes of one
/// tensor) is a piece of the first alone: each later one reads an "Inserted_Move_" copy of its own.
/// A model output is a piece of none: each view that would join it reads such a copy.
void CopyPiecesSharedByViews(const MarchConfig& march, std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
