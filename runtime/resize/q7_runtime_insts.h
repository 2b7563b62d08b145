// The first generation's run-time instruction records and encoders: the record frame with its
// consistency tag and set bits, the SRAM place and feature shape that the generators take, the
// word layout of every kind the runtime emits on "Q7 " and "Q7A", the two record checkers, the
// eight encoders and the Check record helpers.
#pragma once

#include <cstdint>

extern "C" {

/// The frame every first-generation instruction record starts with. `tag` is the march code XOR
/// the opcode XOR (the record size AND 0xFF).
struct qxrt_q7_binst_t {
  uint32_t tag;
  uint16_t size;    ///< bytes of the whole record
  uint16_t opcode;  ///< the kind's opcode
  uint32_t march;   ///< "Q7 " or "Q7A", packed little-endian
};

/// A place in the on-chip SRAM.
struct qxrt_q7_sram_loc_t {
  uint32_t slice_id;      ///< first slice, 0-63
  uint32_t slice_offset;  ///< row inside the slice: 0-2047 on "Q7A", 0-1023 on "Q7 "
  uint32_t unit;          ///< 8 or 64: the transfers' alignment, and the budget factor of the width
  uint32_t slice_width;   ///< slices side by side, 1-16
  uint32_t slice_wrap;    ///< times the offset ran past the slice height, 0-15
};

/// The shape of a feature in SRAM. `format` selects flags: 14, 15, 16 and 17 are known.
struct qxrt_q7_feature_geom_t {
  uint32_t planes;
  uint32_t plane_pitch;
  uint32_t row_pitch;
  uint32_t width;
  uint32_t height;
  uint32_t format;
};

}  // extern "C"

namespace qxdk {

/// A record of `kFields` fields: the frame, one 32-bit member per field in the word's bit order,
/// and the set bits (bit i + 1 for field i; bit 0 unused). The compiler pads it to the kind's
/// record size.
template <uint32_t kFields>
struct QxrtQ7Record {
  qxrt_q7_binst_t header;
  uint32_t field[kFields];
  uint8_t set_bits[(kFields + 8) / 8];
};

using qxrt_q7_set_ddr_addr_t = QxrtQ7Record<4>;
using qxrt_q7_set_feature_addr_t = QxrtQ7Record<8>;
using qxrt_q7_set_feature_t = QxrtQ7Record<5>;
using qxrt_q7_set_output_t = QxrtQ7Record<10>;
using qxrt_q7_set_fetch_roi_t = QxrtQ7Record<5>;
using qxrt_q7_check_t = QxrtQ7Record<10>;
using qxrt_q7_load_t = QxrtQ7Record<7>;
using qxrt_q7_load_pyramid_t = QxrtQ7Record<8>;
using qxrt_q7_store_t = QxrtQ7Record<8>;
using qxrt_q7_fetch_roi_t = QxrtQ7Record<6>;
using qxrt_q7_pooling_t = QxrtQ7Record<7>;
using qxrt_q7_roi_resize_t = QxrtQ7Record<5>;

static_assert(sizeof(qxrt_q7_set_ddr_addr_t) == 32);
static_assert(sizeof(qxrt_q7_set_feature_addr_t) == 48);
static_assert(sizeof(qxrt_q7_set_feature_t) == 36);
static_assert(sizeof(qxrt_q7_set_output_t) == 56);
static_assert(sizeof(qxrt_q7_load_t) == 44);
static_assert(sizeof(qxrt_q7_fetch_roi_t) == 40);

/// The kinds the runtime emits with fields (Nop and Return have none).
enum QxrtQ7Kind : uint32_t {
  kQ7SetDdrAddr,
  kQ7SetFeatureAddr,
  kQ7SetFeature,
  kQ7SetOutput,
  kQ7SetFetchRoi,
  kQ7Check,
  kQ7Load,
  kQ7LoadPyramid,
  kQ7Store,
  kQ7Reorder,
  kQ7FetchRoi,
  kQ7Pooling,
  kQ7RoiResize,
  kQ7KindCount,
};

/// The opcodes of the kinds without fields.
inline constexpr uint32_t kQ7NopOpcode = 0;
inline constexpr uint32_t kQ7ReturnOpcode = 9;
/// The Return word: the opcode alone, in bits 58-63.
inline constexpr uint64_t kQ7ReturnWord = uint64_t{kQ7ReturnOpcode} << 58;

/// Field indexes of the kinds, in the word's bit order.
enum QxrtQ7SetDdrAddrField : uint32_t { kDdrAuxFlag, kDdrReg, kDdrSize, kDdrAddr };
enum QxrtQ7SetFeatureAddrField : uint32_t {
  kOutSliceWrap,
  kInSliceWrap,
  kOutSliceWidthM1,
  kInSliceWidthM1,
  kOutSliceId,
  kOutSliceOffset,
  kInSliceId,
  kInSliceOffset,
};
enum QxrtQ7SetFeatureField : uint32_t { kInRowPitch, kInPlanePitch, kInHeightM1, kInWidthM1, kInPlanesM1 };
enum QxrtQ7SetOutputField : uint32_t {
  kOutZero0,
  kOutZero1,
  kOutZero2,
  kOutFormatA,
  kOutFormatB,
  kOutFormatC,
  kOutPlanePitch,
  kOutRowPitch,
  kOutHeightM1,
  kOutWidthM1,
};
enum QxrtQ7SetFetchRoiField : uint32_t { kRoiPlanes, kRoiZero16, kRoiWidthM1, kRoiZero11, kRoiHeightM1 };
enum QxrtQ7CheckField : uint32_t {
  kCheckZero47,
  kCheckZero48,
  kCheckRoiResize,
  kCheckPooling,
  kCheckZero52,
  kCheckFetchRoi,
  kCheckReorder,
  kCheckStore,
  kCheckLoadPyramid,
  kCheckLoad,
};
enum QxrtQ7LoadField : uint32_t {
  kLoadSramOffset,
  kLoadSramSliceId,
  kLoadZero20,
  kLoadAlignMode,
  kLoadDdrStride,
  kLoadLineBytes,
  kLoadZero57,
};
enum QxrtQ7LoadPyramidField : uint32_t {
  kPyrSramOffset,
  kPyrSramSliceId,
  kPyrZero19,
  kPyrDdrStride,
  kPyrRowBytes,
  kPyrRows,
  kPyrNv12,
  kPyrZero57,
};
enum QxrtQ7StoreField : uint32_t {
  kStoreZeroLow,
  kStoreSramOffset,
  kStoreSramSliceId,
  kStoreZero20,
  kStoreAlignMode,
  kStoreLineBytes,
  kStoreDdrStride,
  kStoreZero57,
};
enum QxrtQ7ReorderField : uint32_t {
  kReorderSliceWrap,
  kReorderGroupM1,
  kReorderCountM1,
  kReorderSramOffset,
  kReorderSramSliceId,
  kReorderZero56,
  kReorderOne57,
};
enum QxrtQ7FetchRoiField : uint32_t {
  kFetchZero6,
  kFetchFormat16,
  kFetchSrcPlanePitch,
  kFetchSrcRowPitch,
  kFetchDstPlanePitch,
  kFetchDstRowPitch,
};
enum QxrtQ7PoolingField : uint32_t {
  kPoolZero28,
  kPoolZero29,
  kPoolOutPlanePitch,
  kPoolOutRowPitch,
  kPoolFormat16,
  kPoolFlag,
  kPoolZero57,
};
enum QxrtQ7RoiResizeField : uint32_t { kResizeModeFlag, kResizeXFrac, kResizeYFrac, kResizeStepW, kResizeStepH };

/// One field of a kind on one march: its first bit and width.
struct QxrtQ7FieldPlace {
  uint8_t first_bit;
  uint8_t width;
};

/// A kind's opcode, record size (0 for a kind written without a record), field count and the
/// place of field `index` on the march (`is_q7a`).
uint32_t Q7KindOpcode(uint32_t kind);
uint32_t Q7KindRecordSize(uint32_t kind);
uint32_t Q7KindFieldCount(uint32_t kind);
QxrtQ7FieldPlace Q7FieldPlace(uint32_t kind, uint32_t index, bool is_q7a);
/// The largest value of field `index` on the march: 2^width - 1.
uint32_t Q7FieldMax(uint32_t kind, uint32_t index, bool is_q7a);

/// The word of `fields` (Q7KindFieldCount(kind) values) of `kind` on the march: every value ORed
/// unmasked at its field's first bit, then the opcode in bits 58-63.
uint64_t Q7PackWord(uint32_t kind, const uint32_t* fields, bool is_q7a);

/// Writes the frame of a zeroed record of `kind` on the march.
void Q7InitRecordFrame(qxrt_q7_binst_t* header, uint32_t kind, bool is_q7a);

// The record checkers: 0 when the tag is the checker's march XOR the record's opcode XOR
// (`size` AND 0xFF) and the opcode is `opcode`, else 60.
int32_t qxrt_internal_checkQ7ABInst(const qxrt_q7_binst_t* record, uint32_t size, uint32_t opcode);
int32_t qxrt_internal_checkQ7BInst(const qxrt_q7_binst_t* record, uint32_t size, uint32_t opcode);

// The encoders: 57 for a null slot; 60, nothing written, when the record's march, size, tag or
// opcode is not the encoder's; else the word, as two little-endian 32-bit words, in the 8 bytes
// at `slot`. Values are not masked: a field out of range spills into its neighbours.
int32_t qxrt_internal_encodeQ7ASetDdrAddr(void* slot, const qxrt_q7_set_ddr_addr_t* record);
int32_t qxrt_internal_encodeQ7SetDdrAddr(void* slot, const qxrt_q7_set_ddr_addr_t* record);
int32_t qxrt_internal_encodeQ7ASetFeatureAddr(void* slot, const qxrt_q7_set_feature_addr_t* record);
int32_t qxrt_internal_encodeQ7SetFeatureAddr(void* slot, const qxrt_q7_set_feature_addr_t* record);
int32_t qxrt_internal_encodeQ7ASetFeature(void* slot, const qxrt_q7_set_feature_t* record);
int32_t qxrt_internal_encodeQ7SetFeature(void* slot, const qxrt_q7_set_feature_t* record);
int32_t qxrt_internal_encodeQ7ACheck(void* slot, const qxrt_q7_check_t* record);
int32_t qxrt_internal_encodeQ7Check(void* slot, const qxrt_q7_check_t* record);

/// The same steps for any kind with a record (the generators' own encodings).
int32_t Q7EncodeRecord(void* slot, const qxrt_q7_binst_t* header, const uint32_t* fields, uint32_t kind, bool is_q7a);

/// Zero a Check record and write its frame; 0.
int32_t qxrt_internal_initQ7ACheck(qxrt_q7_check_t* record);
int32_t qxrt_internal_initQ7Check(qxrt_q7_check_t* record);
/// Test the frame (60 when it is not a Check of the march) and mark all ten fields set; 0.
int32_t qxrt_internal_finishQ7ACheck(qxrt_q7_check_t* record);
int32_t qxrt_internal_finishQ7Check(qxrt_q7_check_t* record);

}  // namespace qxdk
