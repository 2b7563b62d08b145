// The RoiAlign segment: the ROIs an earlier segment wrote are read, counted and mapped to pyramid
// levels as decorated ROIs; per level that received ROIs the instructions are generated at run
// time into one function-call record, and the ROIs that could not be generated are computed on the
// CPU. Marches without run-time generation compute all of them on the CPU.
#include <cmath>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/element_type.h"
#include "runtime/base/funccall.h"
#include "runtime/base/global_config.h"
#include "runtime/base/internal_report.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/resize/roi_align.h"
#include "runtime/resize/roi_align_levels.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

namespace p = roi_align_param;

FeatureInfo InfoOf(uint64_t feature, int32_t* status) {
  FeatureInfo info{};
  const uint8_t* record = nullptr;
  *status = qxrtInternalGetModelInfoFromHandle(&record, feature | 0x3fffff);
  if (*status != qxrtSuccess) return info;
  uint32_t size = 0;
  *status = qxrtGetFeatureAlignedTotalByteSize(&size, feature);
  if (*status != qxrtSuccess) return info;
  std::memcpy(&info, record + RdI32(record + 224) + (feature & 0x3fffff) * sizeof(FeatureInfo), sizeof(info));
  return info;
}

uint16_t Rd16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

float RdF32(const uint8_t* at) {
  float v;
  std::memcpy(&v, at, 4);
  return v;
}

// The work area of one call, released by Cleanup on every path.
struct Work {
  uint8_t params[p::kSize] = {};
  QxrtRunInstance* ri = nullptr;
  const uint8_t* segment = nullptr;
  uint32_t level_count = 0;
  const uint8_t* roi_data = nullptr;  // the ROI tensor's CPU view
  uint32_t roi_bytes = 0;
  FeatureInfo roi_info{};
  uint32_t roi_count = 0;
  const uint8_t* entries = nullptr;  // 16-byte int16 corner entries of the normal mode
  uint8_t* temporary = nullptr;
  FeatureInfo output{};
  FeatureInfo levels[5] = {};
  qxrt_decorated_roi_t* rois = nullptr;
  uint32_t level_rois[5] = {};
  qxrt_vector_t code[5] = {};  // one code buffer per level
};

int32_t Param(const Work& w, uint32_t offset) { return RdI32(w.params + offset); }

// Reads and counts the ROIs. The count in the tensor's header is limited by `max_roi_num` and by
// the entries the tensor holds, so that a header larger than the tensor never reads past it.
int32_t qxrtInternalRCSPrepareROI(Work& w, uint32_t ri_id, const uint8_t* segment) {
  int32_t status = qxrtInternalGetRiFromId(&w.ri, ri_id);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (w.ri == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  w.segment = segment;
  const uint32_t param_bytes = Rd32(segment + 68);
  const uint32_t copied = param_bytes < p::kSize ? param_bytes : p::kSize;
  if (copied != 0) std::memcpy(w.params, segment + RdI32(segment + 64), copied);
  // Version 1.0 knows no box augmentation.
  if (segment[13] == 1 && segment[14] == 0) w.params[p::kBoxAugmentation] = 0;
  w.level_count = Rd32(w.params + p::kLevelCount);
  if (w.level_count > 5 || Rd32(segment + 48) != w.level_count + 1) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const uint64_t roi_feature = Rd64(segment + RdI32(segment + 40) + 8 * w.level_count);
  w.roi_info = InfoOf(roi_feature, &status);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  status = qxrtGetFeatureAlignedTotalByteSize(&w.roi_bytes, roi_feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  uint64_t device = 0;
  status = qxrtRiGetFeatureTnxAddress(&device, ri_id, roi_feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  void* view = nullptr;
  status = qxrtInternalMapTnxMemoryToCpu(&view, w.roi_bytes, 0, 1, device);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (view == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  if (reinterpret_cast<uintptr_t>(view) != device &&
      qxrtInternalCopyFromDevice(view, device, w.roi_bytes) != qxrtSuccess) {
    return QXRT_TRACED(qxrtErrorTNXCPUMemcpyFail);
  }
  w.roi_data = static_cast<const uint8_t*>(view);
  const int32_t layout = Param(w, p::kRoiLayout);
  const bool float_header = layout == 1 && (w.params[p::kRoiFlags] & 2) != 0;
  uint64_t count = 0;
  if (float_header) {
    if (w.roi_bytes >= 4) {
      const float v = RdF32(w.roi_data) + 0.5f;
      count = v >= 1.0f && v < 4294967296.0f ? static_cast<uint32_t>(v) / 24 : 0;
    }
  } else if (w.roi_bytes >= 2) {
    count = uint32_t{Rd16(w.roi_data)} >> 4;
  }
  count = count < Rd32(w.params + p::kMaxRoiNum) ? count : Rd32(w.params + p::kMaxRoiNum);
  // The entries the tensor holds in its layout.
  uint64_t held = 0;
  const bool hw = w.params[p::kHwRoiFormat] != 0;
  if (!hw && layout == 2) {
    const uint64_t row = uint64_t{w.roi_info.aligned_dims[3]} * 2;
    held = row == 0 ? 0 : w.roi_bytes / row;
    held = held > 0 ? held - 1 : 0;
  } else if (hw && layout == 1 && (w.params[p::kRoiFlags] & 2) != 0) {
    held = w.roi_bytes >= 24 ? (w.roi_bytes - 24) / 24 : 0;
  } else {
    held = w.roi_bytes >= 16 ? (w.roi_bytes - 16) / 16 : 0;
  }
  w.roi_count = static_cast<uint32_t>(count < held ? count : held);
  if (w.roi_info.dynamic_n_index < 0) return QXRT_TRACED(qxrtErrorInvalidBatchCount);
  qxrtLogAtLevel(3, 1, GetStdoutDetail(), __LINE__, "qxrtInternalRCSPrepareROI", QXRT_SOURCE_TAG,
                 "set dynamic_n[%d] = %u (roi for roialign)\n", w.roi_info.dynamic_n_index, w.roi_count);
  status = qxrtInternalSetDynamicN(w.ri, w.roi_info.dynamic_n_index, static_cast<int32_t>(w.roi_count));
  return QXRT_TRACED(status);
}

// Brings the ROIs of the normal mode into one layout of 16-byte int16 corner entries.
int32_t qxrtInternalRCSFormatROI(Work& w) {
  if (w.params[p::kHwRoiFormat] == 0 && Param(w, p::kRoiLayout) == 2) {
    const uint64_t row = uint64_t{w.roi_info.aligned_dims[3]} * 2;
    w.temporary = static_cast<uint8_t*>(g_qxrt_memory_hook.calloc_hook(size_t{w.roi_count} * 16 + 16, 1));
    if (w.temporary == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
    for (uint32_t i = 0; i < w.roi_count; ++i) {
      // Row i + 1 holds ROI i in its first four elements (at least four: the rows were counted).
      const uint64_t at = (uint64_t{i} + 1) * row;
      const uint64_t n = row < 8 ? row : 8;
      std::memcpy(w.temporary + 16 * size_t{i}, w.roi_data + at, static_cast<size_t>(n));
    }
    w.entries = w.temporary;
  } else {
    w.entries = w.roi_data + 16;
  }
  qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, "qxrtInternalRCSFormatROI", QXRT_SOURCE_TAG, "valid ROI num: %u\n",
                 w.roi_count);
  return qxrtSuccess;
}

int32_t Log2Stride(int32_t stride) {
  return stride > 0 ? static_cast<int32_t>(std::trunc(std::log2(static_cast<double>(stride)))) : 0;
}

// The level of a box of w x h by the level formula.
int32_t LevelOf(const Work& w, double width, double height) {
  if (w.level_count <= 1) return 0;
  const double level =
      std::floor(Param(w, p::kMiddleLayerId) + std::log2(std::sqrt(width * height) / Param(w, p::kBaseImageScale)));
  const double last = static_cast<double>(w.level_count - 1);
  if (!(level > 0.0)) return 0;
  return level > last ? static_cast<int32_t>(last) : static_cast<int32_t>(level);
}

// Float to int32 by truncation, kept inside the integer range.
int32_t Trunc(float v) {
  if (!(v > -2147483648.0f)) return INT32_MIN;
  if (v >= 2147483648.0f) return INT32_MAX;
  return static_cast<int32_t>(v);
}

int32_t Round(float v) { return Trunc(std::round(v)); }

// The per-ROI work of the normal mode: corners to a level, an optional expansion and clipping,
// and the clamping of the zero-step padding mode.
void qxrtInternalRAMRProcessOneNormalRoi(Work& w, uint32_t index) {
  const uint8_t* e = w.entries + 16 * size_t{index};
  const auto xa = static_cast<float>(static_cast<int16_t>(Rd16(e)));
  const auto ya = static_cast<float>(static_cast<int16_t>(Rd16(e + 2)));
  const auto xb = static_cast<float>(static_cast<int16_t>(Rd16(e + 4)));
  const auto yb = static_cast<float>(static_cast<int16_t>(Rd16(e + 6)));
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  if (w.params[p::kBoxAugmentation] != 0) {
    const uint8_t* r = w.params + p::kBoxAugmentationParams;
    left = Round((xb - xa) * RdF32(r) + xa);
    top = Round((yb - ya) * RdF32(r + 4) + ya);
    right = Round(xb - (xb - xa) * RdF32(r + 8));
    bottom = Round(yb - (yb - ya) * RdF32(r + 12));
  } else {
    left = static_cast<int32_t>(xa);
    top = static_cast<int32_t>(ya);
    right = static_cast<int32_t>(xb);
    bottom = static_cast<int32_t>(yb);
  }
  qxrt_decorated_roi_t& d = w.rois[index];
  d = {left, top, right, bottom, 0, static_cast<int32_t>(index), 2};
  const float L = static_cast<float>(left) / 4.0f, T = static_cast<float>(top) / 4.0f;
  const float R = static_cast<float>(right) / 4.0f, B = static_cast<float>(bottom) / 4.0f;
  const float width = R - L + 1.0f, height = B - T + 1.0f;
  const bool strict = (w.params[p::kRoiFlags] & 8) != 0;
  if (strict ? (R - L <= 0.0f || B - T <= 0.0f) : (width <= 0.0f || height <= 0.0f)) {
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, "qxrtInternalRAMRProcessOneNormalRoi", QXRT_SOURCE_TAG,
                   "RoiAlign roi[%u] [%d, %d, %d, %d] width or height is not positive!\n", index, left, top, right,
                   bottom);
    if (strict) ++w.level_rois[0];
    return;
  }
  const int32_t level = LevelOf(w, width, height);
  ++w.level_rois[level];
  const FeatureInfo& f = w.levels[level];
  const int32_t stride_h = Param(w, p::kFeatureStrideH + 4 * level);
  const int32_t stride_w = Param(w, p::kFeatureStrideW + 4 * level);
  if (w.params[p::kUseBoxScale] != 0) {
    const uint8_t* s = w.params + p::kBoxScaleParams;
    const float cx = (L + R) / 2.0f, cy = (T + B) / 2.0f;
    const float wide = (1.0f + RdF32(s + 4) + RdF32(s + 8)) * width;
    const float tall = (1.0f + RdF32(s + 12) + RdF32(s + 16)) * height;
    const float ratio = RdF32(s);
    float nw = 0, nh = 0;
    if (ratio * wide > tall) {
      nw = wide;
      nh = ratio * wide;
    } else {
      nw = tall / ratio;
      nh = tall;
    }
    const float ex = (nw - 1.0f) / 2.0f, ey = (nh - 1.0f) / 2.0f;
    if (w.params[p::kClipBox] != 0) {
      const float xlim = static_cast<float>(f.aligned_dims[2]) * static_cast<float>(stride_w) - 1.0f;
      const float ylim = static_cast<float>(f.aligned_dims[1]) * static_cast<float>(stride_h) - 1.0f;
      auto clip = [](float v, float lim) {
        const float m = v < lim ? v : lim;
        return m > 0.0f ? Trunc(4.0f * m) : 0;
      };
      left = clip(cx - ex, xlim);
      top = clip(cy - ey, ylim);
      right = clip(cx + ex, xlim);
      bottom = clip(cy + ey, ylim);
    } else {
      left = Trunc(4.0f * (cx - ex));
      top = Trunc(4.0f * (cy - ey));
      right = Trunc(4.0f * (cx + ex));
      bottom = Trunc(4.0f * (cy + ey));
    }
  }
  const int32_t sw = Log2Stride(stride_w) + 2;
  const int32_t sh = Log2Stride(stride_h) + 2;
  const int64_t ws = int64_t{f.valid_dims[2]}, hs = int64_t{f.valid_dims[1]};
  const int64_t wa = int64_t{f.aligned_dims[2]}, ha = int64_t{f.aligned_dims[1]};
  if (!(left < (ws << sw) && top < (hs << sh) && right >= 0 && bottom >= 0)) {
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, "qxrtInternalRAMRProcessOneNormalRoi", QXRT_SOURCE_TAG,
                   "RoiAlign roi[%u] [%d, %d, %d, %d] has no intersection with input feature!\n", index, left, top,
                   right, bottom);
    d = {left, top, right, bottom, 0, static_cast<int32_t>(index), 2};
    return;
  }
  if (Param(w, p::kPaddingMode) == 0) {
    left = (left >> sw) >= ws - 1 ? static_cast<int32_t>((wa - 1) << sw) : (left > 0 ? left : 0);
    top = (top >> sh) >= hs - 1 ? static_cast<int32_t>((ha - 1) << sh) : (top > 0 ? top : 0);
    if ((right >> sw) >= wa - 1) right = static_cast<int32_t>((wa - 1) << sw);
    if ((bottom >> sh) >= ha - 1) bottom = static_cast<int32_t>((ha - 1) << sh);
  }
  d = {left, top, right, bottom, level, static_cast<int32_t>(index), 0};
  if (qxrtInternalGetLogLevel() > 3) {
    qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, "qxrtInternalRAMRProcessOneNormalRoi", QXRT_SOURCE_TAG,
                   "decorated roi[%u]: letf=%d top=%d right=%d bottom=%d feature_id=%d\n", index, left, top, right,
                   bottom, level);
  }
}

// Float to int32 by truncation in double precision, kept inside the integer range.
int32_t TruncD(double v) {
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (v >= 2147483648.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

int64_t Pow2(int32_t e) { return e < 0 ? 0 : (e > 40 ? int64_t{1} << 40 : int64_t{1} << e); }

// Hardware-format float ROIs: corners in image pixels to a box of the level with Q fraction bits,
// centred on the output's sampling grid.
void ProcessOneFloatRoi(Work& w, uint32_t index) {
  const bool wide_entries = Param(w, p::kRoiLayout) == 1;
  const uint8_t* e = w.roi_data + (wide_entries ? 24 + 24 * size_t{index} : 16 + 16 * size_t{index});
  float xa = RdF32(e), ya = RdF32(e + 4), xb = RdF32(e + 8), yb = RdF32(e + 12);
  if (w.params[p::kBoxAugmentation] != 0) {
    const uint8_t* r = w.params + p::kBoxAugmentationParams;
    const float nxa = (xb - xa) * RdF32(r) + xa, nya = (yb - ya) * RdF32(r + 4) + ya;
    const float nxb = xb - (xb - xa) * RdF32(r + 8), nyb = yb - (yb - ya) * RdF32(r + 12);
    xa = nxa, ya = nya, xb = nxb, yb = nyb;
  }
  qxrt_decorated_roi_t& d = w.rois[index];
  d = {0, 0, 0, 0, 0, static_cast<int32_t>(index), 2};
  const float width = xb - xa, height = yb - ya;
  if (!(width > 0.0f) || !(height > 0.0f)) {
    ++w.level_rois[0];
    return;
  }
  const int32_t level = LevelOf(w, width, height);
  const FeatureInfo& f = w.levels[level];
  const int32_t q = static_cast<int8_t>(w.params[p::kOutFracBits]);
  const int32_t lw = Log2Stride(Param(w, p::kFeatureStrideW + 4 * level));
  const int32_t lh = Log2Stride(Param(w, p::kFeatureStrideH + 4 * level));
  int64_t fxa = TruncD(std::ldexp(1.0, q - lw) * xa), fxb = TruncD(std::ldexp(1.0, q - lw) * xb);
  int64_t fya = TruncD(std::ldexp(1.0, q - lh) * ya), fyb = TruncD(std::ldexp(1.0, q - lh) * yb);
  const int64_t one = Pow2(q);
  if (!(fxa < int64_t{f.valid_dims[2]} * one && fya < int64_t{f.valid_dims[1]} * one && fxb >= 0 && fxa < fxb &&
        fyb >= 0 && fya < fyb)) {
    return;
  }
  if ((w.params[p::kRoiFlags] & 4) == 0) {
    const int64_t half = q >= 1 ? Pow2(q - 1) : 0;
    fxa += half, fxb += half, fya += half, fyb += half;
  }
  const int64_t bw = fxb - fxa, bh = fyb - fya;
  const int64_t wo = w.output.valid_dims[2], ho = w.output.valid_dims[1];
  const int64_t x = fxa + (wo == 0 ? 0 : (bw / wo - 65536) >> 1);
  const int64_t y = fya + (ho == 0 ? 0 : (bh / ho - 65536) >> 1);
  d = {TruncD(static_cast<double>(x)),
       TruncD(static_cast<double>(y)),
       TruncD(static_cast<double>(bw)),
       TruncD(static_cast<double>(bh)),
       level,
       static_cast<int32_t>(index),
       0};
  ++w.level_rois[level];
}

// Hardware-format fixed-point ROIs (x, y, w, h with F fraction bits): scaled about their centre,
// made square on request, clipped to the level and given the generation's fraction bits.
void ProcessOneFixedRoi(Work& w, uint32_t index, uint32_t march) {
  const int32_t fb = static_cast<int8_t>(w.params[p::kRoiFracBits]);
  const int32_t q = static_cast<int8_t>(w.params[p::kOutFracBits]);
  const uint8_t* e = w.entries + 16 * size_t{index};
  const int32_t x = RdI32(e), y = RdI32(e + 4), bw = RdI32(e + 8), bh = RdI32(e + 12);
  qxrt_decorated_roi_t& d = w.rois[index];
  d = {0, 0, 0, 0, 0, static_cast<int32_t>(index), 2};
  const double wp = std::ldexp(static_cast<double>(bw), -fb), hp = std::ldexp(static_cast<double>(bh), -fb);
  if (!(wp > 0.0) || !(hp > 0.0)) {
    ++w.level_rois[0];
    return;
  }
  const int32_t level = LevelOf(w, wp, hp);
  const FeatureInfo& f = w.levels[level];
  const int32_t shift = q - fb + Log2Stride(Param(w, p::kFeatureStrideH + 4 * level));
  auto scaled = [&](int32_t v) { return static_cast<float>(std::ldexp(static_cast<double>(v), shift - q)); };
  float X = scaled(x), Y = scaled(y), Wd = scaled(bw), Hd = scaled(bh);
  const uint8_t* s = w.params + p::kBoxScaleParams;
  const float p1 = RdF32(s + 4), p2 = RdF32(s + 8), p3 = RdF32(s + 12);
  Y -= (p2 - 1.0f) * Hd / 2.0f;
  Hd *= p2;
  X -= (p3 - 1.0f) * Wd / 2.0f;
  Wd *= p3;
  if (std::fabs(p1) > 1e-9f) {
    if (Wd > Hd) {
      Y -= (Wd / Hd - 1.0f) * Hd / 2.0f;
      Hd = Wd;
    } else if (Wd < Hd) {
      X -= (Hd / Wd - 1.0f) * Wd / 2.0f;
      Wd = Hd;
    }
  }
  const float ws = static_cast<float>(f.valid_dims[2]), hs = static_cast<float>(f.valid_dims[1]);
  const float xs = std::fmin(std::fmax(X, 0.0f), ws), xe = std::fmax(std::fmin(ws, X + Wd), 0.0f);
  const float ys = std::fmin(std::fmax(Y, 0.0f), hs), ye = std::fmax(std::fmin(hs, Y + Hd), 0.0f);
  const double one = std::ldexp(1.0, q);
  const int64_t qx = TruncD(xs * one), qy = TruncD(ys * one), qw = TruncD((xe - xs) * one),
                qh = TruncD((ye - ys) * one);
  if (qx >= TruncD(one * ws) || qy >= TruncD(one * hs) || qx + qw < 0 || qy + qh < 0) return;
  const int32_t g = march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A ? 8 : 16;
  auto out = [&](int64_t v) {
    const double moved = std::ldexp(static_cast<double>(v), g - q);
    return TruncD(moved);
  };
  d = {out(qx), out(qy), out(qw), out(qh), level, static_cast<int32_t>(index), 0};
  ++w.level_rois[level];
}

// Maps every ROI to a level as a decorated ROI, by the mode its format selects.
int32_t qxrtInternalMapRoiForRoiAlign(Work& w, uint32_t march) {
  const bool hw = w.params[p::kHwRoiFormat] != 0;
  const bool floats = (w.params[p::kRoiFlags] & 2) != 0;
  if (hw && w.params[p::kBoxAugmentation] != 0 && !floats) return QXRT_TRACED(qxrtErrorInvalidConfig);
  if (hw && !floats && (w.params[p::kRoiFlags] & 1) != 0) {
    // Corner entries become (x, y, w, h) with the ROIs' own fraction bits.
    const int32_t fb = static_cast<int8_t>(w.params[p::kRoiFracBits]);
    const int32_t one = fb >= 0 && fb < 31 ? 1 << fb : 0;
    w.temporary = static_cast<uint8_t*>(g_qxrt_memory_hook.calloc_hook(size_t{w.roi_count} * 16 + 16, 1));
    if (w.temporary == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
    for (uint32_t i = 0; i < w.roi_count; ++i) {
      const uint8_t* e = w.roi_data + 16 + 16 * size_t{i};
      const int32_t xa = static_cast<int16_t>(Rd16(e)), ya = static_cast<int16_t>(Rd16(e + 2));
      const int32_t xb = static_cast<int16_t>(Rd16(e + 4)), yb = static_cast<int16_t>(Rd16(e + 6));
      const int32_t v[4] = {xa, ya, xb + one - xa, yb + one - ya};
      std::memcpy(w.temporary + 16 * size_t{i}, v, 16);
    }
    w.entries = w.temporary;
  }
  for (uint32_t i = 0; i < w.roi_count; ++i) {
    if (!hw) {
      qxrtInternalRAMRProcessOneNormalRoi(w, i);
    } else if (floats) {
      ProcessOneFloatRoi(w, i);
    } else {
      ProcessOneFixedRoi(w, i, march);
    }
  }
  return qxrtSuccess;
}

// Releases the call's temporaries.
void qxrtInternalRCSCleanup(Work& w) {
  if (w.temporary != nullptr) g_qxrt_memory_hook.free_hook(w.temporary);
  if (w.rois != nullptr) g_qxrt_memory_hook.free_hook(w.rois);
  w.temporary = nullptr;
  w.rois = nullptr;
  for (qxrt_vector_t& code : w.code) {
    if (code.data == nullptr && code.count == 0 && code.capacity == 0) continue;
    if (qxrtInternalArrayRelease(&code) != qxrtSuccess) {
      qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalRCSCleanup", QXRT_SOURCE_TAG,
                               "error in vector deinit");
      std::fflush(GetStderrDetail());
    }
  }
}

// The base address of the block that holds a level feature's region: a model output, the
// intermediate region or a model input (0 when none matches).
int32_t LevelBase(uint64_t* base, const Work& w, uint64_t feature, const FeatureInfo& info, uint32_t ri_id) {
  *base = 0;
  if (info.region_type == 2) {
    uint32_t n = 0;
    const uint64_t* outputs = nullptr;
    int32_t status = qxrtGetOutputFeatureNumber(&n, w.ri->model_handle);
    if (status == qxrtSuccess && n != 0) status = qxrtGetOutputFeatureHandles(&outputs, w.ri->model_handle);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    for (uint32_t j = 0; j < n; ++j) {
      if (outputs[j] == feature) return QXRT_TRACED(qxrtInternalGetRiOutputAddress(base, j, ri_id));
    }
  } else if (info.region_type == 3) {
    *base = w.ri->intermediate_region;
  } else if (info.region_type == 1 && w.ri->input_infos != nullptr) {
    uint32_t n = 0;
    const int32_t status = qxrtGetInputFeatureNumber(&n, w.ri->model_handle);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    for (uint32_t i = 0; i < n && i < 16; ++i) {
      if (w.ri->input_infos[i] != nullptr && w.ri->input_infos[i][0].feature_handle == feature) {
        *base = w.ri->input_infos[i][0].feature_ptr;
        break;
      }
    }
  }
  return qxrtSuccess;
}

// The run-time generation of every level that received ROIs, one record per level, then the ROIs
// that could not be generated computed on the CPU.
int32_t GenerateLevels(qxrt_funccall_t** records, uint32_t* count, uint32_t ri_id, Work& w, uint32_t march,
                       uint32_t words_per_roi) {
  const size_t bytes = size_t{w.level_count} * sizeof(qxrt_funccall_t);
  auto* block = static_cast<qxrt_funccall_t*>(
      g_qxrt_memory_hook.calloc_hook(w.level_count != 0 ? w.level_count : 1, sizeof(qxrt_funccall_t)));
  if (block == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  int32_t status = qxrtInternalAddRiResource(
      ri_id, QxrtReleaseEntry{reinterpret_cast<uintptr_t>(block), kReleaseHost, static_cast<uint32_t>(bytes), 0});
  if (status != qxrtSuccess) {
    g_qxrt_memory_hook.free_hook(block);
    return QXRT_TRACED(status);
  }
  *records = block;
  *count = 0;
  const uint64_t output = Rd64(w.segment + RdI32(w.segment + 44));
  uint64_t output_base = 0;
  if (w.output.region_type == 2) {
    status = LevelBase(&output_base, w, output, w.output, ri_id);
    if (status != qxrtSuccess) return status;
  } else if (w.output.region_type == 3) {
    output_base = w.ri->intermediate_region;
  } else {
    return qxrtSuccess;
  }
  const bool first_generation = march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A;
  const uint64_t clock = march == QXRT_MARCH_Q7 ? 800 : march == QXRT_MARCH_Q7A ? 1000 : 600;
  const uint8_t* inputs = w.segment + RdI32(w.segment + 40);
  bool to_cpu = false;
  uint32_t made = 0;
  for (uint32_t l = 0; l < w.level_count; ++l) {
    if (w.level_rois[l] == 0) continue;
    qxrt_vector_t& code = w.code[l];
    const uint64_t capacity = uint64_t{w.roi_count} * words_per_roi;
    status = qxrtInternalVectorInitOnDevice(&code, 8,
                                            capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity), 1);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    const uint64_t level_feature = Rd64(inputs + 8 * l);
    uint32_t scratch = 0;
    uint64_t cycles = 0;
    status = qxrtInternalGRIGenInst(&code, &scratch, level_feature, 3, l, output, 1, w.rois, w.roi_count, w.params,
                                    ri_id, march, &cycles);
    if (status == qxrtErrorInvalidRoi) {
      to_cpu = true;
    } else if (status != qxrtSuccess) {
      return QXRT_TRACED(status);
    }
    uint64_t address = 0;
    const uint32_t words = code.count;
    status = qxrtInternalSealDeviceArray(&address, &code);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    status = qxrtInternalAddRiResource(ri_id, QxrtReleaseEntry{address, kReleasePooledCached, words * 8u, 0});
    if (status != qxrtSuccess) {
      // The sealed storage is no longer the buffer's: without a release entry it goes back here.
      qxrtInternalCachedFree(address);
      return QXRT_TRACED(status);
    }
    qxrt_funccall_t& record = block[made];
    std::memset(&record, 0, sizeof(record));
    record.format_word = kQxrtFunccallFormatWord;
    record.march = march;
    record.instruction_address = address;
    record.instruction_length = words;
    record.interrupt_number = 0;
    record.core_index = 0;
    record.estimated_time_us = static_cast<uint32_t>(cycles / clock);
    uint64_t level_base = 0;
    status = LevelBase(&level_base, w, level_feature, w.levels[l], ri_id);
    if (status != qxrtSuccess) return status;
    if (level_base == 0) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
    uint64_t heap[2] = {};
    for (uint32_t core = 0; core < 2; ++core) {
      status = qxrtInternalGetRiHeapBase(&heap[core], static_cast<int32_t>(ri_id), core);
      if (status != qxrtSuccess) return QXRT_TRACED(status);
    }
    if (first_generation) {
      record.q7.reg[3] = level_base;
      record.q7.reg[1] = output_base;
      record.q7.heap_base[0] = heap[0];
      record.q7.heap_base[1] = heap[1];
      record.q7.heap_register_index = 2;
      record.q7.heap_register_index_valid = 1;
    } else if (march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E) {
      record.reg[1] = output_base;
      record.reg[3] = level_base;
      for (int32_t& type : record.reg_type) type = kQxrtRegisterTypeUnused;
      record.reg_type[1] = record.reg_type[3] = 256;
      record.perf_enabled = 0;
      record.heap_base[0] = heap[0];
      record.heap_base[1] = heap[1];
    } else {
      return QXRT_TRACED(qxrtErrorIllegalMARCH);
    }
    // The frozen storage now belongs to the run instance's release list.
    status = qxrtInternalArrayRelease(&code);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    ++made;
  }
  *count = made;
  if (!to_cpu) return qxrtSuccess;
  if (w.params[p::kHwRoiFormat] != 0) return QXRT_TRACED(qxrtErrorInvalidRoi);
  return qxrtInternalCalculateASingleRoiAlignCPU(static_cast<int32_t>(ri_id), w.segment, w.rois,
                                                 static_cast<int32_t>(w.roi_count), 0, w.params);
}

int32_t RunSegment(qxrt_funccall_t** records, uint32_t* count, uint32_t ri_id, const uint8_t* segment, Work& w) {
  if (records == nullptr || count == nullptr || segment == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  *records = nullptr;
  *count = 0;
  int32_t status = qxrtInternalRCSPrepareROI(w, ri_id, segment);
  if (status != qxrtSuccess) return status;
  if (w.roi_count == 0) return qxrtSuccess;
  status = qxrtInternalRCSFormatROI(w);
  if (status != qxrtSuccess) return status;
  const uint64_t output = Rd64(segment + RdI32(segment + 44));
  w.output = InfoOf(output, &status);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (w.output.element_type != ELEMENT_TYPE_INT8) return QXRT_TRACED(qxrtErrorFunctionNotImplemented);
  const uint8_t* inputs = segment + RdI32(segment + 40);
  for (uint32_t l = 0; l < w.level_count; ++l) {
    w.levels[l] = InfoOf(Rd64(inputs + 8 * l), &status);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
  }
  w.rois =
      static_cast<qxrt_decorated_roi_t*>(g_qxrt_memory_hook.calloc_hook(w.roi_count, sizeof(qxrt_decorated_roi_t)));
  if (w.rois == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  const uint8_t* model = nullptr;
  status = qxrtInternalGetModelInfoFromHandle(&model, w.ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint32_t march = Rd32(model + offsetof(ModelRecord, march));
  status = qxrtInternalMapRoiForRoiAlign(w, march);
  if (status != qxrtSuccess) return status;
  const bool hw = w.params[p::kHwRoiFormat] != 0;
  switch (march) {
    case QXRT_MARCH_V31:
    case QXRT_MARCH_V3E:
      if (hw && w.params[p::kHwRoiExtra] != 0) return QXRT_TRACED(qxrtErrorInvalidRoi);
      return GenerateLevels(records, count, ri_id, w, march, 1600);
    case QXRT_MARCH_Q7:
      return GenerateLevels(records, count, ri_id, w, march, 1600);
    case QXRT_MARCH_Q7A:
      return GenerateLevels(records, count, ri_id, w, march, 3200);
    default:
      break;
  }
  if (hw) return QXRT_TRACED(qxrtErrorInvalidRoi);
  *count = 0;
  return qxrtInternalCalculateASingleRoiAlignCPU(static_cast<int32_t>(ri_id), segment, w.rois,
                                                 static_cast<int32_t>(w.roi_count), 1, w.params);
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentRoiAlign(qxrt_funccall_t** records, uint32_t* count, uint32_t ri_id,
                                             const uint8_t* segment) {
  qxdk::Work w;
  const int32_t status = qxdk::RunSegment(records, count, ri_id, segment, w);
  qxdk::qxrtInternalRCSCleanup(w);
  return status;
}
