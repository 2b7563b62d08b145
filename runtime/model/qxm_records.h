// The records of a packed model file (.qxm), as the compiler writes them and the runtime and the
// tools read them: the per-march magics, the file header, the model record's fixed part with its
// extension, the feature entries, the 72-byte segment entries with their 260-byte extensions, the
// 1208-byte function-call entries with their 1024-byte extensions and the ROI entries.
//
// Every structure here is stored byte for byte (little-endian). An "offset" field is a signed
// byte distance from the start of the structure that holds it to the thing it names; 0 means
// none where the field may be empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/version.h"

namespace qxdk {

// ---- The file ----

/// The 16 bytes that open a packed model: '#', the march's three-character code, "qxm", nine '#'.
inline constexpr size_t kQxmMagicSize = 16;
inline constexpr char kQxmMagicQ7[] = "#Q7 qxm#########";
inline constexpr char kQxmMagicQ7A[] = "#Q7Aqxm#########";
inline constexpr char kQxmMagicV31[] = "#V31qxm#########";
inline constexpr char kQxmMagicV3E[] = "#V3Eqxm#########";
inline constexpr char kQxmMagicV3S[] = "#V3Sqxm#########";
/// The file-kind word of the magic, at bytes 4 to 6.
inline constexpr char kQxmFileKind[] = "qxm";

/// Sections of kinds 1, 2 and 4 start on file offsets that are multiples of this, and the file
/// length is one too.
inline constexpr uint32_t kQxmSectionAlignment = 65536;

/// The header at file byte 16; its offsets are relative to its own start.
struct QxmHeader {
  qxrt_version_t version;          ///< the toolkit that wrote the file
  uint32_t table_offset;           ///< the model table; 168 (above 104: the header has a tag)
  uint32_t byte_size_after_magic;  ///< file length - 16
  uint32_t model_count;
  uint32_t reserved;
  char tag[64];  ///< free text, at most 63 bytes, NUL-padded
};
/// Where the writer puts the model table: right behind the header.
inline constexpr uint32_t kQxmTableOffset = 168;

// ---- The model record: fixed part and zones 1 to 11 ----

/// The model-information part and its extension: the first 1472 bytes of a model record. Zones 1
/// to 11 follow it, each on a 16-byte boundary from the record start.
struct ModelInfoExtend {
  uint32_t head_magic;             ///< kModelInfoExtendHeadMagic
  uint32_t size;                   ///< 1024
  int32_t segment_extends_offset;  ///< zone 5
  uint32_t reserved_12;
  uint32_t roi_count;               ///< ROI entries in zone 10
  int32_t funccall_extends_offset;  ///< zone 7
  uint8_t options_list_flag;        ///< 1 when a compiler-side option list is non-empty; not read
  uint8_t reserved_25[3];
  int32_t feature_extends_offset;  ///< zone 3; 0 none
  uint8_t reserved_32[988];
  uint32_t tail_magic;  ///< kModelInfoExtendTailMagic
};

struct ModelRecord {
  uint8_t reserved_0[128];
  int32_t name_offset;              ///< model name in the string table
  uint32_t march;                   ///< march code, three characters little-endian
  uint32_t record_size;             ///< this fixed part and zones 1 to 11
  int32_t options_offset;           ///< text of the compile command
  int32_t compiler_version_offset;  ///< text of the toolkit's version lines
  int32_t model_file_offset;        ///< name of the input model file
  int32_t param_file_offset;        ///< name of the input parameter file ("" when none)
  uint32_t model_file_crc;
  uint32_t param_file_crc;
  int32_t inst_offset;            ///< instruction region (zone 12)
  uint32_t legacy_dynamic_words;  ///< jit auxiliary words of all segments
  uint32_t inst_size;
  uint32_t inst_crc;
  int32_t dynamic_offset;  ///< dynamic region (zone 14)
  uint32_t dynamic_crc;
  int32_t param_offset;  ///< parameter region (zone 13)
  uint32_t param_size;
  uint32_t param_crc;
  int32_t debug_offset;  ///< debug region (zone 15)
  uint32_t debug_size;
  uint32_t debug_crc;
  uint32_t debug_record_bytes;  ///< debug region without its length word and its name list
  int32_t feature_handles_offset;
  uint32_t feature_count;  ///< handles in zone 1, every list included
  int32_t feature_info_offset;
  uint32_t feature_info_count;
  int32_t segments_offset;
  uint32_t segment_count;
  int32_t funccalls_offset;
  uint32_t funccall_count;
  int32_t values_offset;
  uint32_t value_bytes;
  int32_t strings_offset;
  uint32_t string_bytes;
  int32_t tables_offset;
  uint32_t table_bytes;
  int32_t inputs_offset;
  uint32_t input_count;
  int32_t outputs_offset;
  uint32_t output_count;
  int32_t intermediates_offset;
  uint32_t intermediate_count;
  int32_t internals_offset;
  uint32_t internal_count;
  int32_t constants_offset;
  uint32_t constant_count;
  uint32_t intermediate_region_size;
  uint32_t heap_region_size;
  uint32_t extra_region_size;
  uint32_t dynamic_size;  ///< dynamic region bytes (models of 3.7 and later)
  uint64_t op_count;
  uint64_t op_count_aux;
  int32_t description_offset;
  int32_t reserved_text_offset;  ///< a string of the string table
  uint8_t core_count;
  uint8_t pe_count;
  uint8_t reserved_354;
  uint8_t has_debug;
  uint8_t model_flag;
  uint8_t extension_mark[3];  ///< kModelInfoExtensionMark: the extension follows at 448
  qxrt_version_t version;     ///< the version the model was compiled for
  ModelInfoExtend extend;
};

inline constexpr uint8_t kModelInfoExtensionMark[3] = {0x23, 0x53, 0x97};
inline constexpr uint32_t kModelInfoExtendHeadMagic = 0x27182818u;
inline constexpr uint32_t kModelInfoExtendTailMagic = 0x31415926u;
/// Where the extension starts in a record.
inline constexpr uint32_t kModelInfoExtendStart = 448;

/// Bits of `FeatureInfo::flags`.
enum FeatureInfoFlag : uint8_t {
  kFeatureBigEndian = 0x01,
  kFeatureModelInputFlag = 0x02,
  kFeatureModelOutputFlag = 0x04,
  kFeatureConstant = 0x08,
  /// The quantisation values are float32 scales; clear: 8-bit shifts.
  kFeatureQuantByScale = 0x10,
  kFeatureRunLengthPerBlock = 0x20,
  kFeatureRunLengthPerLine = 0x40,
  /// The resizer steps by the "aligned" algorithm; clear: "traditional".
  kFeatureResizerAligned = 0x80,
};

/// Whether a feature's stored bytes are run-length pairs: by block or line, or as the output of a
/// march without the HWC encoding.
inline bool IsRunLengthStored(uint8_t flags, uint8_t flags_2) {
  return (flags & (kFeatureRunLengthPerBlock | kFeatureRunLengthPerLine)) != 0 || (flags_2 & 0x01) != 0;
}

/// Whether the pairs come as one stream per N block rather than one per line: the HWC encoding,
/// or a march without it that does not encode by lines, whose store unit writes each N block as
/// one stream.
inline bool IsRunLengthPerBlock(uint8_t flags, uint8_t flags_2) {
  return (flags & kFeatureRunLengthPerBlock) != 0 || ((flags & kFeatureRunLengthPerLine) == 0 && (flags_2 & 0x01) != 0);
}

/// The bytes of one N block of a feature encoded one stream per block, as the store unit lays the
/// blocks out one after the other: the 16-byte word of the block's pair count, then room for a
/// (value, run) pair per element.
inline uint64_t RunLengthBlockBytes(uint64_t elements, uint32_t element_size) {
  return 16 + uint64_t{2} * elements * element_size;
}

/// One entry of zone 2. The offset fields hold reference indices of the model description until
/// its zones are assigned.
struct FeatureInfo {
  int32_t name_offset = 0;
  uint32_t feature_id = 0;  ///< the entry's own index in zone 2
  int32_t record_offset = 0;
  /// The feature's run of quantisation values in zone 8.
  int32_t values_offset = 0;
  uint32_t aligned_dims[4] = {};  ///< N, H, W, C
  uint32_t valid_dims[4] = {};
  uint32_t header_size = 0;  ///< bytes added to every batch element
  uint32_t element_type = 0;
  uint32_t layout = 0;
  uint32_t input_source = 0;  ///< 0 DDR, 1 resizer, 2 pyramid
  uint32_t region_type = 0;
  uint32_t region_offset = 0;
  uint32_t size_a = 0;  ///< resizer: ROI height alignment; pyramid: byte size
  uint32_t size_b = 0;  ///< resizer: ROI width alignment
  uint32_t size_c = 0;  ///< pyramid: stride; else byte size (0xFFFFFFFF: 0; 0: from the dims)
  uint32_t definer = 0;
  int32_t dynamic_n_index = -1;
  uint8_t flags = 0;
  uint8_t flags_2 = 0;  ///< bit 0: run-length encoded output of a march without the HWC encoding
  uint8_t reserved[2] = {};
  int32_t description_offset = 0;
};

/// The region type of features that live in the parameter region.
inline constexpr uint32_t kFeatureParamRegion = 6;

/// The extension of feature entry i (zone 3).
struct FeatureInfoExtend {
  uint32_t head_magic = 0;  ///< kFeatureInfoExtendHeadMagic
  uint32_t size = 0;        ///< 128
  uint32_t real_dim_count = 0;
  int32_t real_dims_offset = 0;     ///< u32 real dimensions in zone 11; 0 none
  int32_t real_strides_offset = 0;  ///< u32 byte strides in zone 11; 0 none
  uint8_t reserved_20[104] = {};
  uint32_t tail_magic = 0;  ///< kFeatureInfoExtendTailMagic
};

inline constexpr uint32_t kFeatureInfoExtendHeadMagic = 0x28045D0Bu;
inline constexpr uint32_t kFeatureInfoExtendTailMagic = 0x0194AA17u;

/// One ROI entry of zone 10: start N, H, W, C, then size N, H, W, C.
struct RoiEntry {
  int32_t start[4];
  int32_t size[4];
};

/// One segment of a model, in execution order. Offsets are bytes from the start of this entry
/// unless named otherwise; every byte not named here is zero.
struct SegmentInfo {
  int32_t name_offset;          ///< the segment's name in the string table
  int32_t record_offset;        ///< back to the start of the model record (negative)
  uint32_t operator_type;       ///< 0 accelerator segment; 1 to 20 the CPU operator that runs it
  uint8_t core_mask;            ///< accelerator segments: bit k set when some call runs on core k
  uint8_t operator_version[3];  ///< CPU segments: the operator's major, minor and patch version
  int32_t inst_offset;          ///< its instructions, in the instruction or the dynamic region
  uint32_t jit_word_count;      ///< jit auxiliary words of its dynamic calls
  uint32_t inst_bytes;          ///< instruction bytes of the segment
  int32_t dynamic_data_offset;  ///< its data in the dynamic region
  int32_t debug_offset;         ///< its records in the debug region
  uint32_t debug_bytes;         ///< debug record bytes of the segment
  int32_t inputs_offset;        ///< handles of the features it reads
  int32_t outputs_offset;       ///< handles of the features it writes
  uint32_t input_count;         ///< length of the input list
  uint32_t output_count;        ///< length of the output list
  int32_t funccalls_offset;     ///< its first function-call entry
  uint32_t funccall_count;      ///< number of function calls
  int32_t cache_table_offset;   ///< its cache table in the table words
  uint32_t cache_table_bytes;   ///< byte size of that table; 0 when it has none
};

/// The extension of segment entry i.
struct SegmentInfoExtend {
  uint32_t head_magic;              ///< kSegmentInfoExtendHeadMagic
  uint32_t size;                    ///< 260
  uint32_t stage_index;             ///< never decreases from one segment to the next
  int32_t rois_offset;              ///< roi_count ROI entries
  int32_t roi_inputs_offset;        ///< roi_count handles: the model input of each ROI
  uint32_t roi_count;               ///< input ROIs the segment requires
  int32_t funccall_extends_offset;  ///< its first function-call extension; 0 without calls
  uint32_t single_dynamic_n;        ///< 1 when exactly one dynamic N value controls the segment
  int32_t dynamic_n_index;          ///< the controlling dynamic N value
  uint32_t cache_unit;
  uint32_t cache_bound;  ///< the cache holds (bound - 1) / unit copies of the dynamic instructions
  uint8_t reserved_44[212];
  uint32_t tail_magic;  ///< kSegmentInfoExtendTailMagic
};

/// One register slot of a function call: its type and the values the runtime fills it from.
struct FunccallRegisterSlot {
  uint32_t type;  ///< 0 empty; 1 input regions, 2 output region, ... 17 performance-counter size
  uint32_t a;
  uint32_t b;
  uint32_t c;
  uint32_t runtime_words[5];  ///< carried for the code the runtime generates
};

/// One function call; the calls of all segments follow each other.
struct FunccallInfo {
  int32_t inst_offset;         ///< its first instruction (dynamic region when is_dynamic)
  uint32_t inst_count;         ///< instructions; for a dynamic call also its jit words
  uint32_t inst_bytes;         ///< instruction bytes
  int32_t jit_words_offset;    ///< dynamic calls: its jit auxiliary words
  int32_t debug_offset;        ///< its debug records
  uint32_t debug_bytes;        ///< debug record bytes
  uint8_t core_index;          ///< the core that runs the call
  uint8_t pe_count;            ///< processing elements
  uint16_t reads_input_roi;    ///< non-zero: it works on a region of a model input
  uint32_t roi_input_index;    ///< that model input
  uint32_t roi[4];             ///< left, top, right, bottom
  uint32_t estimated_time_us;  ///< estimated execution time
  FunccallRegisterSlot registers[32];
  uint8_t is_dynamic;  ///< the instructions are made at run time from the jit words
  uint8_t reserved_1205[3];
};

/// The extension of function-call entry i.
struct FunccallInfoExtend {
  uint32_t head_magic;               ///< kFunccallInfoExtendHeadMagic
  uint32_t size;                     ///< 1024
  uint32_t worst_estimated_time_us;  ///< never below the call's estimated time
  uint8_t reserved_12[1008];
  uint32_t tail_magic;  ///< kFunccallInfoExtendTailMagic
};

inline constexpr uint32_t kSegmentInfoExtendHeadMagic = 0x14142135u;
inline constexpr uint32_t kSegmentInfoExtendTailMagic = 0x17320508u;
inline constexpr uint32_t kFunccallInfoExtendHeadMagic = 0x28121969u;
inline constexpr uint32_t kFunccallInfoExtendTailMagic = 0x05121996u;

/// The byte size of a feature's data by its entry: the stored size when there is one (a stored
/// 0xFFFFFFFF is 0), else the size of the aligned dimensions; rounded up to 16. `element_bits`
/// is the bit size of the entry's element type.
inline uint64_t FeatureOccupiedBytes(const FeatureInfo& f, uint32_t element_bits) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  uint64_t size = 0;
  if (f.input_source == 2) {
    size = f.size_a == kNone ? 0 : f.size_a;
  } else if (f.size_c != 0) {
    size = f.size_c == kNone ? 0 : f.size_c;
  } else if (f.input_source != 1 && f.size_a != 0) {
    size = f.size_a == kNone ? 0 : f.size_a;
  } else {
    const bool doubled = IsRunLengthStored(f.flags, f.flags_2);
    const uint64_t element = uint64_t{f.aligned_dims[1]} * f.aligned_dims[2] * f.aligned_dims[3] * element_bits / 8;
    size = (element * (doubled ? 2 : 1) + f.header_size) * f.aligned_dims[0];
  }
  return (size + 15) / 16 * 16;
}

// The bytes leave the program: the layouts are fixed (little-endian).
static_assert(sizeof(kQxmMagicQ7) - 1 == kQxmMagicSize && sizeof(kQxmMagicQ7A) - 1 == kQxmMagicSize &&
              sizeof(kQxmMagicV31) - 1 == kQxmMagicSize && sizeof(kQxmMagicV3E) - 1 == kQxmMagicSize &&
              sizeof(kQxmMagicV3S) - 1 == kQxmMagicSize);
static_assert(sizeof(QxmHeader) == kQxmTableOffset);
static_assert(offsetof(QxmHeader, version) == 0);
static_assert(offsetof(QxmHeader, table_offset) == 88);
static_assert(offsetof(QxmHeader, byte_size_after_magic) == 92);
static_assert(offsetof(QxmHeader, model_count) == 96);
static_assert(offsetof(QxmHeader, reserved) == 100);
static_assert(offsetof(QxmHeader, tag) == 104);

static_assert(sizeof(ModelInfoExtend) == 1024);
static_assert(offsetof(ModelInfoExtend, head_magic) == 0);
static_assert(offsetof(ModelInfoExtend, size) == 4);
static_assert(offsetof(ModelInfoExtend, segment_extends_offset) == 8);
static_assert(offsetof(ModelInfoExtend, roi_count) == 16);
static_assert(offsetof(ModelInfoExtend, funccall_extends_offset) == 20);
static_assert(offsetof(ModelInfoExtend, options_list_flag) == 24);
static_assert(offsetof(ModelInfoExtend, feature_extends_offset) == 28);
static_assert(offsetof(ModelInfoExtend, tail_magic) == 1020);

static_assert(sizeof(ModelRecord) == 1472);
static_assert(offsetof(ModelRecord, name_offset) == 128);
static_assert(offsetof(ModelRecord, march) == 132);
static_assert(offsetof(ModelRecord, record_size) == 136);
static_assert(offsetof(ModelRecord, options_offset) == 140);
static_assert(offsetof(ModelRecord, compiler_version_offset) == 144);
static_assert(offsetof(ModelRecord, model_file_offset) == 148);
static_assert(offsetof(ModelRecord, param_file_offset) == 152);
static_assert(offsetof(ModelRecord, model_file_crc) == 156);
static_assert(offsetof(ModelRecord, param_file_crc) == 160);
static_assert(offsetof(ModelRecord, inst_offset) == 164);
static_assert(offsetof(ModelRecord, legacy_dynamic_words) == 168);
static_assert(offsetof(ModelRecord, inst_size) == 172);
static_assert(offsetof(ModelRecord, inst_crc) == 176);
static_assert(offsetof(ModelRecord, dynamic_offset) == 180);
static_assert(offsetof(ModelRecord, dynamic_crc) == 184);
static_assert(offsetof(ModelRecord, param_offset) == 188);
static_assert(offsetof(ModelRecord, param_size) == 192);
static_assert(offsetof(ModelRecord, param_crc) == 196);
static_assert(offsetof(ModelRecord, debug_offset) == 200);
static_assert(offsetof(ModelRecord, debug_size) == 204);
static_assert(offsetof(ModelRecord, debug_crc) == 208);
static_assert(offsetof(ModelRecord, debug_record_bytes) == 212);
static_assert(offsetof(ModelRecord, feature_handles_offset) == 216);
static_assert(offsetof(ModelRecord, feature_count) == 220);
static_assert(offsetof(ModelRecord, feature_info_offset) == 224);
static_assert(offsetof(ModelRecord, feature_info_count) == 228);
static_assert(offsetof(ModelRecord, segments_offset) == 232);
static_assert(offsetof(ModelRecord, segment_count) == 236);
static_assert(offsetof(ModelRecord, funccalls_offset) == 240);
static_assert(offsetof(ModelRecord, funccall_count) == 244);
static_assert(offsetof(ModelRecord, values_offset) == 248);
static_assert(offsetof(ModelRecord, value_bytes) == 252);
static_assert(offsetof(ModelRecord, strings_offset) == 256);
static_assert(offsetof(ModelRecord, string_bytes) == 260);
static_assert(offsetof(ModelRecord, tables_offset) == 264);
static_assert(offsetof(ModelRecord, table_bytes) == 268);
static_assert(offsetof(ModelRecord, inputs_offset) == 272);
static_assert(offsetof(ModelRecord, input_count) == 276);
static_assert(offsetof(ModelRecord, outputs_offset) == 280);
static_assert(offsetof(ModelRecord, output_count) == 284);
static_assert(offsetof(ModelRecord, intermediates_offset) == 288);
static_assert(offsetof(ModelRecord, intermediate_count) == 292);
static_assert(offsetof(ModelRecord, internals_offset) == 296);
static_assert(offsetof(ModelRecord, internal_count) == 300);
static_assert(offsetof(ModelRecord, constants_offset) == 304);
static_assert(offsetof(ModelRecord, constant_count) == 308);
static_assert(offsetof(ModelRecord, intermediate_region_size) == 312);
static_assert(offsetof(ModelRecord, heap_region_size) == 316);
static_assert(offsetof(ModelRecord, extra_region_size) == 320);
static_assert(offsetof(ModelRecord, dynamic_size) == 324);
static_assert(offsetof(ModelRecord, op_count) == 328);
static_assert(offsetof(ModelRecord, op_count_aux) == 336);
static_assert(offsetof(ModelRecord, description_offset) == 344);
static_assert(offsetof(ModelRecord, reserved_text_offset) == 348);
static_assert(offsetof(ModelRecord, core_count) == 352);
static_assert(offsetof(ModelRecord, pe_count) == 353);
static_assert(offsetof(ModelRecord, reserved_354) == 354);
static_assert(offsetof(ModelRecord, has_debug) == 355);
static_assert(offsetof(ModelRecord, model_flag) == 356);
static_assert(offsetof(ModelRecord, extension_mark) == 357);
static_assert(offsetof(ModelRecord, version) == 360);
static_assert(offsetof(ModelRecord, extend) == kModelInfoExtendStart);
// The checks read the extension's fields through the record.
static_assert(offsetof(ModelRecord, extend.head_magic) == 448);
static_assert(offsetof(ModelRecord, extend.size) == 452);
static_assert(offsetof(ModelRecord, extend.segment_extends_offset) == 456);
static_assert(offsetof(ModelRecord, extend.feature_extends_offset) == 476);
static_assert(offsetof(ModelRecord, extend.tail_magic) == 1468);

static_assert(sizeof(FeatureInfo) == 100);
static_assert(offsetof(FeatureInfo, name_offset) == 0);
static_assert(offsetof(FeatureInfo, feature_id) == 4);
static_assert(offsetof(FeatureInfo, record_offset) == 8);
static_assert(offsetof(FeatureInfo, values_offset) == 12);
static_assert(offsetof(FeatureInfo, aligned_dims) == 16);
static_assert(offsetof(FeatureInfo, valid_dims) == 32);
static_assert(offsetof(FeatureInfo, header_size) == 48);
static_assert(offsetof(FeatureInfo, element_type) == 52);
static_assert(offsetof(FeatureInfo, layout) == 56);
static_assert(offsetof(FeatureInfo, input_source) == 60);
static_assert(offsetof(FeatureInfo, region_type) == 64);
static_assert(offsetof(FeatureInfo, region_offset) == 68);
static_assert(offsetof(FeatureInfo, size_a) == 72);
static_assert(offsetof(FeatureInfo, size_b) == 76);
static_assert(offsetof(FeatureInfo, size_c) == 80);
static_assert(offsetof(FeatureInfo, definer) == 84);
static_assert(offsetof(FeatureInfo, dynamic_n_index) == 88);
static_assert(offsetof(FeatureInfo, flags) == 92);
static_assert(offsetof(FeatureInfo, flags_2) == 93);
static_assert(offsetof(FeatureInfo, reserved) == 94);
static_assert(offsetof(FeatureInfo, description_offset) == 96);

static_assert(sizeof(FeatureInfoExtend) == 128);
static_assert(offsetof(FeatureInfoExtend, head_magic) == 0);
static_assert(offsetof(FeatureInfoExtend, size) == 4);
static_assert(offsetof(FeatureInfoExtend, real_dim_count) == 8);
static_assert(offsetof(FeatureInfoExtend, real_dims_offset) == 12);
static_assert(offsetof(FeatureInfoExtend, real_strides_offset) == 16);
static_assert(offsetof(FeatureInfoExtend, tail_magic) == 124);

static_assert(sizeof(RoiEntry) == 32);
static_assert(offsetof(RoiEntry, start) == 0);
static_assert(offsetof(RoiEntry, size) == 16);
static_assert(sizeof(SegmentInfo) == 72);
static_assert(offsetof(SegmentInfo, name_offset) == 0);
static_assert(offsetof(SegmentInfo, record_offset) == 4);
static_assert(offsetof(SegmentInfo, operator_type) == 8);
static_assert(offsetof(SegmentInfo, core_mask) == 12);
static_assert(offsetof(SegmentInfo, operator_version) == 13);
static_assert(offsetof(SegmentInfo, inst_offset) == 16);
static_assert(offsetof(SegmentInfo, jit_word_count) == 20);
static_assert(offsetof(SegmentInfo, inst_bytes) == 24);
static_assert(offsetof(SegmentInfo, dynamic_data_offset) == 28);
static_assert(offsetof(SegmentInfo, debug_offset) == 32);
static_assert(offsetof(SegmentInfo, debug_bytes) == 36);
static_assert(offsetof(SegmentInfo, inputs_offset) == 40);
static_assert(offsetof(SegmentInfo, outputs_offset) == 44);
static_assert(offsetof(SegmentInfo, input_count) == 48);
static_assert(offsetof(SegmentInfo, output_count) == 52);
static_assert(offsetof(SegmentInfo, funccalls_offset) == 56);
static_assert(offsetof(SegmentInfo, funccall_count) == 60);
static_assert(offsetof(SegmentInfo, cache_table_offset) == 64);
static_assert(offsetof(SegmentInfo, cache_table_bytes) == 68);

static_assert(sizeof(SegmentInfoExtend) == 260);
static_assert(offsetof(SegmentInfoExtend, head_magic) == 0);
static_assert(offsetof(SegmentInfoExtend, size) == 4);
static_assert(offsetof(SegmentInfoExtend, stage_index) == 8);
static_assert(offsetof(SegmentInfoExtend, rois_offset) == 12);
static_assert(offsetof(SegmentInfoExtend, roi_inputs_offset) == 16);
static_assert(offsetof(SegmentInfoExtend, roi_count) == 20);
static_assert(offsetof(SegmentInfoExtend, funccall_extends_offset) == 24);
static_assert(offsetof(SegmentInfoExtend, single_dynamic_n) == 28);
static_assert(offsetof(SegmentInfoExtend, dynamic_n_index) == 32);
static_assert(offsetof(SegmentInfoExtend, cache_unit) == 36);
static_assert(offsetof(SegmentInfoExtend, cache_bound) == 40);
static_assert(offsetof(SegmentInfoExtend, reserved_44) == 44);
static_assert(offsetof(SegmentInfoExtend, tail_magic) == 256);

static_assert(sizeof(FunccallRegisterSlot) == 36);
static_assert(offsetof(FunccallRegisterSlot, type) == 0);
static_assert(offsetof(FunccallRegisterSlot, a) == 4);
static_assert(offsetof(FunccallRegisterSlot, b) == 8);
static_assert(offsetof(FunccallRegisterSlot, c) == 12);
static_assert(offsetof(FunccallRegisterSlot, runtime_words) == 16);
static_assert(sizeof(FunccallInfo) == 1208);
static_assert(offsetof(FunccallInfo, inst_offset) == 0);
static_assert(offsetof(FunccallInfo, inst_count) == 4);
static_assert(offsetof(FunccallInfo, inst_bytes) == 8);
static_assert(offsetof(FunccallInfo, jit_words_offset) == 12);
static_assert(offsetof(FunccallInfo, debug_offset) == 16);
static_assert(offsetof(FunccallInfo, debug_bytes) == 20);
static_assert(offsetof(FunccallInfo, core_index) == 24);
static_assert(offsetof(FunccallInfo, pe_count) == 25);
static_assert(offsetof(FunccallInfo, reads_input_roi) == 26);
static_assert(offsetof(FunccallInfo, roi_input_index) == 28);
static_assert(offsetof(FunccallInfo, roi) == 32);
static_assert(offsetof(FunccallInfo, estimated_time_us) == 48);
static_assert(offsetof(FunccallInfo, registers) == 52);
static_assert(offsetof(FunccallInfo, is_dynamic) == 1204);

static_assert(sizeof(FunccallInfoExtend) == 1024);
static_assert(offsetof(FunccallInfoExtend, head_magic) == 0);
static_assert(offsetof(FunccallInfoExtend, size) == 4);
static_assert(offsetof(FunccallInfoExtend, worst_estimated_time_us) == 8);
static_assert(offsetof(FunccallInfoExtend, tail_magic) == 1020);

}  // namespace qxdk
