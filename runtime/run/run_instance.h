// Run instances: the records a caller passes to a start (configuration, output regions, input
// information), the 256-slot run-instance table with its records and release lists, the input
// information and register values of a run instance, its queries, and the segment kinds.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "runtime/base/funccall.h"
#include "runtime/base/global_config.h"

extern "C" {

/// One output's region in device memory.
struct qxrt_ri_output_region_t {
  uint64_t address;         ///< device address, a multiple of 16
  uint32_t size;            ///< bytes available
  uint32_t reserved;        ///< 0
  uint64_t feature_handle;  ///< the output it belongs to; 0: the output of the same index
};

/// The configuration of a run instance, in its tagged form (first word kQxrtRiConfigTag). A record
/// whose first word is not the tag has the untagged layout: the legacy word, the combined region
/// at 8 with its size at 16 (0 selects 32 inline separate regions from byte 24).
struct qxrt_ri_config_t {
  uint32_t config_tag;                               ///< kQxrtRiConfigTag
  uint32_t legacy_word;                              ///< carried unchanged
  uint64_t combined_output_region;                   ///< all outputs one after another; 0: separate regions
  uint32_t combined_output_region_size;              ///< bytes of the combined region
  uint32_t reserved_20;                              ///<
  qxrt_ri_output_region_t* separate_output_regions;  ///< one per output; null with the combined region
  uint8_t enable_tnx_segment_done_check;             ///< arm done markers for every device segment
  uint8_t reserved_33[759];                          ///< copied unchanged
};

/// The caller's description of one input of one sample.
struct qxrt_ri_input_info_t {
  uint32_t input_source;    ///< 0 DDR, 1 resizer, 2 pyramid
  uint32_t reserved_4;      ///<
  uint64_t feature_handle;  ///< the input the record is for
  uint64_t feature_ptr;     ///< DDR source: device address of the data
  uint64_t y_ptr;           ///< resizer and pyramid: luma plane
  uint64_t uv_ptr;          ///< chroma plane; may be 0 for a one-channel input
  uint32_t img_height;      ///< source lines
  uint32_t img_width;       ///< source pixels
  uint32_t padding;         ///< resizer border: 1 repeats the nearest pixel
  uint32_t img_stride;      ///< source line stride in bytes; 0: the width
  int32_t roi_coord[4];     ///< start of the region of interest (n, h, w, c)
  int32_t roi_size[4];      ///< size of the region of interest (n, h, w, c)
};

/// The model handle of a run instance claimed by a resize call, which runs no model.
constexpr uint64_t kQxrtRiNoModel = 0x00FFFFFFFFFFFFFFull;

/// Creates run instance `ri_id` (0 to 255) of `model_handle` in its slot: 17 for an id above 255,
/// 49 while the slot is in use. The record starts zeroed, without a heap (heap_index -1).
int32_t qxrtInternalRiInit(uint32_t ri_id, uint64_t model_handle);

// ---- Queries ----

int32_t qxrtRiGetOutputStatus(uint64_t* ready_bits, int32_t ri_id);
int32_t qxrtRiGetInputInfo(const qxrt_ri_input_info_t** info, int32_t ri_id);
int32_t qxrtRiGetConfig(const qxrt_ri_config_t** config, int32_t ri_id);
int32_t qxrtRiGetModelHandle(uint64_t* model, int32_t ri_id);
int32_t qxrtRiIsDone(bool* done, int32_t ri_id);
int32_t qxrtRiNextSegmentInvolveCpu(bool* involve_cpu, int32_t ri_id);
int32_t qxrtRiCurrentTnxSegmentIsDone(bool* done, uint32_t ri_id);
/// The device address of `feature` of the run instance's model (the CPU-segment binding calls it
/// with an unsigned identifier; identifiers above 255 give 17 either way).
int32_t qxrtRiGetFeatureTnxAddress(uint64_t* address, uint32_t ri_id, uint64_t feature);
int32_t qxrtInternalGetRiHeapBase(uint64_t* address, int32_t ri_id, uint32_t core);

// ---- Function-call records ----

/// Prints `funccall` on the process's standard output; 8 for null, 11 after the common lines for
/// a march this library does not know.
int32_t qxrtPrintFunccall(const qxrt_funccall_t* funccall);

/// Writes into `indexes` the positions 0 .. count - 1 by descending score, equal scores in input
/// order. Scores must fit in 20 bits; at most 4096 of them.
void qxrtInternalSortIndexByScore(const int32_t* scores, int32_t count, uint32_t* indexes);

}  // extern "C"

namespace qxdk {

inline constexpr uint32_t kQxrtRiConfigTag = 0x134627d;
inline constexpr uint32_t kQxrtRiCount = 256;
inline constexpr uint32_t kQxrtRiInlineInputInfos = 16;
inline constexpr uint32_t kQxrtRiInlineOutputRegions = 32;
inline constexpr uint32_t kQxrtReleaseListInline = 32;

/// Release-list kinds: how the block of an entry is released.
enum QxrtReleaseKind : uint32_t {
  kReleaseHost = 0,          ///< host memory from the allocation hook
  kReleaseDevice = 1,        ///< device memory from qxrtInternalDeviceMalloc
  kReleasePooledCached = 2,  ///< device memory released through the strict pool's free
};

/// One block a run instance releases.
struct QxrtReleaseEntry {
  uint64_t address;
  uint32_t kind;  ///< QxrtReleaseKind
  uint32_t size;  ///< bytes; 0 when not recorded
  uint64_t reserved;
};

/// A list of blocks to release: the inline entries while the capacity is 32, then storage from the
/// allocation hook that doubles when full.
struct QxrtReleaseList {
  QxrtReleaseEntry* entries;
  QxrtReleaseEntry inline_entries[kQxrtReleaseListInline];
  uint32_t count;
  uint32_t capacity;
};

/// One run instance: one inference of one model in flight.
struct QxrtRunInstance {
  uint64_t model_handle;
  qxrt_ri_config_t ri_config;  ///< always the tagged form
  qxrt_ri_input_info_t inline_input_infos[kQxrtRiInlineInputInfos];
  qxrt_ri_input_info_t** input_infos;        ///< per model input, its first canonical record
  qxrt_ri_input_info_t* input_info_storage;  ///< canonical records beyond the inline ones
  uint32_t input_info_capacity;              ///< records of input_info_storage
  const uint8_t* segment_infos;              ///< the model's SegmentInfo entries
  uint32_t segment_num;
  uint32_t current_segment;  ///< the next segment to run; segment_num when done
  uint64_t intermediate_region;
  uint32_t intermediate_region_size;
  uint64_t perf_buffer;
  uint32_t perf_buffer_size;
  uint64_t context_switch_buffer;
  uint32_t context_switch_buffer_size;
  QxrtReleaseList ptr_to_free_at_next_segment;
  QxrtReleaseList ptr_to_free_at_destroy;
  qxrt_funccall_t* pending_funccalls;
  uint32_t pending_funccall_num;
  qxrt_ri_output_region_t inline_output_regions[kQxrtRiInlineOutputRegions];
  QxrtGrowableArray dynamic_n;  ///< int32 per dynamic-N index; -1: not set
  int32_t heap_index;           ///< the heap referenced; -1: none
  uint32_t runtime_batch_num;
  uint32_t in_use;
  uint32_t segment_done_flags;  ///< bit k: a done marker is armed for core k
  uint8_t holds_qxm_reference;  ///< the start took a reference on the packed model
};

/// The table of run instances and the mutex of each slot (made when the library loads).
extern QxrtRunInstance g_qxrt_run_instances[kQxrtRiCount];
extern pthread_mutex_t g_qxrt_ri_mutexes[kQxrtRiCount];

/// The id of the run instance of a model whose current function-call records hold `record` (a
/// record its start or continue returned), into `*ri_id`; false when no run instance in use holds
/// it (records a program made itself, those of a resize call). Nothing is reported and no lock is
/// taken: the records of a run instance stay in place while they are submitted.
bool qxrtInternalFindModelRiOfRecord(const void* record, uint32_t* ri_id);

/// The record of slot `ri_id` into `*ri`: 17 for an id above 255 (no record), 48 when the slot is
/// free (the record is still stored); both reported. No lock is taken.
int32_t qxrtInternalGetRiFromId(QxrtRunInstance** ri, uint32_t ri_id);

/// Appends `entry` to the run instance's list released at the next continue, or at destroy.
int32_t qxrtInternalAddRiResource(uint32_t ri_id, const QxrtReleaseEntry& entry);
int32_t qxrtInternalAddRiResourceUntilDestroy(uint32_t ri_id, const QxrtReleaseEntry& entry);

/// The dynamic-N value `index` of a run instance: 57 for a null record, a negative index or one
/// past the list, or a stored value below -1 (still written). -1: never set.
int32_t qxrtInternalGetDynamicN(int32_t* value, const QxrtRunInstance* ri, int32_t index);
/// Stores a dynamic-N value, growing the list with -1 entries; 57 for a negative index or a value
/// below -1.
int32_t qxrtInternalSetDynamicN(QxrtRunInstance* ri, int32_t index, int32_t value);

/// Canonical input records of one batch: per input i its aligned N records, the caller's record
/// min(batch × N + j, batch_nums[i] − 1) of that input copied and checked. `*count` receives the
/// record total.
int32_t qxrtInternalCanonicalizeInputInfos(qxrt_ri_input_info_t* destination, uint32_t* count,
                                           const qxrt_ri_input_info_t* const* input_infos, const uint32_t* batch_nums,
                                           const uint64_t* input_handles, uint32_t input_num, uint32_t batch_index);
/// Copies `count` canonical records into the run instance.
int32_t qxrtInternalAssignRiBatchInputInfo(uint32_t ri_id, const qxrt_ri_input_info_t* records, uint32_t count);

/// What the register values of one run instance's calls read of its model, read once: the model
/// record and march, the input and output handles, the parameter address, the facts of the first
/// inputs and the addresses of the first outputs as they are asked for.
struct QxrtRegisterContext {
  static constexpr uint32_t kCachedInputs = 8;
  static constexpr uint32_t kCachedOutputs = 32;
  struct Input {
    uint32_t aligned[4];
    uint32_t valid[4];
    int32_t source;
  };
  const QxrtRunInstance* ri = nullptr;
  const uint8_t* record = nullptr;
  uint32_t march = 0;
  uint32_t input_num = 0;
  uint32_t output_num = 0;
  const uint64_t* inputs = nullptr;
  const uint64_t* outputs = nullptr;
  uint64_t param_address = 0;
  Input input[kCachedInputs] = {};
  bool input_known[kCachedInputs] = {};
  uint64_t output_address[kCachedOutputs] = {};
  bool output_known[kCachedOutputs] = {};
};
int32_t qxrtInternalInitRegisterContext(QxrtRegisterContext* context, const QxrtRunInstance* ri);
/// A register value through `context` (see qxrtInternalGetRegisterValue).
int32_t qxrtInternalContextRegisterValue(uint64_t* value, uint32_t* type, QxrtRegisterContext* context,
                                         const uint8_t* funccall, uint32_t register_index);
/// The values and types of registers 0 to count - 1 (at most 32) of `funccall`; the first failure
/// ends it.
int32_t qxrtInternalContextRegisterValues(uint64_t* values, uint32_t* types, QxrtRegisterContext* context,
                                          const uint8_t* funccall, uint32_t count);

/// The value and type of register `register_index` of the compiled function call `funccall`.
int32_t qxrtInternalGetRegisterValue(uint64_t* value, uint32_t* type, const QxrtRunInstance* ri,
                                     const uint8_t* funccall, uint32_t register_index);
int32_t qxrtInternalGetPyramidYAddrRV(uint64_t* value, const qxrt_ri_input_info_t& record);
int32_t qxrtInternalGetPyramidUVAddrRV(uint64_t* value, const qxrt_ri_input_info_t& record);
int32_t qxrtInternalGetPyramidStrideRV(uint64_t* value, const qxrt_ri_input_info_t& record, uint32_t march,
                                       uint32_t model_input_w, uint32_t model_input_c, uint32_t model_input_source);

/// The device address of output `index` of a run instance.
int32_t qxrtInternalGetOutputAddressOfRecord(uint64_t* address, uint32_t index, const QxrtRunInstance* ri);
int32_t qxrtInternalGetRiOutputAddress(uint64_t* address, uint32_t index, uint32_t ri_id);

/// The name of register type `type` ("EMPTY" .. "HW_PERF_SIZE"), "UNKNOWN" beyond.
const char* qxrtInternalRegisterTypeName(uint32_t type);

/// Fills the tails of the records, arms done markers and inserts warm-up records when asked, and
/// settles the interrupt numbers; may replace `*records` by a larger array.
int32_t qxrtInternalFinishFunccalls(uint32_t ri_id, qxrt_funccall_t** records, uint32_t* count, QxrtRunInstance* ri,
                                    uint32_t interrupt_number);

/// The records of the run instance's current device segment into `records` (room for the
/// segment's call count); `*count` receives the number written.
int32_t qxrtInternalGenSegmentFc(qxrt_funccall_t* records, uint32_t* count, uint32_t ri_id, uint32_t interrupt_number,
                                 uint32_t batch_index);

/// Whether this library's function-call printer knows `march` (a device library serves one
/// generation).
bool qxrtInternalPrinterKnowsMarch(uint32_t march);

/// The resizer settings of a first-generation record of a call that reads a resizer input.
int32_t qxrtInternalSetResizerConfig(qxrt_funccall_t* record, const QxrtRunInstance* ri, const uint8_t* funccall);

}  // namespace qxdk

// The caller's records cross the library's interface: their layouts are fixed.
static_assert(sizeof(qxrt_ri_output_region_t) == 24);
static_assert(offsetof(qxrt_ri_output_region_t, size) == 8);
static_assert(offsetof(qxrt_ri_output_region_t, feature_handle) == 16);
static_assert(sizeof(qxrt_ri_config_t) == 792);
static_assert(offsetof(qxrt_ri_config_t, legacy_word) == 4);
static_assert(offsetof(qxrt_ri_config_t, combined_output_region) == 8);
static_assert(offsetof(qxrt_ri_config_t, combined_output_region_size) == 16);
static_assert(offsetof(qxrt_ri_config_t, separate_output_regions) == 24);
static_assert(offsetof(qxrt_ri_config_t, enable_tnx_segment_done_check) == 32);
static_assert(sizeof(qxrt_ri_input_info_t) == 88);
static_assert(offsetof(qxrt_ri_input_info_t, feature_handle) == 8);
static_assert(offsetof(qxrt_ri_input_info_t, feature_ptr) == 16);
static_assert(offsetof(qxrt_ri_input_info_t, y_ptr) == 24);
static_assert(offsetof(qxrt_ri_input_info_t, uv_ptr) == 32);
static_assert(offsetof(qxrt_ri_input_info_t, img_height) == 40);
static_assert(offsetof(qxrt_ri_input_info_t, img_width) == 44);
static_assert(offsetof(qxrt_ri_input_info_t, padding) == 48);
static_assert(offsetof(qxrt_ri_input_info_t, img_stride) == 52);
static_assert(offsetof(qxrt_ri_input_info_t, roi_coord) == 56);
static_assert(offsetof(qxrt_ri_input_info_t, roi_size) == 72);
static_assert(sizeof(qxdk::QxrtReleaseEntry) == 24);
static_assert(offsetof(qxdk::QxrtReleaseEntry, kind) == 8);
static_assert(offsetof(qxdk::QxrtReleaseEntry, size) == 12);
