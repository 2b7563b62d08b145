// A model runner over the driver doubles, for the tests that need a fresh process (the runner log
// level is read from the environment before main): QXDK_TEST_FREE_CAPACITIES="<core 0>,<core 1>"
// sets the doubles' free capacities; after the run every submission is listed, and at exit the
// count of clock and power calls.
#include <cstdio>
#include <cstdlib>

#include "tools/runner/runner_main.h"
#include "tools/runner/tests/loop/driver_doubles.h"

namespace {

// Also when the runner ends the process itself.
void printCalls() {
  std::printf("clock and power calls: %d\n", qxdk::testing_runner::clockAndPowerCalls());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(printCalls);
  if (const char* capacities = std::getenv("QXDK_TEST_FREE_CAPACITIES"); capacities != nullptr) {
    int core0 = 0;
    int core1 = 0;
    if (std::sscanf(capacities, "%d,%d", &core0, &core1) == 2) qxdk::testing_runner::setFreeCapacities(core0, core1);
  }
  const int status = qxdk::runnerMain(argc, argv);
  for (const qxdk::testing_runner::submittedBatch& batch : qxdk::testing_runner::submittedBatches()) {
    std::printf("submitted %u records, mask %u, last interrupt %u\n", batch.count, batch.coreMask,
                batch.interrupts.back());
  }
  return status;
}
