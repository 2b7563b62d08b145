// The first-generation hardware instructions of both chips: the first chip's Q7* classes
// (march "Q7 ") and the second revision's Q7A* classes ("Q7A"), 21 kinds each, generated from
// their field tables (isa/q7/q7_fields.def) with checked setters, getters and the 8-byte word.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/report.h"
#include "isa/binst.h"

namespace qxdk::isa {

/// One field of a first-generation instruction word: `width` bits from `first_bit` up. `line` is
/// what the field's overflow report names (the line of its row in the field table).
struct Q7Field {
  uint8_t index;
  uint8_t first_bit;
  uint8_t width;
  uint16_t line;
  const char* name;

  /// The largest value the field holds: 2^width - 1.
  constexpr uint32_t Max() const { return width >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << width) - 1; }
};

/// The opcodes of the 21 kinds, the same in both families; bits 58-63 of the word.
enum class Q7Opcode : uint32_t {
#define QXDK_Q7_KIND(kind, opcode, name, unit) k##kind = opcode,
#include "isa/q7/q7_kinds.def"
};

/// The first bit of the opcode in the word; the fields lie below it.
inline constexpr uint32_t kQ7OpcodeShift = 58;

/// The fields of a Check (both chips), by the unit each one waits for: a field set to 1 holds
/// the stream until that unit's last instruction is done. The order is the word's, bit 47 up.
namespace q7_check {
inline constexpr size_t kPostProcessStage2 = 0;
inline constexpr size_t kPostProcessStage1 = 1;
inline constexpr size_t kRoiResize = 2;
inline constexpr size_t kPooling = 3;
inline constexpr size_t kConv = 4;
inline constexpr size_t kFetchRoi = 5;
inline constexpr size_t kReorder = 6;
inline constexpr size_t kStore = 7;
inline constexpr size_t kLoadPyramid = 8;
inline constexpr size_t kLoad = 9;
inline constexpr size_t kFieldCount = 10;
}  // namespace q7_check

/// A first-generation instruction of either chip, with its fields by position for the code that
/// walks any class (decoding, printing, the hardware model).
class Q7FamilyBInst : public BInst {
 public:
  /// True for the second revision's ("Q7A") classes.
  virtual bool IsSecondRevision() const = 0;
  /// The class's fields in encoding order; field k has set bit k.
  virtual std::span<const Q7Field> GetFields() const = 0;
  /// Field `index`'s value; an index past the class's fields is an internal error.
  virtual uint32_t GetFieldValue(size_t index) const = 0;
  /// Sets field `index` with the same check as its named setter.
  virtual void SetFieldValue(size_t index, uint32_t value) = 0;
  /// The 64-bit word that Encode writes little-endian.
  virtual uint64_t EncodeWord() const = 0;
};

/// The first chip's family.
class Q7BInst : public Q7FamilyBInst {
 public:
  bool IsSecondRevision() const final { return false; }
};

/// The second revision's family.
class Q7ABInst : public Q7FamilyBInst {
 public:
  bool IsSecondRevision() const final { return true; }
};

namespace q7_detail {

/// The unit (BInst::GetInstKind) of an opcode's kind; 0 for an opcode without a kind.
constexpr uint32_t UnitOf(uint32_t opcode) {
  switch (opcode) {
#define QXDK_Q7_KIND(kind, opcode, name, unit) \
  case opcode:                                 \
    return unit;
#include "isa/q7/q7_kinds.def"
  }
  return 0;
}

/// The format name of an opcode's kind; null for an opcode without a kind.
constexpr const char* NameOf(uint32_t opcode) {
  switch (opcode) {
#define QXDK_Q7_KIND(kind, opcode, name, unit) \
  case opcode:                                 \
    return name;
#include "isa/q7/q7_kinds.def"
  }
  return nullptr;
}

/// A field table is its fields in order, each of 1 to 32 bits below the opcode and above the
/// one before it, then one empty row.
template <size_t N>
constexpr bool IsWellFormedTable(const Q7Field (&table)[N]) {
  uint32_t next_free_bit = 0;
  for (size_t i = 0; i + 1 < N; ++i) {
    const Q7Field& f = table[i];
    if (f.index != i || f.width < 1 || f.width > 32 || f.first_bit < next_free_bit) return false;
    next_free_bit = uint32_t{f.first_bit} + f.width;
    if (next_free_bit > kQ7OpcodeShift) return false;
  }
  return N <= 16 && table[N - 1].name == nullptr;
}

/// Reports a field index past a class's fields (an internal error).
[[noreturn]] void FailFieldIndex(const char* class_name, size_t index, size_t count);

inline void StoreWord(uint64_t word, uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &word, sizeof(word));
  } else {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
  }
}

inline uint64_t LoadWord(const uint8_t* in) {
  uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, in, sizeof(word));
  } else {
    for (int i = 0; i < 8; ++i) word |= uint64_t{in[i]} << (8 * i);
  }
  return word;
}

}  // namespace q7_detail

/// The operations every class shares, from its family, opcode and field table. The classes add
/// one named setter and getter per field.
template <typename Derived, typename Family, uint32_t kOpcodeValue, const auto& kTable>
class Q7Inst : public Family {
 public:
  static constexpr uint32_t kOpcode = kOpcodeValue;
  /// The table ends with an empty row.
  static constexpr size_t kFieldCount = std::size(kTable) - 1;
  static_assert(q7_detail::IsWellFormedTable(kTable), "fields in order, inside bits 0-57, without overlap");
  static_assert(q7_detail::NameOf(kOpcodeValue) != nullptr, "an opcode of the kind table");

  uint32_t GetInstKind() const final { return q7_detail::UnitOf(kOpcode); }
  uint32_t GetOpcode() const final { return kOpcode; }
  std::string GetName() const final { return q7_detail::NameOf(kOpcode); }
  uint32_t GetEncodedSize() const final { return 8; }
  void Encode(uint8_t* out) const final { q7_detail::StoreWord(EncodeWord(), out); }
  bool AllFieldsAreSet() const final { return set_bits_ == kAllSet; }
  std::shared_ptr<BInst> Clone() const final { return std::make_shared<Derived>(static_cast<const Derived&>(*this)); }

  std::span<const Q7Field> GetFields() const final { return std::span<const Q7Field>(kTable, kFieldCount); }
  uint32_t GetFieldValue(size_t index) const final {
    if (index >= kFieldCount) q7_detail::FailFieldIndex(Derived::kClassName, index, kFieldCount);
    return fields_[index];
  }
  void SetFieldValue(size_t index, uint32_t value) final {
    if (index >= kFieldCount) q7_detail::FailFieldIndex(Derived::kClassName, index, kFieldCount);
    const Q7Field& f = kTable[index];
    if (value > f.Max()) AbortOnFieldOverflow(f.line, value);
    fields_[index] = value;
    set_bits_ = static_cast<uint16_t>(set_bits_ | (1u << index));
  }

  /// Every field value at its first bit, the opcode in bits 58-63; the set bits are not read (a
  /// field never set is zero).
  uint64_t EncodeWord() const final {
    return [this]<size_t... kI>(std::index_sequence<kI...>) {
      return ((uint64_t{fields_[kI]} << kTable[kI].first_bit) | ... | (uint64_t{kOpcode} << kQ7OpcodeShift));
    }
    (std::make_index_sequence<kFieldCount>());
  }

  /// Takes every field from `word` and marks it set; bits outside the fields are ignored.
  void DecodeWord(uint64_t word) {
    [&]<size_t... kI>(std::index_sequence<kI...>) {
      ((fields_[kI] = static_cast<uint32_t>((word >> kTable[kI].first_bit) & kTable[kI].Max())), ...);
    }
    (std::make_index_sequence<kFieldCount>());
    set_bits_ = kAllSet;
  }

 protected:
  template <size_t kIndex>
  void SetField(uint32_t value) {
    constexpr Q7Field kField = kTable[kIndex];
    if constexpr (kField.width < 32) {
      if (value > kField.Max()) AbortOnFieldOverflow(kField.line, value);
    }
    fields_[kIndex] = value;
    set_bits_ = static_cast<uint16_t>(set_bits_ | (1u << kIndex));
  }
  template <size_t kIndex>
  uint32_t GetField() const {
    return fields_[kIndex];
  }

 private:
  static constexpr uint16_t kAllSet = static_cast<uint16_t>((1u << kFieldCount) - 1);

  std::array<uint32_t, kFieldCount> fields_{};
  uint16_t set_bits_ = 0;
};

// The field tables, one array per class.
#define QXDK_Q7_CLASS(family, kind) inline constexpr Q7Field k##family##kind##Fields[] = {
#define QXDK_Q7_FIELD(index, first_bit, width, name, setter, getter) {index, first_bit, width, __LINE__, #name},
#define QXDK_Q7_END()     \
  { 0, 0, 0, 0, nullptr } \
  }                       \
  ;
#include "isa/q7/q7_fields.def"

// The 42 classes: Q7Nop ... Q7PostProcess and Q7ANop ... Q7APostProcess. Each has the default
// and the copy constructor (the copy keeps every base value but the self pointer, which its new
// owner sets) and one Set<Field>/Get<Field> pair per field; a setter given a value wider than its
// field ends the process with the overflow report of that field's line.
#define QXDK_Q7_CLASS(family, kind)                                                                               \
  class family##kind final : public Q7Inst<family##kind, family##BInst, static_cast<uint32_t>(Q7Opcode::k##kind), \
                                           k##family##kind##Fields> {                                             \
   public:                                                                                                        \
    static constexpr const char* kClassName = #family #kind;
#define QXDK_Q7_FIELD(index, first_bit, width, name, setter, getter) \
  void Set##setter(uint32_t value) { SetField<index>(value); }       \
  uint32_t Get##getter() const { return GetField<index>(); }
#define QXDK_Q7_END() \
  }                   \
  ;
#include "isa/q7/q7_fields.def"

/// `inst` as the class `T` when it is one, else null.
template <typename T>
const T* AsQ7(const BInst* inst) {
  return dynamic_cast<const T*>(inst);
}
template <typename T>
T* AsQ7(BInst* inst) {
  return dynamic_cast<T*>(inst);
}

/// A new SetDdrAddr of the first chip copied from `source`, for the caller to set its byte count
/// and address; `source` must be a Q7SetDdrAddr (an internal error otherwise).
std::shared_ptr<Q7SetDdrAddr> MakeQ7SetDdrAddr(const BInst& source);

}  // namespace qxdk::isa
