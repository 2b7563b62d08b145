// The process-wide current march: the one march this process serves, fixed by the first packed
// model loaded or imposed by the resizer operations, and the names the runtime's messages give
// the marches.
#pragma once

#include <cstdint>

extern "C" {

/// March codes: three characters packed little-endian.
enum qxrt_march_t : uint32_t {
  QXRT_MARCH_Q7 = 0x203751,       ///< "Q7 "
  QXRT_MARCH_Q7A = 0x413751,      ///< "Q7A"
  QXRT_MARCH_V31 = 0x313356,      ///< "V31"
  QXRT_MARCH_V3E = 0x453356,      ///< "V3E"
  QXRT_MARCH_V3S = 0x533356,      ///< "V3S"
  QXRT_MARCH_UNKNOWN = 0x3F3F3F,  ///< "???": no march yet
};

/// The name of a march in messages: "VELNA", "VELNA2", "DORAQ", "V31E", "DORAQ-K317-03", and
/// "unknown march" for any other value.
const char* qxrtInternalGetMarchName(uint32_t march);

/// The current march, read atomically.
uint32_t qxrtInternalGetCurrentMarch();

/// Makes `march` the current march. With `check` 0 it is stored whatever was set (status 0); with
/// `check` set it is stored only while no march is set, and a different march already set gives
/// status 5 with the "Conflict old march ..." message. "???" is refused with status 11. The word
/// changes only by compare-and-swap, so of racing callers with `check` set exactly one wins.
int32_t qxrtInternalSetMarchMayCheck(uint32_t march, int32_t check);

}  // extern "C"
