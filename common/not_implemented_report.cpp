// The compiler's not-implemented report, in a source of its own so that a program may link its
// own definition in place of this one (the compile-road fuzz target ends the run as a user error).
#include <cstdio>

#include "common/report.h"

namespace qxdk {

void FatalNotImplemented(const char* message, const char* source_id, int line) {
  // The same form as the other fatal reports: what was printed so far, then the one line.
  std::fflush(stdout);
  if (message != nullptr) {
    std::fprintf(stderr, "not implemented: %s:%d: %s\n", source_id, line, message);
  } else {
    std::fprintf(stderr, "not implemented: %s:%d\n", source_id, line);
  }
  std::fflush(stderr);
  EndAfterFatalReport();
}

}  // namespace qxdk
