// Group allocation: the tensors of a trial cut into the ordered final groups that share slices,
// with the bloating that lets groups of different speeds share on the first generation.
#include "backend/sram/sram_group_allocation.h"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "backend/layer_group/layer_group.h"
#include "backend/sram/sram_requests.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

using Groups = std::vector<SramTensorList>;
using C = GroupCriterion;

// The W of resizer-fed tensors is never bloated; that of pyramid-fed tensors on the second
// generation only.
bool BloatsResizerInput(const MarchConfig&) { return false; }
bool BloatsPyramidInput(const MarchConfig& march) { return march.is_second_generation; }

// A failed lookup goes to the fatal check with its status before `info` is read, so the null start
// value is not used as a layout.
uint32_t LayoutPeCount(uint32_t layout) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return info->pe_count;
}

// The speed of a tensor: N of its extent, and the bytes per PE of the rows of H it advances per
// tile step. A tensor whose rows per step are unknown has none.
struct Speed {
  // False means that `n` and `hwc` carry no meaning; readers test it first, as a real speed can
  // also be zero.
  bool known = false;
  uint64_t n = 0;
  uint64_t hwc = 0;
};

// Multiplies the rows per tile step by the allocated W and C and shares the bytes out over the
// layout's PEs. With 2 rows, W 64, C 32, 8-bit elements and 4 PEs that is 2 * 64 * 32 = 4096
// bytes, so `hwc` is 1024. Both divisions must come out even.
Speed TensorSpeed(const Tensor* tensor, const TensorSramInfoMap& infos) {
  const TensorSramInfo& info = infos.at(tensor);
  int32_t rows = info.roi_h_speed;
  // Tensors that share a buffer must advance together, because the callers ask for the speed of
  // one of them and let it stand for the others.
  for (const Tensor* member : ToVectorOrSingle(info)) {
    if (infos.at(member).roi_h_speed != rows) QXDK_INTERNAL_ERROR();
  }
  // A group tensor counts as standing still: its speed is known, with `hwc` 0, even when its
  // `roi_h_speed` is -1. It can therefore share with equal speeds, while BloatAndMergeGroups
  // leaves it out for its zero speed.
  if (info.is_group_tensor) {
    rows = 0;
  } else if (rows == -1) {
    return {};
  }
  // The allocated extent is used, so a W that has been bloated also raises the speed computed here
  // afterwards.
  const T4<uint32_t>& dim = info.allocated_dim;
  const uint64_t bits =
      uint64_t{T4<uint32_t>::MakeUnsigned(1, rows, 1, 1).h} * dim.w * dim.c * tensor->GetElementBitSize();
  return {true, dim.n, DivExactly<uint64_t>(DivExactlyBy8(bits), LayoutPeCount(tensor->GetLayout()))};
}

// A tensor of a group being cut, with its request and its slice-group width looked up once.
struct Entry {
  const Tensor* tensor;
  // Points into the caller's map, so the map's element must outlive the entry. A W bloated through
  // the map is seen here without resolving the tensor again.
  const TensorSramInfo* info;
  uint32_t width;
};
using EntryGroup = std::vector<Entry>;
using EntryGroups = std::vector<EntryGroup>;

// Every tensor must have a request in `infos`. The order of `tensors` is kept, and the splits
// below rely on it for the order inside their groups.
EntryGroup Resolve(const SramTensorList& tensors, const TensorSramInfoMap& infos, const MarchConfig& march) {
  EntryGroup entries;
  entries.reserve(tensors.size());
  for (const Tensor* t : tensors) entries.push_back({t, &infos.at(t), TensorBlockUnits(*t, march)});
  return entries;
}

// An empty group comes out as an empty list and is not dropped, so callers see the same number of
// groups in the same order.
Groups TensorsOf(EntryGroups&& groups) {
  Groups result;
  result.reserve(groups.size());
  for (const EntryGroup& g : groups) {
    SramTensorList& tensors = result.emplace_back();
    tensors.reserve(g.size());
    for (const Entry& e : g) tensors.push_back(e.tensor);
  }
  return result;
}

void Append(EntryGroups& to, EntryGroups&& from) {
  for (EntryGroup& g : from) to.push_back(std::move(g));
}

// The entries of `group` for which `in_first` holds, then the others; each part only when not
// empty.
template <typename Predicate>
EntryGroups SplitInTwo(const EntryGroup& group, Predicate in_first) {
  EntryGroup first, rest;
  // One pass that appends to either part, so both parts keep the input order.
  for (const Entry& e : group) (in_first(*e.info) ? first : rest).push_back(e);
  EntryGroups result;
  if (!first.empty()) result.push_back(std::move(first));
  if (!rest.empty()) result.push_back(std::move(rest));
  return result;
}

// Every entry for which `alone` holds in a group of its own, then the others as one group (also
// when empty if `keep_empty_rest`).
template <typename Predicate>
EntryGroups SplitOff(const EntryGroup& group, Predicate alone, bool keep_empty_rest) {
  EntryGroups result;
  EntryGroup rest;
  for (const Entry& e : group) {
    if (alone(*e.info)) {
      result.push_back({e});
    } else {
      rest.push_back(e);
    }
  }
  // The kept empty rest is for BY_RESERVED_SLICES. In SramAllocator::AllocateGroups the next
  // criterion is BY_CONTAINED, whose SplitInTwo makes nothing of an empty group, so it does not
  // reach the final groups.
  if (keep_empty_rest || !rest.empty()) result.push_back(std::move(rest));
  return result;
}

// The placeholder of one kind alone, then the others; a group holds at most one placeholder of
// each kind.
EntryGroups SplitOffPlaceholder(const EntryGroup& group, bool TensorSramInfo::*flag) {
  // Lives for one call, so the check for a second placeholder covers one group and not the whole
  // trial.
  bool seen = false;
  return SplitOff(
      group,
      [&seen, flag](const TensorSramInfo& info) {
        if (!(info.*flag)) return false;
        if (seen) QXDK_INTERNAL_ERROR();
        seen = true;
        return true;
      },
      false);
}

// First fit: the lowest group that holds none of the entry's conflicts, found through the group
// each earlier entry went to.
EntryGroups SplitByNonConflict(const EntryGroup& group) {
  // With a and b in conflict and c in conflict with a only, a opens group 0, b finds it blocked
  // and opens group 1, and c joins b in group 1. The result depends on the input order and need
  // not be the smallest number of groups.
  EntryGroups result;
  std::unordered_map<const Tensor*, size_t> group_of;
  group_of.reserve(group.size());
  std::vector<bool> blocked;
  for (const Entry& e : group) {
    blocked.assign(result.size(), false);
    // Only the later tensor's own list is consulted, so a conflict has to be listed by whichever
    // of the two comes second. Conflicts with tensors outside this group are not found and do not
    // matter.
    for (const Tensor* conflict : e.info->conflicts) {
      if (const auto it = group_of.find(conflict); it != group_of.end()) blocked[it->second] = true;
    }
    // When every group is blocked, or none exists yet, the search ends at `result.size()`, which
    // is the index of the group opened next.
    const size_t g = static_cast<size_t>(std::find(blocked.begin(), blocked.end(), false) - blocked.begin());
    if (g == result.size()) result.emplace_back();
    result[g].push_back(e);
    group_of.emplace(e.tensor, g);
  }
  return result;
}

EntryGroups SplitBySpeed(const EntryGroup& group, const TensorSramInfoMap& infos) {
  EntryGroups result;
  // Ordered by N and then by `hwc`, which gives the ascending order of the groups. Speeds (1,
  // 512), unknown and (1, 256) come out as the unknown one, then 256, then 512.
  std::map<std::pair<uint64_t, uint64_t>, EntryGroup> by_speed;
  for (const Entry& e : group) {
    const Speed speed = TensorSpeed(e.tensor, infos);
    if (!speed.known) {
      result.push_back({e});
    } else {
      by_speed[{speed.n, speed.hwc}].push_back(e);
    }
  }
  for (auto& [speed, entries] : by_speed) result.push_back(std::move(entries));
  return result;
}

EntryGroups SplitByWidth(const EntryGroup& group) {
  // The reversed comparison puts the widest group first.
  std::map<uint32_t, EntryGroup, std::greater<>> by_width;
  for (const Entry& e : group) by_width[e.width].push_back(e);
  EntryGroups result;
  for (auto& [width, entries] : by_width) result.push_back(std::move(entries));
  return result;
}

EntryGroups SplitEntries(const EntryGroup& group, GroupCriterion criterion, const TensorSramInfoMap& infos) {
  switch (criterion) {
    case C::SPLIT_ALL: {
      EntryGroups result;
      for (const Entry& e : group) result.push_back({e});
      return result;
    }
    case C::BY_FEATURE_KIND: {
      // Both slots exist from the start, so either can stay empty. BY_NON_CONFLICT, which follows
      // this criterion in AllocateGroups, makes no group of an empty one.
      EntryGroups result(2);
      for (const Entry& e : group) result[e.tensor->IsFeature() ? 0 : 1].push_back(e);
      return result;
    }
    case C::BY_GROUP_WIDTH:
      return SplitByWidth(group);
    case C::BY_NON_CONFLICT:
      return SplitByNonConflict(group);
    case C::BY_SPEED:
      return SplitBySpeed(group, infos);
    case C::BY_RESERVED_SLICES:
      // Placement reports an internal error when a tensor with reserved slices shares its group,
      // so such tensors are separated here.
      return SplitOff(
          group, [](const TensorSramInfo& i) { return i.reserved_slice_count != 0; }, true);
    case C::BY_CONTAINED:
      return SplitInTwo(group, [](const TensorSramInfo& i) {
        // Only an output of the group can stay in SRAM after it.
        if (i.is_contained && !i.is_group_output) QXDK_INTERNAL_ERROR();
        return i.is_contained;
      });
    case C::BY_GROUP_INPUT:
      return SplitInTwo(group, [](const TensorSramInfo& i) { return i.is_group_input; });
    case C::BY_GROUP_OUTPUT:
      return SplitInTwo(group, [](const TensorSramInfo& i) { return i.is_group_output; });
    case C::BY_PING_PONG:
      // Placement also demands one ping-pong setting for a whole group, and a double-buffered
      // tensor left with single-buffered ones would break that.
      return SplitOff(
          group, [](const TensorSramInfo& i) { return i.ping_pong; }, false);
    case C::BY_LOAD_BUFFER:
      return SplitOffPlaceholder(group, &TensorSramInfo::is_load_buffer);
    case C::BY_STORE_BUFFER:
      return SplitOffPlaceholder(group, &TensorSramInfo::is_store_buffer);
    case C::BY_SHARED_CONV_OUTPUT:
      return SplitOff(
          group, [](const TensorSramInfo& i) { return i.is_shared_conv_output; }, false);
  }
  QXDK_UNREACHABLE("invalid group criterion");
}

EntryGroups SplitEntriesByCriteria(EntryGroup entries, const std::vector<GroupCriterion>& criteria,
                                   const TensorSramInfoMap& infos) {
  EntryGroups groups;
  groups.push_back(std::move(entries));
  // Each criterion cuts the groups the previous one left, in place, so earlier criteria decide the
  // outer order. For a, b, c, d with inputs a and c and double-buffered d, BY_GROUP_INPUT gives
  // {a, c}, {b, d} and BY_PING_PONG then gives {a, c}, {d}, {b}.
  for (const GroupCriterion criterion : criteria) {
    EntryGroups next;
    for (const EntryGroup& group : groups) Append(next, SplitEntries(group, criterion, infos));
    groups = std::move(next);
  }
  return groups;
}

// With `shared3` the groups are reordered: the kept tensors' groups first, then the store and the
// load placeholders, the inputs, the double-buffered tensors and the rest, each pass from the
// widest group down, later groups first among equal widths.
EntryGroups ReorderByRole(EntryGroups groups) {
  // Equal keys stay in insertion order, so the reverse walk meets later groups first. Widths 4, 8,
  // 8 for groups 0, 1, 2 are visited as 2, 1, 0; an empty group has width 0 and is visited after
  // the others.
  std::multimap<uint32_t, size_t> by_width;
  for (size_t i = 0; i < groups.size(); ++i) {
    uint32_t width = 0;
    for (const Entry& e : groups[i]) width = std::max(width, e.width);
    by_width.emplace(width, i);
  }
  constexpr size_t kPasses = 6;
  const auto in_pass = [](size_t pass, const TensorSramInfo& i) {
    switch (pass) {
      case 0:
        return i.is_contained;
      case 1:
        return i.is_store_buffer;
      case 2:
        return i.is_load_buffer;
      case 3:
        return i.is_group_input;
      case 4:
        return i.ping_pong;
      default:
        return true;
    }
  };
  EntryGroups result;
  result.reserve(groups.size());
  std::vector<bool> taken(groups.size(), false);
  for (size_t pass = 0; pass < kPasses; ++pass) {
    for (auto it = by_width.rbegin(); it != by_width.rend(); ++it) {
      const size_t i = it->second;
      if (taken[i]) continue;
      // The first entry speaks for its group, because the callers have already cut by each of
      // these roles. Dropping one of those criteria there would make this test depend on the entry
      // order. The last pass takes whatever is left, empty groups included.
      if (pass + 1 < kPasses && (groups[i].empty() || !in_pass(pass, *groups[i].front().info))) continue;
      // Marked before the move, so that no later pass looks into a moved-from group.
      taken[i] = true;
      result.push_back(std::move(groups[i]));
    }
  }
  if (result.size() != groups.size() || std::find(taken.begin(), taken.end(), false) != taken.end()) {
    QXDK_INTERNAL_ERROR();
  }
  return result;
}

void Append(Groups& to, Groups&& from) {
  for (SramTensorList& g : from) to.push_back(std::move(g));
}

}  // namespace

Groups SplitGroupByCriterion(const SramTensorList& group, const TensorSramInfoMap& infos, GroupCriterion criterion,
                             const MarchConfig& march) {
  return TensorsOf(SplitEntries(Resolve(group, infos, march), criterion, infos));
}

Groups SplitByCriteria(const SramTensorList& tensors, const TensorSramInfoMap& infos,
                       const std::vector<GroupCriterion>& criteria, const MarchConfig& march) {
  return TensorsOf(SplitEntriesByCriteria(Resolve(tensors, infos, march), criteria, infos));
}

Groups GroupByNonConflict(const SramTensorList& tensors, const TensorSramInfoMap& infos) {
  EntryGroup entries;
  entries.reserve(tensors.size());
  // The width is left at 0 because the non-conflict split does not read it, which is why this
  // function needs no march.
  for (const Tensor* t : tensors) entries.push_back({t, &infos.at(t), 0});
  return TensorsOf(SplitByNonConflict(entries));
}

bool CanBloat(const MarchConfig& march, const SramTensorList& group, const TensorSramInfoMap& infos) {
  const bool resizer = BloatsResizerInput(march);
  const bool pyramid = BloatsPyramidInput(march);
  if (resizer && pyramid) return true;
  for (const Tensor* tensor : group) {
    // What feeds the tensor is checked before its buffer sharers, and one tensor that may not be
    // bloated rules out the whole group.
    const int32_t source = tensor->attributes->input_source;
    if (source == kInputFromResizer && !resizer) return false;
    if (source == kInputFromPyramid && !pyramid) return false;
  }
  // A tensor alone counts as its own buffer group: bloating one that must keep its size would
  // fail the merge below instead of leaving the groups apart.
  for (const Tensor* tensor : group) {
    for (const Tensor* member : ToVectorOrSingle(infos.at(tensor))) {
      const auto it = infos.find(member);
      if (it == infos.end()) QXDK_INTERNAL_ERROR("inplace tensors without tensor info?");
      if (it->second.keeps_size) return false;
    }
  }
  return true;
}

// Cuts each group by speed and walks the speed groups in ascending order, growing one merged group
// as long as joining the next saves slices. The walk is greedy: a candidate is compared only with
// the group built just before it. Changes to W go straight into `infos`, so later comparisons see
// them.
Groups BloatAndMergeGroups(const SramAllocator& allocator, const Groups& groups, TensorSramInfoMap& infos, bool) {
  const MarchConfig& march = *allocator.march_config;
  Groups result;
  for (const SramTensorList& group : groups) {
    // Reads the first tensor, so the groups passed in must not be empty; the non-conflict split
    // that feeds this function makes no empty ones. One kind per group is also assumed, as only
    // the first tensor is asked.
    if (group.size() == 1 || !group.front()->IsFeature()) {
      result.push_back(group);
      continue;
    }
    // The speed of every tensor, kept up to date as merged tensors take a common speed.
    std::map<const Tensor*, uint64_t, TensorIdGreater> hwc;
    Groups candidates;
    for (SramTensorList& speed_group : TensorsOf(SplitBySpeed(Resolve(group, infos, march), infos))) {
      const Speed speed = TensorSpeed(speed_group.front(), infos);
      for (const Tensor* tensor : speed_group) hwc[tensor] = TensorSpeed(tensor, infos).hwc;
      // A zero speed would make the divisions by `hwc` below impossible, and an unknown one has
      // nothing to match. These groups go out unmerged, ahead of the merged ones.
      if (speed.known && speed.n == 1 && speed.hwc != 0) {
        candidates.push_back(std::move(speed_group));
      } else {
        result.push_back(std::move(speed_group));
      }
    }
    if (candidates.size() < 2) {
      Append(result, std::move(candidates));
      continue;
    }

    // W counted in units of the tensor's minimum alignment, the smallest amount by which it may
    // grow: W 64 with an alignment of 16 is 4 steps.
    const auto width_steps = [&](const Tensor* x) {
      const uint32_t w = infos.at(x).allocated_dim.w;
      return DivExactly<uint64_t>(w, x->GetMinAlignment().w);
    };
    // The speed that every tensor here can reach with W still a whole number of steps is a
    // multiple of this value. A speed of 4096 over 4 steps is 1024 per step; together with a
    // tensor of 1536 per step the common step is 3072.
    const auto lcm_of_steps = [&](const SramTensorList& tensors) {
      uint64_t l = 1;
      for (const Tensor* x : tensors) l = std::lcm(l, DivExactly<uint64_t>(hwc.at(x), width_steps(x)));
      return l;
    };
    const auto bloated_w = [&](const Tensor* x, uint64_t speed) {
      // Scales W by the same factor as the speed: W 64 at speed 4096 becomes 80 at speed 5120. The
      // division is exact because `speed` is a multiple of the tensor's bytes per step.
      const uint64_t w = uint64_t{infos.at(x).allocated_dim.w} * speed / hwc.at(x);
      return CheckedCast<uint32_t, uint64_t>(w);
    };
    // Row blocks of `tensors`, each followed by the next one as its neighbour and the last by
    // `after`; the gaps only when `gaps` is set; with a non-zero `speed`, at the bloated W.
    const auto row_blocks = [&](const SramTensorList& tensors, const Tensor* after, bool gaps, uint64_t speed) {
      uint64_t sum = 0;
      for (size_t i = 0; i < tensors.size(); ++i) {
        const Tensor* next = i + 1 < tensors.size() ? tensors[i + 1] : after;
        RowBlockNeed need;
        if (speed == 0) {
          need = allocator.ComputeTensorRowBlocks(tensors[i], infos, next);
        } else {
          T4<uint32_t> dim = infos.at(tensors[i]).allocated_dim;
          dim.w = bloated_w(tensors[i], speed);
          need = allocator.ComputeRowBlocksForDim(tensors[i], infos, dim, next);
        }
        sum += need.need + (gaps ? need.gap : 0);
      }
      return sum;
    };
    // Rounds up to whole slices of 64 row blocks, so 65 blocks count as 2.
    const auto slices = [](uint64_t blocks) { return (blocks + 63) / 64; };

    SramTensorList merged = candidates.front();
    for (size_t c = 1; c < candidates.size(); ++c) {
      const SramTensorList& next = candidates[c];
      // Closes the group built so far and begins again with the current candidate, which the
      // following candidates can still join.
      const auto start_over = [&]() {
        result.push_back(merged);
        merged = next;
      };
      if (!CanBloat(march, merged, infos)) {
        start_over();
        continue;
      }
      const uint64_t hwc_next = hwc.at(next.front());
      const uint64_t step_merged = lcm_of_steps(merged);
      uint64_t speed = hwc_next;
      bool bloat_next = false;
      // When the next speed is already a multiple of the merged step, only the merged tensors
      // grow: a step of 1024 reaches 5120 exactly. Otherwise both sides have to grow to a common
      // speed.
      if (hwc_next % step_merged != 0) {
        if (!CanBloat(march, next, infos)) {
          start_over();
          continue;
        }
        // The smallest hwc_next + k * step_next (k >= 1) that is a multiple of step_merged. As
        // hwc_next is a multiple of step_next, k follows from the period of step_next modulo
        // step_merged.
        const uint64_t step_next = lcm_of_steps(next);
        // With steps of 1024 merged and 768 next and a next speed of 2304, the period is 1024 /
        // 256 = 4 and m is 3, so the speed becomes (3 + 4 - 3) * 768 = 3072, which is 3 * 1024.
        const uint64_t period = step_merged / std::gcd(step_next, step_merged);
        // Holds because the tensors of `next` have one speed and each step divides it, so their
        // least common multiple divides it too.
        if (hwc_next % step_next != 0) QXDK_INTERNAL_ERROR();
        const uint64_t m = hwc_next / step_next;
        speed = (m + period - m % period) * step_next;
        bloat_next = true;
      }
      if (speed == 0) QXDK_INTERNAL_ERROR();

      // Apart, each side is rounded to slices on its own; together, the sum is rounded once, and
      // that is where the saving comes from. Needs of 70 and 50 blocks take 2 + 1 slices apart,
      // but 75 + 50 after bloating take 2.
      const uint64_t apart =
          slices(row_blocks(merged, next.front(), true, 0)) + slices(row_blocks(next, nullptr, next.size() >= 2, 0));
      uint64_t together = row_blocks(merged, next.front(), true, speed);
      // The speed is passed even when `next` is not bloated: it then equals the speed of `next`,
      // and the W comes out unchanged.
      together += row_blocks(next, nullptr, true, speed);
      // A tie keeps the groups apart, since bloating must gain at least one slice.
      if (apart <= slices(together)) {
        start_over();
        continue;
      }

      SramTensorList to_bloat = merged;
      if (bloat_next) to_bloat.insert(to_bloat.end(), next.begin(), next.end());
      for (const Tensor* x : to_bloat) {
        const uint32_t new_w = bloated_w(x, speed);
        // Must change together with W: the bytes per step are derived from both, and a stale speed
        // would falsify the next candidate's common step.
        hwc[x] = speed;
        // All tensors of the buffer take the new W, because ComputeTensorRowBlocks reports
        // in-place tensors with different allocated extents as an internal error.
        for (const Tensor* y : ToVectorOrSingle(infos.at(x))) {
          TensorSramInfo& info = infos.at(y);
          if (info.keeps_size) QXDK_INTERNAL_ERROR("bloated tensor should not have same size with others.");
          if (new_w < info.allocated_dim.w) QXDK_INTERNAL_ERROR();
          // Adds up over several merges: growing from 64 to 80 and then to 96 leaves a bloat size
          // of 32.
          info.w_bloat_size += static_cast<int32_t>(new_w - info.allocated_dim.w);
          info.allocated_dim.w = new_w;
        }
      }
      merged.insert(merged.end(), next.begin(), next.end());
    }
    result.push_back(std::move(merged));
  }
  return result;
}

Groups SramAllocator::AllocateGroups(const LayerGroup&, const layer_group_choices_t& choices,
                                     const SramTensorList& tensors, TensorSramInfoMap& infos, bool verbose) const {
  const MarchConfig& march = *march_config;
  // These cuts come first and are not undone by the sharing rules below, so tensors of different
  // roles never meet in one group. The same roles are what ReorderByRole tests later.
  std::vector<C> criteria = {C::BY_RESERVED_SLICES, C::BY_CONTAINED,   C::BY_STORE_BUFFER,
                             C::BY_LOAD_BUFFER,     C::BY_GROUP_INPUT, C::BY_PING_PONG};
  if (choices.shared == 0) {
    // Without sharing every tensor ends up alone; the cut by width before it only fixes the order,
    // widest first within each role.
    criteria.insert(criteria.end(), {C::BY_GROUP_WIDTH, C::SPLIT_ALL});
    return TensorsOf(SplitEntriesByCriteria(Resolve(tensors, infos, march), criteria, infos));
  }
  EntryGroups result;
  for (EntryGroup& group : SplitEntriesByCriteria(Resolve(tensors, infos, march), criteria, infos)) {
    // With shared3, tensors that stay put or never move share whatever their widths.
    EntryGroup still, moving;
    for (const Entry& e : group) {
      const bool is_still = choices.shared3 != 0 && (e.info->roi_h_speed == 0 || e.info->is_group_tensor);
      (is_still ? still : moving).push_back(e);
    }
    if (!still.empty()) Append(result, SplitByNonConflict(still));
    if (moving.empty()) continue;
    if (choices.shared2 != 0) {
      // Bloating rejoins only what it split out of one of these groups, so a merged group still
      // has one width, one kind and no conflict inside it.
      const Groups merged = BloatAndMergeGroups(
          *this,
          TensorsOf(SplitEntriesByCriteria(std::move(moving),
                                           {C::BY_GROUP_WIDTH, C::BY_FEATURE_KIND, C::BY_NON_CONFLICT}, infos)),
          infos, verbose);
      // The lists come back as plain tensors and are resolved again for the reordering below.
      for (const SramTensorList& g : merged) result.push_back(Resolve(g, infos, march));
    } else {
      // Without bloating only tensors of equal speed share, and a tensor whose speed is unknown
      // stays alone.
      Append(result,
             SplitEntriesByCriteria(std::move(moving), {C::BY_GROUP_WIDTH, C::BY_SPEED, C::BY_NON_CONFLICT}, infos));
    }
  }
  if (choices.shared3 != 0) result = ReorderByRole(std::move(result));
  return TensorsOf(std::move(result));
}

Groups V31SramAllocator::AllocateGroups(const LayerGroup&, const layer_group_choices_t& choices,
                                        const SramTensorList& tensors, TensorSramInfoMap& infos, bool) const {
  const MarchConfig& march = *march_config;
  // Covers every request in the map, not just those of `tensors`. Speeds of 0 and -1 pass.
  for (const auto& [tensor, info] : infos) {
    if (info.roi_h_speed > 0) QXDK_INTERNAL_ERROR("roi h speed must be not greater than 0 on TNX25");
    if (info.reserved_slice_count != 0) QXDK_INTERNAL_ERROR("roi h speed must be 0 on TNX25");
  }
  std::vector<C> criteria = {C::BY_CONTAINED, C::BY_STORE_BUFFER, C::BY_LOAD_BUFFER, C::BY_GROUP_INPUT,
                             C::BY_PING_PONG};
  std::vector<C> by_width = {C::BY_GROUP_WIDTH, C::BY_NON_CONFLICT};
  std::vector<C> any_width = {C::BY_NON_CONFLICT};
  // Applied last, so that each such output leaves its sharing group and is alone. The placement
  // takes the route for shared convolutions only for a group of one tensor.
  if (choices.share_conv_fin != 0) {
    by_width.push_back(C::BY_SHARED_CONV_OUTPUT);
    any_width.push_back(C::BY_SHARED_CONV_OUTPUT);
  }
  EntryGroups result;
  if (choices.shared == 0) {
    criteria.insert(criteria.end(), {C::BY_GROUP_WIDTH, C::SPLIT_ALL});
    result = SplitEntriesByCriteria(Resolve(tensors, infos, march), criteria, infos);
  } else {
    for (EntryGroup& group : SplitEntriesByCriteria(Resolve(tensors, infos, march), criteria, infos)) {
      Append(result, SplitEntriesByCriteria(std::move(group), choices.shared3 != 0 ? any_width : by_width, infos));
    }
  }
  if (choices.shared3 != 0) result = ReorderByRole(std::move(result));
  return TensorsOf(std::move(result));
}

}  // namespace qxdk
