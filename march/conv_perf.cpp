// The second-generation convolution cost model. Every estimate runs on the threads of the
// layer-group search: nothing here keeps state between calls.
#include "march/conv_perf.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "march/interface/march_config.h"
#include "march/v31_config.h"
#include "runtime/base/status.h"

namespace qxdk {

namespace {

// Estimates the cycles and operation count of a convolution from a ConvPerfContext, and picks its
// working mode number. MakeConvPerfContext and MakeConv3dPerfContext fill the context from an
// instruction, cutting the kernel into small pieces, but do not set input_wide, output_wide,
// sparse or double_k; a caller that wants other than their defaults sets them before asking.
// EstimateConvCycles splits off groups, sums a cost over the kernel pieces with the single- or
// double-kernel formula, and scales by the batch. SelectConvWorkingMode reads the same context but
// is not consulted by the estimate.
uint32_t AlignUp32(uint32_t x, uint32_t g) { return AlignCeil<uint32_t>(x, g); }
uint32_t Ceil32(uint32_t x, uint32_t g) { return AlignCeil<uint32_t>(x, g) / g; }

// The step sizes by which the formulas count work: output rows, input channels, output channels,
// and output width as a large tile and a small step. Wherever SingleKernelSum uses them, tw is
// four times ow, which is why its sums charge 3 + 1 steps for a whole tile.
struct Granules {
  uint32_t oh, ic, oc, tw, ow;
};

Granules GetGranules(const ConvPerfContext& c, bool v31) {
  Granules g{};
  const bool narrow_dk = !v31 && c.double_k;
  if (!c.depthwise) {
    // Stride 2 is decided before the input layout, so a stride-2 convolution with a wide input
    // still takes the smaller width steps.
    if (!c.stride2 && c.input_wide) {
      g = v31 ? Granules{4, 4, 8, 128, 32} : Granules{4, 4, 8, 64, narrow_dk ? 8u : 16u};
    } else {
      g = v31 ? Granules{4, 4, 16, 64, 16} : Granules{4, 4, 16, 32, 8};
    }
  } else if (c.stride2) {
    g = v31 ? Granules{4, 4, 4, 64, 16} : Granules{4, 4, 4, 32, 8};
  } else if (c.input_wide) {
    g = v31 ? Granules{8, 4, 4, 128, 32} : Granules{8, 4, 4, 64, narrow_dk ? 8u : 16u};
  } else {
    g = v31 ? Granules{8, 8, 8, 64, 16} : Granules{8, 8, 8, 32, 8};
  }
  // A 4-bit input doubles the channels handled per step, so the same channel count needs half as
  // many steps.
  if (v31 && c.in_bits == 4) g.ic *= 2;
  return g;
}

// The four stage values of one (L, S) pair.
struct Stage {
  uint64_t t, u, v, w;
};

// Each stage lasts as long as the slowest of its parts: loading l, computing s and, for u and w,
// output o. A piece wider than one column replaces the last step by a longer load. With l = 8, s =
// 6, o = 16, pw = 3 and par = 1 this gives t = 8, u = 16, v = 14 and w = 16. `par` is 0 or 1, so
// the unsigned subtractions stay above zero for the loads used here.
Stage MakeStage(uint32_t l, uint32_t s, uint32_t o, uint32_t pw, uint32_t par) {
  Stage st{};
  st.t = std::max(l, s);
  st.u = std::max<uint64_t>(st.t, o);
  if (pw < 2) {
    st.v = st.t;
    st.w = st.u;
  } else {
    st.v = std::max<uint64_t>(2ull * l - 2ull * par, s);
    st.w = std::max<uint64_t>(st.v - 2ull * par, o);
  }
  return st;
}

uint64_t SingleKernelSum(const ConvPerfContext& c, const Granules& g, uint32_t ob) {
  uint64_t sum = 0;
  // One parity serves every piece: SplitConvKernel puts the pieces at horizontal offsets 0 or 4,
  // both even, so their parities are equal.
  const uint32_t par = c.parities.empty() ? 0 : c.parities[0];
  const uint32_t q = c.fout.h % 4;
  for (size_t i = 0; i < c.kernel_pieces.size(); ++i) {
    const auto [ph, pw] = c.kernel_pieces[i];
    const bool last = i + 1 == c.kernel_pieces.size();
    const uint32_t aw = c.plain_output ? 8 : c.depthwise ? 2 : c.stride2 ? 4 : c.input_wide ? 2 : 4;
    uint32_t l0 = 0;
    uint32_t l1 = 0;
    if (c.stride2) {
      l0 = AlignUp32(ph + 7, 2);
      l1 = q != 0 ? AlignUp32(ph + 2 * q - 1, 2) : l0;
    } else if (!c.depthwise) {
      // l0 is the load of a full step of four output rows, l1 that of the last, possibly shorter
      // one. For ph = 3 and height 10, q is 2, giving l0 = 6 and l1 = 4. Stride 2 uses the same
      // scheme with two input rows per output row, and stride-1 depthwise works in steps of eight
      // rows.
      l0 = AlignUp32(ph + 3, 2);
      l1 = q != 0 ? AlignUp32(ph + q - 1, 2) : l0;
    } else {
      const uint32_t q8 = c.fout.h % 8;
      l0 = AlignUp32(ph + 7, 2);
      l1 = q8 != 0 ? AlignUp32(ph + q8 - 1, 2) : l0;
    }
    const uint32_t p = ph * pw;
    uint32_t s0 = 0;
    if (!c.depthwise && !c.stride2 && !c.input_wide) {
      // A narrow ordinary convolution computes twice the kernel area, and sparse mode halves that
      // again. A 3x3 piece gives 18, or 9 rounded up to 10 when sparse.
      s0 = AlignUp32(c.sparse ? p : 2 * p, 2);
    } else {
      s0 = AlignUp32(p, 2);
    }
    uint32_t s1 = s0 + aw;
    if (c.input_wide) {
      l0 += 2 * par;
      l1 += 2 * par;
      s0 += 2 * par;
      s1 += 2 * par;
    }
    uint32_t o = 0;
    // Only the last kernel piece writes results; the earlier ones keep o at 0 and so never wait
    // for output.
    if (last) {
      if (!c.stride2) {
        if (c.input_wide) {
          o = c.output_wide ? ob * 8 : ob * 16;
        } else {
          o = c.output_wide ? ob * 16 : ob * 8;
        }
      } else {
        o = c.depthwise ? ob * 4 : (c.output_wide ? ob * 16 : ob * 8);
      }
    }
    // The first digit selects the load of a full (0) or last (1) row step, the second the compute
    // time without (0) or with (1) the extra `aw`.
    const Stage st00 = MakeStage(l0, s0, o, pw, par);
    const Stage st01 = MakeStage(l0, s1, o, pw, par);
    const Stage st10 = MakeStage(l1, s0, o, pw, par);
    const Stage st11 = MakeStage(l1, s1, o, pw, par);
    const uint64_t rh = Ceil32(c.fout.h, g.oh);
    if (!c.depthwise) {
      const uint32_t k = (!c.stride2 && !c.input_wide) ? 2 : 1;
      const uint64_t nw = c.fout.w / g.tw;
      // -1 when W is a multiple of the tile: the sums wrap modulo 2^64 as the hardware model does.
      const uint64_t rw = static_cast<uint64_t>(Ceil32(c.fout.w % g.tw, g.ow)) - 1;
      // Counts the input channel steps before the last one. The signed detour turns zero steps
      // into -1 as a 64-bit value, which then wraps in the products below just as rw does.
      const auto gc =
          static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(Ceil32(Ceil32(c.fin.c, g.ic), k)) - 1));
      // The width cost of one row step. With ow = 16 and tw = 64, a width of 48 gives nw = 0 and
      // rw = 2, so 2t + v; a width of 80 gives nw = 1 and rw = 0, so 3t + 2v. The t stages serve
      // the input channel steps before the last, the u stages the last one, where output can
      // dominate.
      const uint64_t ca = nw * (3 * st00.t + st00.v) + rw * st00.t + st00.v;
      const uint64_t da = ca * gc;
      const uint64_t cb = nw * (3 * st00.u + st00.v) + rw * st00.u + st00.v;
      const uint64_t cc = nw * (3 * st10.t + st10.w) + rw * st10.t + st10.w;
      const uint64_t dc = cc * gc;
      const uint64_t cd = nw * (3 * st10.u + st10.w) + rw * st10.u + st10.w;
      // The extra `aw` is charged once per output channel step, as a difference of stages. When
      // there is a single row step it is also the last one, so the last-row stages are compared.
      const uint64_t extra = rh == 1 ? st11.u - st10.u + st11.w - st10.w : st01.u - st00.u + st01.v - st00.v;
      sum += Ceil32(c.fout.c, g.oc) * (extra + cd + (rh - 1) * (cb + da) + dc) + 116;
    } else {
      // Depthwise has no loop over input channels: its cost is width steps by row steps for each
      // output channel step. The load `head` is added once per piece, outside that product, and
      // doubles for pieces wider than one column.
      const uint64_t wq = static_cast<uint64_t>(Ceil32(c.fout.w, g.ow)) - 1;
      uint64_t base = wq * st10.u + st10.w;
      uint64_t head = 0;
      uint64_t tail = 0;
      if (rh == 1) {
        head = l1;
        tail = st11.u - st10.u - st10.w + st11.w;
      } else {
        head = l0;
        base += (rh - 1) * (st00.w + st00.u * wq);
        tail = st01.u - st00.u + st01.w - st00.w;
      }
      if (pw > 1) head *= 2;
      sum += head + 116 + Ceil32(c.fout.c, g.oc) * (tail + base);
    }
  }
  return sum;
}

// Costs a convolution that handles two output channel steps at once. Unlike SingleKernelSum, it
// multiplies load and compute by the number of input channel steps before taking the maximum, so
// the longer total decides rather than the longer single step. The output amounts are twice those
// of the single-kernel formula in each layout.
uint64_t DoubleKernelSum(const ConvPerfContext& c, const Granules& g, uint32_t ob) {
  if (c.depthwise) QXDK_INTERNAL_ERROR("dws conv cannot have double k mode, inst name: ", c.name);
  uint64_t sum = 0;
  const uint32_t par = c.parities.empty() ? 0 : c.parities[0];
  const uint32_t q = c.fout.h % 4;
  for (size_t i = 0; i < c.kernel_pieces.size(); ++i) {
    const auto [ph, pw] = c.kernel_pieces[i];
    const bool last = i + 1 == c.kernel_pieces.size();
    const uint32_t m = pw > 1 ? 2 : 1;
    const uint32_t b = 2 * par;
    const uint32_t sc = Ceil32(c.fin.c, g.ic);
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t z = 0;
    uint32_t z8 = 0;
    uint32_t o = 0;
    if (!c.stride2 && c.input_wide) {
      const uint32_t a = AlignUp32(ph + 3, 2);
      const uint32_t e = q != 0 ? m * AlignUp32(ph + q - 1, 2) + b : a + b;
      x = (a + b) * sc;
      y = e * sc;
      z = (2 * ph * pw + b) * sc;
      z8 = z + (c.plain_output ? 8 : 4);
      o = c.output_wide ? ob * 16 : ob * 32;
    } else if (!c.stride2) {
      const uint32_t a = AlignUp32(ph + 3, 2);
      const uint32_t e = q != 0 ? m * AlignUp32(ph + q - 1, 2) : a;
      const uint32_t sc2 = Ceil32(sc, 2);
      x = a * sc2;
      y = e * sc2;
      z = 2 * ph * pw * (c.sparse ? 1 : 2) * sc2;
      z8 = z + 8;
      o = c.output_wide ? ob * 32 : ob * 16;
    } else {
      if (!c.input_wide) {
        QXDK_INTERNAL_ERROR("stride 2 normal conv can only have 32w layout input, inst name ", c.name);
      }
      const uint32_t a = AlignUp32(ph + 7, 2);
      const uint32_t e = q != 0 ? m * AlignUp32(ph + 2 * q - 1, 2) + b : a + b;
      x = (a + b) * sc;
      y = e * sc;
      z = (b + 2 * ph * pw) * sc;
      z8 = z + 8;
      o = c.output_wide ? ob * 32 : ob * 16;
    }
    if (!last) o = 0;
    const uint64_t m1 = std::max({x, z, o});
    const uint64_t x1 = std::max({x, z8, o});
    const uint64_t z1 = std::max({z, y, o});
    const uint64_t z81 = std::max({z8, y, o});
    const uint64_t rh = Ceil32(c.fout.h, g.oh);
    // z8 carries the one-time extra compute. It counts only where it lengthens the maximum,
    // measured on the last row step if that is the only one and on a full step otherwise.
    const uint64_t diff = rh == 1 ? z81 - z1 : x1 - m1;
    const uint64_t wq = Ceil32(c.fout.w, g.ow);
    // Output channel steps are paired, with an odd one filling a pair alone: 40 channels in steps
    // of 16 are 3 steps and so 2 pairs.
    const uint64_t cq = Ceil32(Ceil32(c.fout.c, g.oc), 2);
    sum += (diff + (z1 + (rh - 1) * m1) * wq) * cq + 116;
  }
  return sum;
}

// first_word is derived from the cycles, so a combined record has to be built from the summed
// cycles, as the group split in EstimateConvCycles does.
TQFBase MakeRecord(uint64_t cycles, uint64_t ops, uint32_t slice_word) {
  TQFBase record;
  record.cost = cycles;
  record.first_quantity = ops;
  record.first_word = cycles * slice_word * 40;
  return record;
}

}  // namespace

bool IsMacInst(const Inst& inst) {
  switch (inst.GetType()) {
    case CONV:
    case DECONV:
    case GEMM:
    case MATRIX_MULTIPLY:
    case CONV3D:
      return true;
    default:
      return false;
  }
}

// Cuts each side longer than 5 into 4 and the remainder, then forms the grid of pieces row by row
// with their offsets. A 7x3 kernel becomes (4, 3) at (0, 0) and (3, 3) at (4, 0). The order
// matters: the cost sums treat the last piece as the one that writes output.
ConvKernelPieces SplitConvKernel(uint32_t kernel_h, uint32_t kernel_w) {
  // Each side's pieces (one or two) on the stack: every convolution's estimate asks.
  struct Side {
    std::array<uint32_t, 2> pieces;
    size_t count;
  };
  const auto side = [](uint32_t k) { return k <= 5 ? Side{{k, 0}, 1} : Side{{4, k - 4}, 2}; };
  const Side h = side(kernel_h);
  const Side w = side(kernel_w);
  ConvKernelPieces result;
  result.pieces.reserve(h.count * w.count);
  result.offsets.reserve(h.count * w.count);
  uint32_t oh = 0;
  for (size_t i = 0; i < h.count; ++i) {
    const uint32_t ph = h.pieces[i];
    uint32_t ow = 0;
    for (size_t j = 0; j < w.count; ++j) {
      const uint32_t pw = w.pieces[j];
      result.pieces.emplace_back(ph, pw);
      result.offsets.emplace_back(oh, ow);
      ow += pw;
    }
    oh += ph;
  }
  return result;
}

uint32_t SelectConvWorkingMode(const ConvPerfContext& c) {
  const bool grouped = c.group_num >= 2 && !c.depthwise;
  // An ungrouped or depthwise convolution uses 256 channels here, which passes every divisibility
  // test below, so only the layouts and flags restrict it. For grouped ones x and y are the bytes
  // of one group: 12 channels of 8 bits give x = 12, which needs a wide input.
  const uint32_t a_in = grouped ? c.group_input_channel : 256;
  const uint32_t a_out = grouped ? c.group_output_channel : 256;
  const uint32_t x = AlignUp32(a_in * c.in_bits, 8) / 8;
  const uint32_t y = AlignUp32(a_out * c.out_bits, 8) / 8;
  if (x % 8 != 0 && !c.input_wide) return kConvModeInvalid;
  const bool narrow_out = c.out_bits <= 8 && c.sumin_bits <= 8;
  // A group whose output does not fill 8 bytes needs the wide output layout, and that layout is
  // accepted only while both output and sum input have at most 8 bits.
  if (y % 8 != 0) {
    if (!(c.output_wide && narrow_out)) return kConvModeInvalid;
  } else if (c.output_wide && !narrow_out) {
    return kConvModeInvalid;
  }
  if (c.input_wide) {
    // The first piece is one column wide only when the whole kernel is, since wider kernels start
    // with a piece of at least 2. Combined with odd left padding on a wide input, that has no
    // mode.
    const bool first_width_one = !c.kernel_pieces.empty() && c.kernel_pieces[0].second == 1;
    if (c.pad_left % 2 == 1 && first_width_one) return kConvModeInvalid;
    if (c.sparse) return kConvModeInvalid;
  } else if (c.sparse) {
    // Sparse mode exists only for stride-1, non-depthwise, double-kernel convolutions with a
    // narrow input.
    if (c.depthwise || c.stride2) return kConvModeInvalid;
    return c.double_k && x % 8 == 0 && a_out % 32 == 0 ? 13 : kConvModeInvalid;
  }
  if (c.depthwise) {
    if (c.double_k) return kConvModeInvalid;
    if (c.input_wide) return c.output_wide ? 12 : kConvModeInvalid;
    return c.stride2 ? kConvModeInvalid : 11;
  }
  if (c.stride2) {
    if (!c.input_wide || x % 4 != 0) return kConvModeInvalid;
    // Mode numbers are shared: 8 also stands for the narrow stride-1 double-kernel case and 10 for
    // the wide one, so the number alone does not tell the stride.
    if (c.double_k) return a_out % 32 == 0 ? 8 : kConvModeInvalid;
    return a_out % 16 == 0 ? 10 : kConvModeInvalid;
  }
  if (c.input_wide) {
    if (x % 4 != 0) return kConvModeInvalid;
    if (c.double_k) return a_out % 16 == 0 ? 10 : kConvModeInvalid;
    return a_out % 8 == 0 ? 9 : kConvModeInvalid;
  }
  if (c.double_k) return x % 4 == 0 && a_out % 32 == 0 ? 8 : kConvModeInvalid;
  return x % 8 == 0 && a_out % 16 == 0 ? 7 : kConvModeInvalid;
}

TQFBase EstimateConvCycles(const ConvPerfContext& c) {
  const uint32_t slice_word = c.config->slice_word;
  // All groups but the last are alike, so one full group and the last one are estimated and
  // combined. 40 output channels in 3 groups of 16 cost twice a group of 16 plus one of 40 - 32 =
  // 8. Setting group_num to 1 in the copies ends the recursion. The unsigned subtractions rely on
  // the earlier groups not exceeding the channel counts. Depthwise convolutions stay whole.
  if (!c.depthwise && c.group_num > 1) {
    ConvPerfContext first = c;
    first.group_num = 1;
    first.fin.c = c.group_input_channel;
    first.fout.c = c.group_output_channel;
    ConvPerfContext rest = c;
    rest.group_num = 1;
    rest.fin.c = std::min(c.group_input_channel, c.fin.c - c.group_input_channel * (c.group_num - 1));
    rest.fout.c = std::min(c.group_output_channel, c.fout.c - (c.group_num - 1) * c.group_output_channel);
    const TQFBase a = EstimateConvCycles(first);
    const TQFBase b = EstimateConvCycles(rest);
    return MakeRecord(a.cost * (c.group_num - 1) + b.cost, a.first_quantity * (c.group_num - 1) + b.first_quantity,
                      slice_word);
  }
  const bool v31 = c.config->march == kMarchV31;
  // The wider of output and sum input decides the bytes per element; a 4-bit output still counts
  // as one byte.
  const uint32_t ob = AlignUp32(std::max(c.out_bits, c.sumin_bits), 8) / 8;
  const Granules g = GetGranules(c, v31);
  const uint64_t sum = c.double_k ? DoubleKernelSum(c, g, ob) : SingleKernelSum(c, g, ob);
  // Halved before the batch factor is applied, so an odd sum loses its half cycle once per batch
  // entry: 117 with a batch of 2 gives 116.
  uint64_t cycles = sum / 2;
  uint64_t ops = 0;
  for (const auto& [ph, pw] : c.kernel_pieces) {
    const uint64_t a = AlignUp32(c.fout.h, c.depthwise ? 8 : 4);
    const uint64_t k = static_cast<uint64_t>(ph) * pw;
    uint64_t v = 0;
    if (!c.output_wide) {
      v = a * k * AlignUp32(c.fout.w, 16) * AlignUp32(c.fout.c, c.depthwise ? 8 : 16);
    } else {
      v = a * k * AlignUp32(c.fout.w, 32) * AlignUp32(c.fout.c, 8);
    }
    // Depthwise channels each read a single input channel, so the input channel factor applies to
    // the other convolutions only.
    if (!c.depthwise) v *= AlignUp32(c.fin.c, 4);
    if (c.sparse) {
      if (c.depthwise || c.input_wide || !v31) QXDK_INTERNAL_ERROR("only 1w normal conv of v31 supports sparse mode");
      // Sparse mode counts half the operations, rounded up. The check above limits it to ordinary
      // narrow-input convolutions on kMarchV31, and a context that breaks this ends in an internal
      // error.
      v = AlignCeil<uint64_t>(v, 2) / 2;
    }
    ops += 2 * v;
  }
  cycles *= c.fin.n;
  ops *= c.fin.n;
  return MakeRecord(cycles, ops, slice_word);
}

namespace {

uint32_t ContextElementBits(const Tensor& t) {
  const uint32_t type = t.GetElementType();
  // The bound is the last index of kBits. A new element type needs both the table and this check
  // extended, or the read runs past the array.
  if (type > 17) {
    // Reported with the runtime's name of the illegal-element-type status.
    QXDK_INTERNAL_ERROR(qxrtGetErrorName(14));
  }
  static constexpr uint32_t kBits[18] = {0, 8, 16, 32, 64, 32, 64, 8, 16, 32, 64, 1, 2, 4, 1, 2, 4, 8};
  return kBits[type];
}

}  // namespace

ConvPerfContext MakeConvPerfContext(const ConvInst& conv, const MarchConfig& config) {
  ConvPerfContext c;
  c.config = &config;
  c.name = conv.name;
  c.stride2 = conv.stride[0] == 2;
  // Relies on conv_type having been set already; the kind is not worked out here.
  c.depthwise = conv.conv_type == ConvKind::DEPTHWISE;
  const Tensor* input = conv.GetInput(0);
  const Tensor* output = conv.GetOutput(0);
  c.plain_output = output->attributes->region == kFeatureNormal;
  ConvKernelPieces split = SplitConvKernel(conv.kernel[0], conv.kernel[1]);
  c.kernel_pieces = std::move(split.pieces);
  c.pad_top = conv.padding[0];
  c.pad_left = conv.padding[1];
  // One parity is stored per kernel piece, in the same order as kernel_pieces: whether the piece's
  // left edge, counted with the left padding, falls on an odd column.
  for (const auto& offset : split.offsets) {
    c.parities.push_back((static_cast<uint32_t>(c.pad_left) + offset.second) & 1u);
  }
  c.in_bits = ContextElementBits(*input);
  c.out_bits = ContextElementBits(*output);
  const Tensor* sumin = conv.GetSuminInput();
  c.sumin_bits = sumin != nullptr ? ContextElementBits(*sumin) : 0;
  // Starts from the sizes of the whole parent tensors; the written region further down narrows
  // them when the instruction produces only a part.
  c.fin = input->GetParentOrSelf()->GetRealDim();
  c.fout = output->GetParentOrSelf()->GetRealDim();
  // A single-group convolution keeps no per-group counts: its group is all of its channels.
  const bool one_group = conv.group_number <= 1;
  c.group_input_channel = one_group ? c.fin.c : conv.group_input_channel;
  c.group_output_channel = one_group ? c.fout.c : conv.group_output_channel;
  // Taking the smallest count keeps all groups before the last within both channel totals, which
  // the subtractions in EstimateConvCycles depend on.
  c.group_num =
      std::min({conv.group_number, Ceil32(c.fout.c, c.group_output_channel), Ceil32(c.fin.c, c.group_input_channel)});
  const Roi r = conv.GetOutputWrittenRoi();
  if (r == Roi({0, 0, 0, 0}, c.fout)) return c;
  c.fout = r.size;
  c.fin = conv.InferInputRoisBackward({r}).at(0).size;
  // Each depthwise channel is its own group, so the group count follows the channels actually
  // written.
  if (c.depthwise) {
    QXDK_ASSERT(c.group_input_channel == 1 && "input channels per group must be 1");
    QXDK_ASSERT(c.group_output_channel == 1 && "output channels per group must be 1");
    c.group_num = c.fout.c;
  } else if (c.group_num == 1) {
    QXDK_ASSERT(c.group_input_channel == c.fin.c && "input channels per group must equal the input channels");
    c.group_output_channel = c.fout.c;
  } else {
    // The written channels are widened to whole groups before counting, because a region may start
    // inside one: channels 8 to 40 with groups of 16 touch 3 groups, although 32 channels would
    // fill only 2.
    const Roi aligned = r.AlignOutward({1, 1, 1, c.group_output_channel});
    c.group_num = Ceil32(aligned.size.c, c.group_output_channel);
    if (c.group_num == 1) {
      QXDK_ASSERT(c.fin.c <= c.group_input_channel && "fin.c <= group_input_channel");
      QXDK_ASSERT(c.fout.c <= c.group_output_channel && "fout.c <= group_output_channel");
      // With a single group left, the per-group counts shrink to the part in use, so that they
      // agree with fin and fout again.
      c.group_input_channel = c.fin.c;
      c.group_output_channel = c.fout.c;
    } else {
      QXDK_ASSERT(Ceil32(c.fin.c, c.group_input_channel) == c.group_num &&
                  "input channels over channels per group must equal the group count");
    }
  }
  return c;
}

ConvPerfContext MakeConv3dPerfContext(const Conv3dInst& conv, const MarchConfig& config) {
  ConvPerfContext c;
  c.config = &config;
  c.name = conv.name;
  c.stride2 = conv.stride_h_ == 2;
  // A three-dimensional convolution has no depthwise form and runs as one group.
  c.depthwise = false;
  const Tensor* input = conv.GetInput(0);
  const Tensor* output = conv.GetOutput(0);
  c.plain_output = output->attributes->region == kFeatureNormal;
  ConvKernelPieces split = SplitConvKernel(conv.kernel_h_, conv.kernel_w_);
  c.kernel_pieces = std::move(split.pieces);
  c.pad_top = static_cast<int32_t>(conv.pad_h_);
  c.pad_left = static_cast<int32_t>(conv.pad_w_);
  for (const auto& offset : split.offsets) {
    c.parities.push_back((static_cast<uint32_t>(c.pad_top) + offset.second) & 1u);
  }
  c.in_bits = ContextElementBits(*input);
  c.out_bits = ContextElementBits(*output);
  const Tensor* sumin = GetConv3dSuminInputOrBuffer(conv);
  c.sumin_bits = sumin != nullptr ? ContextElementBits(*sumin) : 0;
  c.fin = input->GetParentOrSelf()->GetRealDim();
  c.fout = output->GetParentOrSelf()->GetRealDim();
  c.group_num = 1;
  c.group_input_channel = c.fin.c;
  c.group_output_channel = c.fout.c;
  const Roi r = conv.GetOutputWrittenRoi();
  if (r == Roi({0, 0, 0, 0}, c.fout)) return c;
  c.fout = r.size;
  c.fin = conv.InferInputRoisBackward({r}).at(0).size;
  // A partial output may drop output channels but must still need every input channel. The
  // comparison works because group_input_channel holds the full count from before fin was
  // narrowed.
  QXDK_ASSERT(c.group_input_channel == c.fin.c && "group_input_channel == fin.c");
  c.group_output_channel = c.fout.c;
  return c;
}

// Input 3 counts as a sum input only when it is a feature or an SRAM buffer. A short input list,
// an empty slot or another kind of tensor gives nullptr, which the context records as 0 bits.
const Tensor* GetConv3dSuminInputOrBuffer(const Conv3dInst& conv) {
  if (conv.inputs.size() <= 3 || conv.inputs[3] == nullptr) return nullptr;
  const Tensor* t = conv.inputs[3].get();
  return t->IsFeature() || t->IsSramBuffer() ? t : nullptr;
}

TQFBase V31Config::EstimateConvCycles(const ConvPerfContext& context) const {
  // The namespace qualifier is needed: the bare name would find this member first and call it
  // without end.
  return qxdk::EstimateConvCycles(context);
}

}  // namespace qxdk
