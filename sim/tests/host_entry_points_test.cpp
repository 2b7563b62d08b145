// The host library's direct entries: the unknown march, descriptors the simulator cannot address,
// the print of a first-generation descriptor, and the resize parameter rules with a Y-only resize.
#include "sim/host_entry_points.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "march/interface/march_code.h"

namespace qxdk {
namespace {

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
