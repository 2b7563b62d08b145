// The pieces of the second revision's Vmin workaround: the fixed cycle estimates and workaround
// categories of instructions, the reordering of a function call by estimated cycles, the copies
// that save SRAM rows to a work buffer and bring them back, and the padding of a dummy list to a
// cycle budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/assembler/q7_assembler.h"
#include "backend/assembler/q7_generator_support.h"
#include "common/sram_range.h"
#include "isa/assembler.h"
#include "isa/binst.h"

namespace qxdk {

class Q7Q7AConfig;

/// The one instruction of class `T` in `insts`: a second one is the internal error "Multiple inst
/// of the same type is found", none "Proper inst is not found" (both with exit status 2).
template <typename T>
std::shared_ptr<T> FindUniqueInst(const BInstList& insts) {
  std::shared_ptr<T> found;
  for (const std::shared_ptr<BInst>& inst : insts) {
    std::shared_ptr<T> candidate = std::dynamic_pointer_cast<T>(inst);
    if (candidate == nullptr) continue;
    if (found != nullptr) {
      q7_generators::ReportInternalErrorAndExit(QXDK_SOURCE_ID, __LINE__, "Multiple inst of the same type is found");
    }
    found = std::move(candidate);
  }
  if (found == nullptr) q7_generators::ReportInternalErrorAndExit(QXDK_SOURCE_ID, __LINE__, "Proper inst is not found");
  return found;
}

// ---- Estimates and categories ----
/// The fixed cycle estimate of a second-revision compute or synchronising instruction; an opcode
/// without one, or a convolution mode other than 0 to 2, is unreachable.
int EstimateInstCycles(const BInst& inst);
/// The workaround category: 0 a Reorder of a 16-column block, 1 a normal or group Conv, 2 a
/// depthwise Conv, 3 a fully connected Conv, 4 anything else. A Check is an internal error.
int GetVminCategory(const BInst& inst);

// ---- Reordering ----
/// A compute instruction with the settings that prepare it, moved as one. Instructions are named
/// by their index in the list being reordered; the settings are `setting_count` indices from
/// `first_setting` in the reordering's settings pool. `slot` is the length of the output list
/// when the group was closed; `estimate` and `opcode` are those of the compute instruction.
struct ComputeGroup {
  uint32_t compute = 0;
  uint32_t opcode = 0;
  int estimate = 0;
  uint64_t slot = 0;
  uint32_t first_setting = 0;
  uint32_t setting_count = 0;
};

/// Fewer estimated cycles first; equal estimates by opcode.
bool ComputeGroupLess(const ComputeGroup& a, const ComputeGroup& b);

/// Deals the open groups, in ascending estimate (equal ones in the order they were opened), to
/// their slots in ascending order, inserting each group's settings and compute instruction into
/// `output` (indices) there; `groups` is left empty.
void FlushComputeGroups(std::vector<ComputeGroup>& groups, const std::vector<uint32_t>& settings,
                        std::vector<uint32_t>& output);

/// The list with, between synchronisation points, the compute groups in ascending order of
/// estimated cycles; the same instructions, each once (a lost one is an internal error).
BInstList ReorderByEstimatedCycles(const BInstList& insts);

// ---- Saving SRAM rows to the work buffers ----
/// The work buffer of `buffer_index` in `buffers`: (its byte offset in its region << 32) | the
/// register that holds the region. Missing, doubled, without a register or smaller than
/// `min_bytes`: internal errors with exit status 2.
uint64_t FindWorkaroundBuffer(const Q7Q7AConfig& march, const WorkaroundBuffers& buffers,
                              const RegisterIndexMap& registers, int32_t buffer_index, uint64_t min_bytes);

/// SetDdrAddr, Store and Check per contiguous piece of the `rows` rows from `start` in `range`,
/// copied to the buffer at `offset` of register `reg`, piece after piece.
BInstList MakeSramToBufferCopy(const Q7Q7AConfig& march, const SramRange& range, const SramPosition& start,
                               uint32_t rows, uint32_t reg, uint32_t offset);
/// The same copy back: SetDdrAddr, Load and Check per piece.
BInstList MakeBufferToSramCopy(const Q7Q7AConfig& march, const SramRange& range, const SramPosition& start,
                               uint32_t rows, uint32_t reg, uint32_t offset);

/// Whether some piece of `a` shares a row with some piece of `b`; both lie in `range`.
bool SramPiecesOverlap(const std::vector<std::pair<SramPosition, SramPosition>>& a,
                       const std::vector<std::pair<SramPosition, SramPosition>>& b, const SramRange& range);

// ---- Padding to a cycle budget ----
/// The total cycles of `insts` on `march` by a fresh analyzer of `model`.
int64_t EstimateListCycles(const Q7PerfModel& model, uint32_t march, const BInstList& insts);

/// Whole clones of the Conv dummy list while they fit `budget`, then one more copy shrunk (its
/// output height and width, or the kernel groups of a fully connected Conv) to the smallest that
/// still covers what is left; `limit` (as unsigned) caps the whole copies.
BInstList PadToCycleBudget(const Q7PerfModel& model, const BInstList& dummy, uint64_t budget, int32_t limit,
                           uint32_t march);
/// The same for a Reorder dummy list, shrinking the rows of its Reorder.
BInstList PadReorderToCycleBudget(const Q7PerfModel& model, const BInstList& dummy, uint64_t budget, int32_t limit,
                                  uint32_t march);

}  // namespace qxdk
