// Pieces of positions of a dim vector or a permutation, and the small operations over them and
// over dim-vector mappers that the view, transpose and tiling passes share.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "inst/dim_vector_fold.h"

namespace qxdk::pass {

/// Per real axis, the hardware axis (0 N, 1 H, 2 W, 3 C) it belongs to.
using DimMapper = std::vector<int32_t>;

/// A range [first, second) of positions.
using Piece = std::pair<uint32_t, uint32_t>;
using PieceList = std::vector<Piece>;

/// A permutation and its maximal runs of consecutive entries (each entry one more than the one
/// before), in position order: {0, 2, 3, 1} has the pieces [0, 1), [1, 3), [3, 4).
struct PermutationPieces {
  /// An empty order is "order cannot empty".
  explicit PermutationPieces(std::vector<uint32_t> order_values);

  std::vector<uint32_t> order;
  PieceList pieces;
};

/// Orders disjoint ranges by start.
bool PieceBefore(const Piece& a, const Piece& b);

/// Sorts `ranges` (disjoint, inside [0, rank)) by start and fills the gaps between them, so that
/// the result covers [0, rank); overlapping ranges are "Invalid range".
PieceList FillRangeGaps(PieceList ranges, uint32_t rank);

/// The mapper that occurs most often in `mappers` (by value); among equally frequent ones the one
/// that reached that count first. Empty for an empty list.
DimMapper MostCommonMapper(const std::vector<DimMapper>& mappers);

/// The default mapper of rank `rank` <= 4: the last `rank` entries of {0, 1, 2, 3}.
DimMapper DefaultMapper(uint32_t rank);

}  // namespace qxdk::pass
