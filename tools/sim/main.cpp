// The entry of qxdk-sim: the host programs' start-up around SimulatorMain, and the timing record
// with the arguments the process received.
#include <time.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "common/report.h"
#include "common/startup.h"
#include "compiler/time_record.h"
#include "runtime/base/log.h"
#include "tools/sim/simulator_main.h"

namespace {

int64_t WallClockNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  // The crash handler may run during static destruction, so the text is never freed.
  static const std::string* const version_text = new std::string(qxdk::BuildVersionText());
  qxdk::PrepareCrashReport(argc, argv, version_text->c_str());
  if (const int error = qxdk::RegisterCrashHandlers(); error != 0)
    std::cerr << "Error: " << std::strerror(error) << '\n';
  // A file that is no packed model is reported as an internal error; like every other refusal it
  // ends the run with a failure status, not a signal.
  qxdk::SetFatalReportExitStatus(1);
  const int64_t start = WallClockNanoseconds();
  qxdk::ExpandedArguments expanded = qxdk::ExpandResponseFiles(argc, argv);
  qxdk::CheckRuntimeStatus(qxrtSetLogLevel(), QXDK_SOURCE_ID, __LINE__);
  const int status = qxdk::SimulatorMain(expanded.argc, expanded.argv.data());
  const qxdk::TimeRecordRequest& request = qxdk::GetTimeRecordRequest();
  if (request.requested) {
    const double seconds = static_cast<double>(WallClockNanoseconds() - start) / 1e9;
    qxdk::WriteTimeRecord(request.path, argc, argv, seconds);
  }
  return status;
}
