// Funccall, the descriptor of one function call of a core, and V31Funccall, the second
// generation's: eighteen 32-bit fields with their set bits and the 64-byte record they encode to.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "isa/v31_instruction_record.h"

namespace qxdk::isa {

/// A run of consecutive instruction words in device memory together with the register values the
/// instructions read by number. The back end fills it and checks AllFieldsAreSet before encoding.
class Funccall {
 public:
  virtual ~Funccall();
  virtual std::string GetName() const = 0;
  virtual uint32_t GetEncodedSize() const = 0;
  /// Writes the GetEncodedSize() bytes of the record at `out` (the set bits are not consulted).
  virtual void Encode(uint8_t* out) const = 0;
  virtual bool AllFieldsAreSet() const = 0;
  /// An independent copy with the same fields and set bits.
  virtual std::shared_ptr<Funccall> Clone() const = 0;
  virtual uint32_t GetInstructionAddr() const = 0;
  virtual void SetInstructionAddr(uint32_t value) = 0;
  virtual uint32_t GetInstructionNum() const = 0;
  virtual void SetInstructionNum(uint32_t value) = 0;
};

/// The second-generation function call. Record words 0-2: instruction address, instruction count,
/// the third word; word 3: the snapshot start index in bits 0-29, the two flags in bits 30 and 31;
/// words 4-15: registers 0 to 11.
class V31Funccall final : public Funccall {
 public:
  static constexpr uint32_t kRegisterCount = 12;
  static constexpr uint32_t kLargestSnapshotIndex = (uint32_t{1} << 30) - 1;
  /// The set bits of the fields, in declaration order; register i has bit kRegister0 + i.
  enum Field : uint32_t {
    kInstructionAddr = 0,
    kInstructionNum = 1,
    kFunccallWord2 = 2,
    kSnapshotStartInstIndex = 3,
    kFunccallFlag30 = 4,
    kFunccallFlag31 = 5,
    kRegister0 = 6,
    kFieldCount = kRegister0 + kRegisterCount,
  };

  /// The descriptor a record holds, every field marked set.
  static V31Funccall Decode(const uint8_t* record);
  static V31Funccall Decode(const V31InstructionRecord& record) { return Decode(record.bytes.data()); }

  std::string GetName() const override { return "a"; }
  uint32_t GetEncodedSize() const override { return V31InstructionRecord::kBytes; }
  void Encode(uint8_t* out) const override;
  V31InstructionRecord EncodeRecord() const;
  /// True when all eighteen fields are set.
  bool AllFieldsAreSet() const override { return set_bits_ == (uint32_t{1} << kFieldCount) - 1; }
  std::shared_ptr<Funccall> Clone() const override { return std::make_shared<V31Funccall>(*this); }
  bool IsFieldSet(uint32_t field) const { return field < kFieldCount && ((set_bits_ >> field) & 1u) != 0; }

  uint32_t GetInstructionAddr() const override { return instruction_addr_; }
  void SetInstructionAddr(uint32_t value) override;
  uint32_t GetInstructionNum() const override { return instruction_num_; }
  void SetInstructionNum(uint32_t value) override;
  uint32_t GetFunccallWord2() const { return funccall_word2_; }
  void SetFunccallWord2(uint32_t value);
  /// The instruction before which a snapshot may be taken; at most kLargestSnapshotIndex.
  uint32_t GetSnapshotStartInstIndex() const { return snapshot_start_inst_index_; }
  void SetSnapshotStartInstIndex(uint32_t v);
  /// 0 or 1 each.
  uint32_t GetFunccallFlag30() const { return funccall_flag_30_; }
  void SetFunccallFlag30(uint32_t v);
  uint32_t GetFunccallFlag31() const { return funccall_flag_31_; }
  void SetFunccallFlag31(uint32_t v);
  /// Function-call register `index` (0 to 11).
  uint32_t GetRegister(uint32_t index) const;
  void SetRegister(uint32_t index, uint32_t value);

 private:
  void Mark(uint32_t field) { set_bits_ |= uint32_t{1} << field; }

  uint32_t instruction_addr_ = 0;
  uint32_t instruction_num_ = 0;
  uint32_t funccall_word2_ = 0;
  uint32_t snapshot_start_inst_index_ = 0;
  uint32_t funccall_flag_30_ = 0;
  uint32_t funccall_flag_31_ = 0;
  std::array<uint32_t, kRegisterCount> registers_{};
  uint32_t set_bits_ = 0;
};

}  // namespace qxdk::isa
