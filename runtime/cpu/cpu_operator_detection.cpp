// The CPU operator of detection post-process segments: the candidate lists of up to five feature
// levels brought into CPU memory, filtered and decoded into boxes level by level, ordered by
// score, suppressed per class and written as one box list per batch element.
//
// The parameter block, in 32-bit words, as the compiler writes it: the level count L; eleven
// scalars (0 the unit shift, 1 the fill value of unused box slots, 2 the IoU numerator over 256
// of the suppression, 3 the most boxes output M, 4 its minimum score gap, 5 the delta-scale
// shift, 6 the default score threshold, 7 and 8 the image height and width, 9 the seed of the
// 16-bit generator, 10 the x-scale shift of the exponential table); fourteen counted lists
// (0 clipping, 1 first anchor, 2 class count K, 3 class offset, 4 and 5 the classes with a
// threshold of their own and those thresholds, 6 and 7 the vertical and horizontal strides,
// 8 the anchor count, which is the number of score groups G per record, 9 and 10 the block
// widths and heights, 11 the exponential table of 256 entries, 12 the anchors, four words each,
// 13 the region of each level, four words (N, H, W, C) of its start); four flags (0 no
// suppression, 1 stable sort, 2 the image size fixed, 3 the special sort). Lists 0 to 3 and 6
// to 10 hold one word per level; the block sizes are the device's and not read here. The image
// size comes from the scalars: a block without the fixed-size flag has none and is refused.
//
// A candidate entry of a level is one record of the accelerator's filter: two int16 scores (not
// read here), the grid row and column as 16-bit values (the filter's tile offsets already added),
// then per score group (one per anchor of the position) its four int8 box deltas, then the K int8
// class scores of each group. The batch loop hands the level stage the four 16-bit words as the
// entry's head, each group's deltas as its four score values and the class scores; entry
// e = g x A + a is record a in group g, whose anchor is the level's first anchor plus g.
#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_feature_view.h"
#include "runtime/cpu/cpu_kernels.h"
#include "runtime/cpu/dpp_batches.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

constexpr uint32_t kMaxLevels = 5;
constexpr uint32_t kScalarCount = 11;
constexpr uint32_t kListCount = 14;
constexpr uint32_t kFlagCount = 4;
constexpr uint32_t kWorkAreaBytes = 8386560;

// Scalars and lists of the parameter block, by position.
enum Scalar : uint32_t {
  kUnitShift = 0,
  kFill = 1,
  kIouNum = 2,
  kMaxBoxes = 3,
  kScoreGap = 4,
  kDeltaShift = 5,
  kThreshold = 6,
  kImageH = 7,
  kImageW = 8,
  kSeed = 9,
  kXShift = 10,
};
enum List : uint32_t {
  kClip = 0,
  kFirstAnchor = 1,
  kClassCount = 2,
  kClassOffset = 3,
  kThresholdClasses = 4,
  kThresholdValues = 5,
  kStrideH = 6,
  kStrideW = 7,
  kAnchorCount = 8,
  kBlockW = 9,
  kBlockH = 10,
  kExpTable = 11,
  kAnchors = 12,
  kRegions = 13,
};

// The parameter block, walked.
struct DppParams {
  uint32_t levels = 0;
  int32_t scalar[kScalarCount] = {};
  const int32_t* list[kListCount] = {};
  uint32_t count[kListCount] = {};
  bool flag[kFlagCount] = {};
  int32_t PerLevel(uint32_t which, uint32_t level) const { return list[which][level]; }
};

// False when the block is not exactly the size of its walk.
bool Walk(const uint8_t* block, uint32_t bytes, DppParams* p) {
  uint64_t at = 0;
  auto next = [&](int32_t* word) {
    if (at + 4 > bytes) return false;
    *word = RdI32(block + at);
    at += 4;
    return true;
  };
  int32_t levels = 0;
  if (!next(&levels)) return false;
  p->levels = static_cast<uint32_t>(levels);
  for (int32_t& s : p->scalar) {
    if (!next(&s)) return false;
  }
  for (uint32_t l = 0; l < kListCount; ++l) {
    int32_t n = 0;
    if (!next(&n) || n < 0 || at + 4ull * static_cast<uint32_t>(n) > bytes) return false;
    p->count[l] = static_cast<uint32_t>(n);
    p->list[l] = reinterpret_cast<const int32_t*>(block + at);
    at += 4ull * static_cast<uint32_t>(n);
  }
  for (bool& f : p->flag) {
    int32_t word = 0;
    if (!next(&word)) return false;
    f = word != 0;
  }
  return at == bytes;
}

// What the candidate collection of one level reads.
struct LevelParams {
  const DppParams* params;
  uint32_t level;
  uint16_t* random;  // the generator's state, shared by the levels
};

// The 16-bit generator of the replacement slots: a Galois shift register (taps 16, 14, 13, 11).
uint16_t NextRandom(uint16_t* state) {
  uint16_t x = *state != 0 ? *state : 1;
  x = static_cast<uint16_t>((x >> 1) ^ (-(x & 1u) & 0xB400u));
  *state = x;
  return x;
}

// The candidate collection of one level: the best class of every entry against its threshold,
// its box decoded from the group's deltas at the entry's position with the group's anchor, kept
// while the store has room and otherwise at a slot the generator picks.
void qxrtInternalDppCollectCandidates(const int32_t* heads, const int32_t* deltas, const int32_t* class_scores,
                                      uint32_t entries, uint32_t classes, const void* level_params,
                                      const int32_t* stage_params, DppCandidates* out) {
  const auto& lp = *static_cast<const LevelParams*>(level_params);
  const DppParams& p = *lp.params;
  const uint32_t l = lp.level;
  const int32_t class_offset = p.PerLevel(kClassOffset, l);
  const uint32_t anchor_count = p.count[kAnchors] / 4;
  // The entries are the level's records once per group.
  const auto groups = static_cast<uint32_t>(p.PerLevel(kAnchorCount, l));
  const uint32_t records = groups > 0 ? entries / groups : 0;
  // The level's region start: its column (W) and row (H) offsets.
  const int32_t offsets[2] = {p.list[kRegions][4 * l + 2], p.list[kRegions][4 * l + 1]};
  const int32_t zero4[4] = {0, 0, 0, 0};
  const int32_t one4[4] = {1, 1, 1, 1};
  DecodeBoxParams decode{
      zero4, one4, p.PerLevel(kStrideH, l), p.PerLevel(kStrideW, l), stage_params[0], stage_params[1], 0, 0, 0};
  auto shifted = [](int32_t s) { return static_cast<int32_t>(1u << (static_cast<uint32_t>(s) & 15)); };
  for (uint32_t e = 0; e < entries; ++e) {
    // The best class: the first of equal scores.
    int32_t F = INT32_MIN, G = -1;
    for (uint32_t c = 0; c < classes; ++c) {
      if (class_scores[uint64_t{classes} * e + c] > F) {
        F = class_scores[uint64_t{classes} * e + c];
        G = static_cast<int32_t>(c);
      }
    }
    // A class with a threshold of its own is held to it; a class listed twice, to its last one.
    bool pass = F >= p.scalar[kThreshold];
    for (uint32_t t = 0; t < p.count[kThresholdClasses] && t < p.count[kThresholdValues]; ++t) {
      if (p.list[kThresholdClasses][t] == G + class_offset) pass = F >= p.list[kThresholdValues][t];
    }
    if (!pass) continue;
    // The group's anchor must be in the table; an entry without one cannot be decoded.
    int32_t delta[4];
    std::copy(deltas + 4 * uint64_t{e}, deltas + 4 * uint64_t{e} + 4, delta);
    const int64_t anchor = int64_t{p.PerLevel(kFirstAnchor, l)} + e / records;
    if (anchor < 0 || anchor >= anchor_count) continue;
    // Words 2 and 3 of the record's head: the grid row and column.
    const int32_t refs[3] = {heads[4 * uint64_t{e} + 2] + offsets[1], heads[4 * uint64_t{e} + 3] + offsets[0],
                             static_cast<int32_t>(anchor)};
    int32_t box[4];
    qxrtInternalDecodeBoxes(&decode, delta, refs, 1, p.list[kAnchors], nullptr, p.list[kExpTable],
                            static_cast<uint8_t>(p.PerLevel(kClip, l) != 0), shifted(p.scalar[kUnitShift]),
                            shifted(p.scalar[kXShift]), shifted(p.scalar[kDeltaShift]), box);
    if (box[2] < box[0] || box[3] < box[1]) continue;
    uint32_t slot = out->count;
    if (out->count < kDppMaxCandidates) {
      ++out->count;
    } else {
      slot = NextRandom(lp.random);
      if (slot >= kDppMaxCandidates) continue;
    }
    std::memcpy(out->boxes + 4 * uint64_t{slot}, box, 16);
    out->scores[slot] = F;
    out->classes[slot] = G + class_offset;
  }
}

void OrderByScore(const int32_t* scores, uint32_t count, uint32_t* order) {
  qxrtInternalSortIndexByScore(scores, static_cast<int32_t>(count), order);
}

// Without the suppression the candidates are output as they were collected, unsorted.
void KeepCollectedOrder(const int32_t*, uint32_t count, uint32_t* order) {
  for (uint32_t c = 0; c < count; ++c) order[c] = c;
}

// The suppression switched off: every candidate kept in order.
int32_t KeepAll(const SuppressBoxParams*, int32_t* boxes, int32_t* scores, int32_t* class_ids, int32_t count, int32_t,
                int32_t, int32_t* out_boxes, int32_t* out_class_ids, int32_t* out_scores, int32_t* out_count,
                uint8_t* keep) {
  const auto n = static_cast<size_t>(count > 0 ? count : 0);
  std::memcpy(out_boxes, boxes, 16 * n);
  std::memcpy(out_scores, scores, 4 * n);
  std::memcpy(out_class_ids, class_ids, 4 * n);
  if (keep != nullptr) std::memset(keep, 1, n);
  *out_count = count;
  return qxrtSuccess;
}

// A buffer of the host allocation hooks, freed however the operator ends.
struct HostBuffer {
  void* data = nullptr;
  HostBuffer() = default;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer() {
    if (data != nullptr) g_qxrt_memory_hook.free_hook(data);
  }
  bool Allocate(uint64_t bytes) {
    data = g_qxrt_memory_hook.malloc_hook(bytes == 0 ? 1 : bytes);
    return data != nullptr;
  }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data);
  }
};

struct Candidates {
  CpuFeatureView view;
  uint32_t entries = 0;
  uint32_t record = 0;  // valid C rounded up to 16
};

// A candidate input: its view holding the header and the entries the header counts.
int32_t BindCandidates(uint32_t ri_id, uint64_t feature, Candidates* c) {
  int32_t status = qxrtInternalPrepareCpuFeatureView(&c->view, ri_id, feature, false);
  if (status != qxrtSuccess) return status;
  uint32_t element = 0;
  status = qxrtGetElementSize(&element, c->view.info.element_type);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const FeatureInfo& f = c->view.info;
  c->record = (f.valid_dims[3] + 15) / 16 * 16;
  if (c->view.size < 16) return QXRT_TRACED(qxrtErrorNumericOverflow);
  if (reinterpret_cast<uintptr_t>(c->view.view) != c->view.device) {
    status = qxrtInternalCopyFromDevice(c->view.view, c->view.device, 4);
    if (status != qxrtSuccess) return status;
  }
  c->entries = Rd32(c->view.view);
  // At most one entry per position, and inside the feature's stored bytes.
  const uint64_t bytes = uint64_t{c->entries} * c->record + 16;
  if (c->entries > uint64_t{f.valid_dims[1]} * f.valid_dims[2] || bytes > c->view.size) {
    return QXRT_TRACED(qxrtErrorNumericOverflow);
  }
  if (reinterpret_cast<uintptr_t>(c->view.view) != c->view.device) {
    status = qxrtInternalCopyFromDevice(c->view.view, c->view.device, static_cast<uint32_t>(bytes));
  }
  return status;
}

int32_t DetectionPostProcess(uint32_t ri_id, const uint8_t* segment) {
  if (Rd32(segment + 8) != 16) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const uint32_t major = segment[13], minor = segment[14];
  if (major > 3 || minor != 0) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  const uint8_t* current = nullptr;
  if (qxrtInternalRiGetCurrentSegment(&current, ri_id) != qxrtSuccess) return QXRT_TRACED(qxrtErrorForDeveloper);
  DppParams p;
  const bool walked = Walk(segment + RdI32(segment + 64), Rd32(segment + 68), &p);
  // More levels than the five slots, or than the segment has inputs: refused before any input.
  if (walked && (p.levels > kMaxLevels || p.levels > Rd32(segment + 48)))
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  Candidates inputs[kMaxLevels];
  const uint32_t levels = walked ? p.levels : 0;
  for (uint32_t i = 0; i < levels; ++i) {
    status = BindCandidates(ri_id, SegmentInputHandle(segment, i), &inputs[i]);
    if (status != qxrtSuccess) return status;
  }
  if (Rd32(segment + 52) != 1) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  CpuFeatureView out;
  status = qxrtInternalPrepareCpuFeatureView(&out, ri_id, SegmentOutputHandle(segment, 0), true);
  if (status != qxrtSuccess) return status;
  const FeatureInfo& o = out.info;
  if (o.element_type != ELEMENT_TYPE_INT16 || o.valid_dims[2] != 4096 || o.valid_dims[3] != 5 ||
      o.aligned_dims[3] != 8) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  if (!walked) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  // The lists the walk names per level, the tables, the regions and the fixed image size must be there.
  const uint32_t batch = levels > 0 ? inputs[0].view.info.valid_dims[0] : 0;
  const int32_t M = p.scalar[kMaxBoxes];
  bool complete = M >= 0 && M < 4096 && p.count[kRegions] >= 4ull * levels && p.count[kExpTable] >= 256 && p.flag[2] &&
                  uint64_t{batch} * (static_cast<uint32_t>(M) + 1) * 16 <= out.size;
  for (uint32_t which : {kClip, kFirstAnchor, kClassCount, kClassOffset, kStrideH, kStrideW, kAnchorCount})
    complete = complete && p.count[which] >= levels;
  for (uint32_t l = 0; complete && l < levels; ++l) {
    const int32_t K = p.PerLevel(kClassCount, l), G = p.PerLevel(kAnchorCount, l);
    // Each record holds its box, G groups of four and G x K class scores.
    complete = K >= 0 && K <= 64 && G >= 0 && G <= 64 &&
               8 + 4ull * G + uint64_t{static_cast<uint32_t>(G)} * K <= inputs[l].record;
  }
  if (!complete) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  // Working memory: the box buffer, the counts, the per-level lists and the work area.
  HostBuffer box_buffer, kept, work;
  HostBuffer level_lists[kMaxLevels][3];
  const uint64_t boxes = uint64_t{batch} * 6 * static_cast<uint32_t>(M);
  bool allocated =
      box_buffer.Allocate(2 * boxes) && kept.Allocate(4ull * (batch == 0 ? 1 : batch)) && work.Allocate(kWorkAreaBytes);
  DppLevel level_records[kMaxLevels] = {};
  LevelParams level_params[kMaxLevels] = {};
  uint32_t groups[kMaxLevels] = {}, classes[kMaxLevels] = {};
  uint16_t random = static_cast<uint16_t>(p.scalar[kSeed]);
  for (uint32_t l = 0; allocated && l < levels; ++l) {
    groups[l] = static_cast<uint32_t>(p.PerLevel(kAnchorCount, l));
    classes[l] = static_cast<uint32_t>(p.PerLevel(kClassCount, l));
    const uint64_t entries = uint64_t{inputs[l].entries} * groups[l];
    allocated = level_lists[l][0].Allocate(16 * entries) && level_lists[l][1].Allocate(16 * entries) &&
                level_lists[l][2].Allocate(4 * entries * classes[l]);
    level_params[l] = {&p, l, &random};
    level_records[l].records = inputs[l].view.view;
    level_records[l].descriptor[2] = inputs[l].entries;
    level_records[l].descriptor[3] = inputs[l].record;
    level_records[l].params = &level_params[l];
    level_records[l].box_buffer = level_lists[l][0].as<int32_t>();
    level_records[l].score_buffer = level_lists[l][1].as<int32_t>();
    level_records[l].class_buffer = level_lists[l][2].as<int32_t>();
  }
  if (!allocated) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    const int32_t written = qxrtInternalWriteBackCpuFeatureView(out);
    return written != qxrtSuccess ? written : qxrtErrorMemoryAllocationFail;
  }
  auto* filled = box_buffer.as<int16_t>();
  std::fill(filled, filled + boxes, static_cast<int16_t>(p.scalar[kFill]));
  DppContext context{};
  context.batch_count = batch;
  context.max_boxes = static_cast<uint32_t>(M);
  context.groups = groups;
  context.classes = classes;
  context.stage_params[0] = p.scalar[kImageH];
  context.stage_params[1] = p.scalar[kImageW];
  context.fixed_params = 1;
  context.element_pairs = nullptr;
  context.suppress = {work.as<int32_t>(), p.scalar[kIouNum], p.scalar[kScoreGap]};
  const DppStages stages{qxrtInternalDppCollectCandidates, p.flag[0] ? KeepCollectedOrder : OrderByScore,
                         p.flag[0] ? KeepAll : qxrtInternalSuppressBoxes};
  status = qxrtInternalDppForwardBatches(context, stages, level_records, levels, filled, kept.as<uint32_t>());
  if (status == qxrtSuccess) {
    status = qxrtInternalDppPackOutput(out.view, kept.as<uint32_t>(), batch, context.max_boxes, filled);
  }
  const int32_t written = qxrtInternalWriteBackCpuFeatureView(out);
  return status != qxrtSuccess ? status : written;
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentDetectionPostProcess(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::DetectionPostProcess(ri_id, segment);
}
