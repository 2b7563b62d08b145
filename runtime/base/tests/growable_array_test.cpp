// The growable array: its consistency check, release, growth by appending, and sealing device
// storage.
#include "runtime/base/growable_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "runtime/base/device_memory.h"
#include "runtime/base/memory_pool.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"

namespace qxdk {
namespace {

// Builds array records by hand, then appends to, seals and releases them, and looks at the
// record's own fields for the result. A zeroed record with an element size is a valid empty array;
// appending gives it storage, sealing hands that storage over, and releasing clears the record.
// Host cases use heap blocks or stack buffers, while the fixture cases take blocks from the memory
// pools over a test driver whose calls can be counted. Calls that should fail run under a stderr
// capture, as they print a trace.
QxrtGrowableArray HostArray(uint32_t element_size) {
  QxrtGrowableArray array{};
  array.element_size = element_size;
  return array;
}

// The pool number counts from 1, so an array made with 2 shows up in g_qxrt_memory_pools[1].
QxrtGrowableArray DeviceArray(uint32_t element_size, uint32_t pool_kind) {
  QxrtGrowableArray array = HostArray(element_size);
  array.device_storage = 1;
  array.pool_kind = pool_kind;
  return array;
}

// The rows cover the rules an array must keep: the count stays within the capacity, storage needs
// a nonzero element size, no storage means count and capacity are both 0, and a borrowed array
// must also be sealed.
TEST(GrowableArrayTest, TheCheckRefusesEveryInconsistency) {
  uint64_t storage[4] = {};
  struct Case {
    const char* name;
    QxrtGrowableArray array;
    int32_t want;
  };
  const auto with = [&](uint32_t element_size, uint32_t count, uint32_t capacity, bool data, uint8_t sealed,
                        uint8_t borrowed) {
    QxrtGrowableArray a{};
    a.element_size = element_size;
    a.count = count;
    a.capacity = capacity;
    a.data = data ? storage : nullptr;
    a.sealed = sealed;
    a.borrowed = borrowed;
    return a;
  };
  const Case kCases[] = {
      {"empty", with(8, 0, 0, false, 0, 0), qxrtSuccess},
      {"live", with(8, 2, 4, true, 0, 0), qxrtSuccess},
      {"sealed and borrowed", with(8, 4, 4, true, 1, 1), qxrtSuccess},
      {"borrowed but not sealed", with(8, 2, 4, true, 0, 1), qxrtErrorForDeveloper},
      {"count above capacity", with(8, 5, 4, true, 0, 0), qxrtErrorForDeveloper},
      {"storage with element size 0", with(0, 0, 4, true, 0, 0), qxrtErrorForDeveloper},
      {"no storage but a count", with(8, 1, 0, false, 0, 0), qxrtErrorForDeveloper},
      {"no storage but a capacity", with(8, 0, 2, false, 0, 0), qxrtErrorForDeveloper},
  };
  for (const auto& c : kCases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtInternalArrayCheck(&c.array), c.want) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The pattern has to match the whole capture, so a refused array prints exactly one trace line
    // and an accepted one must not print it.
    EXPECT_EQ(std::regex_match(err, std::regex(OneLineTracePattern("qxrtErrorForDeveloper"))), c.want != 0)
        << c.name << ": " << err;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalArrayCheck(nullptr), qxrtErrorForDeveloper);
  EXPECT_EQ(qxrtInternalArrayRelease(nullptr), qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
}

// A full array doubles its capacity, and an empty one starts at 1. The third append finds 2 of 2
// used and grows to 4, the fifth grows to 8 and the ninth to 16.
TEST(GrowableArrayTest, AppendingDoublesFromOne) {
  QxrtGrowableArray array = HostArray(4);
  std::vector<uint32_t> capacities;
  for (uint32_t value = 0; value < 9; ++value) {
    ASSERT_EQ(qxrtInternalArrayAppend(&array, &value), qxrtSuccess);
    capacities.push_back(array.capacity);
  }
  EXPECT_EQ(capacities, (std::vector<uint32_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
  ASSERT_EQ(array.count, 9u);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(static_cast<uint32_t*>(array.data)[i], i) << "moved with the growth";
  EXPECT_EQ(qxrtInternalArrayRelease(&array), qxrtSuccess);
  EXPECT_EQ(array.data, nullptr);
  // Release clears the element size as well, so the record must be set up again before it can hold
  // elements.
  EXPECT_EQ(array.element_size, 0u);
  EXPECT_EQ(array.count, 0u);
  EXPECT_EQ(array.capacity, 0u);
}

// A host allocation hook that refuses blocks above a limit.
size_t g_malloc_limit = 0;
// The limit is read at each call, so a test can tighten it between two appends; with 0, every
// request for at least one byte is refused.
void* LimitedMalloc(size_t size) { return size > g_malloc_limit ? nullptr : std::malloc(size); }

TEST(GrowableArrayTest, WhenDoublingFailsTheArrayGrowsByOne) {
  // The hooks are shared by the whole process, so the full set is kept for restoring at the end.
  const qxrt_memory_hook_t saved = g_qxrt_memory_hook;
  g_qxrt_memory_hook.malloc_hook = LimitedMalloc;
  QxrtGrowableArray array = HostArray(8);
  g_malloc_limit = 1000;
  for (uint64_t v = 0; v < 4; ++v) ASSERT_EQ(qxrtInternalArrayAppend(&array, &v), qxrtSuccess);
  ASSERT_EQ(array.capacity, 4u);
  g_malloc_limit = 5 * 8;  // room for five elements, not for eight
  uint64_t v = 4;
  // The array is full at 4. Doubling asks for 8 * 8 = 64 bytes, above the limit of 40, so the
  // append falls back to 5 * 8 = 40, which just passes.
  ASSERT_EQ(qxrtInternalArrayAppend(&array, &v), qxrtSuccess);
  EXPECT_EQ(array.capacity, 5u);
  EXPECT_EQ(static_cast<uint64_t*>(array.data)[4], 4u);

  // Now both sizes are refused, 80 bytes for ten elements and 48 for six, yet the append as a
  // whole leaves a single trace line.
  g_malloc_limit = 0;
  void* before = array.data;
  v = 5;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalArrayAppend(&array, &v), qxrtErrorMemoryAllocationFail);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(OneLineTracePattern("qxrtErrorMemoryAllocationFail")))) << err;
  EXPECT_EQ(array.count, 5u) << "nothing is appended";
  // The old block must stay in place until a new one is in hand, or a failed append would lose the
  // elements already stored.
  EXPECT_EQ(array.data, before);
  EXPECT_EQ(static_cast<uint64_t*>(array.data)[3], 3u);
  g_qxrt_memory_hook = saved;
  EXPECT_EQ(qxrtInternalArrayRelease(&array), qxrtSuccess);
}

TEST(GrowableArrayTest, ByteCountsNeverWrap) {
  // Two elements of 2^31 bytes would need 2^32 bytes, which a 32-bit request cannot name.
  QxrtGrowableArray array = HostArray(0x80000000u);
  // The buffer is far smaller than the element size claims, so the append has to fail before it
  // copies anything. Doubling 1 and adding one to it both give capacity 2, so there is no smaller
  // size to fall back to.
  uint16_t storage[1] = {7};
  array.data = storage;
  array.count = 1;
  array.capacity = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalArrayAppend(&array, storage), qxrtErrorMemoryAllocationFail);
  ::testing::internal::GetCapturedStderr();
  // The record still points at a stack buffer and is not marked borrowed, so the test doesn't
  // release it.
  EXPECT_EQ(array.data, storage);
  EXPECT_EQ(array.capacity, 1u);
}

TEST_F(DeviceMemoryTest, DeviceStorageComesFromThePoolsAndGoesBack) {
  QxrtGrowableArray array = DeviceArray(8, 2);
  array.cacheable = 1;
  for (uint64_t v = 0; v < 3; ++v) ASSERT_EQ(qxrtInternalArrayAppend(&array, &v), qxrtSuccess);
  EXPECT_EQ(array.capacity, 4u);
  // The requests are for 8, 16 and 32 bytes. An outgrown block is too small for the next request,
  // so each growth needs a new driver block.
  EXPECT_EQ(driver_.cached_allocs(), 3) << "capacities 1, 2 and 4";
  EXPECT_EQ(driver_.device_allocs(), 0);
  // A top is the index of the last entry: 0 means one block, 1 means two and -1 means an empty
  // list.
  ASSERT_EQ(g_qxrt_memory_pools[1].in_use_top, 0) << "only the live storage is handed out";
  EXPECT_EQ(g_qxrt_memory_pools[1].in_use[0].address, reinterpret_cast<uintptr_t>(array.data));
  EXPECT_EQ(g_qxrt_memory_pools[1].in_use[0].flag, 1);
  EXPECT_EQ(g_qxrt_memory_pools[1].free_top, 1) << "the outgrown storage went back to the pool";
  EXPECT_EQ(qxrtInternalArrayRelease(&array), qxrtSuccess);
  EXPECT_EQ(g_qxrt_memory_pools[1].in_use_top, -1);
}

TEST_F(DeviceMemoryTest, SealingHandsTheStorageOver) {
  QxrtGrowableArray array = DeviceArray(8, 1);
  for (uint64_t v = 10; v < 12; ++v) ASSERT_EQ(qxrtInternalArrayAppend(&array, &v), qxrtSuccess);
  uint64_t address = 0;
  ASSERT_EQ(qxrtInternalSealDeviceArray(&address, &array), qxrtSuccess);
  EXPECT_EQ(address, reinterpret_cast<uintptr_t>(array.data));
  EXPECT_EQ(array.sealed, 1);
  EXPECT_EQ(array.borrowed, 1);
  // Sealing passes on the address of the existing block, so no copy may reach the driver.
  EXPECT_TRUE(driver_.copies().empty()) << "the storage is the device memory";

  uint64_t more = 12;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalArrayAppend(&array, &more), qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(array.count, 2u);

  // Releasing a sealed array leaves the storage with whoever took its address.
  EXPECT_EQ(qxrtInternalArrayRelease(&array), qxrtSuccess);
  EXPECT_EQ(array.data, nullptr);
  EXPECT_EQ(static_cast<uint64_t*>(reinterpret_cast<void*>(address))[1], 11u);
  // Whoever took the address now has to free it. The pools look a block up by its address, so the
  // cached free finds it although the array left cacheable at 0.
  qxrtInternalCachedFree(address);

  QxrtGrowableArray empty = DeviceArray(8, 1);
  // The odd start value shows that sealing an empty array really writes 0, and that the refused
  // host array below leaves the output untouched.
  address = 99;
  EXPECT_EQ(qxrtInternalSealDeviceArray(&address, &empty), qxrtSuccess);
  EXPECT_EQ(address, 0u);

  QxrtGrowableArray host = HostArray(8);
  address = 99;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalSealDeviceArray(&address, &host), qxrtErrorForDeveloper);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(OneLineTracePattern("qxrtErrorForDeveloper")))) << err;
  EXPECT_EQ(address, 99u);
  EXPECT_EQ(host.sealed, 0);
}

TEST(GrowableArrayTest, ABorrowedArrayIsClearedButItsDataStays) {
  uint32_t storage[2] = {5, 6};
  QxrtGrowableArray array = HostArray(4);
  array.data = storage;
  array.count = 2;
  array.capacity = 2;
  // Borrowed is accepted only together with sealed; without it the check inside release would
  // refuse the array.
  array.sealed = 1;
  array.borrowed = 1;
  EXPECT_EQ(qxrtInternalArrayRelease(&array), qxrtSuccess);
  EXPECT_EQ(array.data, nullptr);
  EXPECT_EQ(array.count, 0u);
  EXPECT_EQ(storage[1], 6u);

  QxrtGrowableArray broken = HostArray(4);
  // A capacity without storage breaks the check, and release reports that instead of clearing the
  // record.
  broken.capacity = 3;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalArrayRelease(&broken), qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace qxdk
