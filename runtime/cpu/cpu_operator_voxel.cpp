// The CPU operator of point-cloud gather segments: the points of a float point cloud assigned to
// the cells of a voxel grid, each occupied voxel numbered in order of first occupation, its grid
// coordinates written to one output and its points, normalised and quantised to int8, to the
// other in the blocked layout the accelerator reads next. Two parameter versions: 1.1 and the
// earlier one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_feature_view.h"
#include "runtime/model/qxm_load.h"

namespace qxdk {

namespace {

float Word(const uint8_t* params, uint32_t i) {
  float f;
  std::memcpy(&f, params + 4 * i, 4);
  return f;
}

// A count stored as a float, truncated; NaN and values outside int32 give INT32_MIN.
int32_t Count(float f) {
  if (!(f > -2147483649.0f && f < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(f);
}

int8_t Saturate(float q) {
  if (std::isnan(q)) return 0;
  if (q <= -128.0f) return -128;
  if (q >= 127.0f) return 127;
  return static_cast<int8_t>(q);
}

// The blocked position of feature f of point slot s of voxel v: voxels pair up, each group of 32
// slots of a pair takes 256 elements, the even voxel's 128 first.
uint64_t BlockedAt(uint64_t v, uint64_t s, uint32_t f, uint32_t aW) {
  return (v >> 1) * (aW / 32) * 256 + (s >> 5) * 256 + (v & 1) * 128 + (s & 31) * 4 + f;
}

// The grid coordinate floor((value - min) / size), or -1 outside [0, cells).
int64_t Cell(float value, float min, float size, float cells) {
  const float c = std::floor((value - min) / size);
  if (!(c >= 0.0f && c < cells && c < 4.0e18f)) return -1;
  return static_cast<int64_t>(c);
}

// A working array from the host allocation hooks, filled with `fill`, freed however the operator
// ends.
template <typename T>
class HostArray {
 public:
  HostArray() = default;
  HostArray(const HostArray&) = delete;
  HostArray& operator=(const HostArray&) = delete;
  ~HostArray() {
    if (data_ != nullptr) g_qxrt_memory_hook.free_hook(data_);
  }
  bool Allocate(uint64_t count, T fill) {
    if (count > (uint64_t{1} << 40) / sizeof(T)) return false;
    data_ = static_cast<T*>(g_qxrt_memory_hook.malloc_hook(count == 0 ? 1 : count * sizeof(T)));
    if (data_ == nullptr) return false;
    for (uint64_t i = 0; i < count; ++i) data_[i] = fill;
    return true;
  }
  T& operator[](uint64_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
};

// The voxel id of every grid cell, -1 for an empty one: a direct map of the grid, or for grids
// beyond 16 Mi cells, where the points can occupy only a small part of the cells, a map of the
// occupied cells alone. Both give the same ids.
class CellMap {
 public:
  static constexpr uint64_t kDirectCells = uint64_t{1} << 24;

  bool Allocate(uint64_t cells) { return cells > kDirectCells || direct_.Allocate(cells, -1); }
  bool Direct(uint64_t cells) const { return cells <= kDirectCells; }
  int32_t Get(uint64_t cell) const {
    if (direct_cells_) return direct_[cell];
    const auto found = sparse_.find(cell);
    return found == sparse_.end() ? -1 : found->second;
  }
  void Set(uint64_t cell, int32_t voxel) {
    if (direct_cells_) {
      direct_[cell] = voxel;
    } else {
      sparse_[cell] = voxel;
    }
  }
  void Use(uint64_t cells) { direct_cells_ = Direct(cells); }

 private:
  bool direct_cells_ = true;
  HostArray<int32_t> direct_;
  std::unordered_map<uint64_t, int32_t> sparse_;
};

struct Voxels {
  CpuFeatureView P, VF, VC;
  uint32_t F = 0;         // values per point
  uint64_t points = 0;    // point count
  uint64_t vf_count = 0;  // int8 elements of VF
  uint64_t vc_count = 0;  // int32 elements of VC
  const float* cloud() const { return reinterpret_cast<const float*>(P.view); }
  int32_t* coords() const { return reinterpret_cast<int32_t*>(VC.view); }
};

int32_t VersionOne0(const Voxels& x, const uint8_t* params, uint32_t param_bytes, float scale) {
  if (param_bytes < 11 * 4 || x.F < 4) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const float size[3] = {Word(params, 0), Word(params, 1), Word(params, 2)};
  const float min[3] = {Word(params, 3), Word(params, 4), Word(params, 5)};
  const float max[3] = {Word(params, 6), Word(params, 7), Word(params, 8)};
  const int32_t max_points = Count(Word(params, 9));
  const int32_t max_voxels = Count(Word(params, 10));
  float N[3], limit[3];
  for (int j = 0; j < 3; ++j) {
    N[j] = (max[j] - min[j]) / size[j];
    limit[j] = std::trunc(N[j]);
  }
  const float cell_product = N[0] * N[1] * N[2];
  const uint64_t cells = cell_product >= 1.0f && cell_product < 1.8e19f ? static_cast<uint64_t>(cell_product) : 0;
  std::memset(x.VF.view, 0, x.VF.size);
  std::memset(x.VC.view, 0, x.VC.size);
  const uint32_t aC = x.VC.info.aligned_dims[3];
  // Voxel ids stop at max voxels and at the rows of four values VC holds.
  const uint64_t rows = aC < 4 || x.vc_count < 4 ? 0 : (x.vc_count - 4) / aC + 1;
  const uint64_t allowed = max_voxels < 0 ? 0 : std::min<uint64_t>(rows, static_cast<uint64_t>(max_voxels));
  CellMap map;
  HostArray<int32_t> held;
  map.Use(cells);
  if (!map.Allocate(cells) || !held.Allocate(allowed, 0)) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  const uint32_t aW = x.VF.info.aligned_dims[2];
  const float* cloud = x.cloud();
  const uint64_t values = x.points * x.F;
  uint64_t next = 0;
  for (uint64_t p = 0; p < x.points; ++p) {
    const float* point = cloud + p * x.F;
    int64_t c[3];
    bool stop = false, skip = false;
    for (int j = 0; j < 3 && !skip; ++j) {
      c[j] = Cell(point[j], min[j], size[j], limit[j]);
      if (c[j] >= 0) continue;
      // A padding point (the value and the one three places further both below -99.99) ends
      // the cloud; the further value counts only inside the cloud.
      const uint64_t further = p * x.F + j + 3;
      stop = point[j] < -99.99f && further < values && cloud[further] < -99.99f;
      skip = true;
    }
    if (stop) break;
    if (skip) continue;
    const float cell =
        static_cast<float>(c[2]) * N[1] * N[0] + static_cast<float>(c[1]) * N[0] + static_cast<float>(c[0]);
    if (!(cell >= 0.0f && cell < static_cast<float>(cells))) continue;
    const auto at = static_cast<uint64_t>(cell);
    if (at >= cells) continue;
    if (map.Get(at) < 0) {
      // A new voxel, while max voxels and the rows of VC allow one.
      if (next >= allowed) break;
      map.Set(at, static_cast<int32_t>(next));
      int32_t* row = x.coords() + next++ * aC;
      row[0] = static_cast<int32_t>(c[2]);
      row[1] = 0;
      row[2] = static_cast<int32_t>(c[1]);
      row[3] = static_cast<int32_t>(c[0]);
    }
    const auto v = static_cast<uint32_t>(map.Get(at));
    const auto s = static_cast<uint32_t>(held[v]);
    // The next slot, while max points and the slots of VF allow one.
    if (held[v] >= max_points || s >= aW / 32 * 32 || BlockedAt(v, s, 3, aW) >= x.vf_count) continue;
    ++held[v];
    const float normalised[4] = {(point[0] - min[0]) / (max[0] - min[0]), (point[1] - min[1]) / (max[1] - min[1]),
                                 (point[2] - min[2]) / (max[2] - min[2]), point[3]};
    for (uint32_t f = 0; f < 4; ++f) {
      x.VF.view[BlockedAt(v, s, f, aW)] = static_cast<uint8_t>(Saturate(std::floor(normalised[f] / scale + 0.5f)));
    }
  }
  return qxrtSuccess;
}

int32_t VersionOne1(const Voxels& x, const uint8_t* params, uint32_t param_bytes, int32_t quanti_type,
                    const float* scales, const uint8_t* shifts, uint32_t value_count) {
  // vx, vy, vz; one word; max voxels; n and n indices; m and m ranges; k and k bounds.
  uint32_t at = 5;
  auto word = [&](uint32_t i) { return 4 * (i + 1) <= param_bytes ? Word(params, i) : NAN; };
  const int32_t n = Count(word(at++));
  if (n < 0 || 4ull * (at + n + 1) > param_bytes) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const uint32_t listed_at = at;
  at += static_cast<uint32_t>(n);
  const int32_t m = Count(word(at++));
  if (m < 6 || 4ull * (at + m + 1) > param_bytes) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const uint32_t range_at = at;
  at += static_cast<uint32_t>(m);
  const int32_t k = Count(word(at++));
  if (k < 0 || 4ull * (at + k) > param_bytes) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const uint32_t bounds_at = at;
  const uint32_t half = static_cast<uint32_t>(k) / 2;
  std::vector<uint32_t> listed;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t f = Count(Word(params, listed_at + static_cast<uint32_t>(i)));
    // A feature without its bounds cannot be normalised.
    if (f < 0 || static_cast<uint32_t>(f) >= x.F || static_cast<uint32_t>(f) >= half) {
      return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
    }
    listed.push_back(static_cast<uint32_t>(f));
  }
  if (value_count < x.F) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const float size[3] = {Word(params, 0), Word(params, 1), Word(params, 2)};
  const int32_t max_voxels = Count(Word(params, 4));
  float min[3], N[3];
  int64_t cells = 1;
  for (int j = 0; j < 3; ++j) {
    min[j] = Word(params, range_at + j);
    N[j] = std::round((Word(params, range_at + 3 + j) - min[j]) / size[j]);
    if (!(N[j] >= 1.0f && N[j] < 1.0e9f)) cells = 0;
  }
  // A grid whose cell numbers would not fit 63 bits holds no cell.
  if (cells != 0) {
    const double product = double{N[0]} * N[1] * N[2];
    cells = product < 4.0e18 ? static_cast<int64_t>(N[0]) * static_cast<int64_t>(N[1]) * static_cast<int64_t>(N[2]) : 0;
  }
  std::memset(x.VF.view, 0, x.VF.size);
  for (uint64_t i = 0; i < x.vc_count; ++i) x.coords()[i] = i % 4 == 0 ? 0 : -1;
  // Voxel ids stop at max voxels (none with -1) and at the rows VC holds.
  const uint64_t rows = x.vc_count / x.F;
  const uint64_t allowed = max_voxels == -1 ? rows : max_voxels < 0 ? 0 : std::min<uint64_t>(rows, max_voxels);
  const uint32_t aW = x.VF.info.aligned_dims[2];
  CellMap map;
  HostArray<uint32_t> held;
  HostArray<float> work;
  map.Use(static_cast<uint64_t>(cells));
  if (!map.Allocate(static_cast<uint64_t>(cells)) || !held.Allocate(allowed, 0) || !work.Allocate(x.vf_count, 0.0f)) {
    return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  }
  const int64_t Nx = cells != 0 ? static_cast<int64_t>(N[0]) : 0, Ny = cells != 0 ? static_cast<int64_t>(N[1]) : 0;
  uint64_t count = 0;
  for (uint64_t p = 0; p < x.points; ++p) {
    const float* point = x.cloud() + p * x.F;
    int64_t c[3];
    bool skip = cells == 0;
    for (int j = 0; j < 3 && !skip; ++j) {
      c[j] = Cell(point[j], min[j], size[j], N[j]);
      skip = c[j] < 0;
    }
    if (skip) continue;
    const int64_t cell = c[0] + Nx * (c[1] + Ny * c[2]);
    if (map.Get(static_cast<uint64_t>(cell)) < 0) {
      if (count >= allowed) break;
      map.Set(static_cast<uint64_t>(cell), static_cast<int32_t>(count));
      int32_t* row = x.coords() + count * x.F;
      for (uint32_t back = 1; back <= 3 && back < x.F; ++back) row[x.F - back] = static_cast<int32_t>(c[back - 1]);
      ++count;
    }
    const auto v = static_cast<uint32_t>(map.Get(static_cast<uint64_t>(cell)));
    // The next slot, while the voxel has one below aW and VF holds it.
    const uint32_t s = held[v];
    if (s >= aW || s >= aW / 32 * 32 || BlockedAt(v, s, x.F - 1, aW) >= x.vf_count) continue;
    ++held[v];
    for (uint32_t f = 0; f < x.F; ++f) work[BlockedAt(v, s, f, aW)] = point[f];
  }
  for (uint64_t v = 0; v < count; ++v) {
    for (uint32_t s = 0; s < held[v]; ++s) {
      for (uint32_t i : listed) {
        float& value = work[BlockedAt(v, s, i, aW)];
        const float lo = Word(params, bounds_at + i), hi = Word(params, bounds_at + half + i);
        value = (value - lo) / (hi - lo);
      }
      for (uint32_t f = 0; f < x.F; ++f) {
        const float value = work[BlockedAt(v, s, f, aW)];
        float q;
        if (quanti_type == 2) {
          q = std::floor(value / scales[f] + 0.5f);
        } else {
          q = std::floor(value * std::ldexp(1.0f, static_cast<int8_t>(shifts[f])));
        }
        x.VF.view[BlockedAt(v, s, f, aW)] = static_cast<uint8_t>(Saturate(q));
      }
    }
  }
  return qxrtSuccess;
}

int32_t Voxelise(uint32_t ri_id, const uint8_t* segment) {
  if (Rd32(segment + 8) != 17) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  if (Rd32(segment + 48) != 1 || Rd32(segment + 52) != 2) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  Voxels x;
  int32_t status = qxrtInternalPrepareCpuFeatureView(&x.P, ri_id, SegmentInputHandle(segment, 0), true);
  const uint64_t vf_handle = SegmentOutputHandle(segment, 0);
  const int32_t f_status = qxrtInternalPrepareCpuFeatureView(&x.VF, ri_id, vf_handle, false);
  const int32_t c_status = qxrtInternalPrepareCpuFeatureView(&x.VC, ri_id, SegmentOutputHandle(segment, 1), false);
  if (status == qxrtSuccess) status = f_status;
  if (status == qxrtSuccess) status = c_status;
  // The quantisation of VF: scales for type 2, shifts otherwise.
  int32_t quanti_type = 0;
  const float* scales = nullptr;
  const uint8_t* shifts = nullptr;
  int32_t value_count = 0;
  int32_t q_status = qxrtGetFeatureQuantiType(&quanti_type, vf_handle);
  const bool one_one = ((Rd32(segment + 12) >> 8) & 0xFFFF) == 0x0101;
  if (q_status == qxrtSuccess) {
    if (quanti_type == 2 || !one_one) {
      q_status = qxrtGetFeatureScaleValues(&scales, vf_handle);
      if (q_status == qxrtSuccess) q_status = qxrtGetFeatureScaleValueNumber(&value_count, vf_handle);
    } else {
      q_status = qxrtGetFeatureShiftValues(&shifts, vf_handle);
      if (q_status == qxrtSuccess) q_status = qxrtGetFeatureShiftValueNumber(&value_count, vf_handle);
    }
  }
  if (status == qxrtSuccess) status = QXRT_TRACED(q_status);
  if (status != qxrtSuccess) return status;
  x.F = x.P.info.valid_dims[3];
  const uint32_t* a = x.P.info.aligned_dims;
  x.points = uint64_t{a[0]} * a[1] * a[2];
  x.vf_count = x.VF.size;
  x.vc_count = x.VC.size / 4;
  const uint8_t* params = segment + RdI32(segment + 64);
  const uint32_t param_bytes = Rd32(segment + 68);
  int32_t failure = qxrtSuccess;
  if (x.F == 0 || x.points * x.F * 4 > x.P.size) {
    failure = QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  } else if (one_one) {
    failure = VersionOne1(x, params, param_bytes, quanti_type, scales, shifts, static_cast<uint32_t>(value_count));
  } else if (value_count < 1) {
    failure = QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  } else {
    failure = VersionOne0(x, params, param_bytes, scales[0]);
  }
  const int32_t f_written = qxrtInternalWriteBackCpuFeatureView(x.VF);
  const int32_t c_written = qxrtInternalWriteBackCpuFeatureView(x.VC);
  if (failure != qxrtSuccess) return failure;
  return f_written != qxrtSuccess ? f_written : c_written;
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentGather(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::Voxelise(ri_id, segment);
}
