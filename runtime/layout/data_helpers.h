// What the runtime's data conversions share: temporaries from the host-memory hooks and element
// byte reversal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/source_tag.h"

namespace qxdk {

/// A temporary buffer taken from the host-memory hooks and given back to them when it goes out of
/// scope. `data()` is null when the hooks could not give the bytes.
class HostTemporary {
 public:
  explicit HostTemporary(size_t bytes);
  ~HostTemporary();
  HostTemporary(const HostTemporary&) = delete;
  HostTemporary& operator=(const HostTemporary&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

/// Whether the byte ranges [a, a + a_size) and [b, b + b_size) share a byte.
inline bool RangesOverlap(const void* a, size_t a_size, const void* b, size_t b_size) {
  const auto x = reinterpret_cast<uintptr_t>(a);
  const auto y = reinterpret_cast<uintptr_t>(b);
  return a_size != 0 && b_size != 0 && x < y + b_size && y < x + a_size;
}

/// Copies one element of `Size` bytes with its bytes in reverse order. `dst` may equal `src`.
template <size_t Size>
inline void CopyElementReversed(uint8_t* dst, const uint8_t* src) {
  if constexpr (Size == 2) {
    uint16_t v;
    std::memcpy(&v, src, 2);
    v = __builtin_bswap16(v);
    std::memcpy(dst, &v, 2);
  } else if constexpr (Size == 4) {
    uint32_t v;
    std::memcpy(&v, src, 4);
    v = __builtin_bswap32(v);
    std::memcpy(dst, &v, 4);
  } else {
    static_assert(Size == 8, "elements of 2, 4 or 8 bytes are reversed");
    uint64_t v;
    std::memcpy(&v, src, 8);
    v = __builtin_bswap64(v);
    std::memcpy(dst, &v, 8);
  }
}

}  // namespace qxdk

/// The three-line error trace of `status` at the calling line.
