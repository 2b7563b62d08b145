// The test driver's functions and the tests' helpers for pools, log level and error traces.
#include "runtime/base/tests/fake_device_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/base/log.h"
#include "runtime/base/memory_pool.h"

namespace qxdk {
namespace {
// The configuration holds plain function pointers, which carry no object, so the static driver
// functions find their instance here. This is why two fakes cannot exist side by side.
FakeDeviceDriver* g_fake = nullptr;
}  // namespace

// The whole configuration is copied in the initialiser, before the body overwrites the five hooks,
// so the destructor has the earlier pointers to put back.
FakeDeviceDriver::FakeDeviceDriver() : saved_(g_qxrt_global_config) {
  g_fake = this;
  g_qxrt_global_config.device_alloc = DeviceAlloc;
  g_qxrt_global_config.cached_alloc = CachedAlloc;
  g_qxrt_global_config.device_free = DeviceFree;
  g_qxrt_global_config.cached_free = CachedFree;
  g_qxrt_global_config.memcpy_hook = Memcpy;
}

FakeDeviceDriver::~FakeDeviceDriver() {
  // Blocks the runtime never gave back are released here, so a failed test does not also leak host
  // memory. No lock is taken: threads that use the driver must have ended.
  for (const auto& [address, block] : live_) std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
  // The march is carried across the restore, so a value set while the fake was installed survives
  // it. The other fields return to the saved copy.
  const uint32_t march = g_qxrt_global_config.march;
  g_qxrt_global_config = saved_;
  g_qxrt_global_config.march = march;
  g_fake = nullptr;
}

void FakeDeviceDriver::FailEveryNthAllocation(uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_every_ = n;
  // Restarting the count makes the failing call independent of earlier allocations. With n = 2 the
  // next call succeeds, the one after it returns 0, and so on.
  alloc_calls_ = 0;
}

size_t FakeDeviceDriver::live_blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}

bool FakeDeviceDriver::IsLive(uint64_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.count(address) != 0;
}

void FakeDeviceDriver::Delay() const {
  if (delay_us_ != 0) usleep(delay_us_);
}

uint64_t FakeDeviceDriver::Alloc(uint32_t kind, uint32_t size) {
  // The delay comes before the lock, so calls from several threads wait side by side instead of
  // queueing for the mutex.
  Delay();
  std::lock_guard<std::mutex> lock(mutex_);
  (kind == kQxrtMemoryKindDevice ? device_allocs_ : cached_allocs_) += 1;
  alloc_calls_ += 1;
  // A call chosen to fail has already been counted in device_allocs_ or cached_allocs_, so those
  // counters give attempts, not blocks handed out.
  if (fail_every_ != 0 && alloc_calls_ % fail_every_ == 0) return 0;
  // Real host memory, so that cached storage can hold data; a zero-byte block still gets an address.
  void* block = std::malloc(size != 0 ? size : 1);
  const uint64_t address = reinterpret_cast<uintptr_t>(block);
  // The requested size is stored, so a zero-byte block is recorded with size 0 although one byte
  // was allocated.
  live_[address] = Block{kind, size};
  return address;
}

void FakeDeviceDriver::Free(uint32_t kind, uint64_t address) {
  Delay();
  std::lock_guard<std::mutex> lock(mutex_);
  (kind == kQxrtMemoryKindDevice ? device_frees_ : cached_frees_) += 1;
  const auto it = live_.find(address);
  // A free of the wrong kind is noted but not carried out. The block stays in live_, so the same
  // mistake also shows in live_blocks().
  if (it == live_.end() || it->second.kind != kind) {
    bad_frees_.push_back("kind " + std::to_string(kind) + " free of " + std::to_string(address));
    return;
  }
  std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
  live_.erase(it);
}

uint64_t FakeDeviceDriver::DeviceAlloc(uint32_t size, int32_t) { return g_fake->Alloc(kQxrtMemoryKindDevice, size); }
uint64_t FakeDeviceDriver::CachedAlloc(uint32_t size, int32_t) { return g_fake->Alloc(kQxrtMemoryKindCached, size); }
void FakeDeviceDriver::DeviceFree(uint64_t address) { g_fake->Free(kQxrtMemoryKindDevice, address); }
void FakeDeviceDriver::CachedFree(uint64_t address) { g_fake->Free(kQxrtMemoryKindCached, address); }

// Both addresses are host memory, so the direction is recorded for the test to inspect and has no
// effect on the copy.
int32_t FakeDeviceDriver::Memcpy(uint64_t destination, uint64_t source, uint32_t size, int32_t direction) {
  g_fake->Delay();
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  // The call is recorded before the chosen status is looked at, so a failed copy appears in
  // copies() too, with its destination left untouched.
  g_fake->copies_.push_back(Copy{destination, source, size, direction});
  if (g_fake->copy_status_ != 0) return g_fake->copy_status_;
  std::memmove(reinterpret_cast<void*>(static_cast<uintptr_t>(destination)),
               reinterpret_cast<const void*>(static_cast<uintptr_t>(source)), size);
  return 0;
}

// This forgets the listed blocks without freeing them; -1 marks an empty list. Blocks still held
// by a pool must be given back to the driver first, as TearDown does.
void ResetMemoryPoolsAndTracker() {
  for (QxrtMemoryPoolRecord& pool : g_qxrt_memory_pools) {
    std::memset(pool.in_use, 0, sizeof(pool.in_use));
    std::memset(pool.to_free, 0, sizeof(pool.to_free));
    pool.in_use_top = -1;
    pool.free_top = -1;
  }
  QxrtMemoryUsageTracker& usage = g_qxrt_memory_usage;
  std::memset(usage.records, 0, sizeof(usage.records));
  usage.total = usage.aligned_total = usage.count = 0;
  usage.max_total = usage.max_aligned_total = usage.max_count = 0;
}

void DeviceMemoryTest::SetUp() {
  ResetMemoryPoolsAndTracker();
  // driver_ was constructed before SetUp and saved the configuration then, so these two settings
  // are undone by its destructor.
  g_qxrt_global_config.use_memory_pool = 1;
  g_qxrt_global_config.pool_age_limit = 64;
  g_qxrt_tnx_mem_time_threshold_us = 0;
}

void DeviceMemoryTest::TearDown() {
  ::testing::internal::CaptureStderr();
  // Blocks on a free list still count as live in the driver, so both lists must be emptied before
  // live_blocks() is compared with 0.
  qxrtInternalDeepCleanMemoryPoolFreeList(1);
  qxrtInternalDeepCleanMemoryPoolFreeList(2);
  ::testing::internal::GetCapturedStderr();
  for (const QxrtMemoryPoolRecord& pool : g_qxrt_memory_pools)
    EXPECT_EQ(pool.in_use_top, -1) << "a block was not freed";
  EXPECT_EQ(driver_.live_blocks(), 0u) << "a driver block leaked";
  // The message is evaluated when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(driver_.bad_frees().empty()) << driver_.bad_frees().front();
  ResetMemoryPoolsAndTracker();
  g_qxrt_tnx_mem_time_threshold_us = 0;
}

// Standard output is captured around the call, and GoogleTest allows one such capture at a time,
// so do not create this object while a test is capturing stdout itself.
ScopedLogLevel::ScopedLogLevel(int level) {
  setenv("QXRT_LOG_LEVEL", std::to_string(level).c_str(), 1);
  ::testing::internal::CaptureStdout();
  qxrtSetLogLevel();
  ::testing::internal::GetCapturedStdout();
}

ScopedLogLevel::~ScopedLogLevel() {
  // The variable is removed, not set back to an earlier value. Nested scopes therefore do not
  // work: the end of the inner one also ends the level of the outer one.
  unsetenv("QXRT_LOG_LEVEL");
  ::testing::internal::CaptureStdout();
  qxrtSetLogLevel();
  ::testing::internal::GetCapturedStdout();
}

// The name goes into the regular expression unescaped, so it must be free of special characters;
// the dots of the version are escaped to match literally.
std::string OneLineTracePattern(const std::string& status_name) {
  return status_name + " 3\\.15\\.55 file=[0-9a-f]{40} [0-9]+\n";
}

// Unlike the one-line form, this trace carries no version, and each part stands on a line of its
// own.
std::string ThreeLineTracePattern(const std::string& status_name) {
  return status_name + "\nfile=[0-9a-f]{40}\n[0-9]+\n";
}

}  // namespace qxdk
