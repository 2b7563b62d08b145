// The CPU operator of RCNN post-process segments: the second stage of a two-stage detector. Every
// proposal gets its best foreground class by softmax and its box refined by that class's deltas and
// clipped to the image; greedy per-class suppression in score order then fills the output slots,
// in the 16-bit box format and as floats.
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_detection_operators.h"
#include "runtime/cpu/cpu_operator_support.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

// The parameter block as the compiler writes it (62 bytes).
struct RcnnParams {
  float delta_mean[4];
  float delta_std[4];
  float nms_threshold;
  float score_threshold;
  int32_t original_img_h;
  int32_t original_img_w;
  uint32_t class_number;
  uint32_t nms_top_n;
  uint32_t input_box_limit;
  uint8_t image_size_fixed;
  uint8_t class_agnostic;
};
constexpr uint32_t kRcnnParamBytes = 62;

// One proposal that passed the score threshold.
struct Candidate {
  float left, top, right, bottom;
  float score;
  uint8_t class_id;
  int32_t proposal;
};

// Higher score first; equal scores by proposal index, lower first.
int32_t ByScore(const void* a, const void* b, void*) {
  const auto* x = static_cast<const Candidate*>(a);
  const auto* y = static_cast<const Candidate*>(b);
  if (x->score > y->score) return -1;
  if (x->score < y->score) return 1;
  return x->proposal < y->proposal ? -1 : x->proposal > y->proposal ? 1 : 0;
}

// clip(v, B): v inside (0, B), B at or above it when B is positive, else 0.
float Clip(float v, float bound) {
  if (v > 0 && v < bound) return v;
  if (v >= bound && bound > 0) return bound;
  return 0;
}

// A float truncated toward zero into 16 bits, as the shared conversion wraps it.
int16_t Fixed16(float v) {
  int16_t out = 0;
  qxrtInternalConvertElement(&out, ELEMENT_TYPE_INT16, &v, ELEMENT_TYPE_FLOAT32);
  return out;
}

// The working arrays, freed however the operator ends.
struct Work {
  void* converted[4] = {};
  Candidate* candidates = nullptr;
  float* areas = nullptr;
  uint8_t* suppressed = nullptr;
  ~Work() {
    for (void* p : converted) {
      if (p != nullptr) g_qxrt_memory_hook.free_hook(p);
    }
    g_qxrt_memory_hook.free_hook(candidates);
    g_qxrt_memory_hook.free_hook(areas);
    g_qxrt_memory_hook.free_hook(suppressed);
  }
};

// The two outputs of the operator, as CPU views.
struct Outputs {
  uint8_t* boxes;   // header and records of 16 bytes
  uint8_t* floats;  // header and records of six floats
  uint32_t slots;

  void WriteEmpty(uint32_t from) const {
    const float empty[6] = {-1, -1, -1, -1, -1, -1};
    for (uint32_t j = from; j <= slots; ++j) {
      std::memset(boxes + 16 * uint64_t{j}, 0xFF, 16);
      std::memcpy(floats + 24 * uint64_t{j}, empty, sizeof empty);
    }
  }
  void WriteHeaders(uint32_t detections) const {
    std::memset(boxes, 0, 16);
    const auto count16 = static_cast<int16_t>(detections * 16);
    std::memcpy(boxes, &count16, 2);
    const float header[6] = {static_cast<float>(detections * 24), 0, 0, 0, 0, 0};
    std::memcpy(floats, header, sizeof header);
  }
  void WriteDetection(uint32_t d, const Candidate& c) const {
    uint8_t* box = boxes + 16 * (uint64_t{d} + 1);
    const int16_t coords[4] = {Fixed16(c.left * 4), Fixed16(c.top * 4), Fixed16(c.right * 4), Fixed16(c.bottom * 4)};
    std::memcpy(box, coords, 8);
    box[8] = static_cast<uint8_t>(Fixed16(c.score * 128));
    box[9] = c.class_id;
    std::memset(box + 10, 0xFF, 6);
    const float values[6] = {c.left, c.top, c.right, c.bottom, c.score, static_cast<float>(c.class_id)};
    std::memcpy(floats + 24 * (uint64_t{d} + 1), values, sizeof values);
  }
};

void WarnNonPositiveImage(int32_t h, int32_t w) {
  char stamp[kQxrtTimeStampSize];
  qxrtInternalFormatTime(stamp);
  FILE* err = GetStderrDetail();
  std::fprintf(err, "%s %d %d [QXRT WARN] (LINE %d in %s from %s) ", stamp, getpid(),
               static_cast<int>(syscall(SYS_gettid)), __LINE__, "qxrtCalculateRCNNPostProcess", QXRT_SOURCE_TAG);
  std::fprintf(err,
               "RCNN POST PROCESS image_size_fixed = false, im_info[0] = %d, im_info[1] = %d, all box coordinates "
               "will goes to zero!\n",
               h, w);
  std::fflush(err);
}

// What the computation reads of the inputs.
struct RcnnInputs {
  const uint8_t* list;   // input 0's view
  uint64_t list_bytes;   // its aligned total byte size
  uint32_t list_stride;  // bytes per box: aligned C x 2
  const float* scores;   // input 1, class_number + 1 per proposal
  const float* deltas;   // input 2, 4 x (class_number + 1) per proposal
  uint32_t rows;         // proposals both score and delta inputs hold
  int32_t image_h, image_w;
};

// Steps 2 to 8: the proposals, their sort and the suppression, into the outputs. 0, or 7 when
// working memory cannot be had (the outputs then hold what was written).
int32_t CalculateRcnn(const RcnnParams& p, const RcnnInputs& in, const Outputs& out, Work& work) {
  const uint32_t classes = p.class_number + 1;
  uint32_t n = Rd32(in.list) >> 4;
  if (n > p.input_box_limit) n = p.input_box_limit;
  std::memset(out.boxes, 0xFF, 16 * uint64_t{out.slots});
  std::memset(out.floats, 0xFF, 24 * uint64_t{out.slots});
  if (n == 0) {
    out.WriteHeaders(0);
    out.WriteEmpty(1);
    return qxrtSuccess;
  }
  work.candidates = static_cast<Candidate*>(g_qxrt_memory_hook.malloc_hook(sizeof(Candidate) * uint64_t{n}));
  if (work.candidates == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  const float bound_x = static_cast<float>(in.image_w - 1);
  const float bound_y = static_cast<float>(in.image_h - 1);
  uint32_t count = 0;
  for (uint32_t k = 0; k < n; ++k) {
    // The list ends where the inputs do, as it ends at a box of four negative coordinates.
    if (k >= in.rows || 16 + uint64_t{k} * in.list_stride + 8 > in.list_bytes) break;
    int16_t box[4];
    std::memcpy(box, in.list + 16 + uint64_t{k} * in.list_stride, 8);
    if (box[0] < 0 && box[1] < 0 && box[2] < 0 && box[3] < 0) break;
    const float* s = in.scores + uint64_t{k} * classes;
    float m = s[0];
    for (uint32_t j = 1; j < classes; ++j) m = s[j] > m ? s[j] : m;
    float e_first = expf(s[1] - m);
    float sum = e_first + expf(s[0] - m);
    float best = e_first;
    uint32_t best_class = 1;
    for (uint32_t j = 2; j < classes; ++j) {
      const float e = expf(s[j] - m);
      sum += e;
      if (e > best) {
        best = e;
        best_class = j;
      }
    }
    const float score = best / sum;
    if (score < p.score_threshold) continue;
    const float l = static_cast<float>(box[0]) / 4;
    const float t = static_cast<float>(box[1]) / 4;
    const float r = static_cast<float>(box[2]) / 4;
    const float b = static_cast<float>(box[3]) / 4;
    if (r < l || b < t) {
      // An inverted proposal ends the scan; what was found so far goes on.
      QXRT_REPORT_ERROR(qxrtErrorInvalidRoi);
      break;
    }
    const float w = r - l + 1;
    const float h = b - t + 1;
    const float cx = l + 0.5f * (w - 1);
    const float cy = t + 0.5f * (h - 1);
    const float* d = in.deltas + uint64_t{k} * 4 * classes + (p.class_agnostic == 1 ? 0 : 4 * best_class);
    const float px = (d[0] * p.delta_std[0] + p.delta_mean[0]) * w + cx;
    const float py = (d[1] * p.delta_std[1] + p.delta_mean[1]) * h + cy;
    const float hw = (w * expf(d[2] * p.delta_std[2] + p.delta_mean[2]) - 1) * 0.5f;
    const float hh = (h * expf(d[3] * p.delta_std[3] + p.delta_mean[3]) - 1) * 0.5f;
    Candidate& c = work.candidates[count++];
    c.left = Clip(px - hw, bound_x);
    c.top = Clip(py - hh, bound_y);
    c.right = Clip(px + hw, bound_x);
    c.bottom = Clip(py + hh, bound_y);
    c.score = score;
    c.class_id = static_cast<uint8_t>(best_class);
    c.proposal = static_cast<int32_t>(k);
  }
  qxrtInternalSortRecords(work.candidates, count, sizeof(Candidate), ByScore, nullptr);
  work.areas = static_cast<float*>(g_qxrt_memory_hook.malloc_hook(sizeof(float) * (count != 0 ? count : 1)));
  work.suppressed = static_cast<uint8_t*>(g_qxrt_memory_hook.calloc_hook(count != 0 ? count : 1, 1));
  if (work.areas == nullptr || work.suppressed == nullptr) {
    out.WriteHeaders(0);
    out.WriteEmpty(1);
    return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  }
  const Candidate* c = work.candidates;
  for (uint32_t i = 0; i < count; ++i) work.areas[i] = (c[i].right - c[i].left + 1) * (c[i].bottom - c[i].top + 1);
  uint32_t written = 0;
  for (uint32_t i = 0; i < count && written < out.slots; ++i) {
    if (work.suppressed[i] != 0) continue;
    out.WriteDetection(written++, c[i]);
    for (uint32_t j = i + 1; j < count; ++j) {
      if (work.suppressed[j] != 0 || c[j].class_id != c[i].class_id) continue;
      const float iw = fmaxf(0, fminf(c[i].right, c[j].right) - fmaxf(c[i].left, c[j].left) + 1);
      const float ih = fmaxf(0, fminf(c[i].bottom, c[j].bottom) - fmaxf(c[i].top, c[j].top) + 1);
      const float inter = iw * ih;
      const float iou = inter / (work.areas[i] + work.areas[j] - inter);
      if (iou > p.nms_threshold) work.suppressed[j] = 1;
    }
  }
  out.WriteHeaders(written);
  out.WriteEmpty(written + 1);
  return qxrtSuccess;
}

int32_t RcnnPostProcess(uint32_t ri_id, const uint8_t* segment) {
  const uint32_t input_count = Rd32(segment + 48);
  const uint32_t output_count = Rd32(segment + 52);
  RcnnParams p{};
  const bool params_fit = Rd32(segment + 68) >= kRcnnParamBytes;
  if (params_fit) std::memcpy(&p, segment + RdI32(segment + 64), kRcnnParamBytes);
  // Counts the fetch arrays cannot hold, or a parameter block too short to say which count is
  // right, are refused before anything is fetched.
  if (input_count > 4 || output_count != 2 || !params_fit) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const void* in_infos[4] = {};
  void* in_views[4] = {};
  Work work;
  const void* out_infos[2] = {};
  void* out_views[2] = {};
  uint64_t out_device[2] = {};
  uint32_t out_sizes[2] = {};
  const uint32_t kinds[4] = {5, 4, 4, 5};
  const uint8_t flags[4] = {1, 0, 0, 1};
  const int32_t in_status = qxrtInternalBindCpuSegmentInputs(in_infos, work.converted, in_views, ri_id, kinds, flags);
  const int32_t out_status = qxrtInternalBindCpuSegmentOutputs(out_infos, out_device, out_views, out_sizes, ri_id);
  if (input_count != (p.image_size_fixed == 1 ? 3u : 4u)) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  if (in_status != qxrtSuccess) return in_status;
  if (out_status != qxrtSuccess) return out_status;
  FeatureInfo info[4] = {};
  for (uint32_t i = 0; i < input_count; ++i) std::memcpy(&info[i], in_infos[i], sizeof(FeatureInfo));
  FeatureInfo boxes_info, floats_info;
  std::memcpy(&boxes_info, out_infos[0], sizeof boxes_info);
  std::memcpy(&floats_info, out_infos[1], sizeof floats_info);
  if (boxes_info.element_type != ELEMENT_TYPE_INT16 || floats_info.element_type != ELEMENT_TYPE_FLOAT32) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // Outputs that cannot hold a header and every slot would be written past their ends.
  const uint64_t box_bytes = (uint64_t{p.nms_top_n} + 1) * 16;
  const uint64_t float_bytes = (uint64_t{p.nms_top_n} + 1) * 24;
  if (box_bytes > out_sizes[0] || float_bytes > out_sizes[1]) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const Outputs out{static_cast<uint8_t*>(out_views[0]), static_cast<uint8_t*>(out_views[1]), p.nms_top_n};
  std::memset(out.boxes, 0xFF, out_sizes[0]);

  RcnnInputs in{};
  int32_t status = qxrtSuccess;
  auto check = [&status](bool ok, int32_t failure) {
    if (status == qxrtSuccess && !ok) status = failure;
  };
  if (p.image_size_fixed == 1) {
    check(p.original_img_w != 0 && p.original_img_h != 0, qxrtErrorIllegalCPUOperator);
    in.image_h = p.original_img_h;
    in.image_w = p.original_img_w;
  } else {
    uint32_t im_info_bytes = 0;
    qxrtGetFeatureAlignedTotalByteSize(&im_info_bytes, Rd64(segment + RdI32(segment + 40) + 8 * 3));
    check(in_views[3] != nullptr && im_info_bytes >= 8, qxrtErrorIllegalCPUOperator);
    if (status == qxrtSuccess) {
      const auto* im_info = static_cast<const uint8_t*>(in_views[3]);
      in.image_h = RdI32(im_info);
      in.image_w = RdI32(im_info + 4);
      if (in.image_h <= 0 || in.image_w <= 0) WarnNonPositiveImage(in.image_h, in.image_w);
    }
  }
  const uint32_t classes = p.class_number + 1;
  check(info[1].valid_dims[3] == classes && info[1].valid_dims[1] == 1 && info[1].valid_dims[2] == 1,
        qxrtErrorIllegalCPUOperator);
  check(uint64_t{info[2].valid_dims[3]} == 4 * uint64_t{classes} && info[2].valid_dims[1] == 1 &&
            info[2].valid_dims[2] == 1,
        qxrtErrorIllegalCPUOperator);
  check(info[0].element_type == ELEMENT_TYPE_INT16, qxrtErrorFunctionNotImplemented);
  // Class 1 is always read: a model without a foreground class has nothing to detect.
  check(p.class_number >= 1 && p.class_number <= 255, qxrtErrorIllegalCPUOperator);
  if (status != qxrtSuccess) {
    QXRT_TRACED(status);
  } else {
    uint32_t list_bytes = 0;
    qxrtGetFeatureAlignedTotalByteSize(&list_bytes, Rd64(segment + RdI32(segment + 40)));
    in.list = static_cast<const uint8_t*>(in_views[0]);
    in.list_bytes = list_bytes;
    in.list_stride = info[0].aligned_dims[3] * 2;
    in.scores = static_cast<const float*>(work.converted[1]);
    in.deltas = static_cast<const float*>(work.converted[2]);
    in.rows = info[1].valid_dims[0] < info[2].valid_dims[0] ? info[1].valid_dims[0] : info[2].valid_dims[0];
    status = in.list_bytes >= 4 ? CalculateRcnn(p, in, out, work) : QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  for (uint32_t j = 0; j < p.nms_top_n; ++j) {
    int16_t c[4];
    std::memcpy(c, out.boxes + 16 * (uint64_t{j} + 1), 8);
    qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, "qxrtRunCpuSegmentRCNNPostProcess", QXRT_SOURCE_TAG,
                   "rpp_out[%u]: l%d, t%d, r%d, b%d\n", j, c[0], c[1], c[2], c[3]);
  }
  const int32_t boxes_back = qxrtInternalCopyToDevice(out_device[0], out.boxes, static_cast<uint32_t>(box_bytes));
  const int32_t floats_back = qxrtInternalCopyToDevice(out_device[1], out.floats, static_cast<uint32_t>(float_bytes));
  if (status == qxrtSuccess) status = boxes_back != qxrtSuccess ? boxes_back : floats_back;
  return status;
}

}  // namespace
}  // namespace qxdk

int32_t qxrtRunCpuSegmentRCNNPostProcess(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::RcnnPostProcess(ri_id, segment);
}
