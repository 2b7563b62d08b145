// Allocation look-ups by ion address (inside, at and past the bounds, exact or not) and host
// pointers of ion addresses before and after the emulated memory exists.
#include "sim/emulated_memory.h"

#include <gtest/gtest.h>

#include <array>

namespace qxdk {
namespace {

EmulatedAllocationRecord Allocation(uint32_t id, uint64_t ion, uint64_t before, uint64_t after) {
  EmulatedAllocationRecord r;
  r.in_use = 1;
  r.id = id;
  r.kind = 40 + id;
  r.label = "buffer" + std::to_string(id);
  r.reserved_before = 64;
  r.alloc_before = before;
  r.ion_address = ion;
  r.alloc_after = after;
  r.reserved_after = 128;
  r.flags = 50 + id;
  r.call_stack = {0x1000u + static_cast<uint64_t>(id), 0x2000};
  return r;
}

// Two allocations: id 1 covers [0x1000 - 0x20, 0x1000 + 0x100), id 2 covers [0x4000, 0x4010).
class EmulatedMemoryTest : public ::testing::Test {
 protected:
  EmulatedMemoryTest() {
    state_.allocations[0x1000] = Allocation(1, 0x1000, 0x20, 0x100);
    state_.allocations[0x4000] = Allocation(2, 0x4000, 0, 0x10);
  }
  EmulatedMemoryState state_;
};

TEST_F(EmulatedMemoryTest, FindsTheAllocationHoldingAnAddress) {
  struct Case {
    const char* name;
    uint32_t address;
    bool exact;
    bool found;
    uint32_t id;
    uint64_t before, after;
  };
  const Case kCases[] = {
      {"own ion address", 0x1000, false, true, 1, 0x20, 0x100},
      {"own ion address, exact", 0x1000, true, true, 1, 0x20, 0x100},
      {"inside, after the ion address", 0x1010, false, true, 1, 0x30, 0xF0},
      {"inside, after the ion address, exact", 0x1010, true, false, 0, 0, 0},
      {"below the ion address within alloc_before", 0x0FF0, false, true, 1, 0x10, 0x110},
      {"first byte of the allocation", 0x0FE0, false, true, 1, 0, 0x120},
      {"below the ion address, exact", 0x0FF0, true, false, 0, 0, 0},
      {"one byte before the allocation", 0x0FDF, false, false, 0, 0, 0},
      {"last byte of the allocation", 0x10FF, false, true, 1, 0x11F, 1},
      {"ion address + alloc_after", 0x1100, false, false, 0, 0, 0},
      {"second allocation", 0x400F, false, true, 2, 0xF, 1},
      {"between allocations", 0x2000, false, false, 0, 0, 0},
      {"top of the address space", 0xFFFFFFFFu, false, false, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    const EmulatedAllocationRecord r = FindAllocationRecord(state_, c.address, c.exact);
    EXPECT_EQ(r.in_use, c.found ? 1 : 0) << c.name;
    EXPECT_EQ(r.id, c.id) << c.name;
    EXPECT_EQ(r.alloc_before, c.before) << c.name;
    EXPECT_EQ(r.alloc_after, c.after) << c.name;
    if (c.found) {
      EXPECT_EQ(r.ion_address, c.address) << c.name;
      // What was recorded at allocation comes back unchanged.
      const EmulatedAllocationRecord& stored = state_.allocations.at(c.id == 1 ? 0x1000 : 0x4000);
      EXPECT_EQ(r.label, stored.label) << c.name;
      EXPECT_EQ(r.kind, stored.kind) << c.name;
      EXPECT_EQ(r.flags, stored.flags) << c.name;
      EXPECT_EQ(r.reserved_before, stored.reserved_before) << c.name;
      EXPECT_EQ(r.reserved_after, stored.reserved_after) << c.name;
      EXPECT_EQ(r.call_stack, stored.call_stack) << c.name;
    } else {
      EXPECT_EQ(r.ion_address, 0u) << c.name;
      EXPECT_TRUE(r.label.empty()) << c.name;
      EXPECT_TRUE(r.call_stack.empty()) << c.name;
    }
  }
  // The look-up reads the state; the stored record keeps its own view.
  EXPECT_EQ(state_.allocations.at(0x1000).ion_address, 0x1000u);
  EXPECT_EQ(state_.allocations.at(0x1000).alloc_before, 0x20u);
}

TEST(EmulatedMemoryLookupTest, RangesNearTheEndsOfTheAddressSpaceDoNotWrap) {
  EmulatedMemoryState state;
  // Claims more bytes before address 0x10 than exist: only [0, 0x18) is covered.
  state.allocations[0x10] = Allocation(1, 0x10, 0x1000, 0x8);
  EXPECT_EQ(FindAllocationRecord(state, 0x0, false).id, 1u);
  EXPECT_EQ(FindAllocationRecord(state, 0xFFFFFFF0u, false).in_use, 0);
  EXPECT_EQ(FindAllocationRecord(state, 0x18, false).in_use, 0);
}

TEST(EmulatedMemoryLookupTest, CorruptedRecordsAreInternalErrors) {
  EmulatedMemoryState mismatched;
  mismatched.allocations[0x100] = Allocation(1, 0x200, 0, 0x10);
  EXPECT_DEATH(FindAllocationRecord(mismatched, 0x5000, false), "internal error: \n");

  EmulatedMemoryState freed;
  freed.allocations[0x100] = Allocation(1, 0x100, 0, 0x10);
  freed.allocations[0x100].in_use = 0;
  EXPECT_DEATH(FindAllocationRecord(freed, 0x108, false), "internal error: \n");
  // An exact look-up stops before it looks at the in-use flag of a record it does not want.
  EXPECT_EQ(FindAllocationRecord(freed, 0x108, true).in_use, 0);
}

TEST(EmulatedMemoryLookupTest, HostPointerIsTheBasePlusTheIonAddress) {
  std::array<uint8_t, 64> memory{};
  EmulatedMemoryState state;
  state.host_base = memory.data();
  EXPECT_EQ(IonAddressToCpuAddress(state, 0), memory.data());
  EXPECT_EQ(IonAddressToCpuAddress(state, 40), memory.data() + 40);
}

TEST(EmulatedMemoryLookupTest, NotCreatedMemoryGivesNullAndWarnsOncePerAddress) {
  const EmulatedMemoryState state;
  const std::string first =
      "WARNING: trying to create cpu address for ion addr 4096, when core memory info is not initialized.\n";
  const std::string second =
      "WARNING: trying to create cpu address for ion addr 8192, when core memory info is not initialized.\n";
  struct Case {
    const char* name;
    uint32_t address;
    std::string want_stderr;
  };
  const Case kCases[] = {
      {"first look-up of an address", 4096, first},
      {"same address again", 4096, ""},
      {"another address", 8192, second},
      {"the first address a third time", 4096, ""},
  };
  for (const auto& c : kCases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(IonAddressToCpuAddress(state, c.address), nullptr) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want_stderr) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
