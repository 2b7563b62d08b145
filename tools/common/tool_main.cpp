// The host tools' start-up around their main bodies.
#include "tools/common/tool_main.h"

#include <time.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "common/startup.h"
#include "compiler/time_record.h"

namespace qxdk {

namespace {

int64_t WallClockNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int RunToolMain(int argc, char** argv, ToolBody body) {
  // The crash handler may run during static destruction, so the text is never freed.
  static const std::string* const version_text = new std::string(BuildVersionText());
  PrepareCrashReport(argc, argv, version_text->c_str());
  if (const int error = RegisterCrashHandlers(); error != 0) std::cerr << "Error: " << std::strerror(error) << '\n';

  const int64_t start = WallClockNanoseconds();
  ExpandedArguments expanded = ExpandResponseFiles(argc, argv);
  const int status = body(expanded.argc, expanded.argv.data());
  const TimeRecordRequest& request = GetTimeRecordRequest();
  if (request.requested) {
    const double seconds = static_cast<double>(WallClockNanoseconds() - start) / 1e9;
    WriteTimeRecord(request.path, expanded.argc, expanded.argv.data(), seconds);
  }
  return status;
}

}  // namespace qxdk
