// The optical-flow unit's ROI partition: whether a level's region fits the destination buffer,
// the tiles and their points, and the source and destination windows of each part.
#include <algorithm>

#include "sim/optical_flow/optical_flow_unit.h"

namespace qxsim_of {

namespace {

// The level-l pixel position of a point slot coordinate, 11 bits.
uint32_t LevelPosition(int32_t c, uint32_t l) { return static_cast<uint32_t>(ScaleDownFixed(c, 8 + l)) & 0x7ff; }

// The slot of point t in a point table (zero beyond the table).
void PointAt(const std::vector<Word128>& table, uint32_t t, int32_t& x, int32_t& y) {
  // Multiplying by 2731 and shifting by 13 divides by 3 exactly for t below 8192. Point 7 gives
  // 19117 >> 13 = 2, so it is slot 1 of word 2.
  const uint32_t word = (t * 2731u >> 13) & 0x7ff;
  const uint32_t slot = t - 3 * word;
  // The 11-bit mask wraps word numbers from t = 6144 on. The slot then comes out far above 2, so
  // such a point reads as zero instead of aliasing an early one.
  if (word >= table.size() || slot > 2) {
    x = y = 0;
    return;
  }
  // A slot takes 42 bits: x in the low 20, y in the next 20, and two status bits at offset 40.
  x = static_cast<int32_t>(SignExtend(ReadField(table[word], 42 * slot, 20), 20));
  y = static_cast<int32_t>(SignExtend(ReadField(table[word], 42 * slot + 20, 20), 20));
}

// Packs word and slot as word * 4 + slot, so the source window loop can split them without
// dividing. Point 7 becomes 2 * 4 + 1 = 9.
uint32_t RingEntry(uint32_t t) {
  const uint32_t word = (t * 2731u >> 13) & 0x7ff;
  return (word << 2 | (t - 3 * word)) & 0x1fff;
}

// Positions are 13 bits wide and can pass the 5000 ring entries; those beyond the ring are
// dropped.
void PutRing(OpticalFlowUnit& u, uint32_t position, uint32_t entry) {
  if (position < u.point_ring.size()) u.point_ring[position] = entry;
}

}  // namespace

// Works as a sequence: the call with parts_loaded 0 chooses between one window and tiles and fills
// the point ring. Later calls reuse the bins and cursor in Stage() and move on to the next tile
// with points. Those registers are shared by the process, so the parts of one level must be
// requested in order, with no partition of another level in between.
void RoiPartition(OpticalFlowUnit& u) {
  StageRegisters& s = Stage();
  const uint32_t l = u.roipart_in[0];
  const uint32_t n = u.roipart_in[1];
  // Tile sizes of 0 are refused at the start of a function call; a program that sets them by its
  // fields gets tiles of one pixel.
  const uint32_t tw = std::max<uint32_t>(u.roipart_in[2], 1);
  const uint32_t th = std::max<uint32_t>(u.roipart_in[3], 1);
  const int32_t S = static_cast<int32_t>(u.roipart_in[4]);
  const uint32_t parts_loaded = u.roipart_in[5];
  const int32_t wl = static_cast<int32_t>(u.roipart_in[6]);
  const int32_t hl = static_cast<int32_t>(u.roipart_in[7]);
  const int32_t win = static_cast<int32_t>(u.roipart_in[8]);
  const uint32_t aux = u.roipart_in[9];

  // For a window of 21, half is 11 and hw is 10: half reaches one pixel beyond the window's
  // radius.
  const int32_t half = ((win + 1) >> 1) & 15;
  const int32_t hw = (win - 1) / 2;
  // The low corner rounds down and the high corner rounds up, so the level box covers the whole
  // region. With x 101, width 50 and level 2, x_lo is 101 >> 2 = 25 and x_hi is 150 / 4 rounded
  // up, 38.
  const int32_t x_lo = ShiftRightSigned32(static_cast<int32_t>(u.roi_reg[0]), l) & 0x7ff;
  const int32_t y_lo = ShiftRightSigned32(static_cast<int32_t>(u.roi_reg[1]), l) & 0x7ff;
  const int32_t x_hi =
      static_cast<int32_t>(CeilShift13(static_cast<int32_t>((u.roi_reg[0] + u.roi_reg[2] - 1) & 0x1fff), l) & 0x7ff);
  const int32_t y_hi =
      static_cast<int32_t>(CeilShift13(static_cast<int32_t>((u.roi_reg[1] + u.roi_reg[3] - 1) & 0x1fff), l) & 0x7ff);
  s.rp_box_x0 = static_cast<uint32_t>(std::max(x_lo - half, 0)) & 0x7ff;
  s.rp_box_y0 = static_cast<uint32_t>(std::max(y_lo - half, 0)) & 0x7ff;
  // Measured from the already clamped start, so clamping at 0 does not move the right edge. With
  // x_lo 25, x_hi 38 and window 21 the box starts at 14 and is 38 - 14 + 11 + 1 = 36 wide, ending
  // at column 49.
  s.rp_box_w = static_cast<uint32_t>(x_hi - static_cast<int32_t>(s.rp_box_x0) + (win + 1) / 2 + 1) & 0x7ff;
  s.rp_box_h = static_cast<uint32_t>(y_hi - static_cast<int32_t>(s.rp_box_y0) + (win + 1) / 2 + 1) & 0x7ff;
  const uint32_t r = static_cast<uint32_t>(x_hi - x_lo + 1) & 0x7ff;
  // Tiles per row, rounded up: a region 14 wide with tiles of 5 gives 3. The 7-bit mask turns 128
  // tiles into 0, which the row search further down has to allow for.
  const uint32_t T = tw > r ? 1 : ((r + tw - 1) / tw) & 0x7f;

  if (parts_loaded == 0) {
    s.rp_bin_pos.fill(0);
    const int32_t bx0 = static_cast<int32_t>(s.rp_box_x0);
    const int32_t bw = static_cast<int32_t>(s.rp_box_w);
    // Counts the 16-byte columns the widened window touches. When the left margin would cross
    // column 0 the count starts there and keeps both margins: box start 14, width 36 and S 16 give
    // 97 / 16 = 6.
    const uint32_t chunks = bx0 >= S ? static_cast<uint32_t>((bx0 + bw + 15 + S) / 16 - (bx0 - S) / 16) & 0x7f
                                     : static_cast<uint32_t>((bx0 + bw + 15 + 2 * S) / 16) & 0x7f;
    // 65536 is the element count of one destination buffer, one pixel per element. With 6 chunks
    // and S 16, a box 600 high needs 632 * 96 = 60672 and stays whole, while 700 high needs 70272
    // and is tiled. A nonzero aux keeps one window whatever its size.
    s.rp_tiled = aux ? 0 : (static_cast<uint64_t>(2 * S + static_cast<int32_t>(s.rp_box_h)) * (16 * chunks) > 65536);
    if (!s.rp_tiled) {
      s.rp_bin_pos[0] = 0;
      s.rp_bin_pos[1] = n;
      s.rp_part_count = 1;
      for (uint32_t t = 0; t < n; ++t) {
        PutRing(u, s.rp_bin_pos[0], RingEntry(t));
        s.rp_bin_pos[0] = (s.rp_bin_pos[0] + 1) & 0x1fff;
      }
    } else {
      s.rp_part_count = 0;
      s.rp_box_x0 = static_cast<uint32_t>(x_lo);
      s.rp_box_y0 = static_cast<uint32_t>(y_lo);
      s.rp_box_h = static_cast<uint32_t>(y_hi - y_lo + 1) & 0x7ff;
      // Numbers tiles row by row from the point's position in out_points. With tiles of 5 by 5 and
      // T 3, an offset of (12, 7) lands in 1 * 3 + 2 = 5. Points outside the box or past tile 71
      // give -1 and never enter the ring.
      auto tile_of = [&](uint32_t t) -> int32_t {
        int32_t x = 0;
        int32_t y = 0;
        PointAt(u.out_points, t, x, y);
        const int32_t dx = static_cast<int32_t>(LevelPosition(x, l)) - x_lo;
        const int32_t dy = static_cast<int32_t>(LevelPosition(y, l)) - y_lo;
        if (dx < 0 || dx >= static_cast<int32_t>(s.rp_box_w) || dy < 0 || dy >= static_cast<int32_t>(s.rp_box_h)) {
          return -1;
        }
        const uint32_t b = ((((static_cast<uint32_t>(dy) / th) & 0x7f) * T) + static_cast<uint32_t>(dx) / tw) & 0x7f;
        return b <= 71 ? static_cast<int32_t>(b) : -1;
      };
      std::array<uint32_t, 72> counts{};
      for (uint32_t t = 0; t < n; ++t) {
        const int32_t b = tile_of(t);
        if (b >= 0) counts[b] = (counts[b] + 1) & 0x1fff;
      }
      // Turns the counts into start positions, the middle step of a counting sort. Counts 2, 0, 3
      // give starts 0, 2, 2.
      for (uint32_t b = 0; b < 72; ++b) {
        if (counts[b] != 0) s.rp_part_count = (s.rp_part_count + 1) & 0x7f;
        s.rp_bin_pos[b] = b == 0 ? 0 : (s.rp_bin_pos[b - 1] + counts[b - 1]) & 0x1fff;
      }
      for (uint32_t t = 0; t < n; ++t) {
        const int32_t b = tile_of(t);
        if (b < 0) continue;
        PutRing(u, s.rp_bin_pos[b], RingEntry(t));
        // Advancing the start while placing leaves each bin holding its end, here 2, 2, 5. The
        // code below depends on this: a tile's points run from the previous bin's value to its
        // own.
        s.rp_bin_pos[b] = (s.rp_bin_pos[b] + 1) & 0x1fff;
      }
    }
    s.rp_cursor = 0;
  }

  auto bin = [&](uint32_t c) -> uint32_t { return c < 72 ? s.rp_bin_pos[c] : 0; };
  uint32_t c = s.rp_cursor;
  if (s.rp_tiled && s.rp_part_count != 0) {
    // 128 steps go once round the 7-bit cursor, so the search for a tile with points is bounded.
    for (uint32_t step = 0; step < 128; ++step) {
      const bool has_points = c == 0 ? bin(0) != 0 : ((bin(c) - bin(c - 1)) & 0x1fff) != 0;
      if (has_points) break;
      c = (c + 1) & 0x7f;
    }
    s.rp_cursor = c;
  }
  uint32_t first = 0;
  uint32_t count = n;
  if (s.rp_tiled) {
    const uint32_t end = bin(c);
    // On the first call the tiles before c are empty, so the part starts at ring position 0. With
    // ends 2, 2, 5 and the cursor at 1, tile 1 is skipped and tile 2 gets first 2 and count 3.
    first = parts_loaded == 0 || c == 0 ? 0 : bin(c - 1);
    count = c == 0 ? end : (end - bin(c - 1)) & 0x1fff;
  }
  const uint32_t end = (first + count) & 0x1fff;

  // Source window: the union of the boxes around the points' loaded positions.
  int32_t x0 = wl, x1 = 0, y0 = hl, y1 = 0;
  // Tiles were chosen by out_points, but the source window follows the same points' positions in
  // in_points.
  for (uint32_t p = first; p != end; p = (p + 1) & 0x1fff) {
    if (p >= u.point_ring.size()) break;
    const uint32_t e = u.point_ring[p];
    const uint32_t word = (e >> 2) & 0x7ff;
    const uint32_t slot = std::min<uint32_t>(e & 3, 2);
    if (word >= u.in_points.size()) continue;
    const int32_t x = static_cast<int32_t>(
        LevelPosition(static_cast<int32_t>(SignExtend(ReadField(u.in_points[word], 42 * slot, 20), 20)), l));
    const int32_t y = static_cast<int32_t>(
        LevelPosition(static_cast<int32_t>(SignExtend(ReadField(u.in_points[word], 42 * slot + 20, 20), 20)), l));
    auto lo = [&](int32_t v, int32_t limit) {
      if (v - half < 0) return 0;
      // A point on the last row or column starts its box one pixel earlier. With limit 640 and
      // half 11, position 639 starts at 627 rather than 628.
      return v == limit - 1 ? (v - half - 1) & 0x7ff : v - half;
    };
    x0 = std::min(x0, lo(x, wl));
    x1 = std::max(x1, std::min(x + half + 1, wl - 1));
    y0 = std::min(y0, lo(y, hl));
    y1 = std::max(y1, std::min(y + half + 1, hl - 1));
  }
  u.roi_out[4] = static_cast<uint32_t>(x0);
  u.roi_out[5] = static_cast<uint32_t>(y0);
  // x1 and y1 are inclusive. If the part has no points the start values remain, and a level 480
  // high gives (1 - 480) & 0x7ff = 1569 rows, so readers of this window depend on the image end
  // they are given.
  u.roi_out[6] = static_cast<uint32_t>(x1 - x0 + 1) & 0x7ff;
  u.roi_out[7] = static_cast<uint32_t>(y1 - y0 + 1) & 0x7ff;
  // Groups of four rows, rounded up: 24 rows give 6 and 25 give 7. LoadSourceRows likewise stops
  // after four rows.
  u.roi_out[2] = s.rp_part_count != 0 ? ((u.roi_out[7] + 3) >> 2) & 0x1ff : 1;

  // Destination window.
  int32_t dx0 = 0, dy0 = 0, width = 0, height = 0;
  uint32_t left = 0, top = 0;
  if (!s.rp_tiled) {
    auto axis = [&](int32_t box0, int32_t box_len, int32_t limit, int32_t& d0, int32_t& len, uint32_t& flag) {
      d0 = box0 - S;
      if (d0 < 0) {
        d0 = 0;
        flag = 1;
      } else {
        flag = d0 == 0;
      }
      // The length keeps both margins even when the start was clamped to 0, in step with the chunk
      // estimate above.
      len = d0 + box_len + 2 * S < limit ? box_len + 2 * S : limit - d0;
      d0 &= 0x7ff;
      len &= 0x7ff;
    };
    axis(static_cast<int32_t>(s.rp_box_x0), static_cast<int32_t>(s.rp_box_w), wl, dx0, width, left);
    axis(static_cast<int32_t>(s.rp_box_y0), static_cast<int32_t>(s.rp_box_h), hl, dy0, height, top);
  } else {
    uint32_t row = 0;
    uint32_t column = c;
    // Divides by repeated subtraction. Without the test for T = 0 the loop would subtract nothing
    // and never end.
    while (column >= T && T != 0) {
      column -= T;
      row = (row + 1) & 0x7f;
    }
    const int32_t tile_x0 = static_cast<int32_t>((column * tw + static_cast<uint32_t>(x_lo)) & 0x7ff);
    const int32_t tile_y0 = static_cast<int32_t>((row * th + static_cast<uint32_t>(y_lo)) & 0x7ff);
    auto axis = [&](int32_t tile0, int32_t tile_len, int32_t limit, int32_t& d0, int32_t& len, uint32_t& flag) {
      d0 = tile0 - S - hw;
      flag = 0;
      if (d0 <= 0) {
        d0 = 0;
        flag = 1;
      }
      // The end is inclusive. A tile at 100, 64 wide, with S 16 and hw 10 spans 74 to 190, a
      // length of 117.
      int32_t d1 = (tile0 + tile_len + S + hw) & 0xfff;
      if (d1 >= limit) d1 = limit - 1;
      len = (d1 - d0 + 1) & 0x7ff;
    };
    axis(tile_x0, static_cast<int32_t>(tw), wl, dx0, width, left);
    axis(tile_y0, static_cast<int32_t>(th), hl, dy0, height, top);
    s.rp_box_x0 = static_cast<uint32_t>(x_lo);
    s.rp_box_y0 = static_cast<uint32_t>(y_lo);
    s.rp_box_w = r;
    s.rp_box_h = static_cast<uint32_t>(y_hi - y_lo + 1) & 0x7ff;
  }
  u.roi_out[8] = static_cast<uint32_t>(dx0);
  u.roi_out[9] = static_cast<uint32_t>(dy0);
  u.roi_out[10] = static_cast<uint32_t>(width);
  u.roi_out[11] = static_cast<uint32_t>(height);
  u.roi_out[12] = left;
  u.roi_out[13] = top;
  u.roi_out[14] = wl <= dx0 + width ? 1 : 0;
  u.roi_out[15] = hl <= dy0 + height ? 1 : 0;
  u.roi_out[0] = first;
  u.roi_out[1] = count;
  u.roi_out[3] = s.rp_part_count;
  // The next call begins its search just after this tile.
  s.rp_cursor = (c + 1) & 0x7f;
}

}  // namespace qxsim_of
