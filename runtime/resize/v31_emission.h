// The second generation's run-time instruction words: their operand records with set masks, the
// setters that fill them, the word encoders, and the group emitters that append whole transform,
// copy, load, store and DSU groups and the stream end to a code buffer.
#pragma once

#include <cstdint>

#include "runtime/base/growable_array.h"

namespace qxdk {

/// The word kinds the runtime emits.
enum QxrtV31WordKind : uint32_t {
  kV31Repeat,
  kV31TensorRange,
  kV31TensorSize,
  kV31TensorStride,
  kV31SramSize,
  kV31SramStride,
  kV31DdrSize,
  kV31DdrStride,
  kV31Load,
  kV31PadConst,
  kV31Transform,
  kV31Check,
  kV31WordKindCount,
};

/// The operands of one word: its fields in the kind's order (f0, f1, ...) and a set mask with one
/// bit per field. A record is complete when every field's bit is set.
struct QxrtV31Operands {
  uint32_t kind = kV31Repeat;
  uint64_t field[12] = {};
  uint32_t mask = 0;
};

/// The number of fields of a kind, and whether a record of it is complete.
uint32_t V31FieldCount(uint32_t kind);
bool V31Complete(const QxrtV31Operands& record);

/// Encodes `record` into `*word`: its module and opcode, then every field at its place. 0, or 57
/// with the one-line trace when a field's value is wider than its field (nothing is cut).
int32_t qxrtInternalV31EncodeWord(uint64_t* word, const QxrtV31Operands& record);
int32_t qxrtInternalV31EncodeCheckWord(uint64_t* word, const QxrtV31Operands& record);
int32_t qxrtInternalV31EncodeTensorRangeWord(uint64_t* word, const QxrtV31Operands& record);
/// The all-zero check word.
int32_t qxrtInternalV31EncodeEmptyCheck(uint64_t* word);

// Setters: every field of the record, unnamed ones 0, all mask bits set. Status 0.
int32_t qxrtInternalV31SetRepeat(QxrtV31Operands* r, uint32_t module);
int32_t qxrtInternalV31SetTensorRange(QxrtV31Operands* r, uint32_t module, uint32_t slot, uint64_t a, uint64_t b,
                                      uint64_t c);
int32_t qxrtInternalV31SetTensorSize(QxrtV31Operands* r, uint32_t module, uint32_t slot, uint64_t a, uint64_t b,
                                     uint64_t c);
int32_t qxrtInternalV31SetTensorStride(QxrtV31Operands* r, uint32_t module, uint32_t slot, uint64_t a, uint64_t b,
                                       uint64_t c);
int32_t qxrtInternalV31SetSramSize(QxrtV31Operands* r, uint32_t module, uint64_t a, uint64_t b, uint64_t c, uint64_t d);
int32_t qxrtInternalV31SetSramStride(QxrtV31Operands* r, uint32_t module, uint64_t a, uint64_t b);
int32_t qxrtInternalV31SetDdrSize(QxrtV31Operands* r, uint32_t module, uint64_t a, uint64_t b, uint64_t c);
int32_t qxrtInternalV31SetDdrStride(QxrtV31Operands* r, uint32_t module, uint64_t a, uint64_t b);
int32_t qxrtInternalV31SetLoad(QxrtV31Operands* r, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                               uint64_t g);
int32_t qxrtInternalV31SetCheck(QxrtV31Operands* r, uint32_t a, uint32_t b, uint32_t c, uint32_t d);

/// The operands of one transform group: the repeat, slot 0's range, size and stride, slot 1's
/// range and stride, the transform and the check.
struct QxrtV31TransformBlock {
  QxrtV31Operands repeat;
  QxrtV31Operands range0;
  QxrtV31Operands size0;
  QxrtV31Operands stride0;
  QxrtV31Operands range1;
  QxrtV31Operands stride1;
  QxrtV31Operands transform;
  QxrtV31Operands check;
};

/// Appends the range, size and stride words; an incomplete or too wide record ends it with 57.
int32_t qxrtInternalV31EmitTensor(qxrt_vector_t* buffer, const QxrtV31Operands& range, const QxrtV31Operands& size,
                                  const QxrtV31Operands& stride);
/// One transform group. `pad`: the pad-constant fields (8-bit f0 in the low byte, the constant in
/// the high 32 bits), `pad_mask` their set bits. 57 for an incomplete record; a failed append
/// passes its status on at once.
int32_t qxrtInternalV31EmitTransform(qxrt_vector_t* buffer, uint64_t pad, uint32_t pad_mask,
                                     const QxrtV31TransformBlock& block);
/// A transform group that moves one block (slot 0 written, slot 1 read); positions are (first,
/// second) coordinates.
int32_t qxrtInternalV31EmitCopy(qxrt_vector_t* buffer, uint64_t read_base, uint64_t written_base,
                                const uint32_t written_position[2], const uint32_t read_position[2], uint64_t c,
                                uint64_t d, uint64_t e, uint64_t f, uint64_t g, uint64_t h, uint64_t l,
                                uint32_t element_code);
/// One load-unit group of nine words.
int32_t qxrtInternalV31EmitLoad(qxrt_vector_t* buffer, uint64_t base, const uint32_t position[2], uint64_t b,
                                uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g, uint64_t h, uint64_t l,
                                uint32_t march);
/// One store-unit group; the position's low and high halves are its two coordinates.
int32_t qxrtInternalV31EmitStore(qxrt_vector_t* buffer, uint64_t base, uint64_t position, uint64_t spare, uint64_t c,
                                 uint64_t d, uint64_t e, uint64_t f, uint64_t g, uint64_t h, uint64_t l, uint64_t m,
                                 uint64_t o, uint64_t t, uint64_t u, uint64_t v, uint32_t march);
/// Appends the interrupt word 15; 57 for a null buffer or one whose elements are not 8 bytes.
int32_t qxrtInternalV31EmitInterrupt(qxrt_vector_t* buffer);
/// Ends a stream on an even number of words with the interrupt word: after an odd count the
/// interrupt alone, after an even one the all-zero check word and the interrupt.
int32_t qxrtInternalV31FinishInst(qxrt_vector_t* buffer);

/// One DSU resize group of eleven words (slot 1 the block read, slot 0 the result). Starts and
/// steps carry 16 fraction bits. 57 when a value does not fit its field or a record is incomplete,
/// the failed append's status when the buffer cannot grow.
int32_t qxrtInternalGenDsuResizeV31(qxrt_vector_t* buffer, uint64_t input_range, uint64_t output_range, uint64_t a,
                                    uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g, uint64_t h,
                                    uint64_t l, uint64_t m, uint64_t o, uint64_t t, uint32_t row_start,
                                    uint32_t column_start, uint32_t row_step, uint32_t column_step,
                                    uint32_t four_channel, uint32_t bit32_flag, uint32_t border, uint32_t pad0,
                                    uint32_t pad1);
/// One block of a DSU group: its SRAM range, unit, extents (rows, columns, channels) and the three
/// stride values of its stride word.
struct QxrtV31DsuBlock {
  uint64_t range = 0;
  uint64_t unit = 0;
  uint64_t extents[3] = {};
  uint64_t strides[3] = {};
};
/// One halving pass (2:1 in rows and columns) of ten words: slot 0 `output`, slot 1 `input`, the DSU
/// word with pad value 0x80 for maximum pooling (0 for average), the pool word (mode 8 maximum,
/// 10 average) and the check. 57 for a value wider than its field, the failed append's status.
int32_t qxrtInternalGenDsuHalvingV31(qxrt_vector_t* buffer, const QxrtV31DsuBlock& output, const QxrtV31DsuBlock& input,
                                     bool max_pool);
/// One SRAM clear group filling `bytes` (a multiple of 1024, else 57) at `range` with zeros.
int32_t qxrtInternalGenSramClearV31(qxrt_vector_t* buffer, uint64_t range, uint64_t unused, uint32_t bytes);

/// The DSU words.
uint64_t V31DsuResizeStartWord(uint32_t row_start, uint32_t column_start);
uint64_t V31DsuResizeStepWord(uint32_t row_step, uint32_t column_step);

}  // namespace qxdk
