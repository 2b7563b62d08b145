// The CPU operator of DPP stable-sort segments: every batch of the detection unit's box list is
// sorted again by score and, within equal scores, by where each box came from (read from the
// reference list the unit produced for the same boxes), then suppressed per class with integer
// arithmetic, so that boxes of equal score come out in a fixed order.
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

int32_t TracedThreeLines(int32_t status) {
  if (status != qxrtSuccess) QXRT_REPORT_ERROR_TRACE(status);
  return status;
}

// What the operator reads of its parameter block.
struct SortParams {
  int32_t iou_threshold_x256;
  int32_t score_gap;
  int32_t branch_num;
  uint32_t branches;  // branch_num, or 0 when negative
  uint8_t row_shift[256];
  uint8_t column_shift[256];
  bool plain_key;
};

// The host memory of one call, freed however it ends.
struct Work {
  uint32_t* counts = nullptr;
  int64_t* keys = nullptr;
  int16_t* records = nullptr;
  uint8_t* suppressed = nullptr;
  int64_t* areas = nullptr;
  ~Work() {
    g_qxrt_memory_hook.free_hook(counts);
    g_qxrt_memory_hook.free_hook(keys);
    g_qxrt_memory_hook.free_hook(records);
    g_qxrt_memory_hook.free_hook(suppressed);
    g_qxrt_memory_hook.free_hook(areas);
  }
};

// Reads the block; 24 for the branch count or a shift above 31.
int32_t ReadParams(const uint8_t* block, uint32_t size, SortParams* p) {
  if (size < 12) return qxrtErrorIllegalCPUOperator;
  p->iou_threshold_x256 = RdI32(block);
  p->score_gap = RdI32(block + 4);
  p->branch_num = RdI32(block + 8);
  if (p->branch_num == 0 || p->branch_num > 256) return qxrtErrorIllegalCPUOperator;
  p->branches = p->branch_num < 0 ? 0 : static_cast<uint32_t>(p->branch_num);
  bool all_coarse = true;
  for (uint32_t j = 0; j < p->branches; ++j) {
    // A shift pair past the block counts as 0, 0.
    const bool inside = 12 + 2 * j + 2 <= size;
    p->row_shift[j] = inside ? block[12 + 2 * j] : 0;
    p->column_shift[j] = inside ? block[13 + 2 * j] : 0;
    if (p->row_shift[j] > 31 || p->column_shift[j] > 31) return qxrtErrorIllegalCPUOperator;
    if (p->row_shift[j] < 17 || p->column_shift[j] < 17) all_coarse = false;
  }
  // The word after the shifts, whose pairs are padded to a multiple of four bytes.
  const uint32_t padded = (2 * p->branches + 3) / 4 * 4;
  const uint32_t at = 4 * (12 + padded);
  const int32_t plain = at + 4 <= size ? RdI32(block + at) : 0;
  p->plain_key = plain != 0 || all_coarse;
  return qxrtSuccess;
}

uint16_t U16(int32_t v) { return static_cast<uint16_t>(v); }

// The key of a box from its reference box: 0 or 24 for a branch id the block does not know.
int32_t BuildKey(const SortParams& p, const int16_t* ref, int64_t* key) {
  const int32_t l = ref[0], t = ref[1], r = ref[2], b = ref[3];
  const int32_t half_w = (r - l) / 2;
  const int32_t half_h = (b - t) / 2;
  const int32_t cx = l + half_w;
  const int32_t cy = t + half_h;
  uint64_t k = 0;
  if (p.plain_key) {
    k = uint64_t{U16(cx)} | uint64_t{U16(cy)} << 16 | uint64_t{U16(half_h)} << 32 | uint64_t{U16(half_w)} << 48;
  } else {
    const auto branch = static_cast<int8_t>(half_w & 0xFF);
    if (branch < 0 || branch >= p.branch_num) {
      qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtCalculateDppStableSort", QXRT_SOURCE_TAG,
                               "Invalid ref dpp data for dpp stable sort. branch_id in ref data is %d, max is %d\n",
                               branch, p.branch_num - 1);
      return qxrtErrorIllegalCPUOperator;
    }
    const uint8_t column = static_cast<uint8_t>(U16(cx) >> p.column_shift[branch]);
    const uint8_t row = static_cast<uint8_t>(U16(cy) >> p.row_shift[branch]);
    k = uint64_t{U16(cx)} | uint64_t{U16(cy)} << 16 | uint64_t{static_cast<uint8_t>(half_h)} << 32 |
        uint64_t{column} << 40 | uint64_t{row} << 48 | uint64_t{static_cast<uint8_t>(branch)} << 56;
  }
  *key = static_cast<int64_t>(k);
  return qxrtSuccess;
}

// The comparison of two boxes of the work buffer: element 5 holds each box's position, which
// indexes the keys.
struct SortContext {
  const int64_t* keys;
};

int32_t ByScoreThenKey(const void* a, const void* b, void* user) {
  const auto* x = static_cast<const int16_t*>(a);
  const auto* y = static_cast<const int16_t*>(b);
  const auto sx = static_cast<uint8_t>(x[4] & 0xFF);
  const auto sy = static_cast<uint8_t>(y[4] & 0xFF);
  if (sx == sy) {
    const int64_t* keys = static_cast<const SortContext*>(user)->keys;
    const int64_t kx = keys[static_cast<uint16_t>(x[5])];
    const int64_t ky = keys[static_cast<uint16_t>(y[5])];
    return kx < ky ? -1 : kx > ky ? 1 : 0;
  }
  // As a signed byte, so that scores of -64 to 63 put the higher first.
  return static_cast<int8_t>(static_cast<uint8_t>(sy - sx));
}

// The suppression of one sorted batch into its output batch: the number kept, or a failure.
int32_t Suppress(const SortParams& p, const int16_t* sorted, uint32_t width, uint32_t c, int16_t* out,
                 uint32_t* kept_count, Work& work) {
  const auto count_bytes = static_cast<uint16_t>(sorted[0]);
  if (count_bytes % 16 != 0 || count_bytes / 16 + 1u > width) return TracedThreeLines(qxrtErrorIllegalCPUOperator);
  const uint32_t count = count_bytes / 16;
  std::memcpy(out, sorted, c * sizeof(int16_t));
  *kept_count = 0;
  if (count == 0) return qxrtSuccess;
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t* box = sorted + (i + 1) * c;
    if (box[2] < box[0] || box[3] < box[1]) return TracedThreeLines(qxrtErrorIllegalCPUOperator);
    work.areas[i] = int64_t{box[2] - box[0] + 4} * (box[3] - box[1] + 4);
    work.suppressed[i] = 0;
  }
  int32_t prev = INT32_MAX;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (work.suppressed[i] != 0) continue;
    const int16_t* a = sorted + (i + 1) * c;
    std::memcpy(out + (kept + 1) * c, a, c * sizeof(int16_t));
    ++kept;
    const int32_t si = static_cast<int8_t>(a[4] & 0xFF);
    if (si > prev) return TracedThreeLines(qxrtErrorIllegalCPUOperator);
    prev = si;
    for (uint32_t j = i + 1; j < count; ++j) {
      const int16_t* o = sorted + (j + 1) * c;
      if (work.suppressed[j] != 0 || ((a[4] >> 8) & 0xFF) != ((o[4] >> 8) & 0xFF)) continue;
      const int32_t sj = static_cast<int8_t>(o[4] & 0xFF);
      if (si - sj < p.score_gap) continue;
      const int32_t mx1 = a[0] > o[0] ? a[0] : o[0];
      const int32_t my1 = a[1] > o[1] ? a[1] : o[1];
      const int32_t mx2 = a[2] < o[2] ? a[2] : o[2];
      const int32_t my2 = a[3] < o[3] ? a[3] : o[3];
      if (mx1 > mx2 || my1 > my2) continue;
      const int64_t inter = int64_t{mx2 - mx1 + 4} * (my2 - my1 + 4);
      // 128 bits: a threshold near 2^31 times a union near 2^33 does not fit 64.
      const __int128 lhs = static_cast<__int128>(inter) * 256;
      const __int128 rhs = static_cast<__int128>(p.iou_threshold_x256) * (work.areas[i] + work.areas[j] - inter);
      if (lhs >= rhs) work.suppressed[j] = 1;
    }
  }
  *kept_count = kept;
  const auto header = static_cast<int16_t>(kept * 16);
  out[0] = header;
  return qxrtSuccess;
}

uint32_t FeatureBytes(const uint8_t* segment, int32_t list_offset_field, uint32_t i) {
  uint32_t bytes = 0;
  qxrtGetFeatureAlignedTotalByteSize(&bytes, Rd64(segment + RdI32(segment + list_offset_field) + 8 * i));
  return bytes;
}

int32_t DppStableSort(uint32_t ri_id, const uint8_t* segment) {
  CpuSegmentFeatures bound;
  const int32_t bind_status = BindCpuSegmentFeatures(ri_id, segment, 2, 1, &bound);
  if (bind_status != qxrtSuccess) return bind_status;
  FeatureInfo list, ref, out;
  std::memcpy(&list, bound.in_infos[0], sizeof list);
  std::memcpy(&ref, bound.in_infos[1], sizeof ref);
  std::memcpy(&out, bound.out_infos[0], sizeof out);
  if (list.element_type != ELEMENT_TYPE_INT16 || ref.element_type != ELEMENT_TYPE_INT16) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  SortParams p{};
  int32_t status = ReadParams(segment + RdI32(segment + 64), Rd32(segment + 68), &p);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint32_t width = list.aligned_dims[2];
  const uint32_t c = list.aligned_dims[3];
  const uint32_t batches = list.valid_dims[0];
  if (list.aligned_dims[1] != 1 || ref.aligned_dims[1] != 1 || out.aligned_dims[1] != 1 ||
      ref.aligned_dims[2] != width || out.aligned_dims[2] != width || ref.valid_dims[0] != batches ||
      out.valid_dims[0] != batches || ref.aligned_dims[3] != c || out.aligned_dims[3] != c || width == 0 ||
      batches == 0 || c < 6) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // Every batch must lie inside the three features' stored bytes.
  const uint64_t batch_bytes = uint64_t{width} * c * 2;
  if (batch_bytes * batches > FeatureBytes(segment, 40, 0) || batch_bytes * batches > FeatureBytes(segment, 40, 1) ||
      batch_bytes * batches > bound.out_sizes[0]) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // The counts are kept per aligned batch: valid batches beyond them would be counted past it.
  if (list.aligned_dims[0] == 0 || batches > list.aligned_dims[0]) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  Work work;
  work.counts = static_cast<uint32_t*>(g_qxrt_memory_hook.malloc_hook(sizeof(uint32_t) * list.aligned_dims[0]));
  if (work.counts == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  // Per-box memory for the largest batch the width allows: W - 1 boxes.
  const uint32_t most = width - 1;
  work.keys = static_cast<int64_t*>(g_qxrt_memory_hook.malloc_hook(sizeof(int64_t) * (most != 0 ? most : 1)));
  work.records = static_cast<int16_t*>(g_qxrt_memory_hook.malloc_hook(batch_bytes));
  work.suppressed = static_cast<uint8_t*>(g_qxrt_memory_hook.malloc_hook(most != 0 ? most : 1));
  work.areas = static_cast<int64_t*>(g_qxrt_memory_hook.malloc_hook(sizeof(int64_t) * (most != 0 ? most : 1)));
  if (work.keys == nullptr || work.records == nullptr || work.suppressed == nullptr || work.areas == nullptr) {
    return TracedThreeLines(qxrtErrorMemoryAllocationFail);
  }
  const auto* boxes = static_cast<const int16_t*>(bound.in_views[0]);
  const auto* refs = static_cast<const int16_t*>(bound.in_views[1]);
  auto* output = static_cast<int16_t*>(bound.out_views[0]);
  const uint64_t batch_elements = uint64_t{width} * c;
  for (uint32_t b = 0; b < batches; ++b) {
    const int16_t* box_batch = boxes + b * batch_elements;
    const int16_t* ref_batch = refs + b * batch_elements;
    int16_t* out_batch = output + b * batch_elements;
    const auto o = static_cast<uint16_t>(box_batch[0]);
    const auto r = static_cast<uint16_t>(ref_batch[0]);
    if (o % 16 != 0 || r % 16 != 0 || r < o || width < o / 16 + 1u) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
    const uint32_t count = o / 16;
    work.counts[b] = count;
    std::memcpy(out_batch, box_batch, c * sizeof(int16_t));
    if (count == 0) {
      work.counts[b] = 0;
      continue;
    }
    for (uint32_t k = 0; k < count; ++k) {
      status = BuildKey(p, ref_batch + (k + 1) * c, &work.keys[k]);
      if (status != qxrtSuccess) return TracedThreeLines(status);
    }
    std::memcpy(work.records, box_batch, (count + 1) * c * sizeof(int16_t));
    for (uint32_t k = 0; k < count; ++k) work.records[(k + 1) * c + 5] = static_cast<int16_t>(k);
    SortContext context{work.keys};
    qxrtInternalSortRecords(work.records + c, count, c * sizeof(int16_t), ByScoreThenKey, &context);
    status = Suppress(p, work.records, width, c, out_batch, &work.counts[b], work);
    if (status != qxrtSuccess) return status;
  }
  int32_t result = qxrtSuccess;
  for (uint32_t b = 0; b < batches; ++b) {
    qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, "qxrtRunCpuSegmentDppStableSort", QXRT_SOURCE_TAG,
                   "dpp stable sort batch %u (valid boxes: %u)\n", b, work.counts[b]);
    const uint64_t at = b * batch_bytes;
    const int32_t back = qxrtInternalCopyToDevice(
        bound.out_device[0] + at, static_cast<uint8_t*>(bound.out_views[0]) + at, (work.counts[b] + 1) * c * 2);
    if (back != qxrtSuccess && result == qxrtSuccess) result = back;
  }
  return result;
}

}  // namespace
}  // namespace qxdk

int32_t qxrtRunCpuSegmentDppStableSort(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::DppStableSort(ri_id, segment);
}
