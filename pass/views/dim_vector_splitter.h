// DimVectorSplitter: every legal way to lay a dim vector onto the four hardware axes under a set
// of ranges that must each stay on one axis, and the choice among them.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "pass/views/dim_vector_pieces.h"

namespace qxdk::pass {

class DimVectorSplitter {
 public:
  /// `limits`: ranges of positions of `dim_vector` that must each become one piece or part of
  /// one (at least one range); sorted by start here.
  DimVectorSplitter(std::vector<uint32_t> dim_vector, PieceList limits);

  /// The candidate mappers (non-decreasing, entries 0 to 3, one per position), ordered
  /// lexicographically; computed on the first call and cached.
  std::set<DimMapper> getAvailablePieces();

  /// The candidate that favours the outer axes most (weights N 1000, H 100, W 10, C 1); ties go
  /// to the lexicographically smallest.
  DimMapper ChooseBestMapper();

  /// The mapper `preferred` when it is a candidate, else ChooseBestMapper.
  DimMapper ChooseMapper(const DimMapper& preferred);

 private:
  std::vector<PieceList> OneCutLists(const std::vector<uint32_t>& cuts) const;
  std::vector<PieceList> TwoCutLists(const std::vector<uint32_t>& cuts) const;

  std::vector<uint32_t> dim_vector_;
  PieceList limits_;
  uint32_t rank_;
  std::set<DimMapper> available_;
};

}  // namespace qxdk::pass
