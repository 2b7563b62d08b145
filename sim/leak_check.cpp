// The leak report of the emulated device memory and its exit-time decision from LSAN_OPTIONS.
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "sim/driver_trace.h"
#include "sim/emulated_memory.h"
#include "sim/leak_options.h"

namespace qxdk {

// Turns LSAN_OPTIONS into four settings and uses them at exit to decide whether blocks still
// allocated in the emulated device memory change how the process ends. RunExitLeakCheck gets the
// settings from ParseLeakOptions, which reads each value with ReadLeakOptionNumber. It then calls
// CheckLeakAndReport, which has PrintAllocatedMemInfo list the blocks. Both report methods share
// the allocations map and its mutex, and both return early once the memory is marked unusable.
bool ReadLeakOptionNumber(const std::string& value, int32_t* number) {
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i])) != 0) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  // Marks where the digits begin, so that a lone "-" or plain text is told apart from a real 0.
  const size_t digits = i;
  int64_t magnitude = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (value[i] - '0');
    // The bound lets 2147483648 through, since it is valid after a minus sign; the range test
    // below then refuses it without one. Stopping here also keeps a long digit string from
    // overflowing the 64-bit magnitude.
    if (magnitude > int64_t{1} << 31) return false;  // beyond every 32-bit value of either sign
  }
  if (i == digits) return false;
  const int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value > INT32_MAX || signed_value < INT32_MIN) return false;
  *number = static_cast<int32_t>(signed_value);
  return true;
}

LeakOptions ParseLeakOptions(const char* text) {
  LeakOptions options;
  const std::string all = text == nullptr ? "" : text;
  size_t begin = 0;
  // At begin == size the pass sees an empty entry and skips it. After the last entry begin becomes
  // size + 1, which ends the loop.
  while (begin <= all.size()) {
    size_t end = all.find(' ', begin);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(begin, end - begin);
    begin = end + 1;
    const size_t equals = entry.find('=');
    if (entry.empty() || equals == std::string::npos || equals == 0) continue;
    const std::string name = entry.substr(0, equals);
    int32_t* option = nullptr;
    if (name == "exitcode") option = &options.exitcode;
    if (name == "abort_on_error") option = &options.abort_on_error;
    if (name == "detect_leaks") option = &options.detect_leaks;
    if (name == "leak_check_at_exit") option = &options.leak_check_at_exit;
    if (option == nullptr) continue;
    std::string value = entry.substr(equals + 1);
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value == "false") value = "0";
    if (value == "true") value = "1";
    int32_t number = 0;
    // The value goes through a local number, so a failed read keeps the earlier setting:
    // "exitcode=7 exitcode=x" leaves 7.
    if (ReadLeakOptionNumber(value, &number)) *option = number;
  }
  return options;
}

int EmulatedMemoryState::CheckLeakAndReport() {
  // Tested before the lock, so a call after teardown touches neither the mutex nor the map.
  if (unusable.load() != 0 && initialised.load() != 0) {
    QXDK_FIRMWARE_TRACE(kTraceAlways,
                        "CheckLeakAndReport called when Simulated TNX Memory is already destructed. Ignore");
    return 0;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (allocations.empty()) return 0;
  std::fprintf(stderr, "TNX Memory Leak detected\n");
  std::fflush(stderr);
  // This takes the same mutex again, which works only because it is recursive.
  PrintAllocatedMemInfo();
  return 1;
}

void EmulatedMemoryState::PrintAllocatedMemInfo() {
  if (unusable.load() != 0 && initialised.load() != 0) {
    QXDK_FIRMWARE_TRACE(kTraceAlways,
                        "PrintAllocatedMemInfo called when Simulated TNX Memory is already destructed. Ignore");
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const uint64_t base = reinterpret_cast<uintptr_t>(host_base);
  std::printf("TNX Memory Infos:\n");
  std::printf("Ion base cpu addr: %" PRIx64 "\n", base);
  for (const auto& [key, block] : allocations) {
    const uint64_t cpu = reinterpret_cast<uintptr_t>(IonAddressToCpuAddress(*this, key));
    std::printf("ion_addr: %" PRIx64 " tnx_addr: %" PRIx64 " cpu_addr: %" PRIx64 " id: %u reserved_before: %" PRIu64
                " alloc_before: %" PRIu64 " alloc_after: %" PRIu64 " reserved_after: %" PRIu64 " label: %s\n",
                block.ion_address, base + block.ion_address, cpu, block.id, block.reserved_before, block.alloc_before,
                block.alloc_after, block.reserved_after, block.label.c_str());
    // Records go to stdout and call stacks to stderr; flushing for each block keeps a stack behind
    // its own record when both streams share a terminal.
    std::fflush(stdout);
    if (block.call_stack.empty()) continue;
    for (const uint64_t address : block.call_stack) std::fprintf(stderr, "0x%" PRIx64 "\n\n", address);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  std::fflush(stdout);
}

void EmulatedMemoryState::RunExitLeakCheck() {
  const LeakOptions options = ParseLeakOptions(std::getenv("LSAN_OPTIONS"));
  if (options.detect_leaks == 0 || options.leak_check_at_exit == 0) return;
  if (CheckLeakAndReport() == 0) return;
  // Abort is tested first, so it wins over any exitcode. With exitcode 0 the report is printed but
  // the process keeps its own status.
  if (options.abort_on_error != 0) std::abort();
  if (options.exitcode == 0) return;
  // The exit handlers are running: end at once with the chosen status, after the streams.
  std::cout.flush();
  std::cerr.flush();
  // _exit runs no further handlers and flushes no stdio buffers, so pending output would be lost
  // without this.
  std::fflush(nullptr);
  _exit(options.exitcode);
}

}  // namespace qxdk
