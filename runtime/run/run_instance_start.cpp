// Starting a run instance: the batch count, the configuration and output regions, the
// intermediate region, the heap and packed-model references, the inputs of one batch or of
// several, the records of the first device segment, and the idle records of a slowed clock.
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/run/run_instance_loop.h"

namespace qxdk {

namespace {

// Prepares a run instance and builds its first records. qxrtRiStart wraps its inputs as batches of
// one for qxrtRiBatchStart, which takes the slot, gathers the model's facts in a Start and hands
// it to StartBody. StartBody settles batch count, configuration, outputs, memory, heap and model
// reference, then follows the path for one batch or for several. Idle records may then be put in
// front, and completing the records comes last. Memory the run needs is registered with the run
// instance as it is acquired, so a failure after the slot is taken is cleaned up by qxrtRiDestroy.
constexpr uint32_t kResizeInputType = 14;
constexpr uint32_t kDeviceType = 0;

// The attribute needs this separate declaration because it may not follow the declarator of a
// definition. It lets the compiler check the arguments against the format.
void ErrorLine(int line, const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
void ErrorLine(int line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  qxrtInternalVWriteLogLine(1, GetStderrDetail(), line, function, QXRT_SOURCE_TAG, format, args);
  va_end(args);
  std::fflush(GetStderrDetail());
}

// The process-wide start counter and idle time of the frequency reduction.
std::atomic<uint64_t> g_start_counter{0};
// Recomputed on each hundredth start and read by the starts in between; atomic because starts of
// different run instances may overlap.
std::atomic<uint64_t> g_idle_time_us{0};

// What a start works with.
struct Start {
  uint32_t ri_id;
  QxrtRunInstance* ri;
  const uint8_t* model;
  const char* name;
  uint32_t input_num;
  const uint64_t* inputs;
  uint32_t output_num;
  const uint64_t* outputs;
  const qxrt_ri_input_info_t* const* input_infos;
  // Samples given per input, which is also the length of the matching inner array of input_infos.
  const uint32_t* batch_nums;
  // How many times the model runs to take in the given samples, 1 for an ordinary start.
  uint32_t batch;                   // B
  // Input records in one batch: the sum of aligned_n over the inputs.
  uint32_t samples;                 // S
  // The first aligned dimension of each input, the number of samples the compiled model takes at
  // once.
  std::vector<uint32_t> aligned_n;  // N_i
};

// The index is not checked; callers keep it below segment_num, and segment_infos must have been
// set by StartBody.
const uint8_t* SegmentAt(const QxrtRunInstance& ri, uint32_t s) {
  return ri.segment_infos + uint64_t{s} * sizeof(SegmentInfo);
}
uint32_t SegmentType(const QxrtRunInstance& ri, uint32_t s) {
  return Rd32(SegmentAt(ri, s) + offsetof(SegmentInfo, operator_type));
}

// Derives the batch count B by dividing each input's samples by its aligned N, rounding up: 10
// samples with N = 4 give (10 + 3) / 4 = 3 batches. The inputs must agree, except that an input
// that fits in one batch goes with any count: 1 and 3 give 3, while 2 and 3 are refused.
int32_t CanonicalBatchNum(Start& s) {
  s.batch = 1;
  s.samples = 0;
  for (uint32_t i = 0; i < s.input_num; ++i) {
    const uint32_t n = s.aligned_n[i];
    // Also keeps the division below from dividing by zero.
    if (s.batch_nums[i] == 0 || n == 0) return QXRT_TRACED(qxrtErrorInvalidBatchCount);
    // The sum is taken in 64 bits so that a large sample count cannot wrap when rounding up.
    const uint32_t c = static_cast<uint32_t>((uint64_t{s.batch_nums[i]} + n - 1) / n);
    s.samples += n;
    if (c == 1) continue;
    if (s.batch != 1 && s.batch != c) {
      ErrorLine(__LINE__, "qxrtInternalGetCanonicalBatchNum",
                "model \"%s\" should have same runtime batch num, but received %u and %u\n", s.name, s.batch, c);
      return QXRT_TRACED(qxrtErrorInvalidBatchCount);
    }
    s.batch = c;
  }
  return qxrtSuccess;
}

// Accepts resize segments at the front followed by device segments, so types 14, 14, 0 pass and
// 14, 0, 14 do not. MultiBatchStart makes the records of all batches in one go and leaves no point
// between them at which other work could run.
int32_t CheckSimpleModel(const Start& s) {
  const QxrtRunInstance& ri = *s.ri;
  bool device_seen = false;
  for (uint32_t i = 0; i < ri.segment_num; ++i) {
    const uint32_t type = SegmentType(ri, i);
    if (type == kDeviceType) {
      device_seen = true;
      continue;
    }
    if (type == kResizeInputType && !device_seen) continue;
    ErrorLine(__LINE__, "qxrtInternalCheckSimpleModelWithErrMsg",
              "model \"%s\" has multiple segments. It can not be started by qxrtRiBatchStart with multiple batches of "
              "input data. Consider to split the input batches and feed one batch at a time.\n",
              s.name);
    return QXRT_TRACED(qxrtErrorInvalidBatchCount);
  }
  return qxrtSuccess;
}

// A copy of `bytes` of `source` owned by the run instance until its destroy.
int32_t OwnedCopy(void** out, const void* source, size_t bytes, uint32_t ri_id) {
  // Asks for at least one byte, since an allocation of zero bytes may return null and would look
  // like a failure.
  void* copy = g_qxrt_memory_hook.malloc_hook(bytes != 0 ? bytes : 1);
  if (copy == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  // From here the run instance owns the copy; it is freed by hand only when the registration
  // fails.
  const int32_t status = qxrtInternalAddRiResourceUntilDestroy(
      ri_id, QxrtReleaseEntry{reinterpret_cast<uintptr_t>(copy), kReleaseHost, static_cast<uint32_t>(bytes), 0});
  if (status != qxrtSuccess) {
    g_qxrt_memory_hook.free_hook(copy);
    return status;
  }
  if (bytes != 0) std::memcpy(copy, source, bytes);
  *out = copy;
  return qxrtSuccess;
}

// Brings both accepted configuration layouts into the tagged form inside the run instance. The tag
// in the first field tells them apart, and later steps read the run instance's copy instead of the
// caller's structure.
int32_t NormaliseConfig(const Start& s, const qxrt_ri_config_t* config) {
  qxrt_ri_config_t& own = s.ri->ri_config;
  if (config->config_tag == kQxrtRiConfigTag) {
    own = *config;
    if (config->separate_output_regions != nullptr) {
      void* copy = nullptr;
      // The table is copied because SetOutputMemConfig fills in missing feature handles. The
      // caller's array stays unchanged and need not outlive the start.
      const int32_t status = OwnedCopy(&copy, config->separate_output_regions,
                                       uint64_t{s.output_num} * sizeof(qxrt_ri_output_region_t), s.ri_id);
      if (status != qxrtSuccess) return status;
      own.separate_output_regions = static_cast<qxrt_ri_output_region_t*>(copy);
    }
    return qxrtSuccess;
  }
  // The untagged layout: the legacy word, the combined region and its size, 32 inline regions.
  const auto* bytes = reinterpret_cast<const uint8_t*>(config);
  // Cleared first so that the fields the untagged layout does not carry are zero. The others are
  // read by byte offset because the two layouts differ: the word at 0, the region at 8, its size
  // at 16 and the inline regions from 24.
  own = qxrt_ri_config_t{};
  own.config_tag = kQxrtRiConfigTag;
  own.legacy_word = Rd32(bytes);
  own.combined_output_region = Rd64(bytes + 8);
  own.combined_output_region_size = Rd32(bytes + 16);
  // The combined size decides which form is meant. With a nonzero size the separate table stays
  // null, as SetOutputMemConfig refuses a configuration that has both.
  if (own.combined_output_region_size == 0) {
    void* copy = nullptr;
    const int32_t status =
        OwnedCopy(&copy, bytes + 24, kQxrtRiInlineOutputRegions * sizeof(qxrt_ri_output_region_t), s.ri_id);
    if (status != qxrtSuccess) return status;
    own.separate_output_regions = static_cast<qxrt_ri_output_region_t*>(copy);
  }
  return qxrtSuccess;
}

// Checks that the output memory holds the results of all batches. A combined region is split into
// one region per output where the inline table has room; separate regions are checked one by one.
// It needs the batch count and the normalised configuration, so it runs after both.
int32_t SetOutputMemConfig(const Start& s) {
  QxrtRunInstance& ri = *s.ri;
  qxrt_ri_config_t& config = ri.ri_config;
  const uint64_t b = s.batch;
  if (config.combined_output_region != 0) {
    uint32_t total = 0;
    int32_t status = qxrtGetOutputFeatureTotalSize(&total, ri.model_handle);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    // The product is 64 bits wide, so it cannot wrap: a total of 4096 bytes and 3 batches need
    // 12288.
    if (config.combined_output_region_size < b * total) {
      ErrorLine(__LINE__, "qxrtInternalSetRiOutputMemConfig",
                "output region is not large enough, need %u * %u bytes, given %u bytes\n", total, s.batch,
                config.combined_output_region_size);
      return QXRT_TRACED(qxrtErrorIllegalOutputRegion);
    }
    if (config.separate_output_regions != nullptr) {
      ErrorLine(__LINE__, "qxrtInternalSetRiOutputMemConfig",
                "Ri config should set combined output region or separate ones, but not both. Combined output region "
                "ptr is configured as %#lx while separated output regions is configured as %#lx\n",
                static_cast<unsigned long>(config.combined_output_region),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(config.separate_output_regions)));
      return QXRT_TRACED(qxrtErrorIllegalOutputRegion);
    }
    // With more outputs than the inline table holds, the separate table stays null and the
    // combined region alone describes the outputs.
    if (s.output_num <= kQxrtRiInlineOutputRegions) {
      config.separate_output_regions = ri.inline_output_regions;
      uint64_t at = config.combined_output_region;
      // Lays the outputs one behind the other, each with room for all batches. With 2 batches and
      // sizes of 256 and 1024, the first output takes 512 bytes at offset 0 and the second 2048
      // bytes at offset 512.
      for (uint32_t j = 0; j < s.output_num; ++j) {
        uint32_t size = 0;
        status = qxrtGetFeatureAlignedTotalByteSize(&size, s.outputs[j]);
        if (status != qxrtSuccess) return QXRT_TRACED(status);
        ri.inline_output_regions[j] = qxrt_ri_output_region_t{at, static_cast<uint32_t>(b * size), 0, s.outputs[j]};
        at += b * size;
      }
    }
    return qxrtSuccess;
  }
  if (config.separate_output_regions == nullptr) {
    ErrorLine(__LINE__, "qxrtInternalSetRiOutputMemConfig",
              "Ri config should set combined output region or separate ones, but both are NULL.\n");
    return QXRT_TRACED(qxrtErrorIllegalOutputRegion);
  }
  qxrt_ri_output_region_t* table = config.separate_output_regions;
  for (uint32_t j = 0; j < s.output_num; ++j) {
    if (table[j].address == 0) {
      ErrorLine(__LINE__, "qxrtInternalSetRiOutputMemConfig", "output[%u]'s separate region address is not set", j);
      return QXRT_TRACED(qxrtErrorIllegalOutputRegion);
    }
    if (table[j].address % 16 != 0) {
      ErrorLine(__LINE__, "qxrtInternalSetRiOutputMemConfig",
                "output[%u]'s separate region address should be 16-byte aligned, but %lu", j,
                static_cast<unsigned long>(table[j].address));
      return QXRT_TRACED(qxrtErrorIllegalOutputRegion);
    }
    // A zero handle means that the region belongs to the output at the same position.
    if (table[j].feature_handle == 0) table[j].feature_handle = s.outputs[j];
    uint32_t size = 0;
    const int32_t status = qxrtGetFeatureAlignedTotalByteSize(&size, s.outputs[j]);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    // The region is found by handle and not by position, so a table may list its regions in
    // another order than the model's outputs. The first match decides.
    for (uint32_t k = 0; k < s.output_num; ++k) {
      if (table[k].feature_handle != s.outputs[j]) continue;
      if (table[k].size < b * size) {
        ErrorLine(__LINE__, "qxrtInternalSetRiOutputMemConfig",
                  "output[%u]'s region is not large enough, need %u * %u bytes, given %u bytes\n", k, size, s.batch,
                  table[k].size);
        return QXRT_TRACED(qxrtErrorIllegalOutputRegion);
      }
      break;
    }
  }
  return qxrtSuccess;
}

int32_t TakeHeap(const Start& s) {
  QxrtRunInstance& ri = *s.ri;
  const uint32_t needed = Rd32(s.model + offsetof(ModelRecord, heap_region_size));
  // Set before the first return, so that an index of an earlier run cannot remain; -1 stands for
  // no heap.
  ri.heap_index = -1;
  if (needed == 0) return qxrtSuccess;
  // The read lock keeps the table in place while a heap is chosen and its count raised. Other
  // starts may hold the same lock, so the count itself is changed atomically.
  pthread_rwlock_rdlock(&g_qxrt_heap_records.lock);
  auto* heaps = static_cast<HeapRecord*>(g_qxrt_heap_records.records.data);
  int32_t taken = -1;
  uint32_t size = 0;
  for (uint32_t i = 0; i < g_qxrt_heap_records.records.count; ++i) {
    // Takes the first heap that is neither abandoned nor empty; the search does not go on when
    // that one proves too small.
    if (heaps[i].abandoned == 0 && heaps[i].size != 0) {
      const uint32_t count = __atomic_add_fetch(&heaps[i].ref_count, 1, __ATOMIC_SEQ_CST);
      qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, "qxrtInternalGetCurrentHeapIdAndAddRefCnt", QXRT_SOURCE_TAG,
                     "add heap ref cnt for heap index %u (=%u)\n", i, count);
      taken = static_cast<int32_t>(i);
      size = heaps[i].size;
      break;
    }
  }
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
  if (taken < 0) return QXRT_TRACED(qxrtErrorIllegalHeapRegion);
  // The reference is already held at this point and has to be given back before the start is
  // refused.
  if (size < needed) {
    qxrtInternalReduceHeapRefCnt(static_cast<uint32_t>(taken));
    return QXRT_TRACED(qxrtErrorIllegalHeapRegion);
  }
  // Stored only once the reference is kept, so a failed start does not leave an index without a
  // reference behind it.
  ri.heap_index = taken;
  return qxrtSuccess;
}

// The dynamic-N value of input i, when its feature has one.
int32_t SetInputDynamicN(const Start& s, uint32_t i, int32_t n) {
  const uint8_t* info = s.model + RdI32(s.model + offsetof(ModelRecord, feature_info_offset)) +
                        (s.inputs[i] & 0x3fffff) * sizeof(FeatureInfo);
  const int32_t index = RdI32(info + offsetof(FeatureInfo, dynamic_n_index));
  // A negative index marks an input whose N is fixed; there is nothing to set.
  if (index < 0) return qxrtSuccess;
  qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, "qxrtInternalRiStartBody", QXRT_SOURCE_TAG,
                 "set model input dynamic n[%d] as %d. (from input batch size[%u] = %u)\n", index, n, i,
                 s.batch_nums[i]);
  return qxrtInternalSetDynamicN(s.ri, index, n);
}

// The canonical records of batch `b` into the run instance.
int32_t AssignBatch(const Start& s, uint32_t b) {
  // Inputs with an aligned N of 1 and 4 need 5 records. At least one element is kept so that
  // data() points to storage even for a model without inputs.
  std::vector<qxrt_ri_input_info_t> records(s.samples != 0 ? s.samples : 1);
  uint32_t count = 0;
  int32_t status =
      qxrtInternalCanonicalizeInputInfos(records.data(), &count, s.input_infos, s.batch_nums, s.inputs, s.input_num, b);
  if (status != qxrtSuccess) return status;
  return qxrtInternalAssignRiBatchInputInfo(s.ri_id, records.data(), count);
}

int32_t SingleBatchStart(const Start& s, qxrt_funccall_t** funccalls, uint32_t* funccall_num,
                         uint32_t interrupt_number) {
  for (uint32_t i = 0; i < s.input_num; ++i) {
    // The dynamic N is the number of samples given, not the aligned one: 3 samples for an aligned
    // N of 4 set 3. It is set before the continue step makes the records.
    const int32_t status = SetInputDynamicN(s, i, static_cast<int32_t>(s.batch_nums[i]));
    if (status != qxrtSuccess) return status;
  }
  const int32_t status = AssignBatch(s, 0);
  if (status != qxrtSuccess) return status;
  // Passes false because qxrtRiBatchStart completes the records itself, after idle records may
  // have been put in front of them.
  return qxrtRiContinueInternal(funccalls, funccall_num, s.ri_id, interrupt_number, false);
}

// Makes the records of all batches in one array, batch after batch: first those of the leading
// resize segments, then those of the first device segment. Inputs and dynamic N are set anew for
// each batch before its records are made.
int32_t MultiBatchStart(const Start& s, qxrt_funccall_t** funccalls, uint32_t* funccall_num,
                        uint32_t interrupt_number) {
  QxrtRunInstance& ri = *s.ri;
  // The leading model-input resize segments and the device segment after them.
  uint64_t leading = 0;
  uint32_t first_device = 0;
  while (first_device < ri.segment_num && SegmentType(ri, first_device) == kResizeInputType) {
    const uint8_t* segment = SegmentAt(ri, first_device);
    // The loop reads the dimension of a single input below, so a resize segment with another input
    // count is refused.
    if (Rd32(segment + offsetof(SegmentInfo, input_count)) != 1) return QXRT_TRACED(qxrtErrorForDeveloper);
    uint32_t dims[4] = {};
    const int32_t status =
        qxrtGetFeatureAlignedDimension(dims, Rd64(segment + RdI32(segment + offsetof(SegmentInfo, inputs_offset))));
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    // Counts one record per sample of the aligned N, the upper bound for one batch of this
    // segment.
    leading += dims[0];
    ++first_device;
  }
  const uint64_t calls =
      first_device < ri.segment_num ? Rd32(SegmentAt(ri, first_device) + offsetof(SegmentInfo, funccall_count)) : 0;
  // A resize segment with N = 4 and a device segment of 2 calls, run for 3 batches, give (4 + 2) *
  // 3 = 18 records.
  const uint64_t total = (leading + calls) * s.batch;
  // The release entry stores the size in 32 bits, so a larger array is refused before it is
  // allocated.
  if (total * sizeof(qxrt_funccall_t) > UINT32_MAX) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  auto* records =
      static_cast<qxrt_funccall_t*>(g_qxrt_memory_hook.calloc_hook(total != 0 ? total : 1, sizeof(qxrt_funccall_t)));
  if (records == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  int32_t status =
      qxrtInternalAddRiResource(s.ri_id, QxrtReleaseEntry{reinterpret_cast<uintptr_t>(records), kReleaseHost,
                                                          static_cast<uint32_t>(total * sizeof(qxrt_funccall_t)), 0});
  if (status != qxrtSuccess) {
    g_qxrt_memory_hook.free_hook(records);
    return status;
  }
  *funccalls = records;
  // Counts the records actually written and is returned as the number of records; total is only
  // the capacity.
  uint32_t produced = 0;
  for (uint32_t b = 0; b < s.batch; ++b) {
    // The previous batch left the index at the device segment, so each batch goes back to the
    // front.
    ri.current_segment = 0;
    int32_t last_n = 0;
    for (uint32_t i = 0; i < s.input_num; ++i) {
      int32_t n = static_cast<int32_t>(s.aligned_n[i]);
      // The last batch may be short. With 10 samples and N = 4 the batches take 4, 4 and 2; with 8
      // samples the remainder is 0 and the last batch is a full one of 4.
      if (b + 1 == s.batch) {
        const uint32_t rest = s.batch_nums[i] % s.aligned_n[i];
        n = static_cast<int32_t>(rest == 0 ? s.aligned_n[i] : rest);
      }
      status = SetInputDynamicN(s, i, n);
      if (status != qxrtSuccess) return status;
      last_n = n;
    }
    status = AssignBatch(s, b);
    if (status != qxrtSuccess) return status;
    if (first_device != 0) {
      if (last_n != 0) {
        for (uint32_t k = 0; k < first_device; ++k) {
          uint32_t count = 0;
          status = qxrtInternalGenResizeInputFc(records + produced, &count, s.ri_id, SegmentAt(ri, k), last_n, b);
          if (status != qxrtSuccess) return status;
          produced += count;
        }
      }
      // The resize segments were handled above, so the index skips them before the device
      // segment's records are made.
      ri.current_segment = first_device;
    }
    if (ri.current_segment < ri.segment_num) {
      uint32_t count = 0;
      // Only the last batch carries the interrupt number, so that the interrupt belongs to the end
      // of the whole run; earlier batches pass 0.
      status =
          qxrtInternalGenSegmentFc(records + produced, &count, s.ri_id, b + 1 == s.batch ? interrupt_number : 0, b);
      if (status != qxrtSuccess) return status;
      produced += count;
    }
  }
  // Moved on after the loop and not inside it, because each batch needs records of the same device
  // segment. The next continue step starts at the segment behind it.
  if (ri.current_segment < ri.segment_num) ri.current_segment += 1;
  *funccall_num = produced;
  return qxrtSuccess;
}

// The order of the steps matters: the batch count feeds the output checks, the segment table must
// be set before CheckSimpleModel reads it, and memory, heap and model reference must be in place
// before records are made. An error returns at once and leaves the release to the caller's
// destroy.
int32_t StartBody(Start& s, const qxrt_ri_config_t* config, qxrt_funccall_t** funccalls, uint32_t* funccall_num,
                  uint32_t interrupt_number) {
  QxrtRunInstance& ri = *s.ri;
  int32_t status = CanonicalBatchNum(s);
  if (status != qxrtSuccess) return status;
  ri.segment_infos = s.model + RdI32(s.model + offsetof(ModelRecord, segments_offset));
  ri.segment_num = Rd32(s.model + offsetof(ModelRecord, segment_count));
  if (s.batch != 1) {
    status = CheckSimpleModel(s);
    if (status != qxrtSuccess) return status;
  }
  status = NormaliseConfig(s, config);
  if (status != qxrtSuccess) return status;
  ri.runtime_batch_num = s.batch;
  // Byte 353 holds the processing-element count the writer stores; the refusal mark is the
  // reserved byte after it, which the writer leaves 0.
  if (s.model[offsetof(ModelRecord, reserved_354)] != 0) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  status = SetOutputMemConfig(s);
  if (status != qxrtSuccess) return status;
  const uint32_t intermediate = Rd32(s.model + offsetof(ModelRecord, intermediate_region_size));
  // A model without an intermediate region gets no block. The size is not multiplied by the batch
  // count, so the batches share one region.
  if (intermediate != 0) {
    uint64_t block = 0;
    status = qxrtInternalDeviceMalloc(&block, intermediate, 1, 1);
    if (status != qxrtSuccess) return status;
    status = qxrtInternalAddRiResourceUntilDestroy(s.ri_id, QxrtReleaseEntry{block, kReleaseDevice, intermediate, 0});
    if (status != qxrtSuccess) {
      // The block is not on the release list yet, so the destroy would not find it.
      qxrtInternalDeviceFree(block);
      return status;
    }
    ri.intermediate_region = block;
    ri.intermediate_region_size = intermediate;
  }
  status = TakeHeap(s);
  if (status != qxrtSuccess) return status;
  // The reference is taken on the packed model as a whole, whose handle is built from the slot
  // number of this model's handle.
  if (qxrtInternalRaiseQxmRefCount(MakeQxmHandle(HandleSlot(ri.model_handle))) != qxrtSuccess) {
    return QXRT_TRACED(qxrtErrorIllegalQXM);
  }
  // Set only after the count was raised, so that it marks a reference that really has to be given
  // back.
  ri.holds_qxm_reference = 1;
  return s.batch == 1 ? SingleBatchStart(s, funccalls, funccall_num, interrupt_number)
                      : MultiBatchStart(s, funccalls, funccall_num, interrupt_number);
}

// Idle records ahead of the model's when the emulated clock runs slower than the accelerator's.
int32_t ReduceFrequency(const Start& s, qxrt_funccall_t** funccalls, uint32_t* funccall_num, uint32_t frequency) {
  // Idle times in microseconds, longest first, so that the split below uses as few records as it
  // can.
  constexpr uint64_t kDurations[6] = {100000, 10000, 1000, 100, 10, 1};
  // The cost of one idle record of each duration, in nanoseconds, as the comparison with 1000 *
  // kDurations shows.
  constexpr uint64_t kOverheads[6] = {3008, 308, 38, 38, 38, 38};
  const QxmSlot* slot = g_qxrt_qxm_slots[HandleSlot(s.ri->model_handle)].load();
  if (slot == nullptr || slot->model_stages == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
  const ModelStageRecord& stages = slot->model_stages[HandleModel(s.ri->model_handle)];
  // fetch_add returns the old value, so the first start of the process sees 0 and computes the
  // idle time.
  const uint64_t c = g_start_counter.fetch_add(1);
  const uint8_t cores = s.model[offsetof(ModelRecord, core_count)];
  const QxrtLoadBlocks blocks = qxrtInternalGetLoadBlocks();
  const uint32_t march = Rd32(s.model + offsetof(ModelRecord, march));
  int32_t result = qxrtSuccess;
  // Each core gets its own idle records. The second pass puts them in front of the array the first
  // pass produced, since *funccalls is replaced at the end of each pass.
  for (uint32_t k = 0; k < cores && k < 2; ++k) {
    const uint64_t v = stages.latency_us[k] + (cores > 1 ? 100 : 0);
    if (c % 100 == 0) {
      // The idle time is what the slower clock would add. A latency of 1000 at 500000000 gives
      // 2000 - 1000 = 1000 microseconds; above 1000000000 the subtraction would wrap, so 0 is
      // stored.
      g_idle_time_us.store(frequency > 1000000000u ? 0 : v * 1000000000ull / frequency - v);
    }
    uint64_t remaining = g_idle_time_us.load();
    std::vector<uint32_t> calls;  // duration index per idle call
    for (uint32_t d = 0; d < 6 && remaining != 0 && calls.size() < 20; ++d) {
      // A remainder equal to the duration goes on to the next shorter one: 1000 becomes ten
      // records of 100. A remainder of 2500 becomes two of 1000 and five of 100.
      if (remaining <= kDurations[d]) continue;
      uint64_t n = remaining / kDurations[d];
      remaining %= kDurations[d];
      // Caps the list at 20 records in all; idle time beyond that is dropped.
      if (calls.size() + n > 20) n = 20 - calls.size();
      calls.insert(calls.end(), n, d);
    }
    uint64_t overhead = 0;
    for (uint32_t d : calls) overhead += kOverheads[d];
    // The shortest durations are at the back, so they are the first to go when the records' own
    // overhead already makes up for them.
    while (!calls.empty() && overhead > 1000 * kDurations[calls.back()]) {
      overhead -= 1000 * kDurations[calls.back()] + kOverheads[calls.back()];
      calls.pop_back();
    }
    const uint64_t total = calls.size() + *funccall_num;
    auto* records =
        static_cast<qxrt_funccall_t*>(g_qxrt_memory_hook.calloc_hook(total != 0 ? total : 1, sizeof(qxrt_funccall_t)));
    // A failure for one core is remembered in result and the loop goes on; the caller sees it
    // after both cores were tried.
    if (records == nullptr) {
      ErrorLine(__LINE__, "qxrtInternalGenFunccallToReduceFrequency", "Malloc failed");
      QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
      result = qxrtErrorMemoryAllocationFail;
      continue;
    }
    const int32_t status =
        qxrtInternalAddRiResource(s.ri_id, QxrtReleaseEntry{reinterpret_cast<uintptr_t>(records), kReleaseHost,
                                                            static_cast<uint32_t>(total * sizeof(qxrt_funccall_t)), 0});
    if (status != qxrtSuccess) {
      g_qxrt_memory_hook.free_hook(records);
      if (result == qxrtSuccess) result = status;
      continue;
    }
    static constexpr uint32_t kStreamWords[6] = {602, 62, 8, 8, 8, 8};
    for (size_t i = 0; i < calls.size(); ++i) {
      qxrt_funccall_t& r = records[i];
      r.format_word = kQxrtFunccallFormatWord;
      r.fc_flag = 1;
      r.march = march;
      // The duration index also selects the idle program and its length, so the three tables and
      // test_buffers must keep the same order.
      r.instruction_address = blocks.test_buffers[calls[i]];
      r.instruction_length = kStreamWords[calls[i]];
      r.core_index = k;
      r.estimated_time_us = static_cast<uint32_t>(kDurations[calls[i]]);
      r.worst_estimated_time_us = r.estimated_time_us;
      if (march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S) {
        // An idle record passes no registers, so on these marches each register type is marked
        // unused.
        for (int32_t& type : r.reg_type) type = kQxrtRegisterTypeUnused;
      }
    }
    // The existing records follow the idle ones. The old array is not freed here, as it is already
    // registered with the run instance.
    if (*funccall_num != 0) {
      std::memcpy(static_cast<void*>(records + calls.size()), *funccalls,
                  uint64_t{*funccall_num} * sizeof(qxrt_funccall_t));
    }
    *funccalls = records;
    *funccall_num = static_cast<uint32_t>(total);
  }
  return result;
}

}  // namespace
}  // namespace qxdk

using namespace qxdk;

extern "C" int32_t qxrtRiBatchStart(qxrt_funccall_t** funccalls, uint32_t* funccall_num, uint64_t model_handle,
                                    const qxrt_ri_input_info_t* const* input_infos, const uint32_t* batch_nums,
                                    const qxrt_ri_config_t* ri_config, uint32_t ri_id, uint32_t interrupt_number) {
  if (funccalls == nullptr || funccall_num == nullptr || input_infos == nullptr || batch_nums == nullptr ||
      ri_config == nullptr) {
    return QXRT_TRACED(qxrtErrorMemoryOverflow);
  }
  int32_t status = qxrtInternalRiInit(ri_id, model_handle);
  // Returns without the destroy, because this call has not taken the slot.
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  *funccalls = nullptr;
  *funccall_num = 0;
  // Used for each failure after the slot is taken: reports the status, destroys the run instance
  // and returns the first error, not the destroy's. Records already stored in *funccalls must not
  // be used afterwards, as the destroy releases them.
  auto fail = [ri_id](int32_t s) {
    QXRT_REPORT_ERROR(s);
    qxrtRiDestroy(ri_id);
    return s;
  };
  Start s{};
  s.ri_id = ri_id;
  // The id is used as an index only after qxrtInternalRiInit has accepted it.
  s.ri = &g_qxrt_run_instances[ri_id];
  s.input_infos = input_infos;
  s.batch_nums = batch_nums;
  status = qxrtInternalGetModelInfoFromHandle(&s.model, model_handle);
  // Each lookup runs only while the status is good, and the handle lists are asked for only when
  // their count is not zero.
  if (status == qxrtSuccess) status = qxrtGetModelName(&s.name, model_handle);
  if (status == qxrtSuccess) status = qxrtGetInputFeatureNumber(&s.input_num, model_handle);
  if (status == qxrtSuccess && s.input_num != 0) status = qxrtGetInputFeatureHandles(&s.inputs, model_handle);
  if (status == qxrtSuccess) status = qxrtGetOutputFeatureNumber(&s.output_num, model_handle);
  if (status == qxrtSuccess && s.output_num != 0) status = qxrtGetOutputFeatureHandles(&s.outputs, model_handle);
  for (uint32_t i = 0; i < s.input_num && status == qxrtSuccess; ++i) {
    uint32_t dims[4] = {};
    status = qxrtGetFeatureAlignedDimension(dims, s.inputs[i]);
    s.aligned_n.push_back(dims[0]);
  }
  if (status != qxrtSuccess) return fail(status);
  status = StartBody(s, ri_config, funccalls, funccall_num, interrupt_number);
  if (status != qxrtSuccess) return fail(status);
  // Zero means that no slower clock is emulated, and the idle records are left out.
  const uint32_t frequency = qxrtInternalGetLoadBlocks().test_setting;
  if (frequency != 0) {
    status = ReduceFrequency(s, funccalls, funccall_num, frequency);
    if (status != qxrtSuccess) return fail(status);
  }
  // Comes last so that it works on the final array, idle records included.
  status = qxrtInternalFinishFunccalls(ri_id, funccalls, funccall_num, s.ri, interrupt_number);
  if (status != qxrtSuccess) return fail(status);
  return qxrtSuccess;
}

// Accepts models that take one sample per input and builds the two arrays the batched start
// expects, with one record for each input.
extern "C" int32_t qxrtRiStart(qxrt_funccall_t** funccalls, uint32_t* funccall_num, uint64_t model_handle,
                               const qxrt_ri_input_info_t* input_infos, const qxrt_ri_config_t* ri_config,
                               uint32_t ri_id, uint32_t interrupt_number) {
  if (funccalls == nullptr || funccall_num == nullptr || input_infos == nullptr || ri_config == nullptr) {
    return QXRT_TRACED(qxrtErrorMemoryOverflow);
  }
  uint32_t input_num = 0;
  const uint64_t* inputs = nullptr;
  const char* name = nullptr;
  int32_t status = qxrtGetInputFeatureNumber(&input_num, model_handle);
  if (status == qxrtSuccess && input_num != 0) status = qxrtGetInputFeatureHandles(&inputs, model_handle);
  if (status == qxrtSuccess) status = qxrtGetModelName(&name, model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  for (uint32_t i = 0; i < input_num; ++i) {
    uint32_t dims[4] = {};
    status = qxrtGetFeatureAlignedDimension(dims, inputs[i]);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    // A larger compiled N needs several records per input, while input_infos holds just one for
    // each.
    if (dims[0] > 1) {
      std::fprintf(GetStderrDetail(),
                   "model \"%s\" is compiled with input batch size %u, please use qxrtRiBatchStart instead of "
                   "qxrtRiStart to run this model.\n",
                   name, dims[0]);
      std::fflush(GetStderrDetail());
      return QXRT_TRACED(qxrtErrorIllegalRIConfig);
    }
  }
  // Room for at least one element, so that a model without inputs does not ask for zero bytes and
  // take a null for a failure.
  auto* ones = static_cast<uint32_t*>(g_qxrt_memory_hook.malloc_hook((input_num != 0 ? input_num : 1) * 4));
  auto* pointers = static_cast<const qxrt_ri_input_info_t**>(
      g_qxrt_memory_hook.malloc_hook((input_num != 0 ? input_num : 1) * sizeof(void*)));
  if (ones == nullptr || pointers == nullptr) {
    g_qxrt_memory_hook.free_hook(ones);
    g_qxrt_memory_hook.free_hook(pointers);
    return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  }
  for (uint32_t i = 0; i < input_num; ++i) {
    ones[i] = 1;
    // Input i's list is the single record at position i of the caller's array, matching the count
    // of 1.
    pointers[i] = input_infos + i;
  }
  status = qxrtRiBatchStart(funccalls, funccall_num, model_handle, pointers, ones, ri_config, ri_id, interrupt_number);
  // The arrays are released on success and failure alike, so nothing the run instance keeps may
  // point into them.
  g_qxrt_memory_hook.free_hook(ones);
  g_qxrt_memory_hook.free_hook(pointers);
  return status;
}
