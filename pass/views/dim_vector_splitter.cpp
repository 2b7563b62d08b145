// DimVectorSplitter: candidate cuts of a dim vector into at most four pieces.
#include "pass/views/dim_vector_splitter.h"

#include <algorithm>

#include "common/report.h"

namespace qxdk::pass {

namespace {

// The last piece of a cut gets C, the one before W, then H, then N.
constexpr int32_t kAxisFill[4] = {3, 2, 1, 0};
// Indexed by axis. A mapper's score is the sum over its positions, so {0, 0, 1, 2, 3} scores 2111
// and {0, 1, 2, 3, 3} scores 1112.
constexpr uint32_t kAxisWeight[4] = {1000, 100, 10, 1};

void RequireNonEmpty(const Piece& piece) {
  if (piece.first == piece.second) QXDK_INTERNAL_ERROR("do not allow empty segment");
}

}  // namespace

// rank_ is read from the member because the parameter has been moved from by then; this relies on
// dim_vector_ being declared before rank_.
DimVectorSplitter::DimVectorSplitter(std::vector<uint32_t> dim_vector, PieceList limits)
    : dim_vector_(std::move(dim_vector)), limits_(std::move(limits)), rank_(static_cast<uint32_t>(dim_vector_.size())) {
  std::sort(limits_.begin(), limits_.end(), PieceBefore);
}

// Builds one piece list per cut by walking the sorted limits, with b the end of the previous
// limit. For rank 5 and limit [2, 3), cut 1 gives [0, 1), [1, 2), [2, 3), [3, 5), while cut 4
// gives only [2, 3), [3, 4), [4, 5).
std::vector<PieceList> DimVectorSplitter::OneCutLists(const std::vector<uint32_t>& cuts) const {
  std::vector<PieceList> lists;
  for (const uint32_t p : cuts) {
    if (p == 0 || p == rank_) QXDK_INTERNAL_ERROR("Split position cannot be the first and last one");
    PieceList list;
    uint32_t b = 0;
    for (const Piece& limit : limits_) {
      if (p == limit.first || p == limit.second) {
        QXDK_INTERNAL_ERROR("The insert pos should be the limit start and end idx");
      }
      // A gap without the cut stays out of the list: its positions keep axis N.
      if (b < p && p < limit.first) {
        list.push_back({b, p});
        list.push_back({p, limit.first});
      }
      list.push_back(limit);
      b = limit.second;
    }
    // The tail after the last limit is listed even when it is not cut: axes are handed out from
    // the last piece backwards, so leaving it out would put its positions on N, behind higher
    // axes.
    if (b != rank_) {
      if (b < p && p < rank_) {
        list.push_back({b, p});
        list.push_back({p, rank_});
      } else {
        list.push_back({b, rank_});
      }
    }
    if (list.size() > std::min<uint32_t>(rank_, 4)) QXDK_INTERNAL_ERROR("All range size should not exceed 4");
    lists.push_back(std::move(list));
  }
  return lists;
}

// Each pair of cuts divides the gap beside the single limit into three. For rank 5 and limit [0,
// 1), the cuts 2, 3 and 4 give three lists, which become {0, 1, 2, 3, 3}, {0, 1, 2, 2, 3} and {0,
// 1, 1, 2, 3}.
std::vector<PieceList> DimVectorSplitter::TwoCutLists(const std::vector<uint32_t>& cuts) const {
  std::vector<PieceList> lists;
  for (size_t u = 0; u < cuts.size(); ++u) {
    for (size_t v = u + 1; v < cuts.size(); ++v) {
      const uint32_t p1 = std::min(cuts[u], cuts[v]);
      const uint32_t p2 = std::max(cuts[u], cuts[v]);
      if (p1 == p2) QXDK_INTERNAL_ERROR("The pos1 and the pos2 are the same position");
      if (limits_.size() != 1 || rank_ < 4) {
        QXDK_INTERNAL_ERROR("Two position calcMergedPiece, the limit size should be 1 and rank size no less than 4");
      }
      const Piece& limit = limits_.front();
      PieceList list;
      if (limit.first == 0) {
        if (p1 <= limit.second) QXDK_INTERNAL_ERROR("Invalid pos1: [0, ?]");
        list = {{0, limit.second}, {limit.second, p1}, {p1, p2}, {p2, rank_}};
      } else if (limit.second == rank_) {
        if (p1 >= limit.first) QXDK_INTERNAL_ERROR("Invalid pos1 : [? ,rank]");
        // The limit stands first here, out of position order, so the sort in getAvailablePieces
        // has to run before axes are assigned.
        list = {{limit.first, rank_}, {0, p1}, {p1, p2}, {p2, limit.first}};
      } else {
        // Two free cuts need the one limit at an end: a middle limit already leaves three pieces.
        QXDK_INTERNAL_ERROR("Legal DimVector split number cannot be more than 2");
      }
      for (const Piece& piece : list) RequireNonEmpty(piece);
      lists.push_back(std::move(list));
    }
  }
  return lists;
}

std::set<DimMapper> DimVectorSplitter::getAvailablePieces() {
  if (limits_.empty()) QXDK_INTERNAL_ERROR("DimVector limit should not be empty");
  const PieceList filled = FillRangeGaps(limits_, rank_);
  if (filled.size() > 4) {
    QXDK_INTERNAL_ERROR("Please call legalizeDimVector first, then call the function for split DimVector");
  }
  if (!available_.empty()) return available_;

  int64_t covered = 0;
  for (uint32_t j = 0; j < rank_; ++j) {
    for (const Piece& limit : limits_) covered += (limit.first <= j && j < limit.second) ? 1 : 0;
  }
  const int64_t free_positions = static_cast<int64_t>(rank_) - covered;
  // Cuts still to make to reach min(rank, 4) pieces. Rank 5 with limit [2, 3) fills to three
  // pieces and has four free positions, so k = min(4 - 3, 4) = 1. When the limits cover every
  // position, k is at most 0 and the filled list is used as it is.
  const int64_t k =
      std::min<int64_t>(std::min<int64_t>(rank_, 4) - static_cast<int64_t>(filled.size()), free_positions);
  if (k > 2) QXDK_INTERNAL_ERROR("Legal DimVector split number cannot be more than 2");

  // Cut positions strictly inside the gaps between the limits, where the filled list does not cut.
  std::vector<uint32_t> cuts;
  uint32_t e = 0;
  for (const Piece& limit : limits_) {
    // Starts at e + 1 and stops before limit.first because both ends of a gap are piece borders
    // already; a cut there would make an empty piece.
    for (uint32_t p = e + 1; p < limit.first; ++p) cuts.push_back(p);
    e = limit.second;
  }
  for (uint32_t p = e + 1; p < rank_; ++p) cuts.push_back(p);

  std::vector<PieceList> lists;
  if (k <= 0) {
    lists.push_back(filled);
  } else if (k == 1) {
    lists = OneCutLists(cuts);
  } else {
    lists = TwoCutLists(cuts);
  }
  for (PieceList& list : lists) {
    if (list.size() > 4) QXDK_INTERNAL_ERROR("getAvailablePieces: the returned piece size should no more than 4");
    std::sort(list.begin(), list.end(), PieceBefore);
    DimMapper mapper(rank_, 0);
    for (size_t j = 0; j < list.size(); ++j) {
      // Counting from the end gives C to the last piece whatever the list's length: three pieces
      // take H, W and C, and N is left for a fourth piece or for positions outside the list.
      const Piece& piece = list[list.size() - 1 - j];
      for (uint32_t x = piece.first; x < piece.second; ++x) mapper.at(x) = kAxisFill[j];
    }
    available_.insert(std::move(mapper));
  }
  return available_;
}

DimMapper DimVectorSplitter::ChooseBestMapper() {
  if (available_.empty()) getAvailablePieces();
  uint32_t best_score = 0;
  DimMapper best;
  for (const DimMapper& mapper : available_) {
    uint32_t score = 0;
    for (const int32_t axis : mapper) score += kAxisWeight[axis];
    // The set is walked in lexicographic order, so the strict comparison is what keeps the
    // smallest mapper on a tie.
    if (score > best_score) {
      best_score = score;
      best = mapper;
    }
  }
  return best;
}

DimMapper DimVectorSplitter::ChooseMapper(const DimMapper& preferred) {
  const std::set<DimMapper> candidates = getAvailablePieces();
  return candidates.count(preferred) != 0 ? preferred : ChooseBestMapper();
}

}  // namespace qxdk::pass
