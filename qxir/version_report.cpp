// The report of a stored class version that its class does not read. It has a source file of
// its own so that a program that must not abort (a fuzz target) can link its own version.
#include <cstdlib>
#include <iostream>

#include "common/report.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

void AbortIncompatibleVersion(const char* name, std::uint32_t registered, std::uint32_t version) {
  if (version == registered) {
    PrintToErrorStream("The latest version has not been processed, serialize error in ", name, "\n");
  } else {
    PrintToErrorStream("The class ", name, " with version ", registered, " cannot deserialize incompatible version ",
                       version, "\n");
  }
  std::cerr.flush();
  std::abort();
}

}  // namespace qxdk::qxir
