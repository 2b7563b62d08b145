// The 1080-byte function-call record that the runtime hands to the accelerator driver: one
// record runs one instruction stream in device memory on one core.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

/// The middle part of a first-generation record ("Q7 ", "Q7A"), bytes 40 to 207 of the record.
struct qxrt_funccall_q7_middle_t {
  uint64_t reg[6];                    ///< register values of the stream
  uint64_t heap_base[2];              ///< heap base of each core
  uint32_t heap_register_index;       ///< register that holds a heap-region address
  uint32_t ram_register_index;        ///< register that holds a RAM-region address
  uint8_t reserved_112;               ///< 0
  uint8_t heap_register_index_valid;  ///< 1 when heap_register_index is meaningful
  uint8_t ram_register_index_valid;   ///< 1 when ram_register_index is meaningful
  uint8_t reserved_115[5];            ///< 0
  uint64_t y_address;                 ///< resizer source: luma plane (or the one gray plane)
  uint64_t uv_address;                ///< resizer source: interleaved chroma plane; 0 for gray
  uint16_t resizer_img_height;        ///< source image lines
  uint16_t resizer_img_width;         ///< source image pixels
  uint16_t img_stride;                ///< source line stride in bytes
  int16_t roi_top;                    ///< first source line of the region (integer part)
  int16_t roi_bottom;                 ///< last source line (inclusive)
  int16_t roi_left;                   ///< first source column (integer part)
  int16_t roi_right;                  ///< last source column (inclusive)
  uint8_t roi_top_fraction;           ///< 1/256 units
  uint8_t roi_left_fraction;          ///< 1/256 units
  uint16_t step_h;                    ///< source lines per destination line, 8 fraction bits
  uint16_t step_w;                    ///< source columns per destination column, 8 fraction bits
  uint8_t nearest_padding;            ///< 1: the border repeats the nearest pixel
  uint8_t reserved_157;               ///< 0
  uint16_t dest_height;               ///< destination lines
  uint16_t dest_width;                ///< destination pixels
  uint8_t reserved_162[46];           ///< 0
};

/// A function-call record. Its bytes leave the program, so the layout is fixed (little-endian,
/// every byte not named here zero). The middle part (bytes 40 to 974) depends on the march: the
/// second generation ("V31", "V3E", "V3S") uses the members named directly, the first generation
/// ("Q7 ", "Q7A") the member `q7` over the same bytes.
struct qxrt_funccall_t {
  uint32_t format_word;          ///< 2 in every record the runtime builds
  uint32_t reserved_4;           ///< 0
  uint32_t march;                ///< three characters packed little-endian
  uint8_t fc_flag;               ///< 1 in every record the runtime makes up by itself
  uint8_t reserved_13[3];        ///< 0
  uint64_t instruction_address;  ///< device address of the first instruction
  uint32_t instruction_length;   ///< length of the stream in instructions
  uint32_t interrupt_number;     ///< raised when the stream ends; 0: none
  uint32_t core_index;           ///< 0 or 1
  uint32_t estimated_time_us;    ///< estimated execution time in microseconds

  union {
    // Second generation.
    struct {
      uint64_t reg[12];              ///< register values of the stream
      int32_t reg_type[12];          ///< relocation class of each register; kQxrtRegisterTypeUnused: none
      uint64_t heap_base[2];         ///< heap base of each core
      uint8_t perf_enabled;          ///< hardware performance counting on for this record
      uint8_t perf_end;              ///< this record closes a performance-counting window
      uint8_t reserved_202[2];       ///< 0
      uint32_t snapshot_inst_index;  ///< instruction index of a context snapshot; 0: none
    };
    // First generation.
    qxrt_funccall_q7_middle_t q7;
  };
  uint8_t reserved_208[767];  ///< 0

  // Common tail.
  uint8_t has_model_name;            ///< 1 when model_name is filled
  uint32_t model_name_length;        ///< length of the model's name, which may exceed 63
  char model_name[63];               ///< its first 63 bytes, zero-padded
  uint8_t model_name_terminator;     ///< always 0
  uint8_t reserved_1044[3];          ///< 0
  uint8_t has_static_inst_crc32;     ///< 1 when model_static_inst_crc32 is filled
  uint32_t model_static_inst_crc32;  ///< CRC-32 of the model's static instructions
  uint32_t ri_id;                    ///< run instance that produced the record
  uint8_t ri_id_valid;               ///< 1 when ri_id is filled
  uint8_t reserved_1057[2];          ///< 0
  uint8_t is_init_funccall;          ///< 1 for an initialisation call
  uint32_t worst_estimated_time_us;  ///< worst-case estimated time; 0 when not known
  uint64_t debug_address;            ///< the call's debug record; 0 without a debug region
  uint64_t model_debug_address;      ///< the model's debug location; 0 without a debug region
};

}  // extern "C"

namespace qxdk {
/// The format word of every record the runtime builds.
inline constexpr uint32_t kQxrtFunccallFormatWord = 2;
/// The core word of the record that hands a DSP task binary to the DSP.
inline constexpr uint32_t kQxrtDspTaskCore = 0x00FFFF02;
/// The register type of a second-generation register that the stream does not use.
inline constexpr int32_t kQxrtRegisterTypeUnused = 255;
}  // namespace qxdk

static_assert(sizeof(qxrt_funccall_t) == 1080, "the driver reads the record byte for byte");
static_assert(offsetof(qxrt_funccall_t, format_word) == 0);
static_assert(offsetof(qxrt_funccall_t, reserved_4) == 4);
static_assert(offsetof(qxrt_funccall_t, march) == 8);
static_assert(offsetof(qxrt_funccall_t, fc_flag) == 12);
static_assert(offsetof(qxrt_funccall_t, instruction_address) == 16);
static_assert(offsetof(qxrt_funccall_t, instruction_length) == 24);
static_assert(offsetof(qxrt_funccall_t, interrupt_number) == 28);
static_assert(offsetof(qxrt_funccall_t, core_index) == 32);
static_assert(offsetof(qxrt_funccall_t, estimated_time_us) == 36);
static_assert(offsetof(qxrt_funccall_t, reg) == 40);
static_assert(offsetof(qxrt_funccall_t, reg_type) == 136);
static_assert(offsetof(qxrt_funccall_t, heap_base) == 184);
static_assert(offsetof(qxrt_funccall_t, perf_enabled) == 200);
static_assert(offsetof(qxrt_funccall_t, perf_end) == 201);
static_assert(offsetof(qxrt_funccall_t, snapshot_inst_index) == 204);
static_assert(offsetof(qxrt_funccall_t, q7.reg) == 40);
static_assert(sizeof(qxrt_funccall_q7_middle_t) == 168);
static_assert(offsetof(qxrt_funccall_t, q7) == 40);
static_assert(offsetof(qxrt_funccall_t, q7.heap_base) == 88);
static_assert(offsetof(qxrt_funccall_t, q7.heap_register_index) == 104);
static_assert(offsetof(qxrt_funccall_t, q7.ram_register_index) == 108);
static_assert(offsetof(qxrt_funccall_t, q7.heap_register_index_valid) == 113);
static_assert(offsetof(qxrt_funccall_t, q7.ram_register_index_valid) == 114);
static_assert(offsetof(qxrt_funccall_t, q7.y_address) == 120);
static_assert(offsetof(qxrt_funccall_t, q7.uv_address) == 128);
static_assert(offsetof(qxrt_funccall_t, q7.resizer_img_height) == 136);
static_assert(offsetof(qxrt_funccall_t, q7.resizer_img_width) == 138);
static_assert(offsetof(qxrt_funccall_t, q7.img_stride) == 140);
static_assert(offsetof(qxrt_funccall_t, q7.roi_top) == 142);
static_assert(offsetof(qxrt_funccall_t, q7.roi_bottom) == 144);
static_assert(offsetof(qxrt_funccall_t, q7.roi_left) == 146);
static_assert(offsetof(qxrt_funccall_t, q7.roi_right) == 148);
static_assert(offsetof(qxrt_funccall_t, q7.roi_top_fraction) == 150);
static_assert(offsetof(qxrt_funccall_t, q7.roi_left_fraction) == 151);
static_assert(offsetof(qxrt_funccall_t, q7.step_h) == 152);
static_assert(offsetof(qxrt_funccall_t, q7.step_w) == 154);
static_assert(offsetof(qxrt_funccall_t, q7.nearest_padding) == 156);
static_assert(offsetof(qxrt_funccall_t, q7.dest_height) == 158);
static_assert(offsetof(qxrt_funccall_t, q7.dest_width) == 160);
static_assert(offsetof(qxrt_funccall_t, reserved_208) == 208);
static_assert(offsetof(qxrt_funccall_t, has_model_name) == 975);
static_assert(offsetof(qxrt_funccall_t, model_name_length) == 976);
static_assert(offsetof(qxrt_funccall_t, model_name) == 980);
static_assert(offsetof(qxrt_funccall_t, model_name_terminator) == 1043);
static_assert(offsetof(qxrt_funccall_t, has_static_inst_crc32) == 1047);
static_assert(offsetof(qxrt_funccall_t, model_static_inst_crc32) == 1048);
static_assert(offsetof(qxrt_funccall_t, ri_id) == 1052);
static_assert(offsetof(qxrt_funccall_t, ri_id_valid) == 1056);
static_assert(offsetof(qxrt_funccall_t, is_init_funccall) == 1059);
static_assert(offsetof(qxrt_funccall_t, worst_estimated_time_us) == 1060);
static_assert(offsetof(qxrt_funccall_t, debug_address) == 1064);
static_assert(offsetof(qxrt_funccall_t, model_debug_address) == 1072);
