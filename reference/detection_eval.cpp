// The evaluators of the detection kinds: the detection post-process, which decodes the anchors of
// one or more feature levels in integer arithmetic, keeps the boxes whose best class score passes
// its threshold, sorts them by score and suppresses the overlapping boxes of one class; and the
// R-CNN post-process, which picks each proposal's best class, refines its box by the class's
// deltas, clips it to the image and suppresses the overlapping boxes of one class in score order;
// and the filter, which keeps the positions of a map whose best score passes a threshold.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "march/interface/lowering_march_facts.h"
#include "qxir/detection_layers.h"
#include "reference/evaluator.h"
#include "reference/values.h"
#include "runtime/cpu/cpu_operator_support.h"

namespace qxdk::reference {

namespace {

struct Candidate {
  float left, top, right, bottom, score;
  std::uint32_t cls;
};

// v within (0, bound), else bound when v reaches it and the bound is positive, else 0.
float Clip(float v, float bound) {
  if (v > 0.0f && v < bound) return v;
  if (v >= bound && bound > 0.0f) return bound;
  return 0.0f;
}

// The unit's candidate list holds at most this many boxes; a box beyond them replaces the one the
// overflow register picks, or is dropped.
constexpr std::size_t kDppCandidates = 4095;
// Coordinates carry two fraction bits: a pixel is 4 units.
constexpr std::int64_t kUnit = 4;
// The rows and columns of a block of the first generation's walk over a branch given no blocks.
constexpr std::size_t kUnitBlock = 64;

struct DppBox {
  std::int32_t xmin, ymin, xmax, ymax, score, cls;
};

// A box's corners in quarter pixels, its last row and column included.
struct DppCorners {
  std::int64_t left, top, right, bottom;
  std::int64_t Area() const { return (right - left + kUnit) * (bottom - top + kUnit); }
};

// Whether two boxes of areas `area_a` and `area_b` overlap by at least nms_threshold / 256 of
// their union, as the unit and the CPU step both suppress.
bool OverlapReaches(const DppCorners& a, std::int64_t area_a, const DppCorners& b, std::int64_t area_b,
                    std::int64_t nms_threshold) {
  const std::int64_t left = std::max(a.left, b.left), top = std::max(a.top, b.top);
  const std::int64_t right = std::min(a.right, b.right), bottom = std::min(a.bottom, b.bottom);
  if (left > right || top > bottom) return false;
  const std::int64_t inter = (right - left + kUnit) * (bottom - top + kUnit);
  return inter * 256 >= (area_a + area_b - inter) * nms_threshold;
}

// The low 32 bits of `v` as a signed value: the unit's 32-bit sums and products.
std::int32_t Low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// One level's decoding: the centre exponent p, the exponent-table shift s, the level's strides and
// clip flag, and the image it clips to.
struct DppDecoding {
  int p = 0, s = 0;
  std::int64_t stride_h = 0, stride_w = 0;
  bool clip = false;
  std::int64_t image_h = 0, image_w = 0;
  const std::vector<std::int32_t>* exp = nullptr;
};

// The box of the anchor (height, width, centre-row and centre-column offsets in quarter pixels) at
// feature row `row` and column `col`, moved by the deltas (column and row offsets, width and height
// exponents).
DppBox DecodeDppBox(const DppDecoding& d, const std::array<std::int32_t, 4>& anchor, const std::int64_t delta[4],
                    std::int64_t row, std::int64_t col) {
  const std::int64_t ah = anchor[0], aw = anchor[1];
  const std::int32_t yc = Low32(anchor[2] + d.stride_h * kUnit * row);
  const std::int32_t xc = Low32(anchor[3] + d.stride_w * kUnit * col);
  const std::int64_t centre = std::int64_t{1} << d.p;
  const std::int64_t x = (static_cast<std::int64_t>(Low32(delta[0] * aw + centre * xc)) << d.s) >> d.p;
  const std::int64_t y = (static_cast<std::int64_t>(Low32(delta[1] * ah + centre * yc)) << d.s) >> d.p;
  const std::int64_t unit = kUnit << d.s;
  const std::int64_t half_w = (static_cast<std::int64_t>(Low32((*d.exp)[delta[2] + 128] * aw)) - unit) >> 1;
  const std::int64_t half_h = (static_cast<std::int64_t>(Low32((*d.exp)[delta[3] + 128] * ah)) - unit) >> 1;
  std::int64_t box[4] = {(x - half_w) >> d.s, (y - half_h) >> d.s, (x + half_w) >> d.s, (y + half_h) >> d.s};
  for (std::size_t i = 0; i < 4; ++i) {
    std::int64_t v = Low32(box[i]);
    if (d.clip) {
      v = std::max<std::int64_t>(std::min(v, ((i % 2 == 0 ? d.image_w : d.image_h) - 1) * kUnit), 0);
    } else {
      v = std::clamp<std::int64_t>(v, -8192 * kUnit, 8191 * kUnit);
    }
    box[i] = v;
  }
  return {Low32(box[0]), Low32(box[1]), Low32(box[2]), Low32(box[3]), 0, 0};
}

// One step of the overflow register, a 16-bit Fibonacci register.
std::uint32_t StepDppRegister(std::uint32_t r) {
  return (((r ^ (r >> 2) ^ (r >> 3) ^ (r >> 5)) & 1u) << 15) | (r >> 1);
}

// The candidates by descending score as the unit's bucket sort orders them: its in-place
// permutation over the score buckets, which places equal scores in the order its cycles reach
// them. order[i] is the candidate at sorted position i.
std::vector<std::size_t> DppBucketOrder(const std::vector<DppBox>& boxes) {
  constexpr int kEmpty = -1;
  const std::size_t m = boxes.size();
  std::vector<int> slot(m);
  std::array<std::size_t, 256> count{}, start{}, filled{};
  for (std::size_t i = 0; i < m; ++i) {
    slot[i] = boxes[i].score + 128;
    ++count[static_cast<std::size_t>(slot[i])];
  }
  for (std::size_t k = 255, above = 0; k < 256; --k) {
    start[k] = above;
    above += count[k];
  }
  std::vector<std::size_t> order(m, 0);
  std::size_t placed = 0;
  while (placed < m) {
    std::size_t k = 255;
    while (filled[k] >= count[k]) --k;
    std::size_t src = start[k] + filled[k];
    int cur = slot[src];
    slot[src] = kEmpty;
    for (;;) {
      const auto key = static_cast<std::size_t>(cur);
      const std::size_t dest = start[key] + filled[key]++;
      order[dest] = src;
      ++placed;
      const int replaced = slot[dest];
      slot[dest] = cur;
      if (dest == src || replaced == kEmpty || placed == m) break;
      cur = replaced;
      src = dest;
    }
  }
  return order;
}

// The candidates sorted by descending score (stably, or as the unit's bucket sort orders them),
// then suppressed greedily within each class: a later box whose overlap with a kept one reaches
// nms_threshold / 256 goes, when its score is at least nms_margin below the kept one's.
std::vector<DppBox> SortAndSuppress(const std::vector<DppBox>& candidates, bool stable, std::int64_t nms_threshold,
                                    std::int64_t nms_margin) {
  std::vector<std::size_t> order(candidates.size());
  if (stable) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&candidates](std::size_t x, std::size_t y) { return candidates[x].score > candidates[y].score; });
  } else {
    order = DppBucketOrder(candidates);
  }
  std::vector<DppBox> sorted(candidates.size());
  std::vector<DppCorners> corners(candidates.size());
  std::vector<std::int64_t> area(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const DppBox& box = sorted[i] = candidates[order[i]];
    corners[i] = {box.xmin, box.ymin, box.xmax, box.ymax};
    area[i] = corners[i].Area();
  }
  std::vector<DppBox> kept;
  std::vector<bool> suppressed(sorted.size(), false);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (suppressed[i]) continue;
    const DppBox& box = sorted[i];
    kept.push_back(box);
    for (std::size_t j = i + 1; j < sorted.size(); ++j) {
      const DppBox& other = sorted[j];
      if (suppressed[j] || other.cls != box.cls) continue;
      if (OverlapReaches(corners[i], area[i], corners[j], area[j], nms_threshold) &&
          std::int64_t{box.score} - other.score >= nms_margin) {
        suppressed[j] = true;
      }
    }
  }
  return kept;
}

// The first generation's unit has no stable sort: the compile runs it twice, on the layer's maps
// with nothing suppressed (an overlap and a score margin of 255) and as a run whose box deltas
// are zero, whose exp table is all ones at the shift 0 and whose anchor k of branch i is (4 + 2k,
// 4 + 2i, 0, 0), so that each of its boxes tells where it came from; then a CPU step sorts the
// first run's boxes again by score and, among equal scores, by the origin of the second run's box
// of the same rank, and suppresses them with the layer's overlap and margin. The ranks agree only
// while the first run keeps every box the second keeps: a box the unit drops as inverted (one
// narrower than a pixel, which the second run's boxes never are) gives the boxes after it the
// origins of others. This is what the march computes, so it is what a first-generation road is
// compared with.
struct CpuStableSort {
  std::int64_t nms_threshold = 0;
  std::int64_t nms_margin = 0;
  // Per branch, the shifts that take a box centre's row and column to its block of the unit's
  // walk (31: the branch is one block high or wide).
  std::vector<int> row_shift, column_shift;
  bool plain_key = false;
};

// The CPU step's key of a box, from the second run's box of its rank.
std::int64_t StableSortKey(const LayerValues& values, const CpuStableSort& sort, const DppBox& origin) {
  const std::int32_t half_w = (origin.xmax - origin.xmin) / 2;
  const std::int32_t half_h = (origin.ymax - origin.ymin) / 2;
  const auto cx = static_cast<std::uint16_t>(origin.xmin + half_w);
  const auto cy = static_cast<std::uint16_t>(origin.ymin + half_h);
  std::uint64_t key = 0;
  if (sort.plain_key) {
    key = std::uint64_t{cx} | std::uint64_t{cy} << 16 | std::uint64_t{static_cast<std::uint16_t>(half_h)} << 32 |
          std::uint64_t{static_cast<std::uint16_t>(half_w)} << 48;
  } else {
    const auto branch = static_cast<std::int8_t>(half_w & 0xFF);
    if (branch < 0 || static_cast<std::size_t>(branch) >= sort.row_shift.size()) {
      values.Fail("the stable sort's reference box of branch " + std::to_string(branch) + " names no branch");
    }
    const auto b = static_cast<std::size_t>(branch);
    key = std::uint64_t{cx} | std::uint64_t{cy} << 16 | std::uint64_t{static_cast<std::uint8_t>(half_h)} << 32 |
          std::uint64_t{static_cast<std::uint8_t>(cx >> sort.column_shift[b])} << 40 |
          std::uint64_t{static_cast<std::uint8_t>(cy >> sort.row_shift[b])} << 48 |
          std::uint64_t{static_cast<std::uint8_t>(branch)} << 56;
  }
  return static_cast<std::int64_t>(key);
}

// A box of the CPU step: its four coordinates, its score byte under its class byte and its rank.
using SortRecord = std::array<std::int16_t, 6>;

std::int32_t ByScoreThenKey(const void* a, const void* b, void* user) {
  const auto* x = static_cast<const std::int16_t*>(a);
  const auto* y = static_cast<const std::int16_t*>(b);
  const auto sx = static_cast<std::uint8_t>(x[4] & 0xFF);
  const auto sy = static_cast<std::uint8_t>(y[4] & 0xFF);
  if (sx == sy) {
    const auto& keys = *static_cast<const std::vector<std::int64_t>*>(user);
    const std::int64_t kx = keys[static_cast<std::uint16_t>(x[5])];
    const std::int64_t ky = keys[static_cast<std::uint16_t>(y[5])];
    return kx < ky ? -1 : kx > ky ? 1 : 0;
  }
  // The difference as a signed byte: the higher score first for scores of -64 to 63.
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(sy - sx));
}

// The CPU step over the first run's box list `boxes` and the second run's `origins`.
std::vector<DppBox> SortStablyOnTheCpu(const LayerValues& values, const CpuStableSort& sort,
                                       const std::vector<DppBox>& boxes, const std::vector<DppBox>& origins) {
  if (origins.size() < boxes.size()) {
    values.Fail("the stable sort's reference run keeps " + std::to_string(origins.size()) + " boxes, fewer than the " +
                std::to_string(boxes.size()) + " it sorts");
  }
  if (boxes.empty()) return {};
  std::vector<std::int64_t> keys(boxes.size());
  std::vector<SortRecord> records(boxes.size());
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    keys[k] = StableSortKey(values, sort, origins[k]);
    const DppBox& box = boxes[k];
    records[k] = {static_cast<std::int16_t>(box.xmin),
                  static_cast<std::int16_t>(box.ymin),
                  static_cast<std::int16_t>(box.xmax),
                  static_cast<std::int16_t>(box.ymax),
                  static_cast<std::int16_t>((box.score & 0xFF) | ((box.cls & 0xFF) << 8)),
                  static_cast<std::int16_t>(k)};
  }
  // The runtime's own record sort: where the score bytes lie more than 127 apart the comparison is
  // no order, and the permutation is the one that sort makes.
  qxrtInternalSortRecords(records.data(), records.size(), sizeof(SortRecord), ByScoreThenKey, &keys);
  std::vector<DppCorners> corners(records.size());
  std::vector<std::int64_t> area(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SortRecord& r = records[i];
    corners[i] = {r[0], r[1], r[2], r[3]};
    area[i] = corners[i].Area();
  }
  std::vector<bool> suppressed(records.size(), false);
  std::vector<DppBox> kept;
  std::int32_t previous = INT32_MAX;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (suppressed[i]) continue;
    const SortRecord& r = records[i];
    const std::int32_t score = static_cast<std::int8_t>(r[4] & 0xFF);
    // The step refuses an order whose scores rise: scores more than 127 apart.
    if (score > previous) {
      values.Fail("the first generation's stable sort cannot order scores " + std::to_string(previous) + " and " +
                  std::to_string(score) + ", more than 127 apart");
    }
    previous = score;
    kept.push_back(boxes[static_cast<std::size_t>(r[5])]);
    for (std::size_t j = i + 1; j < records.size(); ++j) {
      const SortRecord& o = records[j];
      if (suppressed[j] || ((r[4] >> 8) & 0xFF) != ((o[4] >> 8) & 0xFF)) continue;
      if (score - static_cast<std::int8_t>(o[4] & 0xFF) < sort.nms_margin) continue;
      if (OverlapReaches(corners[i], area[i], corners[j], area[j], sort.nms_threshold)) suppressed[j] = true;
    }
  }
  return kept;
}

// The shift of the CPU step that takes a coordinate to its block of the unit's walk along one
// axis: the compile walks a branch without blocks in blocks of kUnitBlock.
int BlockShift(std::int32_t block, std::int64_t stride, std::size_t extent) {
  const auto log2 = [](std::int64_t v) {
    int bits = 0;
    while (v > 1) v >>= 1, ++bits;
    return bits;
  };
  const std::int64_t size = block < 1 ? static_cast<std::int64_t>(kUnitBlock) : block;
  if (static_cast<std::size_t>(size) >= extent) return 31;
  return log2(size) + log2(stride) + 2;
}

}  // namespace

// The output is the box list the post-process writes, per image (int16 [images, 1,
// nms_output_bbox_num + 1, 5]): a header record whose first element is the byte count of the
// boxes, 16 per box, its others 0; then one record per kept box, in score order: left, top,
// right, bottom in quarter pixels and the score's low byte under the class's low byte. Records
// without a box hold padding_value throughout.
//
// Each feature map (images, H, W, C) holds num_anchors groups of C / num_anchors channels per
// position, each four box deltas (column and row offsets, width and height exponents) and then
// the class scores. A position and anchor is a candidate when its best class score (the first of
// equal ones) reaches the threshold of its class, or box_filter_threshold for a class without
// one; its box is decoded from its anchor in integer arithmetic (see DecodeDppBox) and dropped
// when inverted. The levels are visited in order, each in blocks of the given height and width,
// a block by anchor, row and column. In a first-generation march's arithmetic a level without
// blocks is walked in blocks of 64 rows and columns, and a stable sort is the one that march
// computes (see CpuStableSort); in a second-generation march's, every level is walked whole.
void EvaluateDetectionPostProcess(const qxir::Layer& layer, LayerValues& values) {
  const DetectionPostProcessAttr& a = static_cast<const qxir::DetectionPostProcessLayer&>(layer).attr;
  if (values.InputCount() < 4 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs the feature maps, the anchor table, the exponent table and the image information "
                "(which may be empty), and 1 output");
  }
  const std::size_t levels = values.InputCount() - 3;
  const auto per_level = [&](const char* name, std::size_t size) {
    if (size < levels) {
      values.Fail(std::string(name) + " holds " + std::to_string(size) + " entries, needs one per feature map (" +
                  std::to_string(levels) + ")");
    }
  };
  per_level("use_clipping_list", a.use_clipping_list.size());
  per_level("anchor_start_addr", a.anchor_start_addr.size());
  per_level("class_num_list", a.class_num_list.size());
  per_level("class_offset_list", a.class_offset_list.size());
  per_level("feature_stride_h", a.feature_stride_h.size());
  per_level("feature_stride_w", a.feature_stride_w.size());
  per_level("num_anchors", a.num_anchors.size());
  if (a.class_threshold_indexes.size() != a.class_threshold_values.size()) {
    values.Fail("class_threshold_indexes holds " + std::to_string(a.class_threshold_indexes.size()) +
                " classes, but class_threshold_values " + std::to_string(a.class_threshold_values.size()) +
                " thresholds");
  }
  if (a.nms_output_bbox_num < 0) {
    values.Fail("nms_output_bbox_num " + std::to_string(a.nms_output_bbox_num) + " is negative");
  }
  if (a.score_shift < 0 || a.score_shift > 31) {
    values.Fail("score_shift " + std::to_string(a.score_shift) + " is not within 0 to 31");
  }

  const qxir::Tensor& anchor_table = values.Input(levels);
  if (!IsIntegerType(anchor_table.element_type) || ElementCount(anchor_table.shape) % 4 != 0) {
    values.Fail("anchor table " + anchor_table.name + " holds no integer anchors of 4 values");
  }
  const std::size_t anchor_count = ElementCount(anchor_table.shape) / 4;
  const qxir::Tensor& exp_table = values.Input(levels + 1);
  if (!IsIntegerType(exp_table.element_type) || ElementCount(exp_table.shape) != 256) {
    values.Fail("exponent table " + exp_table.name + " holds " + std::to_string(ElementCount(exp_table.shape)) +
                " values, needs 256 integers");
  }
  const std::vector<std::int32_t>& exp_shifts = layer.input_tensors[levels + 1]->shift;
  if (exp_shifts.empty() || exp_shifts[0] < 0 || exp_shifts[0] > 31) {
    values.Fail("exponent table " + exp_table.name + " has no shift within 0 to 31");
  }
  std::vector<std::int32_t> exp(256);
  for (std::size_t i = 0; i < 256; ++i) exp[i] = Low32(GetInt(exp_table, i));

  std::vector<const qxir::Tensor*> features(levels);
  for (std::size_t b = 0; b < levels; ++b) {
    const qxir::Tensor& f = values.Input(b);
    if (f.shape.size() != 4 || f.element_type != qxir::Tensor::INT8) {
      values.Fail("feature map " + f.name + " is no int8 map [images, H, W, C]");
    }
    if (f.shape[0] != values.Input(0).shape[0]) {
      values.Fail("feature map " + f.name + " holds " + std::to_string(f.shape[0]) + " images, " +
                  values.Input(0).name + " " + std::to_string(values.Input(0).shape[0]));
    }
    const std::int64_t anchors = a.num_anchors[b], classes = a.class_num_list[b];
    if (anchors < 1 || classes < 1) {
      values.Fail("feature map " + f.name + " has " + std::to_string(anchors) + " anchors and " +
                  std::to_string(classes) + " classes, needs at least 1 of each");
    }
    if (f.shape[3] % anchors != 0 || f.shape[3] / anchors < classes + 4) {
      values.Fail("feature map " + f.name + " of " + std::to_string(f.shape[3]) + " channels holds no " +
                  std::to_string(anchors) + " anchors of 4 box deltas and " + std::to_string(classes) +
                  " class scores");
    }
    if (a.anchor_start_addr[b] < 0 || static_cast<std::size_t>(a.anchor_start_addr[b] + anchors) > anchor_count) {
      values.Fail("feature map " + f.name + " reads anchors " + std::to_string(a.anchor_start_addr[b]) + " to " +
                  std::to_string(a.anchor_start_addr[b] + anchors - 1) + ", but the anchor table holds " +
                  std::to_string(anchor_count));
    }
    features[b] = &f;
  }
  const std::size_t images = values.Input(0).shape[0];

  // The image size of each image: fixed, or its height and width from the image information.
  std::vector<std::array<std::int64_t, 2>> image_sizes(images, {a.image_h, a.image_w});
  if (!a.image_size_fixed) {
    if (!values.HasInput(levels + 2)) values.Fail("the image size is not fixed, but the image information is missing");
    const qxir::Tensor& info = values.Input(levels + 2);
    if (ElementCount(info.shape) < 2 * images) {
      values.Fail("image information " + info.name + " holds no height and width of each of " + std::to_string(images) +
                  " images");
    }
    for (std::size_t n = 0; n < images; ++n) image_sizes[n] = {GetInt(info, 2 * n), GetInt(info, 2 * n + 1)};
  }
  for (const auto& size : image_sizes) {
    if (size[0] <= 0 || size[1] <= 0) {
      values.Fail("the image of " + std::to_string(size[0]) + " x " + std::to_string(size[1]) + " pixels is empty");
    }
  }
  std::map<std::int64_t, std::int64_t> class_thresholds;
  for (std::size_t i = 0; i < a.class_threshold_indexes.size(); ++i) {
    class_thresholds[a.class_threshold_indexes[i]] = a.class_threshold_values[i];
  }

  qxir::Tensor& list = values.Output(0);
  const std::size_t slots = static_cast<std::size_t>(a.nms_output_bbox_num);
  list.element_type = qxir::Tensor::INT16;
  list.shape = {static_cast<std::uint32_t>(images), 1, static_cast<std::uint32_t>(slots + 1), 5};
  list.data.assign(images * (slots + 1) * 5 * 2, 0);

  // What one run of the unit reads besides the maps: the anchors of each level, the exp table and
  // its shift, the centre exponent, the clip flag of each level and whether the box deltas are
  // read or zero; and its overflow register.
  struct UnitRun {
    std::vector<std::vector<std::array<std::int32_t, 4>>> anchors;
    std::vector<std::int32_t> exp;
    int p = 0, s = 0;
    std::vector<bool> clip;
    bool zero_deltas = false;
    std::uint32_t state = INT32_MAX;  // the register's state until a seed is loaded
  };
  UnitRun unit;
  unit.exp = exp;
  unit.p = a.score_shift;
  unit.s = exp_shifts[0];
  for (std::size_t b = 0; b < levels; ++b) {
    const std::size_t anchors = static_cast<std::size_t>(a.num_anchors[b]);
    std::vector<std::array<std::int32_t, 4>> anchor(anchors);
    for (std::size_t k = 0; k < anchors; ++k) {
      for (std::size_t i = 0; i < 4; ++i) {
        const std::int64_t v = GetInt(anchor_table, (a.anchor_start_addr[b] + k) * 4 + i);
        if (v < INT16_MIN || v > INT16_MAX) {
          values.Fail("anchor " + std::to_string(a.anchor_start_addr[b] + k) + " holds " + std::to_string(v) +
                      ", beyond 16 bits");
        }
        anchor[k][i] = static_cast<std::int32_t>(v);
      }
    }
    unit.anchors.push_back(std::move(anchor));
    unit.clip.push_back(a.use_clipping_list[b] != 0);
  }

  // The first generation sorts stably through a second run of its unit and a CPU step.
  const bool first_generation = IsFirstGenerationMarch(values.march());
  const bool second_generation = IsSecondGenerationMarch(values.march());
  const bool sorted_on_the_cpu = a.stable_sort && !a.skip_nms && first_generation;
  UnitRun origins;
  CpuStableSort cpu;
  if (sorted_on_the_cpu) {
    origins.exp.assign(256, 1);
    origins.zero_deltas = true;
    origins.clip.assign(levels, false);
    for (std::size_t b = 0; b < levels; ++b) {
      std::vector<std::array<std::int32_t, 4>> anchor;
      for (std::int32_t k = 0; k < a.num_anchors[b]; ++k) {
        anchor.push_back({4 + 2 * k, 4 + 2 * static_cast<std::int32_t>(b), 0, 0});
      }
      origins.anchors.push_back(std::move(anchor));
      const auto block = [&](const std::vector<std::int32_t>& sizes) { return b < sizes.size() ? sizes[b] : -1; };
      cpu.row_shift.push_back(BlockShift(block(a.__h_block_size_list__), a.feature_stride_h[b], features[b]->shape[1]));
      cpu.column_shift.push_back(
          BlockShift(block(a.__w_block_size_list__), a.feature_stride_w[b], features[b]->shape[2]));
    }
    cpu.nms_threshold = a.nms_threshold;
    cpu.nms_margin = a.nms_margin;
    // The key of branches orders by block; where every branch is one block both ways (or for the
    // special sort) the plain key of the centre and the half sizes serves.
    const auto coarse = [](int v) { return v >= 17; };
    cpu.plain_key = a.use_special_sort || (std::all_of(cpu.row_shift.begin(), cpu.row_shift.end(), coarse) &&
                                           std::all_of(cpu.column_shift.begin(), cpu.column_shift.end(), coarse));
  }

  const auto valid_seed = [](std::int64_t seed) { return seed >= 1 && seed <= 65535; };
  for (std::size_t n = 0; n < images; ++n) {
    // The candidates of image n as `run` decodes them.
    const auto candidates_of = [&](UnitRun& run) {
      if (valid_seed(a.initial_seed)) run.state = static_cast<std::uint32_t>(a.initial_seed);
      DppDecoding decoding;
      decoding.p = run.p;
      decoding.s = run.s;
      decoding.exp = &run.exp;
      decoding.image_h = image_sizes[n][0];
      decoding.image_w = image_sizes[n][1];
      std::vector<DppBox> candidates;
      for (std::size_t b = 0; b < levels; ++b) {
        const qxir::Tensor& f = *features[b];
        const std::size_t height = f.shape[1], width = f.shape[2];
        const std::size_t anchors = static_cast<std::size_t>(a.num_anchors[b]);
        const std::size_t classes = static_cast<std::size_t>(a.class_num_list[b]);
        const std::size_t group = f.shape[3] / anchors;
        decoding.stride_h = a.feature_stride_h[b];
        decoding.stride_w = a.feature_stride_w[b];
        decoding.clip = run.clip[b];
        // A branch without blocks is one block, but the first generation's compile gives its unit
        // blocks of kUnitBlock, whose walk orders the candidates of a larger map otherwise; the
        // second generation's unit takes no blocks and walks every branch whole.
        const auto block = [&](const std::vector<std::int32_t>& sizes, std::size_t whole) {
          if (second_generation) return whole;
          if (b < sizes.size() && sizes[b] >= 1) return static_cast<std::size_t>(sizes[b]);
          return first_generation ? std::min<std::size_t>(kUnitBlock, whole) : whole;
        };
        const std::size_t block_h = block(a.__h_block_size_list__, height);
        const std::size_t block_w = block(a.__w_block_size_list__, width);
        for (std::size_t top = 0; top < height; top += block_h) {
          for (std::size_t left = 0; left < width; left += block_w) {
            const std::size_t rows = std::min(block_h, height - top), cols = std::min(block_w, width - left);
            for (std::size_t k = 0; k < anchors; ++k) {
              for (std::size_t r = top; r < top + rows; ++r) {
                for (std::size_t c = left; c < left + cols; ++c) {
                  const std::size_t at = Index4(f.shape, n, r, c, k * group);
                  std::int64_t best = INT32_MIN, best_class = 0;
                  for (std::size_t j = 0; j < classes; ++j) {
                    const std::int64_t score = GetInt(f, at + 4 + j);
                    if (score > best) best = score, best_class = static_cast<std::int64_t>(j);
                  }
                  const std::int64_t cls = best_class + a.class_offset_list[b];
                  const auto own = class_thresholds.find(cls);
                  if (best < (own != class_thresholds.end() ? own->second : a.box_filter_threshold)) continue;
                  std::int64_t delta[4] = {0, 0, 0, 0};
                  if (!run.zero_deltas) {
                    for (std::size_t i = 0; i < 4; ++i) delta[i] = GetInt(f, at + i);
                  }
                  DppBox box = DecodeDppBox(decoding, run.anchors[b][k], delta, static_cast<std::int64_t>(r),
                                            static_cast<std::int64_t>(c));
                  if (box.ymin > box.ymax || box.xmin > box.xmax) continue;
                  box.score = static_cast<std::int32_t>(best);
                  box.cls = Low32(cls);
                  if (candidates.size() < kDppCandidates) {
                    candidates.push_back(box);
                    continue;
                  }
                  run.state = StepDppRegister(run.state);
                  const std::size_t slot = (run.state >> 1) & 0xFFF;
                  if (slot < kDppCandidates) candidates[slot] = box;
                }
              }
            }
          }
        }
      }
      return candidates;
    };

    std::vector<DppBox> kept;
    if (a.skip_nms) {
      kept = candidates_of(unit);
    } else if (sorted_on_the_cpu) {
      // Both runs sort with the bucket sort and suppress nothing; the compile gives each the
      // unit's whole list, as many boxes as it finds, so the layer's box count cuts the CPU step's
      // result alone.
      const std::vector<DppBox> boxes = SortAndSuppress(candidates_of(unit), false, 255, 255);
      kept = SortStablyOnTheCpu(values, cpu, boxes, SortAndSuppress(candidates_of(origins), false, 255, 255));
    } else {
      kept = SortAndSuppress(candidates_of(unit), a.stable_sort, a.nms_threshold, a.nms_margin);
    }

    const std::size_t shown = std::min(kept.size(), slots);
    const std::size_t base = n * (slots + 1) * 5;
    SetInt(list, base, static_cast<std::int64_t>(16 * shown));
    for (std::size_t k = 0; k < shown; ++k) {
      const DppBox& box = kept[k];
      const std::size_t at = base + (k + 1) * 5;
      SetInt(list, at, box.xmin);
      SetInt(list, at + 1, box.ymin);
      SetInt(list, at + 2, box.xmax);
      SetInt(list, at + 3, box.ymax);
      SetInt(list, at + 4, (box.score & 0xFF) | ((box.cls & 0xFF) << 8));
    }
    for (std::size_t i = base + (shown + 1) * 5; i < base + (slots + 1) * 5; ++i) SetInt(list, i, a.padding_value);
  }
}

// The outputs as the post-process writes them, per slot after a header record: the int16 list
// [1, nms_top_n + 1, 5] (the header's first element the detections' byte count, 16 per detection;
// a detection's left, top, right, bottom in quarter pixels and its score byte, the score times
// 128, under its class byte) and the float32 list [1, nms_top_n + 1, 6] (24 bytes per detection;
// left, top, right, bottom, score, class). Slots without a detection hold -1 throughout.
void EvaluateRcnnPostProcess(const qxir::Layer& layer, LayerValues& values) {
  const qxir::RcnnPostProcessAttr& a = static_cast<const qxir::RcnnPostProcessLayer&>(layer).attr;
  if (values.InputCount() < 3 || values.OutputCount() != 2) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 4 (the last may be empty) and 2");
  }
  const qxir::Tensor& boxes = values.Input(0);
  const qxir::Tensor& scores = values.Input(1);
  const qxir::Tensor& deltas = values.Input(2);
  if (a.bbox_delta_mean.size() != 4 || a.bbox_delta_std.size() != 4) {
    values.Fail("bbox_delta_mean and bbox_delta_std hold " + std::to_string(a.bbox_delta_mean.size()) + " and " +
                std::to_string(a.bbox_delta_std.size()) + " values, need 4 each");
  }
  if (a.class_number == 0 || a.class_number > 255) {
    values.Fail("class_number " + std::to_string(a.class_number) + " is not within 1 to 255");
  }
  // A list of its own, [images, boxes, 4 or more], or the list a detection post-process writes,
  // [images, 1, slots + 1, 5], whose header counts the boxes that follow it.
  const bool headed = boxes.shape.size() == 4 && boxes.shape[1] == 1;
  if ((boxes.shape.size() != 3 && !headed) || boxes.shape.back() < 4 || !IsIntegerType(boxes.element_type)) {
    values.Fail("boxes " + boxes.name +
                " are no integer list of boxes [images, boxes, 4 or more], nor a detection post-process's list "
                "[images, 1, boxes + 1, 5]");
  }
  if (boxes.shape[0] != 1) {
    values.Fail("boxes " + boxes.name + " hold " + std::to_string(boxes.shape[0]) + " images; one is defined");
  }
  const std::size_t classes = a.class_number + 1;
  const BoxListView list_view = BoxListOf(boxes);
  const std::size_t width = list_view.width;
  const std::size_t first_box = list_view.first;
  const std::size_t proposals = list_view.count;
  if (ElementCount(scores.shape) < proposals * classes || scores.shape.empty() || scores.shape.back() != classes) {
    values.Fail("scores " + scores.name + " hold no row of " + std::to_string(classes) + " logits per proposal");
  }
  if (ElementCount(deltas.shape) < proposals * 4 * classes || deltas.shape.empty() ||
      deltas.shape.back() != 4 * classes) {
    values.Fail("deltas " + deltas.name + " hold no row of " + std::to_string(4 * classes) + " values per proposal");
  }
  std::int64_t image_h = a.original_img_h, image_w = a.original_img_w;
  if (!a.image_size_fixed) {
    if (!values.HasInput(3)) values.Fail("the image size is not fixed, but the image information input is missing");
    const qxir::Tensor& info = values.Input(3);
    if (ElementCount(info.shape) < 2) values.Fail("image information " + info.name + " holds no height and width");
    image_h = GetInt(info, 0);
    image_w = GetInt(info, 1);
  } else if (image_h == 0 || image_w == 0) {
    values.Fail("the image size is fixed, but original_img_h or original_img_w is 0");
  }
  const auto bound_x = static_cast<float>(static_cast<std::int32_t>(image_w) - 1);
  const auto bound_y = static_cast<float>(static_cast<std::int32_t>(image_h) - 1);

  // The scan: it ends before a box whose four coordinates are all negative and at an inverted box.
  std::vector<Candidate> candidates;
  std::vector<float> e(classes);
  for (std::size_t k = 0; k < proposals; ++k) {
    std::int64_t corner[4];
    for (std::size_t i = 0; i < 4; ++i) corner[i] = GetInt(boxes, first_box + k * width + i);
    if (corner[0] < 0 && corner[1] < 0 && corner[2] < 0 && corner[3] < 0) break;
    float m = static_cast<float>(GetFloat(scores, k * classes));
    for (std::size_t j = 1; j < classes; ++j) m = std::max(m, static_cast<float>(GetFloat(scores, k * classes + j)));
    for (std::size_t j = 0; j < classes; ++j)
      e[j] = std::exp(static_cast<float>(GetFloat(scores, k * classes + j)) - m);
    float sum = e[1] + e[0];
    for (std::size_t j = 2; j < classes; ++j) sum += e[j];
    float best = e[1];
    std::uint32_t cls = 1;
    for (std::uint32_t j = 2; j < classes; ++j) {
      if (e[j] > best) best = e[j], cls = j;
    }
    const float score = best / sum;
    if (score < a.score_threshold) continue;
    const float l = static_cast<float>(corner[0]) / 4, t = static_cast<float>(corner[1]) / 4;
    const float r = static_cast<float>(corner[2]) / 4, b = static_cast<float>(corner[3]) / 4;
    if (r < l || b < t) break;
    const float w = r - l + 1, h = b - t + 1;
    const float cx = l + 0.5f * (w - 1), cy = t + 0.5f * (h - 1);
    float d[4];
    for (std::size_t i = 0; i < 4; ++i) d[i] = static_cast<float>(GetFloat(deltas, (k * classes + cls) * 4 + i));
    const float px = (d[0] * a.bbox_delta_std[0] + a.bbox_delta_mean[0]) * w + cx;
    const float py = (d[1] * a.bbox_delta_std[1] + a.bbox_delta_mean[1]) * h + cy;
    const float hw = (w * std::exp(d[2] * a.bbox_delta_std[2] + a.bbox_delta_mean[2]) - 1) * 0.5f;
    const float hh = (h * std::exp(d[3] * a.bbox_delta_std[3] + a.bbox_delta_mean[3]) - 1) * 0.5f;
    candidates.push_back(
        {Clip(px - hw, bound_x), Clip(py - hh, bound_y), Clip(px + hw, bound_x), Clip(py + hh, bound_y), score, cls});
  }
  // Higher scores first, equal scores in proposal order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) { return x.score > y.score; });

  qxir::Tensor& list = values.Output(0);
  qxir::Tensor& floats = values.Output(1);
  if (list.element_type != qxir::Tensor::INT16 || floats.element_type != qxir::Tensor::F32) {
    values.Fail("outputs " + list.name + " and " + floats.name + " are not int16 and float32");
  }
  const std::size_t slots = a.nms_top_n;
  list.shape = {1, static_cast<std::uint32_t>(slots + 1), 5};
  list.data.assign((slots + 1) * 5 * 2, 0);
  floats.shape = {1, static_cast<std::uint32_t>(slots + 1), 6};
  floats.data.assign((slots + 1) * 6 * 4, 0);
  for (std::size_t i = 5; i < (slots + 1) * 5; ++i) SetInt(list, i, -1);
  for (std::size_t i = 6; i < (slots + 1) * 6; ++i) SetFloat(floats, i, -1.0);

  // Greedy suppression within each class: a later box whose overlap with a kept one is above the
  // threshold is dropped.
  std::vector<float> area(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    area[i] = (c.right - c.left + 1) * (c.bottom - c.top + 1);
  }
  std::vector<bool> dropped(candidates.size(), false);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates.size() && kept < slots; ++i) {
    if (dropped[i]) continue;
    const Candidate& c = candidates[i];
    const float box[4] = {c.left, c.top, c.right, c.bottom};
    ++kept;
    for (std::size_t v = 0; v < 4; ++v) {
      SetInt(list, kept * 5 + v, static_cast<std::int16_t>(static_cast<std::int32_t>(box[v] * 4)));
      SetFloat(floats, kept * 6 + v, box[v]);
    }
    const auto score_byte = static_cast<std::int64_t>(static_cast<std::int32_t>(c.score * 128) & 0xFF);
    SetInt(list, kept * 5 + 4, static_cast<std::int16_t>(score_byte | (std::int64_t{c.cls} << 8)));
    SetFloat(floats, kept * 6 + 4, c.score);
    SetFloat(floats, kept * 6 + 5, static_cast<float>(c.cls));
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      const Candidate& o = candidates[j];
      if (dropped[j] || o.cls != c.cls) continue;
      const float iw = std::max(0.0f, std::min(c.right, o.right) - std::max(c.left, o.left) + 1);
      const float ih = std::max(0.0f, std::min(c.bottom, o.bottom) - std::max(c.top, o.top) + 1);
      const float inter = iw * ih;
      if (inter / (area[i] + area[j] - inter) > a.nms_threshold) dropped[j] = true;
    }
  }
  SetInt(list, 0, static_cast<std::int64_t>(kept * 16));
  SetFloat(floats, 0, static_cast<float>(kept * 24));
}

void EvaluateFilter(const qxir::Layer& layer, LayerValues& values) {
  const auto& filter = static_cast<const qxir::FilterLayer&>(layer);
  if ((values.InputCount() != 1 && values.InputCount() != 2) || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 1 or 2 and 1");
  }
  // The post-process mode names a decoding that the second generation leaves to the model's user:
  // its filter writes the same records in every mode. (The first generation's lowering would add
  // a post-process in one mode, but that generation refuses the filter.)
  const bool scored = values.InputCount() == 2;
  const qxir::Tensor& map = values.Input(scored ? 1 : 0);
  qxir::Tensor& out = values.Output(0);
  const bool wide = map.element_type == qxir::Tensor::INT16;
  if ((map.element_type != qxir::Tensor::INT8 && !wide) || map.shape.size() != 4) {
    values.Fail("the map must be a 4-D int8 or int16 feature");
  }
  const std::uint32_t n = map.shape[0], h = map.shape[1], w = map.shape[2], c = map.shape[3];
  // Each record: the two 16-bit scores, the row and the column, then the position's channels.
  const std::uint32_t head = wide ? 4 : 8;
  if (out.element_type != map.element_type || out.shape != std::vector<std::uint32_t>{n, h, w, c + head}) {
    values.Fail("output must be the map's type and shape with " + std::to_string(head) + " more channels");
  }
  if (filter.threshold < INT16_MIN || filter.threshold > INT16_MAX) {
    values.Fail("threshold " + std::to_string(filter.threshold) + " is outside the 16-bit range of the scores");
  }
  const std::uint32_t first = filter.start_channel, last = filter.end_channel;
  if (scored) {
    const qxir::Tensor& scores = values.Input(0);
    if (scores.element_type != qxir::Tensor::INT16 || scores.shape != std::vector<std::uint32_t>{n, h, w, 2}) {
      values.Fail("the scores must be int16 of the map's N, H and W and 2 channels");
    }
  } else if (first > last || last >= c) {
    values.Fail("channels " + std::to_string(first) + " to " + std::to_string(last) + " are not channels of the map");
  }
  std::size_t at = 0;
  const auto put16 = [&](std::int64_t v) {
    if (wide) {
      SetInt(out, at++, v);
    } else {
      SetInt(out, at++, v & 0xFF);
      SetInt(out, at++, (v >> 8) & 0xFF);
    }
  };
  for (std::uint32_t b = 0; b < n; ++b) {
    // Positions in raster order within each batch, batches one after the other.
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t pixel = (static_cast<std::size_t>(b) * h + y) * w + x;
        std::int64_t index = 0, score = 0;
        if (scored) {
          index = GetInt(values.Input(0), pixel * 2);
          score = GetInt(values.Input(0), pixel * 2 + 1);
        } else {
          // The channel maximum before the filter: the first channel of the range that holds the
          // largest value, counted from channel 0 of the map.
          score = GetInt(map, pixel * c + first);
          index = first;
          for (std::uint32_t k = first + 1; k <= last; ++k) {
            const std::int64_t v = GetInt(map, pixel * c + k);
            if (v > score) {
              score = v;
              index = k;
            }
          }
        }
        // The second score is compared; a score equal to the threshold passes.
        if (static_cast<std::int16_t>(score) < filter.threshold) continue;
        put16(index);
        put16(score);
        put16(y);
        put16(x);
        for (std::uint32_t k = 0; k < c; ++k) SetInt(out, at++, GetInt(map, pixel * c + k));
      }
    }
  }
}

}  // namespace qxdk::reference
