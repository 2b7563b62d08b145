// The first generation's handlers that move image or feature data inside SRAM without arithmetic:
// the fetch of the resizer's image and the reorder between a blocked layout and its
// space-to-depth form. One body serves both chips' instruction classes.
#pragma once

#include <memory>

namespace qxdk {

class BInst;
class Q7Q7ASimulator;

/// Copies the resizer's image of the running call into SRAM, bytes shifted by -128, in
/// NHCW_8W4C (or its space-to-depth form). A width that is not a multiple of 16 is an internal
/// error; a missing or mis-sized resizer output ends with "Instruction error detected".
void RunFetchResizedImage(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);
/// Rearranges a run of blocks in place between NHCW_8W4C or NHCW_16W16C and its space-to-depth
/// form, occupying the reorder unit; the read also covers the block one row past its end.
void RunReorder(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);

}  // namespace qxdk
