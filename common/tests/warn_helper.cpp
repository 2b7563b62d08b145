// A second module that warns, for the once-per-module tests.
#include "common/tests/warn_helper.h"

#include "common/report.h"

namespace qxdk {
void WarnHelperWarn(const std::string& text) { WarnOnce("WARNING: ", text); }
const char* WarnHelperSourceId() { return QXDK_SOURCE_ID; }
}  // namespace qxdk
