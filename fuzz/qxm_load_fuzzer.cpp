// Fuzz target: packed-model bytes loaded from memory, then verified, asked every query on every handle
// they give, and offloaded. Each input must end with a status and leave no slot and no tracked
// device memory behind; anything else is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/run/tests/qxm_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/qxm_load_fuzzer_" + std::to_string(getpid()) + ".qxm";
  (void)path;
  const std::string left = qxdk::testing_qxm::RunPackedModelInput(data, size, nullptr);
  if (!left.empty()) {
    std::fprintf(stderr, "packed-model input: %s\n", left.c_str());
    std::abort();
  }
  return 0;
}
