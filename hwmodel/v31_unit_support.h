// What the second-generation unit models share: the instruction and function-call aborts, the
// instruction makers with their unset defaults, the overlap test of SRAM interval lists and the
// stream builders of message texts.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/sram_interval.h"
#include "isa/v31/v31_binst.h"

namespace qxdk {

/// "Instruction error detected" and a newline on standard error, then abort: an instruction whose
/// register state the hardware would reject.
[[noreturn]] void AbortInstructionError();
/// `message` and a newline on standard error, then abort.
[[noreturn]] void AbortWithMessage(const std::string& message);

/// New words whose mode is not set yet: the element-wise requantisation mode, the transform mode
/// and the store mode hold their INVALID values.
std::shared_ptr<isa::V31Eltwise> MakeV31Eltwise();
std::shared_ptr<isa::V31Transform> MakeV31Transform();
std::shared_ptr<isa::V31Store> MakeV31Store();

/// True when some interval of `first` overlaps some interval of `second`; false when either is
/// empty.
bool AnySramIntervalOverlaps(const std::vector<SramInterval>& first, const std::vector<SramInterval>& second);

/// A stream holding the text and the decimal value.
inline std::ostringstream ConcatToStream(const char* text, unsigned value) {
  std::ostringstream out;
  out << text << value;
  return out;
}
/// A stream holding the four parts in order.
inline std::ostringstream ConcatToStream(const char* text1, unsigned value1, const char* text2, unsigned value2) {
  std::ostringstream out;
  out << text1 << value1 << text2 << value2;
  return out;
}

}  // namespace qxdk
