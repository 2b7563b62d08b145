// The 64-byte record of a second-generation function call, both ways, and the checked setters of
// the fields that share its word 3.
#include "isa/v31/v31_funccall.h"

#include "common/report.h"

namespace qxdk::isa {
namespace {

// Converts a function call to its 64-byte record and back. Each setter stores its value and marks
// the field's set bit, which AllFieldsAreSet later tests; encoding ignores those bits and writes 0
// for an untouched field. Decoding goes through the same setters, so a decoded call counts as
// fully set. Words are assembled byte by byte, lowest byte first, which makes the record
// independent of the host's byte order.
constexpr uint32_t kFlag30Shift = 30;
constexpr uint32_t kFlag31Shift = 31;

uint32_t LoadWord(const uint8_t* record, size_t index) {
  const uint8_t* p = record + 4 * index;
  // Each byte is widened to unsigned first, so shifting the top one by 24 cannot overflow a signed
  // int.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreWord(uint8_t* record, size_t index, uint32_t word) {
  uint8_t* p = record + 4 * index;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(word >> (8 * i));
}

}  // namespace

Funccall::~Funccall() = default;

void V31Funccall::SetInstructionAddr(uint32_t value) {
  instruction_addr_ = value;
  Mark(kInstructionAddr);
}

void V31Funccall::SetInstructionNum(uint32_t value) {
  instruction_num_ = value;
  Mark(kInstructionNum);
}

void V31Funccall::SetFunccallWord2(uint32_t value) {
  funccall_word2_ = value;
  Mark(kFunccallWord2);
}

// The index and the two flags share word 3: a wider value would change its neighbours.
void V31Funccall::SetSnapshotStartInstIndex(uint32_t v) {
  // The limit is 2^30 - 1, the same value as kLargestSnapshotIndex.
  QXDK_ASSERT(v <= 1073741823);
  snapshot_start_inst_index_ = v;
  Mark(kSnapshotStartInstIndex);
}

void V31Funccall::SetFunccallFlag30(uint32_t v) {
  QXDK_ASSERT(v <= 1);
  funccall_flag_30_ = v;
  Mark(kFunccallFlag30);
}

void V31Funccall::SetFunccallFlag31(uint32_t v) {
  QXDK_ASSERT(v <= 1);
  funccall_flag_31_ = v;
  Mark(kFunccallFlag31);
}

uint32_t V31Funccall::GetRegister(uint32_t index) const {
  QXDK_ASSERT(index < kRegisterCount);
  return registers_[index];
}

void V31Funccall::SetRegister(uint32_t index, uint32_t value) {
  QXDK_ASSERT(index < kRegisterCount);
  registers_[index] = value;
  // Registers 0 to 11 take set bits 6 to 17.
  Mark(kRegister0 + index);
}

void V31Funccall::Encode(uint8_t* out) const {
  StoreWord(out, 0, instruction_addr_);
  StoreWord(out, 1, instruction_num_);
  StoreWord(out, 2, funccall_word2_);
  // Nothing is masked here, so the packing relies on the setters' limits. Index 5 with flag 30 set
  // and flag 31 clear gives 0x40000005.
  StoreWord(out, 3, snapshot_start_inst_index_ | funccall_flag_30_ << kFlag30Shift | funccall_flag_31_ << kFlag31Shift);
  for (uint32_t i = 0; i < kRegisterCount; ++i) StoreWord(out, 4 + i, registers_[i]);
}

V31InstructionRecord V31Funccall::EncodeRecord() const {
  V31InstructionRecord record;
  Encode(record.bytes.data());
  return record;
}

V31Funccall V31Funccall::Decode(const uint8_t* record) {
  V31Funccall call;
  call.SetInstructionAddr(LoadWord(record, 0));
  call.SetInstructionNum(LoadWord(record, 1));
  call.SetFunccallWord2(LoadWord(record, 2));
  const uint32_t word3 = LoadWord(record, 3);
  // Without the mask, a set flag would push the value past the setter's limit.
  call.SetSnapshotStartInstIndex(word3 & kLargestSnapshotIndex);
  call.SetFunccallFlag30((word3 >> kFlag30Shift) & 1u);
  // The unsigned shift leaves a single bit, so no mask is needed.
  call.SetFunccallFlag31(word3 >> kFlag31Shift);
  for (uint32_t i = 0; i < kRegisterCount; ++i) call.SetRegister(i, LoadWord(record, 4 + i));
  return call;
}

}  // namespace qxdk::isa
