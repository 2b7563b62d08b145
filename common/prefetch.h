// A cache-line prefetch that the optimiser keeps. GCC deletes a loop whose only effect is
// __builtin_prefetch (it counts as no effect), so a walk that fetches the operands of an object
// ahead in a loop of its own would silently lose its prefetches; an asm statement stays.
#pragma once

namespace qxdk {

/// Starts fetching the cache line that holds `address`, for reading. Never faults, whatever the
/// address.
inline void PrefetchLine(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 (%0)" : : "r"(address));
#else
  __builtin_prefetch(address);
#endif
}

}  // namespace qxdk
