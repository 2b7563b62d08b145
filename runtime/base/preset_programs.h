// The runtime's fixed device programs (the empty program and the two context-switch programs of
// a preempted run instance) and the second generation's table of hardware parameters.
#pragma once

#include <cstdint>

#include "runtime/base/funccall.h"

extern "C" {

/// Fills `funccall` with a record that runs the empty program of `march` (four instructions that
/// do nothing) and raises `interrupt_number`. The empty program is made in device memory on the
/// first call of the process, with the words of that call's march, and reused afterwards.
/// Statuses: 8 a null record; 11 a march other than "Q7 ", "Q7A", "V31", "V3E", "V3S"; the status
/// of a failed allocation or copy. The record is written only on success.
int32_t qxrtGenFunccallForEmptyFc(qxrt_funccall_t* funccall, uint32_t interrupt_number, uint32_t march);

}  // extern "C"

namespace qxdk {

/// The two context-switch programs as prepared: the first (save) program, the second (restore)
/// program directly after it, each `count` instructions long.
struct QxrtContextSwitchPrograms {
  uint64_t first_address = 0;
  uint64_t second_address = 0;
  uint32_t first_count = 0;
  uint32_t second_count = 0;
  uint32_t first_time_us = 0;
  uint32_t second_time_us = 0;
};

/// Prepares the context-switch programs for `march` unless they exist already (then 0 at once);
/// the words of "V3S" follow its SRAM setting (QueryK317SramSetting). A march without such
/// programs gives 0 and prepares nothing. A failed allocation or copy returns its status and
/// leaves nothing prepared.
int32_t qxrtInternalInitContextSwitchInsts(uint32_t march);

/// The prepared context-switch programs into `out`; false (and `out` untouched) while none are.
bool qxrtInternalGetContextSwitchPrograms(QxrtContextSwitchPrograms* out);

/// Frees the empty program and the context-switch programs and forgets them, so that the next use
/// makes them again (part of the runtime's deep memory release).
void qxrtInternalFreePresetPrograms();

/// The second generation's hardware parameters of one march: 17 words, process-wide and writable.
struct QxrtV31HardwareParams {
  uint32_t words[17];
};

/// The parameter record of "V31", "V3E" or "V3S"; null for other marches. The "V3S" record takes
/// its SRAM setting on the first lookup: "6M" sets word 2 to 768, "2M" word 1 to 512.
QxrtV31HardwareParams* qxrtInternalGetV31HardwareParams(uint32_t march);

}  // namespace qxdk
