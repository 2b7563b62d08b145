// The data of any feature of a run instance's model in one of the six data works: gathered from
// device memory (one buffer, input records, the camera pyramid or the upstream resizer) and
// converted for the caller.
#include "runtime/layout/feature_data.h"

#include <algorithm>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/feature_data_convert.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/padding.h"
#include "runtime/model/feature_types.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

// A block of the CPU-memory hooks (cached device memory), freed unless handed out.
class CpuBlock {
 public:
  ~CpuBlock() {
    if (address_ != 0) qxrtInternalCachedFree(address_);
  }
  int32_t Take(uint64_t bytes) {
    if (bytes > 0xffffffffu) return qxrtErrorTNXCPUMemAllocFail;
    return qxrt_tnx_cpumem_alloc_wrapper(&address_, static_cast<uint32_t>(bytes), 0, 0);
  }
  uint8_t* get() const { return reinterpret_cast<uint8_t*>(address_); }
  void* Release() {
    void* p = get();
    address_ = 0;
    return p;
  }

 private:
  uint64_t address_ = 0;
};

// A host buffer from the host-memory hooks.
class HostBlock {
 public:
  ~HostBlock() {
    if (data_ != nullptr) g_qxrt_memory_hook.free_hook(data_);
  }
  bool Take(uint64_t bytes) {
    data_ = static_cast<uint8_t*>(g_qxrt_memory_hook.malloc_hook(static_cast<size_t>(bytes != 0 ? bytes : 1)));
    return data_ != nullptr;
  }
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

FeatureInfo InfoOf(uint64_t feature, int32_t* status) {
  FeatureInfo info{};
  const uint8_t* record = nullptr;
  *status = qxrtInternalGetModelInfoFromHandle(&record, feature | 0x3fffff);
  if (*status != qxrtSuccess) return info;
  // The aligned-size query checks the handle's index against the model's features.
  uint32_t size = 0;
  *status = qxrtGetFeatureAlignedTotalByteSize(&size, feature);
  if (*status != qxrtSuccess) return info;
  std::memcpy(&info, record + RdI32(record + 224) + (feature & 0x3fffff) * sizeof(FeatureInfo), sizeof(info));
  return info;
}

bool IsIntegerType(uint32_t t) { return (t >= 1 && t <= 4) || (t >= 7 && t <= 16); }

int32_t DataworkCheck(const FeatureInfo& info, uint64_t feature, int32_t work) {
  int32_t quanti = 0;
  int32_t status = qxrtGetFeatureQuantiType(&quanti, feature);
  if (status != qxrtSuccess) return status;
  const uint32_t et = info.element_type;
  if (quanti == QUANTIZED_BY_NONE && work == WORK_MALLOC_NATIVE_NOPADDING_INT32 &&
      (et == ELEMENT_TYPE_FLOAT32 || et == ELEMENT_TYPE_FLOAT64)) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalDataworkCheck", QXRT_SOURCE_TAG,
                             "Not support WORK_MALLOC_NATIVE_NOPADDING_INT32,when element_type is float32/float64 "
                             "and quanti_type is QUANTIZED_BY_NONE\n");
    return qxrtErrorInvalidDataWork;
  }
  if (quanti == QUANTIZED_BY_NONE && work == WORK_MALLOC_NATIVE_NOPADDING_FLOAT && IsIntegerType(et)) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalDataworkCheck", QXRT_SOURCE_TAG,
                             "Not support WORK_MALLOC_NATIVE_NOPADDING_FLOAT,when element_type is int and "
                             "quanti_type is QUANTIZED_BY_NONE\n");
    return qxrtErrorInvalidDataWork;
  }
  if (work == WORK_MALLOC_NATIVE_NOPADDING_INT32 && info.definer == static_cast<uint32_t>(kFilterOperatorType) &&
      et != ELEMENT_TYPE_INT32) {
    return qxrtErrorInvalidDataWork;
  }
  return qxrtSuccess;
}

// Hands out work 0's buffer or converts it for works 1 to 4.
int32_t Finish(void** data, CpuBlock& stored, uint32_t batch_count, uint64_t feature, int32_t work) {
  if (work == WORK_MALLOC_AS_STORED) {
    *data = stored.Release();
    return qxrtSuccess;
  }
  return qxrtInternalConvertFeatureData(data, batch_count, stored.get(), feature, work);
}

// The bytes of one batch of a line-encoded feature read for conversion: its header, then its
// announced pairs (rounded to 16 bytes), never more than the batch's `a` bytes.
int32_t CopyRleBatch(uint8_t* dst, uint64_t device, uint32_t a, uint32_t element_size) {
  int32_t status = qxrtInternalCopyFromDevice(dst, device, 16);
  if (status != qxrtSuccess) return status;
  const uint32_t pairs = Rd32(dst);
  if (pairs == 0) return qxrtErrorInvalidRle;
  const uint64_t bytes = 16 + (uint64_t{pairs} * 2 * element_size + 15) / 16 * 16;
  if (bytes > a) return qxrtErrorInvalidRle;
  return qxrtInternalCopyFromDevice(dst + 16, device + 16, static_cast<uint32_t>(bytes - 16));
}

// The bytes of one batch of a feature encoded one stream per N block: every block's header and
// its announced pairs, each block within its own room and all within the batch's `a` bytes.
int32_t CopyRleBlocks(uint8_t* dst, uint64_t device, uint32_t a, const FeatureInfo& info, uint32_t element_size) {
  const uint64_t room =
      RunLengthBlockBytes(uint64_t{info.aligned_dims[1]} * info.aligned_dims[2] * info.aligned_dims[3], element_size);
  for (uint32_t n = 0; n < info.aligned_dims[0]; ++n) {
    const uint64_t at = n * room;
    if (at + 16 > a) return qxrtErrorInvalidRle;
    const uint64_t limit = std::min<uint64_t>(room, a - at);
    int32_t status = qxrtInternalCopyFromDevice(dst + at, device + at, 16);
    if (status != qxrtSuccess) return status;
    const uint32_t pairs = Rd32(dst + at);
    if (pairs == 0) return qxrtErrorInvalidRle;
    const uint64_t bytes = 16 + (uint64_t{pairs} * 2 * element_size + 15) / 16 * 16;
    if (bytes > limit) return qxrtErrorInvalidRle;
    status = qxrtInternalCopyFromDevice(dst + at + 16, device + at + 16, static_cast<uint32_t>(bytes - 16));
    if (status != qxrtSuccess) return status;
  }
  return qxrtSuccess;
}

const char* FeatureName(uint64_t feature) {
  const char* name = nullptr;
  return qxrtGetFeatureName(&name, feature) == qxrtSuccess && name != nullptr ? name : "";
}

// Region types other than model inputs: the feature lives in one device buffer.
int32_t CopyStored(void** data, uint32_t ri_id, uint64_t feature, const FeatureInfo& info, uint32_t batch_count,
                   int32_t work) {
  uint64_t device = 0;
  int32_t status = qxrtRiGetFeatureTnxAddress(&device, ri_id, feature);
  if (status != qxrtSuccess) return status;
  uint32_t a = 0;
  status = qxrtGetFeatureAlignedTotalByteSize(&a, feature);
  if (status != qxrtSuccess) return status;
  uint32_t element_size = 0;
  status = qxrtGetElementSize(&element_size, info.element_type);
  if (status != qxrtSuccess) return status;
  const bool hwc_rle = IsRunLengthPerBlock(info.flags, info.flags_2);
  const bool any_rle = IsRunLengthStored(info.flags, info.flags_2);
  const uint64_t total = uint64_t{batch_count} * a;
  CpuBlock stored;
  status = stored.Take(total);
  if (status != qxrtSuccess) return status;
  if (work == WORK_MALLOC_AS_STORED || any_rle) {
    qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, "qxrtInternalRiCopyFeatureData", QXRT_SOURCE_TAG,
                   "cpu alloc {%u} bytes for feature {%s}. addr = %p. data will be copied from tnx addr: %#lx\n",
                   static_cast<uint32_t>(total), FeatureName(feature), static_cast<void*>(stored.get()),
                   static_cast<unsigned long>(device));
  }
  std::memset(stored.get(), 0, static_cast<size_t>(total));
  const bool line_rle = work != WORK_MALLOC_AS_STORED && any_rle && !hwc_rle;
  for (uint32_t b = 0; b < batch_count; ++b) {
    const uint64_t from = device + uint64_t{b} * a;
    uint8_t* to = stored.get() + uint64_t{b} * a;
    if (hwc_rle) {
      status = CopyRleBlocks(to, from, a, info, element_size);
    } else if (line_rle) {
      status = CopyRleBatch(to, from, a, element_size);
    } else {
      status = qxrtInternalCopyFromDevice(to, from, a);
    }
    if (status != qxrtSuccess) return status;
  }
  return Finish(data, stored, batch_count, feature, work);
}

// The index of `feature` among the model's inputs.
int32_t InputIndex(uint32_t* index, uint64_t model, uint64_t feature) {
  uint32_t count = 0;
  const uint64_t* handles = nullptr;
  int32_t status = qxrtGetInputFeatureNumber(&count, model);
  if (status == qxrtSuccess) status = qxrtGetInputFeatureHandles(&handles, model);
  if (status != qxrtSuccess) return status;
  if (count == 1) {
    *index = 0;
    return qxrtSuccess;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (handles[i] == feature) {
      *index = i;
      return qxrtSuccess;
    }
  }
  return qxrtErrorInvalidInputIndex;
}

// One row of `stride` bytes of a plane, read through a CPU view.
int32_t ReadPlaneRow(uint8_t* row, uint64_t plane, uint64_t y, uint32_t stride) {
  void* view = nullptr;
  const uint64_t address = plane + y * stride;
  int32_t status = qxrtInternalMapTnxMemoryToCpu(&view, stride, 0, 1, address);
  if (status != qxrtSuccess) return status;
  if (view == nullptr) return qxrtErrorForDeveloper;
  return qxrtInternalCopyFromDevice(row, address, stride);
}

// The pyramid input as the device saw it: rows and columns of the region of interest from the Y and
// UV planes, zero outside the image, padded and laid out.
int32_t RebuildPyramid(CpuBlock& stored, const QxrtRunInstance& ri, uint32_t input, const FeatureInfo& info, uint32_t a,
                       uint32_t batch_count) {
  const uint32_t vn = info.valid_dims[0], vh = info.valid_dims[1], vw = info.valid_dims[2], vc = info.valid_dims[3];
  const uint32_t an = info.aligned_dims[0];
  const uint64_t total = uint64_t{batch_count} * a;
  int32_t status = stored.Take(total);
  if (status != qxrtSuccess) return status;
  HostBlock work;
  if (!work.Take(total)) return qxrtErrorMemoryAllocationFail;
  const uint64_t native_bytes =
      uint64_t{batch_count} * an * info.aligned_dims[1] * info.aligned_dims[2] * info.aligned_dims[3];
  if (native_bytes > total || info.element_type != ELEMENT_TYPE_INT8 || (vc != 1 && vc != 3)) {
    return qxrtErrorInvalidDimensionNum;
  }
  std::memset(work.get(), 0, static_cast<size_t>(total));
  uint8_t* out = work.get();
  for (uint32_t b = 0; b < batch_count; ++b) {
    for (uint32_t n = 0; n < vn; ++n) {
      const qxrt_ri_input_info_t& r = ri.input_infos[input][b * an + n];
      const uint32_t stride = r.img_stride;
      HostBlock y_row;
      HostBlock uv_row;
      if (!y_row.Take(stride) || !uv_row.Take(stride)) return qxrtErrorMemoryAllocationFail;
      for (uint32_t i = 0; i < vh; ++i) {
        const int64_t y = int64_t{r.roi_coord[1]} + i;
        // Rows above the image and at or past its height are zero rows.
        if (y < 0 || y >= int64_t{r.img_height} || stride == 0) {
          out += uint64_t{vw} * vc;
          continue;
        }
        status = ReadPlaneRow(y_row.get(), r.y_ptr, static_cast<uint64_t>(y), stride);
        if (status == qxrtSuccess && vc == 3) {
          status = ReadPlaneRow(uv_row.get(), r.uv_ptr, static_cast<uint64_t>(y / 2), stride);
        }
        if (status != qxrtSuccess) return status;
        for (uint32_t j = 0; j < vw; ++j) {
          const int64_t x = int64_t{r.roi_coord[2]} + j;
          // Columns left of the image and at or past the stride are zero columns.
          if (x >= 0 && x < int64_t{stride}) {
            out[0] = static_cast<uint8_t>(y_row.get()[x] - 128);
            if (vc == 3) {
              const int64_t even = x & ~int64_t{1};
              out[1] = static_cast<uint8_t>(uv_row.get()[even] - 128);
              out[2] = even + 1 < int64_t{stride} ? static_cast<uint8_t>(uv_row.get()[even + 1] - 128) : 0;
            }
          }
          out += vc;
        }
      }
    }
  }
  const qxrt_nhwc_t aligned = {static_cast<int32_t>(batch_count * an), static_cast<int32_t>(info.aligned_dims[1]),
                               static_cast<int32_t>(info.aligned_dims[2]), static_cast<int32_t>(info.aligned_dims[3])};
  const qxrt_nhwc_t valid = {static_cast<int32_t>(batch_count * vn), static_cast<int32_t>(vh), static_cast<int32_t>(vw),
                             static_cast<int32_t>(vc)};
  HostBlock padded;
  if (!padded.Take(native_bytes)) return qxrtErrorMemoryAllocationFail;
  status = qxrtAddPadding(padded.get(), aligned, work.get(), valid, ELEMENT_TYPE_INT8);
  if (status != qxrtSuccess) return status;
  std::memset(stored.get(), 0, static_cast<size_t>(total));
  return qxrtConvertLayout(stored.get(), info.layout, padded.get(), 0, ELEMENT_TYPE_INT8, 0, aligned);
}

int32_t CopyInput(void** data, uint32_t ri_id, uint64_t feature, const FeatureInfo& info, int32_t work,
                  uint8_t map_flag);

// A resizer input: the DDR output of the first resizer segment that reads it.
int32_t CopyResizerInput(void** data, uint32_t ri_id, const QxrtRunInstance& ri, uint64_t feature, int32_t work,
                         uint8_t map_flag) {
  const uint32_t march = qxrtInternalGetCurrentMarch();
  if (march != QXRT_MARCH_V31 && march != QXRT_MARCH_V3E && march != QXRT_MARCH_V3S) {
    qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtInternalRiGetResizerInputFeatureData", QXRT_SOURCE_TAG,
                   "can not get resizer input data on this march");
    return qxrtErrorFunctionNotImplemented;
  }
  for (uint32_t i = 0; i < ri.segment_num; ++i) {
    const uint8_t* segment = ri.segment_infos + i * sizeof(SegmentInfo);
    if (Rd32(segment + 8) != 14 || Rd32(segment + 48) == 0) continue;
    if (Rd64(segment + RdI32(segment + 40)) != feature) continue;
    if (Rd32(segment + 52) == 0) break;
    const uint64_t output = Rd64(segment + RdI32(segment + 44));
    int32_t source = 0;
    const int32_t status = qxrtGetInputFeatureSource(&source, output);
    if (status != qxrtSuccess) return status;
    if (source != INPUT_SOURCE_DDR) return qxrtErrorIllegalInputSourceType;
    return qxrtInternalRiCopyFeatureData(data, static_cast<int32_t>(ri_id), output, work, map_flag);
  }
  qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtInternalRiGetResizerInputFeatureData", QXRT_SOURCE_TAG,
                 "can not find resizer output feature handle\n");
  return qxrtErrorForDeveloper;
}

int32_t CopyInput(void** data, uint32_t ri_id, uint64_t feature, const FeatureInfo& info, int32_t work,
                  uint8_t map_flag) {
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  if (ri->runtime_batch_num != 1) return qxrtErrorInvalidBatchCount;
  const uint32_t batch_count = 1;
  uint32_t index = 0;
  status = InputIndex(&index, ri->model_handle, feature);
  if (status != qxrtSuccess) return status;
  uint32_t a = 0;
  status = qxrtGetFeatureAlignedTotalByteSize(&a, feature);
  if (status != qxrtSuccess) return status;
  const uint32_t an = std::max<uint32_t>(1, info.aligned_dims[0]);
  const uint32_t per_n = (a + an - 1) / an;
  if (info.input_source == INPUT_SOURCE_RESIZER) return CopyResizerInput(data, ri_id, *ri, feature, work, map_flag);
  if (info.input_source != INPUT_SOURCE_DDR && info.input_source != INPUT_SOURCE_PYRAMID) {
    return qxrtErrorIllegalInputSourceType;
  }
  if (ri->input_infos == nullptr || ri->input_infos[index] == nullptr) return qxrtErrorMemoryOverflow;
  CpuBlock stored;
  if (info.input_source == INPUT_SOURCE_PYRAMID) {
    status = RebuildPyramid(stored, *ri, index, info, a, batch_count);
    if (status != qxrtSuccess) return status;
    return Finish(data, stored, batch_count, feature, work);
  }
  status = stored.Take(uint64_t{batch_count} * a);
  if (status != qxrtSuccess) return status;
  std::memset(stored.get(), 0, uint64_t{batch_count} * a);
  for (uint32_t b = 0; b < batch_count; ++b) {
    for (uint32_t n = 0; n < an; ++n) {
      const uint64_t at = (uint64_t{b} * an + n) * per_n;
      // The per-N size is rounded up, so the last samples of an A that N does not divide would
      // start past the buffer: they get what is left of it, or nothing.
      const uint64_t total = uint64_t{batch_count} * a;
      if (at >= total) continue;
      const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(per_n, total - at));
      status = qxrtInternalCopyFromDevice(stored.get() + at, ri->input_infos[index][b * an + n].feature_ptr, bytes);
      if (status != qxrtSuccess) return status;
    }
  }
  return Finish(data, stored, batch_count, feature, work);
}

}  // namespace
}  // namespace qxdk

using namespace qxdk;

extern "C" int32_t qxrtInternalRiCopyFeatureData(void** data, int32_t ri_id, uint64_t feature, int32_t data_work,
                                                 uint8_t map_flag) {
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, static_cast<uint32_t>(ri_id));
  if (status != qxrtSuccess) return status;
  if (ri == nullptr || ri->in_use == 0) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  if (data_work == WORK_GET_TNX_ADDRESS) {
    if (data == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
    return qxrtRiGetFeatureTnxAddress(reinterpret_cast<uint64_t*>(data), static_cast<uint32_t>(ri_id), feature);
  }
  const FeatureInfo info = InfoOf(feature, &status);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (data == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  status = DataworkCheck(info, feature, data_work);
  if (status == qxrtSuccess && (data_work < WORK_MALLOC_AS_STORED || data_work > WORK_GET_TNX_ADDRESS)) {
    status = qxrtErrorInvalidDataWork;
  }
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (info.region_type == 1) {
    status = CopyInput(data, static_cast<uint32_t>(ri_id), feature, info, data_work, map_flag);
  } else {
    status = CopyStored(data, static_cast<uint32_t>(ri_id), feature, info, ri->runtime_batch_num, data_work);
  }
  return QXRT_TRACED(status);
}

extern "C" int32_t qxrtRiGetFeatureData(void** data, int32_t ri_id, uint64_t feature, int32_t data_work) {
  return qxrtInternalRiCopyFeatureData(data, ri_id, feature, data_work, 0);
}

extern "C" int32_t qxrtInternalRiGetConvertedFeatureData(void** data, uint32_t ri_id, uint64_t feature, uint32_t kind) {
  return qxrtInternalRiCopyFeatureData(data, static_cast<int32_t>(ri_id), feature, static_cast<int32_t>(kind), 1);
}

extern "C" int32_t qxrtRiGetOutputData(void** data, int32_t ri_id, uint32_t output_index, int32_t data_work) {
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, static_cast<uint32_t>(ri_id));
  if (status != qxrtSuccess) return status;
  uint32_t count = 0;
  const uint64_t* outputs = nullptr;
  status = qxrtGetOutputFeatureNumber(&count, ri->model_handle);
  if (status == qxrtSuccess) status = qxrtGetOutputFeatureHandles(&outputs, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (output_index >= count) return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  return qxrtRiGetFeatureData(data, ri_id, outputs[output_index], data_work);
}
