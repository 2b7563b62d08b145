// What the fuzz targets of the run-time instruction generators share: the report of a finding in
// a code buffer, and the extents they draw.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"

namespace qxdk::fuzz {

/// Ends the run as a finding: what went wrong, the generator's status and the buffer's word count.
[[noreturn]] inline void Finding(const char* what, int32_t status, uint32_t count) {
  std::fprintf(stderr, "%s: status %d, %u words\n", what, status, count);
  std::abort();
}

/// Mostly small extents (1 to `usual`), now and then any 16-bit value.
inline int32_t Extent(ByteReader& in, uint32_t usual) {
  const uint8_t pick = in.Byte();
  return pick % 8 == 7 ? static_cast<int16_t>(in.Half()) : static_cast<int32_t>(pick % usual + 1);
}

}  // namespace qxdk::fuzz
