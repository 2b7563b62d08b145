// The segment and function-call entries of a packed model's description record, as the compiler
// writes them and the runtime and the tools read them: 72-byte segment entries with their 260-byte
// extensions, 1208-byte function-call entries with their 1024-byte extensions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxdk {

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

// The bytes leave the program: the layouts are fixed (little-endian).
static_assert(sizeof(SegmentInfo) == 72);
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
static_assert(offsetof(SegmentInfoExtend, stage_index) == 8);
static_assert(offsetof(SegmentInfoExtend, rois_offset) == 12);
static_assert(offsetof(SegmentInfoExtend, roi_inputs_offset) == 16);
static_assert(offsetof(SegmentInfoExtend, roi_count) == 20);
static_assert(offsetof(SegmentInfoExtend, funccall_extends_offset) == 24);
static_assert(offsetof(SegmentInfoExtend, single_dynamic_n) == 28);
static_assert(offsetof(SegmentInfoExtend, dynamic_n_index) == 32);
static_assert(offsetof(SegmentInfoExtend, cache_unit) == 36);
static_assert(offsetof(SegmentInfoExtend, cache_bound) == 40);
static_assert(offsetof(SegmentInfoExtend, tail_magic) == 256);

static_assert(sizeof(FunccallRegisterSlot) == 36);
static_assert(sizeof(FunccallInfo) == 1208);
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
static_assert(offsetof(FunccallInfoExtend, worst_estimated_time_us) == 8);
static_assert(offsetof(FunccallInfoExtend, tail_magic) == 1020);

}  // namespace qxdk
