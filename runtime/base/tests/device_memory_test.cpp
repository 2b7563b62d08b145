// Device allocation with its one retry, copies between CPU views and device memory, CPU views and
// page protection.
#include "runtime/base/device_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/memory_pool.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

TEST_F(DeviceMemoryTest, OneRetryAfterEmptyingThePools) {
  struct Case {
    const char* name;
    bool cached;
    uint8_t pool_switch;
    uint32_t pool;
    uint32_t fail_every;  ///< counted from the preparing allocation, which is call 1
    int32_t want_status;
    int want_driver_allocs;  ///< after the preparing one
    bool want_retry;
  };
  const Case kCases[] = {
      {"switch off: no retry", false, 0, 1, 1, qxrtErrorTNXMemAllocFail, 1, false},
      {"switch off, cached: no retry", true, 0, 0, 1, qxrtErrorTNXCPUMemAllocFail, 1, false},
      {"pool 0 is retried", false, 1, 0, 1, qxrtErrorTNXMemAllocFail, 2, true},
      {"pool 1 is retried", false, 1, 1, 1, qxrtErrorTNXMemAllocFail, 2, true},
      {"cached pool 2 is retried", true, 1, 2, 1, qxrtErrorTNXCPUMemAllocFail, 2, true},
      {"pool 3 fails without asking the driver", false, 1, 3, 0, qxrtErrorTNXMemAllocFail, 0, true},
      {"cached pool 3", true, 1, 3, 0, qxrtErrorTNXCPUMemAllocFail, 0, true},
      {"the retry succeeds", false, 1, 1, 2, qxrtSuccess, 2, true},
      {"the cached retry succeeds", true, 1, 2, 2, qxrtSuccess, 2, true},
  };
  const ScopedLogLevel level(1);
  for (const auto& c : kCases) {
    g_qxrt_global_config.use_memory_pool = c.pool_switch;
    driver_.FailEveryNthAllocation(c.fail_every == 1 ? 0 : c.fail_every);
    // A block given back to pool 2, which a retry must first return to the driver.
    uint64_t pooled = 0;
    ::testing::internal::CaptureStdout();
    if (c.cached) {
      ASSERT_EQ(qxrt_tnx_cpumem_alloc_wrapper(&pooled, 64, 0, 2), qxrtSuccess) << c.name;
      qxrtInternalCachedFree(pooled);
    } else {
      ASSERT_EQ(qxrtInternalDeviceMalloc(&pooled, 64, 0, 2), qxrtSuccess) << c.name;
      qxrtInternalDeviceFree(pooled);
    }
    if (c.fail_every == 1) driver_.FailAllAllocations(true);
    const int before = c.cached ? driver_.cached_allocs() : driver_.device_allocs();

    uint64_t out = 0x5A5A;
    ::testing::internal::CaptureStderr();
    const int32_t status = c.cached ? qxrt_tnx_cpumem_alloc_wrapper(&out, 1000, 0, c.pool)
                                    : qxrtInternalDeviceMalloc(&out, 1000, 0, c.pool);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string log = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, c.want_status) << c.name;
    EXPECT_EQ((c.cached ? driver_.cached_allocs() : driver_.device_allocs()) - before, c.want_driver_allocs) << c.name;
    const std::string retry_line =
        c.cached ? "in qxrt_tnx_cpumem_alloc_wrapper from file=" : "in qxrtInternalDeviceMalloc from file=";
    const std::string retry_text = c.cached ? "tnx cpumem alloc from pool FAILED, try to deep free mem pool."
                                            : "tnx mem alloc from pool FAILED, try to deep free mem pool.";
    EXPECT_EQ(log.find(retry_line) != std::string::npos && log.find(retry_text) != std::string::npos, c.want_retry)
        << c.name << ": " << log;
    // A retry empties both free lists first; without one the pooled block stays.
    EXPECT_EQ(g_qxrt_memory_pools[1].free_top, c.want_retry || c.pool_switch == 0 ? -1 : 0) << c.name;
    EXPECT_EQ(driver_.IsLive(pooled), !c.want_retry && c.pool_switch != 0) << c.name;
    if (status == qxrtSuccess) {
      EXPECT_TRUE(driver_.IsLive(out)) << c.name;
      if (c.cached) {
        qxrtInternalCachedFree(out);
      } else {
        qxrtInternalDeviceFree(out);
      }
    } else {
      const std::string trace =
          ThreeLineTracePattern(c.cached ? "qxrtErrorTNXCPUMemAllocFail" : "qxrtErrorTNXMemAllocFail");
      EXPECT_TRUE(std::regex_search(err, std::regex(trace))) << c.name << ": " << err;
      // Only the cached allocation clears its slot after a failed retry.
      EXPECT_EQ(out, c.cached && c.want_retry ? 0u : 0x5A5Au) << c.name;
    }
    driver_.FailAllAllocations(false);
    ::testing::internal::CaptureStderr();
    qxrtInternalDeepCleanMemoryPoolFreeList(1);
    qxrtInternalDeepCleanMemoryPoolFreeList(2);
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(DeviceMemoryTest, EveryNthDriverAllocationFailing) {
  // With every third driver call failing, each failure is retried once and the retry succeeds;
  // blocks come and go through all three pool choices and none is lost.
  driver_.FailEveryNthAllocation(3);
  std::vector<std::pair<uint64_t, bool>> held;
  const ScopedLogLevel level(1);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < 60; ++i) {
    const bool cached = i % 2 == 1;
    const uint32_t size = 100 + 37 * (i % 7);
    uint64_t address = 0;
    const int32_t status = cached ? qxrt_tnx_cpumem_alloc_wrapper(&address, size, 0, i % 3)
                                  : qxrtInternalDeviceMalloc(&address, size, 0, i % 3);
    ASSERT_EQ(status, qxrtSuccess) << "allocation " << i;
    held.emplace_back(address, cached);
    if (i % 4 == 3) {
      for (const auto& [block, is_cached] : held) {
        if (is_cached) {
          qxrtInternalCachedFree(block);
        } else {
          qxrtInternalDeviceFree(block);
        }
      }
      held.clear();
    }
  }
  for (const auto& [block, is_cached] : held) {
    if (is_cached) {
      qxrtInternalCachedFree(block);
    } else {
      qxrtInternalDeviceFree(block);
    }
  }
  ::testing::internal::GetCapturedStderr();
  const std::string log = ::testing::internal::GetCapturedStdout();
  const int calls = driver_.device_allocs() + driver_.cached_allocs();
  EXPECT_GE(calls, 20);
  EXPECT_EQ(CountOccurrences(log, " alloc from pool FAILED, try to deep free mem pool."), calls / 3);

  // With every call failing, one retry and then the failure.
  driver_.FailAllAllocations(true);
  const int device_before = driver_.device_allocs();
  const int cached_before = driver_.cached_allocs();
  uint64_t address = 0;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalDeviceMalloc(&address, 500, 0, 1), qxrtErrorTNXMemAllocFail);
  EXPECT_EQ(qxrt_tnx_cpumem_alloc_wrapper(&address, 500, 0, 2), qxrtErrorTNXCPUMemAllocFail);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOccurrences(::testing::internal::GetCapturedStdout(), " alloc from pool FAILED"), 2);
  EXPECT_EQ(driver_.device_allocs() - device_before, 2);
  EXPECT_EQ(driver_.cached_allocs() - cached_before, 2);
}

TEST_F(DeviceMemoryTest, CopiesGoThroughTheHookUnlessTheViewIsTheMemory) {
  std::vector<uint8_t> device(16, 0);
  std::vector<uint8_t> view = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint64_t device_address = reinterpret_cast<uintptr_t>(device.data());

  EXPECT_EQ(qxrtInternalCopyToDevice(reinterpret_cast<uintptr_t>(view.data()), view.data(), 16), qxrtSuccess);
  EXPECT_EQ(qxrtInternalCopyFromDevice(view.data(), reinterpret_cast<uintptr_t>(view.data()), 16), qxrtSuccess);
  EXPECT_TRUE(driver_.copies().empty()) << "a view that is the device memory needs no copy";

  EXPECT_EQ(qxrtInternalCopyToDevice(device_address, view.data(), 16), qxrtSuccess);
  EXPECT_EQ(device, view);
  std::vector<uint8_t> back(16, 0);
  EXPECT_EQ(qxrtInternalCopyFromDevice(back.data(), device_address, 16), qxrtSuccess);
  EXPECT_EQ(back, view);
  ASSERT_EQ(driver_.copies().size(), 2u);
  EXPECT_EQ(driver_.copies()[0].destination, device_address);
  EXPECT_EQ(driver_.copies()[0].direction, 0);
  EXPECT_EQ(driver_.copies()[1].source, device_address);
  EXPECT_EQ(driver_.copies()[1].direction, 1);

  driver_.SetCopyStatus(-1);
  for (int direction : {0, 1}) {
    ::testing::internal::CaptureStderr();
    const int32_t status = direction == 0 ? qxrtInternalCopyToDevice(device_address, view.data(), 16)
                                          : qxrtInternalCopyFromDevice(back.data(), device_address, 16);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, qxrtErrorTNXCPUMemcpyFail) << direction;
    EXPECT_TRUE(std::regex_match(err, std::regex(OneLineTracePattern("qxrtErrorTNXCPUMemcpyFail")))) << err;
  }
}

TEST(CpuViewTest, TheViewIsTheDeviceAddress) {
  struct Case {
    uint64_t size, offset;
    int32_t access;
  };
  const Case kCases[] = {{0, 0, 0}, {4096, 16, 1}, {1, 0xFFFFFFFF, 2}};
  for (const auto& c : kCases) {
    void* view = nullptr;
    EXPECT_EQ(qxrtInternalMapTnxMemoryToCpu(&view, c.size, c.offset, c.access, 0x12345678), qxrtSuccess);
    EXPECT_EQ(view, reinterpret_cast<void*>(0x12345678)) << c.size << " " << c.offset << " " << c.access;
  }
  void* view = &view;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalMapTnxMemoryToCpu(&view, 64, 0, 1, 0), qxrtErrorForDeveloper);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(view, nullptr);
  EXPECT_TRUE(std::regex_match(err, std::regex(OneLineTracePattern("qxrtErrorForDeveloper")))) << err;
}

// The permissions that /proc/self/maps gives the page at `address` ("rw-p", "r--p", ...).
std::string PagePermissions(const void* address) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    const size_t dash = range.find('-');
    const uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (at >= begin && at < end) return permissions;
  }
  return "unmapped";
}

TEST(CpuMemoryProtectTest, ProtectsTheWholePagesInside) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    size_t offset, length;
    std::vector<int> want_read_only;  ///< pages of the five, by index
  };
  const Case kCases[] = {
      {"smaller than one page", 0, page - 1, {}},
      {"one page's length, not covering a page", 1, page, {}},
      {"the first boundary beyond the end", 1, page - 2, {}},
      {"exactly one page", page, page, {1}},
      {"three pages from one byte past a boundary", 1, 3 * page, {1, 2}},
      {"two pages and a few bytes", 0, 2 * page + 5, {0, 1}},
  };
  uint8_t* base =
      static_cast<uint8_t*>(mmap(nullptr, 5 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  for (const auto& c : kCases) {
    EXPECT_EQ(CpuMemoryProtect(base + c.offset, c.length, PROT_READ), qxrtSuccess) << c.name;
    for (int i = 0; i < 5; ++i) {
      const bool read_only = std::find(c.want_read_only.begin(), c.want_read_only.end(), i) != c.want_read_only.end();
      EXPECT_EQ(PagePermissions(base + i * page).substr(0, 3), read_only ? "r--" : "rw-") << c.name << ", page " << i;
    }
    ASSERT_EQ(mprotect(base, 5 * page, PROT_READ | PROT_WRITE), 0);
  }
  munmap(base, 5 * page);
}

TEST(CpuMemoryProtectTest, ARefusedProtectionIsReported) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* gone = mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  munmap(gone, 3 * page);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CpuMemoryProtect(gone, 2 * page, PROT_READ), qxrtErrorInvalidAddress);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string want =
      "in CpuMemoryProtect from file=[0-9a-f]{40}\\) mprotect\\(\\) fails, addr=0x[0-9a-f]+, size=" +
      std::to_string(2 * page) + ", flag=1, page_size=" + std::to_string(page) +
      ", errno=12\\(Cannot allocate memory\\)\n$";
  EXPECT_TRUE(std::regex_search(err, std::regex(want))) << err;
}

}  // namespace
}  // namespace qxdk
