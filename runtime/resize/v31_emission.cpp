// The second generation's run-time instruction words and group emitters.
#include "runtime/resize/v31_emission.h"

#include <initializer_list>

#include "runtime/base/log.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"

namespace qxdk {

namespace {

enum FieldForm : uint8_t {
  kPlain,   // `width` bits at `position`
  kByte,    // an 8-bit member placed at `position`
  kModule,  // the module, bits 0-3
};

// The place of one value in the 64-bit word; the largest value it takes is 2^width - 1.
struct Field {
  uint8_t position;
  uint8_t width;
  uint8_t form;
};

// Describes the layout of one word. Entry i of fields places record.field[i], so the setters below
// depend on the order within a row: moving an entry means changing the setter's indexes too. The
// count must match the entries listed, as it drives both the encoding and the completeness mask.
struct Kind {
  uint16_t opcode;  // the low 11 bits, with a fixed module where the kind has one
  uint8_t count;
  Field fields[12];
};

// Eight bits from the given position reach over the fields that start right behind it. A member of
// 0 or 1 stays in its own bit, while a 2 at position 11 would set bit 12.
constexpr Field Byte(uint8_t at) { return Field{at, 8, kByte}; }
// Both ends are included, so Bits(12, 21) is ten bits wide and holds up to 1023.
constexpr Field Bits(uint8_t from, uint8_t to) { return Field{from, static_cast<uint8_t>(to - from + 1), kPlain}; }
constexpr Field kModuleField{0, 4, kModule};

// Indexed by the word kind, so the rows must keep the order of the kV31 enumerators. Kinds with a
// fixed module carry it in the opcode: 0x155 already contains module 5, and such a row has no
// module entry.
constexpr Kind kKinds[kV31WordKindCount] = {
    // Repeat
    {0x000, 6, {Byte(11), kModuleField, Bits(12, 15), Bits(16, 31), Bits(32, 47), Bits(48, 59)}},
    // TensorRange
    {0x010,
     9,
     {Byte(11), kModuleField, Bits(6, 7), Bits(12, 21), Bits(22, 31), Bits(32, 46), Byte(47), Bits(48, 61),
      Bits(62, 63)}},
    // TensorSize
    {0x020, 6, {Byte(11), kModuleField, Bits(6, 7), Bits(12, 23), Bits(28, 39), Bits(44, 56)}},
    // TensorStride
    {0x030, 7, {Byte(11), kModuleField, Bits(6, 7), Bits(12, 24), Bits(25, 37), Bits(38, 50), Bits(51, 63)}},
    // SramSize
    {0x100, 6, {Byte(11), kModuleField, Bits(12, 24), Bits(28, 40), Bits(44, 56), Bits(59, 63)}},
    // SramStride
    {0x110, 5, {Byte(11), kModuleField, Bits(12, 27), Bits(28, 43), Bits(44, 59)}},
    // DdrSize
    {0x120, 5, {Byte(11), kModuleField, Bits(12, 24), Bits(28, 40), Bits(44, 62)}},
    // DdrStride
    {0x130, 4, {Byte(11), kModuleField, Bits(12, 37), Bits(38, 63)}},
    // Load, module 5
    {0x155, 7, {Byte(11), Bits(12, 15), Bits(16, 43), Byte(44), Bits(45, 46), Bits(47, 59), Bits(60, 63)}},
    // PadConst, module 3
    {0x113, 2, {Byte(11), Bits(12, 43)}},
    // Transform, module 3
    {0x103,
     11,
     {Byte(11), Bits(12, 15), Bits(16, 17), Bits(18, 18), Bits(20, 21), Bits(22, 22), Bits(24, 28), Bits(32, 36),
      Bits(40, 40), Bits(41, 41), Byte(42)}},
    // Check, module 0: the flag of module k at bit 12 + k
    {0x000,
     12,
     {Byte(11), Bits(13, 13), Bits(14, 14), Bits(15, 15), Bits(16, 16), Bits(17, 17), Bits(18, 18), Bits(19, 19),
      Bits(28, 28), Bits(29, 29), Bits(30, 30), Bits(32, 63)}},
};

// This word and the next share one opcode and differ in the module, 5 for the load and 6 for the
// store.
constexpr uint64_t kNstrideLoad = 0x145;
constexpr uint64_t kNstrideStore = 0x146;
// Equals 0x156 with bit 11 set. The emitter adds the two variable parts by hand, so no row in
// kKinds describes this word.
constexpr uint64_t kStoreWord = 0x956;
constexpr uint64_t kInterruptWord = 15;
constexpr uint64_t kDsuWordBase = 0x134;
constexpr uint64_t kDsuPoolMax = 0x8904;      // pool mode 8, flag bit 11
constexpr uint64_t kDsuPoolAverage = 0xA904;  // pool mode 10

// Marks each field of the kind as given, including those a setter leaves at their default. A kind
// with two fields gets the mask 3, one with twelve gets 0xFFF. Without the mask AppendRecord would
// report the record as incomplete.
QxrtV31Operands Fresh(uint32_t kind) {
  QxrtV31Operands r;
  r.kind = kind;
  r.mask = (1u << kKinds[kind].count) - 1;
  return r;
}

// Appends one word; the failed append's status, the word unwritten.
int32_t AppendWord(qxrt_vector_t* buffer, uint64_t word) {
  void* slot = nullptr;
  const int32_t status = qxrtInternalVectorAppendOne(&slot, buffer);
  if (status != qxrtSuccess) return status;
  *static_cast<uint64_t*>(slot) = word;
  return qxrtSuccess;
}

// Appends the word of `record`: the append's status, or 57 for an incomplete or too wide record
// (its word, as far as it encodes, stays written).
int32_t AppendRecord(qxrt_vector_t* buffer, const QxrtV31Operands& record, bool* append_failed) {
  void* slot = nullptr;
  // The slot is taken before the record is encoded, so a refused record still adds a word to the
  // count. The flag tells the caller that the buffer failed and not the record; it is set here and
  // not cleared, so the caller starts it at false.
  const int32_t appended = qxrtInternalVectorAppendOne(&slot, buffer);
  if (appended != qxrtSuccess) {
    *append_failed = true;
    return appended;
  }
  // Starts at 0 so that the new slot gets a defined value even if the encoder returns without
  // writing.
  uint64_t word = 0;
  const int32_t encoded = qxrtInternalV31EncodeWord(&word, record);
  *static_cast<uint64_t*>(slot) = word;
  if (encoded != qxrtSuccess) return encoded;
  return V31Complete(record) ? qxrtSuccess : QXRT_TRACED(qxrtErrorForDeveloper);
}

// The first failure of a group, and whether it ends the group at once.
struct Outcome {
  // Keeps the first failure; Take ignores the later ones, so the caller learns what went wrong
  // first.
  int32_t status = qxrtSuccess;
  bool stop = false;
  void Take(int32_t s, bool append_failed) {
    if (s != qxrtSuccess && status == qxrtSuccess) status = s;
    if (append_failed) stop = true;
  }
};

// The callers treat a null result as an unknown march and refuse before they append anything.
const QxrtV31HardwareParams* Geometry(uint32_t march) { return qxrtInternalGetV31HardwareParams(march); }

}  // namespace

// An unknown kind has no fields, and V31Complete takes that count of 0 as incomplete.
uint32_t V31FieldCount(uint32_t kind) { return kind < kV31WordKindCount ? kKinds[kind].count : 0; }

// Tests just the bits of the kind's own fields, so extra mask bits do no harm. For a pad constant
// with its two fields, mask 3 is complete and mask 1 is not.
bool V31Complete(const QxrtV31Operands& record) {
  const uint32_t count = V31FieldCount(record.kind);
  return count != 0 && (record.mask & ((1u << count) - 1)) == (1u << count) - 1;
}

// Builds the word from the opcode by adding each field at its position. A tensor range for module
// 4, slot 1 starts at 0x10, gains 4 and 1 << 6, and has 0x54 in its low byte. With a field that is
// too wide, the word is still written without that field, and the status tells the failure.
int32_t qxrtInternalV31EncodeWord(uint64_t* word, const QxrtV31Operands& record) {
  if (word == nullptr || record.kind >= kV31WordKindCount) return QXRT_TRACED(qxrtErrorForDeveloper);
  const Kind& kind = kKinds[record.kind];
  uint64_t w = kind.opcode;
  int32_t status = qxrtSuccess;
  for (uint32_t i = 0; i < kind.count; ++i) {
    const Field& f = kind.fields[i];
    const uint64_t value = record.field[i];
    // The separate case keeps a 64-bit field from shifting by 64, which is undefined.
    const uint64_t limit = f.width >= 64 ? ~uint64_t{0} : (uint64_t{1} << f.width) - 1;
    // A value wider than its field is refused rather than cut.
    if (value > limit) {
      status = qxrtErrorForDeveloper;
      // Goes on with the remaining fields, so the word holds all the values that fit.
      continue;
    }
    w |= value << f.position;
  }
  *word = w;
  return QXRT_TRACED(status);
}

// The record's own kind decides the layout here and in the next function, not the function's name.
int32_t qxrtInternalV31EncodeCheckWord(uint64_t* word, const QxrtV31Operands& record) {
  return qxrtInternalV31EncodeWord(word, record);
}
int32_t qxrtInternalV31EncodeTensorRangeWord(uint64_t* word, const QxrtV31Operands& record) {
  return qxrtInternalV31EncodeWord(word, record);
}
// Gives the same word as a check record with all flags 0, because the check's opcode is 0 as well.
int32_t qxrtInternalV31EncodeEmptyCheck(uint64_t* word) {
  *word = 0;
  return qxrtSuccess;
}

// Bits 12-15 get 15 and the other counts stay at their default, so module 3 yields 0xF003.
int32_t qxrtInternalV31SetRepeat(QxrtV31Operands* r, uint32_t module) {
  *r = Fresh(kV31Repeat);
  r->field[1] = module;
  r->field[2] = 15;
  return qxrtSuccess;
}

// The arguments run from the high field to the low one: a goes to bits 32-46 and may reach 32767;
// b goes to bits 22-31 and c to 12-21, each up to 1023.
int32_t qxrtInternalV31SetTensorRange(QxrtV31Operands* r, uint32_t module, uint32_t slot, uint64_t a, uint64_t b,
                                      uint64_t c) {
  *r = Fresh(kV31TensorRange);
  r->field[1] = module;
  r->field[2] = slot;
  r->field[5] = a;
  r->field[4] = b;
  r->field[3] = c;
  r->field[6] = (a & (a - 1)) == 0 ? 1 : 0;  // 0 or a power of two
  r->field[8] = 1;
  return qxrtSuccess;
}

// Here the arguments run from low to high, unlike in the range and stride setters. The values are
// stored as given, so the callers subtract the one from a size themselves.
int32_t qxrtInternalV31SetTensorSize(QxrtV31Operands* r, uint32_t module, uint32_t slot, uint64_t a, uint64_t b,
                                     uint64_t c) {
  *r = Fresh(kV31TensorSize);
  r->field[1] = module;
  r->field[2] = slot;
  r->field[3] = a;
  r->field[4] = b;
  r->field[5] = c;
  return qxrtSuccess;
}

// From high to low again: a at bits 38-50, b at 25-37, c at 12-24, each up to 8191. The fourth
// stride, in bits 51-63, is left at its default.
int32_t qxrtInternalV31SetTensorStride(QxrtV31Operands* r, uint32_t module, uint32_t slot, uint64_t a, uint64_t b,
                                       uint64_t c) {
  *r = Fresh(kV31TensorStride);
  r->field[1] = module;
  r->field[2] = slot;
  r->field[5] = a;
  r->field[4] = b;
  r->field[3] = c;
  return qxrtSuccess;
}

// a goes to the five bits 59-63, so a count of at most 32 fits once the caller has taken one off.
// The others follow downwards, with d in the lowest field.
int32_t qxrtInternalV31SetSramSize(QxrtV31Operands* r, uint32_t module, uint64_t a, uint64_t b, uint64_t c,
                                   uint64_t d) {
  *r = Fresh(kV31SramSize);
  r->field[1] = module;
  r->field[5] = a;
  r->field[4] = b;
  r->field[3] = c;
  r->field[2] = d;
  return qxrtSuccess;
}

// The lowest stride is fixed at 1; a and b are the two above it, with a in the higher place.
int32_t qxrtInternalV31SetSramStride(QxrtV31Operands* r, uint32_t module, uint64_t a, uint64_t b) {
  *r = Fresh(kV31SramStride);
  r->field[1] = module;
  r->field[4] = a;
  r->field[3] = b;
  r->field[2] = 1;
  return qxrtSuccess;
}

// The highest field, for a, has 19 bits where b and c have 13, so the longest dimension belongs in
// a.
int32_t qxrtInternalV31SetDdrSize(QxrtV31Operands* r, uint32_t module, uint64_t a, uint64_t b, uint64_t c) {
  *r = Fresh(kV31DdrSize);
  r->field[1] = module;
  r->field[4] = a;
  r->field[3] = b;
  r->field[2] = c;
  return qxrtSuccess;
}

int32_t qxrtInternalV31SetDdrStride(QxrtV31Operands* r, uint32_t module, uint64_t a, uint64_t b) {
  *r = Fresh(kV31DdrStride);
  r->field[1] = module;
  r->field[3] = a;
  r->field[2] = b;
  return qxrtSuccess;
}

// Takes no module, since the opcode already names module 5. The byte at bit 44 has no argument and
// keeps its default. Only a sits at its own index; the others are spread over the fields as the
// table row orders them.
int32_t qxrtInternalV31SetLoad(QxrtV31Operands* r, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                               uint64_t g) {
  *r = Fresh(kV31Load);
  r->field[0] = a;
  r->field[6] = b;
  r->field[5] = c;
  r->field[4] = d;
  r->field[2] = e;
  r->field[1] = g;
  return qxrtSuccess;
}

// The flags come in the order of modules 4, 5, 6 and 3, not ascending. Setting just the last one
// gives 0x8000, bit 15.
int32_t qxrtInternalV31SetCheck(QxrtV31Operands* r, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  *r = Fresh(kV31Check);
  r->field[4] = a;  // module 4
  r->field[5] = b;  // module 5
  r->field[6] = c;  // module 6
  r->field[3] = d;  // module 3
  return qxrtSuccess;
}

namespace {
int32_t EmitTensor(qxrt_vector_t* buffer, const QxrtV31Operands& range, const QxrtV31Operands& size,
                   const QxrtV31Operands& stride, bool* append_failed) {
  // The order range, size, stride is the order of the words in the stream. The first failure ends
  // the group, so a refused range leaves one word behind and no size or stride.
  for (const QxrtV31Operands* r : {&range, &size, &stride}) {
    const int32_t status = AppendRecord(buffer, *r, append_failed);
    if (status != qxrtSuccess) return status;
  }
  return qxrtSuccess;
}
}  // namespace

int32_t qxrtInternalV31EmitTensor(qxrt_vector_t* buffer, const QxrtV31Operands& range, const QxrtV31Operands& size,
                                  const QxrtV31Operands& stride) {
  bool append_failed = false;
  return EmitTensor(buffer, range, size, stride, &append_failed);
}

// Two kinds of failure are treated differently. A buffer that cannot grow ends the group at once,
// while a refused value in the two tensor groups is remembered, the remaining words still go out,
// and the status comes back at the end. A failure in the repeat word, the pad constant, the
// transform or the check returns immediately.
int32_t qxrtInternalV31EmitTransform(qxrt_vector_t* buffer, uint64_t pad, uint32_t pad_mask,
                                     const QxrtV31TransformBlock& block) {
  Outcome outcome;
  bool append_failed = false;
  // 1. The repeat word.
  int32_t status = AppendRecord(buffer, block.repeat, &append_failed);
  if (status != qxrtSuccess) return status;
  // 2. Slot 0.
  status = EmitTensor(buffer, block.range0, block.size0, block.stride0, &append_failed);
  if (append_failed) return status;
  outcome.Take(status, false);
  // 3. Slot 1: range and stride.
  status = AppendRecord(buffer, block.range1, &append_failed);
  if (append_failed) return status;
  outcome.Take(status, false);
  // Looks at the status of slot 1's range, not at that of slot 0: the stride is left out after a
  // refused range, just as within EmitTensor.
  if (status == qxrtSuccess) {
    status = AppendRecord(buffer, block.stride1, &append_failed);
    if (append_failed) return status;
    outcome.Take(status, false);
  }
  // 4. The pad constant of mode 3.
  if (block.transform.field[1] == 3) {
    // The constant stands between slot 1 and the transform. Its word takes the low byte of pad and
    // the upper 32 bits; the bits between them are not used.
    QxrtV31Operands constant = Fresh(kV31PadConst);
    constant.field[0] = pad & 0xFF;
    constant.field[1] = pad >> 32;
    // The caller's mask replaces the full one from Fresh. Both callers below pass 3, the two
    // fields of this word; with a bit missing, AppendRecord would report the constant as
    // incomplete.
    constant.mask = pad_mask;
    status = AppendRecord(buffer, constant, &append_failed);
    if (status != qxrtSuccess) return status;
  }
  // 5. The transform and its check.
  status = AppendRecord(buffer, block.transform, &append_failed);
  if (status != qxrtSuccess) return status;
  status = AppendRecord(buffer, block.check, &append_failed);
  if (status != qxrtSuccess) return status;
  return outcome.status;
}

int32_t qxrtInternalV31EmitCopy(qxrt_vector_t* buffer, uint64_t read_base, uint64_t written_base,
                                const uint32_t written_position[2], const uint32_t read_position[2], uint64_t c,
                                uint64_t d, uint64_t e, uint64_t f, uint64_t g, uint64_t h, uint64_t l,
                                uint32_t element_code) {
  QxrtV31TransformBlock block;
  qxrtInternalV31SetRepeat(&block.repeat, 3);
  // The second position entry goes to the higher field. All copy groups follow this rule, and
  // swapping the pair would address another place without any error.
  qxrtInternalV31SetTensorRange(&block.range0, 3, 0, written_base, written_position[1], written_position[0]);
  // Sizes are stored less one, so c, d and e must be at least 1. A 0 wraps round to the largest
  // 64-bit value, which the encoder refuses as too wide.
  qxrtInternalV31SetTensorSize(&block.size0, 3, 0, c - 1, d - 1, e - 1);
  qxrtInternalV31SetTensorStride(&block.stride0, 3, 0, f * g, 1, f);
  qxrtInternalV31SetTensorRange(&block.range1, 3, 1, read_base, read_position[1], read_position[0]);
  // Slot 1 gets no size of its own. With h = 7 and l = 8 the outer stride is 56.
  qxrtInternalV31SetTensorStride(&block.stride1, 3, 1, h * l, 1, h);
  block.transform = Fresh(kV31Transform);
  block.transform.field[0] = 1;
  block.transform.field[1] = element_code == 192 || element_code == 195 ? 13 : 15;
  block.transform.field[2] = 1;
  block.transform.field[4] = 1;
  qxrtInternalV31SetCheck(&block.check, 0, 0, 0, 1);
  // The mode is 13 or 15 and not 3, so no pad constant is emitted, and the pad value and mask
  // passed here have no effect.
  return qxrtInternalV31EmitTransform(buffer, 0, 3, block);
}

int32_t qxrtInternalV31EmitLoad(qxrt_vector_t* buffer, uint64_t base, const uint32_t position[2], uint64_t b,
                                uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g, uint64_t h, uint64_t l,
                                uint32_t march) {
  const QxrtV31HardwareParams* geometry = Geometry(march);
  // words[5] is a divisor below, so a geometry with 0 there is refused along with an unknown
  // march, before the first append.
  if (geometry == nullptr || geometry->words[5] == 0) return QXRT_TRACED(qxrtErrorIllegalMARCH);
  const uint64_t s0 = geometry->words[0];
  const uint64_t s5 = geometry->words[5];
  QxrtV31Operands repeat, range, sram_size, sram_stride, ddr_size, ddr_stride, load, check;
  qxrtInternalV31SetRepeat(&repeat, 5);
  qxrtInternalV31SetTensorRange(&range, 5, 0, base, position[1], position[0]);
  // The first geometry value goes into a five-bit field less one; on V31 it is 32 and is stored as
  // 31.
  qxrtInternalV31SetSramSize(&sram_size, 5, s0 - 1, b - 1, d - 1, c - 1);
  qxrtInternalV31SetSramStride(&sram_stride, 5, c * d, c);
  // The DDR sizes and strides are divided by words[5], rounding down. If c * g is smaller than
  // that unit, the quotient is 0, the subtraction wraps, and the encoder refuses the size.
  qxrtInternalV31SetDdrSize(&ddr_size, 5, c * g / s5 - 1, b - 1, d - 1);
  qxrtInternalV31SetDdrStride(&ddr_stride, 5, e * g * f / s5, e * g / s5);
  qxrtInternalV31SetLoad(&load, 1, 0, 0, 0, h, l);
  qxrtInternalV31SetCheck(&check, 0, 1, 0, 0);
  bool append_failed = false;
  for (const QxrtV31Operands* r : {&repeat, &range, &sram_size, &sram_stride, &ddr_size, &ddr_stride}) {
    const int32_t status = AppendRecord(buffer, *r, &append_failed);
    if (status != qxrtSuccess) return status;
  }
  // A constant word belongs between the DDR stride and the load. It has no record, so it splits
  // the sequence into two loops.
  int32_t status = AppendWord(buffer, kNstrideLoad);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  for (const QxrtV31Operands* r : {&load, &check}) {
    status = AppendRecord(buffer, *r, &append_failed);
    if (status != qxrtSuccess) return status;
  }
  return qxrtSuccess;
}

int32_t qxrtInternalV31EmitStore(qxrt_vector_t* buffer, uint64_t base, uint64_t position, uint64_t, uint64_t c,
                                 uint64_t d, uint64_t e, uint64_t f, uint64_t g, uint64_t h, uint64_t l, uint64_t m,
                                 uint64_t o, uint64_t t, uint64_t u, uint64_t v, uint32_t march) {
  // Unlike the load, the store does not divide by words[5]: the caller passes the DDR sizes and
  // strides in the units of the word.
  const QxrtV31HardwareParams* geometry = Geometry(march);
  if (geometry == nullptr) return QXRT_TRACED(qxrtErrorIllegalMARCH);
  const uint64_t s0 = geometry->words[0];
  QxrtV31Operands repeat, range, sram_size, sram_stride, ddr_size, ddr_stride, check;
  qxrtInternalV31SetRepeat(&repeat, 6);
  // The store describes its block as slot 1, where the load uses slot 0. The position comes
  // packed, with the upper half for bits 22-31 and the lower half for bits 12-21.
  qxrtInternalV31SetTensorRange(&range, 6, 1, base, position >> 32, position & 0xFFFFFFFFu);
  qxrtInternalV31SetSramSize(&sram_size, 6, s0 - 1, g - 1, f - 1, e - 1);
  qxrtInternalV31SetSramStride(&sram_stride, 6, l, h);
  qxrtInternalV31SetDdrSize(&ddr_size, 6, m - 1, t - 1, o - 1);
  qxrtInternalV31SetDdrStride(&ddr_stride, 6, v, u);
  qxrtInternalV31SetCheck(&check, 0, 0, 1, 0);
  bool append_failed = false;
  for (const QxrtV31Operands* r : {&repeat, &range, &sram_size, &sram_stride, &ddr_size, &ddr_stride}) {
    const int32_t status = AppendRecord(buffer, *r, &append_failed);
    if (status != qxrtSuccess) return status;
  }
  int32_t status = AppendWord(buffer, kNstrideStore);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // The store word takes the low four bits of d as they are; c must fit its 28 bits.
  if (c > 0xFFFFFFFu) return QXRT_TRACED(qxrtErrorForDeveloper);
  // With c = 0x1234 and d = 0x1F the word is 0x1234F956. By the time a too large c is refused,
  // seven words of the group are already in the buffer, and they stay there.
  status = AppendWord(buffer, kStoreWord | (d & 0xF) << 12 | c << 16);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  return AppendRecord(buffer, check, &append_failed);
}

int32_t qxrtInternalV31EmitInterrupt(qxrt_vector_t* buffer) {
  // AppendWord writes eight bytes into the new slot, so elements of another size have to be
  // refused before the append.
  if (buffer == nullptr || buffer->element_size != 8) return QXRT_TRACED(qxrtErrorForDeveloper);
  return QXRT_TRACED(AppendWord(buffer, kInterruptWord));
}

// Brings the stream to an even number of words with the interrupt last. After an odd count the
// interrupt alone does it; after an even one, an empty check word of 0 goes first. An empty buffer
// counts as even.
int32_t qxrtInternalV31FinishInst(qxrt_vector_t* buffer) {
  if (buffer != nullptr && buffer->count % 2 == 1) return qxrtInternalV31EmitInterrupt(buffer);
  if (buffer == nullptr || buffer->element_size != 8) return QXRT_TRACED(qxrtErrorForDeveloper);
  const int32_t check = QXRT_TRACED(AppendWord(buffer, 0));
  const int32_t interrupt = qxrtInternalV31EmitInterrupt(buffer);
  // Both appends are tried, and the earlier failure is the one reported.
  return check != qxrtSuccess ? check : interrupt;
}

// Each start value has 26 bits, split into a low part of 16 and a high part of 10. The low parts
// stand together at bits 12 and 28, the high parts at 44 and 54. A column start of 0xFE000000
// becomes 0x2000000, that is 0 in the low part and 0x200 in the high one. Higher bits are cut
// here, not refused.
uint64_t V31DsuResizeStartWord(uint32_t row_start, uint32_t column_start) {
  const uint64_t row = row_start & 0x3FFFFFFu;
  const uint64_t column = column_start & 0x3FFFFFFu;
  return 0x124 | (column & 0xFFFF) << 12 | (row & 0xFFFF) << 28 | (column >> 16) << 44 | (row >> 16) << 54;
}

// Same arrangement with 25 bits, so the high parts are nine bits wide and bits 53 and 63 stay
// clear. A step of 65536 has 0 in the low part and 1 in the high part.
uint64_t V31DsuResizeStepWord(uint32_t row_step, uint32_t column_step) {
  const uint64_t row = row_step & 0x1FFFFFFu;
  const uint64_t column = column_step & 0x1FFFFFFu;
  return 0x114 | (column & 0xFFFF) << 12 | (row & 0xFFFF) << 28 | (column >> 16) << 44 | (row >> 16) << 54;
}

// Emits eleven words: repeat, three for the output as slot 0, three for the input as slot 1,
// start, step, the DSU word and the check. The arguments name the input range first, so the two
// must not be confused when a call is changed. Sizes are stored less one and have to be at least
// 1.
int32_t qxrtInternalGenDsuResizeV31(qxrt_vector_t* buffer, uint64_t input_range, uint64_t output_range, uint64_t a,
                                    uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g, uint64_t h,
                                    uint64_t l, uint64_t m, uint64_t o, uint64_t t, uint32_t row_start,
                                    uint32_t column_start, uint32_t row_step, uint32_t column_step,
                                    uint32_t four_channel, uint32_t bit32_flag, uint32_t border, uint32_t pad0,
                                    uint32_t pad1) {
  QxrtV31Operands repeat, out_range, out_size, out_stride, in_range, in_size, in_stride, check;
  qxrtInternalV31SetRepeat(&repeat, 4);
  qxrtInternalV31SetTensorRange(&out_range, 4, 0, l, output_range >> 32, output_range & 0xFFFFFFFFu);
  qxrtInternalV31SetTensorSize(&out_size, 4, 0, m - 1, o - 1, t - 1);
  qxrtInternalV31SetTensorStride(&out_stride, 4, 0, c * d, 1, c);
  qxrtInternalV31SetTensorRange(&in_range, 4, 1, e, input_range >> 32, input_range & 0xFFFFFFFFu);
  qxrtInternalV31SetTensorSize(&in_size, 4, 1, f - 1, g - 1, h - 1);
  qxrtInternalV31SetTensorStride(&in_stride, 4, 1, a * b, 1, a);
  qxrtInternalV31SetCheck(&check, 1, 0, 0, 0);
  bool append_failed = false;
  for (const QxrtV31Operands* r : {&repeat, &out_range, &out_size, &out_stride, &in_range, &in_size, &in_stride}) {
    const int32_t status = AppendRecord(buffer, *r, &append_failed);
    if (status != qxrtSuccess) return status;
  }
  // These values are shifted into the word by hand and do not pass the encoder, so their widths
  // are checked here; a pad of 256 would otherwise spill into the next field. The first seven
  // words are in the buffer by then and remain there after a refusal.
  if (pad0 > 0xFF || pad1 > 0xFF || border > 1 || bit32_flag > 1 || four_channel > 1) {
    return QXRT_TRACED(qxrtErrorForDeveloper);
  }
  // Bits 11, 29 and 35 are set for every resize. The pads take bits 12-19 and 20-27, followed by
  // the border flag at 28, the 32-bit flag at 32 and the four-channel flag at 33.
  const uint64_t dsu = kDsuWordBase | uint64_t{1} << 11 | uint64_t{pad0} << 12 | uint64_t{pad1} << 20 |
                       uint64_t{border} << 28 | uint64_t{1} << 29 | uint64_t{bit32_flag} << 32 |
                       uint64_t{four_channel} << 33 | uint64_t{1} << 35;
  for (const uint64_t word :
       {V31DsuResizeStartWord(row_start, column_start), V31DsuResizeStepWord(row_step, column_step), dsu}) {
    const int32_t status = AppendWord(buffer, word);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
  }
  return AppendRecord(buffer, check, &append_failed);
}

// Writes ten words: repeat, three for each of the two blocks, the DSU word, the pool word and the
// check. The ratio of the extents is not checked here, so the caller has to pass an output that is
// half the input.
int32_t qxrtInternalGenDsuHalvingV31(qxrt_vector_t* buffer, const QxrtV31DsuBlock& output, const QxrtV31DsuBlock& input,
                                     bool max_pool) {
  QxrtV31Operands repeat, records[6], check;
  qxrtInternalV31SetRepeat(&repeat, 4);
  // The position in this array is the slot number, so the output has to stay first. Slot 0 fills
  // records 0 to 2 and slot 1 records 3 to 5, which is also their order in the stream.
  const QxrtV31DsuBlock* blocks[2] = {&output, &input};
  for (uint32_t slot = 0; slot < 2; ++slot) {
    const QxrtV31DsuBlock& b = *blocks[slot];
    qxrtInternalV31SetTensorRange(&records[3 * slot], 4, slot, b.unit, b.range >> 32, b.range & 0xFFFFFFFFu);
    qxrtInternalV31SetTensorSize(&records[3 * slot + 1], 4, slot, b.extents[0] - 1, b.extents[1] - 1, b.extents[2] - 1);
    qxrtInternalV31SetTensorStride(&records[3 * slot + 2], 4, slot, b.strides[0], b.strides[1], b.strides[2]);
  }
  qxrtInternalV31SetCheck(&check, 1, 0, 0, 0);
  bool append_failed = false;
  int32_t status = AppendRecord(buffer, repeat, &append_failed);
  // Stops at the first failure, so a refused extent, such as 5000 in a field that ends at 4095,
  // leaves its word as the last one.
  for (uint32_t i = 0; i < 6 && status == qxrtSuccess; ++i) status = AppendRecord(buffer, records[i], &append_failed);
  if (status != qxrtSuccess) return status;
  // Read as a signed byte, 0x80 is -128, the lowest value, which cannot win a maximum; the average
  // uses 0. Bit 11 stays clear here, unlike in the resize word.
  const uint64_t dsu = kDsuWordBase | uint64_t{max_pool ? 0x80u : 0u} << 12;
  const uint64_t pool = max_pool ? kDsuPoolMax : kDsuPoolAverage;
  for (const uint64_t word : {dsu, pool}) {
    status = AppendWord(buffer, word);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
  }
  return AppendRecord(buffer, check, &append_failed);
}

int32_t qxrtInternalGenSramClearV31(qxrt_vector_t* buffer, uint64_t range, uint64_t, uint32_t bytes) {
  // A size of 0 passes this check, but n - 1 then wraps and the encoder refuses it. At the other
  // end, bytes also serves as the base of slot 0, a 15-bit field, so 31 * 1024 = 31744 is the
  // largest size that encodes.
  if (bytes % 1024 != 0) return QXRT_TRACED(qxrtErrorForDeveloper);
  const uint64_t n = 2 * uint64_t{bytes};
  QxrtV31TransformBlock block;
  qxrtInternalV31SetRepeat(&block.repeat, 3);
  qxrtInternalV31SetTensorRange(&block.range0, 3, 0, bytes, range >> 32, range & 0xFFFFFFFFu);
  // The size field ends at 4095, so up to n = 4096 the count goes in directly: 1024 bytes give n =
  // 2048 and store 2047. Above that it is counted in steps of 256: 4096 bytes give n = 8192 and
  // store 31, with a stride of 256.
  if (n > 4096) {
    qxrtInternalV31SetTensorSize(&block.size0, 3, 0, (n >> 8) - 1, 4095, 7);
    qxrtInternalV31SetTensorStride(&block.stride0, 3, 0, 0, 1, 256);
  } else {
    qxrtInternalV31SetTensorSize(&block.size0, 3, 0, n - 1, 15, 7);
    qxrtInternalV31SetTensorStride(&block.stride0, 3, 0, 0, 1, 1);
  }
  qxrtInternalV31SetTensorRange(&block.range1, 3, 1, 1, range >> 32, range & 0xFFFFFFFFu);
  // The setter has just set this bit, because the base 1 is a power of two; slot 1 needs it clear,
  // so this line must stay behind the call.
  block.range1.field[6] = 0;
  // With all strides 0, slot 1 does not move on while slot 0 runs over the region.
  qxrtInternalV31SetTensorStride(&block.stride1, 3, 1, 0, 0, 0);
  block.transform = Fresh(kV31Transform);
  block.transform.field[0] = 1;
  // Mode 3 makes qxrtInternalV31EmitTransform insert the pad constant. The pad passed below is 0,
  // so that word is the bare opcode 0x113 and the group has nine words.
  block.transform.field[1] = 3;
  qxrtInternalV31SetCheck(&block.check, 0, 0, 0, 1);
  return qxrtInternalV31EmitTransform(buffer, 0, 3, block);
}

}  // namespace qxdk
