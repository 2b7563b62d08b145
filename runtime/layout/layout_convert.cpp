// Layout conversion of tensors and regions, and extraction of planes, vectors and elements.
//
// The element at native (n, h, w, c) of a tensor in a layout lies at an element index that is a
// sum of one term per dimension: the block's place (its group along the layout's dimension order,
// and within the group its PE), plus the element's place inside the block, whose elements are in
// NHWC order. Zig-zag rows mirror h on odd columns and space-to-depth layouts store, within every
// group of 2 bW columns, the even columns first; both are applied to the coordinates before the
// sum. A pass walks whole conversion units and moves rows of bC elements, which are contiguous on
// both sides, between offsets that advance block by block.
#include "runtime/layout/layout_convert.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/data_helpers.h"

namespace qxdk {
namespace {

constexpr uint32_t kNativeLayout = LAYOUT_NHWC_NATIVE;
constexpr int kN = 0;
constexpr int kH = 1;
constexpr int kW = 2;
constexpr int kC = 3;
constexpr uint32_t kOrderCount = 15;
constexpr uint8_t kNoZigzag = 255;
// The longest group of columns that a space-to-depth layout permutes.
constexpr uint64_t kMaxSpaceToDepthGroup = 64;

// The dimensions of each order, outermost first (0 n, 1 h, 2 w, 3 c).
constexpr uint8_t kOrderDims[kOrderCount][4] = {
    {kN, kH, kW, kC},  // 0 NHWC
    {kN, kH, kC, kW},  // 1 NHCW
    {kN, kC, kH, kW},  // 2 NCHW
    {kN, kC, kW, kH},  // 3 NCWH
    {kH, kC, kN, kW},  // 4 HCNW
    {kN, kW, kC, kH},  // 5 NWCH
    {kC, kN, kH, kW},  // 6 CNHW
    {kH, kN, kW, kC},  // 7 HNWC
    {kW, kH, kN, kC},  // 8 WHNC
    {kN, kW, kH, kC},  // 9 NWHC
    {kH, kN, kC, kW},  // 10 HNCW
    {kW, kN, kH, kC},  // 11 WNHC
    {kW, kN, kC, kH},  // 12 WNCH
    {kC, kN, kW, kH},  // 13 CNWH
    {kH, kW, kN, kC},  // 14 HWNC
};

int32_t Dim(const qxrt_nhwc_t& v, int d) {
  switch (d) {
    case kN:
      return v.n;
    case kH:
      return v.h;
    case kW:
      return v.w;
    default:
      return v.c;
  }
}

qxrt_nhwc_t MakeNhwc(const int64_t v[4]) {
  return {static_cast<int32_t>(v[kN]), static_cast<int32_t>(v[kH]), static_cast<int32_t>(v[kW]),
          static_cast<int32_t>(v[kC])};
}

bool RegionInside(const qxrt_nhwc_t& dims, const qxrt_nhwc_t& begin, const qxrt_nhwc_t& size) {
  for (int d = 0; d < 4; ++d) {
    const int64_t b = Dim(begin, d);
    const int64_t extent = Dim(dims, d);
    if (Dim(size, d) < 1 || b < 0 || b >= extent || b + Dim(size, d) > extent) return false;
  }
  return true;
}

bool IsZigzag(const qxrt_layout_info_t& info) {
  return info.zigzag_dim[0] != kNoZigzag || info.zigzag_dim[1] != kNoZigzag;
}

// The width of a block as the conversion sees it: twice the table's on space-to-depth layouts.
uint32_t ConversionBlockW(const qxrt_layout_info_t& info) {
  return info.s2d_flag == 1 ? 2 * info.block_w : info.block_w;
}

uint32_t PeMultiplier(const qxrt_layout_info_t& info, int d) { return info.pe_dim == d ? info.pe_count : 1; }

// The elements one conversion unit spans along each dimension.
qxrt_nhwc_t ConversionUnits(const qxrt_layout_info_t& info) {
  const int64_t units[4] = {
      int64_t{info.block_n} * PeMultiplier(info, kN), int64_t{info.block_h} * PeMultiplier(info, kH),
      int64_t{ConversionBlockW(info)} * PeMultiplier(info, kW), int64_t{info.block_c} * PeMultiplier(info, kC)};
  return MakeNhwc(units);
}

// The product of the four dimensions times `element_size`, or nothing when it does not fit in 64 bits.
std::optional<uint64_t> TensorBytes(const qxrt_nhwc_t& dims, uint64_t element_size) {
  uint64_t bytes = element_size;
  for (int d = 0; d < 4; ++d) {
    if (Dim(dims, d) < 0) return std::nullopt;
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(Dim(dims, d)), &bytes)) return std::nullopt;
  }
  return bytes;
}

struct Geometry {
  uint64_t dim[4];
  uint64_t block[4];  // bW' in W
  uint64_t pe_mult[4];
  uint64_t pe_count;
  uint32_t pe_dim;
  uint64_t block_elems;
  uint64_t group_stride[4];  // elements between neighbouring block groups along each dimension
  uint64_t inner[4];         // elements between neighbours inside a block
  bool zigzag;
  bool s2d;
  uint64_t s2d_bw;  // the table's block width on space-to-depth layouts
};

// The element index of the start of block q along dimension d, as far as d decides it.
inline uint64_t BlockOffset(const Geometry& g, int d, uint64_t q) {
  const uint64_t engine = d == static_cast<int>(g.pe_dim) ? (q % g.pe_count) * g.block_elems : 0;
  return engine + (q / g.pe_mult[d]) * g.group_stride[d];
}

inline uint64_t CoordOffset(const Geometry& g, int d, uint64_t x) {
  return BlockOffset(g, d, x / g.block[d]) + (x % g.block[d]) * g.inner[d];
}

// The element index of native (n, h, w, c).
uint64_t ElementOffset(const Geometry& g, uint64_t n, uint64_t h, uint64_t w, uint64_t c) {
  if (g.zigzag && (w & 1) != 0) h = g.dim[kH] - 1 - h;
  if (g.s2d) {
    const uint64_t r = w % (2 * g.s2d_bw);
    w = w - r + r / 2 + g.s2d_bw * (r % 2);
  }
  return CoordOffset(g, kN, n) + CoordOffset(g, kH, h) + CoordOffset(g, kW, w) + CoordOffset(g, kC, c);
}

// The PE multipliers of the four dimensions; 25 for a PE dimension outside 0 to 3.
int32_t qxrtInternalGetNativeIndexAddendForPe(qxrt_nhwc_t* multipliers, const qxrt_layout_info_t& info) {
  if (info.pe_dim > kC) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                             "unrecognized PE dimension %u\n", static_cast<unsigned>(info.pe_dim));
    std::fflush(GetStderrDetail());
    return qxrtErrorIllegalLayout;
  }
  const int64_t pe[4] = {PeMultiplier(info, kN), PeMultiplier(info, kH), PeMultiplier(info, kW),
                         PeMultiplier(info, kC)};
  *multipliers = MakeNhwc(pe);
  return qxrtSuccess;
}

// The geometry of `info` over `dims`, which must be divisible by its conversion units.
int32_t MakeGeometry(const qxrt_layout_info_t& info, const qxrt_nhwc_t& dims, Geometry* g) {
  qxrt_nhwc_t pe{};
  int32_t status = qxrtInternalGetNativeIndexAddendForPe(&pe, info);
  if (status != qxrtSuccess) return status;
  g->zigzag = IsZigzag(info);
  // Zig-zag rows are served in the one form the table has.
  if (g->zigzag && (info.zigzag_dim[0] != kH || info.zigzag_dim[1] != kW || info.block_h != 1 || info.block_w != 1 ||
                    info.s2d_flag == 1 || info.pe_dim == kH || info.pe_dim == kW)) {
    return qxrtErrorInvalidRoi;
  }
  if (info.pe_count < 1) return qxrtErrorIllegalLayout;
  g->s2d = info.s2d_flag == 1;
  g->s2d_bw = info.block_w;
  if (g->s2d && 2 * uint64_t{info.block_w} > kMaxSpaceToDepthGroup) return qxrtErrorIllegalLayout;
  const qxrt_nhwc_t blocks{static_cast<int32_t>(info.block_n), static_cast<int32_t>(info.block_h),
                           static_cast<int32_t>(ConversionBlockW(info)), static_cast<int32_t>(info.block_c)};
  const qxrt_nhwc_t units = ConversionUnits(info);
  for (int d = 0; d < 4; ++d) {
    if (Dim(blocks, d) < 1 || Dim(dims, d) < 1 || Dim(dims, d) % Dim(units, d) != 0) return qxrtErrorIllegalLayout;
  }
  uint64_t steps[4];
  status = qxrtInternalGetStepByOrder(steps, dims, blocks, pe, info.order_type);
  if (status != qxrtSuccess) return status;
  for (int d = 0; d < 4; ++d) {
    g->dim[d] = static_cast<uint64_t>(Dim(dims, d));
    g->block[d] = static_cast<uint64_t>(Dim(blocks, d));
    g->pe_mult[d] = static_cast<uint64_t>(Dim(pe, d));
  }
  g->pe_count = info.pe_count;
  g->pe_dim = info.pe_dim;
  g->block_elems = g->block[kN] * g->block[kH] * g->block[kW] * g->block[kC];
  for (int d = 0; d < 4; ++d) g->group_stride[d] = steps[d] * g->pe_count * g->block_elems;
  g->inner[kC] = 1;
  g->inner[kW] = g->block[kC];
  g->inner[kH] = g->block[kW] * g->block[kC];
  g->inner[kN] = g->block[kH] * g->block[kW] * g->block[kC];
  return qxrtSuccess;
}

// ---- The conversion pass ----

struct PassPlan {
  const Geometry* g;
  uint64_t element_size;
  uint64_t begin[4];  // n and h: coordinates; w and c: block indices
  uint64_t end[4];
  uint64_t native_stride[4];                      // elements between native neighbours
  uint32_t native_column[kMaxSpaceToDepthGroup];  // space-to-depth: native column of stored column j
};

template <size_t Bytes>
struct FixedMove {
  static void Run(uint8_t* dst, const uint8_t* src, size_t) { std::memcpy(dst, src, Bytes); }
};

struct VariableMove {
  static void Run(uint8_t* dst, const uint8_t* src, size_t bytes) { std::memcpy(dst, src, bytes); }
};

template <size_t Size>
struct ReversingMove {
  static void Run(uint8_t* dst, const uint8_t* src, size_t bytes) {
    for (size_t i = 0; i < bytes; i += Size) CopyElementReversed<Size>(dst + i, src + i);
  }
};

// Moves every row of the planned units. The block offsets along w and c advance by whole blocks:
// the PE index runs round its count and the group index steps on after each round.
template <class Move, bool kToNative, bool kS2d>
void RunPass(const PassPlan& p, uint8_t* dst, const uint8_t* src) {
  const Geometry& g = *p.g;
  const uint64_t s = p.element_size;
  const size_t row = g.block[kC] * s;
  const uint64_t bw = g.block[kW];
  const uint64_t native_column_bytes = p.native_stride[kW] * s;
  const uint64_t w_engine = g.pe_dim == kW ? g.block_elems : 0;
  const uint64_t c_engine = g.pe_dim == kC ? g.block_elems : 0;
  for (uint64_t n = p.begin[kN]; n < p.end[kN]; ++n) {
    const uint64_t ln = CoordOffset(g, kN, n);
    for (uint64_t h = p.begin[kH]; h < p.end[kH]; ++h) {
      const uint64_t lh_even = ln + CoordOffset(g, kH, h);
      const uint64_t lh_odd = g.zigzag ? ln + CoordOffset(g, kH, g.dim[kH] - 1 - h) : lh_even;
      const uint64_t native_nh = n * p.native_stride[kN] + h * p.native_stride[kH];
      uint64_t w_rem = p.begin[kW] % g.pe_mult[kW];
      uint64_t w_group = p.begin[kW] / g.pe_mult[kW];
      for (uint64_t qw = p.begin[kW]; qw < p.end[kW]; ++qw) {
        // Zig-zag layouts have blocks one column wide, so the block index is the column.
        const uint64_t lhw =
            ((g.zigzag && (qw & 1) != 0) ? lh_odd : lh_even) + w_rem * w_engine + w_group * g.group_stride[kW];
        const uint64_t native_w = native_nh + qw * bw * p.native_stride[kW];
        uint64_t c_rem = p.begin[kC] % g.pe_mult[kC];
        uint64_t c_group = p.begin[kC] / g.pe_mult[kC];
        for (uint64_t qc = p.begin[kC]; qc < p.end[kC]; ++qc) {
          const uint64_t layout_at = (lhw + c_rem * c_engine + c_group * g.group_stride[kC]) * s;
          const uint64_t native_at = (native_w + qc * g.block[kC]) * s;
          for (uint64_t j = 0; j < bw; ++j) {
            const uint64_t column = kS2d ? p.native_column[j] : j;
            const uint64_t layout_row = layout_at + j * row;
            const uint64_t native_row = native_at + column * native_column_bytes;
            if constexpr (kToNative) {
              Move::Run(dst + native_row, src + layout_row, row);
            } else {
              Move::Run(dst + layout_row, src + native_row, row);
            }
          }
          if (++c_rem == g.pe_mult[kC]) {
            c_rem = 0;
            ++c_group;
          }
        }
        if (++w_rem == g.pe_mult[kW]) {
          w_rem = 0;
          ++w_group;
        }
      }
    }
  }
}

template <class Move>
void RunPassWith(const PassPlan& p, uint8_t* dst, const uint8_t* src, bool to_native) {
  if (to_native) {
    p.g->s2d ? RunPass<Move, true, true>(p, dst, src) : RunPass<Move, true, false>(p, dst, src);
  } else {
    p.g->s2d ? RunPass<Move, false, true>(p, dst, src) : RunPass<Move, false, false>(p, dst, src);
  }
}

// The region widened to whole conversion units of `info`.
void WidenToUnits(const qxrt_layout_info_t& info, const qxrt_nhwc_t& begin, const qxrt_nhwc_t& size,
                  qxrt_nhwc_t* wide_begin, qxrt_nhwc_t* wide_size) {
  const qxrt_nhwc_t units = ConversionUnits(info);
  int64_t b[4];
  int64_t s[4];
  for (int d = 0; d < 4; ++d) {
    const int64_t u = Dim(units, d);
    const int64_t first = Dim(begin, d) / u * u;
    const int64_t last = (int64_t{Dim(begin, d)} + Dim(size, d) + u - 1) / u * u;
    b[d] = first;
    s[d] = last - first;
  }
  *wide_begin = MakeNhwc(b);
  *wide_size = MakeNhwc(s);
}

// ---- Extraction ----

// The checks and sizes shared by the three extractors, after their own range checks.
// `channel_vector`: a layout whose zig-zag pair names C is refused with 51.
int32_t PrepareExtraction(uint32_t layout, uint32_t element_type, const qxrt_nhwc_t& dims, uint8_t convert_endianness,
                          bool channel_vector, Geometry* g, uint32_t* element_size, bool* swap) {
  if (check_dim_alignment(layout, dims) != qxrtSuccess) return qxrtErrorIllegalLayout;
  const qxrt_layout_info_t* info = nullptr;
  if (qxrtInternalGetLayoutInfo(&info, layout) != qxrtSuccess) return qxrtErrorIllegalLayout;
  if (element_type > ELEMENT_TYPE_BOOL8) return qxrtErrorIllegalElementType;
  if (qxrtGetElementUnderlyingTypeSize(element_size, element_type) != qxrtSuccess) return qxrtErrorIllegalElementType;
  if (channel_vector && (info->zigzag_dim[0] == kC || info->zigzag_dim[1] == kC)) {
    return qxrtErrorFunctionNotImplemented;
  }
  if (!TensorBytes(dims, *element_size)) return qxrtErrorInvalidRoi;
  const int32_t status = MakeGeometry(*info, dims, g);
  if (status != qxrtSuccess) return status;
  *swap = convert_endianness != 0 && *element_size > 1;
  if (*swap && *element_size != 2 && *element_size != 4 && *element_size != 8) return qxrtErrorIllegalElementType;
  return qxrtSuccess;
}

void CopyElement(uint8_t* dst, const uint8_t* src, uint32_t size, bool swap) {
  if (!swap) {
    std::memcpy(dst, src, size);
  } else if (size == 2) {
    CopyElementReversed<2>(dst, src);
  } else if (size == 4) {
    CopyElementReversed<4>(dst, src);
  } else {
    CopyElementReversed<8>(dst, src);
  }
}

// Layouts whose blocks are one row of one batch on one engine: an element's offset is one base
// plus fixed strides along h, along the columns of a block and from block to block along w or c.
bool HasFixedStrides(const Geometry& g, bool swap) {
  return !swap && g.block[kN] == 1 && g.block[kH] == 1 && g.pe_count == 1;
}

}  // namespace

int32_t qxrtInternalConvertLayoutPass(const qxrt_layout_info_t& layout, uint32_t element_size, bool swap, void* dst,
                                      qxrt_nhwc_t dims, const void* src, ConvertDirection direction,
                                      qxrt_nhwc_t roi_begin, qxrt_nhwc_t roi_size, ConvertPath path) {
  if (!RegionInside(dims, roi_begin, roi_size) || !TensorBytes(dims, element_size)) {
    QXRT_REPORT_ERROR(qxrtErrorInvalidRoi);
    return qxrtErrorInvalidRoi;
  }
  Geometry g{};
  const int32_t status = MakeGeometry(layout, dims, &g);
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR(status);
    return status;
  }
  const bool swap_supported = element_size == 1 || element_size == 2 || element_size == 4 || element_size == 8;
  if (element_size != 0) {
    PassPlan p{};
    p.g = &g;
    p.element_size = element_size;
    qxrt_nhwc_t wide_begin{};
    qxrt_nhwc_t wide_size{};
    WidenToUnits(layout, roi_begin, roi_size, &wide_begin, &wide_size);
    for (int d = 0; d < 4; ++d) {
      // Rows are walked per coordinate along n and h, per block along w and c.
      const uint64_t per = d == kW || d == kC ? g.block[d] : 1;
      p.begin[d] = static_cast<uint64_t>(Dim(wide_begin, d)) / per;
      p.end[d] = static_cast<uint64_t>(int64_t{Dim(wide_begin, d)} + Dim(wide_size, d)) / per;
    }
    p.native_stride[kC] = 1;
    p.native_stride[kW] = g.dim[kC];
    p.native_stride[kH] = g.dim[kW] * g.dim[kC];
    p.native_stride[kN] = g.dim[kH] * g.dim[kW] * g.dim[kC];
    if (g.s2d) {
      // Stored column j of a group of 2 bW holds native column (2j mod 2bW) + j div bW.
      for (uint64_t j = 0; j < 2 * g.s2d_bw; ++j) {
        p.native_column[j] = static_cast<uint32_t>((2 * j) % (2 * g.s2d_bw) + j / g.s2d_bw);
      }
    }
    auto* out = static_cast<uint8_t*>(dst);
    const auto* in = static_cast<const uint8_t*>(src);
    const bool to_native = direction == ConvertDirection::kToNative;
    const size_t row = g.block[kC] * element_size;
    const bool fast = path == ConvertPath::kFastest;
    if (swap && element_size == 2) {
      RunPassWith<ReversingMove<2>>(p, out, in, to_native);
    } else if (swap && element_size == 4) {
      RunPassWith<ReversingMove<4>>(p, out, in, to_native);
    } else if (swap && element_size == 8) {
      RunPassWith<ReversingMove<8>>(p, out, in, to_native);
    } else if (fast && row == 1) {
      RunPassWith<FixedMove<1>>(p, out, in, to_native);
    } else if (fast && row == 2) {
      RunPassWith<FixedMove<2>>(p, out, in, to_native);
    } else if (fast && row == 4) {
      RunPassWith<FixedMove<4>>(p, out, in, to_native);
    } else if (fast && row == 8) {
      RunPassWith<FixedMove<8>>(p, out, in, to_native);
    } else if (fast && row == 16) {
      RunPassWith<FixedMove<16>>(p, out, in, to_native);
    } else if (fast && row == 32) {
      RunPassWith<FixedMove<32>>(p, out, in, to_native);
    } else {
      RunPassWith<VariableMove>(p, out, in, to_native);
    }
  }
  if (swap && !swap_supported) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalElementType);
    return qxrtErrorIllegalElementType;
  }
  return qxrtSuccess;
}

int32_t ConvertLayoutToNative1HW1(void* dst, const void* src, uint32_t layout, uint32_t element_type, qxrt_nhwc_t dims,
                                  uint8_t convert_endianness, int32_t n, int32_t c, ConvertPath path) {
  int32_t status = qxrtSuccess;
  Geometry g{};
  uint32_t size = 0;
  bool swap = false;
  if (dst == nullptr || src == nullptr) {
    status = qxrtErrorMemoryOverflow;
  } else if (dims.h < 1 || dims.w < 1 || n < 0 || n >= dims.n || c < 0 || c >= dims.c) {
    status = qxrtErrorInvalidRoi;
  } else {
    status = PrepareExtraction(layout, element_type, dims, convert_endianness, false, &g, &size, &swap);
  }
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR(status);
    return status;
  }
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  const uint64_t H = g.dim[kH];
  const uint64_t W = g.dim[kW];
  const auto un = static_cast<uint64_t>(n);
  const auto uc = static_cast<uint64_t>(c);
  if (path == ConvertPath::kFastest && HasFixedStrides(g, swap) && !g.s2d && !g.zigzag) {
    const uint64_t base = CoordOffset(g, kN, un) + CoordOffset(g, kC, uc);
    const uint64_t h_stride = g.group_stride[kH];
    const uint64_t bw = g.block[kW];
    for (uint64_t h = 0; h < H; ++h) {
      const uint8_t* row = in + (base + h * h_stride) * size;
      for (uint64_t qw = 0; qw < W / bw; ++qw) {
        const uint8_t* block = row + qw * g.group_stride[kW] * size;
        for (uint64_t j = 0; j < bw; ++j) {
          std::memcpy(out, block + j * g.block[kC] * size, size);
          out += size;
        }
      }
    }
    return qxrtSuccess;
  }
  for (uint64_t h = 0; h < H; ++h) {
    for (uint64_t w = 0; w < W; ++w) {
      CopyElement(out, in + ElementOffset(g, un, h, w, uc) * size, size, swap);
      out += size;
    }
  }
  return qxrtSuccess;
}

int32_t ConvertLayoutToNative111C(void* dst, const void* src, uint32_t layout, uint32_t element_type, qxrt_nhwc_t dims,
                                  uint8_t convert_endianness, int32_t n, int32_t h, int32_t w, ConvertPath path) {
  int32_t status = qxrtSuccess;
  Geometry g{};
  uint32_t size = 0;
  bool swap = false;
  if (dst == nullptr || src == nullptr) {
    status = qxrtErrorMemoryOverflow;
  } else if (dims.c < 1 || n < 0 || n >= dims.n || h < 0 || h >= dims.h || w < 0 || w >= dims.w) {
    status = qxrtErrorInvalidRoi;
  } else {
    status = PrepareExtraction(layout, element_type, dims, convert_endianness, true, &g, &size, &swap);
  }
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR(status);
    return status;
  }
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  const auto un = static_cast<uint64_t>(n);
  const auto uh = static_cast<uint64_t>(h);
  const auto uw = static_cast<uint64_t>(w);
  const uint64_t C = g.dim[kC];
  if (path == ConvertPath::kFastest && HasFixedStrides(g, swap)) {
    // The channels of one pixel: runs of bC elements, one block group apart.
    const uint8_t* base = in + ElementOffset(g, un, uh, uw, 0) * size;
    const uint64_t bc = g.block[kC];
    for (uint64_t qc = 0; qc < C / bc; ++qc) {
      std::memcpy(out, base + qc * g.group_stride[kC] * size, bc * size);
      out += bc * size;
    }
    return qxrtSuccess;
  }
  for (uint64_t c = 0; c < C; ++c) {
    CopyElement(out, in + ElementOffset(g, un, uh, uw, c) * size, size, swap);
    out += size;
  }
  return qxrtSuccess;
}

}  // namespace qxdk

using qxdk::ConvertDirection;

extern "C" {

int32_t check_dim_alignment(uint32_t layout, qxrt_nhwc_t dims) {
  const qxrt_layout_info_t* info = nullptr;
  if (qxrtInternalGetLayoutInfo(&info, layout) != qxrtSuccess) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorIllegalLayout);
    return qxrtErrorIllegalLayout;
  }
  const uint32_t units[4] = {info->block_n * qxdk::PeMultiplier(*info, qxdk::kN),
                             info->block_h * qxdk::PeMultiplier(*info, qxdk::kH),
                             info->block_w * info->s2d_factor * qxdk::PeMultiplier(*info, qxdk::kW),
                             info->block_c * qxdk::PeMultiplier(*info, qxdk::kC)};
  bool divisible = true;
  for (int d = 0; d < 4; ++d) {
    if (units[d] == 0 || int64_t{qxdk::Dim(dims, d)} % units[d] != 0) divisible = false;
  }
  if (!divisible) {
    qxdk::qxrtInternalWriteLogLine(1, qxdk::GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                                   "%dX%dX%dX%d must be divided with no remainder by %uX%uX%uX%u on each dimension\n",
                                   dims.n, dims.h, dims.w, dims.c, units[0], units[1], units[2], units[3]);
    std::fflush(qxdk::GetStderrDetail());
    QXRT_REPORT_ERROR_TRACE(qxrtErrorIllegalLayout);
    return qxrtErrorIllegalLayout;
  }
  return qxrtSuccess;
}

int32_t qxrtInternalGetStepByOrder(uint64_t steps[4], qxrt_nhwc_t dims, qxrt_nhwc_t blocks, qxrt_nhwc_t pe_multipliers,
                                   uint32_t order) {
  if (order >= qxdk::kOrderCount) {
    qxdk::qxrtInternalWriteLogLine(1, qxdk::GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                                   "unrecognized layout order %u\n", order);
    std::fflush(qxdk::GetStderrDetail());
    return qxrtErrorIllegalLayout;
  }
  // The innermost dimension of the order has step 1; each one further out steps over all the
  // groups of the dimensions inside it.
  uint64_t step = 1;
  for (int i = 3; i >= 0; --i) {
    const int d = qxdk::kOrderDims[order][i];
    steps[d] = step;
    const int64_t per_group = int64_t{qxdk::Dim(blocks, d)} * qxdk::Dim(pe_multipliers, d);
    step *= per_group > 0 ? static_cast<uint64_t>(qxdk::Dim(dims, d) / per_group) : 0;
  }
  return qxrtSuccess;
}

int32_t qxrtInternalConvertLayoutRoi(void* dst, uint32_t dst_layout, const void* src, uint32_t src_layout,
                                     uint32_t element_type, uint8_t convert_endianness, qxrt_nhwc_t dims,
                                     qxrt_nhwc_t roi_begin, qxrt_nhwc_t roi_size, uint8_t internal) {
  // Every check runs (each writes its own report); the first failure decides the status.
  int32_t status = qxrtSuccess;
  const auto fail = [&status](int32_t code) {
    if (status == qxrtSuccess) status = code;
  };
  if (dst == nullptr) fail(qxrtErrorMemoryOverflow);
  if (src == nullptr) fail(qxrtErrorMemoryOverflow);
  if (roi_size.n < 1 || roi_size.h < 1 || roi_size.w < 1 || roi_size.c < 1) fail(qxrtErrorInvalidRoi);
  if (!qxdk::RegionInside(dims, roi_begin, roi_size)) fail(qxrtErrorInvalidRoi);
  if (check_dim_alignment(src_layout, dims) != qxrtSuccess) fail(qxrtErrorIllegalLayout);
  if (check_dim_alignment(dst_layout, dims) != qxrtSuccess) fail(qxrtErrorIllegalLayout);
  uint32_t bits = 0;
  if (qxrtGetElementBitSize(&bits, element_type) != qxrtSuccess) {
    fail(qxrtErrorIllegalElementType);
  } else if (internal == 0 && bits % 8 != 0) {
    fail(qxrtErrorIllegalElementType);
  }
  const uint32_t element_size = (bits + 7) / 8;
  const std::optional<uint64_t> total = qxdk::TensorBytes(dims, element_size);
  // Dimensions whose bytes cannot be counted cannot be addressed either.
  if (!total || *total > SIZE_MAX) fail(qxrtErrorInvalidRoi);
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR(status);
    return status;
  }
  const auto bytes = static_cast<size_t>(*total);
  const bool swap = convert_endianness != 0;
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  const bool overlap = qxdk::RangesOverlap(dst, bytes, src, bytes);

  if (src_layout == dst_layout) {
    if (!swap || element_size == 1) {
      std::memmove(dst, src, bytes);
      return qxrtSuccess;
    }
    if (element_size != 2 && element_size != 4 && element_size != 8) {
      QXRT_REPORT_ERROR(qxrtErrorIllegalLayout);
      return qxrtErrorIllegalLayout;
    }
    // Back to front when the destination lies above an overlapping source, so that no source
    // element is overwritten before it is read.
    const size_t count = bytes / element_size;
    const bool backwards = overlap && in < out;
    for (size_t k = 0; k < count; ++k) {
      const size_t at = (backwards ? count - 1 - k : k) * element_size;
      if (element_size == 2) {
        qxdk::CopyElementReversed<2>(out + at, in + at);
      } else if (element_size == 4) {
        qxdk::CopyElementReversed<4>(out + at, in + at);
      } else {
        qxdk::CopyElementReversed<8>(out + at, in + at);
      }
    }
    return qxrtSuccess;
  }

  const qxrt_layout_info_t* src_info = nullptr;
  const qxrt_layout_info_t* dst_info = nullptr;
  qxrtInternalGetLayoutInfo(&src_info, src_layout);
  qxrtInternalGetLayoutInfo(&dst_info, dst_layout);
  if (src_layout == qxdk::kNativeLayout || dst_layout == qxdk::kNativeLayout) {
    // One pass. Overlapping buffers: the pass reads a copy of the source, so it never reads what
    // it wrote and writes nothing beyond the units the region touches.
    std::optional<qxdk::HostTemporary> copy;
    if (overlap) {
      copy.emplace(bytes);
      if (copy->data() == nullptr) {
        QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
        return qxrtErrorMemoryAllocationFail;
      }
      std::memcpy(copy->data(), src, bytes);
      in = copy->data();
    }
    const bool from_native = src_layout == qxdk::kNativeLayout;
    status = qxdk::qxrtInternalConvertLayoutPass(
        from_native ? *dst_info : *src_info, element_size, swap, out, dims, in,
        from_native ? ConvertDirection::kFromNative : ConvertDirection::kToNative, roi_begin, roi_size);
  } else {
    // Two passes through a native temporary. The first covers every unit of the destination
    // layout that the region touches, so the second reads only converted elements.
    qxdk::HostTemporary native(bytes);
    if (native.data() == nullptr) {
      QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
      return qxrtErrorMemoryAllocationFail;
    }
    qxrt_nhwc_t wide_begin{};
    qxrt_nhwc_t wide_size{};
    qxdk::WidenToUnits(*dst_info, roi_begin, roi_size, &wide_begin, &wide_size);
    status = qxdk::qxrtInternalConvertLayoutPass(*src_info, element_size, swap, native.data(), dims, in,
                                                 ConvertDirection::kToNative, wide_begin, wide_size);
    if (status == qxrtSuccess) {
      status = qxdk::qxrtInternalConvertLayoutPass(*dst_info, element_size, false, out, dims, native.data(),
                                                   ConvertDirection::kFromNative, roi_begin, roi_size);
    }
  }
  if (status != qxrtSuccess) QXRT_REPORT_ERROR(status);
  return status;
}

int32_t qxrtConvertLayoutRoi(void* dst, uint32_t dst_layout, const void* src, uint32_t src_layout,
                             uint32_t element_type, uint8_t convert_endianness, qxrt_nhwc_t dims, qxrt_nhwc_t roi_begin,
                             qxrt_nhwc_t roi_size) {
  return qxrtInternalConvertLayoutRoi(dst, dst_layout, src, src_layout, element_type, convert_endianness, dims,
                                      roi_begin, roi_size, 0);
}

int32_t qxrtConvertLayout(void* dst, uint32_t dst_layout, const void* src, uint32_t src_layout, uint32_t element_type,
                          uint8_t convert_endianness, qxrt_nhwc_t dims) {
  return qxrtInternalConvertLayoutRoi(dst, dst_layout, src, src_layout, element_type, convert_endianness, dims,
                                      qxrt_nhwc_t{0, 0, 0, 0}, dims, 0);
}

int32_t qxrtConvertLayoutToNative1HW1(void* dst, const void* src, uint32_t layout, uint32_t element_type,
                                      qxrt_nhwc_t dims, uint8_t convert_endianness, int32_t n, int32_t c) {
  return qxdk::ConvertLayoutToNative1HW1(dst, src, layout, element_type, dims, convert_endianness, n, c,
                                         qxdk::ConvertPath::kFastest);
}

int32_t qxrtConvertLayoutToNative111C(void* dst, const void* src, uint32_t layout, uint32_t element_type,
                                      qxrt_nhwc_t dims, uint8_t convert_endianness, int32_t n, int32_t h, int32_t w) {
  return qxdk::ConvertLayoutToNative111C(dst, src, layout, element_type, dims, convert_endianness, n, h, w,
                                         qxdk::ConvertPath::kFastest);
}

int32_t qxrtConvertLayoutToNative1111(void* dst, const void* src, uint32_t layout, uint32_t element_type,
                                      qxrt_nhwc_t dims, uint8_t convert_endianness, qxrt_nhwc_t coord) {
  int32_t status = qxrtSuccess;
  qxdk::Geometry g{};
  uint32_t size = 0;
  bool swap = false;
  if (dst == nullptr || src == nullptr) {
    status = qxrtErrorMemoryOverflow;
  } else if (!qxdk::RegionInside(dims, coord, qxrt_nhwc_t{1, 1, 1, 1})) {
    status = qxrtErrorInvalidRoi;
  } else {
    status = qxdk::PrepareExtraction(layout, element_type, dims, convert_endianness, false, &g, &size, &swap);
  }
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR(status);
    return status;
  }
  const uint64_t at = qxdk::ElementOffset(g, static_cast<uint64_t>(coord.n), static_cast<uint64_t>(coord.h),
                                          static_cast<uint64_t>(coord.w), static_cast<uint64_t>(coord.c));
  qxdk::CopyElement(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src) + at * size, size, swap);
  return qxrtSuccess;
}

}  // extern "C"
