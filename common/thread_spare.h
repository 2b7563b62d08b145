// Storage that a scope hands on to the next scope of its kind its thread opens.
#pragma once

#include <memory>

namespace qxdk {

/// The storage of the last scope closed on this thread, kept for the next one opened, so that a
/// scope opened per trial or per instruction reuses the room the last one grew instead of asking
/// the heap again. Per thread: the scopes of a trial are opened on the thread that runs it.
template <typename Storage>
class ThreadSpare {
 public:
  /// The kept storage, readied by `restart`, or a new one where none is kept.
  template <typename Restart>
  static std::unique_ptr<Storage> Take(Restart restart) {
    std::unique_ptr<Storage>& kept = Kept();
    if (kept == nullptr) return std::make_unique<Storage>();
    std::unique_ptr<Storage> taken = std::move(kept);
    restart(*taken);
    return taken;
  }

  /// Keeps `storage` for the next scope, unless one is kept already (a nested scope's).
  static void Give(std::unique_ptr<Storage> storage) {
    std::unique_ptr<Storage>& kept = Kept();
    if (kept == nullptr) kept = std::move(storage);
  }

 private:
  static std::unique_ptr<Storage>& Kept() {
    thread_local std::unique_ptr<Storage> kept;
    return kept;
  }
};

}  // namespace qxdk
