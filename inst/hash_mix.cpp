// The byte hash of the instruction IR's float and string hashes.
#include "inst/hash_mix.h"

#include <cstring>

namespace qxdk {
namespace {

constexpr uint64_t kByteHashMultiplier = 0xC6A4A7935BD1E995ull;
constexpr uint64_t kByteHashSeed = 0xC70F6907ull;

uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// Bytes read as a little-endian number, whatever the host's byte order.
uint64_t LoadLittleEndian(const unsigned char* p, size_t n) {
  uint64_t result = 0;
  for (size_t i = n; i > 0; --i) result = (result << 8) + p[i - 1];
  return result;
}

}  // namespace

uint64_t HashBytes(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t whole = size & ~size_t{7};
  uint64_t h = kByteHashSeed ^ (size * kByteHashMultiplier);
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t word = ShiftMix(LoadLittleEndian(bytes + i, 8) * kByteHashMultiplier) * kByteHashMultiplier;
    h ^= word;
    h *= kByteHashMultiplier;
  }
  if ((size & 7) != 0) {
    h ^= LoadLittleEndian(bytes + whole, size & 7);
    h *= kByteHashMultiplier;
  }
  h = ShiftMix(h) * kByteHashMultiplier;
  return ShiftMix(h);
}

uint64_t HashFloat(float value) {
  if (value == 0.0f) return 0;
  unsigned char bytes[sizeof(float)];
  std::memcpy(bytes, &value, sizeof bytes);
  return HashBytes(bytes, sizeof bytes);
}

uint64_t HashString(std::string_view text) { return HashBytes(text.data(), text.size()); }

}  // namespace qxdk
