// Prints the runner log level this process read from QXRT_LOG_LEVEL before main.
#include <cstdio>

#include "tools/runner/runner_log.h"

int main() {
  std::printf("%d\n", qxdk::runnerLogLevel());
  return 0;
}
