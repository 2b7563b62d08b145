// The first-generation instruction handlers of the load, load-pyramid, store, convolution and
// pooling units, and the operations the handlers share: consuming settings, the SRAM conflict test
// of one instruction's accesses, the extra SRAM area, whole-tensor layout conversion and the SRAM
// ranges of a transfer.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/sram_range.h"
#include "common/t4.h"
#include "hwmodel/simulator.h"
#include "hwmodel/sram_model.h"

namespace qxdk {

class BInst;
class Q7Q7ASimulator;

/// The range of a first-generation transfer: groups of `step` slices from `start_slice`, `count`
/// groups of `slice_height` rows from row 0, circular. An invalid range fails "IsValid(nullptr)".
SramRange MakeQ7SramRange(uint32_t step, uint32_t slice_height, uint32_t start_slice, uint32_t count);

/// Aborts with "Instruction error detected" at the first pair of `accesses` (in order of the
/// first, then the second) that touched one slice of one PE, unless the pair's names are listed
/// in `allowed` in either order. `names` has one name per access; an empty list, lists of other
/// lengths or results not shaped by the march are internal errors.
void CheckSramAccessConflicts(const Simulator& simulator, const std::vector<const SramAccessResult*>& accesses,
                              const std::vector<std::string>& names,
                              const std::set<std::pair<std::string, std::string>>& allowed);

/// Copies `size` bytes of `src` to the start of the first row of PE 0's auxiliary buffer number
/// `buffer` (its low 8 bits). A size of 0, or one beyond the row, is an internal error.
void WriteExtraSram(SramModel& sram, uint32_t buffer, uint32_t size, const uint8_t* src);

/// Converts a whole tensor of `dims` (N, H, W, C) from NHWC_NATIVE into `dst_layout`; the runtime's
/// status.
int32_t SimConvertLayout(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type,
                         const T4<uint32_t>& dims);
/// Converts a whole tensor of `dims` from `src_layout` into NHWC_NATIVE; the runtime's status.
int32_t SimConvertLayoutToNative(void* dst, const void* src, uint32_t src_layout, uint32_t element_type,
                                 const T4<uint32_t>& dims);

/// The bytes of an operand of `aligned` elements of `element_bits` bits that `instruction` moves
/// between SRAM and the simulator, as `word` (the instruction word that sets its extent) gives
/// them. An operand larger than the whole SRAM is no operand any instruction moves: it ends the
/// run as a user error naming the instruction, the operand and the word, before any buffer of its
/// size (or the position list of its SRAM walk) is made. The product is formed in 128 bits.
uint64_t CheckQ7OperandFitsSram(const Simulator& simulator, const char* instruction, const char* operand,
                                const char* word, const T4<uint32_t>& aligned, uint32_t element_bits = 8);

/// The usage mask of an access as the outstanding instruction's access record keeps it.
SramUsageMask ToUsageMask(const SramAccessResult& result);

// ---- The handlers (each takes the simulator and its instruction) ----
void ExecuteQ7Load(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);
void ExecuteQ7ALoad(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);
void ExecuteQ7LoadPyramid(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);
void ExecuteQ7ALoadPyramid(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);
void ExecuteQ7Store(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);
void ExecuteQ7AStore(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);
void ExecuteQ7AConv(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);
void ExecuteQ7APooling(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);

}  // namespace qxdk
