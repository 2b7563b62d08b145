// CheckRuntimeStatus: a failed runtime call ends the process with the status name and its place.
#include "common/runtime_status.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/log.h"
#include "runtime/status.h"

namespace qxdk {

void CheckRuntimeStatus(int32_t status, const char* source_id, int line) {
  if (status == 0) return;
  FILE* stream = GetStderrDetail();
  std::fprintf(stream, "%s\n", qxrtGetErrorName(static_cast<uint32_t>(status)));
  std::fflush(stream);
  std::fprintf(stream, "%s\n", source_id);
  std::fflush(stream);
  std::fprintf(stream, "%d\n", line);
  std::fflush(stream);
  // A failed runtime call is a fault of the program, not of its input: end abnormally, as an
  // internal error does, so the crash handler records where.
  std::abort();
}

}  // namespace qxdk
