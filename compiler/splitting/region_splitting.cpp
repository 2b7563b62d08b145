// Cuts of regions at a grid, along n and within a byte budget.
#include "compiler/splitting/region_splitting.h"

#include <algorithm>
#include <limits>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

namespace {

void CheckDirection(int32_t direction) {
  if (direction < 0 || direction > 3) FailInvalidDirection(direction);
}

// The sum is taken in 64 bits because a start plus a 32-bit size can pass the int32_t range.
int64_t EndOf(const Roi& r, uint32_t d) { return static_cast<int64_t>(r.coord.dim(d)) + r.size.dim(d); }

// Bytes of a shape of the record's tensor: the element count must fit 32 bits.
uint64_t ShapeBytes(const T4<uint32_t>& shape, uint32_t bits) {
  return DivExactlyBy8(static_cast<uint64_t>(shape.reduceMultiply()) * bits);
}

}  // namespace

// Each pass replaces every region by its pieces in place, so the direction cut first, the last one
// listed, varies slowest in the result: for {0, 1}, all n pieces of one h step come before the
// next h step.
std::vector<Roi> SplitRoiAtGrid(const Roi& region, const T4<uint32_t>& step, const std::vector<int32_t>& directions,
                                bool /*verbose*/) {
  std::vector<Roi> list{region};
  for (auto it = directions.rbegin(); it != directions.rend(); ++it) {
    const int32_t d = *it;
    CheckDirection(d);
    const uint32_t s = step.dim(d);
    std::vector<Roi> next;
    for (const Roi& r : list) {
      // A region with no extent along a cut direction yields no piece, so the list can become
      // empty.
      if (r.size.dim(d) == 0) continue;
      const int64_t v = r.coord.dim(d);
      const int64_t m = v + r.size.dim(d);
      // Grid lines are multiples of s counted from zero, not from the region's start: with start
      // 5, size 10 and s = 8, o takes 0 and 8, giving pieces 5 to 8 and 8 to 15.
      int64_t o = AlignFloor<int32_t>(r.coord.dim(d), s);
      while (o < m) {
        Roi piece = r;
        const int64_t begin = std::max(v, o);
        piece.coord.dim(d) = static_cast<int32_t>(begin);
        piece.size.dim(d) = static_cast<uint32_t>(std::min(o + s, m) - begin);
        next.push_back(piece);
        if (o + s >= m) break;
        o += s;
      }
    }
    list = std::move(next);
  }
  return list;
}

std::vector<Roi> SplitRoisAlongN(const std::vector<Roi>& regions, const T4<uint32_t>& alignment,
                                 const T4<uint32_t>& maximum) {
  std::vector<Roi> result;
  for (const Roi& r : regions) {
    // The aligned size only decides whether to cut; the pieces are counted from the region's own
    // start. With alignment 1, start 2, size 10 and a maximum of 4 they start at 2, 6 and 10, the
    // last holding 2 rows.
    const Roi aligned = r.AlignOutward(alignment);
    if (maximum.n >= aligned.size.n) {
      result.push_back(r);
      continue;
    }
    const uint32_t count = AlignCeil<uint32_t>(r.size.n, maximum.n) / maximum.n;
    for (uint32_t i = 0; i < count; ++i) {
      Roi piece = r;
      const int64_t begin = static_cast<int64_t>(r.coord.n) + static_cast<int64_t>(maximum.n) * i;
      const int64_t end =
          std::min(EndOf(r, 0), static_cast<int64_t>(r.coord.n) + static_cast<int64_t>(maximum.n) * (i + 1));
      piece.coord.n = static_cast<int32_t>(begin);
      piece.size.n = static_cast<uint32_t>(end - begin);
      result.push_back(piece);
    }
  }
  return result;
}

std::vector<Roi> SplitRoisByByteBudget(const std::vector<Roi>& regions, uint32_t access_bytes, uint32_t access_count,
                                       const T4<uint32_t>& alignment, const TensorSplitInfo& record) {
  // Formed in 32 bits, as the hardware's counters are.
  const uint32_t budget = access_bytes * access_count;
  const uint32_t bits = record.tensor->GetElementBitSize();
  for (int32_t d : record.order) CheckDirection(d);
  std::vector<Roi> result;
  for (const Roi& r : regions) {
    const Roi a = r.AlignOutward(alignment);
    if (ShapeBytes(a.size, bits) <= budget) {
      result.push_back(r);
      continue;
    }
    // The fewest outer directions that, cut to one block each, bring the shape within the budget.
    int32_t reduced = -1;
    T4<uint32_t> shape = a.size;
    // For 8-bit elements, order 0 to 3, aligned size 2x10x16x4, blocks of 1x2x8x4 and a budget of
    // 300 bytes, reducing n leaves 640 bytes and reducing h as well leaves 128, so reduced is 1.
    for (int32_t i = 0; i < 4; ++i) {
      const int32_t d = record.order[i];
      shape = shape.Replace(d, static_cast<int32_t>(alignment.dim(d)));
      if (ShapeBytes(shape, bits) <= budget) {
        reduced = i;
        break;
      }
    }
    // Reached when even a single block in all four directions is larger than the budget.
    if (reduced < 0) QXDK_INTERNAL_ERROR();
    T4<uint32_t> piece = a.size;
    // k is how many of the reduced shapes fit the budget, and the innermost reduced direction
    // grows by it first. In the example k = 300 / 128 = 2, so pieces get 2 blocks of h (4 rows)
    // and one of n, 256 bytes each.
    uint64_t k = budget / ShapeBytes(shape, bits);
    for (int32_t j = reduced; j >= 0; --j) {
      const int32_t d = record.order[j];
      const uint32_t blocks = a.size.dim(d) / alignment.dim(d);
      if (k < blocks) {
        piece.dim(d) = static_cast<uint32_t>(k) * alignment.dim(d);
        k = 1;
      } else {
        piece.dim(d) = blocks * alignment.dim(d);
        k = std::max<uint64_t>(k / blocks, 1);
      }
    }
    // Tile the region itself (not its aligned cover), order[0] outermost; pieces clip at its end.
    const auto& o = record.order;
    auto tile = [&](auto&& self, int32_t level, Roi current) -> void {
      if (level == 4) {
        if (ShapeBytes(current.size, bits) > budget) QXDK_INTERNAL_ERROR();
        result.push_back(current);
        return;
      }
      const int32_t d = o[level];
      const int64_t end = EndOf(r, d);
      // The last step along a direction is clipped to the region, so the 10 rows of the example
      // become 4, 4 and 2.
      for (int64_t at = r.coord.dim(d); at < end; at += piece.dim(d)) {
        current.coord.dim(d) = static_cast<int32_t>(at);
        current.size.dim(d) = static_cast<uint32_t>(std::min<int64_t>(piece.dim(d), end - at));
        self(self, level + 1, current);
      }
    };
    tile(tile, 0, r);
  }
  return result;
}

}  // namespace qxdk
