// First-generation fixes at the hardware-instruction level: the strided stores the chips store
// wrongly, rewritten into one store per line. The cost of one convolution instruction is in
// isa/q7/q7_cost_records.h.
#pragma once

#include "common/tqf_base.h"
#include "isa/binst.h"
#include "isa/q7/q7_cost_records.h"

namespace qxdk {

class MarchConfig;

/// Whether a store of the chip (`kSecondRevision`: "Q7A") is a strided store of 16-byte lines,
/// which the hardware stores wrongly. Anything but a store of that chip fails the assertion
/// "store"; a stride and line size that do not describe a strided store are internal errors.
template <bool kSecondRevision>
bool IsDefectiveStrideStore(const BInst* inst);

/// The instructions that replace a "Q7A" DDR address set-up and the defective store after it:
/// per line, an address set-up, an unstrided store and a check of the store unit, without the
/// last check.
BInstList FixDefectiveStrideStore(const MarchConfig& march, const BInst* set_up, const BInst* store);

}  // namespace qxdk
