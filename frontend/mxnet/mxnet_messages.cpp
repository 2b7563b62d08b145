// The once-only lines of the MXNet front end. Every part of the front end warns through this one
// module, so a line is printed once per process whichever converter meets it.
#include "frontend/mxnet/mxnet_messages.h"

#include "common/report.h"

namespace qxdk {

void MxnetWarnOnce(const std::string& text) { QXDK_WARN(text); }

void MxnetInfoOnce(const std::string& text) {
  static ModuleWarningSet notes;
  notes.WriteOnce("INFO: " + text + "\n");
}

}  // namespace qxdk
