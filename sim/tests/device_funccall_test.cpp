// The device descriptors' register words of the second generation: every register type, the
// not-implemented type and an unknown one.
#include "sim/device_funccall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/child_process.h"

namespace qxdk {
namespace {

// Stands for tnx_mem_phyaddr: host addresses from 0x7f0000000000 map to physical 0x80000000 on.
uint64_t FakePhys(uint64_t address) { return address == 0 ? 0 : address - 0x7f0000000000u + 0x80000000u; }

TEST(DeviceFunccallTest, RegisterWordsByType) {
  struct Case {
    const char* name;
    int32_t type;
    uint64_t value;
    uint32_t want;
  };
  const uint64_t heap = 0x7f0000010000u;
  const Case kCases[] = {
      {"unused, whatever the register holds", 255, 0x7f0000001234u, 0},
      {"address", 256, 0x7f0000001234u, 0x80001234u},
      {"null address", 256, 0, 0},
      {"heap-relative, low 32 bits of the value", 257, 0xffffffff00000040u, 0x80010040u},
      {"plain value, low 32 bits", 259, 0x123456789au, 0x3456789au},
  };
  for (const auto& c : kCases) {
    uint32_t word = 0xdeadbeef;
    EXPECT_EQ(EncodeV31RegisterWord(c.type, c.value, heap, FakePhys, &word), RegisterWordStatus::kDone) << c.name;
    EXPECT_EQ(word, c.want) << c.name;
  }
}

TEST(DeviceFunccallTest, NotImplementedAndUnknownTypes) {
  ::testing::internal::CaptureStderr();
  uint32_t word = 7;
  EXPECT_EQ(EncodeV31RegisterWord(258, 1, 0, FakePhys, &word), RegisterWordStatus::kNotImplemented);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::MatchesRegex("qxrtErrorFunctionNotImplemented\nfile=[0-9a-f]{40}\n[0-9]+\n"));
  EXPECT_EQ(word, 7u);
  for (const int32_t type : {0, 254, 260, -1}) {
    EXPECT_EXIT(EncodeV31RegisterWord(type, 1, 0, FakePhys, &word), ::testing::ExitedWithCode(2),
                "^ERROR: Invalid register type " + std::to_string(type) + "\n$");
  }
}

TEST(DeviceFunccallTest, DescriptorFieldsSitWhereTheSimulatorReadsThem) {
  V31DeviceFunccall v31{};
  v31.registers[11] = 0x11223344u;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&v31);
  EXPECT_EQ(bytes[60], 0x44);
  EXPECT_EQ(bytes[63], 0x11);
  Q7DeviceFunccall q7{};
  q7.interrupt_number = 0x0abc;
  q7.flags = kQ7DescriptorNoResizer | kQ7DescriptorFlag;
  const auto* q7_bytes = reinterpret_cast<const uint8_t*>(&q7);
  EXPECT_EQ(q7_bytes[8], 0x14);
  EXPECT_EQ(q7_bytes[30], 0xbc);
  EXPECT_EQ(q7_bytes[31], 0x0a);
}

}  // namespace
}  // namespace qxdk
