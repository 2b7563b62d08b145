// The check of a runtime call's status by the programs that drive the runtime (the simulator
// program and its helpers): a failed call ends the run with the status name and its place.
#pragma once

#include <cstdint>

namespace qxdk {

/// Nothing when `status` is 0. Otherwise writes the status name, `source_id` and `line`, each on a
/// line of its own and flushed, to the runtime's error stream (QXRT_STDERR when set, else standard
/// error), and ends the run through RaiseUserError with status 1.
void CheckRuntimeStatus(int32_t status, const char* source_id, int line);

}  // namespace qxdk

/// Checks the status of one runtime call at the place of the call.
#define QXDK_CHECK_RUNTIME_STATUS(status) ::qxdk::CheckRuntimeStatus((status), QXDK_SOURCE_ID, __LINE__)
