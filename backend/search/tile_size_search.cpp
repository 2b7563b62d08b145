// The tile-size search of a layer group under one trial choice: the entry with its passes and
// candidates, the searches of one dimension (SRAM lower bound, low-end probe, high end or galloping,
// quarter-point recursion, more channel tiles past the first fit), the staged searches and the
// probe whose status narrows the bounds.
#include "backend/search/tile_size_search.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "backend/layer_group/layer_group_report.h"
#include "backend/layer_group/layer_group_trial.h"
#include "backend/search/residency_candidates.h"
#include "backend/search/trial_choice.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

// An assertion whose report names the condition by `text`.
#define QXDK_SEARCH_ASSERT(cond, text) \
  ((cond) ? static_cast<void>(0) : ::qxdk::FailAssertion((text), QXDK_SOURCE_ID, __LINE__))

namespace qxdk {

namespace {

using Result = LayerGroup::TryAllocationResult;
using Statuses = std::set<int32_t>;

constexpr uint32_t kDimN = 0;
constexpr uint32_t kDimH = 1;
constexpr uint32_t kDimW = 2;
constexpr uint32_t kDimC = 3;

T4<uint32_t> Max(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return {std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c)};
}
T4<uint32_t> Min(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return {std::min(a.n, b.n), std::min(a.h, b.h), std::min(a.w, b.w), std::min(a.c, b.c)};
}

void CheckDirection(uint32_t dim) {
  if (dim > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", dim);
}

// What the trials on the way to a result met: their statuses, and the most times one of them
// waited for room in SRAM.
struct Met {
  Statuses statuses;
  uint64_t sram_waits = 0;
};

void Merge(Met& accumulated, const Result& result) {
  accumulated.statuses.insert(result.status_set.begin(), result.status_set.end());
  accumulated.sram_waits = std::max(accumulated.sram_waits, result.sram_waits);
}

// A successful result carries every status met on the way, and the waits.
Result Succeed(Result result, const Met& accumulated) {
  AddStatuses(result, accumulated.statuses);
  result.sram_waits = std::max(result.sram_waits, accumulated.sram_waits);
  return result;
}

Result Fail(LayerGroup::status_t status, const Met& accumulated) {
  Result result = MakeFailedResult(status, accumulated.statuses);
  result.sram_waits = accumulated.sram_waits;
  return result;
}

void CheckInvariant(const BinarySearchResult& result) {
  QXDK_SEARCH_ASSERT(result.success == (result.tar.status_code == LayerGroup::SUCCESS),
                     "bs_result.success == (bs_result.tar.status_code == LayerGroup::status_t::SUCCESS)");
}

void CheckSearchable(const SplittingRange& range) {
  QXDK_SEARCH_ASSERT(range.IsValidForSearching(), "rm.IsValidForSearching()");
}

BinarySearchResult FailedSearch(LayerGroup::status_t status, Statuses statuses) {
  BinarySearchResult result;
  result.tar = MakeFailedResult(status, std::move(statuses));
  return result;
}

SplittingRange MakeRange(const layer_group_choices_t& choices, uint32_t dim, uint32_t lo, uint32_t hi) {
  SplittingRange range;
  range.dim = static_cast<int32_t>(dim);
  range.lo = choices.sn;
  range.hi = choices.sn;
  range.lo.dim(dim) = lo;
  range.hi.dim(dim) = hi;
  return range;
}

bool IsDdrGroup(const LayerGroup& group) { return (group.flags_ & kLgFlagDdrLayer) != 0; }

}  // namespace

uint64_t GroupSramNeed(const LayerGroup& group) {
  uint64_t need = 0;
  for (const auto& inst : group.insts_) {
    const uint32_t count = inst->GetInputNumber() + inst->GetOutputNumber();
    for (uint32_t i = 0; i < count; ++i) {
      const Tensor* t = inst->GetInputOutput(i);
      if (t->attributes->is_sram_needed) need += t->GetBypeSizeInSram();
    }
  }
  return need;
}

// ---- Range state ----

bool SplittingRange::IsEmpty() const {
  for (uint32_t d = 0; d < 4; ++d) {
    if (lo.dim(d) > hi.dim(d)) return true;
  }
  return false;
}

bool SplittingRange::IsValidForSearching() const {
  for (uint32_t d = 0; d < 4; ++d) {
    if (lo.dim(d) > hi.dim(d)) return false;
    if (static_cast<int32_t>(d) != dim && lo.dim(d) != hi.dim(d)) return false;
  }
  return true;
}

void SplittingRange::Update(const BinarySearchResult& result) {
  min_sn = Max(min_sn, result.min_sn);
  max_sn = Min(max_sn, result.max_sn);
  lo = Max(lo, result.min_sn);
  hi = Min(hi, result.max_sn);
  if (result.fixed_dim >= 0 && result.fixed_dim <= 3) {
    const auto d = static_cast<uint32_t>(result.fixed_dim);
    lo.dim(d) = hi.dim(d);
  }
  statuses.insert(result.tar.status_code);
  statuses.insert(result.tar.status_set.begin(), result.tar.status_set.end());
  sram_waits = std::max(sram_waits, result.tar.sram_waits);
}

void SplittingRange::Clip(BinarySearchResult& result) const {
  result.min_sn = Max(result.min_sn, min_sn);
  result.max_sn = Min(result.max_sn, max_sn);
  AddStatuses(result.tar, statuses);
  result.tar.sram_waits = std::max(result.tar.sram_waits, sram_waits);
}

void SplittingRange::ShrinkUpper(uint32_t value) {
  uint32_t& upper = hi.dim(static_cast<uint32_t>(dim));
  upper = std::min(upper, value);
}

// ---- Comparisons ----

TrialComparator MakeTrialComparator(const SearchSettings& settings) {
  return [&settings](LayerGroup& group, Result& a, Result& b) { return CompareTrialResults(settings, group, a, b); };
}

bool IsBetterSearchResult(LayerGroup& group, BinarySearchResult& a, BinarySearchResult& b,
                          const TrialComparator& compare) {
  bool better;
  if (!a.success || !b.success) {
    better = !b.success;
  } else {
    better = compare(group, a.tar, b.tar);
  }
  LogTrialText(a.tar.choices.sn.ToShapeString() + " (cycles=" + std::to_string(a.tar.cycles) + ", bytes=" +
               std::to_string(a.tar.load_feature_ddr_bytes + a.tar.load_other_ddr_bytes + a.tar.store_ddr_bytes) +
               ") is " + (better ? "better" : "worse") + " than " + b.tar.choices.sn.ToShapeString());
  return better;
}

// ---- One probe ----

BinarySearchResult ProbeSplitting(LayerGroup& group, const layer_group_choices_t& choices, uint32_t dim) {
  CheckDirection(dim);
  BinarySearchResult result;
  result.tar = group.TryCompile(choices, false);
  // The comparator spreads a result over as many cores as it has H tiles.
  result.tar.pe_count = choices.sn.h;
  const T4<uint32_t>& sn = choices.sn;
  const auto status = static_cast<int32_t>(result.tar.status_code);
  const auto close = [&] { result.max_sn.dim(dim) = 0; };
  if (status < 0 || status > 37) QXDK_UNREACHABLE("unhandled layer group status");
  switch (status) {
    case LayerGroup::SUCCESS:
      result.success = true;
      break;
    case LayerGroup::H_CALCULATION_DONE:
      break;  // no bound can be learnt
    case LayerGroup::ODD_SPLITTING_NUMBER_N:
    case LayerGroup::ODD_SPLITTING_NUMBER_H:
    case LayerGroup::ODD_SPLITTING_NUMBER_W:
    case LayerGroup::ODD_SPLITTING_NUMBER_C:
      if (static_cast<uint32_t>(status - LayerGroup::ODD_SPLITTING_NUMBER_N) != dim) close();
      break;
    case LayerGroup::NO_TILING_N:
    case LayerGroup::NO_TILING_H:
    case LayerGroup::NO_TILING_W:
    case LayerGroup::NO_TILING_C:
      result.max_sn.dim(static_cast<uint32_t>(status - LayerGroup::NO_TILING_N)) = 1;
      break;
    case LayerGroup::TOO_SMALL_N:
    case LayerGroup::TOO_SMALL_H:
    case LayerGroup::TOO_SMALL_W:
    case LayerGroup::TOO_SMALL_C: {
      const auto d = static_cast<uint32_t>(status - LayerGroup::TOO_SMALL_N);
      result.max_sn.dim(d) = sn.dim(d) - 1;
      break;
    }
    case LayerGroup::TOO_LARGE_N:
    case LayerGroup::TOO_LARGE_H:
    case LayerGroup::TOO_LARGE_W:
    case LayerGroup::TOO_LARGE_C: {
      const auto d = static_cast<uint32_t>(status - LayerGroup::TOO_LARGE_N);
      result.min_sn.dim(d) = sn.dim(d) + 1;
      break;
    }
    case LayerGroup::TOO_LARGE_AREA:
      if (dim == kDimH || dim == kDimW) {
        result.min_sn.dim(dim) = sn.dim(dim) + 1;
      } else {
        close();
      }
      break;
    case LayerGroup::OUT_OF_SRAM:
      result.min_sn.dim(dim) = sn.dim(dim) + 1;
      break;
    case LayerGroup::DIFFERENT_USAGE:
    case LayerGroup::CALCULATE_WRONG:
      if (sn.w != 1 && sn.c == 1) {
        result.min_sn.w = result.max_sn.w = 1;
      } else if (sn.w == 1 && sn.c != 1) {
        result.min_sn.c = result.max_sn.c = 1;
      } else if (dim != kDimW && dim != kDimC) {
        close();
      }
      break;
    case LayerGroup::DIFFERENT_SPEED:
      result.min_sn.h = result.max_sn.h = 1;
      break;
    case LayerGroup::CANNOT_BLOATED_ROI:
      if (dim != kDimW) close();
      break;
    case LayerGroup::CANNOT_RUN:
      break;
    case LayerGroup::TOO_MANY_TENSORS:
      result.max_sn = {0, 0, 0, 0};
      break;
    case LayerGroup::TOO_LARGE_N_STRIDE:
    case LayerGroup::TOO_LARGE_H_STRIDE:
    case LayerGroup::TOO_LARGE_W_STRIDE:
    case LayerGroup::TOO_LARGE_C_STRIDE:
      if (static_cast<uint32_t>(status - LayerGroup::TOO_LARGE_N_STRIDE) == dim) {
        result.fixed_dim = static_cast<int32_t>(dim);
      } else {
        result.min_sn.dim(dim) = sn.dim(dim) + 1;
      }
      break;
    default:
      QXDK_INTERNAL_ERROR(DescribeLayerGroup(group, false), " is an invalid layer group (",
                          StatusName(result.tar.status_code), ") and should be checked in caller");
  }
  return result;
}

// ---- The searches of one dimension ----

BinarySearchResult BinarySearchRange(LayerGroup& group, const layer_group_choices_t& choices, uint32_t dim, uint32_t lo,
                                     uint32_t hi, uint32_t tolerance, const TrialComparator& compare) {
  if (lo > hi) QXDK_INTERNAL_ERROR("caller should check this");
  SplittingRange range = MakeRange(choices, dim, lo, hi);
  // The probe lies at the first quarter of the interval (64-bit: 3 x lo may not fit 32 bits).
  const auto mid = static_cast<uint32_t>((3 * uint64_t{lo} + hi) / 4);
  layer_group_choices_t probe = choices;
  probe.sn.dim(dim) = mid;
  BinarySearchResult p = ProbeSplitting(group, probe, dim);
  range.Update(p);
  if (range.IsEmpty()) {
    range.Clip(p);
    return p;
  }
  int64_t nl = int64_t{mid} + 1;
  int64_t nh = int64_t{mid} - 1;
  if (p.success) {
    if (uint64_t{tolerance} + range.lo.dim(dim) >= mid) {
      range.Clip(p);
      return p;
    }
    nh = std::max<int64_t>(0, int64_t{mid} - 1 - tolerance);
    nl = int64_t{mid} + 1 + tolerance;
  }
  CheckSearchable(range);
  if (nh >= range.lo.dim(dim)) {
    BinarySearchResult v =
        BinarySearchRange(group, choices, dim, range.lo.dim(dim), static_cast<uint32_t>(nh), tolerance, compare);
    range.Update(v);
    if (v.success || range.IsEmpty()) {
      range.Clip(v);
      range.Clip(p);
      return IsBetterSearchResult(group, v, p, compare) ? std::move(v) : std::move(p);
    }
  }
  if (p.success) {
    range.Clip(p);
    return p;
  }
  CheckSearchable(range);
  if (nl <= range.hi.dim(dim)) {
    BinarySearchResult v =
        BinarySearchRange(group, choices, dim, static_cast<uint32_t>(nl), range.hi.dim(dim), tolerance, compare);
    range.Update(v);
    range.Clip(v);
    return v;
  }
  range.Clip(p);
  return p;
}

namespace {

// A span of splitting numbers wider than this is searched from its low end first, over at most
// kFewTiles numbers above it, before its finest tiling is tried.
constexpr uint32_t kWideSpan = 4096;
constexpr uint32_t kFewTiles = 64;

// The fewest channel tiles that fit leave a group's weight loads and its convolutions one after
// the other when two tiles of its weights do not fit the SRAM together: each tile's weights are
// loaded into the room of the last one. With twice the tiles two may fit, and the second-generation
// schedule runs the loads of the next tile under the convolutions of this one by itself, so there
// the first fitting channel count is a lower end, not the answer.
constexpr uint32_t kChannelDoublings = 2;
// More tiles are taken for a gain of at least 1 / kLeastGain of the group's cycles.
constexpr uint64_t kLeastGain = 16;
// Element-wise passes take a smaller share of a group's cycles than the weight loads above: more
// tiles that run them under the convolutions are taken for a gain of 1 / kLeastElementwiseGain.
// From 1 / 16 no group of ResNet-50 took them; from 1 / 64 its -O3 code ran slower on doraq.
constexpr uint64_t kLeastElementwiseGain = 32;

uint64_t WeightBytesInSram(const LayerGroup& group) {
  std::set<const Tensor*> weights;
  for (const auto& inst : group.insts_) {
    for (uint32_t i = 0; i < inst->GetInputNumber(); ++i) {
      const Tensor* t = inst->GetInputOutput(i);
      if (t->IsWeight() && t->attributes->is_sram_needed) weights.insert(t);
    }
  }
  uint64_t bytes = 0;
  for (const Tensor* t : weights) bytes += t->GetBypeSizeInSram();
  return bytes;
}

// Whether an element-wise instruction of the group reads the output of one of its convolutions:
// in one channel tile the element-wise unit waits for the whole convolution, and with more it
// runs each tile's additions and rectifications under the next tile's convolution.
bool ElementwiseFollowsConvolution(const LayerGroup& group) {
  std::set<const Tensor*> convolved;
  for (const auto& inst : group.insts_) {
    if (inst->GetType() == ELEMENTWISE) {
      for (uint32_t i = 0; i < inst->GetInputNumber(); ++i) {
        if (convolved.count(inst->GetInputOutput(i)) != 0) return true;
      }
    }
    if (inst->GetType() == CONV) {
      for (uint32_t i = 0; i < inst->GetOutputNumber(); ++i) convolved.insert(inst->OutputAt(i));
    }
  }
  return false;
}

// Whether more channel tiles can shorten an unsplit group whose element-wise instructions read its
// convolutions' outputs. A group's weights load while the group before it still runs, into the
// slices that group leaves free; weights of half the SRAM or more seldom find that room, so the
// unsplit group waits for all of them before its first convolution, and in channel tiles each tile
// waits for its own share only, its additions and rectifications running under the next tile's
// convolution (ResNet-50's last block on doraq-e, 1 MiB of weights in 2 MiB, kept its units busy
// some 74,000 of its 384,000 cycles). Smaller weights already load under the group before: for
// them the tiles found gains inside the search of ResNet-50 and SE-ResNet-50 that no chosen chain
// kept, on doraq, doraq-e or doraq-k317-03, for some 5% of ResNet-50's compile on doraq.
bool MoreChannelTilesRunElementwiseUnderConvolutions(const SearchSettings& settings, const LayerGroup& group,
                                                     const Result& unsplit) {
  if (!settings.SecondGeneration() || (settings.goal != kGoalCycle && settings.goal != kGoalBalance)) return false;
  if (unsplit.other_cycles == Result::kUnset || unsplit.other_cycles == 0) return false;
  if (2 * WeightBytesInSram(group) < settings.march->GetSramByteSize()) return false;
  return ElementwiseFollowsConvolution(group);
}

bool OverlapsMoreWithMoreChannelTiles(const SearchSettings& settings, const LayerGroup& group, uint32_t dim,
                                      const Result& fitted) {
  if (dim != kDimC || !settings.SecondGeneration()) return false;
  if (settings.goal != kGoalCycle && settings.goal != kGoalBalance) return false;
  const auto known = [](uint64_t v) { return v != Result::kUnset && v != 0; };
  if (!known(fitted.load_other_cycles) || !known(fitted.conv_cycles)) return false;
  return 2 * WeightBytesInSram(group) > uint64_t{fitted.choices.sn.c} * settings.march->GetSramByteSize();
}

// `fitted` is the search's success at its channel count: twice as many channel tiles, at most
// `top`, are tried, up to kChannelDoublings times, while each is better by the trial's comparator
// and by at least 1 / `least_gain` of the cycles.
BinarySearchResult TryMoreChannelTiles(LayerGroup& group, layer_group_choices_t probe, uint32_t top,
                                       BinarySearchResult fitted, const TrialComparator& compare,
                                       uint64_t least_gain = kLeastGain) {
  BinarySearchResult best = std::move(fitted);
  uint32_t x = best.tar.choices.sn.c;
  for (uint32_t k = 0; k < kChannelDoublings; ++k) {
    if (x > top / 2) break;
    x *= 2;
    probe.sn.c = x;
    BinarySearchResult more = ProbeSplitting(group, probe, kDimC);
    if (!more.success || !IsBetterSearchResult(group, more, best, compare)) break;
    // A gain of a few cycles is within what the estimate misjudges, and not worth the different
    // state the next groups would start from.
    if (more.tar.cycles > best.tar.cycles || (best.tar.cycles - more.tar.cycles) * least_gain < best.tar.cycles) break;
    more.min_sn = best.min_sn;
    more.max_sn = best.max_sn;
    more.tar.status_set.insert(best.tar.status_set.begin(), best.tar.status_set.end());
    more.tar.sram_waits = std::max(more.tar.sram_waits, best.tar.sram_waits);
    best = std::move(more);
  }
  return best;
}

}  // namespace

BinarySearchResult BinarySearchDim(const SearchSettings& settings, LayerGroup& group,
                                   const layer_group_choices_t& choices, uint32_t dim, uint32_t lo, uint32_t hi,
                                   uint32_t tolerance, const TrialComparator& compare) {
  CheckDirection(dim);
  if (lo > hi) QXDK_INTERNAL_ERROR("caller should check this");
  SplittingRange range = MakeRange(choices, dim, lo, hi);
  if (const LayerGroup::status_t s = group.GetPrepareStatus(); s != LayerGroup::SUCCESS) {
    return FailedSearch(s, {s});
  }
  if (IsDdrGroup(group)) QXDK_INTERNAL_ERROR("DDR layer should be handled in caller");

  // The SRAM lower bound: the tiles the other dimensions make, and the SRAM the whole group needs
  // beside the kept tensors.
  T4<uint32_t> others = range.lo;
  others.dim(dim) = 1;
  const uint64_t tiles = others.reduceMultiply();
  uint64_t need = GroupSramNeed(group);
  uint64_t keep = 0;
  for (const Tensor* t : choices.keep_sram) keep += t->GetBypeSizeInSram();
  if (need < keep) QXDK_INTERNAL_ERROR("keep-in-sram tensors use more SRAM than all tensors?");
  need -= keep;
  const uint64_t cap = settings.march->GetSramByteSize();
  const uint64_t t = need > 0 && cap > keep ? (need + (cap - keep) - 1) / (cap - keep) : 0xFFFFFFFFull;
  const auto e = static_cast<uint32_t>((t + tiles - 1) / tiles);
  range.lo.dim(dim) = std::max(range.lo.dim(dim), e);
  range.hi = Min(range.hi, group.GetMaxTileDim(choices));
  if (range.IsEmpty()) return FailedSearch(LayerGroup::CANNOT_RUN, {});
  const uint32_t top = range.hi.dim(dim);
  const auto more_tiles = [&](BinarySearchResult found) {
    if (!found.success || !OverlapsMoreWithMoreChannelTiles(settings, group, dim, found.tar)) return found;
    return TryMoreChannelTiles(group, choices, top, std::move(found), compare);
  };

  CheckSearchable(range);
  layer_group_choices_t probe = choices;
  const uint32_t x0 = range.lo.dim(dim);
  probe.sn.dim(dim) = x0;
  BinarySearchResult p0 = ProbeSplitting(group, probe, dim);
  range.Update(p0);
  range.lo.dim(dim) = std::max(range.lo.dim(dim), x0 + 1);
  if (p0.success || range.IsEmpty()) {
    range.Clip(p0);
    return more_tiles(std::move(p0));
  }

  BinarySearchResult r;
  bool found = false;
  if (range.hi.dim(dim) - range.lo.dim(dim) > kWideSpan) {
    // Over a wide span (a map of thousands of rows), the few splitting numbers just above the
    // failed one are tried first, the step doubling while the failures say "too large" or "out
    // of SRAM": a tiling of a few tiles that runs spares the trial of the finest, which generates
    // and schedules the code of thousands of tiles of a few rows each, in every trial mode of
    // every group that holds such a map.
    uint64_t x = range.lo.dim(dim);
    uint64_t step = 1;
    const uint64_t last = std::min<uint64_t>(range.hi.dim(dim) - 1, uint64_t{range.lo.dim(dim)} + kFewTiles);
    while (x <= last && !range.IsEmpty()) {
      x = std::max<uint64_t>(range.lo.dim(dim), x);
      if (x > last) break;
      probe.sn.dim(dim) = static_cast<uint32_t>(x);
      r = ProbeSplitting(group, probe, dim);
      range.Update(r);
      if (r.success) {
        range.Clip(r);
        range.ShrinkUpper(static_cast<uint32_t>(x - 1));
        found = true;
        break;
      }
      const int32_t s = r.tar.status_code;
      const bool large = (s >= LayerGroup::TOO_LARGE_N && s <= LayerGroup::TOO_LARGE_C) ||
                         s == LayerGroup::OUT_OF_SRAM ||
                         (s >= LayerGroup::TOO_LARGE_N_STRIDE && s <= LayerGroup::TOO_LARGE_C_STRIDE) ||
                         (s == LayerGroup::TOO_LARGE_AREA && (dim == kDimH || dim == kDimW));
      if (large) {
        x += step;
        step *= 2;
      } else {
        x += 1;
      }
    }
  }
  if (!found && !range.IsEmpty()) {
    // The finest tiling: where it fails too, no tiling runs; where it runs, the search below
    // looks for the coarsest one that does.
    CheckSearchable(range);
    const uint32_t x = range.hi.dim(dim);
    probe.sn.dim(dim) = x;
    r = ProbeSplitting(group, probe, dim);
    range.Update(r);
    range.ShrinkUpper(x - 1);
    if (r.success) {
      if (uint64_t{tolerance} + range.lo.dim(dim) >= x) {
        range.Clip(r);
        return more_tiles(std::move(r));
      }
      range.ShrinkUpper(x - 1 - tolerance);
    }
  }
  if (range.IsEmpty()) {
    range.Clip(r);
    return more_tiles(std::move(r));
  }
  CheckSearchable(range);
  BinarySearchResult v = BinarySearchRange(group, probe, dim, range.lo.dim(dim), range.hi.dim(dim), tolerance, compare);
  range.Update(v);
  range.Clip(v);
  range.Clip(r);
  return more_tiles(IsBetterSearchResult(group, v, r, compare) ? std::move(v) : std::move(r));
}

// ---- The staged searches ----

namespace {

void CheckRequest(const SplittingSearchRequest& request) {
  if (!(request.min_sn <= request.max_sn)) QXDK_INTERNAL_ERROR("invalid param, check caller");
}

Result SearchHWithStep(const SearchSettings& settings, LayerGroup& group, const SplittingSearchRequest& request,
                       uint32_t d, layer_group_choices_t choices) {
  T4<uint32_t> lo = request.min_sn;
  T4<uint32_t> hi = request.max_sn;
  Met accumulated;
  do {
    BinarySearchResult b =
        BinarySearchDim(settings, group, choices, kDimH, lo.h, hi.h, request.tolerance, request.compare);
    CheckInvariant(b);
    if (b.success) return Succeed(std::move(b.tar), accumulated);
    lo.n = std::max(lo.n, b.min_sn.n);
    lo.w = std::max(lo.w, b.min_sn.w);
    lo.c = std::max(lo.c, b.min_sn.c);
    if (lo.h == 0) lo.h = 1;
    hi.n = std::min(hi.n, b.max_sn.n);
    hi.w = std::min(hi.w, b.max_sn.w);
    hi.c = std::min(hi.c, b.max_sn.c);
    accumulated.statuses.insert(b.tar.status_code);
    Merge(accumulated, b.tar);
    choices.sn.dim(d) = std::max(choices.sn.dim(d) + 1, lo.dim(d));
  } while (lo <= hi && choices.sn.dim(d) <= hi.dim(d));
  return Fail(LayerGroup::CANNOT_RUN, accumulated);
}

}  // namespace

LayerGroup::TryAllocationResult SearchNXH(const SearchSettings& settings, LayerGroup& group,
                                          const SplittingSearchRequest& request, uint32_t dim) {
  const uint32_t other = dim == kDimW ? kDimC : kDimW;
  if (request.min_sn.dim(other) != 1) return MakeFailedResult(LayerGroup::CANNOT_RUN, {});
  CheckRequest(request);
  layer_group_choices_t choices = request.choices;
  choices.sn = {request.max_sn.n, request.min_sn.h, request.min_sn.w, request.min_sn.c};
  return SearchHWithStep(settings, group, request, dim, std::move(choices));
}

LayerGroup::TryAllocationResult SearchNCWH(const SearchSettings& settings, LayerGroup& group,
                                           const SplittingSearchRequest& request) {
  CheckRequest(request);
  layer_group_choices_t choices = request.choices;
  choices.sn = {request.max_sn.n, request.min_sn.h, request.min_sn.w, request.max_sn.c};
  return SearchHWithStep(settings, group, request, kDimW, std::move(choices));
}

LayerGroup::TryAllocationResult SearchNC(const SearchSettings& settings, LayerGroup& group,
                                         const SplittingSearchRequest& request) {
  if (request.min_sn.h != 1 || request.min_sn.w != 1) return MakeFailedResult(LayerGroup::CANNOT_RUN, {});
  CheckRequest(request);
  layer_group_choices_t choices = request.choices;
  choices.sn = {request.max_sn.n, 1, 1, request.min_sn.c};
  BinarySearchResult b = BinarySearchDim(settings, group, choices, kDimC, request.min_sn.c, request.max_sn.c,
                                         request.tolerance, request.compare);
  CheckInvariant(b);
  return std::move(b.tar);
}

// ---- The entry ----

namespace {

// The result of a DDR-layer group: one clone of its beginning SRAM, unsplit.
Result DdrLayerResult(const SearchSettings& settings, LayerGroup& group, const layer_group_choices_t& choices) {
  Result result;
  result.status_code = LayerGroup::SUCCESS;
  result.status_set = {LayerGroup::SUCCESS};
  result.choices = choices;
  result.choices.sn = {1, 1, 1, 1};
  std::shared_ptr<SramAllocator> clone = group.begin_allocation_->Clone();
  result.allocator = clone;
  result.allocator_snapshot = clone;
  for (const auto& inst : group.insts_) {
    for (const auto& input : inst->inputs) {
      if (std::find(group.prefree_tensors_.begin(), group.prefree_tensors_.end(), input.get()) !=
          group.prefree_tensors_.end()) {
        QXDK_INTERNAL_ERROR("ddr layer input should not be pre-free in ddr-layer-group");
      }
    }
  }
  if (settings.SecondGeneration()) {
    if (group.run_info_ == nullptr) QXDK_INTERNAL_ERROR("Invalid beginning run info on V31.");
    result.run_info = std::make_shared<LayerGroupRunInfo>(*group.run_info_);
  } else {
    result.run_info = group.run_info_;
  }
  return result;
}

// One search of the entry: its state and its stages.
class SplittingNumberSearch {
 public:
  SplittingNumberSearch(const SearchSettings& settings, LayerGroup& group, const layer_group_choices_t& choices,
                        const TrialComparator& compare, const MLTileAdvice& advice, bool use_advice)
      : settings_(settings), group_(group), s_(choices), compare_(compare), advice_(advice), use_advice_(use_advice) {}

  Result Run() {
    if (const LayerGroup::status_t s = group_.GetPrepareStatus(); s != LayerGroup::SUCCESS) {
      return MakeFailedResult(s, {s});
    }
    if (IsDdrGroup(group_)) return DdrLayerResult(settings_, group_, s_);
    std::vector<bool> passes{false};
    if (IsFirstGenerationMarch(settings_.march->march) && HasResizerInputWithinLimits(group_)) passes.push_back(true);
    for (const bool no_hw_split : passes) {
      if (std::optional<Result> r = RunPass(no_hw_split)) return std::move(*r);
    }
    return Fail(LayerGroup::CANNOT_RUN, a_);
  }

 private:
  std::optional<Result> RunPass(bool no_hw_split) {
    maxs_ = group_.GetMaxTileDim(s_);
    if (ResidentTensors(group_).size() != group_.prefree_tensors_.size() && s_.aligned_split == 0) maxs_.w = 1;
    if (no_hw_split) maxs_.h = maxs_.w = 1;
    CheckRamTensors();

    const CompilerOptions& options = *settings_.options;
    T4<uint32_t> m = T4<uint32_t>::MakeUnsigned(options.min_split[0], options.min_split[1], options.min_split[2],
                                                options.min_split[3]);
    if (options.core_num > 1) m.h = std::max(m.h, options.core_num);
    if (s_.pp_weight != 0) {
      m.c = std::max(m.c, 2u);
      if (s_.pp_input != 0) m.h = std::max(m.h, 2u);
    } else if (s_.pp_input != 0 || s_.pp_output != 0) {
      m.h = std::max(m.h, 2u);
    }
    if (no_hw_split) m = {1, 1, 1, 1};
    m = Min(m, maxs_);
    std::vector<T4<uint32_t>> candidates{m};
    if (!(m == T4<uint32_t>{1, 1, 1, 1}) && group_.first_index_ == group_.last_index_) {
      candidates.push_back({1, 1, 1, 1});
    }
    T4<uint32_t> units{1, 1, 1, 1};
    for (const auto& inst : group_.insts_) units = Max(units, inst->GetBlockUnit());
    for (T4<uint32_t>& candidate : candidates) candidate = Max(candidate, units);
    for (const T4<uint32_t>& candidate : candidates) {
      if (std::optional<Result> r = RunCandidate(candidate)) return r;
    }
    return std::nullopt;
  }

  void CheckRamTensors() {
    const MarchConfig& march = *settings_.march;
    uint64_t a = 0;
    if (group_.kept_input_ != nullptr) {
      a = march.GetTensorSramByteSize(*group_.kept_input_, true);
      if (a > settings_.sram_size) QXDK_INTERNAL_ERROR();
    }
    if (s_.store_ram != 0) {
      if (group_.keep_candidate_ == nullptr) QXDK_INTERNAL_ERROR();
      const uint64_t b = march.GetTensorSramByteSize(*group_.keep_candidate_, true);
      if (b > settings_.sram_size) QXDK_INTERNAL_ERROR();
      if (a + b > settings_.sram_size) maxs_ = {1, 1, 1, 1};
    }
  }

  // An unsplit group whose element-wise instructions read its convolutions' outputs runs them
  // after each convolution as a whole. In channel tiles the element-wise unit takes each tile's
  // additions and rectifications under the next tile's convolution, so more tiles are tried as
  // past a first fit along C, and taken when the trial's comparator finds them better.
  Result WithElementwiseUnderConvolutions(Result unsplit) {
    if (!MoreChannelTilesRunElementwiseUnderConvolutions(settings_, group_, unsplit) || maxs_.c < 2) return unsplit;
    BinarySearchResult fitted;
    fitted.success = true;
    fitted.tar = std::move(unsplit);
    BinarySearchResult best =
        TryMoreChannelTiles(group_, s_, maxs_.c, std::move(fitted), compare_, kLeastElementwiseGain);
    return std::move(best.tar);
  }

  bool AdviceUsable(const T4<uint32_t>& t) const { return use_advice_ && advice_.sn <= maxs_ && t <= advice_.sn; }

  // The keep selector's verdict; false ends the search with SUPRESSED.
  bool KeepSelectorAgrees() { return CallKeepSelector(s_, true); }

  Result Suppressed() const { return Fail(LayerGroup::SUPRESSED, a_); }

  // nullopt: go on with the next candidate.
  std::optional<Result> RunCandidate(const T4<uint32_t>& t) {
    if (!(t <= maxs_)) return std::nullopt;
    if (s_.ping_pong_single_broadcast_conv != 0) return BroadcastStage(t);
    const bool advice_ok = AdviceUsable(t);
    if (t.h == 1 && t.w == 1 && t.c == 1) {
      if (!advice_ok) {
        s_.sn = {t.n, 1, 1, 1};
        Result r = group_.TryCompile(s_, true);
        Merge(a_, r);
        if (r.status_code == LayerGroup::SUCCESS) return Succeed(WithElementwiseUnderConvolutions(std::move(r)), a_);
        if (!KeepSelectorAgrees()) return Suppressed();
        if (!(t <= maxs_)) QXDK_INTERNAL_ERROR("invalid param, check caller");
        s_.sn = t;
        BinarySearchResult b = BinarySearchDim(settings_, group_, s_, kDimN, t.n, maxs_.n, 0, compare_);
        CheckInvariant(b);
        Merge(a_, b.tar);
        if (b.success) return Succeed(std::move(b.tar), a_);
      } else if (advice_.split_class == 0) {
        s_.sn = {advice_.sn.n, 1, 1, 1};
        Result r = group_.TryCompile(s_, true);
        Merge(a_, r);
        if (r.status_code == LayerGroup::SUCCESS) return Succeed(std::move(r), a_);
      }
    }
    if (!KeepSelectorAgrees()) return Suppressed();
    if (t.c == 1) {
      if (auto r =
              Stage({maxs_.n, t.h, t.w, 1}, advice_ok, 1, {kDimH, kDimW},
                    {LayerGroup::ODD_SPLITTING_NUMBER_H, LayerGroup::ODD_SPLITTING_NUMBER_W, LayerGroup::OUT_OF_SRAM},
                    [&](const SplittingSearchRequest& r) { return SearchNXH(settings_, group_, r, kDimW); })) {
        return r;
      }
    }
    if (t.w == 1) {
      if (auto r = Stage({maxs_.n, t.h, 1, t.c}, advice_ok, 2, {kDimC},
                         {LayerGroup::ODD_SPLITTING_NUMBER_C, LayerGroup::OUT_OF_SRAM},
                         [&](const SplittingSearchRequest& r) { return SearchNC(settings_, group_, r); })) {
        return r;
      }
      if (!s_.keep_sram.empty()) return std::nullopt;
      if (auto r =
              Stage({maxs_.n, t.h, 1, t.c}, advice_ok, 3, {kDimH, kDimC},
                    {LayerGroup::ODD_SPLITTING_NUMBER_H, LayerGroup::ODD_SPLITTING_NUMBER_C, LayerGroup::OUT_OF_SRAM},
                    [&](const SplittingSearchRequest& r) { return SearchNXH(settings_, group_, r, kDimC); })) {
        return r;
      }
    }
    if (t.w != 1 && !s_.keep_sram.empty()) return std::nullopt;
    if (auto r =
            Stage({maxs_.n, t.h, t.w, maxs_.c}, advice_ok, 4, {kDimH, kDimW},
                  {LayerGroup::ODD_SPLITTING_NUMBER_H, LayerGroup::ODD_SPLITTING_NUMBER_W, LayerGroup::OUT_OF_SRAM},
                  [&](const SplittingSearchRequest& r) { return SearchNCWH(settings_, group_, r); })) {
      return r;
    }
    return std::nullopt;
  }

  // One staged search from `min_sn`; with usable advice only for its class, as an advice probe.
  // A success returns; a failure is merged.
  std::optional<Result> Stage(const T4<uint32_t>& min_sn, bool advice_ok, int32_t advice_class,
                              const std::vector<uint32_t>& probed, const std::set<int32_t>& accepted,
                              const std::function<Result(const SplittingSearchRequest&)>& search) {
    SplittingSearchRequest request{s_, min_sn, maxs_, 0, compare_};
    Result r;
    if (!advice_ok) {
      r = search(request);
    } else if (advice_.split_class == advice_class) {
      r = AdviceProbe(request, advice_class, probed, accepted, search);
    } else {
      return std::nullopt;
    }
    Merge(a_, r);
    if (r.status_code == LayerGroup::SUCCESS) return Succeed(std::move(r), a_);
    return std::nullopt;
  }

  Result AdviceProbe(const SplittingSearchRequest& request, int32_t advice_class, const std::vector<uint32_t>& probed,
                     const std::set<int32_t>& accepted,
                     const std::function<Result(const SplittingSearchRequest&)>& search) {
    layer_group_choices_t probe = request.choices;
    probe.sn = request.min_sn;
    for (const uint32_t d : probed) probe.sn.dim(d) = advice_.sn.dim(d);
    Result r0 = group_.TryCompile(probe, false);
    Merge(a_, r0);
    if (r0.status_code == LayerGroup::SUCCESS || accepted.count(r0.status_code) == 0) return r0;
    SplittingSearchRequest narrowed = request;
    for (uint32_t d = 0; d < 4; ++d) {
      if (std::find(probed.begin(), probed.end(), d) == probed.end()) {
        narrowed.min_sn.dim(d) = narrowed.max_sn.dim(d) = probe.sn.dim(d);
        continue;
      }
      const uint32_t v = advice_.sn.dim(d);
      const bool widen = advice_class == 1 || advice_class == 2 || v > 1;
      const uint32_t delta = widen ? (v + 9) / 10 : 0;
      const uint32_t low = v > delta ? v - delta : 0;
      const uint64_t high = uint64_t{v} + delta;
      narrowed.min_sn.dim(d) = std::max(low, request.min_sn.dim(d));
      narrowed.max_sn.dim(d) = static_cast<uint32_t>(std::min<uint64_t>(high, request.max_sn.dim(d)));
    }
    narrowed.tolerance = 0;
    // A narrowed range left empty by the cut has nothing to search.
    if (!(narrowed.min_sn <= narrowed.max_sn)) return r0;
    return search(narrowed);
  }

  Result BroadcastStage(const T4<uint32_t>& t) {
    if ((group_.flags2_ & kLgFlag2BroadcastEligible) == 0 || s_.share_conv_fin == 0) {
      return Fail(LayerGroup::CANNOT_RUN, a_);
    }
    if (!KeepSelectorAgrees()) return Suppressed();
    s_.start_from_end_cycle = 1;
    s_.sn = {t.n, t.h, t.w, maxs_.c};
    Result r = group_.TryCompile(s_, true);
    if (r.status_code == LayerGroup::SUCCESS) return Succeed(std::move(r), a_);
    return Fail(LayerGroup::CANNOT_RUN, a_);
  }

  const SearchSettings& settings_;
  LayerGroup& group_;
  layer_group_choices_t s_;
  const TrialComparator& compare_;
  const MLTileAdvice& advice_;
  bool use_advice_;
  Met a_;
  T4<uint32_t> maxs_;
};

}  // namespace

LayerGroup::TryAllocationResult SearchSplittingNumbers(const SearchSettings& settings, LayerGroup& group,
                                                       const layer_group_choices_t& choices,
                                                       const TrialComparator& compare, const MLTileAdvice& advice,
                                                       bool use_advice) {
  return SplittingNumberSearch(settings, group, choices, compare, advice, use_advice).Run();
}

}  // namespace qxdk
