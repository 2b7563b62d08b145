// The timing record that `--time` appends after a successful run.
#pragma once

#include <string>

namespace qxdk {

/// Set by ParseCommandLine when `--time` is given; read by main after the driver returns.
struct TimeRecordRequest {
  bool requested = false;
  std::string path;  // empty: the record goes to the standard error stream
};

TimeRecordRequest& GetTimeRecordRequest();

/// Appends "# consumed user system name args..." to `path`, or writes it to stderr when empty.
void WriteTimeRecord(const std::string& path, int argc, char** argv, double consumed_seconds);

}  // namespace qxdk
