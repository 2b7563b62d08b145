// The simulators' end on an impossible instruction stream, in a source of its own so that a
// program may link its own definition in place of this one.
#include <cstdio>
#include <cstdlib>

#include "common/report.h"

namespace qxdk {

void AbortOnInstructionError(const char* text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qxdk
