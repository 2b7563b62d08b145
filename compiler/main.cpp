// The entry of qxdk-cc: crash-report start-up, '@' expansion, the compile driver and the timings.
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/report.h"
#include "common/startup.h"
#include "compiler/compile_driver.h"
#include "compiler/time_record.h"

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
  if (const int result = qxdk::RegisterCrashHandlers(); result != 0) {
    qxdk::ReportErrorAndExit("register signal handlers for stack trace error code ", result);
  }

  const int64_t start = WallClockNanoseconds();
  qxdk::ExpandedArguments expanded = qxdk::ExpandResponseFiles(argc, argv);
  const qxdk::DriverResult result = qxdk::RunCompileDriver(expanded.argc, expanded.argv.data());
  if (result.outcome == qxdk::DriverOutcome::kTextOnly) {
    // Help or version text only: no timing line, no time record.
    std::cout.flush();
    std::exit(0);
  }
  if (result.outcome == qxdk::DriverOutcome::kCheckFailed) {
    // The model check has printed its findings; its result is the status.
    std::cout.flush();
    std::exit(result.status);
  }
  const int64_t end = WallClockNanoseconds();
  const double consumed_seconds = static_cast<double>(end - start) / 1e9;
  std::cout << "consumed time " << consumed_seconds << std::endl;

  const qxdk::TimeRecordRequest& request = qxdk::GetTimeRecordRequest();
  if (request.requested) {
    qxdk::WriteTimeRecord(request.path, expanded.argc, expanded.argv.data(), consumed_seconds);
  }
  return 0;
}
