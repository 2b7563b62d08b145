// The tile-size search: the splitting numbers N, H, W, C with which a layer group compiles under
// one trial choice, found by probes of the group's trial, each dimension's range narrowed by the
// statuses of the failed probes and by the SRAM the group needs.
#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include "backend/layer_group/layer_group.h"
#include "backend/search/search_records.h"

namespace qxdk {

/// The outcome of one probe or one search.
struct BinarySearchResult {
  static constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
  bool success = false;  ///< exactly when `tar` succeeded
  LayerGroup::TryAllocationResult tar;
  T4<uint32_t> min_sn{1, 1, 1, 1};
  T4<uint32_t> max_sn{kNoLimit, kNoLimit, kNoLimit, kNoLimit};
  int32_t fixed_dim = -1;  ///< a dimension whose range is to be closed, or -1
};

/// The range state of one dimension's search.
struct SplittingRange {
  int32_t dim = 0;
  T4<uint32_t> lo;
  T4<uint32_t> hi;
  T4<uint32_t> min_sn{1, 1, 1, 1};
  T4<uint32_t> max_sn{BinarySearchResult::kNoLimit, BinarySearchResult::kNoLimit, BinarySearchResult::kNoLimit,
                      BinarySearchResult::kNoLimit};
  std::set<int32_t> statuses;
  uint64_t sram_waits = 0;  ///< the most SRAM waits of one trial met (TryAllocationResult::sram_waits)

  bool IsEmpty() const;
  /// lo <= hi everywhere, and lo equals hi outside `dim`.
  bool IsValidForSearching() const;
  void Update(const BinarySearchResult& result);
  void Clip(BinarySearchResult& result) const;
  void ShrinkUpper(uint32_t value);
};

/// The SRAM bytes the group's instructions name, each use counted: what the group needs untiled,
/// the bound the tile search starts from.
uint64_t GroupSramNeed(const LayerGroup& group);

/// Whether the trial result a is better than b (the trials' comparator).
using TrialComparator =
    std::function<bool(LayerGroup&, LayerGroup::TryAllocationResult&, LayerGroup::TryAllocationResult&)>;

/// The comparator of `settings`: CompareTrialResults.
TrialComparator MakeTrialComparator(const SearchSettings& settings);

/// Whether a is better than b: a failure never beats a success, of two failures a is kept, of two
/// successes the comparator decides.
bool IsBetterSearchResult(LayerGroup& group, BinarySearchResult& a, BinarySearchResult& b,
                          const TrialComparator& compare);

/// Input of the staged searches.
struct SplittingSearchRequest {
  layer_group_choices_t choices;
  T4<uint32_t> min_sn;
  T4<uint32_t> max_sn;
  uint32_t tolerance = 0;
  TrialComparator compare;
};

/// One probe: the group's trial with `choices` as given; its status narrows the bounds of `dim`.
BinarySearchResult ProbeSplitting(LayerGroup& group, const layer_group_choices_t& choices, uint32_t dim);

/// The search of dimension `dim` from `lo` to `hi`: an SRAM lower bound, a probe at the low end,
/// then the high end or galloping steps, then BinarySearchRange.
BinarySearchResult BinarySearchDim(const SearchSettings& settings, LayerGroup& group,
                                   const layer_group_choices_t& choices, uint32_t dim, uint32_t lo, uint32_t hi,
                                   uint32_t tolerance, const TrialComparator& compare);

/// The recursive search of [lo, hi], probing at the first quarter.
BinarySearchResult BinarySearchRange(LayerGroup& group, const layer_group_choices_t& choices, uint32_t dim, uint32_t lo,
                                     uint32_t hi, uint32_t tolerance, const TrialComparator& compare);

/// The staged searches: H with W (dim 2) or C (dim 3) raised step by step; H with W at full C;
/// C alone.
LayerGroup::TryAllocationResult SearchNXH(const SearchSettings& settings, LayerGroup& group,
                                          const SplittingSearchRequest& request, uint32_t dim);
LayerGroup::TryAllocationResult SearchNCWH(const SearchSettings& settings, LayerGroup& group,
                                           const SplittingSearchRequest& request);
LayerGroup::TryAllocationResult SearchNC(const SearchSettings& settings, LayerGroup& group,
                                         const SplittingSearchRequest& request);

/// The entry: the splitting numbers of `group` under `choices` (copied), with the advice when
/// `use_advice` is set.
LayerGroup::TryAllocationResult SearchSplittingNumbers(const SearchSettings& settings, LayerGroup& group,
                                                       const layer_group_choices_t& choices,
                                                       const TrialComparator& compare, const MLTileAdvice& advice,
                                                       bool use_advice);

}  // namespace qxdk
