// The numeric kernels of the CPU operators.
#include "runtime/cpu/cpu_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

using namespace qxdk;

// Implements the arithmetic of the CPU operators on buffers the caller owns: softmax, box
// decoding, box suppression and the division of quantised features. The kernels do not call one
// another; the two divisions share the helpers that turn a shift into a scale and read a
// denominator. Some inputs are working storage too: decoding can overwrite the deltas, and
// suppression can rearrange boxes, scores and class ids.
extern "C" void qxrtInternalSoftmax(const float* input, int32_t n, int32_t h, int32_t w, int32_t c, float* output,
                                    uint8_t per_position) {
  if (n <= 0 || h <= 0 || w <= 0 || c <= 0) return;
  // Each row is normalised on its own. With n=2, h=1, w=3, c=4 there are six rows of 4 values per
  // position, otherwise two rows of 12.
  const int64_t row = per_position ? c : int64_t{h} * w * c;
  const int64_t rows = per_position ? int64_t{n} * h * w : n;
  for (int64_t r = 0; r < rows; ++r) {
    const float* in = input + r * row;
    float* out = output + r * row;
    float m = in[0];
    for (int64_t i = 1; i < row; ++i) m = std::max(m, in[i]);
    float s = 0.0f;
    for (int64_t i = 0; i < row; ++i) {
      // Subtracting the maximum makes the largest exponent 0, so for finite input no term exceeds
      // 1 and the sum is at least 1. Each input is read before its own output is written, so both
      // may be the same buffer.
      out[i] = expf(in[i] - m);
      s += out[i];
    }
    for (int64_t i = 0; i < row; ++i) out[i] /= s;
  }
}

namespace {

// Gives a shift count for a positive scale: 16 gives 4, while 10 gives 3 because the fraction is
// dropped. Shifting therefore matches the scale just for powers of two.
int32_t Log2Abs(int32_t scale) {
  const double v = std::log2(static_cast<double>(scale));
  return static_cast<int32_t>(std::fabs(v));
}

int64_t Clamp(int64_t v, int64_t low, int64_t high) { return std::min(std::max(v, low), high); }

}  // namespace

extern "C" void qxrtInternalDecodeBoxes(const DecodeBoxParams* params, int32_t* deltas, const int32_t* anchor_refs,
                                        int32_t count, const int32_t* anchors, const int32_t* roi,
                                        const int32_t* exp_table, uint8_t clip, int32_t unit, int32_t x_scale,
                                        int32_t delta_scale, int32_t* out) {
  if (count <= 0) return;
  std::memset(out, 0, static_cast<size_t>(count) * 16);
  const int32_t s1 = Log2Abs(x_scale);
  const int32_t s2 = Log2Abs(delta_scale);
  for (int32_t i = 0; i < count; ++i) {
    int64_t W, H, cx, cy;
    // One region serves all the boxes here. Its corners are inclusive, which is why unit is added:
    // corners 0 and 15 with unit 1 give a width of 16 and a centre of 7.
    if (params->from_roi) {
      W = unit + (roi[2] - roi[0]);
      H = unit + (roi[3] - roi[1]);
      cx = roi[0] + (roi[2] - roi[0]) / 2;
      cy = roi[1] + (roi[3] - roi[1]) / 2;
    } else {
      // A reference holds row, column and anchor index; an anchor holds height, width, and the y
      // and x offsets of its centre from the grid cell.
      const int32_t* ref = anchor_refs + 3 * i;
      const int32_t* anchor = anchors + 4 * ref[2];
      H = anchor[0];
      W = anchor[1];
      cx = int64_t{unit} * params->stride_x * ref[1] + anchor[3];
      cy = int64_t{unit} * params->stride_y * ref[0] + anchor[2];
    }
    int32_t* delta = deltas + 4 * i;
    if (params->dequantise) {
      // 32-bit arithmetic that wraps, then an arithmetic shift.
      for (int k = 0; k < 4; ++k) {
        const uint32_t centred = static_cast<uint32_t>(delta[k]) - static_cast<uint32_t>(params->zero_points[k]);
        const auto scaled = static_cast<int32_t>(centred * static_cast<uint32_t>(params->scales[k]));
        // The result replaces the caller's delta, so running the same buffer through again would
        // scale it twice.
        delta[k] = scaled >> params->shift;
      }
    }
    // The centre stays multiplied by x_scale until the corners are formed. With cx=100, W=32,
    // delta 8, delta_scale 16 and x_scale 4: (1600 + 256) << 2 >> 4 = 464, which is 116 * 4.
    const int64_t X = ((cx * delta_scale + W * delta[0]) << s1) >> s2;
    const int64_t Y = ((cy * delta_scale + H * delta[1]) << s1) >> s2;
    // The table is indexed from -128, so a delta must not be lower. Continuing with a table entry
    // of 4 and unit 1: (32 * 4 - 4) >> 1 = 62, and the corners become (464 - 62) >> 2 = 100 and
    // (464 + 62) >> 2 = 131, again 32 wide when counted inclusively.
    const int64_t hw = (W * exp_table[delta[2] + 128] - int64_t{x_scale} * unit) >> 1;
    const int64_t hh = (H * exp_table[delta[3] + 128] - int64_t{x_scale} * unit) >> 1;
    int64_t box[4] = {(X - hw) >> s1, (Y - hh) >> s1, (X + hw) >> s1, (Y + hh) >> s1};
    if (clip) {
      // The last valid coordinate is that of the last pixel, in units: width 1920 with unit 4
      // gives 7676.
      const int64_t max_x = int64_t{unit} * (params->image_width - 1);
      const int64_t max_y = int64_t{unit} * (params->image_height - 1);
      box[0] = Clamp(box[0], 0, max_x);
      box[2] = Clamp(box[2], 0, max_x);
      box[1] = Clamp(box[1], 0, max_y);
      box[3] = Clamp(box[3], 0, max_y);
    } else {
      for (int64_t& v : box) v = Clamp(v, -(int64_t{unit} * 8192), int64_t{unit} * 8191);
    }
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<int32_t>(box[k]);
  }
}

// Greedy suppression: each box still alive is emitted and then knocks out later boxes of its class
// that overlap it enough. Nothing here sorts, so the input order decides which of two overlapping
// boxes stays.
extern "C" int32_t qxrtInternalSuppressBoxes(const SuppressBoxParams* params, int32_t* boxes, int32_t* scores,
                                             int32_t* class_ids, int32_t count, int32_t size_offset, int32_t iou_den,
                                             int32_t* out_boxes, int32_t* out_class_ids, int32_t* out_scores,
                                             int32_t* out_count, uint8_t* keep) {
  if (count < 1) {
    *out_count = 0;
    return qxrtErrorInvalidConfig;
  }
  const auto n = static_cast<size_t>(count);
  std::memset(out_boxes, 0, n * 16);
  std::memset(out_class_ids, 0, n * 4);
  std::memset(out_scores, 0, n * 4);
  *out_count = 0;
  // The flags start 2 * n words into the work buffer, so it must hold at least 3 * n words.
  int32_t* suppressed = params->work + 2 * n;
  std::memset(suppressed, 0, n * 4);
  auto* areas = static_cast<int64_t*>(g_qxrt_memory_hook.malloc_hook(n * sizeof(int64_t)));
  // At this point the outputs are already cleared and the count is 0.
  if (areas == nullptr) return qxrtErrorMemoryAllocationFail;
  for (size_t k = 0; k < n; ++k) {
    const int32_t* b = boxes + 4 * k;
    // The subtraction is widened to 64 bits first. With size_offset 1, a box from 0 to 9 on both
    // axes has area 100.
    areas[k] = (int64_t{b[2]} - b[0] + size_offset) * (int64_t{b[3]} - b[1] + size_offset);
  }
  int32_t live_end = count;
  int32_t pending = 0;
  for (int32_t i = 0; i < live_end; ++i) {
    if (suppressed[i]) continue;
    // After more than ten suppressions the rest of the list is closed up, so the inner loop stops
    // stepping over dead boxes. Positions up to i stay put; areas and flags must move along with
    // the boxes.
    if (pending > 10) {
      // Move the live boxes ahead down over the suppressed ones.
      int32_t to = i + 1;
      for (int32_t from = i + 1; from < live_end; ++from) {
        if (suppressed[from]) continue;
        if (to != from) {
          std::memcpy(boxes + 4 * to, boxes + 4 * from, 16);
          scores[to] = scores[from];
          class_ids[to] = class_ids[from];
          areas[to] = areas[from];
          suppressed[to] = 0;
        }
        ++to;
      }
      // The vacated tail holds stale copies, so it is flagged as suppressed before the live range
      // shrinks.
      for (int32_t k = to; k < live_end; ++k) suppressed[k] = 1;
      live_end = to;
      pending = 0;
    }
    const int32_t* b = boxes + 4 * i;
    std::memcpy(out_boxes + 4 * *out_count, b, 16);
    out_class_ids[*out_count] = class_ids[i];
    out_scores[*out_count] = scores[i];
    ++*out_count;
    for (int32_t t = i + 1; t < live_end; ++t) {
      if (suppressed[t] || class_ids[t] != class_ids[i]) continue;
      // A box scoring less than score_gap below the current one survives any overlap: with a gap
      // of 5, scores 100 and 97 both stay. The difference is taken in 64 bits so it cannot
      // overflow.
      if (int64_t{scores[i]} - scores[t] < params->score_gap) continue;
      const int32_t* o = boxes + 4 * t;
      const int64_t left = std::max(b[0], o[0]);
      const int64_t right = std::min(b[2], o[2]);
      const int64_t top = std::max(b[1], o[1]);
      const int64_t bottom = std::min(b[3], o[3]);
      // Equal edges still count as overlap, since the corners are inclusive when size_offset is 1.
      if (left > right || top > bottom) continue;
      const int64_t inter = (right - left + size_offset) * (bottom - top + size_offset);
      const int64_t uni = areas[i] + areas[t] - inter;
      // Tests intersection over union against iou_num / iou_den without dividing, and equality
      // suppresses. Two areas of 100 sharing 50 have a union of 150; at 1/3 this compares 150 with
      // 150, so the later box goes.
      if (int64_t{iou_den} * inter >= uni * params->iou_num) {
        suppressed[t] = 1;
        ++pending;
      }
    }
  }
  if (keep != nullptr) {
    // The flags follow the positions the boxes have on return, after any closing up, not those on
    // entry.
    for (size_t k = 0; k < n; ++k) keep[k] = suppressed[k] ? 0 : 1;
  }
  g_qxrt_memory_hook.free_hook(areas);
  return qxrtSuccess;
}

namespace qxdk {
namespace {

// 2^-s in single precision.
float ShiftScale(int8_t s) {
  // A shift of 4 gives 0.0625 and a shift of -3 gives 8.
  if (s >= 0) return 1.0f / static_cast<float>(uint64_t{1} << (s % 32));
  return static_cast<float>(uint64_t{1} << ((-s) % 32));
}

// Reads the first channel at a position, stepping by aligned dimensions. With aligned height 4,
// width 6 and 8 channels, n=0, h=1, w=2 is element (1 * 6 + 2) * 8 = 64, at byte 256.
uint32_t Denominator(const QuantDivisionInput& den, uint32_t n, uint32_t h, uint32_t w) {
  const FeatureInfo& f = *den.info;
  const uint64_t at = ((uint64_t{n} * f.aligned_dims[1] + h) * f.aligned_dims[2] + w) * f.aligned_dims[3];
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(den.data) + 4 * at, 4);
  if (f.flags & kFeatureBigEndian) v = __builtin_bswap32(v);
  return v;
}

// The channel count is left out, because a numerator with many channels is divided by one value
// per position.
bool SameValid(const FeatureInfo& a, const FeatureInfo& b) {
  return a.valid_dims[0] == b.valid_dims[0] && a.valid_dims[1] == b.valid_dims[1] && a.valid_dims[2] == b.valid_dims[2];
}

typedef float Float16 __attribute__((vector_size(64)));

}  // namespace

// Computes (x + e) * g0 / (S * g1 + d * g0) and writes the results densely in n, h, w, c order,
// without the input's padding.
int32_t QuantDivideMultiChannel(const QuantDivisionInput& numerator, const QuantDivisionInput& denominator, int32_t d,
                                int32_t e, float* out, bool allow_vector) {
  const FeatureInfo& a = *numerator.info;
  const FeatureInfo& b = *denominator.info;
  const bool native = a.layout == 0 && b.layout == 0;
  const bool blocked = a.layout == LAYOUT_NHCW_8W4C && b.layout == LAYOUT_NCHW_8C;
  if (!SameValid(a, b) || !(native || blocked)) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalCPUOperator);
    return qxrtErrorIllegalCPUOperator;
  }
  const float g0 = ShiftScale(numerator.shift);
  const float g1 = ShiftScale(denominator.shift);
  // With shifts 4 and 8, d=2, S=512, e=2 and x=15: the offset is 0.125, Q is 2.125, and 17 *
  // 0.0625 / 2.125 = 0.5.
  const float o = static_cast<float>(d) * g0;
  const uint32_t N = a.valid_dims[0], H = a.valid_dims[1], W = a.valid_dims[2], C = a.valid_dims[3];
  const uint32_t H0 = a.aligned_dims[1], W0 = a.aligned_dims[2], C0 = a.aligned_dims[3];
  const auto* x = static_cast<const int8_t*>(numerator.data);
  const uint64_t out_bytes = uint64_t{N} * H * W * C * 4;
  const auto out_at = reinterpret_cast<uintptr_t>(out);
  const auto in_at = reinterpret_cast<uintptr_t>(x);
  const uint64_t in_bytes = uint64_t{N} * H0 * W0 * C0;
  const bool overlaps = out_at < in_at + in_bytes && in_at < out_at + out_bytes;
  // A block reads 16 inputs before it writes 64 bytes, whereas the scalar loop writes after each
  // read, so overlapping buffers stay on the scalar path to keep one result for both settings.
  const bool vector = allow_vector && native && C >= 19 && !overlaps;
  uint64_t k = 0;
  for (uint32_t n = 0; n < N; ++n) {
    for (uint32_t h = 0; h < H; ++h) {
      for (uint32_t w = 0; w < W; ++w) {
        const float S = static_cast<float>(static_cast<int32_t>(Denominator(denominator, n, h, w)));
        const float Q = S * g1 + o;
        uint32_t c = 0;
        if (vector) {
          const int8_t* pixel = x + ((uint64_t{n} * H0 + h) * W0 + w) * C0;
          // The scalar loop carries on from the same c: 35 channels take two blocks and then
          // channels 32 to 34.
          for (; c + 16 <= C; c += 16) {
            Float16 v;
            for (int j = 0; j < 16; ++j) v[j] = static_cast<float>(pixel[c + j] + e);
            v = (v * g0) / Q;
            std::memcpy(out + k, &v, sizeof v);
            k += 16;
          }
        }
        for (; c < C; ++c) {
          uint64_t at;
          if (native) {
            at = ((uint64_t{n} * H0 + h) * W0 + w) * C0 + c;
          } else {
            // Within a row, channels lie in groups of four, each spanning the aligned width. With
            // W0=8, w=3 and c=6 the offset in the row is 32 + 12 + 2 = 46.
            at = (uint64_t{n} * H0 + h) * W0 * C0 + (c / 4) * 4 * W0 + 4 * w + c % 4;
          }
          out[k++] = (static_cast<float>(x[at] + e) * g0) / Q;
        }
      }
    }
  }
  return qxrtSuccess;
}

// Applies the multi-channel formula to channel 0 alone, giving one float per position; the
// accepted blocked numerator layout is a different one.
int32_t QuantDivideSingleChannel(const QuantDivisionInput& numerator, const QuantDivisionInput& denominator, int32_t d,
                                 int32_t e, float* out) {
  const FeatureInfo& a = *numerator.info;
  const FeatureInfo& b = *denominator.info;
  const bool native = a.layout == 0 && b.layout == 0;
  const bool blocked = a.layout == LAYOUT_NHWC_32W2C && b.layout == LAYOUT_NCHW_8C;
  if (!SameValid(a, b) || !(native || blocked)) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalCPUOperator);
    return qxrtErrorIllegalCPUOperator;
  }
  const float g0 = ShiftScale(numerator.shift);
  const float g1 = ShiftScale(denominator.shift);
  const float o = static_cast<float>(d) * g0;
  const uint32_t N = a.valid_dims[0], H = a.valid_dims[1], W = a.valid_dims[2];
  const uint32_t H0 = a.aligned_dims[1], W0 = a.aligned_dims[2], C0 = a.aligned_dims[3];
  const auto* x = static_cast<const int8_t*>(numerator.data);
  uint64_t k = 0;
  for (uint32_t n = 0; n < N; ++n) {
    for (uint32_t h = 0; h < H; ++h) {
      for (uint32_t w = 0; w < W; ++w) {
        const float S = static_cast<float>(static_cast<int32_t>(Denominator(denominator, n, h, w)));
        const float Q = S * g1 + o;
        // Stepping by the aligned channel count skips padding: with C0=4, column 3 of the first
        // row is byte 12.
        out[k++] = (static_cast<float>(x[((uint64_t{n} * H0 + h) * W0 + w) * C0] + e) * g0) / Q;
      }
    }
  }
  return qxrtSuccess;
}

}  // namespace qxdk
