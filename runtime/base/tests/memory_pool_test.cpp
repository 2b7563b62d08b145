// The memory pools (reuse, freeing, ageing, emptying, full lists), the usage tracker's lines and
// the timed driver calls, over the test driver.
#include "runtime/base/memory_pool.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/device_memory.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"

namespace qxdk {
namespace {

// Allocates and frees through the two pools over a test driver, then reads the pool lists and
// usage tracker directly. A driver block enters a pool's in-use list, moves to its free list when
// freed, and from there serves a matching request or returns to the driver through ageing,
// emptying or a full list. The tracker follows blocks the driver has handed out, so one resting on
// a free list still counts. Pool numbers start at 1, number 0 bypasses the pools, and a list's top
// is the index of its last entry, -1 when empty.
QxrtMemoryPoolRecord& Pool(uint32_t number) { return g_qxrt_memory_pools[number - 1]; }

// Size and flag go unchanged to the wrapper for the chosen kind of memory, and a failed allocation
// is recorded as a test failure, so callers use the address without checking it.
uint64_t Allocate(bool cached, uint32_t size, int32_t flag, uint32_t pool) {
  uint64_t address = 0;
  const int32_t status = cached ? qxrt_tnx_cpumem_alloc_wrapper(&address, size, flag, pool)
                                : qxrtInternalDeviceMalloc(&address, size, flag, pool);
  EXPECT_EQ(status, qxrtSuccess) << "size " << size << ", pool " << pool;
  return address;
}

// The kind picks the entry point; for a pooled block the address alone decides which entry is
// found.
void Free(bool cached, uint64_t address) {
  if (cached) {
    qxrtInternalCachedFree(address);
  } else {
    qxrtInternalDeviceFree(address);
  }
}

// Pool 1 hands a free block out again only if size, flag and kind of memory all agree; being one
// byte off in either direction is enough to need a new block.
TEST_F(DeviceMemoryTest, PoolOneReusesExactlyTheSameBlock) {
  struct Case {
    const char* name;
    bool cached;
    uint32_t size;
    int32_t flag;
    bool want_reuse;
  };
  const Case kCases[] = {
      {"the same size and flag", false, 1000, 0, true},
      {"one byte more", false, 1001, 0, false},
      {"one byte less", false, 999, 0, false},
      {"another flag", false, 1000, 1, false},
      {"the other kind of memory", true, 1000, 0, false},
  };
  for (const auto& c : kCases) {
    const uint64_t first = Allocate(false, 1000, 0, 1);
    Free(false, first);
    ASSERT_EQ(Pool(1).free_top, 0) << c.name;
    // Both counters are added up, so one check covers either kind: reuse makes no driver call and
    // a miss makes exactly one.
    const int calls = driver_.device_allocs() + driver_.cached_allocs();
    const uint64_t second = Allocate(c.cached, c.size, c.flag, 1);
    EXPECT_EQ(second == first, c.want_reuse) << c.name;
    EXPECT_EQ(driver_.device_allocs() + driver_.cached_allocs() - calls, c.want_reuse ? 0 : 1) << c.name;
    // A reused block leaves the free list, which becomes empty; after a miss the first block is
    // still waiting there.
    EXPECT_EQ(Pool(1).free_top, c.want_reuse ? -1 : 0) << c.name;
    // Reuse is invisible to the tracker, which counts driver blocks.
    EXPECT_EQ(g_qxrt_memory_usage.count, c.want_reuse ? 1u : 2u) << c.name;
    Free(c.cached, second);
    // Emptying the list gives its blocks back to the driver, so the next case finds only the block
    // it frees itself.
    qxrtInternalDeepCleanMemoryPoolFreeList(1);
  }
}

TEST_F(DeviceMemoryTest, PoolTwoReusesABlockBelowOneAndAHalfTimesTheRequest) {
  struct Case {
    uint32_t request;
    bool want_reuse;
  };
  // The free block has 1400 bytes. A request for 934 allows sizes below 1401 and takes it, while
  // 933 allows sizes below 1399.5 and does not. For 1401 the block is too small.
  const Case kCases[] = {{1400, true}, {1000, true}, {934, true}, {933, false}, {900, false}, {1401, false}};
  for (const auto& c : kCases) {
    const uint64_t block = Allocate(false, 1400, 0, 2);
    Free(false, block);
    const uint64_t got = Allocate(false, c.request, 0, 2);
    EXPECT_EQ(got == block, c.want_reuse) << c.request;
    if (c.want_reuse) {
      ASSERT_EQ(Pool(2).in_use_top, 0);
      EXPECT_EQ(Pool(2).in_use[0].size, c.request) << "the reused block is recorded with the size asked for";
    }
    Free(false, got);
    qxrtInternalDeepCleanMemoryPoolFreeList(2);
  }
}

TEST_F(DeviceMemoryTest, FreeingFindsTheBlockInEitherPool) {
  const uint64_t strict = Allocate(false, 64, 0, 1);
  const uint64_t relax = Allocate(false, 64, 0, 2);
  const uint64_t cached = Allocate(true, 64, 3, 2);
  // Pool number 0 takes the block straight from the driver, so it is on neither in-use list and
  // the tops below count just the other three.
  const uint64_t direct = Allocate(false, 64, 0, 0);
  EXPECT_EQ(Pool(1).in_use_top, 0);
  EXPECT_EQ(Pool(2).in_use_top, 1);

  Free(false, relax);
  EXPECT_EQ(Pool(2).free_top, 0) << "the relaxed search finds a pool 2 block";
  EXPECT_EQ(Pool(1).free_top, -1);
  // The searches match the address whatever kind the free names; the entry keeps its own kind.
  qxrtInternalDeviceFree(cached);
  ASSERT_EQ(Pool(2).free_top, 1);
  // The entry has to keep its real kind, since a clean-up later picks the driver function to
  // return the block with by that field.
  EXPECT_EQ(Pool(2).to_free[1].kind, kQxrtMemoryKindCached);
  EXPECT_EQ(Pool(2).to_free[1].flag, 3);
  Free(false, strict);
  EXPECT_EQ(Pool(1).free_top, 0);

  // A block no pool holds goes back to the driver; address 0 does nothing.
  const int frees = driver_.device_frees();
  Free(false, direct);
  Free(false, 0);
  // The direct block accounts for the single driver call, so freeing address 0 must not have made
  // one.
  EXPECT_EQ(driver_.device_frees() - frees, 1);
  EXPECT_FALSE(driver_.IsLive(direct));
  EXPECT_TRUE(driver_.IsLive(relax)) << "a pooled block stays with the pool";
}

// The switch overrides the pool number: blocks asked for from pools 1 and 2 enter no list, and
// each free reaches the driver function of its own kind.
TEST_F(DeviceMemoryTest, WithThePoolSwitchOffEveryBlockGoesStraightToTheDriver) {
  g_qxrt_global_config.use_memory_pool = 0;
  const uint64_t device = Allocate(false, 100, 0, 1);
  const uint64_t cached = Allocate(true, 100, 0, 2);
  EXPECT_EQ(Pool(1).in_use_top, -1);
  EXPECT_EQ(Pool(2).in_use_top, -1);
  Free(false, device);
  Free(true, cached);
  EXPECT_EQ(driver_.device_frees(), 1);
  EXPECT_EQ(driver_.cached_frees(), 1);
  EXPECT_EQ(Pool(1).free_top, -1);
  EXPECT_EQ(Pool(2).free_top, -1);
}

TEST_F(DeviceMemoryTest, TheTrackerReportsNewHighs) {
  const ScopedLogLevel level(2);
  ::testing::internal::CaptureStdout();
  // The aligned total counts a block in steps of 4096 bytes, so 5000 bytes count as 8192.
  const uint64_t big = Allocate(false, 5000, 0, 0);
  const std::string first = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first,
            "QXRT TNX memory usage reaches new high: 5000. this allocation: 5000\n"
            "QXRT TNX memory aligned usage reaches new high: 8192. this allocation: 8192\n"
            "QXRT TNX memory num reaches new high: 1\n"
            "Current allocations:\n"
            "memory usage: addr=" +
                std::to_string(big) + ", size=5000\n");

  Free(false, big);
  ::testing::internal::CaptureStdout();
  // The highs stay after a free. Here 100 is below 5000, 4096 is below 8192, and a count of 1 only
  // equals the old high.
  const uint64_t small = Allocate(false, 100, 0, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no high was passed";
  // Two blocks of 100: neither total passes its high, the count does; the list is in table order.
  ::testing::internal::CaptureStdout();
  // The aligned total is now 2 * 4096 = 8192, the same as its high, and equality prints nothing.
  // The count goes from 1 to 2 and is the one new high.
  const uint64_t second = Allocate(true, 100, 0, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "QXRT TNX memory num reaches new high: 2\n"
            "Current allocations:\n"
            "memory usage: addr=" +
                std::to_string(small) +
                ", size=100\n"
                "memory usage: addr=" +
                std::to_string(second) + ", size=100\n");
  Free(false, small);
  Free(true, second);
  EXPECT_EQ(g_qxrt_memory_usage.total, 0u);
  EXPECT_EQ(g_qxrt_memory_usage.aligned_total, 0u);
  EXPECT_EQ(g_qxrt_memory_usage.count, 0u);
  // Freeing brings the running totals back to 0 but leaves the recorded highs as they are.
  EXPECT_EQ(g_qxrt_memory_usage.max_total, 5000u);
}

TEST_F(DeviceMemoryTest, AtLevelOneTheHighsComeWithoutTheList) {
  const ScopedLogLevel level(1);
  ::testing::internal::CaptureStdout();
  // 4096 is already a whole step, so the plain and the aligned total are equal.
  const uint64_t block = Allocate(false, 4096, 0, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "QXRT TNX memory usage reaches new high: 4096. this allocation: 4096\n"
            "QXRT TNX memory aligned usage reaches new high: 4096. this allocation: 4096\n"
            "QXRT TNX memory num reaches new high: 1\n");
  Free(false, block);
}

// Each case writes an inconsistent state into the tracker by hand, since matched allocations and
// frees would not produce it.
TEST_F(DeviceMemoryTest, TheTrackerReportsWhatDoesNotAddUp) {
  struct Case {
    const char* name;
    void (*act)();
    const char* want_tail;
  };
  const Case kCases[] = {
      {"a failed zero-byte allocation",
       [] {
         g_qxrt_memory_usage.total = 7;
         g_qxrt_memory_usage.max_total = 9;
         // Address 0 stands for an allocation that failed; the totals are reported as they were
         // and not changed.
         alloc_tnx_mem_usage(0, 0);
       },
       "in alloc_tnx_mem_usage from file=[0-9a-f]{40}\\) qxrt memory allocation fails, this memory allocation: 0, "
       "current total usage: 7, max total usage: 9\n"},
      {"an unknown address", [] { free_tnx_mem_usage(0x1234); },
       "in free_tnx_mem_usage from file=[0-9a-f]{40}\\) To be freed tnx address 0x1234 not found in record. Bad "
       "address!\\?\n"},
      {"a block larger than the total",
       [] {
         // The record sits in the fourth slot with the ones before it empty, so the search may not
         // stop at an empty record.
         g_qxrt_memory_usage.records[3] = {0x5000, 100};
         g_qxrt_memory_usage.total = 50;
         g_qxrt_memory_usage.aligned_total = 4096;
         g_qxrt_memory_usage.count = 1;
         free_tnx_mem_usage(0x5000);
       },
       "\\) Memory to be free ptr=20480, size=100 is greater than current total tnx mem usage: 50, BUG\\?\n"},
      {"a block while the count is 0",
       [] {
         // The record and totals agree with each other, but count is still 0 from the reset, so
         // lowering it would go below zero.
         g_qxrt_memory_usage.records[0] = {0x6000, 10};
         g_qxrt_memory_usage.total = 10;
         g_qxrt_memory_usage.aligned_total = 4096;
         free_tnx_mem_usage(0x6000);
       },
       "\\) Free tnx memory when current tnx mem num is 0, BUG\\?\n"},
  };
  for (const auto& c : kCases) {
    // The reset clears what the case before left in the tables, so each message comes from that
    // case's own state.
    ResetMemoryPoolsAndTracker();
    ::testing::internal::CaptureStderr();
    c.act();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex(std::string(c.want_tail) + "$"))) << c.name << ": " << err;
    // Whatever was wrong, the totals never wrap below zero.
    EXPECT_LE(g_qxrt_memory_usage.total, 10u) << c.name;
    // The totals are unsigned, so going below zero would give a huge number and break these upper
    // bounds. In the case that frees 100 bytes from a total of 50, the total has to stop at no
    // more than 10.
    EXPECT_LE(g_qxrt_memory_usage.aligned_total, 4096u) << c.name;
    EXPECT_LE(g_qxrt_memory_usage.count, 1u) << c.name;
  }
  EXPECT_EQ(g_qxrt_memory_usage.records[0].address, 0u) << "the freed record is cleared";
  ResetMemoryPoolsAndTracker();
}

TEST_F(DeviceMemoryTest, AFullTrackerOnlyReports) {
  // Addresses start at 16 because address 0 marks an empty record or a failed allocation.
  for (uint64_t i = 1; i <= kQxrtMemoryUsageRecords; ++i) alloc_tnx_mem_usage(i * 16, 16);
  ::testing::internal::CaptureStderr();
  alloc_tnx_mem_usage(0x100000, 16);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(err, std::regex("\\) Memory usage tracker number overflows\n$"))) << err;
  // The block that found no record is not counted either, so the count stays at the size of the
  // table.
  EXPECT_EQ(g_qxrt_memory_usage.count, kQxrtMemoryUsageRecords);
  ResetMemoryPoolsAndTracker();
}

TEST_F(DeviceMemoryTest, SlowDriverCallsArePrintedAboveTheThreshold) {
  // Each driver call now takes about 3 ms, far above the threshold of 1 microsecond, so all four
  // calls must be printed.
  driver_.SetDelayMicroseconds(3000);
  g_qxrt_tnx_mem_time_threshold_us = 1;
  ::testing::internal::CaptureStdout();
  const uint64_t device = qxrtInternalTimedMemAlloc(100, 5);
  const uint64_t cached = qxrtInternalTimedCpuMemAlloc(200, 0);
  qxrtInternalTimedMemFree(device);
  qxrtInternalTimedCpuMemFree(cached);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string time = "time=[0-9]+\\.[0-9]{3}us";
  const std::regex want("The time of tnx_mem_alloc\\(\\) is above the threshold 1 us: " + time +
                        ", size=100, flag=5, addr=" + std::to_string(device) +
                        "\n"
                        "The time of tnx_cpumem_alloc\\(\\) is above the threshold 1 us: " +
                        time + ", size=200, flag=0, addr=" + std::to_string(cached) +
                        "\n"
                        "The time of tnx_mem_free\\(\\) is above the threshold 1 us: " +
                        time + ", addr=" + std::to_string(device) +
                        "\n"
                        "The time of tnx_cpumem_free\\(\\) is above the threshold 1 us: " +
                        time + ", addr=" + std::to_string(cached) + "\n");
  // The whole output must match, which fixes the order of the lines and rules out extra ones.
  EXPECT_TRUE(std::regex_match(out, want)) << out;

  // Unset, nothing is timed; a threshold above the call's time prints nothing either.
  for (uint64_t threshold : {uint64_t{0}, uint64_t{10000000}}) {
    // A threshold of 0 turns timing off. The other value is 10 seconds, well above the 3 ms the
    // driver is told to wait.
    g_qxrt_tnx_mem_time_threshold_us = threshold;
    ::testing::internal::CaptureStdout();
    qxrtInternalTimedMemFree(qxrtInternalTimedMemAlloc(100, 0));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << threshold;
  }
}

// Deleting fills the gap with the top entry and lowers the top, so the order changes and the index
// may hold a different entry afterwards. A loop that deletes while walking the list has to allow
// for that.
TEST_F(DeviceMemoryTest, DeleteFromPoolListMovesTheTopEntry) {
  QxrtMemoryPoolRecord& pool = Pool(2);
  for (uint64_t a : {0x100, 0x200, 0x300}) {
    ASSERT_NE(qxrtInternalAddToPoolList(pool.to_free, 8, 0, a, kQxrtMemoryKindDevice), nullptr);
  }
  EXPECT_EQ(qxrtInternalDeleteFromPoolList(pool.to_free, 0), 0x100u);
  EXPECT_EQ(pool.free_top, 1);
  EXPECT_EQ(pool.to_free[0].address, 0x300u) << "the former third entry";
  EXPECT_EQ(pool.to_free[1].address, 0x200u);
  EXPECT_EQ(pool.to_free[2].address, 0u) << "the old top is cleared";
  // The addresses are invented, so the list is emptied by hand before anything could pass them to
  // the driver.
  pool.free_top = -1;

  struct Case {
    const char* name;
    uint64_t (*act)();
    const char* want_tail;
  };
  const Case kCases[] = {
      {"an empty list", [] { return qxrtInternalDeleteFromPoolList(Pool(1).in_use, 0); },
       "in qxrtInternalDeleteFromPoolList from file=[0-9a-f]{40}\\) Trying to delete from empty list\n"},
      {"no pool list",
       [] {
         // The functions recognise a list by its pointer, so an array that belongs to no pool is
         // refused even though it has the right type.
         static QxrtPoolEntry other[4];
         return qxrtInternalDeleteFromPoolList(other, 0);
       },
       "\\) List pointer is not either in-use nor to-free from cpu or tnx\n"},
      {"adding to no pool list",
       [] {
         static QxrtPoolEntry other[4];
         // A null entry becomes 0 here, so all cases can share the same check on the result.
         return static_cast<uint64_t>(qxrtInternalAddToPoolList(other, 8, 0, 0x100, 1) != nullptr);
       },
       "in qxrtInternalAddToPoolList from file=[0-9a-f]{40}\\) List pointer is not either in-use nor to-free from cpu "
       "or tnx\n"},
  };
  for (const auto& c : kCases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.act(), 0u) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex(std::string(c.want_tail) + "$"))) << c.name << ": " << err;
  }
}

TEST_F(DeviceMemoryTest, AFreeBlockSurvivesTheAgeLimitOfCleanUps) {
  const uint64_t block = Allocate(false, 64, 0, 1);
  Free(false, block);
  // Each sweep adds one to the age, and a block goes once its age is above the limit. After 64
  // sweeps the age is 64 and still within it; the next makes it 65.
  for (int sweep = 1; sweep <= 64; ++sweep) qxrtInternalMemListClean(1);
  EXPECT_TRUE(driver_.IsLive(block)) << "64 sweeps keep it";
  EXPECT_EQ(Pool(1).to_free[0].age, 64u);
  qxrtInternalMemListClean(1);
  EXPECT_FALSE(driver_.IsLive(block)) << "the 65th returns it";
  EXPECT_EQ(Pool(1).free_top, -1);
}

TEST_F(DeviceMemoryTest, ACleanUpRemovesEveryExpiredEntryAndKeepsTheOthers) {
  g_qxrt_global_config.pool_age_limit = 3;
  std::vector<uint64_t> blocks;
  // Every block is allocated before the first is freed, so none can be a reused one. Odd indexes
  // are cached memory, which gives the sweep both kinds to return.
  for (uint32_t i = 0; i < 6; ++i) blocks.push_back(Allocate(i % 2 == 1, 64 + i, 0, 2));
  // Freeing in this order puts block i at index i of the free list, which the ages set below rely
  // on.
  for (size_t i = 0; i < blocks.size(); ++i) Free(i % 2 == 1, blocks[i]);
  // Ages before the sweep; after it the entries aged past 3 are gone, the kind-3 one with them.
  const uint32_t ages[] = {3, 0, 3, 2, 3, 3};
  for (int i = 0; i < 6; ++i) Pool(2).to_free[i].age = ages[i];
  // No driver function belongs to this kind, so the sweep can only drop the entry and report it.
  Pool(2).to_free[5].kind = 3;
  ::testing::internal::CaptureStderr();
  qxrtInternalMemListClean(2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(err, std::regex("in qxrtInternalMemListClean from file=[0-9a-f]{40}\\) unexpected "
                                                "memory type to free!\n$")))
      << err;
  ASSERT_EQ(Pool(2).free_top, 1);
  std::vector<uint64_t> kept = {Pool(2).to_free[0].address, Pool(2).to_free[1].address};
  // Removing an entry moves the top one into its place, so the two that stay may be in either
  // order; both lists are sorted before they are compared.
  std::sort(kept.begin(), kept.end());
  std::vector<uint64_t> want = {blocks[1], blocks[3]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  for (int i : {0, 2, 4}) EXPECT_FALSE(driver_.IsLive(blocks[i])) << i;
  EXPECT_TRUE(driver_.IsLive(blocks[5])) << "a block of an unknown kind goes to no driver function";
  // The test returns the block its changed kind kept from the driver.
  qxrtInternalTimedCpuMemFree(blocks[5]);
}

// Unlike a sweep, a deep clean pays no attention to age: the entries were freed just now and all
// of them go.
TEST_F(DeviceMemoryTest, ADeepCleanEmptiesTheFreeList) {
  std::vector<uint64_t> blocks;
  for (uint32_t i = 0; i < 4; ++i) blocks.push_back(Allocate(i == 2, 128, 0, 1));
  for (size_t i = 0; i < blocks.size(); ++i) Free(i == 2, blocks[i]);
  ASSERT_EQ(Pool(1).free_top, 3);
  // The changed kind makes this entry impossible to return. It still has to leave the list without
  // stopping the clean-up of the others.
  Pool(1).to_free[1].kind = 9;
  ::testing::internal::CaptureStderr();
  qxrtInternalDeepCleanMemoryPoolFreeList(1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("in qxrtInternalDeepCleanMemoryPoolFreeList from file="), std::string::npos) << err;
  EXPECT_NE(err.find("unexpected memory type to free!\n"), std::string::npos) << err;
  EXPECT_EQ(Pool(1).free_top, -1);
  // Cleared addresses matter because a stale one could be matched by a later search or returned
  // twice.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Pool(1).to_free[i].address, 0u) << i;
  EXPECT_EQ(driver_.live_blocks(), 1u) << "only the block of the unknown kind is left";
  // The block was allocated as device memory, so the test returns it with the device function.
  qxrtInternalTimedMemFree(blocks[1]);
}

TEST_F(DeviceMemoryTest, AFullInUseListGivesTheDriverBlockBack) {
  std::vector<uint64_t> blocks;
  ::testing::internal::CaptureStderr();
  for (int32_t i = 0; i < kQxrtPoolListEntries; ++i) blocks.push_back(Allocate(false, 100, 0, 1));
  ASSERT_EQ(Pool(1).in_use_top, kQxrtPoolListEntries - 1);

  // A matching free block stays pooled while the in-use list cannot take it.
  Free(false, blocks.back());
  // A 100-byte block is now on the free list, and the 200-byte one has taken its in-use place, so
  // that list is full again.
  blocks.back() = Allocate(false, 200, 0, 1);
  ASSERT_EQ(Pool(1).free_top, 0);
  // Size and flag match the free block, yet the call gives 0. Room in the in-use list has to be
  // known before the block is taken off the free list, or it would be on neither.
  EXPECT_EQ(qxrtInternalTnxMemAllocFromPool(1, 100, 0), 0u);
  EXPECT_EQ(Pool(1).free_top, 0);

  uint64_t out = 0;
  const size_t live = driver_.live_blocks();
  const int allocs = driver_.device_allocs();
  // No free block has 300 bytes, so the driver is asked. Its block cannot be recorded and goes
  // back, the free list is emptied, and a second try ends the same way.
  EXPECT_EQ(qxrtInternalDeviceMalloc(&out, 300, 0, 1), qxrtErrorTNXMemAllocFail);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("in qxrtInternalAddToPoolList from file="), std::string::npos);
  EXPECT_NE(err.find("List in-use full\n"), std::string::npos);
  EXPECT_EQ(driver_.device_allocs() - allocs, 2) << "one try and one retry";
  // The one block fewer is the 100-byte one that was waiting on the free list.
  EXPECT_EQ(driver_.live_blocks(), live - 1) << "both blocks of the tries went back; the retry emptied the free list";

  ::testing::internal::CaptureStderr();
  for (uint64_t block : blocks) Free(false, block);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(DeviceMemoryTest, AFullFreeListReturnsItsTopBlock) {
  std::vector<uint64_t> blocks;
  ::testing::internal::CaptureStderr();
  for (int32_t i = 0; i < kQxrtPoolListEntries; ++i) blocks.push_back(Allocate(false, 100, 0, 1));
  for (uint64_t block : blocks) Free(false, block);
  ASSERT_EQ(Pool(1).free_top, kQxrtPoolListEntries - 1);
  // This address is noted now because the entry is overwritten when the next block is freed.
  const uint64_t top = Pool(1).to_free[kQxrtPoolListEntries - 1].address;
  // 300 bytes match none of the pooled blocks, so this one comes from the driver, and freeing it
  // finds the free list full.
  const uint64_t extra = Allocate(false, 300, 0, 1);
  Free(false, extra);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Pool(1).free_top, kQxrtPoolListEntries - 1);
  EXPECT_EQ(Pool(1).to_free[kQxrtPoolListEntries - 1].address, extra);
  EXPECT_FALSE(driver_.IsLive(top)) << "the block it replaced went back to the driver";
  // The new block comes in and the former top goes out, so the number of live blocks equals the
  // length of the list.
  EXPECT_EQ(driver_.live_blocks(), static_cast<size_t>(kQxrtPoolListEntries));
}

TEST_F(DeviceMemoryTest, ThreadsShareThePools) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::vector<std::pair<uint64_t, bool>> held;
      for (int i = 0; i < 300; ++i) {
        const bool cached = (i + t) % 3 == 0;
        uint64_t address = 0;
        // The sizes are 64, 128, 192, 256 or 320 bytes; so few of them make threads often reuse
        // blocks that others freed.
        const uint32_t size = 64 * (1 + (i * 7 + t) % 5);
        // The pool number runs through 0, 1 and 2, so direct and pooled allocations happen side by
        // side.
        const uint32_t pool = static_cast<uint32_t>(i + t) % 3;
        const int32_t status = cached ? qxrt_tnx_cpumem_alloc_wrapper(&address, size, 0, pool)
                                      : qxrtInternalDeviceMalloc(&address, size, 0, pool);
        ASSERT_EQ(status, qxrtSuccess);
        held.emplace_back(address, cached);
        // Blocks are held in groups of five before they are freed, so both the in-use and the free
        // lists keep changing while other threads search them.
        if (i % 5 == 4) {
          for (const auto& [block, is_cached] : held) Free(is_cached, block);
          held.clear();
        }
      }
      for (const auto& [block, is_cached] : held) Free(is_cached, block);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The tables are read after every thread has been joined. Blocks still on the free lists count
  // on both sides, so the numbers must agree without being 0.
  EXPECT_EQ(g_qxrt_memory_usage.count, driver_.live_blocks()) << "the tracker agrees with the driver";
}

}  // namespace
}  // namespace qxdk
