// The host library's direct entries: the unknown march, descriptors the simulator cannot address,
// the print of a first-generation descriptor, and the resize parameter rules with a Y-only resize.
#include "sim/host_entry_points.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "isa/q7/q7_instructions.h"
#include "isa/v31/v31_funccall.h"
#include "march/interface/march_code.h"
#include "sim/q7_funccall.h"
#include "sim/simulate_funccalls.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

TEST(HostEntryTest, UnknownMarchAndUnaddressableDescriptors) {
  std::vector<uint8_t> descriptor(64, 0);
  uint32_t out = 77;
  testing::internal::CaptureStdout();
  EXPECT_EQ(qxrtSimTnx(&out, descriptor.data(), 0x3F3F3F), 51);
  // Above 4 GiB, or on a third core: refused before anything is printed or read.
  const auto* high = reinterpret_cast<const void*>(uintptr_t{0x100000000});
  EXPECT_EQ(qxrtSimTnx(&out, high, kMarchQ7), 58);
  EXPECT_EQ(qxrtSimTnxExt(&out, reinterpret_cast<const void*>(uintptr_t{0x1000}), 2, kMarchQ7), 58);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(out, 77u);
}

// A descriptor the simulator can address: one call in a page below 4 GiB, whose single instruction
// is the Return that follows it.
class HostEntryRunTest : public ::testing::Test {
 protected:
  HostEntryRunTest() {
    page_ = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    InstallCachedSimulator(0, nullptr);
  }
  ~HostEntryRunTest() override {
    InstallCachedSimulator(0, nullptr);
    if (page_ != MAP_FAILED) munmap(page_, kPageBytes);
  }
  uint8_t* Page() const { return static_cast<uint8_t*>(page_); }
  uint32_t Address(size_t offset) const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(page_)) + static_cast<uint32_t>(offset);
  }

  static constexpr size_t kPageBytes = 4096;
  void* page_ = MAP_FAILED;
};

TEST_F(HostEntryRunTest, FirstGenerationCallPrintsItsDescriptorAndGivesItsInterrupt) {
  ASSERT_NE(page_, MAP_FAILED);
  // The call copies 16 bytes through SRAM at host addresses: a load from +512 and a store to +1024.
  for (uint8_t i = 0; i < 16; ++i) Page()[512 + i] = static_cast<uint8_t>(3 * i + 1);
  std::vector<std::shared_ptr<BInst>> stream;
  const auto with = [&](std::shared_ptr<isa::Q7FamilyBInst> inst,
                        std::initializer_list<std::pair<size_t, uint32_t>> fields) {
    for (const auto& [index, value] : fields) inst->SetFieldValue(index, value);
    stream.push_back(inst);
  };
  with(std::make_shared<isa::Q7SetDdrAddr>(), {{2, 16}, {3, Address(512)}});
  with(std::make_shared<isa::Q7Load>(), {{0, 0}, {1, 0}, {3, 0}, {6, 1}});
  with(std::make_shared<isa::Q7Check>(), {{isa::q7_check::kLoad, 1}});
  with(std::make_shared<isa::Q7SetDdrAddr>(), {{2, 16}, {3, Address(1024)}});
  with(std::make_shared<isa::Q7Store>(), {{1, 0}, {2, 0}, {4, 0}, {7, 1}});
  with(std::make_shared<isa::Q7Check>(), {{isa::q7_check::kStore, 1}});
  with(std::make_shared<isa::Q7Return>(), {});
  for (size_t i = 0; i < stream.size(); ++i) stream[i]->Encode(Page() + 256 + 8 * i);
  Q7Funccall call;
  call.Set(Q7Funccall::kResizerDisable, 1);
  call.SetInstructionAddr(Address(256));
  call.SetInstructionNum(static_cast<uint32_t>(stream.size()));
  call.Encode(Page());
  const uint16_t interrupt = 9;
  std::memcpy(Page() + 30, &interrupt, 2);
  uint32_t out = 77;
  testing::internal::CaptureStdout();
  EXPECT_EQ(qxrtSimTnx(&out, Page(), kMarchQ7), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 22);
  size_t prefixed = 0;
  for (size_t at = printed.find("[TNX SIM DEBUG] "); at != std::string::npos;
       at = printed.find("[TNX SIM DEBUG] ", at + 1)) {
    ++prefixed;
  }
  EXPECT_EQ(prefixed, 22u);
  EXPECT_NE(printed.find("[TNX SIM DEBUG] instruction num     : 7\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[TNX SIM DEBUG] interrupt num       : 9\n"), std::string::npos) << printed;
  EXPECT_EQ(out, 9u);
  EXPECT_TRUE(std::equal(Page() + 512, Page() + 528, Page() + 1024));
}

TEST_F(HostEntryRunTest, SecondGenerationCallPrintsNothingAndLeavesOut) {
  ASSERT_NE(page_, MAP_FAILED);
  // A call without instructions, which the second generation refuses after the print would have
  // come; the child's standard output goes to its error stream, and out lies in memory shared with
  // this process.
  isa::V31Funccall call;
  call.SetInstructionAddr(Address(256));
  call.SetInstructionNum(0);
  call.Encode(Page());
  void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* out = static_cast<uint32_t*>(shared);
  *out = 77;
  EXPECT_EXIT(
      {
        dup2(2, 1);
        qxrtSimTnx(out, Page(), kMarchV31);
      },
      KilledBySignal(SIGABRT), "^Funccall error deteced\n$");
  EXPECT_EQ(*out, 77u);
  munmap(shared, 4096);
}

TEST(HostEntryTest, PrintsAFirstGenerationDescriptor) {
  std::vector<uint8_t> d(64, 0);
  const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&d[at], &v, 4); };
  const auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&d[at], &v, 2); };
  put32(60, 0xABC0);
  put32(40, 12);
  put16(30, 7);
  put32(56, 0x10);
  put32(0, 0xF5);
  put32(36, 0x2000);
  put16(20, static_cast<uint16_t>(-4));
  put16(26, 99);
  d[10] = 15;
  d[11] = 31;
  testing::internal::CaptureStdout();
  PrintFunccallDescriptor(d.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TNX SIM DEBUG] ================ QXDK FUNCCALL ================\n"
            "[TNX SIM DEBUG] instruction addr    : 0xabc0\n"
            "[TNX SIM DEBUG] instruction num     : 12\n"
            "[TNX SIM DEBUG] interrupt num       : 7\n"
            "[TNX SIM DEBUG] dyn_base_addr0      : 0x10\n"
            "[TNX SIM DEBUG] dyn_base_addr1      : 0x0\n"
            "[TNX SIM DEBUG] dyn_base_addr2      : 0x0\n"
            "[TNX SIM DEBUG] dyn_base_addr3      : 0x0\n"
            "[TNX SIM DEBUG] dyn_base_addr4      : 0x0\n"
            "[TNX SIM DEBUG] dyn_base_addr5      : 0xf5\n"
            "[TNX SIM DEBUG] resizer mode:\n"
            "[TNX SIM DEBUG]   y_address         : 0x2000\n"
            "[TNX SIM DEBUG]   uv_address        : 0x0\n"
            "[TNX SIM DEBUG]   y_top             : -4\n"
            "[TNX SIM DEBUG]   y_bottom          : 0\n"
            "[TNX SIM DEBUG]   y_left            : 0\n"
            "[TNX SIM DEBUG]   y_right           : 0\n"
            "[TNX SIM DEBUG]   y_height          : 100\n"
            "[TNX SIM DEBUG]   y_width           : 1\n"
            "[TNX SIM DEBUG]   dest_y_height     : 16\n"
            "[TNX SIM DEBUG]   dest_y_width      : 32\n"
            "[TNX SIM DEBUG] ===============================================\n");
}

TEST(HostEntryTest, ResizeParameters) {
  std::vector<uint8_t> y(64 * 64);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i % 251);
  std::vector<uint8_t> out(2 * 40 * 40, 0xEE);
  const auto resize = [&](uint32_t dw, uint32_t dh, uint32_t march = kMarchQ7) {
    return qxrtSimResizeYUV420(out.data(), y.data(), nullptr, 64, 64, 64, 0, 0, 64, 64, dw, dh, march, 1, 0);
  };
  // Too few pixels, ratios of 0.25 and 0.5, no UV without the Y-only flag, a march without the resizer.
  EXPECT_EQ(resize(4, 4), 38);
  EXPECT_EQ(resize(16, 16), 38);
  EXPECT_EQ(resize(32, 32), 38);
  EXPECT_EQ(qxrtSimResizeYUV420(out.data(), y.data(), nullptr, 64, 64, 64, 0, 0, 64, 64, 40, 40, kMarchQ7, 0, 0), 38);
  EXPECT_EQ(resize(40, 40, 0x3F3F3F), 11);
  EXPECT_EQ(out[0], 0xEE);
  // 26 x 709 = 18434 pixels are too many for the resizer.
  EXPECT_EQ(qxrtSimResizeYUV420(out.data(), y.data(), nullptr, 64, 64, 64, 0, 0, 26, 710, 26, 709, kMarchQ7, 1, 0), 38);
  // 128 x 144 = 18432 pixels pass.
  std::vector<uint8_t> big(144 * 128, 5);
  std::vector<uint8_t> big_out(128 * 144);
  EXPECT_EQ(
      qxrtSimResizeYUV420(big_out.data(), big.data(), nullptr, 144, 128, 128, 0, 0, 128, 144, 128, 144, kMarchQ7, 1, 0),
      0);
  EXPECT_EQ(big_out.back(), 5);
  // Y only: 40 x 40 bytes, nothing after them; the corner pixel is the image's.
  EXPECT_EQ(resize(40, 40), 0);
  EXPECT_EQ(out[0], y[0]);
  EXPECT_EQ(out[40 * 40], 0xEE);
}

}  // namespace
}  // namespace qxdk
