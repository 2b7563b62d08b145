// A helper program of the runtime tests: reports what the runtime's start-up steps, which run
// before main, left in the timing threshold. The tests run it with chosen environments.
#include <cstdio>

#include "runtime/base/global_config.h"

int main() {
  std::printf("threshold=%llu\n", static_cast<unsigned long long>(qxdk::g_qxrt_tnx_mem_time_threshold_us));
  return 0;
}
