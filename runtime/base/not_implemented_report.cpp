// The runtime's not-implemented report, in a source of its own so that a program may link its own
// definition in place of this one (the compile-road fuzz target ends the run as a user error).
#include <cstdio>
#include <cstdlib>

#include "runtime/base/internal_report.h"

void qxrtInternalNotImplemented(const char* what, const char* source_tag, int line) {
  std::fflush(stdout);
  std::fprintf(stderr, "not implemented: %s:%d: %s\n", source_tag, line, what);
  std::fflush(stderr);
  std::abort();
}
