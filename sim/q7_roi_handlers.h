// The first generation's region handlers: the fetch of a column window of a feature from one SRAM
// area into another. One body serves both chips' instruction classes.
#pragma once

#include <memory>

namespace qxdk {

class BInst;
class Q7Q7ASimulator;

/// Copies columns [left, left + width) of a feature in NHCW_8W4C or NHCW_16W16C from the input
/// area of the pending SetFeatureAddr to its output area, occupying the fetch-ROI unit. It takes
/// exactly one pending SetFetchRoi ("Instruction error detected" otherwise); with the in-place
/// check flag its read and write must not share a slice.
void RunFetchRoi(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);

}  // namespace qxdk
