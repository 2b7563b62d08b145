// The start-up every host tool runs around its own main body: the crash report and handlers, the
// '@' response files, and the timing record that the body may ask for.
#pragma once

namespace qxdk {

/// A tool's main body: the arguments after '@' expansion; returns the exit status. To have the
/// timing record written after it returns, it sets GetTimeRecordRequest() (compiler/time_record.h).
using ToolBody = int (*)(int argc, char** argv);

/// Prepares the crash report with the version text, installs the crash handlers (a failure is
/// reported and the tool goes on without them), expands '@' arguments, runs `body`, and when the
/// body asked for it appends the timing record with the wall time the body took. Returns the
/// body's status.
int RunToolMain(int argc, char** argv, ToolBody body);

}  // namespace qxdk
