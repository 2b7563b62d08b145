// The check of a runtime call's status by the programs that drive the runtime (the simulator
// program and its helpers): a failed call ends the run with the status name and its place.
#pragma once

#include <cstdint>
#include <string>

namespace qxdk {

/// Nothing when `status` is 0. Otherwise writes the status name, `source_id` and `line`, each on a
/// line of its own and flushed, to the runtime's error stream (QXRT_STDERR when set, else standard
/// error), and ends the run through RaiseUserError with status 1. When the program's advice (see
/// SetRuntimeStatusAdvice) has a line for the status, that line follows on standard error.
void CheckRuntimeStatus(int32_t status, const char* source_id, int line);

/// What a program tells its user to do about a failed runtime status (a status the user can mend,
/// such as device memory too small for the model): one line without its line end, or empty.
using RuntimeStatusAdvice = std::string (*)(int32_t status);

/// Installs `advice` for the whole process (null: none) and returns the one it replaces.
RuntimeStatusAdvice SetRuntimeStatusAdvice(RuntimeStatusAdvice advice);

}  // namespace qxdk

/// Checks the status of one runtime call at the place of the call.
#define QXDK_CHECK_RUNTIME_STATUS(status) ::qxdk::CheckRuntimeStatus((status), QXDK_SOURCE_ID, __LINE__)
