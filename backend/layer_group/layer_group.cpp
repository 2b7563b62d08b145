// Making and destroying layer groups, their small operations, the operations that later stages
// of the back end fill, the candidate order by goal and the merging of tile ranges.
#include "backend/layer_group/layer_group.h"

#include <algorithm>

#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "backend/layer_group/layer_group_trial.h"
#include "backend/layer_group/layer_group_trial_answers.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/layer_group_predicates.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {

// Equal ids compare as equivalent, so a map ordered by this, such as must_in_place_index_, holds
// one entry per id. The walk order follows ids rather than addresses and so stays the same from
// run to run. Neither pointer may be null.
bool InstIdGreater::operator()(const Inst* lhs, const Inst* rhs) const { return lhs->id > rhs->id; }

// ---- Construction ----

LayerGroup::LayerGroup(const MarchConfig* march_config, void* search_context,
                       std::shared_ptr<SramAllocator> begin_allocation, std::shared_ptr<LayerGroupRunInfo> run_info,
                       const Tensor* kept_input, const std::vector<std::shared_ptr<Inst>>& all_insts,
                       uint32_t first_index, uint32_t last_index, std::string name, bool even_position,
                       int32_t core_count, LgTensorSet fake_compression_tensors)
    : march_config_(march_config),
      search_context_(search_context),
      begin_allocation_(std::move(begin_allocation)),
      run_info_(std::move(run_info)),
      kept_input_(kept_input),
      insts_(all_insts.begin() + first_index, all_insts.begin() + last_index + 1),
      first_index_(first_index),
      last_index_(last_index),
      name_(std::move(name)),
      even_position_(even_position),
      core_count_(core_count),
      fake_compression_tensors_(std::move(fake_compression_tensors)) {}

// Members are destroyed in reverse order of declaration, which would take result_ and the tensor
// sets before owned_object_. Resetting it here destroys it while all the other members are still
// alive.
LayerGroup::~LayerGroup() { owned_object_.reset(); }

Q7LayerGroup::Q7LayerGroup(const MarchConfig* march_config, void* search_context,
                           std::shared_ptr<SramAllocator> begin_allocation, std::shared_ptr<LayerGroupRunInfo> run_info,
                           const Tensor* kept_input, const std::vector<std::shared_ptr<Inst>>& all_insts,
                           uint32_t first_index, uint32_t last_index, std::string name, bool even_position,
                           int32_t core_count, LgTensorSet fake_compression_tensors)
    : LayerGroup(march_config, search_context, std::move(begin_allocation), std::move(run_info), kept_input, all_insts,
                 first_index, last_index, std::move(name), even_position, core_count,
                 std::move(fake_compression_tensors)) {
  if (!IsFirstGenerationMarch(march_config_->march)) QXDK_INTERNAL_ERROR();
  // Preparation runs here and not in the LayerGroup constructor, because a virtual call made there
  // would not reach this class. The base has already copied its slice of all_insts, but Prepare
  // gets the full list, as the flags also depend on instructions before the group.
  Q7LayerGroup::Prepare(all_insts);
}

V31LayerGroup::V31LayerGroup(const MarchConfig* march_config, void* search_context,
                             std::shared_ptr<SramAllocator> begin_allocation,
                             std::shared_ptr<LayerGroupRunInfo> run_info, const Tensor* kept_input,
                             const std::vector<std::shared_ptr<Inst>>& all_insts, uint32_t first_index,
                             uint32_t last_index, std::string name, bool even_position, int32_t core_count,
                             LgTensorSet fake_compression_tensors)
    : LayerGroup(march_config, search_context, std::move(begin_allocation), std::move(run_info), kept_input, all_insts,
                 first_index, last_index, std::move(name), even_position, core_count,
                 std::move(fake_compression_tensors)) {
  if (!march_config_->IsV31Family()) QXDK_INTERNAL_ERROR();
  V31LayerGroup::Prepare(all_insts);
}

// The two indices are copied into the group as a closed range: first_index 3 and last_index 5 give
// the three instructions 3, 4 and 5. last_index must therefore be below all_insts.size(). The
// group comes back fully prepared, since the constructor of either class calls its own Prepare.
std::shared_ptr<LayerGroup> MakeLayerGroup(const MarchConfig* march_config, void* search_context,
                                           std::shared_ptr<SramAllocator> begin_allocation,
                                           std::shared_ptr<LayerGroupRunInfo> run_info, const Tensor* kept_input,
                                           const std::vector<std::shared_ptr<Inst>>& all_insts, uint32_t first_index,
                                           uint32_t last_index, std::string name, bool even_position,
                                           int32_t core_count, LgTensorSet fake_compression_tensors) {
  const uint32_t code = march_config->march;
  if (IsFirstGenerationMarch(code)) {
    return std::make_shared<Q7LayerGroup>(
        march_config, search_context, std::move(begin_allocation), std::move(run_info), kept_input, all_insts,
        first_index, last_index, std::move(name), even_position, core_count, std::move(fake_compression_tensors));
  }
  if (march_config->IsV31Family()) {
    return std::make_shared<V31LayerGroup>(
        march_config, search_context, std::move(begin_allocation), std::move(run_info), kept_input, all_insts,
        first_index, last_index, std::move(name), even_position, core_count, std::move(fake_compression_tensors));
  }
  QXDK_UNREACHABLE("invalid march");
}

// ---- Small operations ----

LayerGroup::TryAllocationResult& LayerGroup::SetResult(TryAllocationResult&& result) {
  const T4<uint32_t>& sn = result_.choices.sn;
  // A default result has all four splitting numbers at 0, so a non-zero one shows that a result is
  // already stored. The check must come before the move, which overwrites them.
  if (sn.n != 0 || sn.h != 0 || sn.w != 0 || sn.c != 0) QXDK_INTERNAL_ERROR("can only set once");
  result_ = std::move(result);
  ForgetTrialAnswers();
  MakeSramStateAfter(result_);
  // The reference is to the group's own member, so it is valid only as long as the group.
  return result_;
}

void LayerGroup::ForgetTrialAnswers() { trial_answers_.reset(); }

void LayerGroup::MakeSramStateAfter(TryAllocationResult& result) {
  // A failed trial hands nothing on, and an existing snapshot is kept, so a second call changes
  // nothing. Releasing on a clone leaves result.allocator as the trial left it.
  if (result.status_code != SUCCESS || result.allocator_snapshot != nullptr || result.allocator == nullptr) return;
  result.allocator_snapshot = result.allocator->Clone();
  result.allocator_snapshot->MarkHeldSlices();
  result.allocator_snapshot->ReleaseTensors(result.released_after);
}

bool LayerGroup::ContainsTensor(const Tensor* tensor) const {
  const int32_t kind = tensor->GetTensorType();
  // A tensor of another kind is an internal error rather than a false answer, so callers must
  // filter by kind first.
  if (kind != kTensorFeature && kind != kTensorLiteralFeature && kind != kTensorSramBuffer) QXDK_INTERNAL_ERROR();
  return contained_tensors_.count(tensor) != 0;
}

uint32_t LayerGroup::NextOptionBit(const uint32_t* mask, uint8_t* counter) {
  const uint8_t bit = *counter;
  // Shifting a 32-bit value by 32 or more is undefined, hence the limit. The counter advances
  // whether or not the bit is set, so the order of calls decides which option gets which bit. With
  // *mask 10 (binary 1010) and *counter 1, the call returns 2, not 1, and the next returns 0.
  if (bit >= 32) QXDK_INTERNAL_ERROR("Can decode up to 32 option values");
  *counter = static_cast<uint8_t>(bit + 1);
  return *mask & (uint32_t{1} << bit);
}

// Q7LayerGroup does not override this, so the first generation keeps its stored result.
std::optional<LayerGroup::TryAllocationResult> LayerGroup::BundledWhereFaster(const TryAllocationResult&) {
  return std::nullopt;
}

std::optional<uint64_t> LayerGroup::WriteBacksEnd(const layer_group_choices_t&) { return std::nullopt; }

bool LayerGroup::IsSplittable() const {
  // These bits come from ComputeFlags, so the answer means something only after Prepare.
  if ((flags_ & (kLgFlagGlobalPooling | kLgFlagDetectionPostProcess)) != 0) return false;
  return (flags_ & kLgFlagNotSplittable) == 0;
}

// With flags_ 0x20 alone, the detection post-process bit, this gives true where the base gives
// false. With 0x30, which adds global pooling, both give false.
bool V31LayerGroup::IsSplittable() const { return (flags_ & (kLgFlagGlobalPooling | kLgFlagNotSplittable)) == 0; }

void LayerGroup::TransformBeforeCodegen(const std::shared_ptr<Inst>&, const TryAllocationResult*, const T4<uint32_t>&,
                                        const T4<uint32_t>&, const T4<uint32_t>&) {}

// ---- The first generation has no sliding window ----

std::shared_ptr<Tensor> Q7LayerGroup::PrepareSlidingWindow(const TryAllocationResult&, const Tensor*, const Roi&,
                                                           const std::string&, TileTensorMap&, bool, const Tensor*) {
  // The base declares this pure virtual, so a body is needed for Q7LayerGroup to be constructible
  // at all.
  QXDK_UNREACHABLE("Velna and Velna2 not support sliding window CodeGen.");
}

std::shared_ptr<Tensor> Q7LayerGroup::NextSlidingWindowTile(const TryAllocationResult&, const Tensor*, const Roi&,
                                                            const std::string&, TileTensorMap&, bool) {
  QXDK_UNREACHABLE("Velna and Velna2 not support sliding window CodeGen.");
}

// ---- The search's candidate order ----

bool CompareCandidatesByGoal::operator()(LayerGroup::TryAllocationResult& a, LayerGroup::TryAllocationResult& b) const {
  if (options.goal == 3) {
    const auto volume = [](const T4<uint32_t>& t) { return static_cast<uint64_t>(t.n) * t.h * t.w * t.c; };
    // The product of the splitting numbers is the tile count, so fewer tiles win: 1x4x1x2 (8)
    // loses to 1x2x2x1 (4), and equal counts give true. This goal returns before any scheduling
    // and leaves both candidates untouched.
    return volume(b.choices.sn) >= volume(a.choices.sn);
  }
  const bool for_cycles = options.goal == 0 || options.goal == 2;
  const bool fast = options.opt_level <= 2;
  const auto cores = [&](const LayerGroup::TryAllocationResult& c) {
    // With pe_count 4 and core_num 2 a splittable group is scheduled on 2 cores, and any other
    // group on 1.
    return static_cast<int32_t>(group.IsSplittable() ? std::min(c.pe_count, options.core_num) : 1);
  };
  const auto schedule = [&](LayerGroup::TryAllocationResult& c) {
    group.ScheduleInstructions(c, for_cycles, cores(c), fast, options.inst_sched != 0);
  };
  // Under the cycle goal a candidate whose code needs more cycles than the other one took, however
  // it is scheduled, loses whatever its DDR bytes: its scheduling, the dearest part of a
  // comparison, is left out. The one scheduled first is the shorter list (or the one already
  // scheduled). A trial log reads both figures, so both are scheduled there.
  if (options.goal == 0 && options.inst_sched != 0 && !second_generation && ScopedTrialTextLog::Current() == nullptr &&
      !(a.scheduled && b.scheduled)) {
    // If neither is scheduled and the lists hold 120 and 80 instructions, b goes first; equal
    // lengths favour a.
    const bool a_first = a.scheduled || (!b.scheduled && a.trial_code.size() <= b.trial_code.size());
    LayerGroup::TryAllocationResult& known = a_first ? a : b;
    LayerGroup::TryAllocationResult& other = a_first ? b : a;
    schedule(known);
    // Returning a_first names the known candidate as winner: if it is a at 1000 cycles and the
    // bound for b is 1001, the answer is true. An equal bound settles nothing, as the other may
    // still tie. A bound of 0, given when there is no trial code, leads to full scheduling. After
    // this return the other candidate stays unscheduled, so callers must not rely on its figures.
    if (group.CyclesLowerBound(other, cores(other), fast, known.cycles) > known.cycles) return a_first;
    schedule(other);
  } else {
    schedule(a);
    schedule(b);
  }
  // V31LayerGroup::ScheduleInstructions is empty, so the schedule calls above change nothing for
  // such a group, and the figures must already be in run_info_after.
  if (second_generation) {
    return IsBetterByGoal(options.goal, options.balance, a.run_info_after.cycles, b.run_info_after.cycles,
                          a.run_info_after.ddr_bytes, b.run_info_after.ddr_bytes, 0, 0);
  }
  // These fields start at kUnset, the largest uint64_t, and a sum of them would wrap around. It is
  // meaningful only once scheduling has filled them in.
  const auto bytes = [](const LayerGroup::TryAllocationResult& c) {
    return c.load_feature_ddr_bytes + c.load_other_ddr_bytes + c.store_ddr_bytes;
  };
  return IsBetterByGoal(options.goal, options.balance, a.cycles, b.cycles, bytes(a), bytes(b), 0, 0);
}

// ---- Tile ranges ----

namespace {

void MergeBounds(const T4<uint32_t>& source_lower, const T4<uint32_t>& source_upper, T4<uint32_t>& lower,
                 T4<uint32_t>& upper) {
  // This intersects the ranges per axis: 2 to 8 with 4 to 12 becomes 4 to 8. Disjoint ranges are
  // not reported: 1 to 3 with 5 to 9 leaves lower 5 above upper 3, which is how an empty range
  // appears to the caller.
  for (uint32_t d = 0; d < 4; ++d) {
    lower.dim(d) = std::max(lower.dim(d), source_lower.dim(d));
    upper.dim(d) = std::min(upper.dim(d), source_upper.dim(d));
  }
}

}  // namespace

void MergeTileRange(const TileRange& source, TileRange& target) {
  MergeBounds(source.lower, source.upper, target.lower, target.upper);
  target.inst_indices.insert(source.inst_indices.begin(), source.inst_indices.end());
}

void MergeTileRangeRecord(const TileRangeRecord& source, TileRangeRecord& target) {
  MergeBounds(source.first_lower, source.first_upper, target.first_lower, target.first_upper);
  MergeBounds(source.second_lower, source.second_upper, target.second_lower, target.second_upper);
  // kNoDirection is -1 and fails this test. The pin must follow the merge so that it uses the
  // narrowed upper bound: a target of 2 to 16 and a source of 1 to 8 merge to 2 to 8, then become
  // 8 to 8. The second bound pair is never pinned, and the target's own fixed_direction is neither
  // read nor changed.
  if (source.fixed_direction >= 0 && source.fixed_direction <= 3) {
    const auto d = static_cast<uint32_t>(source.fixed_direction);
    target.first_lower.dim(d) = target.first_upper.dim(d);
  }
  target.first_indices.insert(source.first_indices.begin(), source.first_indices.end());
  target.second_indices.insert(source.second_indices.begin(), source.second_indices.end());
}

}  // namespace qxdk
