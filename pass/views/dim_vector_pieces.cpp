// Permutation pieces, range gaps and the most common mapper.
#include "pass/views/dim_vector_pieces.h"

#include <algorithm>

#include "common/report.h"

namespace qxdk::pass {

// Splits the order into maximal runs of values rising by one, kept as half-open index ranges.
// {2,3,0,1} gives {0,2} and {2,4}; {0,2,1,3} gives four pieces of one entry.
PermutationPieces::PermutationPieces(std::vector<uint32_t> order_values) : order(std::move(order_values)) {
  if (order.empty()) QXDK_INTERNAL_ERROR("order cannot empty");
  pieces.push_back({0, 1});
  for (uint32_t i = 1; i < order.size(); ++i) {
    Piece& last = pieces.back();
    if (order[i] == order[last.second - 1] + 1) {
      last.second = i + 1;
    } else {
      pieces.push_back({i, i + 1});
    }
  }
}

bool PieceBefore(const Piece& a, const Piece& b) { return a.first < b.first && a.second < b.second; }

// Returns the sorted ranges with the holes up to rank filled in. {3,4} and {1,2} with rank 6 give
// {0,1}, {1,2}, {2,3}, {3,4}, {4,6}; no ranges give {0,rank}. Touching ranges are fine,
// overlapping ones an error.
PieceList FillRangeGaps(PieceList ranges, uint32_t rank) {
  std::sort(ranges.begin(), ranges.end(), PieceBefore);
  PieceList result;
  uint32_t prev = 0;
  for (const Piece& range : ranges) {
    if (range.first > prev) result.push_back({prev, range.first});
    if (range.first < prev) QXDK_INTERNAL_ERROR("Invalid range");
    result.push_back(range);
    prev = range.second;
  }
  if (prev != rank) result.push_back({prev, rank});
  return result;
}

DimMapper MostCommonMapper(const std::vector<DimMapper>& mappers) {
  // Counted by value in list order; a linear scan keeps the result independent of any hashing.
  std::vector<std::pair<DimMapper, uint32_t>> counts;
  DimMapper best;
  uint32_t best_count = 0;
  for (const DimMapper& mapper : mappers) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == mapper; });
    if (it == counts.end()) {
      counts.push_back({mapper, 0});
      // push_back may have moved the entries, so the iterator is taken anew.
      it = counts.end() - 1;
    }
    // Strictly greater, so on a tie the mapper that reached the count first wins: A, B, B, A
    // returns B.
    if (++it->second > best_count) {
      best_count = it->second;
      best = mapper;
    }
  }
  return best;
}

DimMapper DefaultMapper(uint32_t rank) {
  // Beyond 4 the unsigned 4 - rank would wrap and the loop would yield an empty mapper.
  if (rank > 4) QXDK_INTERNAL_ERROR("the default mapper has at most 4 entries, not ", rank);
  DimMapper mapper;
  // Takes the innermost axes: rank 2 gives {2,3}.
  for (uint32_t i = 4 - rank; i < 4; ++i) mapper.push_back(static_cast<int32_t>(i));
  return mapper;
}

}  // namespace qxdk::pass
