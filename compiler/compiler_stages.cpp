// The Compiler's members for the stages of other owners that are not built yet: each ends the
// run with a not-implemented report that names it.
#include "common/report.h"
#include "compiler/compiler.h"

namespace qxdk {

#define QXDK_COMPILE_STEP(member, Name) \
  void Compiler::Name() { QXDK_NOT_IMPLEMENTED("Compiler::" #Name); }
#define QXDK_COMPILE_STEP_BUILT(member, Name)
#include "compiler/compile_steps.def"

}  // namespace qxdk
