// The optical-flow unit's calculation stage: the calculation step with its point selection, the
// window sampling and gradient sums, and the Lucas-Kanade solve with the result writing.
#include <algorithm>

#include "sim/optical_flow/optical_flow_unit.h"

namespace qxsim_of {

namespace {

// Emulates one calculation step of a Lucas-Kanade tracker that works on image levels with fixed
// register widths. CalcStep updates the boxes and window registers and picks points from the ring;
// TrackPoints samples a window around each point in both images and sums gradient products;
// SolveStep turns the sums into a displacement. State is shared through OpticalFlowUnit and the
// registers from Stage(), so the order of calls matters: row 0, iteration 0 latches the window
// that later steps use. Wrap cuts a value to a given width with sign, so sums overflow as a
// register of that width would.
int32_t Wrap(int64_t v, uint32_t bits) { return static_cast<int32_t>(SignExtend(static_cast<uint64_t>(v), bits)); }
// Coordinates wrap to −2048..2047, so 2048 becomes −2048.
int32_t Signed12(int64_t v) { return Wrap(v, 12); }

struct Slot {
  int32_t x, y;
  uint32_t status;
};

// A 128-bit word holds three 42-bit points: x in 20 bits, y in 20, status in 2. Slot 1 has x at
// bit 42, y at 62 and status at 82. Slot numbers above 2 read slot 2.
Slot ReadSlot(const Word128& word, uint32_t slot) {
  const uint32_t p = 42 * std::min<uint32_t>(slot, 2);
  return {static_cast<int32_t>(SignExtend(ReadField(word, p, 20), 20)),
          static_cast<int32_t>(SignExtend(ReadField(word, p + 20, 20), 20)), ReadField(word, p + 40, 2)};
}

// A fetch of 64 consecutive elements; positions outside the buffer read 0.
void Fetch(const std::vector<uint32_t>& buffer, int64_t start, uint32_t* out) {
  for (int i = 0; i < 64; ++i) {
    // Callers pass a block address minus 16, so the start can be negative; the signed 64-bit
    // position keeps the bounds test right.
    const int64_t at = start + i;
    out[i] = at >= 0 && at < static_cast<int64_t>(buffer.size()) ? buffer[static_cast<size_t>(at)] : 0;
  }
}

// The error-table field of a point.
void WriteErrorField(std::vector<Word128>& table, uint32_t word, uint32_t slot, int32_t value) {
  // Two point words share one table word of six 21-bit fields. Word 5, slot 1 goes to index 2,
  // field 4, which starts at bit 84.
  const uint32_t index = (word >> 1) & 0x3ff;
  if (index >= table.size()) return;
  const uint32_t field = std::min<uint32_t>(slot + 3 * (word & 1), 5);
  WriteField(table[index], 21 * field, 21, static_cast<uint32_t>(value) & 0x1fffff);
  WriteField(table[index], 126, 2, 0);
}

}  // namespace

// Reflects about the border sample without repeating it: with b = 10, −3 gives 3 and 12 gives 8.
// It reflects once, then keeps 11 bits.
uint32_t MirrorIndex(int32_t a, int32_t b) {
  if (a < 0) return static_cast<uint32_t>(Wrap(-static_cast<int64_t>(a), 13)) & 0x7ff;
  if (a > b) return static_cast<uint32_t>(2 * b - a) & 0x7ff;
  return static_cast<uint32_t>(a) & 0x7ff;
}

// Divides the magnitudes and puts the sign back, so it rounds toward zero: −7 / 2 gives −3. A zero
// divisor gives the largest magnitude instead of a trap. The last wrap preserves only quotients
// that fit 22 signed bits, which SolveStep makes sure of before it calls.
int32_t DivSat22(int64_t a, int64_t b) {
  // Negating in unsigned arithmetic also handles the most negative 64-bit value.
  const uint64_t ua = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
  const uint64_t ub = b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
  uint64_t q = ub == 0 ? (uint64_t{1} << 22) - 1 : std::min<uint64_t>(ua / ub, (uint64_t{1} << 22) - 1);
  if ((a < 0) != (b < 0)) q = 0 - q;
  return Wrap(static_cast<int64_t>(q), 22);
}

int32_t Saturate20(int32_t v) { return std::clamp(v, -(1 << 19), (1 << 19) - 1); }

// The 42 bits must be packed the way ReadSlot takes them apart; the two spare bits at the top of
// the word are cleared with each write.
void WritePointSlot(Word128& word, uint32_t slot, uint64_t value42) {
  WriteField(word, 42 * (slot <= 2 ? slot : 2), 42, value42);
  WriteField(word, 126, 2, 0);
}

// Changes just bits 40 and 41 of the slot, so the stored position survives.
void WriteSlotStatus(Word128& word, uint32_t slot, uint32_t status) {
  WriteField(word, 42 * (slot <= 2 ? slot : 2) + 40, 2, status);
  WriteField(word, 126, 2, 0);
}

// Solves the 2 by 2 gradient system by Cramer's rule for the displacement that cancels the image
// difference. With gxx = 4, gyy = 2, gxy = 0, bx = −8 and by = 0 at level 0, det is 8 and px is
// 16; shifted by 8 and divided this gives dx = 512, two pixels in 1/256 units.
SolveResult SolveStep(const OpticalFlowUnit& u, int32_t est_x, int32_t est_y, uint32_t keep, uint32_t level,
                      const SolveInputs& s) {
  const uint32_t level_code = (level + 8) & 15;
  // Levels 0 to 4 shift by 8 to 12, which turns a displacement in level pixels into 1/256 of a
  // level 0 pixel. One pixel at level 2 becomes 1024, four full-size pixels. Other levels fall
  // back to 8.
  const uint32_t sh = level_code >= 9 && level_code <= 12 ? level_code : 8;
  const int64_t det = static_cast<int64_t>(s.sum_gxx) * s.sum_gyy - static_cast<int64_t>(s.sum_gxy) * s.sum_gxy;
  const int64_t px = static_cast<int64_t>(s.sum_gxy) * s.sum_by - static_cast<int64_t>(s.sum_gyy) * s.sum_bx;
  const int64_t py = static_cast<int64_t>(s.sum_gxy) * s.sum_bx - static_cast<int64_t>(s.sum_gxx) * s.sum_by;
  const int64_t nx = static_cast<int64_t>(static_cast<uint64_t>(px) << sh);
  const int64_t ny = static_cast<int64_t>(static_cast<uint64_t>(py) << sh);
  auto magnitude = [](int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); };
  const uint64_t abs_det = magnitude(det) & ((uint64_t{1} << 59) - 1);
  // This stands for a quotient that does not fit. It lies below every possible search limit and
  // its square is too large for convergence, so the estimate then stays put.
  int32_t dx = -(1 << 21);
  int32_t dy = -(1 << 21);
  // Passing this test bounds both quotients below 2^21, within DivSat22's range. A zero
  // determinant fails it, so no division by zero is tried.
  if ((magnitude(nx) >> 21) < abs_det && (magnitude(ny) >> 21) < abs_det) {
    dx = DivSat22(nx, det);
    dy = DivSat22(ny, det);
  }
  uint32_t valid = 1;
  int32_t r = 0;
  if (((u.param_reg[0] >> level) & 1) || ((u.param_reg[3] >> level) & 31) == 1) {
    const int64_t tr = static_cast<int32_t>(static_cast<uint32_t>(s.aux_gxx) + static_cast<uint32_t>(s.aux_gyy));
    // The corner response is the determinant minus param_reg[5] / 256 times the squared trace,
    // rounded, over the centre window. With gxx = gyy = 100, gxy = 0 and a factor of 10, q is
    // 400128 >> 8 = 1563 and R is 8437.
    const uint64_t weighted = static_cast<uint64_t>(tr * tr) * u.param_reg[5] + 128;
    const int64_t q = SignExtend(static_cast<uint64_t>(static_cast<int64_t>(weighted) >> 8), 59);
    const int64_t R = static_cast<int64_t>(s.aux_gxx) * s.aux_gyy - static_cast<int64_t>(s.aux_gxy) * s.aux_gxy - q;
    r = static_cast<int32_t>(std::clamp<int64_t>(R, -(1 << 20), (1 << 20) - 1));
    // A point under the threshold still counts as valid if its keep bit is set.
    valid = r >= static_cast<int32_t>(u.param_reg[1]) ? 1 : keep;
  }
  // Comes after the keep rule, so keep cannot rescue a window without a usable solution.
  if (det <= 0) valid = 0;
  const int32_t response = u.param_reg[3] != 0 ? r : 0;
  const int64_t D = static_cast<int64_t>(dx) * dx + static_cast<int64_t>(dy) * dy;
  static const uint32_t kShift[5] = {8, 6, 4, 2, 0};
  // The limit applies to a squared length in level 0 units, which grows fourfold with each level,
  // so the shift falls by two per level and reaches 0 at level 4. A negative limit switches
  // convergence off.
  const int32_t e = Wrap(u.param_reg[6], 24) >> (level < 5 ? kShift[level] : 0);
  const uint32_t converged = D < (int64_t{1} << 32) && e >= 0 && D < e ? 1 : 0;
  const int32_t d_limit = Wrap(static_cast<int64_t>(u.calc_search_range) << (level_code & 31), 18);
  const int32_t low = Wrap(-static_cast<int64_t>(d_limit), 19);
  // Bit 0 of the status is converged and bit 1 valid. Both stand even if the displacement is out
  // of range below and the estimate is left unmoved.
  SolveResult out{est_x, est_y, converged | valid << 1, response};
  if (valid == 1 && dx >= low && dx <= d_limit && dy >= low && dy <= d_limit) {
    out.est_x = Saturate20(est_x + dx);
    out.est_y = Saturate20(est_y + dy);
  }
  return out;
}

// For each listed point, resamples both windows row by row at sub-pixel positions, gathers the
// sums, then either solves for a new estimate or, in the error pass, stores the mean absolute
// difference. It stops at the first entry marked end, which is not calculated itself.
void TrackPoints(OpticalFlowUnit& u, const std::vector<CalcPoint>& list) {
  StageRegisters& g = Stage();
  const uint32_t L = u.calc_in[2];
  const uint32_t level_code = (L + 8) & 15;
  const int32_t w = static_cast<int32_t>(u.param_reg[4]);
  const bool error_pass = u.calc_in[5] && u.calc_in[9];
  // The source window starts one pixel further out for odd widths, because the gradients need a
  // border: w = 21 gives 11 here and 10 for the destination.
  const int32_t src_half = ((w + 1) / 2) & 15;
  const int32_t dst_half = ((w - 1) / 2) & 15;
  // Rows are stored in whole 16-pixel blocks aligned to the image. A start of 5 and a width of 30
  // take three blocks, a pitch of 48.
  const int32_t src_pitch = (((u.src_x0 + u.src_width + 15) / 16 - u.src_x0 / 16) * 16) & 0x7ff;
  const int32_t dst_pitch = (((u.dst_x0 + u.dst_width + 15) / 16 - u.dst_x0 / 16) * 16) & 0x7ff;
  const int32_t src_slots = src_pitch == 0 ? 0 : (65536 / src_pitch) & 0x1fff;
  const std::vector<uint32_t>& dst = u.calc_in[6] ? u.img_dst1 : u.img_dst0;
  const uint32_t frac_shift = L <= 4 ? 4 - L : 0;
  auto frac = [&](int32_t v) {
    // Level 0 positions have 8 fraction bits and level 4 positions 12; the shift brings them all
    // to 12. At level 0, 0x180 (1.5 pixels) gives 0x800, one half.
    return static_cast<int32_t>((static_cast<uint32_t>(Signed12(v)) << frac_shift) & 0xfff);
  };
  uint32_t handled = 0;

  for (const CalcPoint& p : list) {
    if (p.end) break;
    const int32_t fx = frac(p.x), fy = frac(p.y), fx2 = frac(p.est_x), fy2 = frac(p.est_y);
    const int32_t sx = Signed12(ScaleDownFixed(p.x, level_code) - src_half - u.src_x0);
    const int32_t sy = Signed12(ScaleDownFixed(p.y, level_code) - src_half - u.src_y0);
    int32_t dx = Signed12(ScaleDownFixed(p.est_x, level_code) - dst_half - u.dst_x0);
    int32_t dy = Signed12(ScaleDownFixed(p.est_y, level_code) - dst_half - u.dst_y0);
    // At an image edge the window may hang over by half its size, and MirrorIndex fills the rest.
    // At other borders it has to lie within the loaded window.
    const int32_t top = u.edge_top ? -dst_half : 0;
    const int32_t bottom = u.dst_height - w + (u.edge_bottom ? src_half : 0);
    const int32_t left = u.edge_left ? -dst_half : 0;
    const int32_t right = u.dst_width - w + (u.edge_right ? src_half : 0);
    const bool outside = dy < top || dx < left || dy >= bottom || dx >= right;
    // The walk still runs from a harmless position, since the source gradients and the response do
    // not depend on the destination. The estimate itself is kept, because prev_conv is forced on
    // below.
    if (outside) dx = dy = 0;
    uint32_t prev_conv = u.calc_iter != 0 ? (p.est_status & 1) : 0;
    if (outside) prev_conv = 1;

    int32_t src_prev[26] = {};
    int32_t dst_prev[24] = {};
    int32_t delay1[23] = {};
    int32_t delay2[23] = {};
    const int32_t hw = (w >> 1) & 31;
    // The centre window is 3 or 5 pixels wide and a is its half width. For w = 21 and size 3 the
    // mask covers columns 9 to 11, and the row test accepts j = 12 to 14, which are window rows 9
    // to 11.
    const int32_t a = (static_cast<int32_t>(u.param_reg[2]) >> 1) & 7;
    int32_t p_shift = u.param_reg[2] == 3 ? (w - 3) >> 1 : (w - 5) >> 1;
    const uint32_t pattern = u.param_reg[2] == 3 ? 7u : 31u;
    uint32_t mask = 0;
    if (p_shift >= 0 && p_shift <= 31) {
      mask = static_cast<uint32_t>((static_cast<uint64_t>(pattern) << p_shift) & 0x3fff);
    } else if (p_shift < 0 && p_shift >= -31) {
      mask = pattern >> (-p_shift);
    }
    // The pipeline needs three lead-in rows: one for vertical interpolation and two to fill the
    // gradient store. Window row 0 therefore comes out at j = 3.
    for (int32_t j = 0; j <= w + 2 && j <= 25; ++j) {
      // 1-2: the source row and its columns.
      const uint32_t r = MirrorIndex(Signed12(sy + j), u.src_last_row);
      // The source buffer is a ring, and calc_src_slot is the slot of calc_src_row, so the row is
      // found by stepping back from there. Slot 2 for row 40 puts row 35 at −3, which wraps to the
      // ring's end.
      int32_t slot = static_cast<int32_t>(u.calc_src_slot) - static_cast<int32_t>((u.calc_src_row - r) & 0x7ff);
      if (slot < 0) slot = Signed12(slot + src_slots);
      const int64_t base = (16 * (((u.src_x0 & 15) + sx) / 16) + static_cast<int64_t>(slot) * src_pitch) & 0x1ffff;
      uint32_t F[64];
      Fetch(u.img_src, base - 16, F);
      int32_t S[26];
      const int32_t v = (u.src_x0 & 63) + sx;
      const int32_t J = (v & 0x800) ? 0 : v & 0xff0;
      for (int32_t k = 0; k < 26; ++k) {
        const uint32_t m = MirrorIndex(Signed12(sx + k), (u.src_width - 1) & 0x7ff);
        // The fetch starts one block before the block of the first column, which leaves room for
        // mirrored columns. With src_x0 = 5 and sx = 20, J is 16 and column 20 is F[25].
        S[k] = static_cast<int32_t>(F[((u.src_x0 & 63) - J + 16 + static_cast<int32_t>(m & 63)) & 63]);
        if (k >= 6 && k > w + 2) S[k] = 0;
      }
      // 3-4: the destination row and its columns.
      const uint32_t r2 = MirrorIndex(Signed12(dy + j), (u.dst_height - 1) & 0x7ff);
      // Unlike the source, the destination is not a ring: the mirrored row number addresses it
      // directly.
      const int64_t base2 = (16 * (((u.dst_x0 & 15) + dx) / 16) + static_cast<int64_t>(r2) * dst_pitch) & 0x1ffff;
      uint32_t F2[64];
      Fetch(dst, base2 - 16, F2);
      const int32_t K = 16 * (((u.dst_x0 & 63) + dx) / 16);
      int32_t D[24];
      for (int32_t m = 0; m < 24; ++m) {
        const int32_t mi = static_cast<int32_t>(MirrorIndex(Signed12(dx + m), (u.dst_width - 1) & 0x7ff));
        D[m] = static_cast<int32_t>(F2[(mi + (u.dst_x0 & 63) - K + 16) & 63]);
        if (m >= 4 && m > w) D[m] = 0;
      }
      // 5-6: source interpolation and the three-row store.
      auto vert = [](int32_t prev, int32_t cur, int32_t f) {
        // An 8-bit sample times 4096 fills exactly the 20 bits kept here.
        return static_cast<uint32_t>(prev * 4096 + (cur - prev) * f) & 0xfffffu;
      };
      int32_t T[25];
      for (int32_t c = 0; c < 25; ++c) {
        const int64_t v0 = vert(src_prev[c], S[c], fy);
        const int64_t v1 = vert(src_prev[c + 1], S[c + 1], fy);
        const uint32_t t = static_cast<uint32_t>((v1 - v0) * fx + v0 * 4096);
        // Drops 20 of the 24 fraction bits with rounding, so samples go on in sixteenths: 100
        // becomes 1600.
        T[c] = static_cast<int32_t>((static_cast<uint64_t>(t) + (1u << 19)) >> 20);
      }
      if (w + 2 <= 24) T[w + 2] = 0;
      // These rows live in the stage registers and outlast a point. Old contents do no harm,
      // because by j = 3 all three have been replaced by fully interpolated rows.
      for (int32_t c = 0; c < 25; ++c) {
        g.grad_rows[c][0] = g.grad_rows[c][1];
        g.grad_rows[c][1] = g.grad_rows[c][2];
        g.grad_rows[c][2] = T[c];
      }
      // 7: gradients and centre values.
      int32_t Ix[23], Iy[23], Ic[23];
      // The weights 3, 10, 3 are the Scharr kernel. A ramp of one grey level per pixel is 16 per
      // column here and gives Ix = 3 × 64 + 10 × 32 = 512.
      for (int32_t o = 0; o < 23; ++o) {
        const auto& c0 = g.grad_rows[o];
        const auto& c1 = g.grad_rows[o + 1];
        const auto& c2 = g.grad_rows[o + 2];
        Ix[o] = Wrap(
            3 * (static_cast<int64_t>(c2[0]) - c0[0] + c2[2] - c0[2]) + 10 * (static_cast<int64_t>(c2[1]) - c0[1]), 17);
        Iy[o] = Wrap(
            3 * (static_cast<int64_t>(c0[2]) - c0[0] + c2[2] - c2[0]) + 10 * (static_cast<int64_t>(c1[2]) - c1[0]), 17);
        Ic[o] = c1[1] & 0xfff;
      }
      // 8: destination interpolation.
      int32_t G[23];
      for (int32_t c = 0; c < 23; ++c) {
        const int64_t v0 = vert(dst_prev[c], D[c], fy2);
        const int64_t v1 = vert(dst_prev[c + 1], D[c + 1], fy2);
        const uint32_t t = static_cast<uint32_t>((v1 - v0) * fx2 + v0 * 4096 + (1 << 19));
        G[c] = static_cast<int32_t>(t >> 20);
      }
      if (w <= 22) G[w] = 0;
      // Saved only after both interpolations, which still need the row before.
      std::copy(S, S + 26, src_prev);
      std::copy(D, D + 24, dst_prev);
      // 9: the centre window's rows.
      const bool centre = (hw - a + 3 < 0 || j >= hw - a + 3) && j <= hw + a + 3;
      // 10-11: per-column products and the row sums.
      int32_t row_bx = 0, row_by = 0, row_gxx = 0, row_gxy = 0, row_gyy = 0;
      int32_t c_gxx = 0, c_gxy = 0, c_gyy = 0;
      for (int32_t o = 0; o < 23; ++o) {
        // The destination is taken two rows late to line up with Ic, the middle row of the
        // gradient store.
        const int32_t d = delay2[o] - Ic[o];
        int32_t bx = 0, by = 0, gxx = 0, gxy = 0, gyy = 0;
        if (!error_pass) {
          // The scales of bx and gxx match, so their ratio is in pixels. On the ramp with Ix = 512
          // and d = −16, bx is −16 and gxx is 16, a displacement of one pixel.
          bx = static_cast<int32_t>(static_cast<uint32_t>(d) * static_cast<uint32_t>(Ix[o]) * 8u + 2048u) >> 12;
          by = static_cast<int32_t>(static_cast<uint32_t>(d) * static_cast<uint32_t>(Iy[o]) * 8u + 2048u) >> 12;
          gxx = Wrap((static_cast<int64_t>(Ix[o]) * Ix[o] + 8192) >> 14, 19);
          gxy = Wrap((static_cast<int64_t>(Ix[o]) * Iy[o] + 8192) >> 14, 19);
          gyy = Wrap((static_cast<int64_t>(Iy[o]) * Iy[o] + 8192) >> 14, 19);
        } else {
          // In the error pass bx carries the absolute difference, so sum_bx ends up as the sum of
          // absolute differences and the gradient sums stay zero.
          bx = (d & 0x1000) ? (-d) & 0xfff : d & 0xfff;
        }
        if (o >= 3 && o >= w) bx = by = gxx = gxy = gyy = 0;
        row_bx = Wrap(static_cast<int64_t>(row_bx) + bx, 30);
        row_by = Wrap(static_cast<int64_t>(row_by) + by, 30);
        row_gxx = Wrap(static_cast<int64_t>(row_gxx) + gxx, 29);
        row_gxy = Wrap(static_cast<int64_t>(row_gxy) + gxy, 29);
        row_gyy = Wrap(static_cast<int64_t>(row_gyy) + gyy, 29);
        if (o < 14 && ((mask >> o) & 1)) {
          c_gxx = Wrap(static_cast<int64_t>(c_gxx) + gxx, 29);
          c_gxy = Wrap(static_cast<int64_t>(c_gxy) + gxy, 29);
          c_gyy = Wrap(static_cast<int64_t>(c_gyy) + gyy, 29);
        }
      }
      // 12: the window sums.
      if (j == 3) {
        // The first real window row overwrites the sums, which discards the lead-in rows and the
        // previous point's totals.
        g.sum_gxx = row_gxx;
        g.sum_gxy = row_gxy;
        g.sum_gyy = row_gyy;
        g.sum_bx = row_bx;
        g.sum_by = row_by;
        // Must come before the centre rows are added, since in a small window row 3 can already be
        // one of them.
        g.aux_gxx = g.aux_gxy = g.aux_gyy = 0;
      } else {
        g.sum_gxx = Wrap(static_cast<int64_t>(g.sum_gxx) + row_gxx, 29);
        g.sum_gxy = Wrap(static_cast<int64_t>(g.sum_gxy) + row_gxy, 29);
        g.sum_gyy = Wrap(static_cast<int64_t>(g.sum_gyy) + row_gyy, 29);
        g.sum_bx = Wrap(static_cast<int64_t>(g.sum_bx) + row_bx, 30);
        g.sum_by = Wrap(static_cast<int64_t>(g.sum_by) + row_by, 30);
      }
      if (centre) {
        g.aux_gxx = Wrap(static_cast<int64_t>(g.aux_gxx) + c_gxx, 24);
        g.aux_gxy = Wrap(static_cast<int64_t>(g.aux_gxy) + c_gxy, 24);
        g.aux_gyy = Wrap(static_cast<int64_t>(g.aux_gyy) + c_gyy, 24);
      }
      // Order matters: delay2 takes the old delay1 before G replaces it, which makes the two-row
      // delay.
      std::copy(delay1, delay1 + 23, delay2);
      std::copy(G, G + 23, delay1);
    }

    if (p.word >= u.out_points.size()) continue;
    Word128& out_word = u.out_points[p.word];
    if (error_pass) {
      if (outside) {
        WriteSlotStatus(out_word, p.slot, p.est_status);
      } else {
        const uint64_t n =
            (static_cast<uint64_t>(SignExtend(static_cast<uint32_t>(g.sum_bx), 32)) * 1024) & ((uint64_t{1} << 33) - 1);
        // Gives the mean difference scaled so that, after the shift by 2, one grey level is 4096.
        // For w = 21 and a difference of 16 everywhere, the sum 7056 gives 16384, stored as 4096.
        const uint64_t mad = w > 0 ? (n / static_cast<uint64_t>(w * w)) & 0x7fffff : 0;
        WriteErrorField(u.final_err_table, p.word, p.slot, Wrap(static_cast<int64_t>(mad >> 2), 21));
      }
      continue;
    }
    const SolveInputs sums = {g.sum_gxx, g.sum_gxy, g.sum_gyy, g.sum_bx, g.sum_by, g.aux_gxx, g.aux_gxy, g.aux_gyy};
    SolveResult s = SolveStep(u, p.est_x, p.est_y, p.keep, L, sums);
    // Points that had converged or lie outside keep the estimate they came with, whatever the
    // solve returned.
    if (prev_conv) {
      s.est_x = p.est_x;
      s.est_y = p.est_y;
      s.status = u.calc_iter != 0 ? (p.est_status >> 1) & 1 : 0;
    }
    if (u.calc_in[10]) {
      const int32_t xi = Signed12(s.est_x >> 8);
      const int32_t yi = Signed12(s.est_y >> 8);
      uint32_t valid2 = 0;
      if (outside) {
        valid2 = u.calc_iter != 0 ? (p.est_status >> 1) & 1 : 0;
      } else {
        // The solve's valid bit counts only at level param_reg[8]; at other levels a point inside
        // the limits stays valid.
        valid2 = (s.status >> 1) & 1 ? 1 : (L != u.param_reg[8] ? 1 : 0);
      }
      if (xi < 0 || xi > static_cast<int32_t>(u.calc_in[8]) || yi < 0 || yi > static_cast<int32_t>(u.calc_in[7])) {
        valid2 = 0;
      } else {
        // Rounds a fractional position up, so the box also covers the neighbour used in
        // interpolation: 0x180 spans pixels 1 to 2.
        const int32_t xc = Signed12((s.est_x & 0xff) != 0 ? xi + 1 : xi);
        const int32_t yc = Signed12((s.est_y & 0xff) != 0 ? yi + 1 : yi);
        auto extend = [&](Box& b) {
          if (xi < b.x_min) b.x_min = xi & 0x7ff;
          if (yi < b.y_min) b.y_min = yi & 0x7ff;
          if (xc > b.x_max) b.x_max = xc;
          if (yc > b.y_max) b.y_max = yc;
        };
        // Converged points widen both boxes and others only track_box; CalcStep relies on this
        // difference when it carries boxes between iterations.
        if (s.status & 1) extend(u.conv_box);
        extend(u.track_box);
      }
      for (Box* b : {&u.conv_box, &u.track_box}) {
        b->width = (b->x_max - b->x_min + 1) & 0x7ff;
        b->height = (b->y_max - b->y_min + 1) & 0x7ff;
      }
      const uint64_t value = (static_cast<uint64_t>(s.est_x) & 0xfffff) |
                             (static_cast<uint64_t>(s.est_y) & 0xfffff) << 20 |
                             static_cast<uint64_t>(s.status & 1) << 40 | static_cast<uint64_t>(valid2) << 41;
      WritePointSlot(out_word, p.slot, value);
    }
    if (((u.param_reg[3] >> L) & 31) == 1 && (!outside || u.calc_in[10] == 0)) {
      WriteErrorField(u.aux_err_table, p.word, p.slot, s.response);
    }
    ++handled;
    u.calc_done_count = handled & 0x1fff;
  }
  // The box around the tracked points becomes the region requested next, each value cut to 11
  // bits.
  u.next_roi = {static_cast<uint32_t>(u.track_box.x_min) & 0x7ff, static_cast<uint32_t>(u.track_box.y_min) & 0x7ff,
                static_cast<uint32_t>(u.track_box.width) & 0x7ff, static_cast<uint32_t>(u.track_box.height) & 0x7ff};
  u.iter_skip = !error_pass && u.calc_done_count == 0 ? 1 : 0;
}

// Runs one row step of one iteration. The box update compares the incoming level, row and
// iteration with those of the last call, so the stored copies are replaced only afterwards.
void CalcStep(OpticalFlowUnit& u) {
  StageRegisters& g = Stage();
  const uint32_t L = u.calc_in[2];
  const uint32_t row_index = u.calc_in[3];
  const uint32_t iter_index = u.calc_in[4];
  const bool last_iter = u.calc_in[5] != 0;
  const bool err_flag = u.calc_in[9] != 0;
  // 1-2: the boxes.
  if (u.calc_level != L || u.calc_in[11] != 0) {
    // Minima start high and maxima at 0, so the first point inside this range sets all the limits.
    u.conv_box = u.track_box = Box{1920, 1080, 0, 0, 0, 0};
  } else if (u.calc_row != row_index) {
    // On a new row, the converged box takes over everything tracked so far.
    u.conv_box.x_min = u.track_box.x_min;
    u.conv_box.y_min = u.track_box.y_min;
    u.conv_box.x_max = u.track_box.x_max;
    u.conv_box.y_max = u.track_box.y_max;
  } else if (u.calc_iter != iter_index) {
    // On a new iteration of the same row, the tracked box falls back to the converged one, which
    // drops the old positions of points that are still moving.
    u.track_box.x_min = u.conv_box.x_min;
    u.track_box.y_min = u.conv_box.y_min;
    u.track_box.x_max = u.conv_box.x_max;
    u.track_box.y_max = u.conv_box.y_max;
  }
  u.calc_row = row_index;
  u.calc_iter = iter_index;
  u.calc_level = L;
  // 3: the window registers.
  if (row_index == 0) {
    if (iter_index == 0) {
      // Later iterations and rows work from this copy, so a change to calc_roi takes effect only
      // at the next row 0, iteration 0.
      g.calc_window_latch = u.calc_roi;
      u.calc_src_slot = u.calc_src_row = 0;
    }
    const auto& w = g.calc_window_latch;
    u.src_x0 = static_cast<int32_t>(w[0]);
    u.src_y0 = static_cast<int32_t>(w[1]);
    u.src_width = static_cast<int32_t>(w[2]);
    u.src_last_row = static_cast<int32_t>((w[3] - 1) & 0x7ff);
    u.dst_x0 = static_cast<int32_t>(w[4]);
    u.dst_y0 = static_cast<int32_t>(w[5]);
    u.dst_width = static_cast<int32_t>(w[6]);
    u.dst_height = static_cast<int32_t>(w[7]);
    u.edge_left = w[8];
    u.edge_top = w[9];
    u.edge_right = w[10];
    u.edge_bottom = w[11];
    u.calc_search_range = w[12];
  }
  // 4-5: the source ring.
  const int32_t src_pitch = (((u.src_x0 + u.src_width + 15) / 16 - u.src_x0 / 16) * 16) & 0x7ff;
  if (src_pitch == 0) return;  // an empty source window: nothing to calculate
  const uint32_t src_slots = (65536 / static_cast<uint32_t>(src_pitch)) & 0x1fff;
  if (iter_index == 0) {
    // Each row step brings four more source rows. Slot and row advance together, and only on the
    // first iteration, so that repeated iterations see the same rows.
    u.calc_src_slot = (u.calc_src_slot + 4) & 0x7ff;
    u.calc_src_row = (u.calc_src_row + 4) & 0x7ff;
  }
  if (u.calc_src_slot >= src_slots) u.calc_src_slot = (u.calc_src_slot - src_slots) & 0x7ff;
  // 6-7.
  u.calc_done_count = 0;
  const int32_t w = static_cast<int32_t>(u.param_reg[4]);
  const int32_t src_half = ((w + 1) / 2) & 15;
  const uint32_t level_code = (L + 8) & 15;
  if (g.ring_pending == 0) {
    // A new run of points is accepted only once the old one is used up; points left over wait for
    // a later row step.
    g.ring_pos = u.calc_in[0];
    g.ring_pending = u.calc_in[1];
  }
  const bool est_from_in = (u.calc_in[10] & 1) == 0 && u.param_reg[3] != 0;
  const uint32_t level_bit = static_cast<uint32_t>(ShiftRightSigned32(static_cast<int32_t>(u.param_reg[0]), L)) & 1;
  // 8: the selection walk.
  std::vector<CalcPoint> list;
  uint32_t k = 0;
  // Walks the pending points in ring order. An end entry is listed in every case, because
  // TrackPoints stops on it.
  for (;; k = (k + 1) & 0x1fff) {
    const uint32_t position = (g.ring_pos + k) & 0x1fff;
    CalcPoint p;
    bool end = k == g.ring_pending;
    if (position >= u.point_ring.size()) {
      end = true;  // a position past the ring ends the walk
    } else {
      const uint32_t e = u.point_ring[position];
      // A ring entry holds the slot in its low two bits and the word above them: 22 means word 5,
      // slot 2.
      p.word = (e >> 2) & 0x7ff;
      p.slot = std::min<uint32_t>(e & 3, 2);
      if (p.word >= u.in_points.size()) {
        end = true;  // a word past the tables ends the walk
        p.word = 0;
      } else {
        const Slot in = ReadSlot(u.in_points[p.word], p.slot);
        const Slot est = ReadSlot(est_from_in ? u.in_points[p.word] : u.out_points[p.word], p.slot);
        p.x = in.x;
        p.y = in.y;
        p.keep = in.status & 1;
        p.est_x = est.x;
        p.est_y = est.y;
        p.est_status = est.status;
        const uint32_t row_end =
            static_cast<uint32_t>(ScaleDownFixed(p.y, level_code) + src_half + 1 - u.src_y0) & 0x7ff;
        const uint32_t loaded_end = (4 * row_index + 3) & 0x7ff;
        // The walk stops at the first point whose source window reaches below the loaded rows,
        // unless the last row is already in. At row step 2 rows up to 11 are loaded, so a point
        // that needs row 13 waits, along with those after it.
        if (loaded_end < row_end && loaded_end < static_cast<uint32_t>(u.src_last_row)) end = true;
      }
    }
    p.end = end ? 1 : 0;
    // Later iterations repeat only points that have not converged. Where the level's quality bit
    // is set, a point also needs its keep bit or a valid status.
    const bool needs_work = (p.est_status & 1) == 0 && (p.keep == 1 || level_bit == 0 || (p.est_status & 2) != 0);
    // Stops at 2, enough to tell a list with just the end entry (1) from one with points in it.
    auto count = [&] { u.calc_done_count = u.calc_done_count == 0 ? 1 : 2; };
    if (last_iter && err_flag) {
      if ((p.est_status & 2) != 0 || end) list.push_back(p);
    } else if (iter_index == 0 || needs_work || end) {
      list.push_back(p);
      count();
    }
    if (end) break;
  }
  // 9: the ring advance.
  if ((last_iter && g.ring_pending != 0) || ((!err_flag || last_iter) && u.calc_done_count == 1)) {
    // Here k is the number of points walked before the end: 10 pending at position 100 with k = 4
    // leave 6 at 104. Without the advance, the next iteration walks the same points again.
    g.ring_pending = (g.ring_pending - k) & 0x1fff;
    g.ring_pos = (g.ring_pos + k) & 0x1fff;
  }
  TrackPoints(u, list);
}

}  // namespace qxsim_of
