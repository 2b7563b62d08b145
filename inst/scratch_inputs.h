// The instructions that carry scratch buffers among their inputs: tensors that no instruction
// writes, filled by the instruction's own later lowering and used by it alone.
#pragma once

#include "inst/inst.h"

namespace qxdk {

/// Whether `user` may read feature inputs that no instruction writes: a shuffle in two
/// convolution steps (its two spreading buffers), a second-generation correlation (the work
/// buffers of its lowering after SRAM allocation) and a second-generation filter (its count
/// buffer).
inline bool FillsItsOwnScratchInputs(const Inst& user) {
  switch (user.GetType()) {
    case SHUFFLE:
    case CORRELATION:
    case FILTER:
      return true;
    default:
      return false;
  }
}

}  // namespace qxdk
