// What the fuzz targets of the run-time instruction generators share: the report of a finding in
// a code buffer, the extents they draw, and the rules of one ROI's call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz/fuzz_support.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/status.h"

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

/// The rules of a generator's call for one ROI on a code buffer that held the three words
/// `earlier`: they stay as they were; a success appends words; a ROI left to the CPU appends none;
/// the statuses in `reported` report their own failure and may leave anything.
inline void CheckOneRoiCall(const qxrt_vector_t& buffer, const uint64_t (&earlier)[3], int32_t status,
                            std::initializer_list<int32_t> reported) {
  if (buffer.count < 3 || std::memcmp(buffer.data, earlier, sizeof(earlier)) != 0) {
    Finding("an earlier ROI's words changed", status, buffer.count);
  }
  if (status == qxrtSuccess) {
    if (buffer.count == 3) Finding("a generated ROI without words", status, buffer.count);
  } else if (status == qxrtErrorInvalidRoi || status == qxrtErrorIllegalLayout) {
    if (buffer.count != 3) Finding("a ROI left to the CPU left words behind", status, buffer.count);
  } else {
    bool known = false;
    for (const int32_t r : reported) known = known || r == status;
    if (!known) Finding("an unexpected status", status, buffer.count);
  }
}

}  // namespace qxdk::fuzz
