// The current march and its compare-and-swap update.
#include "runtime/base/current_march.h"

#include <atomic>
#include <cstdio>

#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace {

// The current march is the march word of the configuration record, which other code reads as
// a plain field; every access here is atomic.
std::atomic_ref<uint32_t> CurrentMarchWord() { return std::atomic_ref<uint32_t>(qxdk::g_qxrt_global_config.march); }

}  // namespace

extern "C" {

// The names are string literals, so the returned pointer stays valid and must not be freed.
const char* qxrtInternalGetMarchName(uint32_t march) {
  switch (march) {
    case QXRT_MARCH_Q7:
      return "VELNA";
    case QXRT_MARCH_Q7A:
      return "VELNA2";
    case QXRT_MARCH_V31:
      return "DORAQ";
    case QXRT_MARCH_V3E:
      return "V31E";
    case QXRT_MARCH_V3S:
      return "DORAQ-K317-03";
    default:
      return "unknown march";
  }
}

uint32_t qxrtInternalGetCurrentMarch() { return CurrentMarchWord().load(); }

int32_t qxrtInternalSetMarchMayCheck(uint32_t march, int32_t check) {
  using namespace qxdk;
  // The unknown code marks the slot as unset, so storing it would let a later checked call choose
  // a different march.
  if (march == QXRT_MARCH_UNKNOWN) {
    FILE* stream = GetStderrDetail();
    qxrtInternalWriteLogLine(1, stream, __LINE__, __func__, QXRT_SOURCE_TAG,
                             "Set current march to QXRT_MARCH_UNKNOWN. This is not allowed");
    std::fflush(stream);
    return qxrtErrorIllegalMARCH;
  }
  // This is logged before the outcome is known, so the line also appears for calls that change
  // nothing or end in a conflict.
  qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG, "Set march with check to %s(%d)",
                 qxrtInternalGetMarchName(march), static_cast<int>(march));
  std::atomic_ref<uint32_t> word = CurrentMarchWord();
  uint32_t current = word.load();
  // Setting the same march again succeeds, with or without `check`.
  if (current == march) return qxrtSuccess;
  if (check == 0 || current == QXRT_MARCH_UNKNOWN) {
    // A lost race is settled by the value found. With `check` 0 the swap is tried again over it.
    // With `check` set, a caller wanting Q7A that finds V31 just stored leaves the loop for the
    // conflict report.
    for (;;) {
      // On failure `current` becomes the value found.
      if (word.compare_exchange_strong(current, march) || current == march) return qxrtSuccess;
      if (check != 0 && current != QXRT_MARCH_UNKNOWN) break;
    }
  }
  // Only calls with `check` set arrive here, and `current` holds the march that is in force, so
  // the message names the actual opponent.
  FILE* stream = GetStderrDetail();
  qxrtInternalWriteLogLine(1, stream, __LINE__, __func__, QXRT_SOURCE_TAG,
                           "Conflict old march %s(%d) vs new march %s(%d). Multiple QXMs with different march loaded, "
                           "or resizer APIs with different march used?",
                           qxrtInternalGetMarchName(current), static_cast<int>(current),
                           qxrtInternalGetMarchName(march), static_cast<int>(march));
  std::fflush(stream);
  return qxrtErrorQXMCCForDifferentMARCH;
}

}  // extern "C"
