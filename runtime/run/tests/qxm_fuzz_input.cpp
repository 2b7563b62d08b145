// One input of the packed-model fuzz targets and of their regression cases.
#include "runtime/run/tests/qxm_fuzz_input.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/device_memory.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/memory_pool.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance.h"

namespace qxdk::testing_qxm {
namespace {

uint32_t UsedSlots() {
  uint32_t used = 0;
  // The high mark is inclusive, hence the <=; the second bound keeps the loop inside the table if
  // the mark reaches the slot count.
  for (uint32_t i = 0; i <= g_qxrt_qxm_slot_high && i < kQxrtQxmSlotCount; ++i) {
    used += g_qxrt_qxm_slots[i].load() != nullptr;
  }
  return used;
}

// Every query of one feature handle; the answers are read so that a bad pointer shows.
void AskFeature(qxrt_feature_handle_t f) {
  // Being volatile, the sink keeps the compiler from dropping the reads that feed it.
  volatile uint32_t sink = 0;
  const char* text = nullptr;
  int32_t value = 0;
  uint32_t size = 0;
  uint8_t byte = 0;
  uint32_t dims[4];
  const void* data = nullptr;
  const float* scales = nullptr;
  const uint8_t* shifts = nullptr;
  const uint32_t* real = nullptr;
  if (qxrtGetFeatureName(&text, f) == qxrtSuccess) sink = sink + static_cast<uint32_t>(std::strlen(text));
  // Most statuses are ignored on purpose: a query may refuse a damaged model, and the test only
  // needs the call to return.
  qxrtGetFeatureElementType(&value, f);
  qxrtGetFeatureLayoutType(&value, f);
  qxrtFeatureIsBigEndian(&byte, f);
  qxrtGetFeatureValidDimension(dims, f);
  qxrtGetFeatureAlignedDimension(dims, f);
  qxrtGetFeatureOperatorType(&value, f);
  qxrtGetFeatureQuantiType(&value, f);
  qxrtGetFeatureScaleValueNumber(&value, f);
  qxrtGetFeatureShiftValueNumber(&value, f);
  qxrtGetFeatureScaleValues(&scales, f);
  qxrtGetFeatureShiftValues(&shifts, f);
  qxrtGetFeatureDescriptionType(&value, f);
  if (qxrtGetFeatureDescriptionSize(&size, f) == qxrtSuccess && qxrtGetFeatureDescription(&data, f) == qxrtSuccess &&
      size > 0) {
    // Reading the last byte touches the far end of the range the two answers claim. The check for
    // size 0 matters because size - 1 would wrap to 4294967295.
    sink = sink + static_cast<const uint8_t*>(data)[size - 1];
  }
  qxrtGetInputFeatureSource(&value, f);
  qxrtGetInputPyramidStride(&size, f);
  if (qxrtGetFeatureRealDimensionNumber(&size, f) == qxrtSuccess && qxrtGetFeatureRealDimension(&real, f) == 0) {
    sink = sink + real[size - 1];
  }
  qxrtGetFeatureRealStride(&real, f);
  qxrtGetFeatureValidTotalByteSize(&size, f);
  qxrtGetFeatureAlignedTotalByteSize(&size, f);
}

// RunPackedModelInput also passes an index one past the last model, so every query here has to
// cope with a handle that names no model; the lists then stay empty and their loops do nothing.
void AskModel(qxrt_model_handle_t m) {
  volatile uint32_t sink = 0;
  const char* text = nullptr;
  uint32_t value = 0;
  uint8_t byte = 0;
  int32_t type = 0;
  const void* data = nullptr;
  qxrt_version_t version;
  if (qxrtGetModelName(&text, m) == qxrtSuccess) sink = sink + static_cast<uint32_t>(std::strlen(text));
  qxrtGetModelMarch(&value, m);
  qxrtGetModelCoreNumber(&byte, m);
  qxrtIsOneSegmentModel(&byte, m);
  qxrtGetModelDescriptionType(&type, m);
  if (qxrtGetModelDescriptionSize(&value, m) == qxrtSuccess && qxrtGetModelDescription(&data, m) == qxrtSuccess &&
      value > 0) {
    sink = sink + static_cast<const uint8_t*>(data)[value - 1];
  }
  qxrtGetModelEstimatedLatency(&value, m);
  qxrtGetModelQxrtVersion(&version, m);
  qxrtGetOutputFeatureTotalSize(&value, m);
  const qxrt_feature_handle_t* handles = nullptr;
  uint32_t count = 0;
  std::vector<qxrt_feature_handle_t> inputs;
  if (qxrtGetInputFeatureHandles(&handles, m) == qxrtSuccess && qxrtGetInputFeatureNumber(&count, m) == qxrtSuccess) {
    // The input handles are copied because `handles` and `count` are reused for the outputs, while
    // the stage queries below need the inputs again.
    inputs.assign(handles, handles + count);
  }
  for (qxrt_feature_handle_t f : inputs) AskFeature(f);
  if (qxrtGetOutputFeatureHandles(&handles, m) == qxrtSuccess && qxrtGetOutputFeatureNumber(&count, m) == qxrtSuccess) {
    for (uint32_t i = 0; i < count; ++i) AskFeature(handles[i]);
  }
  // Every feature index the model's table could name, and one past it.
  for (uint32_t i = 0; i < 4; ++i) AskFeature((m & ~uint64_t{0x3fffff}) | i);
  uint32_t stages = 0;
  if (qxrtGetModelStageNumber(&stages, m) == qxrtSuccess) {
    // The loop runs one past the last stage: with two stages it asks for 0, 1 and 2, the last of
    // which does not exist.
    for (uint32_t s = 0; s <= stages; ++s) {
      qxrtIsModelStageInvolveCpu(&byte, m, s);
      int32_t roi[8];
      for (qxrt_feature_handle_t f : inputs) qxrtGetModelStageRequiredInputRoi(roi, m, s, f);
    }
  }
}

// Frees what a run instance holds, as its destroy does.
void ReleaseRunInstance(uint32_t id) {
  QxrtRunInstance& ri = g_qxrt_run_instances[id];
  for (QxrtReleaseList* list : {&ri.ptr_to_free_at_next_segment, &ri.ptr_to_free_at_destroy}) {
    for (uint32_t i = 0; i < list->count; ++i) {
      const QxrtReleaseEntry& e = list->entries[i];
      // The entry's kind decides which allocator gets the address back; an entry of another kind
      // has nothing freed here.
      if (e.kind == kReleaseHost) g_qxrt_memory_hook.free_hook(reinterpret_cast<void*>(e.address));
      if (e.kind == kReleaseDevice) qxrtInternalDeviceFree(e.address);
    }
    // Up to the inline capacity the entries are not a heap block of their own, so only a list that
    // outgrew it has an array to free.
    if (list->capacity > kQxrtReleaseListInline) g_qxrt_memory_hook.free_hook(list->entries);
  }
  g_qxrt_memory_hook.free_hook(ri.input_infos);
  g_qxrt_memory_hook.free_hook(ri.input_info_storage);
  qxrtInternalArrayRelease(&ri.dynamic_n);
  // Clearing comes last, since the pointers above are read from the instance. It also leaves entry
  // 0 blank for the next round of RunSegments.
  std::memset(static_cast<void*>(&ri), 0, sizeof ri);
}

// A run instance of the model with DDR inputs at made-up addresses: the records of every device
// segment, completed with done markers, for a few dynamic-N values.
void RunSegments(qxrt_model_handle_t m) {
  const uint8_t* record = nullptr;
  if (qxrtInternalGetModelInfoFromHandle(&record, m) != qxrtSuccess) return;
  // Each round builds instance 0 afresh: n selects the input source, gives dynamic-N values of 1,
  // 4 and 7, and turns the segment done check on in the last round only.
  for (int32_t n = 0; n < 3; ++n) {
    if (qxrtInternalRiInit(0, m) != qxrtSuccess) return;
    QxrtRunInstance& ri = g_qxrt_run_instances[0];
    int32_t segments_offset;
    // The fields are copied with memcpy so that the record needs no particular alignment.
    std::memcpy(&segments_offset, record + offsetof(ModelRecord, segments_offset), 4);
    std::memcpy(&ri.segment_num, record + offsetof(ModelRecord, segment_count), 4);
    ri.segment_infos = record + segments_offset;
    ri.runtime_batch_num = 1;
    ri.ri_config.config_tag = kQxrtRiConfigTag;
    // This and the other fixed addresses are plain numbers with no memory allocated behind them,
    // so nothing on this path may read or write through them.
    ri.ri_config.combined_output_region = 0x100000;
    ri.ri_config.enable_tnx_segment_done_check = n == 2 ? 1 : 0;
    ri.intermediate_region = 0x200000;
    for (int32_t index = 0; index < 2; ++index) qxrtInternalSetDynamicN(&ri, index, 3 * n + 1);
    uint32_t inputs = 0;
    const qxrt_feature_handle_t* handles = nullptr;
    std::vector<qxrt_ri_input_info_t> infos;
    if (qxrtGetInputFeatureNumber(&inputs, m) == qxrtSuccess &&
        qxrtGetInputFeatureHandles(&handles, m) == qxrtSuccess) {
      for (uint32_t i = 0; i < inputs; ++i) {
        uint32_t dims[4] = {};
        // The limit of 64 keeps a damaged model from asking for a huge number of records. The
        // break ends the loop over inputs, so earlier inputs keep their records and later ones get
        // none.
        if (qxrtGetFeatureAlignedDimension(dims, handles[i]) != qxrtSuccess || dims[0] > 64) break;
        for (uint32_t j = 0; j < dims[0]; ++j) {
          qxrt_ri_input_info_t info{};
          // One record serves all three sources, because the feature, Y and UV addresses are all
          // filled in whatever the source is.
          info.input_source = static_cast<uint32_t>(n % 3);
          info.feature_handle = handles[i];
          info.feature_ptr = 0x300000;
          info.y_ptr = 0x400000;
          info.uv_ptr = 0x500000;
          info.img_height = 64;
          info.img_width = 64;
          info.img_stride = 64;
          info.roi_size[1] = 16;
          info.roi_size[2] = 16;
          infos.push_back(info);
        }
      }
    }
    // The status is ignored, so the segments below are generated even when the inputs were
    // refused.
    qxrtInternalAssignRiBatchInputInfo(0, infos.data(), static_cast<uint32_t>(infos.size()));
    for (uint32_t s = 0; s < ri.segment_num; ++s) {
      ri.current_segment = s;
      uint32_t calls;
      std::memcpy(&calls, ri.segment_infos + s * sizeof(SegmentInfo) + offsetof(SegmentInfo, funccall_count), 4);
      // The array is sized from the count in the segment entry, with at least one element so that
      // data() points at real storage.
      std::vector<qxrt_funccall_t> records(calls != 0 ? calls : 1);
      uint32_t count = 0;
      // A segment that is refused has no records to complete, and the walk goes on with the next
      // one.
      if (qxrtInternalGenSegmentFc(records.data(), &count, 0, 5, 0) != qxrtSuccess) continue;
      qxrt_funccall_t* array = records.data();
      // The final 5 must match the one passed to the generation call above, so that the markers
      // fit the records.
      qxrtInternalFinishFunccalls(0, &array, &count, &ri, 5);
    }
    bool answer = false;
    uint64_t bits[4];
    qxrtRiNextSegmentInvolveCpu(&answer, 0);
    // Either input query may have failed above, so handles[0] is read only when there is a list
    // with something in it.
    if (inputs != 0 && handles != nullptr) {
      uint64_t address = 0;
      qxrtRiGetFeatureTnxAddress(&address, 0, handles[0]);
    }
    uint32_t outputs = 0;
    // The four 64-bit words hold 256 bits, hence the limit of 256 outputs.
    if (qxrtGetOutputFeatureNumber(&outputs, m) == qxrtSuccess && outputs <= 256) qxrtRiGetOutputStatus(bits, 0);
    ReleaseRunInstance(0);
  }
  // The streams went back to the pools; the check for tracked memory counts the driver's blocks.
  qxrtInternalDeepCleanMemoryPoolFreeList(2);
  qxrtInternalDeepCleanMemoryPoolFreeList(1);
}

}  // namespace

// An empty string means the input passed; otherwise the text names what went wrong. A refused load
// is not a failure, provided that it leaves nothing behind.
std::string RunPackedModelInput(const uint8_t* data, size_t size, const char* file_path) {
  // Slots and tracked blocks are compared with their counts from before the call, so anything the
  // caller already had loaded does not disturb the check.
  const uint32_t slots_before = UsedSlots();
  const uint64_t tracked_before = g_qxrt_memory_usage.count;
  // The error traces of refused inputs are expected; they go nowhere.
  qxrt_qxm_handle_t qxm = 0;
  int32_t status;
  if (file_path != nullptr) {
    // Mode "wb" truncates, so one scratch path can serve many inputs; removing the file is left to
    // the caller.
    FILE* out = std::fopen(file_path, "wb");
    if (out == nullptr) return "cannot write the input file";
    std::fwrite(data, 1, size, out);
    std::fclose(out);
    status = qxrtLoadQXMFromFile(&qxm, file_path);
  } else {
    status = qxrtLoadQXMFromAddr(&qxm, data, size);
  }
  // The verification reads as many bytes as the header declares: only inputs that hold them.
  if (size >= 120) {
    uint32_t declared = 0;
    std::memcpy(&declared, data + 108, 4);
    // The sum is made in 64 bits: a declared 0xFFFFFFF8 plus 16 would wrap to 8 in 32 bits and
    // pass the check.
    if (uint64_t{declared} + 16 <= size) qxrtVerifyQXM(data);
  }
  if (status == qxrtSuccess) {
    uint32_t count = 0;
    const char* const* names = nullptr;
    const char* tag = nullptr;
    qxrt_version_t version;
    qxrtGetQxmTag(&tag, qxm);
    qxrtGetQxmQxrtVersion(&version, qxm);
    if (qxrtGetModelNumberInQXM(&count, qxm) == qxrtSuccess && qxrtGetModelNamesInQXM(&names, qxm) == qxrtSuccess) {
      for (uint32_t i = 0; i < count; ++i) {
        qxrt_model_handle_t m = 0;
        // The result is not used; this only exercises the lookup by name. The loops below build
        // their handles from slot and index.
        qxrtGetModelHandle(&m, qxm, names[i]);
      }
      // AskModel also gets the index just past the last model, whereas RunSegments below stays
      // within the real ones.
      for (uint32_t i = 0; i <= count; ++i) AskModel(MakeModelHandle(HandleSlot(qxm), i));
      for (uint32_t i = 0; i < count; ++i) RunSegments(MakeModelHandle(HandleSlot(qxm), i));
    }
    // All use of the model's handles and records has to end before this point.
    if (qxrtOffloadQXM(qxm) != qxrtSuccess) return "the offload failed";
  }
  // The process-wide load blocks outlive the offload, so they are freed before the counts are
  // compared.
  qxrtInternalFreeLoadBlocks();
  if (UsedSlots() != slots_before) return "a slot was left";
  if (g_qxrt_memory_usage.count != tracked_before) return "tracked device memory was left";
  return "";
}

}  // namespace qxdk::testing_qxm
