// A second module that warns, for the once-per-module tests.
#pragma once

#include <string>

namespace qxdk {
void WarnHelperWarn(const std::string& text);
const char* WarnHelperSourceId();
}  // namespace qxdk
