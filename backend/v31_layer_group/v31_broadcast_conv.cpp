// The single broadcast convolution of a second-generation layer group: its split plans, their
// allocation, the operand loads of every range and the code of the ranges in pairs.
#include "backend/v31_layer_group/v31_broadcast_conv.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "backend/layer_group/layer_group_codegen.h"
#include "backend/layer_group/layer_group_report.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/layer_group_tile_helpers.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "backend/layer_group/layer_group_trial.h"
#include "backend/phase2/v31_layer_group_trial.h"
#include "backend/slot_tracker/schedule_result.h"
#include "backend/slot_tracker/slice_group_width.h"
#include "backend/sram/sram_extra_placements.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/layer_group_sram_views.h"
#include "inst/movement_insts.h"
#include "inst/roi_inference.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

using Result = LayerGroup::TryAllocationResult;

// Built from the real dims, without alignment padding or extra alignment, so comparisons against
// it ask about the tensor's own elements.
Roi Whole(const Tensor& tensor) { return Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()); }

// Containment is tested per axis on both corners: one axis sticking out at either end is enough to
// fail. Equal regions contain each other.
bool Contains(const Roi& outer, const Roi& inner) {
  const T4<int32_t> outer_end = outer.OuterEndCoord();
  const T4<int32_t> inner_end = inner.OuterEndCoord();
  for (uint32_t d = 0; d < 4; ++d) {
    if (inner.coord.dim(d) < outer.coord.dim(d) || inner_end.dim(d) > outer_end.dim(d)) return false;
  }
  return true;
}

// The group's recorded alignments as the instruction IR reads them.
class RecordedAlignments : public LayerGroupAlignmentOverrides {
 public:
  // Keeps a reference, so the group has to outlive this adapter; the users here create it as a
  // local of a call on that group.
  explicit RecordedAlignments(const LayerGroup& group) : group_(group) {}
  // The lookup is by the exact tensor pointer, so a child view does not find its parent's entry.
  // An empty result tells the caller to use the tensor's own minimum alignment instead.
  std::optional<T4<uint32_t>> GetAlignmentOverride(const Tensor& tensor) const override {
    const auto it = group_.extra_alignments_.find(&tensor);
    if (it == group_.extra_alignments_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const LayerGroup& group_;
};

// Guards the preconditions of the whole path and returns the one convolution: the group is flagged
// eligible, the choice asks for a shared input, there is a single CONV instruction, and the split
// is in C alone with more than one part. A violation is an internal error, not a failed trial,
// because TryBroadcastConv has already turned unsuitable splits into statuses.
const ConvInst& TheBroadcastConv(const LayerGroup& group, const layer_group_choices_t& choices) {
  if ((group.flags2_ & kLgFlag2BroadcastEligible) == 0 || choices.share_conv_fin == 0) {
    QXDK_INTERNAL_ERROR("invalid choice to try broadcast conv");
  }
  const auto* conv = group.insts_.size() == 1 && group.insts_[0]->GetType() == CONV
                         ? dynamic_cast<const ConvInst*>(group.insts_[0].get())
                         : nullptr;
  if (conv == nullptr) QXDK_INTERNAL_ERROR("Invalid inst for this layer group");
  const T4<uint32_t>& sn = choices.sn;
  if (sn.n != 1 || sn.h != 1 || sn.w != 1 || sn.c == 1) QXDK_INTERNAL_ERROR("invalid splitting number");
  return *conv;
}

// The third axis flag of a transfer carries the aligned-split choice when the group may split so.
std::array<uint8_t, 4> TransferAxisFlags(const LayerGroup& group, const layer_group_choices_t& choices) {
  const bool aligned = choices.aligned_split != 0 && !group.contained_tensors_.empty();
  return {0, 0, static_cast<uint8_t>(aligned ? 1 : 0), 0};
}

// Infers which region of each operand is needed to compute `output`. The choices are copied so
// that the caller's split can differ from the recorded one: the probes use one tile per block
// before the final split is known. The result lists the inputs first, in operand order, and
// callers check that its length covers inputs and outputs.
std::vector<Roi> Bloat(const LayerGroup& group, const Inst& conv, const Roi& output, const T4<uint32_t>& sn,
                       const T4<uint32_t>& tile_index, const layer_group_choices_t& choices) {
  layer_group_choices_t bloat_choices = choices;
  bloat_choices.sn = sn;
  const RoiInferOptions options = tile_detail::MakeTileInferOptions(group.march_config_, bloat_choices, tile_index);
  return BloatRoisToAlignment(conv, {output}, options);
}

// Loads and stores work on child views, while the map is keyed by the group's own tensors, hence
// the step to the parent before the lookup.
const Inst* DefinerOf(const LayerGroup& group, const Tensor* tensor) {
  const auto it = group.first_user_.find(tensor->GetParentOrSelf());
  if (it == group.first_user_.end()) QXDK_INTERNAL_ERROR("no instruction defines ", tensor->name, "?");
  return it->second;
}

}  // namespace

// Raises a modest growth ratio for outputs of many blocks, so that the ranges at least double and
// fewer instructions are needed. With 40 blocks a ratio of 1.3 becomes 2.0; with 32 blocks it
// stays 1.3, and a ratio of 1.0 or less is left alone for any count.
double AdjustBroadcastRatio(double ratio, uint32_t c_blocks) {
  if (ratio > 1.0 && c_blocks > 32) return std::max(ratio, 2.0);
  return ratio;
}

// Builds candidate divisions of one side's `half` units, from few large ranges to single units.
// The first plan starts with `least` and multiplies by `ratio`; each later plan halves the largest
// ranges of the one before. For half 10, ratio 2 and least 1 the plans are {1,2,4,3}, {1,2,2,2,3},
// {1,2,2,2,1,2} and ten ones. Each plan sums to `half`.
std::vector<BroadcastSplitPlan> MakeBroadcastSplitPlans(uint32_t half, double ratio, uint32_t least) {
  if (half == 0 || least == 0) QXDK_INTERNAL_ERROR("invalid split plan.");
  // Capping at `half` keeps the subtraction below from wrapping when the least range is larger
  // than the whole side.
  BroadcastSplitPlan first{std::min(least, half)};
  uint64_t sum = first.back();
  while (sum < half) {
    const double grown = std::trunc(static_cast<double>(first.back()) * ratio);
    const uint64_t left = half - sum;
    // The comparison is made in floating point before any conversion, so a very large ratio cannot
    // overflow the integer cast.
    uint64_t next = grown >= static_cast<double>(left) ? left : static_cast<uint64_t>(std::max(grown, 0.0));
    // The floor guarantees progress. A ratio below one can truncate to zero, and a ratio of 1.5
    // would stay at 1 for ever, since 1.5 truncates to 1; with the floor of 2 it goes 1, 2, 3, 4,
    // 6.
    next = std::max<uint64_t>(next, std::max<uint32_t>(least, ratio > 1.0 ? 2 : 1));
    // The floor may exceed what remains, for instance 2 with one unit left, so the cap has to come
    // after it.
    next = std::min(next, left);
    first.push_back(static_cast<uint32_t>(next));
    sum += next;
  }
  if (sum != half) QXDK_INTERNAL_ERROR("invalid split plan.");
  std::vector<BroadcastSplitPlan> plans{first};
  // Each pass makes the largest range smaller, so the loop ends, and it ends with ranges of one
  // unit. That last plan has the smallest tiles and the most instructions.
  while (std::any_of(plans.back().begin(), plans.back().end(), [](uint32_t p) { return p != 1; })) {
    const BroadcastSplitPlan& last = plans.back();
    const uint32_t largest = *std::max_element(last.begin(), last.end());
    // A range other than one while the largest is one would be an empty range, which halving could
    // never remove.
    if (largest == 1) QXDK_INTERNAL_ERROR("invalid split plan.");
    BroadcastSplitPlan next;
    uint64_t total = 0;
    for (uint32_t p : last) {
      // Ranges tied for the largest are split together, and an odd one puts its smaller part
      // first: 5 becomes 2 and 3. Splitting just one of them would leave the largest tile, and
      // with it the SRAM need, unchanged.
      if (p == largest) {
        next.push_back(p / 2);
        next.push_back(p - p / 2);
      } else {
        next.push_back(p);
      }
      total += p;
    }
    // The sum is taken over the plan being split, so a wrong plan is caught before its successor
    // is stored.
    if (total != half) QXDK_INTERNAL_ERROR("invalid split plan.");
    plans.push_back(std::move(next));
  }
  return plans;
}

// Whether an output kept whole in SRAM, in one range split in two halves, has unit A's channels
// (below `a_end`) in the first half and unit B's (from `b_begin` on) in the second: the halves
// split the channels the allocation aligned, so an output of fewer channels than that puts the
// first of unit B's channels in the first half, and both units would start on the same slice.
bool SplitsAtHalf(const TensorSramAllocationMap& allocations, const RecordedAlignments& overrides, Tensor& out,
                  const MarchConfig& march, uint32_t a_end, uint32_t b_begin) {
  const TensorSramAllocation& place = allocations.at(&out);
  // An output kept whole has a single range; several ranges would mean separate copies, for which
  // a midpoint has no meaning.
  if (place.sram_ranges.size() != 1) QXDK_INTERNAL_ERROR("invalid corner range for broadcast conv.");
  const SramRange& range = place.sram_ranges[0];
  const AllocationMapResults places(allocations);
  const std::shared_ptr<Tensor> whole = MakeAllocatedSramViewOfRoi(overrides, places, out, Whole(out), 0);
  // Turns a channel's position into a linear row within the range: full slice groups passed, times
  // the rows of each, plus the offset in the slice. A channel two slice groups after the start at
  // offset 3 is at row 2 * slice_height + 3.
  const auto row_of = [&](uint32_t channel) {
    const SramPosition p =
        whole->GetSramPositionOfCoordEx(march, T4<int32_t>(0, 0, 0, static_cast<int32_t>(channel)), false);
    const int64_t groups = (int64_t{p.slice_id} - range.slice_id) / range.slice_width;
    return groups * range.slice_height + p.slice_offset;
  };
  // The midpoint is in the same linear rows as row_of, so the two can be compared directly.
  const int64_t boundary = int64_t{range.slice_offset} + range.size / 2;
  // A middle unit may lie across the boundary, as it falls between the two channels. Without one,
  // both arguments name the same channel, which then has to sit exactly on the boundary.
  return row_of(a_end) <= boundary && boundary <= row_of(b_begin);
}

// Picks the SRAM copy of a per-range operand for range `k` of `n`. With many ranges each side
// alternates between two copies of its own, so a range can load while the previous one is still
// read. For n = 6 the ranges 0 to 5 use copies 0, 1, 0, 3, 2, 3; with a single range per side it
// is copy 0 for the first half and 1 for the rest.
uint32_t BroadcastCopyIndex(uint32_t k, uint32_t n, bool many_ranges) {
  const uint32_t half = n / 2;
  if (many_ranges) return k < half ? k % 2 : 2 + k % 2;
  return k < half ? 0 : 1;
}

// Creates the loads one range needs and points `children` at the SRAM view its convolution shall
// read. `children` and `loaded` persist between calls, which is how an operand already in SRAM is
// recognised and not loaded again. The calls must therefore follow the order in which the loads
// are emitted.
std::vector<std::shared_ptr<LoadInst>> LoadBroadcastOperands(const LayerGroup& group, const Result& result,
                                                             const LgRoiMap& touching, const T4<uint32_t>& sn,
                                                             const T4<uint32_t>& tile_index, bool many_ranges,
                                                             const std::string& suffix, TileTensorMap& children,
                                                             LgRoiMap& loaded) {
  // The split is passed separately, and the check needs the final one, so it is put into a copy of
  // the choices.
  layer_group_choices_t checked = result.choices;
  checked.sn = sn;
  const ConvInst& conv = TheBroadcastConv(group, checked);
  const bool depthwise = conv.conv_type == ConvKind::DEPTHWISE;
  const Tensor* fin = conv.GetFeatureInput();
  const Tensor* weight = conv.GetWeightInput();
  const Tensor* mask = GetWeightMaskInput(conv);
  const Tensor* bias = conv.GetBiasInput();
  const Tensor* sumin = conv.GetSuminInputAndKind().first;
  const Tensor* table = conv.FindLastKind45Input();
  const uint32_t k = tile_index.c;
  const uint32_t copy = BroadcastCopyIndex(k, sn.c, many_ranges);
  // Four copies are two for each unit, used in turn; two are one for each unit. This must agree
  // with the multi-range argument given to AllocateSpecialTensors.
  const size_t copies = many_ranges ? 4 : 2;
  const RecordedAlignments overrides(group);
  const AllocationMapResults places(result.allocations);
  const std::array<uint8_t, 4> axis_flags = TransferAxisFlags(group, result.choices);
  std::optional<TensorSramAllocationMap> begin;

  std::vector<std::shared_ptr<LoadInst>> loads;
  for (const Tensor* t : group.input_tensors_) {
    // A tensor outside SRAM is read where it is.
    if (!t->IsSramNeeded()) continue;
    Tensor& tensor = const_cast<Tensor&>(*t);
    const bool kept = group.complete_in_sram_.count(t) != 0;
    const auto allocation = result.allocations.find(t);
    if (allocation == result.allocations.end()) {
      // Resident from an earlier group: used where it is.
      if (children.count(t) != 0) continue;
      // Computed at the first resident operand and then reused, because the beginning allocation
      // does not change during the call.
      if (!begin) begin = group.begin_allocation_->ComputeAllocatedDims();
      const auto held = begin->find(t);
      // An unrecorded tensor gets zero dims, so it fails the check below together with one
      // recorded without a size.
      const T4<uint32_t> dim = held != begin->end() ? held->second.allocated_dim : T4<uint32_t>(0, 0, 0, 0);
      if (dim.n == 0 || dim.h == 0 || dim.w == 0 || dim.c == 0) {
        QXDK_INTERNAL_ERROR("keep in sram tensor allocated dim should be record when allocate sram");
      }
      // The resident copy was placed by an earlier group; it has to cover the real dims plus the
      // extra alignment this group reads with.
      const T4<uint32_t> full = t->GetRealDim() + t->extra_alignment;
      if (!(full <= dim)) QXDK_INTERNAL_ERROR();
      if (held->second.sram_ranges.size() > 1 || held->second.sram_positions.size() > 1) {
        QXDK_INTERNAL_ERROR("kept-in-sram feature should not be ping-pong");
      }
      const AllocationMapResults resident(*begin);
      children[t] = MakeAllocatedSramViewOfRoi(overrides, resident, tensor, Whole(*t), 0, t->name + suffix);
      loaded[t] = Whole(*t);
      continue;
    }
    const TensorSramAllocation& place = allocation->second;
    const auto has_copies = [&](size_t count) {
      if (place.sram_ranges.size() != count || place.sram_positions.size() != count) {
        QXDK_INTERNAL_ERROR("invalid allocated size for broadcast ", t->name);
      }
    };
    const auto touched = touching.find(t);
    // A kept tensor asks for its whole region in every call, so after its first load the later
    // ranges find the same region and reuse it. For others the inferred region is clipped to the
    // tensor, since alignment can push it past the edge.
    Roi region =
        kept ? Whole(*t)
             : (touched != touching.end() && !touched->second.Empty() ? touched->second.Intersect(Whole(*t)) : Roi());
    if (region.Empty()) QXDK_INTERNAL_ERROR("touching ROI should not be empty, modify other code to avoid this");
    const auto previous = loaded.find(t);
    // Reuse requires the very region loaded last. A smaller region inside it still counts as new
    // and gets its own load.
    const bool reuse = previous != loaded.end() && previous->second == region;
    const bool constant_role = t == weight || t == mask || t == bias || t == sumin;

    if (reuse) {
      // The existing view stays in `children` and both units read it. A depthwise convolution
      // cannot come here, since each range reads its own input channels.
      if (t == fin) {
        if (depthwise) QXDK_INTERNAL_ERROR("depthwise conv fin can not be reused by broadcast conv when split C.");
        const auto child = children.find(t);
        if (child == children.end()) QXDK_INTERNAL_ERROR("no child tensor for broadcast conv fin.");
        if (!Contains(region, Roi(child->second->root_offset, child->second->GetRealDim()))) {
          QXDK_INTERNAL_ERROR("invalid child tensor for broadcast conv fin");
        }
      } else if (constant_role) {
        has_copies(2);
        if (!kept)
          QXDK_INTERNAL_ERROR(t->name, "should be complete allocated when split C for broadcast normal conv here.");
        children[t] =
            MakeAllocatedSramViewOfRoi(overrides, places, tensor, Whole(*t), k < sn.c / 2 ? 0 : 1, t->name + suffix);
      } else if (t == table) {
        has_copies(1);
        if (!kept)
          QXDK_INTERNAL_ERROR(t->name, "should be complete allocated when split C for broadcast normal conv here.");
        const auto child = children.find(t);
        if (child == children.end() || !(child->second->GetRealDim() == t->GetRealDim())) {
          QXDK_INTERNAL_ERROR("invalid child tensor for broadcast conv lut.");
        }
      } else {
        QXDK_INTERNAL_ERROR("invalid input tensor type for broadcast conv.");
      }
      continue;
    }

    // The region is aligned as the group's allocation aligned the tensor: by the alignment the
    // group recorded for it where there is one (a convolution's input may need fewer channels
    // than the tensor's own alignment), which the SRAM view of the load takes too.
    const auto need = result.peak_requirements.find(t);
    const T4<uint32_t> alignment = overrides.GetAlignmentOverride(*t).value_or(t->GetMinAlignment());
    // A load writes aligned sizes: 12 channels at an alignment of 8 occupy 16. Without this check
    // it could run over the neighbouring placement.
    if (need == result.peak_requirements.end() || !(region.size.AlignCeil(alignment) <= need->second)) {
      QXDK_INTERNAL_ERROR("load roi size exceed allocated size");
    }
    // The region is captured by reference, so a branch that widens it must do so before calling
    // this.
    const auto make_load = [&](const std::string& name, std::shared_ptr<Tensor> child) {
      std::shared_ptr<LoadInst> load = MakeLoadInst(name, std::move(child));
      load->is_group_io = t == group.kept_input_ ? 1 : 0;
      load->SetOutputWrittenRoi(region);
      load->direction_flags = axis_flags;
      loads.push_back(load);
      return load;
    };
    std::shared_ptr<Tensor> child;
    // Each range reads different input channels here, so the input is loaded per range into the
    // copy chosen above.
    if (t == fin && depthwise) {
      if (kept) QXDK_INTERNAL_ERROR("depthwise input feature should not to be completely allcoated.");
      has_copies(copies);
      child = MakeAllocatedSramViewOfRoi(overrides, places, tensor, region, copy, t->name + suffix);
      make_load("Load_" + t->name + suffix, child);
    } else if (t == fin) {
      has_copies(1);
      if (!(region == Whole(*t))) QXDK_INTERNAL_ERROR("invalid roi to be load (not enough)");
      child = MakeAllocatedSramViewOfRoi(overrides, places, tensor, Whole(*t), 0, t->name);
      make_load("Load_" + t->name, child);
    } else if (constant_role && !kept) {
      has_copies(copies);
      child = MakeAllocatedSramViewOfRoi(overrides, places, tensor, region, copy, t->name + suffix);
      make_load("Load_" + t->name + suffix, child);
    } else if (constant_role) {
      has_copies(2);
      if (!Contains(Whole(*t), region)) QXDK_INTERNAL_ERROR("invalid roi to be load");
      region = Whole(*t);
      child = MakeAllocatedSramViewOfRoi(overrides, places, tensor, region, 0, t->name + "_for_conv_a");
      make_load("Load_" + t->name + suffix, child);
      const std::shared_ptr<LoadInst> reload =
          make_load("Reload_" + t->name + suffix,
                    MakeAllocatedSramViewOfRoi(overrides, places, tensor, region, 1, t->name + "_for_conv_b"));
      // For the bias alone the second load is flagged as the copy for the second unit.
      reload->copies_for_second_unit = t == bias;
    } else if (t == table) {
      if (!kept) QXDK_INTERNAL_ERROR("lut of conv is not to be completely allocated?");
      has_copies(1);
      if (!Contains(Whole(*t), region)) QXDK_INTERNAL_ERROR("invalid roi to be load");
      child = MakeAllocatedSramViewOfRoi(overrides, places, tensor, region, 0, t->name);
      make_load("Load_" + t->name + suffix, child);
    } else {
      QXDK_INTERNAL_ERROR("Invalid broadcast conv operand.");
    }
    // Recorded together, so that a later reuse always finds the view belonging to the region.
    children[t] = child;
    loaded[t] = region;
  }
  return loads;
}

// Runs one trial from split to schedule: rejects unsuitable splits, probes costs to choose the
// range sizes, takes the first plan that can be allocated, then generates and schedules its code.
// Failure is reported through the status in `result`, and no instructions are generated in that
// case.
void V31LayerGroup::TryBroadcastConv(TryAllocationResult& result, MinAllocatedDimMap& dims, const RoiHSpeedMap& speeds,
                                     bool debug_layer, uint64_t start_ns) {
  const layer_group_choices_t& choices = result.choices;
  const T4<uint32_t>& sn = choices.sn;
  // Sets both the decisive status and its entry in the set, which the report and the search read
  // separately.
  const auto refuse = [&](status_t status) {
    result.status_code = status;
    result.status_set.insert(status);
  };
  if (sn.n != 1) return refuse(NO_TILING_N);
  if (sn.h != 1) return refuse(NO_TILING_H);
  if (sn.w != 1) return refuse(NO_TILING_W);
  if (sn.c == 1) return refuse(TOO_LARGE_C);

  // The reference cast throws if the first instruction is not a convolution, so callers must have
  // checked eligibility.
  const auto& conv = dynamic_cast<const ConvInst&>(*insts_[0]);
  const bool depthwise = conv.conv_type == ConvKind::DEPTHWISE;
  Tensor& out = *conv.GetOutput(0);
  const T4<uint32_t>& out_dims = out.GetRealDim();
  const uint32_t c_blocks = TensorBlockCount(out).c;
  // The channels of one unit: an even share per block, rounded up to the output's alignment. For
  // 50 channels in 4 blocks at an alignment of 8, 52 / 4 = 13 becomes 16, giving 4 units, the last
  // with 2 real channels.
  const uint32_t unit =
      AlignCeil<uint32_t>(AlignCeil<uint32_t>(out_dims.c, c_blocks) / c_blocks, out.GetMinAlignment().c);
  const uint32_t units = AlignCeil<uint32_t>(out_dims.c, unit) / unit;
  // Each convolution unit computes `half` units, and an odd one is left as a middle range: 5 units
  // give two for A, one in the middle and two for B.
  const uint32_t half = units / 2;
  const uint32_t odd = units % 2;
  const MarchConfig& march = *march_config_;

  // How many units the convolution computes in the time one unit's operands load.
  const std::set<const Tensor*, TensorIdGreater> resident = GetAlreadyAllocatedTensors(*begin_allocation_);
  // A tensor about to be pre-freed does not count as resident, although the beginning allocation
  // still lists it.
  const auto in_beginning = [&](const Tensor* t) {
    return resident.count(t) != 0 &&
           std::find(prefree_tensors_.begin(), prefree_tensors_.end(), t) == prefree_tensors_.end();
  };
  const Tensor* fin = conv.GetFeatureInput();
  const Tensor* sumin = conv.GetSuminInputAndKind().first;
  // The cycles of a range of `size` units from the first: its convolution's, and those of the loads
  // it waits for, both units' weights among them, which the one load unit moves in turn.
  struct RangeCycles {
    uint64_t conv = 0;
    uint64_t load = 0;
  };
  const auto range_cycles = [&](uint32_t size, const std::vector<Roi>& rois) {
    // Prices a load of one operand's region without adding it to the code: the load and its child
    // tensor live just for this estimate. The fake compression mark is set before the cost is
    // read, in the same order as for the real loads.
    const auto probe = [&](const Tensor* t, const char* name) {
      const uint32_t index = static_cast<uint32_t>(
          std::find_if(conv.inputs.begin(), conv.inputs.end(), [&](const auto& in) { return in.get() == t; }) -
          conv.inputs.begin());
      const Roi& region = rois.at(index);
      std::shared_ptr<LoadInst> load = MakeLoadInst(name, const_cast<Tensor*>(t)->CreateChild(region));
      load->SetOutputWrittenRoi(region);
      MarkLoadFakeCompression(*this, *load);
      return march.EvaluateInstPerformance(*load)->cost;
    };
    RangeCycles cycles;
    if (depthwise && !in_beginning(fin)) cycles.load += probe(fin, "fake_load_fin");
    if (sumin != nullptr && in_beginning(sumin)) cycles.load += probe(sumin, "fake_load_sumin");
    cycles.load += 2 * probe(conv.GetWeightInput(), "fake_load_weight");
    // A clone takes the smaller written region, so the group's own instruction is left as it was.
    std::shared_ptr<Inst> range_conv = conv.Clone();
    range_conv->SetOutputWrittenRoi(
        Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(out_dims.n, out_dims.h, out_dims.w, size * unit)));
    cycles.conv = march.EvaluateInstPerformance(*range_conv)->cost;
    return cycles;
  };
  // Regions for a range of `size` units starting at channel 0, with the split taken as one tile
  // per block, since the final number of ranges is not known yet.
  const auto range_rois = [&](uint32_t size) {
    const Roi range(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(out_dims.n, out_dims.h, out_dims.w, size * unit));
    std::vector<Roi> rois = Bloat(*this, conv, range, {1, 1, 1, c_blocks}, {0, 0, 0, 0}, choices);
    if (rois.size() != conv.GetInputOutputNumber()) QXDK_INTERNAL_ERROR("invalid roi size");
    return rois;
  };
  const std::vector<Roi> probe_rois = range_rois(1);
  // A normal convolution loads its feature input once, whole, for every range; a stride that
  // leaves the last rows or columns unread gives no whole region to load, and the trial fails.
  if (!depthwise && fin->IsSramNeeded() && complete_in_sram_.count(fin) == 0 && !in_beginning(fin) &&
      !(probe_rois.at(0).Intersect(Whole(*fin)) == Whole(*fin))) {
    refuse(CANNOT_RUN);
    if (debug_layer) LogTrialText(FormatTrialReport(*this, result.choices, result, speeds, start_ns));
    return;
  }
  // The cost of one unit sets the growth: 300 cycles of computing against 100 of loading give a
  // ratio of 3, and ranges of 1, 3, 9 units, so that the loads of a larger range hide behind the
  // computing of the one before.
  const RangeCycles one = range_cycles(1, probe_rois);
  // A load that costs nothing leaves the computation to decide: one cycle stands for it.
  const double ratio = AdjustBroadcastRatio(
      static_cast<double>(one.conv) / static_cast<double>(std::max<uint64_t>(one.load, 1)), c_blocks);
  // Where the loads of a range of one unit outweigh its computing, the group waits on its loads,
  // and every load adds its fixed start: of ranges of one size (up to the largest), the size whose
  // group ends soonest, its loads and its computing each in turn, the larger sum, and the first
  // range's loads, which nothing of the group hides. The levels below -O3 keep ranges of one unit.
  uint32_t least = 1;
  if (ratio < 1.0 && choices.is_fast_and_simple == 0) {
    // Entry i holds the cost of a range of i + 1 units, which is why the lookups subtract one.
    std::vector<RangeCycles> by_size{one};
    for (uint32_t size = 2; size <= std::min(half, kLargestEvenBroadcastRange); ++size) {
      by_size.push_back(range_cycles(size, range_rois(size)));
    }
    // Example with half 4: if one unit loads in 100 and computes in 20, size 1 gives max(400, 80)
    // + 100 = 500. If two units load in 120 and compute in 40, size 2 gives max(240, 80) + 120 =
    // 360 and wins.
    const auto estimate = [&](uint32_t size) {
      uint64_t loads = 0;
      uint64_t convs = 0;
      for (uint32_t done = 0; done < half;) {
        // The last range may be smaller and is priced at its own size: half 5 in ranges of 2 is 2,
        // 2, 1.
        const uint32_t range = std::min(size, half - done);
        loads += by_size[range - 1].load;
        convs += by_size[range - 1].conv;
        done += range;
      }
      return std::max(loads, convs) + by_size[size - 1].load;
    };
    uint64_t soonest = estimate(1);
    for (uint32_t size = 2; size <= by_size.size(); ++size) {
      const uint64_t end = estimate(size);
      // The strict comparison keeps the smaller size on a tie, which also needs less SRAM per
      // range.
      if (end < soonest) {
        soonest = end;
        least = size;
      }
    }
  }

  // The first plan that fits, from the fewest instructions on.
  const RecordedAlignments overrides(*this);
  RoiInferOptions plan_options = tile_detail::MakeTileInferOptions(march_config_, choices, {0, 0, 0, 0});
  // The context holds addresses of the options and the overrides above, so both must stay alive
  // through the loop.
  LargestTileContext context{&plan_options, out_dims, unit, &conv, &overrides};
  std::optional<BroadcastSplitPlan> accepted;
  for (const BroadcastSplitPlan& plan : MakeBroadcastSplitPlans(half, ratio, least)) {
    OperandSizes sizes;
    ComputeLargestTileSizes(plan, sizes, context);
    // Each plan raises a fresh copy of the requirements. Raising `dims` itself would let the large
    // tiles of a rejected plan weigh on the smaller ones after it.
    MinAllocatedDimMap raised = dims;
    for (const auto& [tensor, size] : sizes) {
      T4<uint32_t>& entry = raised[tensor.get()];
      for (uint32_t d = 0; d < 4; ++d) entry.dim(d) = std::max(entry.dim(d), size.dim(d));
    }
    UpdateInPlaceTensors(raised);
    // A new clone per plan drops the placements of a failed attempt, and the pre-freed tensors are
    // released before allocating so that their room can be used.
    result.allocator = begin_allocation_->Clone();
    result.allocator->ReleaseTensors(prefree_tensors_);
    result.peak_requirements = raised;
    result.allocations = result.allocator->AllocateSpecialTensors(*this, choices, result.peak_requirements, speeds,
                                                                  plan.size() >= 2, debug_layer);
    // An output kept in SRAM whose halves do not split the units' channels cannot take this plan.
    if (!result.allocations.empty() && ContainsTensor(&out) &&
        !SplitsAtHalf(result.allocations, overrides, out, march, unit * half, unit * (half + odd))) {
      // Clearing the map marks the plan as failed in the same way as an allocation that found no
      // room, and the loop goes on to the next plan.
      result.allocations.clear();
    }
    if (!result.allocations.empty()) {
      // The caller's dims change on acceptance alone, and they take the requirements as they stand
      // after the allocation.
      dims = result.peak_requirements;
      result.choices.sn.c = static_cast<uint32_t>(2 * plan.size() + c_blocks % 2);
      accepted = plan;
      break;
    }
  }
  if (!accepted) {
    refuse(OUT_OF_SRAM);
    if (debug_layer) LogTrialText(FormatTrialReport(*this, result.choices, result, speeds, start_ns));
    return;
  }
  // Tensors that need no SRAM get an empty entry, so lookups by tensor succeed; an entry already
  // present is not replaced.
  for (const Tensor* tensor : no_sram_tensors_) result.allocations.try_emplace(tensor);
  // The code is generated first, as the argument, and stored in `result`; its return value tells
  // the scheduler how many leading instructions are write-backs.
  ScheduleBroadcastConv(result, GenerateBroadcastConvCode(result, *accepted, unit, half, odd));
}

// Emits the pre-free stores, then for each part of the plan the loads of A and B, their bundle and
// their stores, and last the middle range. Ranges are numbered by channel, not by emission. Plan
// {1,2} with a middle unit has 5 ranges: A starts at units 0 and 1 as numbers 0 and 1, the middle
// at unit 3 is number 2, and B starts at units 4 and 5 as numbers 3 and 4. Returns the number of
// pre-free stores.
size_t V31LayerGroup::GenerateBroadcastConvCode(TryAllocationResult& result, const BroadcastSplitPlan& plan,
                                                uint32_t unit, uint32_t half, uint32_t odd) {
  const ConvInst& conv = TheBroadcastConv(*this, result.choices);
  uint64_t planned = 0;
  for (uint32_t p : plan) planned += p;
  if (planned != half) QXDK_INTERNAL_ERROR("invalid split plan.");
  const bool depthwise = conv.conv_type == ConvKind::DEPTHWISE;
  const std::shared_ptr<Tensor>& out = conv.outputs.at(0);
  const T4<uint32_t>& out_dims = out->GetRealDim();
  const uint32_t n = result.choices.sn.c;
  const uint32_t count = static_cast<uint32_t>(plan.size());
  const bool many = count >= 2;
  const bool out_kept = ContainsTensor(out.get());
  const RecordedAlignments overrides(*this);
  const AllocationMapResults places(result.allocations);
  const std::array<uint8_t, 4> axis_flags = TransferAxisFlags(*this, result.choices);

  std::vector<std::shared_ptr<Inst>> list;
  // These stores come first so that the freed slices are written back before the group's loads can
  // overwrite them. They are marked here because the marking loop at the end skips them.
  for (std::shared_ptr<Inst>& store : CreatePrefreeStores()) {
    store->SetOriginalInst(const_cast<Inst*>(DefinerOf(*this, store->InputAt())));
    MarkStoreFakeCompression(*this, result, *store);
    list.push_back(std::move(store));
  }
  const size_t write_backs = list.size();

  // Shared by the ranges below, so an operand loaded for one is reused by those after it.
  TileTensorMap children;
  LgRoiMap loaded;
  // One range of `size` units from unit `first` on, numbered `number`: its loads, output child,
  // convolution clone and store.
  struct Range {
    std::vector<std::shared_ptr<LoadInst>> loads;
    std::shared_ptr<Inst> conv;
    // Stays null for an output that is kept in SRAM.
    std::shared_ptr<Inst> store;
  };
  // `copy` selects the copy of the output, whereas the input copies follow from `number`.
  const auto make_range = [&](uint32_t first, uint32_t size, uint32_t number, uint32_t copy, conv_selector_t selector) {
    const int64_t coord = int64_t{unit} * first;
    if (coord >= out_dims.c) QXDK_INTERNAL_ERROR("invalid output coord.");
    // The last unit may reach past the output, so the region is clipped: with 50 channels and
    // units of 16, unit 3 starts at channel 48 and keeps 2.
    const Roi region = Roi(T4<int32_t>(0, 0, 0, static_cast<int32_t>(coord)),
                           T4<uint32_t>(out_dims.n, out_dims.h, out_dims.w, unit * size))
                           .Intersect(Whole(*out));
    const std::vector<Roi> rois = Bloat(*this, conv, region, {1, 1, 1, n}, {0, 0, 0, number}, result.choices);
    if (rois.size() != conv.GetInputOutputNumber()) QXDK_INTERNAL_ERROR("Invalid touching roi number.");
    LgRoiMap touching;
    for (uint32_t i = 0; i < conv.GetInputNumber(); ++i) {
      Roi& entry = touching[conv.inputs[i].get()];
      // A tensor used as two inputs needs the union of both regions, because it is loaded once per
      // range.
      entry = entry.Empty() ? rois[i] : entry.Union(rois[i]);
    }
    const std::string suffix = "_C" + std::to_string(number) + "/" + std::to_string(n);
    Range range;
    range.loads =
        LoadBroadcastOperands(*this, result, touching, {1, 1, 1, n}, {0, 0, 0, number}, many, suffix, children, loaded);
    for (const auto& load : range.loads) {
      load->SetOriginalInst(const_cast<Inst*>(DefinerOf(*this, load->OutputAt())));
    }
    std::shared_ptr<Tensor> child;
    if (out_kept) {
      // A view of the output kept whole in SRAM starts where its first channels lie, not where
      // the whole output does: the ranges of both units write distinct channels of it.
      child = MakeAllocatedSramViewOfRoi(overrides, places, *out, region, 0, out->name + suffix);
      const std::shared_ptr<Tensor> whole = MakeAllocatedSramViewOfRoi(overrides, places, *out, Whole(*out), 0);
      child->sram_position = whole->GetSramPositionOfCoordEx(*march_config_, region.coord, false);
    } else {
      // A missing copy would make two ranges share one output buffer, so the count is checked
      // against the number of ranges.
      const size_t want = many ? 4 : 2;
      const TensorSramAllocation& place = result.allocations.at(out.get());
      if (place.sram_ranges.size() != want || place.sram_positions.size() != want) {
        QXDK_INTERNAL_ERROR("invalid allocated size.");
      }
      child = MakeAllocatedSramViewOfRoi(overrides, places, *out, region, copy, out->name + suffix);
    }
    std::shared_ptr<Inst> clone = conv.Clone();
    for (auto& input : clone->inputs) {
      const auto found = children.find(input.get());
      // An input without a child, such as one outside SRAM, keeps the group's own tensor.
      if (found != children.end()) input = found->second;
    }
    clone->outputs.at(0) = child;
    clone->name = conv.name + suffix;
    clone->SetOutputWrittenRoi(region);
    dynamic_cast<ConvInst&>(*clone).SetConvSelector(selector, {CONV_ALL});
    range.conv = clone;
    if (contained_tensors_.count(out.get()) == 0) {
      auto store = MakeStoreInst("store_" + child->name, child);
      // The store goes to the kept RAM place just when the output is the candidate and the choice
      // asks for it; MarkStoreFakeCompression rejects the flag without that choice.
      store->is_group_io = out.get() == keep_candidate_ && result.choices.store_ram != 0 ? 1 : 0;
      store->SetOutputWrittenRoi(region);
      store->direction_flags = axis_flags;
      store->SetOriginalInst(const_cast<Inst*>(DefinerOf(*this, out.get())));
      range.store = store;
    }
    return range;
  };
  const auto append_store = [&](const Range& range) {
    // Callers ask for a store when the output is not kept; a null one means the two views of
    // "kept" disagree.
    if (range.store == nullptr) QXDK_INTERNAL_ERROR("output not to be kept in sram, should store it to DDR.");
    list.push_back(range.store);
  };

  uint32_t first = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The B ranges are numbered after the A ranges and the middle one, in channel order.
    const uint32_t b_number = i + count + odd;
    Range a = make_range(first, plan[i], i, many ? i % 2 : 0, CONV_A);
    // B is made after A because it may reuse what A's range loaded. Its outputs use copies 2 and 3
    // when there are many ranges, apart from A's 0 and 1.
    Range b = make_range(first + half + odd, plan[i], b_number, many ? 2 + i % 2 : 1, CONV_B);
    // The two halves of a bundle read distinct tensors.
    for (size_t j = 0; j < b.conv->inputs.size(); ++j) {
      // A shared feature input or table gives both clones the same view object; B receives a copy
      // of the view, not a second load.
      if (b.conv->inputs[j] == a.conv->inputs[j]) b.conv->inputs[j] = b.conv->inputs[j]->Clone();
    }
    if (b.conv->outputs[0] == a.conv->outputs[0]) b.conv->outputs[0] = b.conv->outputs[0]->Clone();
    auto bundle = std::make_shared<BundleInst>(
        "bundle_" + conv.name + "_" + std::to_string(i) + "C_and_" + std::to_string(b_number) + "C",
        std::vector<std::shared_ptr<Inst>>{a.conv, b.conv}, depthwise ? 0 : 1);
    bundle->SetOriginalInst(const_cast<Inst*>(DefinerOf(*this, out.get())));
    // The loads of both halves precede the bundle, which starts both convolutions as one
    // instruction.
    list.insert(list.end(), a.loads.begin(), a.loads.end());
    list.insert(list.end(), b.loads.begin(), b.loads.end());
    list.push_back(bundle);
    if (!out_kept) {
      append_store(a);
      append_store(b);
    }
    first += plan[i];
  }
  if (odd != 0) {
    // The middle range has no partner and runs outside a bundle. CONV_ANY leaves the choice of its
    // unit to the scheduler.
    Range middle = make_range(half, 1, count, many ? count % 2 : 0, CONV_ANY);
    list.insert(list.end(), middle.loads.begin(), middle.loads.end());
    list.push_back(middle.conv);
    // Like both sides, the middle unit stores nothing of an output kept in SRAM.
    if (!out_kept) append_store(middle);
  }
  // Marks are needed before the costs are accumulated, and the earlier instructions already have
  // theirs.
  for (size_t i = write_backs; i < list.size(); ++i) {
    Inst& inst = *list[i];
    if (inst.GetType() == LOAD) MarkLoadFakeCompression(*this, inst);
    if (inst.GetType() == STORE) MarkStoreFakeCompression(*this, result, inst);
  }
  // A group split in C alone runs on one core.
  for (const auto& inst : list) {
    inst->is_batched = false;
    inst->core_id = 0;
    // A bundle's convolutions are not in the list themselves, so their core is set through the
    // bundle.
    for (const auto& inner : inst->inner_insts) inner->core_id = 0;
  }
  result.generated_insts = std::move(list);
  return write_backs;
}

// Schedules the generated code and turns the outcome into the group's cycles, costs and run
// record. The first `write_backs` instructions are the pre-free stores, whose tensors do not occur
// among the group's own operands and so need recording separately.
void V31LayerGroup::ScheduleBroadcastConv(TryAllocationResult& result, size_t write_backs) {
  // The schedule of the two units decides the group's cycles.
  const std::vector<std::shared_ptr<Inst>>& list = result.generated_insts;
  result.status_set.insert(SUCCESS);
  if (run_info_ == nullptr) QXDK_INTERNAL_ERROR("Invalid beginning run info on V31.");
  // The record is a copy, so the beginning state stays usable for other trials; this group starts
  // where the previous one ended.
  auto after = std::make_shared<LayerGroupRunInfo>(*run_info_);
  after->start_cycle = run_info_->end_cycle;
  CheckConvSelectors(list, CONV_ANY);
  if (search_context_ == nullptr) QXDK_INTERNAL_ERROR("instruction scheduling needs the search's context");
  ScheduleResult scheduled;
  // Besides its namesake, this call delivers the schedule: the cycles and the scheduled
  // instructions are read from its result.
  ComputeSliceGroupWidth(scheduled, *march_config_, *static_cast<SchedulingContext*>(search_context_), list);
  // After scheduling, each convolution must be bound to one of the two units; CONV_ANY is no
  // longer accepted.
  CheckConvSelectorsIn(scheduled.insts, {CONV_A, CONV_B});
  result.cycles = scheduled.cycles;
  after->end_cycle = after->start_cycle + result.cycles;
  after->flag = 0;
  // Feature tensors in SRAM count as in use until the group's end, without looking at when their
  // last instruction finishes.
  const auto record = [&](const Inst& inst) {
    for (const auto* operands : {&inst.inputs, &inst.outputs}) {
      for (const std::shared_ptr<Tensor>& tensor : *operands) {
        if (tensor->IsFeature() && tensor->IsSramNeeded()) after->feature_end_cycles[tensor.get()] = after->end_cycle;
      }
    }
  };
  for (const auto& inst : insts_) record(*inst);
  for (size_t i = 0; i < write_backs; ++i) record(*list[i]);
  // Every entry is claimed for the group's full span, even slices it does not touch. A start at
  // 1000 with 300 cycles writes 1000 to 1300 everywhere, so a later group finds no slice free
  // earlier.
  for (ResourceUnitInfo& entry : after->resource_infos) {
    entry = {1, static_cast<int64_t>(after->start_cycle), static_cast<int64_t>(after->end_cycle)};
  }
  // Must run while the fake compression marks are still set, since the loop below clears them.
  AccumulateInstCosts(*this, result, result.generated_insts);
  // The byte count is cumulative: the previous groups' total plus the loads and stores of this
  // one, pre-free stores included.
  after->ddr_bytes =
      run_info_->ddr_bytes + result.load_feature_ddr_bytes + result.load_other_ddr_bytes + result.store_ddr_bytes;
  result.run_info = std::move(after);
  for (const auto& inst : result.generated_insts) {
    if (auto* transfer = dynamic_cast<LoadStoreInst*>(inst.get())) transfer->fake_compression = 0;
    // Just the convolution outside a bundle is reset to CONV_ANY. The loop does not descend into
    // bundles, so their halves stay tied to CONV_A and CONV_B.
    if (inst->GetType() == CONV) {
      dynamic_cast<ConvInst&>(*inst).SetConvSelector(CONV_ANY, {CONV_A, CONV_B, CONV_ANY});
    }
  }
}

}  // namespace qxdk
