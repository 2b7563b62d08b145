// BitField, one field of an encoded hardware instruction: a value that must fit the field's width.
#pragma once

#include <cstdint>

#include "common/report.h"

namespace qxdk::isa {

/// An unsigned field of `kBits` bits. Setting a value that does not fit is an encoder fault: it
/// prints the setter's caller line and the value, then aborts (a silently truncated field would
/// send the hardware somewhere else).
template <uint32_t kBits>
class BitField {
  static_assert(kBits >= 1 && kBits <= 32, "fields are at most one 32-bit word");

 public:
  static constexpr uint32_t kWidth = kBits;
  static constexpr uint32_t kMax = kBits == 32 ? 0xFFFFFFFFu : (1u << kBits) - 1;

  uint32_t Get() const { return value_; }
  void Set(uint64_t value, int line = __builtin_LINE()) {
    if (value > kMax) AbortOnFieldOverflow(line, static_cast<uint32_t>(value));
    value_ = static_cast<uint32_t>(value);
  }

 private:
  uint32_t value_ = 0;
};

}  // namespace qxdk::isa
