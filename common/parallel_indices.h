// Runs a function over the indices 0 .. n - 1 on a few threads, for pieces of work that touch
// nothing of each other: each index is run once, by whichever thread takes it next, and what an
// index writes is its own, so the results do not depend on the thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace qxdk {

/// Calls `run(i)` for every i below `n` on up to `threads` threads (the caller's among them).
/// When some calls throw, every index is still run and the exception of the lowest index that
/// threw is rethrown on the calling thread, the one a loop in index order would have ended with.
template <typename Run>
void RunIndicesInParallel(size_t n, uint32_t threads, const Run& run) {
  const auto count = static_cast<uint32_t>(std::min<size_t>(std::max<uint32_t>(threads, 1), n));
  if (count <= 1) {
    for (size_t i = 0; i < n; ++i) run(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> failures(n);
  const auto work = [&] {
    for (size_t i = next++; i < n; i = next++) {
      try {
        run(i);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(count - 1);
  for (uint32_t k = 1; k < count; ++k) workers.emplace_back(work);
  work();
  for (std::thread& w : workers) w.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace qxdk
