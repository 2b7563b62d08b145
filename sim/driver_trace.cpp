// The emulated driver's trace lines and its once-only warnings.
#include "sim/driver_trace.h"

#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "runtime/base/log.h"

namespace qxdk {

namespace {

uint32_t Fnv1a32(const std::string& text) {
  uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

void WriteFirmwareTrace(int32_t threshold, int line, const char* function, const std::string& text) {
  if (qxrtInternalGetLogLevel() <= threshold) return;
  std::printf("[FIRMWARE] (LINE %d in %s)%s\n", line, function, text.c_str());
  std::fflush(stdout);
}

void DriverWarnOnce(const std::string& text) {
  // Never destroyed: warnings may come from other objects' destructors at exit.
  static std::mutex* const mutex = new std::mutex;
  static std::unordered_set<uint32_t>* const seen = new std::unordered_set<uint32_t>;
  std::lock_guard<std::mutex> lock(*mutex);
  if (!seen->insert(Fnv1a32(text)).second) return;
  std::fprintf(stderr, "WARNING: %s\n", text.c_str());
  std::fflush(stderr);
}

void WarnIgnoredInPseudoFirmware(const char* function) {
  DriverWarnOnce(std::string(function) + " is ignored in pseudo_firmware");
}

}  // namespace qxdk
