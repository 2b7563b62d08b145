// The words of the second-generation instructions, built from the field table, and the table's
// checks: in every class the fields follow their set bits, fit their word and do not overlap.
#include "isa/v31/v31_binst.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace qxdk::isa {
namespace {

enum class FieldKind { kUnsigned, kSigned, kEnumeration };

/// Where a field lies in its word and the codes it may hold.
struct FieldSpan {
  uint32_t bit;  ///< its set bit
  uint32_t first;
  uint32_t width;
  int64_t least;
  int64_t largest;
  FieldKind kind = FieldKind::kUnsigned;
};

constexpr uint64_t Mask(uint32_t width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

/// The bits of `value` that the word holds, at their place.
template <typename T>
constexpr uint64_t Place(T value, uint32_t first, uint32_t width) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(value)) & Mask(width)) << first;
}

constexpr uint32_t kGoBit = 11;
// The parts of bits 0-10 that a field may take: the module nibble, then the operation code's
// low two bits (sub-kernel index) and the tensor selector above them.
constexpr uint64_t kVariableLowBits = 0xFF;

template <size_t N>
constexpr uint64_t FieldBits(const FieldSpan (&fields)[N]) {
  uint64_t bits = 0;
  for (const FieldSpan& f : fields) bits |= Mask(f.width) << f.first;
  return bits;
}

/// Bits 0-10 of the opcode where no field stands.
template <size_t N>
constexpr uint64_t ConstantBits(uint32_t opcode, const FieldSpan (&fields)[N]) {
  return uint64_t{opcode} & Mask(kGoBit) & ~FieldBits(fields);
}

template <size_t N>
constexpr bool FieldsAreSound(uint32_t count, const FieldSpan (&fields)[N]) {
  if (N != count || count > 32) return false;
  uint64_t taken = uint64_t{1} << kGoBit;
  for (size_t i = 0; i < N; ++i) {
    const FieldSpan& f = fields[i];
    if (f.bit != i || f.width == 0 || f.width > 32 || f.first + f.width > 64) return false;
    const uint64_t bits = Mask(f.width) << f.first;
    if ((bits & taken) != 0) return false;
    if (f.first < kGoBit && (bits & ~kVariableLowBits) != 0) return false;
    taken |= bits;
    if (f.kind == FieldKind::kSigned) {
      const int64_t half = int64_t{1} << (f.width - 1);
      if (f.least < -half || f.largest > half - 1 || f.least > f.largest) return false;
      continue;
    }
    if (f.least != 0 || f.largest < 0 || static_cast<uint64_t>(f.largest) > Mask(f.width)) return false;
    // An enumeration refuses exactly the codes its bits cannot hold.
    if (f.kind == FieldKind::kEnumeration && static_cast<uint64_t>(f.largest) != Mask(f.width)) return false;
  }
  return true;
}

/// The word, little-endian, at `out`.
inline void StoreWord(uint8_t* out, uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(out, &word, sizeof(word));
}

// ---- The fields of every class, checked ----
#define QXDK_V31_CLASS(cls, opcode, count) constexpr FieldSpan k##cls##Fields[] = {
#define QXDK_V31_END(cls, extra)                                       \
  }                                                                    \
  ;                                                                    \
  static_assert(FieldsAreSound(cls::kFieldCount, k##cls##Fields), #cls \
                ": fields out of order, outside or "                   \
                "overlapping");
#define QXDK_V31_UINT(bit, Name, name, first, width, max) {bit, first, width, 0, max},
#define QXDK_V31_WORD(bit, Name, name, first) {bit, first, 32, 0, 0xFFFFFFFF},
#define QXDK_V31_SINT(bit, Name, name, first, width, min, max) {bit, first, width, min, max, FieldKind::kSigned},
#define QXDK_V31_SWORD(bit, Name, name, first) {bit, first, 32, -2147483648LL, 2147483647, FieldKind::kSigned},
#define QXDK_V31_BOOL(bit, Name, name, first, width) {bit, first, width, 0, 1},
#define QXDK_V31_ENUM(bit, Name, name, type, first, width, max, initial) \
  {bit, first, width, 0, max, FieldKind::kEnumeration},
#include "isa/v31/v31_binst_fields.def"

}  // namespace

// ---- Encode ----
#define QXDK_V31_CLASS(cls, opcode, count)                                    \
  uint64_t cls::EncodeWord() const { return Word(); }                         \
  void cls::Encode(uint8_t* out) const { StoreWord(out, Word()); }            \
  inline uint64_t cls::Word() const {                                         \
    constexpr uint64_t kConstantBits = ConstantBits(kOpcode, k##cls##Fields); \
    return kConstantBits | (uint64_t{GetGo()} << kGoBit)
#define QXDK_V31_END(cls, extra) \
  ;                              \
  }
#define QXDK_V31_UINT(bit, Name, name, first, width, max) | Place(name##_, first, width)
#define QXDK_V31_WORD(bit, Name, name, first) | Place(name##_, first, 32)
#define QXDK_V31_SINT(bit, Name, name, first, width, min, max) | Place(name##_, first, width)
#define QXDK_V31_SWORD(bit, Name, name, first) | Place(name##_, first, 32)
#define QXDK_V31_BOOL(bit, Name, name, first, width) | Place(name##_, first, width)
#define QXDK_V31_ENUM(bit, Name, name, type, first, width, max, initial) | Place(name##_, first, width)
#include "isa/v31/v31_binst_fields.def"

uint32_t V31BInst::GetInstKind() const {
  const auto module = static_cast<module_selector_t>(GetModuleId());
  if (module == module_selector_t::CHECK) return 4;
  if (!go_) return 3;
  switch (module) {
    case module_selector_t::CONV_A:
    case module_selector_t::CONV_B:
    case module_selector_t::CONV_AB:
      return 9;
    case module_selector_t::ELTWISE:
      return 12;
    case module_selector_t::TRANSFORM:
      return 15;
    case module_selector_t::DSU:
      return 16;
    case module_selector_t::LOAD:
      return 6;
    case module_selector_t::STORE:
      return 5;
    default:
      return 3;
  }
}

std::string JoinDims(const std::vector<uint32_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += 'x';
    text += std::to_string(values[i]);
  }
  return text;
}

}  // namespace qxdk::isa
