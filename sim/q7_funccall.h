// Q7Funccall and Q7AFunccall, the first generation's function calls: the six address registers,
// the instruction block and the hardware resizer's parameters, with the 64-byte record they
// encode to and decode from.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "isa/v31/v31_funccall.h"

namespace qxdk {

/// The first-generation function call ("Q7 "). Every field is kept as 32 bits (the four region
/// bounds as signed values); the record keeps only the widths its layout gives them.
class Q7Funccall : public isa::Funccall {
 public:
  /// The fields in declaration order; field i has set bit i.
  enum Field : uint32_t {
    kRegister5 = 0,
    kRegister4,
    kNearestPadding,
    kUvEnable,
    kResizerDisable,
    kReservedBit3,
    kReservedBit4,
    kDestHeightM1,
    kDestWidthM1,
    kStepH,
    kStepW,
    kRoiBottom,
    kRoiRight,
    kRoiTop,
    kRoiLeft,
    kResizerImgStride,
    kResizerImgHeightM1,
    kResizerImgWidthM1,
    kReservedWord,
    kUvAddress,
    kYAddress,
    kInstructionNum,
    kRegister3,
    kRegister2,
    kRegister1,
    kRegister0,
    kInstructionAddress,
    kFieldCount,
    // Bit 4 of the flag byte, set from the function-call record's byte 112: the call's detection
    // post-process blocks need a load earlier in the call.
    kPostProcessNeedsLoad = kReservedBit4,
  };
  static constexpr uint32_t kEncodedBytes = 64;

  /// The record at `record` (64 bytes), every field marked set.
  static Q7Funccall Decode(const uint8_t* record);

  std::string GetName() const override { return "a"; }
  uint32_t GetEncodedSize() const override { return kEncodedBytes; }
  /// Clears the 64 bytes, then writes every field at its place and width.
  void Encode(uint8_t* out) const override;
  bool AllFieldsAreSet() const override { return set_bits_ == (uint32_t{1} << kFieldCount) - 1; }
  std::shared_ptr<isa::Funccall> Clone() const override { return std::make_shared<Q7Funccall>(*this); }
  uint32_t GetInstructionAddr() const override { return Get(kInstructionAddress); }
  void SetInstructionAddr(uint32_t value) override { Set(kInstructionAddress, value); }
  uint32_t GetInstructionNum() const override { return Get(kInstructionNum); }
  void SetInstructionNum(uint32_t value) override { Set(kInstructionNum, value); }

  uint32_t Get(Field field) const { return fields_.at(field); }
  /// The four region bounds, signed.
  int32_t GetSigned(Field field) const { return static_cast<int32_t>(Get(field)); }
  void Set(Field field, uint32_t value);
  void SetSigned(Field field, int32_t value) { Set(field, static_cast<uint32_t>(value)); }
  bool IsFieldSet(Field field) const { return field < kFieldCount && ((set_bits_ >> field) & 1u) != 0; }
  /// Address register `index` (0 to 5).
  uint32_t GetRegister(uint32_t index) const;

 protected:
  /// Copies every field and set bit of `decoded` into this object.
  void Assign(const Q7Funccall& decoded) {
    fields_ = decoded.fields_;
    set_bits_ = decoded.set_bits_;
  }

 private:
  std::array<uint32_t, kFieldCount> fields_{};
  uint32_t set_bits_ = 0;
};

/// The same call for "Q7A"; only Clone differs, which keeps the class.
class Q7AFunccall final : public Q7Funccall {
 public:
  static Q7AFunccall Decode(const uint8_t* record);
  std::shared_ptr<isa::Funccall> Clone() const override { return std::make_shared<Q7AFunccall>(*this); }
};

}  // namespace qxdk
