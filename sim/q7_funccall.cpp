// The 64-byte record of a first-generation function call, both ways.
#include "sim/q7_funccall.h"

#include <cstring>

#include "common/report.h"

namespace qxdk {
namespace {

// Assembled byte by byte, least significant first, so neither host byte order nor alignment
// matters: 78 56 34 12 gives 0x12345678.
uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t Load16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// The low 13 bits as a two's-complement value.
uint32_t SignExtend13(uint32_t v) {
  // Bit 12 is the sign: 0x0FFF stays 4095, 0x1000 becomes -4096 and 0x1FFF becomes -1.
  v &= 0x1FFF;
  return (v & 0x1000) != 0 ? (v | 0xFFFFE000u) : v;
}

// The 32-bit words of the record: offset and field.
struct WordPlace {
  uint32_t offset;
  Q7Funccall::Field field;
};
// Together with the flag byte at 8, the two size bytes at 10 and 11 and kHalves, this table covers
// the record except byte 9, which Decode ignores and Encode leaves 0.
constexpr WordPlace kWords[] = {
    {0, Q7Funccall::kRegister5},           {4, Q7Funccall::kRegister4},       {32, Q7Funccall::kUvAddress},
    {36, Q7Funccall::kYAddress},           {40, Q7Funccall::kInstructionNum}, {44, Q7Funccall::kRegister3},
    {48, Q7Funccall::kRegister2},          {52, Q7Funccall::kRegister1},      {56, Q7Funccall::kRegister0},
    {60, Q7Funccall::kInstructionAddress},
};
// The 16-bit fields and the bits they keep (the region bounds are also sign-extended).
struct HalfPlace {
  uint32_t offset;
  Q7Funccall::Field field;
  uint32_t mask;
};
constexpr HalfPlace kHalves[] = {
    {12, Q7Funccall::kStepH, 0x1FF},
    {14, Q7Funccall::kStepW, 0x1FF},
    {16, Q7Funccall::kRoiBottom, 0x1FFF},
    {18, Q7Funccall::kRoiRight, 0x1FFF},
    {20, Q7Funccall::kRoiTop, 0x1FFF},
    {22, Q7Funccall::kRoiLeft, 0x1FFF},
    {24, Q7Funccall::kResizerImgStride, 0x1FFF},
    {26, Q7Funccall::kResizerImgHeightM1, 0xFFF},
    {28, Q7Funccall::kResizerImgWidthM1, 0xFFF},
    {30, Q7Funccall::kReservedWord, 0xFFFF},
};
// The position in this list is the bit number in byte 8, so the order is part of the record's
// format.
constexpr Q7Funccall::Field kFlagFields[] = {Q7Funccall::kNearestPadding, Q7Funccall::kUvEnable,
                                             Q7Funccall::kResizerDisable, Q7Funccall::kReservedBit3,
                                             Q7Funccall::kReservedBit4};

bool IsRegionBound(Q7Funccall::Field field) {
  return field == Q7Funccall::kRoiBottom || field == Q7Funccall::kRoiRight || field == Q7Funccall::kRoiTop ||
         field == Q7Funccall::kRoiLeft;
}

}  // namespace

void Q7Funccall::Set(Field field, uint32_t value) {
  // Keeps kFieldCount itself out of the array; the highest field is 26, so the shift below stays
  // inside 32 bits.
  QXDK_CHECK(field < kFieldCount, "");
  fields_[field] = value;
  set_bits_ |= uint32_t{1} << field;
}

uint32_t Q7Funccall::GetRegister(uint32_t index) const {
  static constexpr Field kRegisters[] = {kRegister0, kRegister1, kRegister2, kRegister3, kRegister4, kRegister5};
  QXDK_ASSERT(index < 6);
  return Get(kRegisters[index]);
}

// The 10 words, 5 flags, 2 size bytes and 10 halves are the 27 fields, so AllFieldsAreSet holds
// for the result. A field added to the enum needs a place here and in Encode.
Q7Funccall Q7Funccall::Decode(const uint8_t* record) {
  Q7Funccall call;
  for (const WordPlace& place : kWords) call.Set(place.field, Load32(record + place.offset));
  for (uint32_t bit = 0; bit < 5; ++bit) call.Set(kFlagFields[bit], (record[8] >> bit) & 1u);
  call.Set(kDestHeightM1, record[10]);
  call.Set(kDestWidthM1, record[11]);
  for (const HalfPlace& place : kHalves) {
    const uint32_t value = Load16(record + place.offset) & place.mask;
    call.Set(place.field, IsRegionBound(place.field) ? SignExtend13(value) : value);
  }
  return call;
}

void Q7Funccall::Encode(uint8_t* out) const {
  std::memset(out, 0, kEncodedBytes);
  for (const WordPlace& place : kWords) Store32(out + place.offset, Get(place.field));
  uint8_t flags = 0;
  for (uint32_t bit = 0; bit < 5; ++bit) flags |= static_cast<uint8_t>((Get(kFlagFields[bit]) & 1u) << bit);
  out[8] = flags;
  // Just the low 8 bits are kept, so 255 is the largest value that survives a round trip.
  out[10] = static_cast<uint8_t>(Get(kDestHeightM1));
  out[11] = static_cast<uint8_t>(Get(kDestWidthM1));
  for (const HalfPlace& place : kHalves) {
    // A bound of -1 is held as 0xFFFFFFFF; the mask reduces it to 0x1FFF, which Decode extends
    // back to -1.
    const uint32_t value = Get(place.field);
    Store16(out + place.offset, IsRegionBound(place.field) ? (value & 0x1FFF) : value);
  }
}

Q7AFunccall Q7AFunccall::Decode(const uint8_t* record) {
  Q7AFunccall call;
  // The base Decode returns a plain Q7Funccall, so its fields and set bits are copied into the
  // derived object, whose Clone keeps the class.
  call.Assign(Q7Funccall::Decode(record));
  return call;
}

}  // namespace qxdk
