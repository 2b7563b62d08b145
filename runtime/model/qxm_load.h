// Loading a packed model into a slot of the table of loaded packed models, its verification and
// offload, the process-wide heaps and device blocks the loads provide, and the handles and
// queries that read what a load leaves in its slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/version.h"
#include "runtime/model/qxm_table.h"

extern "C" {

typedef uint64_t qxrt_qxm_handle_t;
typedef uint64_t qxrt_model_handle_t;
typedef uint64_t qxrt_feature_handle_t;

// ---- Loading, verification and offload ----

/// Loads the packed model of `size` bytes at `address` (the caller keeps its bytes) into the lowest
/// free slot and writes its handle. Statuses: 8 null arguments, 12 a file that is too small,
/// has no known magic, a wrong size field or any count, offset or string that leaves the bytes,
/// 52 an incompatible runtime version, 11 and 5 the march, 3 no free slot, 7 and 45 memory, 51
/// no fixed program for the march, 57 inconsistent stage data. A failed load leaves nothing behind.
int32_t qxrtLoadQXMFromAddr(qxrt_qxm_handle_t* handle, const void* address, uint64_t size);

/// The common load. With `from_file` and no preset bases the buffer is device memory that the
/// file reader hands to the slot; with both bases (the flash road) it is a CPU copy and the
/// instructions and parameters lie in device memory at those bases. Exactly one base set: 12.
int32_t qxrtInternalLoadQXMFromAddr(qxrt_qxm_handle_t* handle, const void* address, uint64_t size, int32_t from_file,
                                    uint64_t preset_inst_base, uint64_t preset_param_base);

/// 0 when a model built for version `model` runs on runtime `runtime`, else 52.
int32_t qxrtIsCompatibleVersion(qxrt_version_t model, qxrt_version_t runtime);

/// The march of the 16-byte magic at `address`: 0, or 12 for none.
int32_t qxrtInternalGetMarchFromMagic(uint32_t* march, const void* address);

/// Drops one reference of heap `index`: 57 for an index past the table, 21 when it had none.
int32_t qxrtInternalReduceHeapRefCnt(uint32_t index);
/// Frees every abandoned heap that nobody references any more.
int32_t qxrtInternalClearHeapById();

/// Checks the CRC-32 of every region of every model of the packed model at `address`: 0, 6 on a
/// mismatch, 8 a null address, 12 a bad magic or a region outside the declared size.
int32_t qxrtVerifyQXM(const void* address);

/// Unloads a packed model: 13 for a handle that names no loaded packed model, 2 while run
/// instances use it.
int32_t qxrtOffloadQXM(qxrt_qxm_handle_t handle);

/// Run-instance start's step on the packed model: raises its `ref_count` under the table mutex,
/// so that an offload either sees the count or has already detached the slot (13).
int32_t qxrtInternalRaiseQxmRefCount(qxrt_qxm_handle_t handle);
/// Run-instance destroy's step: lowers `ref_count` under the table mutex; 13 for no packed model,
/// 57 when it is already 0.
int32_t qxrtInternalReduceQxmRefCount(qxrt_qxm_handle_t handle);

// ---- File and flash reading ----

/// Loads a packed model by name: from the platform's system image when the flash library knows
/// it, otherwise from the file system. 8 for null arguments.
int32_t qxrtLoadQXMFromFile(qxrt_qxm_handle_t* handle, const char* name);
/// The file-system reader alone.
int32_t qxrtInternalLoadQXMFromFileSystem(qxrt_qxm_handle_t* handle, const char* path);

// ---- Stages ----

int32_t qxrtGetModelStageNumber(uint32_t* out, qxrt_model_handle_t model);
int32_t qxrtIsModelStageInvolveCpu(uint8_t* out, qxrt_model_handle_t model, uint32_t stage);
int32_t qxrtGetModelStageRequiredInputRoi(int32_t* out, qxrt_model_handle_t model, uint32_t stage,
                                          qxrt_feature_handle_t feature);
int32_t qxrtGetOutputFeatureTotalSize(uint32_t* out, qxrt_model_handle_t model);

// ---- Queries ----

int32_t qxrtGetModelNumberInQXM(uint32_t* out, qxrt_qxm_handle_t qxm);
int32_t qxrtGetModelNamesInQXM(const char* const** out, qxrt_qxm_handle_t qxm);
int32_t qxrtGetQxmTag(const char** out, qxrt_qxm_handle_t qxm);
int32_t qxrtGetQxmQxrtVersion(qxrt_version_t* out, qxrt_qxm_handle_t qxm);
int32_t qxrtGetModelHandle(qxrt_model_handle_t* out, qxrt_qxm_handle_t qxm, const char* name);

int32_t qxrtGetModelName(const char** out, qxrt_model_handle_t model);
int32_t qxrtGetModelMarch(uint32_t* out, qxrt_model_handle_t model);
int32_t qxrtGetModelCoreNumber(uint8_t* out, qxrt_model_handle_t model);
int32_t qxrtGetInputFeatureNumber(uint32_t* out, qxrt_model_handle_t model);
int32_t qxrtGetOutputFeatureNumber(uint32_t* out, qxrt_model_handle_t model);
int32_t qxrtGetInputFeatureHandles(const qxrt_feature_handle_t** out, qxrt_model_handle_t model);
int32_t qxrtGetOutputFeatureHandles(const qxrt_feature_handle_t** out, qxrt_model_handle_t model);
int32_t qxrtIsOneSegmentModel(uint8_t* out, qxrt_model_handle_t model);
int32_t qxrtGetModelDescriptionType(int32_t* out, qxrt_model_handle_t model);
int32_t qxrtGetModelDescriptionSize(uint32_t* out, qxrt_model_handle_t model);
int32_t qxrtGetModelDescription(const void** out, qxrt_model_handle_t model);
int32_t qxrtGetModelEstimatedLatency(uint32_t* out, qxrt_model_handle_t model);
int32_t qxrtGetModelQxrtVersion(qxrt_version_t* out, qxrt_model_handle_t model);

int32_t qxrtGetFeatureName(const char** out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureElementType(int32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureLayoutType(int32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtFeatureIsBigEndian(uint8_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureValidDimension(uint32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureAlignedDimension(uint32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureOperatorType(int32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureQuantiType(int32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureScaleValueNumber(int32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureShiftValueNumber(int32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureScaleValues(const float** out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureShiftValues(const uint8_t** out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureDescriptionType(int32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureDescriptionSize(uint32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureDescription(const void** out, qxrt_feature_handle_t feature);
int32_t qxrtGetInputFeatureSource(int32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetInputPyramidStride(uint32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureRealDimensionNumber(uint32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureRealDimension(const uint32_t** out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureRealStride(const uint32_t** out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureValidTotalByteSize(uint32_t* out, qxrt_feature_handle_t feature);
int32_t qxrtGetFeatureAlignedTotalByteSize(uint32_t* out, qxrt_feature_handle_t feature);
/// The dynamic-N index of a feature: which dynamic-N value of a run instance gives its N; negative
/// when its N is fixed.
int32_t qxrtInternalGetFeatureDynamicNIndex(int32_t* out, qxrt_feature_handle_t feature);

// ---- Helpers of the loader and the run instances ----

/// The address in the device copy of the byte at `address` in the CPU copy (instructions, dynamic
/// and debug regions, or parameters); 0 for a handle that names no loaded packed model.
uint64_t qxrtInternalInstAddressToDevice(const void* address, const uint64_t* handle);
uint64_t qxrtInternalParamAddressToDevice(const void* address, const uint64_t* handle);
/// 0 when [start, start + size) lies in [buffer, buffer + buffer_size); 40 a null start or buffer,
/// 12 outside.
int32_t qxrtInternalCheckRange(const void* start, uint64_t size, const void* buffer, uint64_t buffer_size);

}  // extern "C"

namespace qxdk {

/// One function call whose instructions are made at run time, with its data in the slot.
struct DynamicFuncallEntry {
  uint32_t model_index;
  uint32_t segment_index;
  uint32_t funccall_index;
  uint8_t* dynamic_insts;
  uint8_t* jit_words;
};

/// A model's stages and per-core estimated latency.
struct ModelStageRecord {
  uint32_t stage_count;
  uint32_t* segment_stages;  ///< one stage index per segment
  uint32_t latency_us[2];    ///< cores 0 and 1
};

/// One shared heap: the core-0 and core-1 buffers of `size` bytes.
struct HeapRecord {
  uint64_t core0;
  uint64_t core1;
  uint32_t size;
  uint8_t abandoned;
  uint32_t ref_count;
};
static_assert(sizeof(HeapRecord) == kQxrtHeapRecordSize);

/// The process-wide device blocks the loads create and the run instances read.
struct QxrtLoadBlocks {
  uint64_t fixed_program = 0;
  uint32_t fixed_program_bytes = 0;
  uint64_t uninitialised_buffer = 0;  ///< 32 KiB
  uint64_t ff_buffer = 0;             ///< 32 KiB of 0xFF
  uint64_t warm_block = 0;            ///< V31 warm-up test pattern, 4 words
  uint32_t warm_word_count = 0;
  uint64_t test_buffers[6] = {};
  uint32_t test_setting = 0;
};
/// The blocks as they stand (read under the preset-program mutex).
QxrtLoadBlocks qxrtInternalGetLoadBlocks();

/// Frees the process-wide blocks and every unreferenced heap (the runtime's deep memory release).
void qxrtInternalFreeLoadBlocks();
/// The run instances' code cache: enters an entry for `slot`, and reads the entry count and the
/// total size of the owned entries.
void qxrtInternalCodeCacheAdd(uint32_t slot, uint64_t buffer, uint32_t size, bool owned);
void qxrtInternalCodeCacheState(uint32_t* entries, uint64_t* total);
/// The number of pieces the last file-system read took.
uint32_t qxrtInternalLastFileReadPieces();
/// The instruction and parameter bases of a packed model in the system image, from the file's
/// bytes (records walked by their sizes) and the addresses the platform reports.
void DeriveFlashBases(const uint8_t* file, uint64_t inst_address, uint64_t param_address, uint64_t* inst_base,
                      uint64_t* param_base);

/// The slot index of a handle's bits 48 to 62.
inline uint32_t HandleSlot(uint64_t handle) { return static_cast<uint32_t>((handle >> 48) & 0x7fff); }
/// The model index of a handle's bits 22 to 47.
inline uint32_t HandleModel(uint64_t handle) { return static_cast<uint32_t>((handle >> 22) & 0x3ffffff); }
inline uint64_t MakeQxmHandle(uint32_t slot) {
  return (uint64_t{1} << 63) | (uint64_t{slot} << 48) | 0xffffffffffffull;
}
inline uint64_t MakeModelHandle(uint32_t slot, uint32_t model) {
  return (uint64_t{1} << 63) | (uint64_t{slot} << 48) | (uint64_t{model & 0x3ffffff} << 22) | 0x3fffff;
}

/// The number of heaps in the heap table, and a copy of entry `index` (false past the end).
uint32_t HeapCount();
bool GetHeap(uint32_t index, HeapRecord* out);

/// The checks of a packed model's bytes before any walk: every count, table, record, zone,
/// reference, region and string of the `size` bytes at `bytes` lies inside them. With
/// `model_rules` (the load) also what a model must keep to run: each feature's dimensions, sizes
/// and strides agree (the valid extent inside the aligned one, a DDR feature's byte size holding
/// its aligned elements, every size within 32 bits) and each accelerator segment has a function
/// call. 0 or 12.
int32_t CheckPackedModelBytes(const uint8_t* bytes, uint64_t size, bool model_rules = false);

/// The model record of a model handle (29 with the trace when it names none).
int32_t qxrtInternalGetModelInfoFromHandle(const uint8_t** record, qxrt_model_handle_t model);
/// The stage indices of every segment of a model record (the caller frees the array with the
/// CPU free hook).
int32_t qxrtInternalGetModelSegmentStages(uint32_t** out, const uint8_t* record);
/// The extended entry of a segment entry, or null.
const uint8_t* qxrtInternalGetSegmentExtendInfo(const uint8_t* segment);
/// The aligned total byte size of the feature entry at `info` by the feature size rule (the
/// stored size, or the aligned dimensions), rounded up to 16. 0, or 14 for an element type
/// above 17 when the size comes from the dimensions (with the three-line trace).
int32_t qxrtInternalGetFeatureAlignedByteSize(uint32_t* out, const uint8_t* info);

}  // namespace qxdk
