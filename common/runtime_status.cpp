// CheckRuntimeStatus: a failed runtime call ends the run with the status name and its place.
#include "common/runtime_status.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "common/report.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {

namespace {
std::atomic<RuntimeStatusAdvice> status_advice{nullptr};
}  // namespace

RuntimeStatusAdvice SetRuntimeStatusAdvice(RuntimeStatusAdvice advice) { return status_advice.exchange(advice); }

void CheckRuntimeStatus(int32_t status, const char* source_id, int line) {
  if (status == 0) return;
  const std::string text = FormatToString(qxrtGetErrorName(static_cast<uint32_t>(status)), '\n', source_id, '\n', line);
  const RuntimeStatusAdvice advice = status_advice.load();
  const std::string hint = advice != nullptr ? advice(status) : std::string();
  // A failed runtime call ends the run through the one reporting function, status 1, so that the
  // programs' tests and fuzz targets can catch it. With the runtime's error stream redirected
  // (QXRT_STDERR), the lines go there and the report holds the advice alone.
  FILE* stream = GetStderrDetail();
  if (stream == stderr) RaiseUserError("", hint.empty() ? text : text + "\n" + hint, 1);
  std::fprintf(stream, "%s\n", text.c_str());
  std::fflush(stream);
  RaiseUserError("", hint, 1);
}

}  // namespace qxdk
