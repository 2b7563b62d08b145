// The once-only lines of the MXNet front end: warnings, and the notes of the input shapes.
#pragma once

#include <string>

namespace qxdk {

/// "WARNING: " + text, the first time that line occurs in the process.
void MxnetWarnOnce(const std::string& text);
/// "INFO: " + text, the first time that line occurs in the process; a set of its own.
void MxnetInfoOnce(const std::string& text);

}  // namespace qxdk
