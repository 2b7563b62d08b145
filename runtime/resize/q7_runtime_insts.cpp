// The first generation's run-time instruction records and encoders.
#include "runtime/resize/q7_runtime_insts.h"

#include <cstring>

#include "runtime/base/current_march.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

// One field on both marches: first bit and width on "Q7A", then on "Q7 ".
struct FieldPair {
  // Bits count from the least significant bit of the 64-bit word. The third SetDdrAddr field, {5,
  // 21, 6, 20}, covers bits 5 to 25 on "Q7A" and 6 to 25 on "Q7 ", so the next field starts at bit
  // 26 on both.
  uint8_t q7a_bit;
  uint8_t q7a_width;
  uint8_t q7_bit;
  uint8_t q7_width;
};

// `count` tells how many entries of `fields` are in use; the rest are zero and must not be read as
// places. `record_size` is the byte size a record's header must carry, 0 for a kind that has no
// record.
struct KindLayout {
  uint8_t opcode;
  uint8_t record_size;
  uint8_t count;
  FieldPair fields[10];
};

// For a field that sits in the same bits on both marches.
constexpr FieldPair Same(uint8_t bit, uint8_t width) { return FieldPair{bit, width, bit, width}; }

// Indexed by kind, so the rows must keep the order of the kind constants. No field reaches past
// bit 57, because Q7PackWord puts the opcode in bits 58 to 63. Where a record exists, its size is
// 16 bytes plus 4 per field: SetFeature has 5 fields, hence 36.
constexpr KindLayout kLayouts[kQ7KindCount] = {
    // SetDdrAddr
    {1, 32, 4, {{1, 1, 2, 1}, {2, 3, 3, 3}, {5, 21, 6, 20}, Same(26, 32)}},
    // SetFeatureAddr: out wrap, in wrap, out width - 1, in width - 1, out id, out offset, in id,
    // in offset
    {2,
     48,
     8,
     {{8, 4, 10, 4},
      {12, 4, 14, 4},
      {16, 4, 18, 4},
      {20, 4, 22, 4},
      {24, 6, 26, 6},
      {30, 11, 32, 10},
      {41, 6, 42, 6},
      {47, 11, 48, 10}}},
    // SetFeature
    {3, 36, 5, {Same(2, 9), Same(11, 16), Same(27, 11), Same(38, 11), Same(49, 9)}},
    // SetOutput
    {5,
     56,
     10,
     {Same(3, 1), Same(4, 1), Same(5, 1), Same(6, 1), Same(7, 2), Same(9, 2), Same(11, 16), Same(27, 9), Same(36, 11),
      Same(47, 11)}},
    // SetFetchRoi
    {6, 36, 5, {Same(2, 7), Same(9, 16), Same(25, 11), Same(36, 11), Same(47, 11)}},
    // Check
    {8,
     56,
     10,
     {Same(47, 1), Same(48, 1), Same(49, 2), Same(51, 1), Same(52, 1), Same(53, 1), Same(54, 1), Same(55, 1),
      Same(56, 1), Same(57, 1)}},
    // Load
    {32, 44, 7, {{3, 11, 4, 10}, Same(14, 6), Same(20, 1), Same(21, 2), Same(23, 17), Same(40, 17), Same(57, 1)}},
    // LoadPyramid
    {33,
     48,
     8,
     {{2, 11, 3, 10}, Same(13, 6), Same(19, 1), Same(20, 12), Same(32, 12), Same(44, 12), Same(56, 1), Same(57, 1)}},
    // Store
    {34,
     48,
     8,
     {{2, 1, 3, 1}, {3, 11, 4, 10}, Same(14, 6), Same(20, 1), Same(21, 2), Same(23, 17), Same(40, 17), Same(57, 1)}},
    // Reorder (written without a record)
    {35,
     0,
     7,
     {{16, 4, 18, 4}, {20, 4, 22, 4}, {24, 15, 26, 14}, {39, 11, 40, 10}, Same(50, 6), Same(56, 1), Same(57, 1)}},
    // FetchRoi
    {36, 40, 6, {Same(6, 1), Same(7, 1), Same(8, 16), Same(24, 9), Same(33, 16), Same(49, 9)}},
    // Pooling
    {38, 44, 7, {Same(28, 1), Same(29, 1), Same(30, 16), Same(46, 9), Same(55, 1), Same(56, 1), Same(57, 1)}},
    // RoiResize
    {40, 36, 5, {Same(6, 1), Same(7, 11), Same(18, 8), Same(26, 16), Same(42, 16)}},
};

constexpr uint32_t March(bool is_q7a) { return is_q7a ? QXRT_MARCH_Q7A : QXRT_MARCH_Q7; }

// Mixes march, opcode and size so that a record made for another march, kind or size fails the
// comparison. For SetDdrAddr (opcode 1, size 32) the tag is march ^ 33.
constexpr uint32_t TagOf(uint32_t march, uint32_t opcode, uint32_t size) { return march ^ opcode ^ (size & 0xFF); }

// The tag is recomputed from the record's own opcode and the caller's `size`; the stored size and
// march are not read here. The opcode is compared last, so an intact record of another kind is
// refused too.
int32_t CheckFor(uint32_t march, const qxrt_q7_binst_t* record, uint32_t size, uint32_t opcode) {
  if (record == nullptr) return qxrtErrorInvalidInstruction;
  if (record->tag != TagOf(march, record->opcode, size)) return qxrtErrorInvalidInstruction;
  return record->opcode == opcode ? qxrtSuccess : qxrtErrorInvalidInstruction;
}

// Writes the lowest byte first whatever the host's byte order, and through memcpy, so `slot` needs
// no alignment.
void StoreWord(void* slot, uint64_t word) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
  std::memcpy(slot, bytes, sizeof(bytes));
}

// Clears the whole record before writing the frame, so fields the caller leaves alone encode as 0.
// `record` must not be null.
int32_t InitCheck(qxrt_q7_check_t* record, bool is_q7a) {
  std::memset(record, 0, sizeof(*record));
  Q7InitRecordFrame(&record->header, kQ7Check, is_q7a);
  return qxrtSuccess;
}

// Tests the frame before touching `set_bits`, so a refused record stays unchanged. `record` must
// not be null, since its header is read before CheckFor runs.
int32_t FinishCheck(qxrt_q7_check_t* record, bool is_q7a) {
  const uint32_t march = March(is_q7a);
  if (record->header.march != march || record->header.size != sizeof(qxrt_q7_check_t) ||
      CheckFor(march, &record->header, sizeof(qxrt_q7_check_t), kLayouts[kQ7Check].opcode) != qxrtSuccess) {
    return qxrtErrorInvalidInstruction;
  }
  // The two bytes set bits 1 to 10, as many as Check has fields.
  record->set_bits[0] = 0xFE;
  record->set_bits[1] = 0x07;
  return qxrtSuccess;
}

}  // namespace

// An unknown kind gives 0, which no row uses as an opcode. A record size of 0 is ambiguous, as
// Reorder has it too.
uint32_t Q7KindOpcode(uint32_t kind) { return kind < kQ7KindCount ? kLayouts[kind].opcode : 0; }
uint32_t Q7KindRecordSize(uint32_t kind) { return kind < kQ7KindCount ? kLayouts[kind].record_size : 0; }
uint32_t Q7KindFieldCount(uint32_t kind) { return kind < kQ7KindCount ? kLayouts[kind].count : 0; }

QxrtQ7FieldPlace Q7FieldPlace(uint32_t kind, uint32_t index, bool is_q7a) {
  if (kind >= kQ7KindCount || index >= kLayouts[kind].count) return QxrtQ7FieldPlace{0, 0};
  const FieldPair& f = kLayouts[kind].fields[index];
  return is_q7a ? QxrtQ7FieldPlace{f.q7a_bit, f.q7a_width} : QxrtQ7FieldPlace{f.q7_bit, f.q7_width};
}

// A 20-bit field gives 1048575, and an unknown kind or index has width 0 and gives 0. Width 32 is
// handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t Q7FieldMax(uint32_t kind, uint32_t index, bool is_q7a) {
  const uint32_t width = Q7FieldPlace(kind, index, is_q7a).width;
  return width >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << width) - 1;
}

// Fields are not cut to their width, so each must be within Q7FieldMax: 512 in SetFeature's first
// field (bit 2, width 9) would set bit 11, the start of the second. The mask keeps such a spill
// out of the opcode. SetDdrAddr on "Q7A" with fields 1, 0, 0, 0 packs to 0x0400000000000002.
uint64_t Q7PackWord(uint32_t kind, const uint32_t* fields, bool is_q7a) {
  uint64_t word = 0;
  const uint32_t count = Q7KindFieldCount(kind);
  for (uint32_t i = 0; i < count; ++i) word |= uint64_t{fields[i]} << Q7FieldPlace(kind, i, is_q7a).first_bit;
  return (word & 0x03FFFFFFFFFFFFFFull) | (uint64_t{Q7KindOpcode(kind)} << 58);
}

// The tag is computed last, from the size and opcode just stored, and must be renewed if either
// changes.
void Q7InitRecordFrame(qxrt_q7_binst_t* header, uint32_t kind, bool is_q7a) {
  const uint32_t march = March(is_q7a);
  header->size = static_cast<uint16_t>(Q7KindRecordSize(kind));
  header->opcode = static_cast<uint16_t>(Q7KindOpcode(kind));
  header->march = march;
  header->tag = TagOf(march, header->opcode, header->size);
}

int32_t qxrt_internal_checkQ7ABInst(const qxrt_q7_binst_t* record, uint32_t size, uint32_t opcode) {
  return CheckFor(QXRT_MARCH_Q7A, record, size, opcode);
}

int32_t qxrt_internal_checkQ7BInst(const qxrt_q7_binst_t* record, uint32_t size, uint32_t opcode) {
  return CheckFor(QXRT_MARCH_Q7, record, size, opcode);
}

// Compares the header with the table row for `kind`, so a record framed for another kind or march
// is refused. Field ranges are not tested here; the caller must keep them. `slot` is written only
// on success.
int32_t Q7EncodeRecord(void* slot, const qxrt_q7_binst_t* header, const uint32_t* fields, uint32_t kind, bool is_q7a) {
  if (slot == nullptr) return qxrtErrorForDeveloper;
  if (header == nullptr || kind >= kQ7KindCount) return qxrtErrorInvalidInstruction;
  const uint32_t march = March(is_q7a);
  const KindLayout& layout = kLayouts[kind];
  if (header->march != march || header->size != layout.record_size ||
      header->tag != TagOf(march, layout.opcode, layout.record_size) || header->opcode != layout.opcode) {
    return qxrtErrorInvalidInstruction;
  }
  const uint64_t word = Q7PackWord(kind, fields, is_q7a);
  // Holds while every opcode fits in six bits, which a new table row must respect; the largest now
  // is 40.
  if ((word >> 58) != layout.opcode) return qxrtErrorInvalidInstruction;
  StoreWord(slot, word);
  return qxrtSuccess;
}

// A null record becomes a null header, which Q7EncodeRecord refuses before it reads the fields.
#define QXRT_Q7_ENCODER(name, type, kind, is_q7a)                                     \
  int32_t name(void* slot, const type* record) {                                      \
    return Q7EncodeRecord(slot, record != nullptr ? &record->header : nullptr,        \
                          record != nullptr ? record->field : nullptr, kind, is_q7a); \
  }

QXRT_Q7_ENCODER(qxrt_internal_encodeQ7ASetDdrAddr, qxrt_q7_set_ddr_addr_t, kQ7SetDdrAddr, true)
QXRT_Q7_ENCODER(qxrt_internal_encodeQ7SetDdrAddr, qxrt_q7_set_ddr_addr_t, kQ7SetDdrAddr, false)
QXRT_Q7_ENCODER(qxrt_internal_encodeQ7ASetFeatureAddr, qxrt_q7_set_feature_addr_t, kQ7SetFeatureAddr, true)
QXRT_Q7_ENCODER(qxrt_internal_encodeQ7SetFeatureAddr, qxrt_q7_set_feature_addr_t, kQ7SetFeatureAddr, false)
QXRT_Q7_ENCODER(qxrt_internal_encodeQ7ASetFeature, qxrt_q7_set_feature_t, kQ7SetFeature, true)
QXRT_Q7_ENCODER(qxrt_internal_encodeQ7SetFeature, qxrt_q7_set_feature_t, kQ7SetFeature, false)
QXRT_Q7_ENCODER(qxrt_internal_encodeQ7ACheck, qxrt_q7_check_t, kQ7Check, true)
QXRT_Q7_ENCODER(qxrt_internal_encodeQ7Check, qxrt_q7_check_t, kQ7Check, false)

#undef QXRT_Q7_ENCODER

int32_t qxrt_internal_initQ7ACheck(qxrt_q7_check_t* record) { return InitCheck(record, true); }
int32_t qxrt_internal_initQ7Check(qxrt_q7_check_t* record) { return InitCheck(record, false); }
// Call it on a record framed by the init function of the same march; one framed for the other
// march is refused.
int32_t qxrt_internal_finishQ7ACheck(qxrt_q7_check_t* record) { return FinishCheck(record, true); }
int32_t qxrt_internal_finishQ7Check(qxrt_q7_check_t* record) { return FinishCheck(record, false); }

}  // namespace qxdk
