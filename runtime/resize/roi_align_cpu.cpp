// RoiAlign of decorated ROIs on the CPU: bilinear sampling in integer fixed point on each ROI's
// pyramid level, refined by a power of two, then reduced by 2 x 2 pooling stages, exactly as the
// accelerator leaves its output.
#include <cmath>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/feature_data.h"
#include "runtime/layout/feature_data_convert.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/resize/roi_align.h"
#include "runtime/run/run_instance.h"

namespace qxdk {

int32_t RoundHalfAway(float value) {
  // Values beyond any meaningful stage count (and NaN) are kept inside the integer range.
  if (!(value > -1e9f)) return -1000000000;
  if (value > 1e9f) return 1000000000;
  return static_cast<int32_t>(std::round(value));
}

namespace {

namespace p = roi_align_param;

// The name under which the log lines of Calculate appear.
constexpr const char* kFunction = "qxrtInternalCalculateASingleRoiAlignCPU";

// Reads the FeatureInfo entry of a handle, whose low 22 bits are its index in the model's table.
// On failure the entry is all zeros, so callers must test `status` before using it.
FeatureInfo InfoOf(uint64_t feature, int32_t* status) {
  FeatureInfo info{};
  const uint8_t* record = nullptr;
  *status = qxrtInternalGetModelInfoFromHandle(&record, feature | 0x3fffff);
  if (*status != qxrtSuccess) return info;
  uint32_t size = 0;
  *status = qxrtGetFeatureAlignedTotalByteSize(&size, feature);
  if (*status != qxrtSuccess) return info;
  // The 32-bit value at byte 224 of the model record is the table's offset from the record's
  // start.
  std::memcpy(&info, record + RdI32(record + 224) + (feature & 0x3fffff) * sizeof(FeatureInfo), sizeof(info));
  return info;
}

// A host block of the runtime's memory hooks, released on every path.
struct HostBlock {
  uint8_t* data = nullptr;
  HostBlock() = default;
  // A copy would make two owners free the same block.
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;
  ~HostBlock() {
    if (data != nullptr) g_qxrt_memory_hook.free_hook(data);
  }
  // The block comes zeroed, which the unused parts of the output slots rely on, and a size of 0
  // still asks for one byte so that null means failure. A block already held is not freed, so call
  // this once per object.
  bool Take(uint64_t size) {
    data = static_cast<uint8_t*>(g_qxrt_memory_hook.calloc_hook(static_cast<size_t>(size == 0 ? 1 : size), 1));
    return data != nullptr;
  }
};

// One pyramid level as the sampling reads it.
struct Level {
  const int8_t* data = nullptr;
  uint64_t bytes = 0;
  // The valid extents bound the coordinates in Sample and ChosenStages; the aligned ones locate a
  // value in storage.
  int32_t hs = 0, ws = 0;  // valid height and width
  int32_t ah = 0, aw = 0;  // aligned height and width
  int32_t cs = 0;          // aligned channels
  // With 5 fraction bits, coordinate 48 lies one and a half cells from the origin.
  int32_t sh = 0, sw = 0;  // fraction bits of the ROI coordinates on this level
  int32_t stride_h = 0, stride_w = 0;
};

// A stride that is not positive counts as 1.
int32_t Shift(int32_t stride) {
  // Box coordinates are quarter pixels of the input image, hence 2 bits on top of log2 of the
  // stride: stride 8 gives 5, since 32 quarter pixels make one cell.
  return stride > 0 ? static_cast<int32_t>(std::trunc(std::log2(static_cast<double>(stride)))) + 2 : 2;
}

// The value at row r, column q, channel c of the level's aligned storage; 0 outside it.
int32_t At(const Level& f, int32_t r, int32_t q, int32_t c) {
  // Padding between the valid and the aligned extents counts as inside and is read as stored.
  if (r < 0 || q < 0 || r >= f.ah || q >= f.aw) return 0;
  const uint64_t index = (uint64_t(r) * uint32_t(f.aw) + uint32_t(q)) * uint32_t(f.cs) + uint32_t(c);
  return index < f.bytes ? f.data[index] : 0;
}

// 32-bit arithmetic as the device does it: products wrap, shifts of signed values are arithmetic.
int32_t Mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
// Going through uint32_t gives defined wrapping where signed overflow would be undefined.
int32_t Add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t Sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
// The mask keeps the count below 32, as a larger one would be undefined; a shift by 32 acts as a
// shift by 0.
int32_t Shl(int32_t a, int32_t s) { return static_cast<int32_t>(static_cast<uint32_t>(a) << (s & 31)); }

// The output's shape and the pooling parameters, fixed for the whole call. Slots are laid out by
// the aligned sizes, while sampling fills the valid part.
struct Geometry {
  int32_t ph, pw, cv;  // valid pooled height, width, channels of the output
  int32_t ah, aw, ac;  // aligned output height, width, channels
  int32_t padding_mode;
  int32_t pool_method;
  int32_t num_pooling;
  int32_t max_num_pooling;
};

// The stage count a region chooses for itself (num_pooling negative).
int32_t ChosenStages(const qxrt_decorated_roi_t& roi, const Level& f, const Geometry& g) {
  // The divisions below need positive sizes.
  if (g.ph <= 0 || g.pw <= 0) return 0;
  // Quarter pixels divided by four times the stride are cells of this level.
  const float sy = 4.0f * static_cast<float>(f.stride_h);
  const float sx = 4.0f * static_cast<float>(f.stride_w);
  auto clamp = [](float v, int32_t hi) {
    // The upper bound is applied first, so a level of extent 0, whose bound is -1, still ends at
    // 0.
    const float upper = static_cast<float>(hi - 1);
    v = v < upper ? v : upper;
    return v > 0.0f ? v : 0.0f;
  };
  const float ya = clamp(static_cast<float>(roi.top) / sy, f.hs);
  const float yb = clamp(static_cast<float>(roi.bottom) / sy, f.hs);
  const float xa = clamp(static_cast<float>(roi.left) / sx, f.ws);
  const float xb = clamp(static_cast<float>(roi.right) / sx, f.ws);
  // Finds how many halvings bring the region's span down to the pooled size. With stride 8, top 0,
  // bottom 864 and 7 output rows, the span is 27 + 1 cells, 28 / 7 is 4 and the result is 2,
  // provided the level has at least 28 rows.
  const int32_t a = RoundHalfAway(std::log2((yb - ya + 1.0f) / static_cast<float>(g.ph)));
  const int32_t b = RoundHalfAway(std::log2((xb - xa + 1.0f) / static_cast<float>(g.pw)));
  // Both axes are pooled together, so the one that needs more stages decides.
  int32_t w = a > b ? a : b;
  if (w < 0) w = 0;
  return g.max_num_pooling > 0 && w > g.max_num_pooling ? g.max_num_pooling : w;
}

// The distance between two samples in box units, rounded down. With a padding mode the box is
// taken one cell longer and split into `count` parts; without one it is split into count - 1,
// aiming the last sample at the far edge. For shift 5, a box from 0 to 416 and 14 samples, both
// give 32: 448 / 14 and 416 / 13.
uint32_t Step(int32_t low, int32_t high, int32_t shift, int32_t count, int32_t padding_mode) {
  if (padding_mode != 0) {
    // The shift does not simply cancel out: in 32 bits the numerator's high bits drop off, which
    // changes the result for large boxes.
    const uint32_t num = static_cast<uint32_t>(Add(Sub(high, low), Shl(1, shift))) << shift;
    const uint32_t den = static_cast<uint32_t>(count) << shift;
    return den == 0 ? 0 : num / den;
  }
  const uint32_t num = static_cast<uint32_t>(Sub(high, low)) << shift;
  const uint32_t den = static_cast<uint32_t>(count - 1) << shift;
  // A single sample without a padding mode has a divisor of 0 and gets step 0, so it stays at the
  // low edge.
  return den == 0 ? 0 : num / den;
}

// Samples one region into `grid` (rows of (AW << U) x AC bytes).
void Sample(const qxrt_decorated_roi_t& roi, const Level& f, const Geometry& g, int32_t stages, uint8_t* grid) {
  // Each pooling stage halves both axes, so the grid starts 2^stages times larger each way: 7 rows
  // with 2 stages are sampled as 28.
  const int32_t rows = g.ph << stages;
  const int32_t cols = g.pw << stages;
  const int32_t sh = f.sh, sw = f.sw;
  const uint32_t step_y = Step(roi.top, roi.bottom, sh, rows, g.padding_mode);
  const uint32_t step_x = Step(roi.left, roi.right, sw, cols, g.padding_mode);
  const int32_t one_h = Shl(1, sh), one_w = Shl(1, sw);
  // The pitch follows the aligned width, as Pool expects; columns beyond the valid ones are not
  // written and keep the caller's zeros.
  const uint64_t pitch = uint64_t(uint32_t(g.aw) << stages) * uint32_t(g.ac);
  for (int32_t j = 0; j < rows; ++j) {
    const int32_t y = Add(roi.top, static_cast<int32_t>(uint32_t(j) * step_y));
    for (int32_t k = 0; k < cols; ++k) {
      const int32_t x = Add(roi.left, static_cast<int32_t>(uint32_t(k) * step_x));
      // A coordinate exactly at the far end, hs << sh, still counts as inside. The limits are
      // formed in 64 bits because a shifted extent may not fit in 32.
      const bool outside = y < 0 || int64_t{y} > (int64_t{f.hs} << sh) || x < 0 || int64_t{x} > (int64_t{f.ws} << sw);
      int32_t y0 = 0, x0 = 0;
      // Only mode 1 takes this path. Its base cell is not pulled back to the last valid one, so a
      // sample beyond the level finds zeros there.
      bool zero_path = g.padding_mode == 1 && outside;
      if (zero_path) {
        y0 = (y > 0 ? y : 0) >> sh;
        x0 = (x > 0 ? x : 0) >> sw;
      } else {
        y0 = (y > 0 ? y : 0) >> sh;
        if (int64_t{y} > (int64_t{f.hs - 1} << sh) && g.padding_mode == 3) y0 = f.hs - 1;
        if (y0 > f.hs - 1) y0 = f.hs - 1;
        x0 = (x > 0 ? x : 0) >> sw;
        if (int64_t{x} > (int64_t{f.ws - 1} << sw) && g.padding_mode == 3) x0 = f.ws - 1;
        if (x0 > f.ws - 1) x0 = f.ws - 1;
      }
      // The fraction is measured from the base cell after clamping, so it can leave the range of
      // one cell: with 5 bits, a y of -8 has base 0 and fraction -8, and the two row weights
      // become 40 and -8.
      const int32_t fy = Sub(y, Shl(y0, sh));
      const int32_t fx = Sub(x, Shl(x0, sw));
      auto value = [&](int32_t r, int32_t q, int32_t c) {
        // The zero path stops at the valid extents. The other path stops at the aligned ones in
        // At, so the neighbour after the last valid cell is what the padding holds, or 0 where
        // there is no padding.
        if (zero_path) return (r >= 0 && r < f.hs && q >= 0 && q < f.ws) ? At(f, r, q, c) : 0;
        return (y0 >= 0 && x0 >= 0) ? At(f, r, q, c) : 0;
      };
      uint8_t* out = grid + uint64_t(j) * pitch + uint64_t(k) * uint32_t(g.ac);
      // Padding channels are not written and stay 0.
      for (int32_t c = 0; c < g.cv; ++c) {
        // Blends along the row first and drops those fraction bits before blending down the
        // column; keeping them to the end would round differently. With 5 bits, values 10 and 20
        // and fraction 8 give 10 * 24 + 20 * 8 = 400, and 400 >> 5 is 12.
        const int32_t top = Add(Mul(value(y0, x0, c), Sub(one_w, fx)), Mul(value(y0, x0 + 1, c), fx));
        const int32_t bot = Add(Mul(value(y0 + 1, x0, c), Sub(one_w, fx)), Mul(value(y0 + 1, x0 + 1, c), fx));
        const int32_t v = Add(Mul(top >> sw, Sub(one_h, fy)), Mul(bot >> sw, fy)) >> sh;
        // Keeps the low byte: -3 is stored as 253, which the signed cast in Pool turns back into
        // -3.
        out[c] = static_cast<uint8_t>(v);
      }
    }
  }
}

// The pooling stages of one region from `in` (the sample grid's copy) through `out`. False on a
// stage whose rows or columns are not positive and even.
bool Pool(uint8_t* in, uint8_t* out, const Geometry& g, int32_t stages) {
  const int32_t rows = g.ph << stages;
  // Taken from the aligned width, so padding columns are pooled along and the last stage ends with
  // the slot's own row pitch.
  const int32_t cols = g.aw << stages;
  const int32_t ac = g.ac;
  for (int32_t s = 0; s < stages; ++s) {
    const int32_t hs = rows >> s, ws = cols >> s;
    // The sizes are a base shifted left by the stages still to go, so they are even whenever the
    // base is positive. A zero height, width or channel count ends here.
    if (hs <= 0 || ws <= 0 || hs % 2 != 0 || ws % 2 != 0 || ac < 1) return false;
    const uint64_t in_pitch = uint64_t(uint32_t(ws)) * uint32_t(ac);
    const uint64_t out_pitch = uint64_t(uint32_t(ws / 2)) * uint32_t(ac);
    for (int32_t r = 0; r < hs / 2; ++r) {
      for (int32_t q = 0; q < ws / 2; ++q) {
        for (int32_t c = 0; c < ac; ++c) {
          const auto read = [&](int32_t rr, int32_t qq) {
            return static_cast<int32_t>(static_cast<int8_t>(in[uint64_t(rr) * in_pitch + uint64_t(qq) * ac + c]));
          };
          const int32_t a = read(2 * r, 2 * q), b = read(2 * r, 2 * q + 1);
          const int32_t d = read(2 * r + 1, 2 * q), e = read(2 * r + 1, 2 * q + 1);
          int32_t v = 0;
          if (g.pool_method == 1) {
            v = a > b ? a : b;
            v = v > d ? v : d;
            v = v > e ? v : e;
          } else {
            // The shift rounds the average down: -1, -1, -1 and -2 sum to -5 and give -2.
            v = (a + b + d + e) >> 2;
          }
          out[uint64_t(r) * out_pitch + uint64_t(q) * ac + c] = static_cast<uint8_t>(v);
        }
      }
    }
    // The packed result becomes the next stage's input, so after the last stage the answer is in
    // `in`, where Calculate fetches it.
    std::memcpy(in, out, static_cast<size_t>(uint64_t(uint32_t(hs / 2)) * out_pitch));
  }
  return true;
}

// The line is a parameter so that the trace names the failing place in Calculate and not this
// helper.
void ReportPoolingShape(int line) { qxrtInternalReportErrorTrace(qxrtErrorIllegalCPUOperator, QXRT_SOURCE_TAG, line); }

// Builds the whole output in host memory and asks for the device address only after the region
// loop has succeeded, so a failed pooling leaves the old output in place. It copies the levels,
// checks the shapes, sizes the work buffers, samples and pools region by region, then converts and
// writes back. The HostBlock objects free the memory on each return.
int32_t Calculate(int32_t ri_id, const uint8_t* segment, qxrt_decorated_roi_t* rois, int32_t roi_count,
                  uint8_t compute_all, const uint8_t* params) {
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, static_cast<uint32_t>(ri_id));
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (ri == nullptr || segment == nullptr || params == nullptr || (roi_count > 0 && rois == nullptr)) {
    return QXRT_TRACED(qxrtErrorMemoryOverflow);
  }
  const uint32_t level_count = Rd32(params + p::kLevelCount);
  const uint32_t input_count = Rd32(segment + 48);
  // The first level_count inputs are the levels; the extra one is counted but not read here. The
  // limit of 5 is the size of the two arrays below.
  if (level_count > 5 || input_count != level_count + 1) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const uint8_t* inputs = segment + RdI32(segment + 40);
  // Level copies in native order with the aligned dimensions.
  HostBlock copies[5];
  for (uint32_t l = 0; l < level_count; ++l) {
    void* data = nullptr;
    status = qxrtInternalRiCopyFeatureData(&data, ri_id, Rd64(inputs + 8 * l), WORK_MALLOC_NATIVE_PADDING, 0);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    if (data == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
    // The block takes ownership at once, so a failure on a later level still frees the earlier
    // copies.
    copies[l].data = static_cast<uint8_t*>(data);
  }
  const uint64_t output = Rd64(segment + RdI32(segment + 44));
  const FeatureInfo out = InfoOf(output, &status);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Sample and Pool work on signed bytes, so other element types are refused.
  if (out.element_type != ELEMENT_TYPE_INT8) return QXRT_TRACED(qxrtErrorFunctionNotImplemented);
  uint32_t element = 0;
  status = qxrtGetElementSize(&element, out.element_type);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint32_t* a = out.aligned_dims;
  const uint32_t* v = out.valid_dims;
  // Every slot's valid part must lie inside its aligned extents.
  if (v[1] > a[1] || v[2] > a[2] || v[3] > a[3] || a[1] > 0xFFFF || a[2] > 0xFFFF || a[3] > 0xFFFF) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // With each factor at most 65535, the product stays below 2^48.
  const uint64_t slot = uint64_t{a[1]} * a[2] * a[3];
  const uint64_t result_bytes = uint64_t{a[0]} * slot * element;
  HostBlock result;
  // Starts zeroed, so the slots of regions passed over in the loop go out as zeros.
  if (!result.Take(result_bytes)) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  Geometry g{};
  g.ph = static_cast<int32_t>(v[1]);
  g.pw = static_cast<int32_t>(v[2]);
  g.cv = static_cast<int32_t>(v[3]);
  g.ah = static_cast<int32_t>(a[1]);
  g.aw = static_cast<int32_t>(a[2]);
  g.ac = static_cast<int32_t>(a[3]);
  g.padding_mode = RdI32(params + p::kPaddingMode);
  g.pool_method = RdI32(params + p::kPoolMethod);
  g.num_pooling = RdI32(params + p::kNumPooling);
  g.max_num_pooling = RdI32(params + p::kMaxNumPooling);
  Level levels[5];
  for (uint32_t l = 0; l < level_count; ++l) {
    const uint64_t handle = Rd64(inputs + 8 * l);
    const FeatureInfo info = InfoOf(handle, &status);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    Level& f = levels[l];
    f.data = reinterpret_cast<const int8_t*>(copies[l].data);
    // The bound that At checks its index against.
    f.bytes = uint64_t{info.aligned_dims[0]} * info.aligned_dims[1] * info.aligned_dims[2] * info.aligned_dims[3];
    f.hs = static_cast<int32_t>(info.valid_dims[1]);
    f.ws = static_cast<int32_t>(info.valid_dims[2]);
    f.ah = static_cast<int32_t>(info.aligned_dims[1]);
    f.aw = static_cast<int32_t>(info.aligned_dims[2]);
    f.cs = static_cast<int32_t>(info.aligned_dims[3]);
    f.stride_h = RdI32(params + p::kFeatureStrideH + 4 * l);
    f.stride_w = RdI32(params + p::kFeatureStrideW + 4 * l);
    f.sh = Shift(f.stride_h);
    f.sw = Shift(f.stride_w);
    // Strides are positive powers of two; the shifts must stay inside 32-bit words.
    if (f.stride_h <= 0 || f.stride_w <= 0 || f.sh > 30 || f.sw > 30) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // The buffer stage count B sizes the three work buffers.
  int32_t buffer_stages = g.max_num_pooling;
  // With a negative limit the count is worked out for a box covering all of level 0: 64 rows and 7
  // pooled rows give log2(65 / 7), about 3.2, hence 3.
  if (buffer_stages < 0) {
    const float h0 = level_count > 0 ? static_cast<float>(levels[0].hs) : 0.0f;
    const float w0 = level_count > 0 ? static_cast<float>(levels[0].ws) : 0.0f;
    const int32_t by = g.ph > 0 ? RoundHalfAway(std::log2((h0 + 1.0f) / static_cast<float>(g.ph))) : 0;
    const int32_t bx = g.pw > 0 ? RoundHalfAway(std::log2((w0 + 1.0f) / static_cast<float>(g.pw))) : 0;
    buffer_stages = by > bx ? by : bx;
    if (buffer_stages < 0) buffer_stages = 0;
  }
  // A side of at most 65535 shifted by 15 still fits a signed 32-bit integer, which Sample and
  // Pool use for their row and column counts.
  if (buffer_stages > 15) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  // Estimated in floating point first, because the 64-bit product could wrap and look small. The
  // limit is 2^28 bytes per buffer; an aligned slot of 8 x 8 x 256 with 2 stages needs 32 * 32 *
  // 256 = 262144.
  const double work_estimate = static_cast<double>(uint64_t{a[1]} << buffer_stages) *
                               static_cast<double>(uint64_t{a[2]} << buffer_stages) * a[3];
  // Beyond this the buffers are taken as not obtainable rather than asked of the hooks.
  if (work_estimate > 268435456.0) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  const uint64_t work_bytes = (uint64_t{a[1]} << buffer_stages) * (uint64_t{a[2]} << buffer_stages) * a[3];
  HostBlock grid, pool_in, pool_out;
  if (!grid.Take(work_bytes) || !pool_in.Take(work_bytes) || !pool_out.Take(work_bytes)) {
    return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  }
  bool pooling_failed = false;
  // Regions beyond the output's aligned N have no slot and are left alone.
  const int32_t slots = static_cast<int32_t>(a[0] < 0x7FFFFFFFu ? a[0] : 0x7FFFFFFFu);
  const int32_t count = roi_count < slots ? roi_count : slots;
  for (int32_t i = 0; i < count; ++i) {
    qxrt_decorated_roi_t& roi = rois[i];
    // The slot follows the list position i, not roi_index, so a region passed over leaves a gap
    // and does not move later ones up.
    if (compute_all == 0 && roi.status != 4) continue;
    // A region the preparation skipped (no positive size, no intersection with its level) keeps its
    // zero slot on this path too, as the generated code leaves it.
    if (roi.status == 1 || roi.status == 2) continue;
    qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, kFunction, QXRT_SOURCE_TAG,
                   "roialign cpu process box[%d]: %d, %d, %d, %d\n", i, roi.left, roi.top, roi.right, roi.bottom);
    // The difference is taken in 64 bits, as extreme corners would overflow 32. A box inverted by
    // up to 3 quarter pixels is accepted; by 4, a whole pixel, it is not.
    if (int64_t{roi.bottom} - roi.top < -3 || int64_t{roi.right} - roi.left < -3) continue;
    if (roi.level < 0 || static_cast<uint32_t>(roi.level) >= level_count) continue;
    const Level& f = levels[roi.level];
    // A parameter of 0 or more fixes the count for all regions; a negative one lets each region
    // choose by its size.
    int32_t stages = g.num_pooling >= 0 ? g.num_pooling : ChosenStages(roi, f, g);
    uint8_t* target = result.data + uint64_t(i) * slot;
    if (stages > buffer_stages) {
      // The sample grid would not fit the work buffers.
      ReportPoolingShape(__LINE__);
      QXRT_REPORT_ERROR(qxrtErrorIllegalCPUOperator);
      QXRT_REPORT_ERROR(qxrtErrorIllegalCPUOperator);
      // The loop goes on, so further failing regions are reported too; the call fails after it.
      pooling_failed = true;
      continue;
    }
    // The buffer still holds the previous region, and Sample writes just the valid columns and
    // channels.
    std::memset(grid.data, 0, static_cast<size_t>(work_bytes));
    Sample(roi, f, g, stages, grid.data);
    if (stages == 0) {
      // Without pooling the grid already has the slot's row pitch, so the valid rows are copied
      // whole and the slot's remaining rows stay 0.
      std::memcpy(target, grid.data, static_cast<size_t>(uint64_t(uint32_t(g.ph)) * uint32_t(g.aw) * uint32_t(g.ac)));
      continue;
    }
    // Valid height but aligned width, matching the loops in Pool: 7 rows, 8 columns and 256
    // channels with 2 stages copy 28 * 32 * 256 = 229376 bytes.
    const uint64_t grid_bytes = (uint64_t(uint32_t(g.ph)) << stages) * (uint64_t(uint32_t(g.aw)) << stages) * g.ac;
    std::memcpy(pool_in.data, grid.data, static_cast<size_t>(grid_bytes));
    if (!Pool(pool_in.data, pool_out.data, g, stages)) {
      ReportPoolingShape(__LINE__);
      QXRT_REPORT_ERROR(qxrtErrorIllegalCPUOperator);
      QXRT_REPORT_ERROR(qxrtErrorIllegalCPUOperator);
      pooling_failed = true;
      continue;
    }
    // Only the pooled rows were written; the rest of the slot stays as the work buffer held it.
    std::memcpy(target, pool_in.data, static_cast<size_t>(slot));
  }
  // Leaves before the output is mapped, so neither the output nor the statuses change.
  if (pooling_failed) return qxrtErrorIllegalCPUOperator;
  uint64_t device = 0;
  status = qxrtRiGetFeatureTnxAddress(&device, static_cast<uint32_t>(ri_id), output);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  uint32_t output_size = 0;
  status = qxrtGetFeatureAlignedTotalByteSize(&output_size, output);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // The result has to fit the feature before it is converted into a view of that size.
  if (result_bytes > output_size) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  void* view = nullptr;
  status = qxrtInternalMapTnxMemoryToCpu(&view, output_size, 0, 2, device);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (view == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
  const qxrt_nhwc_t dims{static_cast<int32_t>(a[0]), static_cast<int32_t>(a[1]), static_cast<int32_t>(a[2]),
                         static_cast<int32_t>(a[3])};
  // The result was built in N, H, W, C order and is rewritten here in the layout that the output
  // feature declares.
  status = qxrtConvertLayout(view, out.layout, result.data, 0, out.element_type, 0, dims);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (compute_all == 0) {
    // Covers the whole list, including regions that had no slot and those not computed here
    // because their status was not 4.
    for (int32_t i = 0; i < roi_count; ++i) rois[i].status = 1;
  }
  // The conversion wrote to the mapped view; this passes the bytes on to the device, and its
  // status is the result of the call.
  status = qxrtInternalCopyToDevice(device, view, output_size);
  return QXRT_TRACED(status);
}

}  // namespace
}  // namespace qxdk

// The C entry point. The work sits in an unnamed namespace inside qxdk, so this function has to
// stay in the same file to reach it as qxdk::Calculate.
extern "C" int32_t qxrtInternalCalculateASingleRoiAlignCPU(int32_t ri_id, const uint8_t* segment,
                                                           qxrt_decorated_roi_t* rois, int32_t roi_count,
                                                           uint8_t compute_all, const uint8_t* params) {
  return qxdk::Calculate(ri_id, segment, rois, roi_count, compute_all, params);
}
