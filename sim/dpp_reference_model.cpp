// The detection post-process unit's model: decoding, thresholds and the bounded candidate list per
// tile of every branch, the sort and per-class suppression of the last block, the carried list of
// the other blocks, and the packing of the final boxes.
#include "sim/dpp_reference_model.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>

#include "common/numeric.h"
#include "common/report.h"

namespace qxdk {

namespace {

// The overflow register yields slots 0 to 4095, so 4095 is the one result that names no slot; the
// candidate that draws it is dropped.
constexpr uint32_t kMaxCandidates = 4095;  // nms_input_bbox_num
constexpr int32_t kCoordinateScale = 4;    // coordinates are in quarter pixels
constexpr int32_t kMaxAnchors = 128;
// The two header words are the candidate count and the overflow register's state.
constexpr uint32_t kListHeader = 2;
// Four box coordinates, the score, the class and the valid flag.
constexpr uint32_t kWordsPerCandidate = 7;

// A value kept in a 16-bit list word: anything from -32768 to 65535, stored as its low 16 bits.
int16_t ListWord(int64_t value) {
  // The upper half of the range shares its bits with negative numbers: 40000 is stored as -25536.
  // A reader must go through uint16_t to get 40000 back, as the class and the register state do
  // below.
  QXDK_ASSERT(value >= -32768 && value <= 65535);
  return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
}

// The candidates of one batch.
struct Candidates {
  // The arrays have their full size from the start, so a slot can be overwritten by index; only
  // the first `count` entries mean anything.
  std::vector<int32_t> boxes = std::vector<int32_t>(4 * kMaxCandidates, 0);
  std::vector<int32_t> scores = std::vector<int32_t>(kMaxCandidates, 0);
  std::vector<int32_t> classes = std::vector<int32_t>(kMaxCandidates, 0);
  // Starts at 1, so a list passed to a following block marks its candidates as valid.
  std::vector<int32_t> valid = std::vector<int32_t>(kMaxCandidates, 1);
  uint32_t count = 0;
};

// The overflow register: a 16-bit Fibonacci register (taps 16, 14, 13, 11) once seeded.
struct OverflowRegister {
  // INT_MAX stands for "not seeded": it lies outside the range LoadSeed accepts and stays until a
  // usable seed is loaded.
  int64_t state = INT_MAX;
  int64_t seed = 1;

  // A seed outside 1 to 65535 leaves the state as it is. Zero has to be refused because the
  // register would stay at zero for good.
  void LoadSeed() {
    if (seed >= 1 && seed <= 65535) state = seed;
  }
  uint32_t Step() {
    // Seeded with 1, the feedback bit is 1, the state becomes 32768, and bits 1 to 12 of it give
    // slot 0.
    const int64_t r = state;
    state = (((r ^ (r >> 2) ^ (r >> 3) ^ (r >> 5)) & 1) << 15) | (r >> 1);
    const int64_t loc = (state >> 1) & 0xFFF;
    QXDK_ASSERT((loc >= 0) && (loc <= 4095));
    return static_cast<uint32_t>(loc);
  }
};

// Only the magnitude counts, so -7 and 7 both mean a right shift by 7. The limit of 31 keeps the
// 64-bit shifts of the decoding defined.
int32_t PowerExponent(int32_t exponent) {
  const int32_t magnitude = std::abs(exponent);
  if (magnitude > 31) QXDK_INTERNAL_ERROR("");
  return magnitude;
}

// Descending order of `scores`: the unit's bucket sort (its in-place permutation) or a stable sort.
std::vector<uint32_t> SortByScore(const std::vector<int32_t>& scores, uint32_t count, bool stable) {
  // order[i] is the index, before sorting, of the candidate that ends up at position i.
  std::vector<uint32_t> order(count);
  if (stable) {
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&scores](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
    return order;
  }
  // Keys are 0 to 255, so -1 cannot be mistaken for one; it marks a slot whose key has been lifted
  // out.
  constexpr int32_t kEmpty = -1;
  std::vector<int32_t> slots(count);
  uint32_t hist[256] = {};
  for (uint32_t i = 0; i < count; ++i) {
    // Shifts a signed 8-bit score to 0..255. Scores restored from a carried list are 16-bit words,
    // so the range is checked here.
    const int32_t key = scores[i] + 128;
    if (key < 0 || key > 255) QXDK_INTERNAL_ERROR("");
    slots[i] = key;
    ++hist[key];
  }
  uint32_t start[256] = {};
  uint32_t above = 0;
  // A bucket starts after all higher scores. For scores {5, 7, 5} the 7 starts at position 0 and
  // the two 5s at position 1.
  for (int32_t k = 255; k >= 0; --k) {
    start[k] = above;
    above += hist[k];
  }
  uint32_t fill[256] = {};
  uint32_t placed = 0;
  int32_t bucket = 255;
  // Each round opens a permutation cycle at the first unfilled place of the highest unfinished
  // bucket. Equal scores can change their order: {1, 5, 9, 5} gives the order {2, 3, 1, 0}, where
  // the stable sort gives {2, 1, 3, 0}. Suppression depends on this order, so a different sort can
  // change which boxes survive.
  while (placed < count) {
    while (bucket >= 0 && fill[bucket] >= hist[bucket]) --bucket;
    if (bucket < 0) QXDK_INTERNAL_ERROR("");
    uint32_t src = start[bucket] + fill[bucket];
    int32_t current = slots[src];
    slots[src] = kEmpty;
    // Puts the lifted key into the next free place of its own bucket, takes up the key it
    // displaces, and goes on until the cycle returns to the emptied slot.
    while (true) {
      if (fill[current] >= hist[current]) QXDK_INTERNAL_ERROR("");
      const uint32_t dest = start[current] + fill[current];
      ++fill[current];
      order[dest] = src;
      ++placed;
      if (placed > count) QXDK_INTERNAL_ERROR("");
      const int32_t replaced = slots[dest];
      slots[dest] = current;
      if (dest == src || replaced == kEmpty || placed == count) break;
      current = replaced;
      src = dest;
    }
  }
  if (placed != count) QXDK_INTERNAL_ERROR("");
  return order;
}

// The per-class suppression over sorted candidates; the surviving sorted positions in order.
std::vector<uint32_t> Suppress(const std::vector<int32_t>& boxes, const std::vector<int32_t>& scores,
                               const std::vector<int32_t>& classes, uint32_t count, int32_t iou_threshold,
                               int32_t score_gap) {
  std::vector<int64_t> area(count);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t* b = &boxes[4 * i];
    // Corners are inclusive, so each side gains one pixel, which is 4 in quarter pixels: a box
    // from 0 to 36 is 40 wide.
    area[i] = int64_t{b[2] - b[0] + 4} * (b[3] - b[1] + 4);
  }
  std::vector<uint8_t> suppressed(count, 0);
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < count; ++i) {
    if (suppressed[i] != 0) continue;
    kept.push_back(i);
    const int32_t* a = &boxes[4 * i];
    // The input is sorted by descending score, so a kept box can only remove later boxes. A
    // suppressed box removes nothing itself.
    for (uint32_t j = i + 1; j < count; ++j) {
      if (suppressed[j] != 0 || classes[j] != classes[i]) continue;
      const int32_t* b = &boxes[4 * j];
      const int32_t ix0 = std::max(a[0], b[0]);
      const int32_t iy0 = std::max(a[1], b[1]);
      const int32_t ix1 = std::min(a[2], b[2]);
      const int32_t iy1 = std::min(a[3], b[3]);
      // Boxes that share just an edge still overlap, by one pixel, because the corners are
      // inclusive.
      if (ix0 > ix1 || iy0 > iy1) continue;
      const int64_t inter = int64_t{ix1 - ix0 + 4} * (iy1 - iy0 + 4);
      // The threshold is in 1/256 and the comparison is multiplied out to avoid a division. With
      // threshold 128, boxes (0,0,36,36) and (10,0,46,36) have areas of 1600 and an intersection
      // of 1200: 1200 * 256 = 307200 reaches 2000 * 128 = 256000, so the later one goes if its
      // score is also at least `score_gap` lower.
      if (inter * 256 >= (area[i] + area[j] - inter) * iou_threshold && int64_t{scores[i]} - scores[j] >= score_gap) {
        suppressed[j] = 1;
      }
    }
  }
  return kept;
}

// Gives bits, not bytes: PackDppOutput divides by 8, so a type below 8 bits would add no bytes to
// its row size.
uint32_t ElementBits(uint32_t type) {
  static constexpr uint32_t kBits[] = {0, 8, 16, 32, 64, 32, 64, 8, 16, 32, 64, 1, 2, 4, 1, 2, 4, 8};
  if (type >= std::size(kBits)) QXDK_INTERNAL_ERROR("");
  return kBits[type];
}

}  // namespace

template <typename T>
T& ShapedData<T>::At(const T4<uint32_t>& coord) {
  return data.at(T4<uint32_t>::GetLinearIndex(shape, coord));
}

template <typename T>
ShapedData<T> MakeShapedData(const T4<uint32_t>& shape) {
  return ShapedData<T>{shape, std::vector<T>(shape.reduceMultiply(), T{0})};
}

// Copies the bytes; their number must equal the product of the four dimensions.
ShapedData<int8_t> MakeShapedData(const T4<uint32_t>& shape, const std::vector<int8_t>& bytes) {
  if (bytes.size() != shape.reduceMultiply()) QXDK_INTERNAL_ERROR("The data size and dimension does not match");
  return ShapedData<int8_t>{shape, bytes};
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new element type needs its own line.
template struct ShapedData<int8_t>;
template struct ShapedData<int16_t>;
template struct ShapedData<int32_t>;
template ShapedData<int16_t> MakeShapedData<int16_t>(const T4<uint32_t>&);
template ShapedData<int32_t> MakeShapedData<int32_t>(const T4<uint32_t>&);

// Everything goes back to its default, then five branches get tile size -1, which the model takes
// as one tile over the whole branch. The other per-branch vectors are read with at(), so they need
// an entry for every branch in use before the model runs.
void InitDppParam(DppParam& param) {
  param = DppParam{};
  param.tile_h.assign(5, -1);
  param.tile_w.assign(5, -1);
}

// Gathers the arguments of one block and checks those that must agree with each other, so that a
// mismatch stops here and not in the middle of a run.
DppInput MakeDppInput(const std::vector<ShapedData<int8_t>>& inputs, const ShapedData<int32_t>& anchors,
                      const ShapedData<int32_t>& exp_table, const ShapedData<int16_t>& carried_list, DppParam param,
                      int8_t exp_shift, bool first_block, bool last_block, const std::vector<DppBranchRoi>& branch_rois,
                      const std::vector<int32_t>& image_info, std::string dump_prefix) {
  DppInput input;
  input.inputs = inputs;
  input.anchors = anchors;
  input.exp_table = exp_table;
  input.carried_list = carried_list;
  input.param = std::move(param);
  input.exp_shift = exp_shift;
  // The batch is fixed at 1, and the model insists that each branch has the same batch dimension.
  input.batch = 1;
  input.image_info = image_info;
  input.first_block = first_block;
  input.last_block = last_block;
  input.branch_rois = branch_rois;
  input.dump_prefix = std::move(dump_prefix);
  // A block that is not the last takes the shape of its output from the carried list, so the list
  // must be large enough even on a first block, which does not read it.
  if (!last_block && input.carried_list.data.size() <= 24571) QXDK_INTERNAL_ERROR("");
  if (input.branch_rois.size() != input.inputs.size()) QXDK_INTERNAL_ERROR("");
  for (size_t b = 0; b < input.inputs.size(); ++b) {
    if (input.branch_rois[b].values[5] != static_cast<int32_t>(input.inputs[b].shape.h)) QXDK_INTERNAL_ERROR("");
    if (input.branch_rois[b].values[6] != static_cast<int32_t>(input.inputs[b].shape.w)) QXDK_INTERNAL_ERROR("");
  }
  // Without a fixed image size the model reads the height and then the width from `image_info`.
  if (!input.param.fixed_image_size && input.image_info.size() < 2) QXDK_INTERNAL_ERROR("");
  return input;
}

// For each batch, the candidates start empty or come from the carried list, every branch adds its
// own tile by tile, and the result is either final rows (last block) or a new list. Feeding that
// list to the next block as its carried list continues the same candidates and the same overflow
// register, so blocks must run in order.
DppResult RunDppReferenceModel(const DppInput& input) {
  const DppParam& param = input.param;
  const bool dumping = !input.dump_prefix.empty();
  if (dumping) {
    std::ofstream doc(input.dump_prefix + "_doc.txt", std::ios::out | std::ios::trunc);
    if (doc) {
      doc << "Format of branch_*_after_threshold.txt: xmin, ymin, xmax, ymax, score, class_index, one in each line.\n"
          << "Formats of after_sort.txt and after_nms are the same.\n"
          << "Formats of branch_*_before_threshold.txt: xmin, ymin, xmax, ymax, s1, s2,.. s64 (pad 0 if class_num < "
             "64)\n";
      for (size_t i = 0; i < input.inputs.size(); ++i) {
        doc << "input-" << i << ".shape = " << input.inputs[i].shape.ToShapeString() << "\n";
      }
    }
  }
  for (const auto& branch : input.inputs) {
    if (branch.data.size() != uint64_t{branch.shape.n} * branch.shape.h * branch.shape.w * branch.shape.c) {
      QXDK_INTERNAL_ERROR("");
    }
    if (static_cast<int64_t>(branch.shape.n) != input.batch) QXDK_INTERNAL_ERROR("");
  }
  if (param.max_output_boxes < 1) QXDK_INTERNAL_ERROR("");
  // The table is indexed by a signed 8-bit delta plus 128, hence exactly 256 entries.
  QXDK_ASSERT(input.exp_table.data.size() == 256);
  const int32_t p = PowerExponent(param.center_exponent);
  const int32_t s = PowerExponent(input.exp_shift);

  const auto batch = static_cast<uint32_t>(input.batch);
  const auto max_boxes = static_cast<uint32_t>(param.max_output_boxes);
  DppResult result;
  if (input.last_block) {
    result.output = MakeShapedData<int16_t>(T4<uint32_t>(batch, 1, max_boxes, 6));
    // Rows beyond the kept boxes keep this fill value.
    std::fill(result.output.data.begin(), result.output.data.end(), CheckedCast<int16_t>(param.fill_value));
  } else {
    result.output = MakeShapedData<int16_t>(input.carried_list.shape);
  }
  result.counts_after_threshold.assign(batch, 0);
  result.kept_counts.assign(batch, 0);

  const size_t branches = input.inputs.size();
  for (size_t b = 0; b < branches; ++b) {
    const int32_t anchors = param.num_anchors.at(b);
    const int32_t classes = param.num_classes.at(b);
    if (anchors < 0 || classes < 0) QXDK_INTERNAL_ERROR("");
    const T4<uint32_t>& shape = input.inputs[b].shape;
    // The channels must hold, for each anchor, four deltas and one score per class: 3 anchors with
    // 80 classes need 255.
    if (uint64_t{shape.h} * shape.w * shape.c !=
        uint64_t{static_cast<uint32_t>(anchors)} * shape.h * shape.w * (4 + static_cast<uint32_t>(classes))) {
      QXDK_INTERNAL_ERROR("");
    }
  }
  std::map<int32_t, int32_t> class_thresholds;
  for (size_t i = 0; i < param.class_threshold_ids.size(); ++i) {
    // If an id is listed twice, its last threshold wins.
    class_thresholds[param.class_threshold_ids[i]] = param.class_thresholds.at(i);
  }

  const std::vector<int16_t>& carried = input.carried_list.data;
  std::vector<int16_t>& list_out = result.output.data;
  // Both positions run on across the batches: the lists lie back to back, each as long as its own
  // count requires.
  size_t read_at = 0;
  size_t write_at = 0;
  const int32_t d = kCoordinateScale;
  for (uint32_t n = 0; n < batch; ++n) {
    Candidates cand;
    OverflowRegister reg;
    reg.seed = param.lfsr_seed;
    if (!input.first_block) {
      // Every read stays inside the carried list.
      const auto word = [&carried](size_t at) -> int32_t {
        if (at >= carried.size()) QXDK_INTERNAL_ERROR("");
        return carried[at];
      };
      const int32_t count = word(read_at);
      // A negative count word turns into a huge unsigned number here, so the assertion below stops
      // it before any candidate is copied.
      const uint64_t num_after_threshold = static_cast<uint32_t>(count);
      const std::vector<int32_t>& i_pred_boxes_cache = cand.boxes;
      QXDK_ASSERT((num_after_threshold * 4U) <= i_pred_boxes_cache.size());
      cand.count = static_cast<uint32_t>(count);
      // The stored state becomes the seed, so the first tile of this block continues the sequence
      // where the previous block left it.
      reg.seed = static_cast<uint16_t>(word(read_at + 1));
      for (uint32_t i = 0; i < cand.count; ++i) {
        const size_t at = read_at + kListHeader + size_t{kWordsPerCandidate} * i;
        for (int k = 0; k < 4; ++k) cand.boxes[4 * i + k] = word(at + k);
        cand.scores[i] = word(at + 4);
        cand.classes[i] = static_cast<uint16_t>(word(at + 5));
      }
      // The seventh word, the valid flag, is skipped over without being read.
      read_at += kListHeader + size_t{kWordsPerCandidate} * cand.count;
    }

    for (size_t b = 0; b < branches; ++b) {
      const ShapedData<int8_t>& branch = input.inputs[b];
      const uint32_t H = branch.shape.h;
      const uint32_t W = branch.shape.w;
      const auto A = static_cast<uint32_t>(param.num_anchors.at(b));
      const auto K = static_cast<uint32_t>(param.num_classes.at(b));
      const uint32_t channels = branch.shape.c;
      // A tile size below 1 means the whole height or width of the branch.
      const int32_t tile_h = param.tile_h.at(b) < 1 ? static_cast<int32_t>(H) : param.tile_h.at(b);
      const int32_t tile_w = param.tile_w.at(b) < 1 ? static_cast<int32_t>(W) : param.tile_w.at(b);
      const int32_t stride_h = param.stride_h.at(b);
      const int32_t stride_w = param.stride_w.at(b);
      const bool clip = param.clip_to_image.at(b) != 0;
      const int32_t class_offset = param.class_offset.at(b);
      const int32_t anchor_start = param.anchor_start.at(b);
      const DppBranchRoi& roi = input.branch_rois.at(b);
      const int8_t* data = branch.data.data() + uint64_t{n} * H * W * channels;
      // Tiles, then anchors, then rows and columns set the order in which candidates arrive. That
      // order decides which ones meet a full list and how ties are sorted, so the loops cannot be
      // exchanged without changing results.
      for (uint32_t r0 = 0; r0 < H; r0 += static_cast<uint32_t>(tile_h)) {
        for (uint32_t c0 = 0; c0 < W; c0 += static_cast<uint32_t>(tile_w)) {
          // The last tile of a row or column is cut at the border: with H = 10 and a tile height
          // of 4, the third tile has 2 rows.
          const uint32_t V = std::min<uint32_t>(static_cast<uint32_t>(tile_h), H - r0);
          const uint32_t U = std::min<uint32_t>(static_cast<uint32_t>(tile_w), W - c0);
          // Takes effect on the first tile; later tiles find the register's own state in the seed,
          // so its sequence runs on.
          reg.LoadSeed();
          const int32_t image_h = param.fixed_image_size ? param.image_h : input.image_info.at(2 * size_t{n});
          const int32_t image_w = param.fixed_image_size ? param.image_w : input.image_info.at(2 * size_t{n} + 1);
          QXDK_ASSERT((image_w > 0) && (image_h > 0));
          QXDK_ASSERT(static_cast<int32_t>(A) > 0);
          QXDK_ASSERT(static_cast<int32_t>(A) <= kMaxAnchors);
          if (dumping) {
            std::ofstream(input.dump_prefix + "_batch_" + std::to_string(n) + "_branch_" + std::to_string(b + 1) +
                              "_ht_" + std::to_string(r0) + "_wt_" + std::to_string(c0) + "_inside_threshold.txt",
                          std::ios::out | std::ios::trunc);
          }
          for (uint32_t a = 0; a < A; ++a) {
            // The four anchor values are height, width, centre y and centre x, while the deltas
            // come with x before y.
            const size_t anchor_at = 4 * (static_cast<size_t>(anchor_start) + a);
            int32_t anchor[4];
            for (int k = 0; k < 4; ++k) {
              anchor[k] = input.anchors.data.at(anchor_at + k);
              if (anchor[k] < -32768 || anchor[k] > 32767) QXDK_INTERNAL_ERROR("");
            }
            const int32_t ah = anchor[0];
            const int32_t aw = anchor[1];
            for (uint32_t r = 0; r < V; ++r) {
              for (uint32_t c = 0; c < U; ++c) {
                const uint32_t y = r0 + r;
                const uint32_t x = c0 + c;
                // Channels are interleaved per cell, and anchor `a` owns a run of 4 + K of them.
                const int8_t* deltas = data + (uint64_t{y} * W + x) * channels + uint64_t{a} * (4 + K);
                const int8_t* scores = deltas + 4;
                int32_t best = INT_MIN;
                int32_t best_id = -1;
                for (uint32_t k = 0; k < K; ++k) {
                  // The strict comparison gives a tie to the lowest class index.
                  if (scores[k] > best) {
                    best = scores[k];
                    best_id = static_cast<int32_t>(k);
                  }
                }
                QXDK_ASSERT(best_id >= 0);
                const int32_t class_id = best_id + class_offset;
                // Thresholds are looked up by the class id after the branch's offset. A score
                // equal to the limit passes.
                const auto threshold = class_thresholds.find(class_id);
                const int32_t limit = threshold != class_thresholds.end() ? threshold->second : param.score_threshold;
                if (best < limit) continue;

                // Keeps the low 32 bits, so a product or sum that overflows 32 bits wraps around
                // instead of saturating.
                const auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
                const int32_t row = static_cast<int32_t>(y) + roi.values[1];
                const int32_t col = static_cast<int32_t>(x) + roi.values[2];
                // The centre in quarter pixels: with stride 8, row 3 and an anchor offset of 14 it
                // is 14 + 8 * 4 * 3 = 110.
                const int32_t yc = wrap(int64_t{anchor[2]} + int64_t{stride_h} * d * row);
                const int32_t xc = wrap(int64_t{anchor[3]} + int64_t{stride_w} * d * col);
                const int64_t P = int64_t{1} << p;
                // The delta counts in units of 1 / 2^p of the anchor size, and the result keeps
                // `s` fraction bits. With p = 7, s = 4, aw = 64, a delta of 32 and xc = 110: 2048
                // + 14080 = 16128, times 16, shifted right by 7, is 2016, or 126 quarter pixels.
                const int64_t X = (int64_t{wrap(int64_t{deltas[0]} * aw + P * xc)} << s) >> p;
                const int64_t Y = (int64_t{wrap(int64_t{deltas[1]} * ah + P * yc)} << s) >> p;
                // Half the width with `s` fraction bits, less one pixel because corners are
                // inclusive. Continuing the example with a table value of 16: (1024 - 64) / 2 =
                // 480, which gives corners 96 and 156 and so a width of 156 - 96 + 4 = 64.
                const int64_t Wh =
                    (int64_t{wrap(int64_t{input.exp_table.data[deltas[2] + 128]} * aw)} - (int64_t{d} << s)) >> 1;
                const int64_t Hh =
                    (int64_t{wrap(int64_t{input.exp_table.data[deltas[3] + 128]} * ah)} - (int64_t{d} << s)) >> 1;
                int32_t box[4] = {wrap((X - Wh) >> s), wrap((Y - Hh) >> s), wrap((X + Wh) >> s), wrap((Y + Hh) >> s)};
                if (clip) {
                  for (int k = 0; k < 4; ++k) {
                    // The highest coordinate is that of the last pixel: an image width of 640
                    // allows x up to 639 * 4 = 2556.
                    const int64_t high = int64_t{(k % 2 == 0 ? image_w : image_h) - 1} * d;
                    box[k] = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(box[k], high), 0));
                  }
                } else {
                  // The limits are -32768 and 32764, so unclipped coordinates still fit the 16-bit
                  // words they are written to later.
                  for (int32_t& v : box) v = std::clamp(v, -8192 * d, 8191 * d);
                }
                // Only inverted boxes are dropped; equal corners are a box one pixel wide or high.
                if (box[1] > box[3] || box[0] > box[2]) continue;
                uint32_t slot = cand.count;
                if (cand.count < kMaxCandidates) {
                  ++cand.count;
                } else {
                  // With the list full, the newcomer replaces the candidate in a pseudo-random
                  // slot, whatever the two scores are, and the count stays at 4095.
                  slot = reg.Step();
                  if (slot == kMaxCandidates) continue;
                }
                for (int k = 0; k < 4; ++k) cand.boxes[4 * slot + k] = box[k];
                cand.scores[slot] = best;
                cand.classes[slot] = class_id;
              }
            }
          }
          // Hands the state to the next tile. A state still at INT_MAX is outside the seed range,
          // so LoadSeed ignores it.
          reg.seed = reg.state;
        }
      }
    }

    // Includes the candidates restored from the carried list and stops at 4095, however many more
    // passed the threshold.
    result.counts_after_threshold[n] = static_cast<int32_t>(cand.count);
    if (dumping) {
      std::ofstream out(input.dump_prefix + "_num_box_after_threshold.txt", std::ios::out | std::ios::trunc);
      if (out) out << "The number of remaining boxes after threshold = " << cand.count << "\n";
    }

    // The kept list: the candidates as they are, or sorted and suppressed on the last block.
    std::vector<int32_t> kept_boxes;
    std::vector<int32_t> kept_scores;
    std::vector<int32_t> kept_classes;
    uint32_t kept = cand.count;
    // Without suppression the candidates stay in the order of their slots, unsorted.
    if (!input.last_block || param.skip_nms) {
      kept_boxes.assign(cand.boxes.begin(), cand.boxes.begin() + 4 * cand.count);
      for (uint32_t i = 0; i < cand.count; ++i) kept_scores.push_back(CheckedCast<int16_t>(cand.scores[i]));
      kept_classes.assign(cand.classes.begin(), cand.classes.begin() + cand.count);
    } else if (cand.count > 0) {
      if (cand.count > kMaxCandidates) QXDK_INTERNAL_ERROR("");
      const bool stable = param.use_stable_sort && !param.stable_sort_disabled;
      const std::vector<uint32_t> order = SortByScore(cand.scores, cand.count, stable);
      std::vector<int32_t> sorted_boxes(4 * cand.count);
      std::vector<int32_t> sorted_scores(cand.count);
      std::vector<int32_t> sorted_classes(cand.count);
      for (uint32_t i = 0; i < cand.count; ++i) {
        for (int k = 0; k < 4; ++k) sorted_boxes[4 * i + k] = cand.boxes[4 * order[i] + k];
        sorted_scores[i] = cand.scores[order[i]];
        sorted_classes[i] = cand.classes[order[i]];
      }
      QXDK_ASSERT(cand.count <= kMaxCandidates);
      const std::vector<uint32_t> survivors = Suppress(sorted_boxes, sorted_scores, sorted_classes, cand.count,
                                                       param.nms_iou_threshold, param.nms_score_gap);
      std::fill(cand.valid.begin(), cand.valid.begin() + cand.count, 0);
      for (uint32_t i : survivors) {
        cand.valid[i] = 1;
        for (int k = 0; k < 4; ++k) kept_boxes.push_back(sorted_boxes[4 * i + k]);
        kept_scores.push_back(sorted_scores[i]);
        kept_classes.push_back(sorted_classes[i]);
      }
      kept = static_cast<uint32_t>(survivors.size());
    } else {
      kept = 0;
    }

    if (input.last_block) {
      // Only `max_boxes` rows are written, but `kept_counts` below reports the number kept before
      // this cut, so it can be larger than the number of rows.
      const uint32_t rows = std::min(kept, max_boxes);
      for (uint32_t k = 0; k < rows; ++k) {
        const int32_t values[6] = {kept_boxes[4 * k],     kept_boxes[4 * k + 1], kept_boxes[4 * k + 2],
                                   kept_boxes[4 * k + 3], kept_scores[k],        kept_classes[k]};
        for (int v = 0; v < 6; ++v) {
          result.output.At(T4<uint32_t>(n, 0, k, static_cast<uint32_t>(v))) = CheckedCast<int16_t>(values[v]);
        }
      }
    } else {
      // Every write stays inside the list output.
      const size_t needed = kListHeader + size_t{kWordsPerCandidate} * kept;
      // A full list takes 2 + 7 * 4095 = 28667 words, and several batches share the output, so the
      // room is checked for each one.
      if (write_at + needed > list_out.size()) QXDK_INTERNAL_ERROR("");
      list_out[write_at] = ListWord(kept);
      // The state must fit 16 bits, so a valid seed has to be loaded by this point; ListWord
      // asserts it.
      list_out[write_at + 1] = ListWord(reg.state);
      for (uint32_t i = 0; i < kept; ++i) {
        int16_t* words = &list_out[write_at + kListHeader + size_t{kWordsPerCandidate} * i];
        for (int k = 0; k < 4; ++k) words[k] = CheckedCast<int16_t>(kept_boxes[4 * i + k]);
        words[4] = CheckedCast<int16_t>(kept_scores[i]);
        words[5] = ListWord(kept_classes[i]);
        words[6] = ListWord(cand.valid[i]);
      }
      write_at += needed;
    }
    result.kept_counts[n] = static_cast<int32_t>(kept);
  }
  return result;
}

// Rewrites each row of six 16-bit values as a byte string with one type per column, then regroups
// the bytes into 16-bit words. Columns can only be of types 1, 2 and 7.
ShapedData<int16_t> PackDppOutput(const ShapedData<int16_t>& result, const std::vector<int32_t>& counts,
                                  const std::vector<uint32_t>& element_types) {
  const T4<uint32_t>& shape = result.shape;
  if (counts.size() != shape.n) QXDK_INTERNAL_ERROR("The count of num of boxes should be equal to the batch size");
  if (shape.c != 6 || element_types.size() != 6) QXDK_INTERNAL_ERROR("");
  uint32_t box_bytes = 0;
  // Types {2, 2, 2, 2, 1, 1} make 4 * 2 + 2 * 1 = 10 bytes per row, which is 5 words.
  for (uint32_t type : element_types) box_bytes += ElementBits(type) / 8;
  const uint32_t words = DivExactly(box_bytes, uint32_t{2});
  ShapedData<int16_t> packed = MakeShapedData<int16_t>(T4<uint32_t>(shape.n, shape.h, shape.w, words));
  std::vector<uint8_t> buffer(2 * size_t{words});
  for (uint32_t n = 0; n < shape.n; ++n) {
    for (uint32_t h = 0; h < shape.h; ++h) {
      for (uint32_t row = 0; row < shape.w; ++row) {
        std::fill(buffer.begin(), buffer.end(), uint8_t{0});
        // Rows from the batch's count onward hold fill values, which may not fit 8 bits. They are
        // truncated, while the values of real boxes go through a checked cast.
        const bool valid = static_cast<int64_t>(row) < counts[n];
        size_t at = 0;
        for (uint32_t v = 0; v < 6; ++v) {
          const int16_t value = result.data[((uint64_t{n} * shape.h + h) * shape.w + row) * 6 + v];
          switch (element_types[v]) {
            case 1:
              buffer[at++] = static_cast<uint8_t>(valid ? CheckedCast<int8_t>(value) : static_cast<int8_t>(value));
              break;
            case 7:
              buffer[at++] = valid ? CheckedCast<uint8_t>(value) : static_cast<uint8_t>(value);
              break;
            // Low byte first, to match how the words are put together below.
            case 2:
              buffer[at++] = static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xFF);
              buffer[at++] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
              break;
            default:
              QXDK_INTERNAL_ERROR("Unexpected element_type ", element_types[v]);
          }
        }
        for (uint32_t k = 0; k < words; ++k) {
          // Built by shifts, so the words have the same value on any host byte order.
          packed.data[((uint64_t{n} * shape.h + h) * shape.w + row) * words + k] =
              static_cast<int16_t>(uint16_t{buffer[2 * k]} | uint16_t{buffer[2 * k + 1]} << 8);
        }
      }
    }
  }
  return packed;
}

}  // namespace qxdk
