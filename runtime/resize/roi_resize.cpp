// The ROI-resize functions: checks, per-march output geometry, keep ratio, the loop over the
// regions and the function-call record.
#include "runtime/resize/roi_resize.h"

#include <cstdio>
#include <cstring>

#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/resize/image_roi_resize_v31.h"
#include "runtime/resize/q7_roi_resize.h"
#include "runtime/resize/v31_emission.h"
#include "runtime/run/run_instance.h"

namespace qxdk {

namespace {

int32_t Reported(int32_t status, int line) {
  if (status != qxrtSuccess) qxrtInternalReportError(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, line);
  return status;
}
#define QXRT_RRI_REPORT(status) Reported((status), __LINE__)

bool IsFirstGeneration(uint32_t march) { return march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A; }
bool IsSecondGeneration(uint32_t march) {
  return march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S;
}

uint32_t RoundUp(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

// The output geometry of a march and output layout: the destination width and height blocks.
struct OutputGeometry {
  uint32_t block_w = 0;
  uint32_t block_h = 1;
};

int32_t GetOutputGeometry(OutputGeometry* out, uint32_t march, uint32_t layout) {
  if (IsFirstGeneration(march)) {
    if (layout == 14) {
      out->block_w = 8;
    } else if (layout == 15) {
      out->block_w = 16;
    } else {
      return qxrtErrorIllegalLayout;
    }
    out->block_h = 1;
    return qxrtSuccess;
  }
  if (march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3S) {
    if (layout != 195) return qxrtErrorIllegalLayout;
    *out = OutputGeometry{32, 2};
    return qxrtSuccess;
  }
  if (march == QXRT_MARCH_V3E) {
    if (layout != 192) return qxrtErrorIllegalLayout;
    *out = OutputGeometry{16, 2};
    return qxrtSuccess;
  }
  return qxrtErrorIllegalMARCH;
}

// The state of one call between its steps: the record, the code buffer and the totals.
class ResizeCall {
 public:
  ResizeCall(uint32_t ri_id, uint32_t march) : ri_id_(ri_id), march_(march) {}
  ~ResizeCall() {
    // A failed call discards its code buffer; a frozen one belongs to the run instance.
    if (buffer_.data != nullptr && buffer_.sealed == 0) qxrtInternalArrayRelease(&buffer_);
  }
  ResizeCall(const ResizeCall&) = delete;
  ResizeCall& operator=(const ResizeCall&) = delete;

  int32_t AllocateRecord() {
    record_ = static_cast<qxrt_funccall_t*>(g_qxrt_memory_hook.calloc_hook(1, sizeof(qxrt_funccall_t)));
    if (record_ == nullptr) return QXRT_RRI_REPORT(qxrtErrorMemoryAllocationFail);
    const int32_t status = qxrtInternalAddRiResource(
        ri_id_, QxrtReleaseEntry{reinterpret_cast<uintptr_t>(record_), kReleaseHost, sizeof(qxrt_funccall_t), 0});
    if (status != qxrtSuccess) {
      g_qxrt_memory_hook.free_hook(record_);
      record_ = nullptr;
      return QXRT_RRI_REPORT(status);
    }
    return qxrtSuccess;
  }

  int32_t InitBuffer(uint32_t roi_num) {
    const uint64_t words = uint64_t{roi_num} * (march_ == QXRT_MARCH_Q7A ? 8192 : 4096);
    if (words > UINT32_MAX / 8) return QXRT_RRI_REPORT(qxrtErrorMemoryAllocationFail);
    return QXRT_RRI_REPORT(qxrtInternalVectorInitOnDevice(&buffer_, 8, static_cast<uint32_t>(words), 1));
  }

  // Zeroes the output slot of a kept-ratio region: `size` bytes at `offset` of `output`.
  int32_t ZeroSlot(uint64_t output, uint64_t offset, uint32_t size) {
    void* view = nullptr;
    QXRT_RRI_REPORT(qxrtInternalMapTnxMemoryToCpu(&view, size, offset, 2, output + offset));
    if (view == nullptr) return qxrtErrorForDeveloper;
    std::memset(view, 0, size);
    return QXRT_RRI_REPORT(qxrtInternalCopyToDevice(output + offset, view, size));
  }

  void FixedBlock() { qxrtInternalEmitFixedBlock(&buffer_, &cycles_, march_); }

  // Closes the stream, hands it to the device and registers its memory, then fills and publishes
  // the record.
  int32_t Finish(QxrtResizeRecordInput input, QxrtRunInstance* ri, qxrt_funccall_t** records, uint32_t* record_num) {
    int32_t status = IsFirstGeneration(march_) ? qxrtInternalFinishQ7Q7AInst(&buffer_, march_ == QXRT_MARCH_Q7A)
                                               : qxrtInternalV31FinishInst(&buffer_);
    if (status != qxrtSuccess) return QXRT_RRI_REPORT(status);
    const uint32_t words = buffer_.count;
    uint64_t code = 0;
    status = qxrtInternalSealDeviceArray(&code, &buffer_);
    if (status != qxrtSuccess) return QXRT_RRI_REPORT(status);
    if (code == 0) return QXRT_RRI_REPORT(qxrtErrorTNXMemAllocFail);
    status = qxrtInternalAddRiResource(ri_id_, QxrtReleaseEntry{code, kReleasePooledCached, words * 8, 0});
    if (status != qxrtSuccess) {
      qxrtInternalCachedFree(code);
      return QXRT_RRI_REPORT(status);
    }
    input.march = march_;
    input.code_address = code;
    input.word_count = words;
    input.cycles = cycles_;
    input.ri_id = ri_id_;
    qxrtInternalFillResizeRecord(record_, input);
    ri->pending_funccalls = record_;
    ri->pending_funccall_num = 1;
    *records = record_;
    *record_num = 1;
    if (qxrtInternalGetLogLevel() > 3) qxrtPrintFunccall(record_);
    return qxrtSuccess;
  }

  qxrt_vector_t* buffer() { return &buffer_; }
  uint64_t* cycles() { return &cycles_; }

 private:
  uint32_t ri_id_;
  uint32_t march_;
  qxrt_funccall_t* record_ = nullptr;
  qxrt_vector_t buffer_{};
  uint64_t cycles_ = 0;
};

int32_t RRFCheckParam(qxrt_nhwc_t aligned, uint32_t in_layout, uint32_t march) {
  uint32_t channels = 0;
  if (IsFirstGeneration(march)) {
    if (in_layout != 14) return QXRT_RRI_REPORT(qxrtErrorIllegalLayout);
    channels = 4;
  } else if (IsSecondGeneration(march)) {
    if (in_layout != 0) return QXRT_RRI_REPORT(qxrtErrorIllegalLayout);
    channels = 3;
  } else {
    return QXRT_RRI_REPORT(qxrtErrorIllegalLayout);
  }
  if (aligned.c != static_cast<int32_t>(channels)) {
    qxrtInternalResizeWarn(__LINE__, __func__, QXRT_SOURCE_TAG,
                           "qxrtBilinearRoiResizeFeatureMap can only process input feature with %d channels. But "
                           "received %d-channel input. May cause undefined behavior.\n",
                           static_cast<int32_t>(channels), aligned.c);
    return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
  }
  if (IsSecondGeneration(qxrtInternalGetCurrentMarch())) {
    if (aligned.w % 16 != 0) {
      qxrtInternalResizeWarn(__LINE__, __func__, QXRT_SOURCE_TAG, "aligned_w must be aligned to 16, but receive %d\n",
                             aligned.w);
      return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
    }
    if (aligned.w > 131072) {
      qxrtInternalResizeWarn(__LINE__, __func__, QXRT_SOURCE_TAG, "aligned_w can not exceed 131072, but receive %d\n",
                             aligned.w);
      return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
    }
  }
  return qxrtSuccess;
}

int32_t RRFGenFunccall(qxrt_funccall_t** records, uint32_t* record_num, QxrtRunInstance* ri, uint32_t ri_id,
                       uint64_t feature, qxrt_nhwc_t valid, qxrt_nhwc_t aligned, uint32_t in_layout,
                       const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h, uint32_t out_layout,
                       uint64_t output, uint32_t march, uint32_t interrupt_number, bool keep_ratio) {
  int32_t status = RRFCheckParam(aligned, in_layout, march);
  if (status != qxrtSuccess) return status;
  ResizeCall call(ri_id, march);
  if ((status = call.AllocateRecord()) != qxrtSuccess) return status;
  if ((status = call.InitBuffer(roi_num)) != qxrtSuccess) return status;
  OutputGeometry geometry;
  status = GetOutputGeometry(&geometry, march, out_layout);
  if (status != qxrtSuccess) return QXRT_RRI_REPORT(status);
  const uint32_t aligned_w = RoundUp(dest_w, geometry.block_w);
  const uint64_t slot_size = uint64_t{4} * RoundUp(dest_h, geometry.block_h) * aligned_w;
  if (slot_size > UINT32_MAX) return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
  const bool first = IsFirstGeneration(march);
  for (uint32_t i = 0; i < roi_num; ++i) {
    call.FixedBlock();
    const qxrt_roi_t& roi = rois[i];
    if (roi.dim[2] <= 0 || roi.dim[1] <= 0) return QXRT_RRI_REPORT(qxrtErrorInvalidRoi);
    uint32_t roi_w = dest_w;
    uint32_t roi_h = dest_h;
    const uint64_t offset = slot_size * i;
    if (keep_ratio) {
      qxrtInternalKeepRatioSize(static_cast<uint32_t>(roi.dim[2]), static_cast<uint32_t>(roi.dim[1]), first ? 8 : 16,
                                &roi_w, &roi_h);
      if ((status = call.ZeroSlot(output, offset, static_cast<uint32_t>(slot_size))) != qxrtSuccess) return status;
      call.FixedBlock();
    }
    if (offset > UINT32_MAX) return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
    if (first) {
      status =
          qxrt_internal_genRoiResizeInstForOneRoiQ7Q7A(call.buffer(), march, valid, aligned, roi, roi_w, roi_h, dest_w,
                                                       out_layout, static_cast<uint32_t>(offset), call.cycles());
    } else {
      uint64_t c = 0;
      status = qxrt_process_genImageRoiresizeInstV31(call.buffer(), &c, roi_h, roi_w, RoundUp(dest_w, 32),
                                                     static_cast<uint32_t>(valid.h), roi,
                                                     static_cast<uint32_t>(valid.w), static_cast<uint32_t>(aligned.w),
                                                     0, 6, offset, 0, 1, 0, 0, 1, keep_ratio ? 1 : 0);
      *call.cycles() += c;
    }
    if (status != qxrtSuccess) return QXRT_RRI_REPORT(status);
  }
  QxrtResizeRecordInput input{};
  input.interrupt_number = interrupt_number;
  input.output = output;
  input.source = feature;
  input.feature_row_bytes = static_cast<uint32_t>(aligned.w) * static_cast<uint32_t>(aligned.c);
  return call.Finish(input, ri, records, record_num);
}

int32_t RRIGenFunccall(qxrt_funccall_t** records, uint32_t* record_num, QxrtRunInstance* ri, uint32_t ri_id, uint64_t y,
                       uint64_t uv, uint32_t image_h, uint32_t image_w, uint32_t image_stride, bool nv12,
                       uint32_t pad_mode, const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
                       uint32_t out_h_stride, uint32_t out_layout, uint64_t output, uint32_t march,
                       uint32_t interrupt_number, bool keep_ratio, uint32_t pad_y, uint32_t pad_u, uint32_t pad_v) {
  if (output == 0) return QXRT_RRI_REPORT(qxrtErrorMemoryOverflow);
  int32_t status = qxrtInternalSetMarchMayCheck(march, 0);
  if (status != qxrtSuccess) return QXRT_RRI_REPORT(status);
  if (pad_mode == 2 && (pad_y > 255 || pad_u > 255 || pad_v > 255)) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                             "roiresize pad value overflow. %u %u %u should be in uint8 range.\n", pad_y, pad_u, pad_v);
    std::fflush(GetStderrDetail());
    return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
  }
  if (pad_mode > 2) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                             "roiresize pad mode %d unsupported.\n", static_cast<int32_t>(pad_mode));
    std::fflush(GetStderrDetail());
    return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
  }
  ResizeCall call(ri_id, march);
  if ((status = call.AllocateRecord()) != qxrtSuccess) return status;
  uint64_t pad_buffer = 0;
  const bool first = IsFirstGeneration(march);
  if (first) {
    if (pad_mode != 1) {
      if ((status = qxrtInternalDeviceMalloc(&pad_buffer, 32, 0, 0)) != qxrtSuccess || pad_buffer == 0) {
        return QXRT_RRI_REPORT(qxrtErrorTNXMemAllocFail);
      }
      status = qxrtInternalAddRiResource(ri_id, QxrtReleaseEntry{pad_buffer, kReleaseDevice, 32, 0});
      if (status != qxrtSuccess) {
        qxrtInternalDeviceFree(pad_buffer);
        return QXRT_RRI_REPORT(status);
      }
      void* view = nullptr;
      if ((status = qxrtInternalMapTnxMemoryToCpu(&view, 32, 0, 2, pad_buffer)) != qxrtSuccess) return status;
      if ((status = qxrtInternalCopyFromDevice(view, pad_buffer, 32)) != qxrtSuccess) return status;
      auto* bytes = static_cast<uint8_t*>(view);
      for (uint32_t k = 0; k < 8; ++k) {
        bytes[4 * k + 0] = pad_mode == 2 ? static_cast<uint8_t>(pad_y - 128) : 0;
        bytes[4 * k + 1] = pad_mode == 2 ? static_cast<uint8_t>(pad_u - 128) : 0;
        bytes[4 * k + 2] = pad_mode == 2 ? static_cast<uint8_t>(pad_v - 128) : 0;
        bytes[4 * k + 3] = 0;
      }
      if ((status = qxrtInternalCopyToDevice(pad_buffer, view, 32)) != qxrtSuccess) return status;
    }
  } else if (IsSecondGeneration(march)) {
    if (pad_mode == 2 && pad_u != pad_v) {
      qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                               "channel UV must have the same pad value, but receive %u and %u\n", pad_u, pad_v);
      std::fflush(GetStderrDetail());
      return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
    }
  } else {
    return QXRT_RRI_REPORT(qxrtErrorIllegalMARCH);
  }
  if ((status = call.InitBuffer(roi_num)) != qxrtSuccess) return status;
  OutputGeometry geometry;
  status = GetOutputGeometry(&geometry, march, out_layout);
  if (status != qxrtSuccess) return QXRT_RRI_REPORT(status);
  const uint32_t aligned_w = RoundUp(dest_w, geometry.block_w);
  const uint64_t slot_size = uint64_t{4} * (first ? dest_h : RoundUp(dest_h, geometry.block_h)) * aligned_w;
  if (slot_size * roi_num > UINT32_MAX) return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
  for (uint32_t i = 0; i < roi_num; ++i) {
    const qxrt_roi_t& roi = rois[i];
    if (roi.dim[2] <= 0 || roi.dim[1] <= 0) return QXRT_RRI_REPORT(qxrtErrorInvalidRoi);
    uint32_t roi_w = dest_w;
    uint32_t roi_h = dest_h;
    const uint64_t offset = slot_size * i;
    if (keep_ratio) {
      qxrtInternalKeepRatioSize(static_cast<uint32_t>(roi.dim[2]), static_cast<uint32_t>(roi.dim[1]), first ? 8 : 16,
                                &roi_w, &roi_h);
      if (pad_mode != 0) {
        qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                                 "only pad zero is supported if keep ratio is true.\n");
        std::fflush(GetStderrDetail());
        return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
      }
      const uint32_t size = 4 * RoundUp(dest_h, geometry.block_h) * aligned_w;
      if ((status = call.ZeroSlot(output, offset, size)) != qxrtSuccess) return status;
      call.FixedBlock();
    }
    if (first) {
      const int32_t x_min = roi.coord[2];
      const int32_t y_min = roi.coord[1];
      uint32_t flag = 0;
      uint64_t c = 0;
      status = qxrt_internal_genMimicResizerInstQ7Q7A(call.buffer(), &flag, image_h, image_w, image_stride, x_min,
                                                      y_min, static_cast<int32_t>(int64_t{x_min} + roi.dim[2] - 1),
                                                      static_cast<int32_t>(int64_t{y_min} + roi.dim[1] - 1), roi_w,
                                                      roi_h, out_layout, static_cast<uint32_t>(offset), pad_mode, nv12,
                                                      out_h_stride, march == QXRT_MARCH_Q7A, &c);
      *call.cycles() += c;
    } else {
      uint64_t c = 0;
      status = qxrt_process_genImageRoiresizeInstV31(call.buffer(), &c, roi_h, roi_w, out_h_stride, image_h, roi,
                                                     image_w, image_stride, 1, 4, offset, pad_mode, nv12 ? 1 : 0, pad_y,
                                                     pad_u, 1, keep_ratio ? 1 : 0);
      *call.cycles() += c;
    }
    if (status != qxrtSuccess) return QXRT_RRI_REPORT(status);
  }
  QxrtResizeRecordInput input{};
  input.interrupt_number = interrupt_number;
  input.image = true;
  input.nv12 = nv12;
  input.pad_buffer = pad_buffer;
  input.output = output;
  input.source = y;
  input.uv = uv;
  input.image_stride = image_stride;
  return call.Finish(input, ri, records, record_num);
}

// Claims run instance `ri_id` for a resize call and fetches its record.
int32_t ClaimRunInstance(QxrtRunInstance** ri, int32_t ri_id) {
  int32_t status = qxrtInternalRiInit(static_cast<uint32_t>(ri_id), kQxrtRiNoModel);
  if (status != qxrtSuccess) return QXRT_RRI_REPORT(status);
  status = qxrtInternalGetRiFromId(ri, static_cast<uint32_t>(ri_id));
  return status;
}

}  // namespace

void qxrtInternalKeepRatioSize(uint32_t roi_w, uint32_t roi_h, uint32_t shift, uint32_t* dest_w, uint32_t* dest_h) {
  const uint64_t w = uint64_t{roi_w} << shift;
  const uint64_t h = uint64_t{roi_h} << shift;
  if (static_cast<uint32_t>(w) / *dest_w < static_cast<uint32_t>(h) / *dest_h) {
    *dest_w = static_cast<uint32_t>((w * *dest_h / roi_h) >> shift);
  } else {
    *dest_h = static_cast<uint32_t>((h * *dest_w / roi_w) >> shift);
  }
  // A region far narrower than its slot still gets one column (or row).
  if (*dest_w == 0) *dest_w = 1;
  if (*dest_h == 0) *dest_h = 1;
}

void qxrtInternalFillResizeRecord(qxrt_funccall_t* record, const QxrtResizeRecordInput& in) {
  record->format_word = kQxrtFunccallFormatWord;
  record->march = in.march;
  record->instruction_address = in.code_address;
  record->instruction_length = in.word_count;
  record->interrupt_number = in.interrupt_number;
  record->core_index = 0;
  const uint64_t mhz = in.march == QXRT_MARCH_Q7 ? 800 : in.march == QXRT_MARCH_Q7A ? 1000 : 600;
  record->estimated_time_us = static_cast<uint32_t>(in.cycles / mhz);
  if (IsFirstGeneration(in.march)) {
    record->q7.reg[0] = in.image ? in.pad_buffer : 0;
    record->q7.reg[1] = in.output;
    record->q7.reg[2] = 0;
    record->q7.reg[3] = in.source;
    record->q7.reg[4] = in.image ? in.uv : 0;
  } else {
    record->reg[1] = in.output;
    record->reg[3] = in.source;
    static constexpr int32_t kFeatureTypes[12] = {259, 256, 257, 256, 255, 259, 255, 255, 255, 255, 255, 255};
    if (in.image) {
      if (in.nv12) record->reg[4] = in.uv;
      record->reg[5] = in.image_stride / 16;
      if (in.nv12) record->reg[6] = in.image_stride / 16;
      const int32_t nv12_type = in.nv12 ? 256 : 255;
      const int32_t types[12] = {255, 256, 255, 256, nv12_type, 259, in.nv12 ? 259 : 255, 255, 255, 255, 255, 255};
      std::memcpy(record->reg_type, types, sizeof(types));
    } else {
      record->reg[5] = in.feature_row_bytes / 16;
      std::memcpy(record->reg_type, kFeatureTypes, sizeof(kFeatureTypes));
    }
    record->perf_enabled = 0;
  }
  record->ri_id = in.ri_id;
  record->ri_id_valid = 1;
}

int32_t qxrtInternalBilinearRoiResizeImage(qxrt_funccall_t** records, uint32_t* record_num, uint64_t y, uint64_t uv,
                                           uint32_t image_h, uint32_t image_w, uint32_t image_stride, bool nv12,
                                           uint32_t pad_mode, const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w,
                                           uint32_t dest_h, uint32_t out_h_stride, uint32_t out_layout, uint64_t output,
                                           int32_t ri_id, uint32_t march, uint32_t interrupt_number, bool keep_ratio,
                                           uint32_t pad_y, uint32_t pad_u, uint32_t pad_v) {
  int32_t status = qxrtInternalSetMarchMayCheck(march, 0);
  if (status != qxrtSuccess) return QXRT_RRI_REPORT(status);
  if (records == nullptr || record_num == nullptr || rois == nullptr || y == 0 || (nv12 && uv == 0)) {
    return QXRT_RRI_REPORT(qxrtErrorMemoryOverflow);
  }
  if (image_h == 0 || image_w == 0 || image_stride == 0 || dest_w == 0 || out_h_stride == 0 || dest_h == 0) {
    return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
  }
  if (output == 0) return QXRT_RRI_REPORT(qxrtErrorMemoryOverflow);
  if (roi_num == 0) {
    *record_num = 0;
    return qxrtSuccess;
  }
  if (image_stride % 16 != 0) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                             "image h stride must be aligned to 16, but %u\n", image_stride);
    std::fflush(GetStderrDetail());
    return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
  }
  if (out_h_stride < dest_w) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                             "bilinear resize output h stride %u < dest w %u!\n", out_h_stride, dest_w);
    std::fflush(GetStderrDetail());
    return QXRT_RRI_REPORT(qxrtErrorInvalidResizerParam);
  }
  QxrtRunInstance* ri = nullptr;
  if ((status = ClaimRunInstance(&ri, ri_id)) != qxrtSuccess) return status;
  return QXRT_RRI_REPORT(RRIGenFunccall(records, record_num, ri, static_cast<uint32_t>(ri_id), y, uv, image_h, image_w,
                                        image_stride, nv12, pad_mode, rois, roi_num, dest_w, dest_h, out_h_stride,
                                        out_layout, output, march, interrupt_number, keep_ratio, pad_y, pad_u, pad_v));
}

extern "C" int32_t qxrtBilinearRoiResizeFeatureMap(qxrt_funccall_t** records, uint32_t* record_num, uint64_t feature,
                                                   qxrt_nhwc_t valid, qxrt_nhwc_t aligned, uint32_t in_layout,
                                                   const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w,
                                                   uint32_t dest_h, uint32_t out_layout, uint64_t output, int32_t ri_id,
                                                   uint32_t march, uint32_t interrupt_number, bool keep_ratio) {
  int32_t status = qxrtSuccess;
  if (records == nullptr || record_num == nullptr || rois == nullptr || output == 0 || feature == 0) {
    status = qxrtErrorMemoryOverflow;
  } else if (valid.h == 0 || valid.w == 0 || valid.c != 3 || aligned.h < valid.h || aligned.w < valid.w ||
             aligned.c < valid.c || dest_w == 0 || dest_h == 0) {
    status = qxrtErrorInvalidResizerParam;
  }
  if (roi_num == 0 && record_num != nullptr) *record_num = 0;
  if (status != qxrtSuccess) return Reported(status, __LINE__);
  if (roi_num == 0) return qxrtSuccess;
  if ((status = qxrtInternalSetMarchMayCheck(march, 0)) != qxrtSuccess) return Reported(status, __LINE__);
  QxrtRunInstance* ri = nullptr;
  if ((status = ClaimRunInstance(&ri, ri_id)) != qxrtSuccess) return status;
  return Reported(
      RRFGenFunccall(records, record_num, ri, static_cast<uint32_t>(ri_id), feature, valid, aligned, in_layout, rois,
                     roi_num, dest_w, dest_h, out_layout, output, march, interrupt_number, keep_ratio),
      __LINE__);
}

extern "C" int32_t qxrtBilinearRoiResizeImage(qxrt_funccall_t** records, uint32_t* record_num, uint64_t y, uint64_t uv,
                                              uint32_t image_h, uint32_t image_w, uint32_t image_stride, bool nv12,
                                              uint32_t pad_mode, const qxrt_roi_t* rois, uint32_t roi_num,
                                              uint32_t dest_w, uint32_t dest_h, uint32_t out_layout, uint64_t output,
                                              int32_t ri_id, uint32_t march, uint32_t interrupt_number) {
  return qxrtInternalBilinearRoiResizeImage(records, record_num, y, uv, image_h, image_w, image_stride, nv12, pad_mode,
                                            rois, roi_num, dest_w, dest_h, dest_w, out_layout, output, ri_id, march,
                                            interrupt_number, false, 0, 0, 0);
}

extern "C" int32_t qxrtBilinearRoiResizeImageKeepRatio(qxrt_funccall_t** records, uint32_t* record_num, uint64_t y,
                                                       uint64_t uv, uint32_t image_h, uint32_t image_w,
                                                       uint32_t image_stride, bool nv12, uint32_t pad_mode,
                                                       const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w,
                                                       uint32_t dest_h, uint32_t out_layout, uint64_t output,
                                                       int32_t ri_id, uint32_t march, uint32_t interrupt_number) {
  return qxrtInternalBilinearRoiResizeImage(records, record_num, y, uv, image_h, image_w, image_stride, nv12, pad_mode,
                                            rois, roi_num, dest_w, dest_h, dest_w, out_layout, output, ri_id, march,
                                            interrupt_number, true, 0, 0, 0);
}

extern "C" int32_t qxrtBilinearRoiResizeImageExt(qxrt_funccall_t** records, uint32_t* record_num, uint64_t y,
                                                 uint64_t uv, uint32_t image_h, uint32_t image_w, uint32_t image_stride,
                                                 bool nv12, uint32_t pad_mode, const qxrt_roi_t* rois, uint32_t roi_num,
                                                 uint32_t dest_w, uint32_t dest_h, uint32_t out_layout, uint64_t output,
                                                 int32_t ri_id, uint32_t march, uint32_t interrupt_number,
                                                 bool keep_ratio, uint32_t pad_y, uint32_t pad_u, uint32_t pad_v) {
  if (pad_mode == 0) pad_y = pad_u = pad_v = 0;
  return qxrtInternalBilinearRoiResizeImage(records, record_num, y, uv, image_h, image_w, image_stride, nv12, pad_mode,
                                            rois, roi_num, dest_w, dest_h, dest_w, out_layout, output, ri_id, march,
                                            interrupt_number, keep_ratio, pad_y, pad_u, pad_v);
}

}  // namespace qxdk
