// The compile driver of qxdk-cc.
#include "compiler/compile_driver.h"

#include "common/report.h"

namespace qxdk {

void RunCompileDriver(int, char**) {
  QXDK_NOT_IMPLEMENTED("RunCompileDriver");
}

}  // namespace qxdk
