// Registering the read-only regions of a loaded packed model.
#include "runtime/model/qxm_table.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "runtime/base/growable_array.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"

namespace qxdk {
namespace {

// Whether the page at `address` is writable, as /proc/self/maps says.
bool PageWritable(const void* address) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    const size_t dash = range.find('-');
    // The field reads like 7f00a000-7f00d000, in hex without a prefix and with an exclusive end,
    // so base 16 is given and the end is compared with a strict less-than.
    if (at >= std::stoull(range.substr(0, dash), nullptr, 16) &&
        at < std::stoull(range.substr(dash + 1), nullptr, 16)) {
      return permissions[1] == 'w';
    }
  }
  // An address in no listed mapping counts as not writable.
  return false;
}

// Maps three private pages and puts its own slot record into the global table at kSlot, so that
// registration can be driven without loading a model. The slot is a member of the fixture, so the
// table must let go of it before the fixture ends.
class QxmRegionTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSlot = 77;
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    region_ =
        static_cast<uint8_t*>(mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region_, MAP_FAILED);
    // Registration compares this size with that of its own record type, as the refused case with
    // 16 shows.
    slot_.memory_records.element_size = sizeof(QxmMemoryRecord);
    g_qxrt_qxm_slots[kSlot] = &slot_;
  }
  // The slot leaves the table before its records are released. The protection switch is
  // process-wide and a test changes it, so it is put back on here for whatever runs next.
  void TearDown() override {
    g_qxrt_qxm_slots[kSlot] = nullptr;
    qxrtInternalArrayRelease(&slot_.memory_records);
    munmap(region_, 3 * page_);
    g_qxrt_memory_protect = true;
  }
  QxmMemoryRecord Region() const {
    return QxmMemoryRecord{reinterpret_cast<uintptr_t>(region_), 0, static_cast<uint32_t>(3 * page_), 0};
  }
  size_t page_ = 0;
  uint8_t* region_ = nullptr;
  QxmSlot slot_{};
};

TEST_F(QxmRegionTest, ARegionIsProtectedAndRecorded) {
  struct Case {
    const char* name;
    bool protect;
    bool want_read_only;
  };
  const Case kCases[] = {{"memory protection on", true, true}, {"memory protection off", false, false}};
  // Both cases share one slot, so the count goes 0, 1, 2 and the record without an address below
  // makes it 3.
  for (const auto& c : kCases) {
    g_qxrt_memory_protect = c.protect;
    const uint32_t before = slot_.memory_records.count;
    const QxmMemoryRecord record = Region();
    ASSERT_EQ(qxrtInternalAddQxmProtectedRegion(kSlot, &record), qxrtSuccess) << c.name;
    // The middle page is looked at, so protecting the first page alone would not pass.
    EXPECT_EQ(PageWritable(region_ + page_), !c.want_read_only) << c.name;
    ASSERT_EQ(slot_.memory_records.count, before + 1) << c.name;
    const auto* stored = static_cast<const QxmMemoryRecord*>(slot_.memory_records.data) + before;
    EXPECT_EQ(stored->address, record.address) << c.name;
    EXPECT_EQ(stored->size, record.size) << c.name;
    // Without this the first case would leave the pages read-only and the second would start from
    // the wrong state.
    ASSERT_EQ(mprotect(region_, 3 * page_, PROT_READ | PROT_WRITE), 0);
  }
  // A record without an address is only recorded.
  const QxmMemoryRecord none{0, 1, 4096, 0};
  EXPECT_EQ(qxrtInternalAddQxmProtectedRegion(kSlot, &none), qxrtSuccess);
  EXPECT_EQ(slot_.memory_records.count, 3u);
}

TEST_F(QxmRegionTest, RefusedRegistrations) {
  struct Case {
    const char* name;
    uint32_t slot;
    uint32_t element_size;
    bool gone_memory;
    int32_t want;
    const char* want_trace;
  };
  const Case kCases[] = {
      {"a slot past the table", 32767, sizeof(QxmMemoryRecord), false, qxrtErrorIllegalQXM, "qxrtErrorIllegalQXM"},
      {"an empty slot", kSlot + 1, sizeof(QxmMemoryRecord), false, qxrtErrorIllegalQXM, "qxrtErrorIllegalQXM"},
      {"regions of another record size", kSlot, 16, false, qxrtErrorForDeveloper, "qxrtErrorForDeveloper"},
      {"memory that cannot be protected", kSlot, sizeof(QxmMemoryRecord), true, qxrtErrorInvalidAddress,
       "qxrtErrorInvalidAddress"},
  };
  for (const auto& c : kCases) {
    slot_.memory_records.element_size = c.element_size;
    QxmMemoryRecord record = Region();
    if (c.gone_memory) {
      // Mapping and unmapping yields a page-aligned address with nothing behind it, on which
      // mprotect fails.
      void* gone = mmap(nullptr, 2 * page_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      munmap(gone, 2 * page_);
      record = QxmMemoryRecord{reinterpret_cast<uintptr_t>(gone), 0, static_cast<uint32_t>(2 * page_), 0};
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtInternalAddQxmProtectedRegion(c.slot, &record), c.want) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The "$" ties the expected trace to the end of what was captured.
    EXPECT_TRUE(std::regex_search(err, std::regex(OneLineTracePattern(c.want_trace) + "$"))) << c.name << ": " << err;
    // A refusal must leave no record behind and, on the next line, the fixture's first page as it
    // was.
    EXPECT_EQ(slot_.memory_records.count, 0u) << c.name;
    EXPECT_TRUE(PageWritable(region_)) << c.name;
  }
  slot_.memory_records.element_size = sizeof(QxmMemoryRecord);
}

}  // namespace
}  // namespace qxdk
