// The 64-byte device descriptors of one function call, as the emulated driver writes them into
// simulated device memory and the simulator reads them back, one layout per generation, and the
// register types of the second generation. Little-endian; addresses are 32-bit physical ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxdk {

/// The first generation's descriptor. Outside the resizer mode only `flags` (bit 2 set), the
/// register words, the instruction length, the interrupt number and the instruction address are
/// set; every other byte is 0.
struct Q7DeviceFunccall {
  uint32_t register5;
  uint32_t register4;
  /// Bit 0 nearest padding, bit 1 UV address present, bit 2 no resizer, bit 4 descriptor flag.
  uint8_t flags;
  uint8_t zero;  ///< always 0
  uint8_t destination_height_minus1;
  uint8_t destination_width_minus1;
  uint16_t step_h;
  uint16_t step_w;
  int16_t region_bottom;
  int16_t region_right;
  int16_t region_top;
  int16_t region_left;
  uint16_t image_stride;
  uint16_t image_height_minus1;
  uint16_t image_width_minus1;
  uint16_t interrupt_number;  ///< its low 16 bits
  uint32_t uv_start;
  uint32_t y_start;
  uint32_t instruction_length;
  uint32_t register3;
  uint32_t register2;
  uint32_t register1;
  uint32_t register0;
  uint32_t instruction_address;
};

inline constexpr uint8_t kQ7DescriptorNearestPadding = 0x01;
inline constexpr uint8_t kQ7DescriptorUvPresent = 0x02;
inline constexpr uint8_t kQ7DescriptorNoResizer = 0x04;
inline constexpr uint8_t kQ7DescriptorFlag = 0x10;

/// The second generation's descriptor.
struct V31DeviceFunccall {
  static constexpr uint32_t kRegisterCount = 12;
  /// The largest snapshot instruction index the 30 low bits of `snapshot_and_perf` hold.
  static constexpr uint32_t kLargestSnapshotIndex = 0x3FFFFFFF;
  static constexpr uint32_t kPerfEndBit = uint32_t{1} << 30;
  static constexpr uint32_t kPerfEnabledBit = uint32_t{1} << 31;

  uint32_t instruction_address;
  uint32_t instruction_length;
  uint32_t interrupt_number;
  /// Bits 0-29 the snapshot instruction index, bit 30 perf end, bit 31 perf enabled.
  uint32_t snapshot_and_perf;
  uint32_t registers[kRegisterCount];
};

static_assert(sizeof(Q7DeviceFunccall) == 64);
static_assert(offsetof(Q7DeviceFunccall, register4) == 4);
static_assert(offsetof(Q7DeviceFunccall, flags) == 8);
static_assert(offsetof(Q7DeviceFunccall, destination_height_minus1) == 10);
static_assert(offsetof(Q7DeviceFunccall, step_h) == 12);
static_assert(offsetof(Q7DeviceFunccall, region_bottom) == 16);
static_assert(offsetof(Q7DeviceFunccall, region_left) == 22);
static_assert(offsetof(Q7DeviceFunccall, image_stride) == 24);
static_assert(offsetof(Q7DeviceFunccall, interrupt_number) == 30);
static_assert(offsetof(Q7DeviceFunccall, uv_start) == 32);
static_assert(offsetof(Q7DeviceFunccall, y_start) == 36);
static_assert(offsetof(Q7DeviceFunccall, instruction_length) == 40);
static_assert(offsetof(Q7DeviceFunccall, register3) == 44);
static_assert(offsetof(Q7DeviceFunccall, register0) == 56);
static_assert(offsetof(Q7DeviceFunccall, instruction_address) == 60);
static_assert(sizeof(V31DeviceFunccall) == 64);
static_assert(offsetof(V31DeviceFunccall, snapshot_and_perf) == 12);
static_assert(offsetof(V31DeviceFunccall, registers) == 16);

/// What a second-generation register holds, as the function-call record gives it per register.
enum class V31RegisterType : int32_t {
  kUnused = 255,        ///< word 0
  kAddress = 256,       ///< the physical address of the register's host address
  kHeapRelative = 257,  ///< the physical heap base of the record's core plus the low 32 bits
  kNotImplemented = 258,
  kPlainValue = 259,  ///< the low 32 bits
};

/// The outcome of encoding one register word.
enum class RegisterWordStatus { kDone, kNotImplemented };

/// The descriptor word of a second-generation register of `type` holding `value`, with the
/// physical address function `phys` (tnx_mem_phyaddr on the host) and the host address of the
/// heap base of the record's core. Type 258 writes the runtime's three-line trace of status 51
/// (qxrtErrorFunctionNotImplemented) and gives kNotImplemented; any other unknown type is the user
/// error "Invalid register type <type>" (status 2).
RegisterWordStatus EncodeV31RegisterWord(int32_t type, uint64_t value, uint64_t heap_base, uint64_t (*phys)(uint64_t),
                                         uint32_t* word);

}  // namespace qxdk
