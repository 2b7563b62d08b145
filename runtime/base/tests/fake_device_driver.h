// A device driver for the runtime's tests: the five device-memory functions over host memory, with
// a record of every call and chosen failures, installed in the runtime's configuration.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/base/global_config.h"

namespace qxdk {

class FakeDeviceDriver {
 public:
  /// One call of a memory-copy function, as the runtime made it.
  struct Copy {
    uint64_t destination;
    uint64_t source;
    uint32_t size;
    int32_t direction;
  };

  /// Installs the fake's functions in g_qxrt_global_config; the destructor puts the previous
  /// configuration back. One fake at a time.
  FakeDeviceDriver();
  ~FakeDeviceDriver();
  FakeDeviceDriver(const FakeDeviceDriver&) = delete;
  FakeDeviceDriver& operator=(const FakeDeviceDriver&) = delete;

  /// Allocation calls (of both kinds) number n, 2n, 3n, ..., counted from this call on, fail;
  /// 0: none fails.
  void FailEveryNthAllocation(uint32_t n);
  /// Every allocation call fails from now on (or no longer).
  void FailAllAllocations(bool fail) { FailEveryNthAllocation(fail ? 1 : 0); }
  /// Each call of the five functions takes at least this long.
  void SetDelayMicroseconds(uint32_t us) { delay_us_ = us; }
  /// The memory-copy function returns this status (0: it copies).
  void SetCopyStatus(int32_t status) { copy_status_ = status; }

  int device_allocs() const { return device_allocs_; }
  int cached_allocs() const { return cached_allocs_; }
  int device_frees() const { return device_frees_; }
  int cached_frees() const { return cached_frees_; }
  const std::vector<Copy>& copies() const { return copies_; }
  /// Blocks handed out and not freed; a leak shows here.
  size_t live_blocks() const;
  bool IsLive(uint64_t address) const;
  /// Frees of an address the fake did not hand out, or of the wrong kind; each is a fault.
  const std::vector<std::string>& bad_frees() const { return bad_frees_; }

 private:
  struct Block {
    uint32_t kind;
    uint32_t size;
  };
  static uint64_t DeviceAlloc(uint32_t size, int32_t flag);
  static uint64_t CachedAlloc(uint32_t size, int32_t flag);
  static void DeviceFree(uint64_t address);
  static void CachedFree(uint64_t address);
  static int32_t Memcpy(uint64_t destination, uint64_t source, uint32_t size, int32_t direction);
  uint64_t Alloc(uint32_t kind, uint32_t size);
  void Free(uint32_t kind, uint64_t address);
  void Delay() const;

  qxrt_global_config_t saved_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Block> live_;
  uint32_t fail_every_ = 0;
  uint32_t alloc_calls_ = 0;
  uint32_t delay_us_ = 0;
  int32_t copy_status_ = 0;
  int device_allocs_ = 0;
  int cached_allocs_ = 0;
  int device_frees_ = 0;
  int cached_frees_ = 0;
  std::vector<Copy> copies_;
  std::vector<std::string> bad_frees_;
};

/// Empties both memory pools' lists and the usage tracker, as at start-up.
void ResetMemoryPoolsAndTracker();

/// The tests of the memory services: a fresh fake driver, empty pools and tracker, the pool switch
/// on and no timing; at the end both free lists are emptied and nothing may be left: no block on
/// an in-use list, none held from the driver, no bad free.
class DeviceMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  FakeDeviceDriver driver_;
};

/// Sets the runtime log level for the life of the object (through QXRT_LOG_LEVEL and
/// qxrtSetLogLevel, whose note is swallowed), and back to 0 afterwards.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int level);
  ~ScopedLogLevel();
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;
};

/// Matches the one-line error trace of `status_name` ("qxrtErrorX 3.15.55 file=<40 hex> <line>\n").
std::string OneLineTracePattern(const std::string& status_name);
/// Matches the three-line error trace of `status_name`.
std::string ThreeLineTracePattern(const std::string& status_name);

}  // namespace qxdk
