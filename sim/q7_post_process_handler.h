// The first generation's post-process handler: the channel maximum of every pixel and the blocks
// of a detection post-process. One body serves both chips' instruction classes.
#pragma once

#include <memory>

namespace qxdk {

class BInst;
class Q7Q7ASimulator;

/// Occupies both post-process stages. A single-stage instruction writes, for every pixel of its
/// NHCW_8W4C input, the index (base plus the first channel holding the maximum) and the maximum
/// in NHWC_32W2C at slice 144, row 0; otherwise the instruction is one block of a detection
/// post-process sequence (opened by its first-block flag, closed by the block setting's last
/// flag). Protocol violations end with "Instruction error detected".
void RunPostProcess(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);

}  // namespace qxdk
