// The instructions that carry scratch buffers among their inputs: tensors that no instruction
// writes, filled by the instruction's own later lowering and used by it alone.
#pragma once

#include "inst/inst.h"

namespace qxdk {

/// Whether `user` may read feature inputs that no instruction writes: a shuffle in two
/// convolution steps (its two spreading buffers), a second-generation correlation (the work
/// buffers of its lowering after SRAM allocation), a second-generation filter (its count
/// buffer) and the first generation's folded pyramid steps that mirror a border or narrow the
/// gradients (the work space of their units).
inline bool FillsItsOwnScratchInputs(const Inst& user) {
  switch (user.GetType()) {
    case SHUFFLE:
    case CORRELATION:
    case FILTER:
    case BORDER_INTERPOLATE:
    case CONVERT_GRADIENT:
      return true;
    default:
      return false;
  }
}

}  // namespace qxdk
