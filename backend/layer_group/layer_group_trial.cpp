// The first-generation trial of a layer group and the tile walk with SRAM allocation that both
// generations' trials share: peak requirements per tensor, the rows each tensor's region moves
// from one H tile to the next, the march's limits of tensors held whole, and the tiling limits
// of every instruction.
#include "backend/layer_group/layer_group_trial.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_report.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "backend/layer_group/layer_group_trial_answers.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/layer_group_march_facts.h"
#include "march/interface/march_config.h"
#include "march/sram_spans.h"

namespace qxdk {

namespace {

using Result = LayerGroup::TryAllocationResult;

T4<uint32_t> FullExtent(const Tensor* tensor) { return tensor->GetRealDim() + tensor->extra_alignment; }

T4<uint32_t> Max(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return {std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c)};
}
T4<uint32_t> Min(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return {std::min(a.n, b.n), std::min(a.h, b.h), std::min(a.w, b.w), std::min(a.c, b.c)};
}

// Raises `peak` to at least `need`; true when an element grew.
bool Raise(T4<uint32_t>& peak, const T4<uint32_t>& need) {
  const T4<uint32_t> raised = Max(peak, need);
  if (raised == peak) return false;
  peak = raised;
  return true;
}

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

bool IsInPlace(const LayerGroup& group, const Tensor* tensor) {
  return FindInPlaceTensorGroup(tensor, group.in_place_groups_) != nullptr;
}

// The members of an unordered set by id from the largest, so that the first failing member (and
// with it the status) never depends on hashing.
LgTensorList ById(const LgTensorSet& set) {
  LgTensorList sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end(), TensorIdGreater());
  return sorted;
}

bool IsFeatureOrSramBuffer(const Tensor* tensor) { return tensor->IsFeature() || tensor->IsSramBuffer(); }

// The status a tensor held whole gets from the march's limits: strides first, then extents.
LayerGroup::status_t CheckWholeTensorLimits(const MarchConfig& march, const Tensor* tensor, const T4<uint32_t>& peak) {
  if (tensor->IsFeature()) {
    const T4<uint32_t> block = tensor->GetAlignmentDim();
    const T4<uint32_t> steps = ComputeLayoutSteps(GetLayoutOrderType(tensor->GetLayout()), block, peak, true);
    const T4<uint32_t> limits = MaxSramSteps(march);
    static constexpr LayerGroup::status_t kStrideStatus[4] = {
        LayerGroup::TOO_LARGE_N_STRIDE, LayerGroup::TOO_LARGE_H_STRIDE, LayerGroup::TOO_LARGE_W_STRIDE,
        LayerGroup::TOO_LARGE_C_STRIDE};
    for (uint32_t d = 0; d < 4; ++d) {
      // A step along an axis that holds a single block is never taken.
      if (steps.dim(d) > limits.dim(d) && block.dim(d) < peak.dim(d)) return kStrideStatus[d];
    }
  }
  // A tensor held whole is read at its whole extent: the march's limits on input extents.
  const T4<uint32_t> limits = MaxInputDims(march);
  if (peak.n > limits.n) return LayerGroup::TOO_LARGE_N;
  if (peak.h > limits.h) return LayerGroup::TOO_LARGE_H;
  if (peak.w > limits.w) return LayerGroup::TOO_LARGE_W;
  if (peak.c > limits.c) return LayerGroup::TOO_LARGE_C;
  return LayerGroup::SUCCESS;
}

// What one failure or success of a trial composes, only when the thread keeps a log: the report
// for the debug group and on request (whose checks run even when nobody reads it), else the
// one-line outcome.
void ComposeTexts(const LayerGroup& group, const layer_group_choices_t& choices, const Result& result,
                  const RoiHSpeedMap& speeds, uint64_t start_ns, bool report) {
  const bool logged = ScopedTrialTextLog::Current() != nullptr;
  if (report && !logged) {
    CheckTrialReport(group, result);
  } else if (report) {
    LogTrialText(FormatTrialReport(group, choices, result, speeds, start_ns));
  } else if (logged) {
    std::string line = FormatChoices(choices, start_ns);
    if (result.status_code == LayerGroup::SUCCESS) {
      line += ", succeeded";
    } else {
      line += ", failed because of " + StatusName(result.status_code);
    }
    LogTrialText(std::move(line));
  }
}

void RecordFailure(Result& result, LayerGroup::status_t status) {
  result.status_code = status;
  result.status_set.insert(status);
}

// The first verdict that is not 0 decides, in the order of the four axes' meanings.
LayerGroup::status_t StatusOfTilingFlags(const std::array<int32_t, 4>& flags) {
  if (flags[0] != 0) return LayerGroup::OUT_OF_SRAM;
  if (flags[1] != 0) return flags[1] < 0 ? LayerGroup::TOO_SMALL_H : LayerGroup::TOO_LARGE_H;
  if (flags[2] != 0) return flags[2] < 0 ? LayerGroup::TOO_SMALL_W : LayerGroup::TOO_LARGE_W;
  if (flags[3] != 0) return flags[3] < 0 ? LayerGroup::OUT_OF_SRAM : LayerGroup::TOO_LARGE_C;
  return LayerGroup::SUCCESS;
}

// The speeds of tile h from the regions of tile h - 1 (`previous`) and of tile h (`current`);
// a region that moves by something other than N, W and C fails the trial.
LayerGroup::status_t UpdateSpeeds(const TileRequirements& first, const TileRequirements& previous,
                                  const TileRequirements& current, uint32_t h, LgPeakMap& peak, RoiHSpeedMap& speeds) {
  for (const auto& [tensor, r] : current.touching_rois) {
    if (!tensor->IsFeature()) continue;
    const Roi& p = previous.touching_rois.at(tensor);
    int32_t& speed = speeds[tensor];
    if (p.Empty() || r.Empty()) {
      speed = -1;
      continue;
    }
    if (p.coord.n != r.coord.n || p.coord.w != r.coord.w || p.coord.c != r.coord.c || p.size.n != r.size.n ||
        p.size.w != r.size.w || p.size.c != r.size.c) {
      return LayerGroup::ODD_SPLITTING_NUMBER_H;
    }
    const int64_t p_end = int64_t{p.coord.h} + p.size.h;
    const int64_t r_end = int64_t{r.coord.h} + r.size.h;
    const int64_t d_begin = int64_t{r.coord.h} - p.coord.h;
    const int64_t d_end = r_end - p_end;
    int64_t step = std::max(d_end, d_begin);
    if (step < 0) {
      speed = -1;
      step = -1;
    }
    const bool first_rows = p.coord.h == 0;
    const int32_t height = static_cast<int32_t>(tensor->GetRealDim().h);
    QXDK_ASSERT(height >= 0);
    const bool bottom = r_end == height;
    if (h == 1) speed = CheckedCast<int32_t>(step);
    // A tile may move less than the speed only where it meets the top or the bottom.
    if (speed != -1) {
      if (d_end != speed && !(d_end < speed && bottom)) speed = -1;
      if (d_begin != speed && !(d_begin < speed && first_rows)) speed = -1;
    }
    if (speed != -1 && first_rows && bottom) {
      const Roi& e = first.touching_rois.at(tensor);
      const int64_t first_end = int64_t{e.coord.h} + e.size.h;
      const uint32_t a = tensor->GetMinAlignment().h;
      const int64_t need =
          int64_t{AlignCeil(CheckedCast<int32_t>(int64_t{h} * speed + first_end), a)} - AlignDown(r.coord.h, a);
      if (need > 0) {
        T4<uint32_t>& entry = peak[tensor];
        entry.h = std::max(entry.h, CheckedCast<uint32_t>(need));
      }
    }
  }
  return LayerGroup::SUCCESS;
}

}  // namespace

// The requirement pass, the allocation's walk and the code of the tiles each ask for the same
// tiles with the same choices, and a trial changes neither the group nor its tensors' shapes: the
// first answer stands for the others. The trials of other residency or scheduling choices with
// the same splitting ask for the same tiles again, and a tile reads of them only what
// TileRequirementsKey holds (the first generation's linked tensors, which its tiles' in-place
// extents also read, are the group's from its preparation on): the group keeps the tiles of the
// splittings its latest trials walked for the trials after them.
struct Q7LayerGroup::TrialTiles {
  const layer_group_choices_t* choices;
  std::string choices_key;  ///< TrialChoicesKey of `choices`, for a copy of them
  LayerGroupTrialAnswers::TilesByIndex* tiles;
};

namespace {

// The splittings whose tiles a group keeps: a search that tries each residency over a run of
// splittings comes back to each of a run's splittings under the next residency. The latest eight
// are kept whatever their size, and up to a hundred and twenty-eight while they hold few tiles
// together, so that the long runs of a group of few tiles are found again without a group of
// many tiles (a map cut into hundreds of rows) holding all of theirs.
constexpr size_t kKeptTilings = 8;
constexpr size_t kMostKeptTilings = 128;
constexpr size_t kKeptTiles = 8192;

}  // namespace

const TileRequirements& Q7LayerGroup::TileRequirementsOf(const layer_group_choices_t& choices,
                                                         const T4<uint32_t>& tile_index,
                                                         TileRequirements& scratch) const {
  const bool trial_choices = trial_tiles_ != nullptr && (&choices == trial_tiles_->choices ||
                                                         TrialChoicesKey(choices) == trial_tiles_->choices_key);
  if (!trial_choices) {
    scratch = CollectTileRequirements(choices, tile_index);
    return scratch;
  }
  const std::array<uint32_t, 4> index{tile_index.n, tile_index.h, tile_index.w, tile_index.c};
  const auto known = trial_tiles_->tiles->find(index);
  if (known != trial_tiles_->tiles->end()) return known->second;
  return trial_tiles_->tiles->emplace(index, CollectTileRequirements(choices, tile_index)).first->second;
}

LayerGroup::TryAllocationResult Q7LayerGroup::TryCompile(const layer_group_choices_t& choices, bool verbose) {
  // Splitting numbers that do not cut some output into as many tiles fail the trial at its first
  // tile, whatever else the choices say; the searches along W and C step through long runs of
  // them, so the shapes answer those at once. A trial that writes its texts runs as it is.
  const bool shapes_answer = ScopedTrialTextLog::Current() == nullptr && !IsDebugLayerGroup(*this) &&
                             GetPrepareStatus() == SUCCESS && choices.sn.n != 0 && choices.sn.h != 0 &&
                             choices.sn.w != 0 && choices.sn.c != 0;
  if (shapes_answer) {
    if (const status_t odd = OddSplittingStatus(choices.sn); odd != SUCCESS) {
      TryAllocationResult result;
      result.choices = choices;
      RecordFailure(result, odd);
      return result;
    }
  }
  return RepeatOrTry(choices, [&] { return Trial(choices, verbose); });
}

LayerGroup::TryAllocationResult Q7LayerGroup::Trial(const layer_group_choices_t& choices, bool verbose) {
  const uint64_t start_ns = TrialStartTime();
  if (trial_answers_ == nullptr) trial_answers_ = std::make_unique<LayerGroupTrialAnswers>();
  const std::string tiling = TileRequirementsKey(TileRequirementsGroupKey(*this), choices, {0, 0, 0, 0});
  TrialTiles tiles{&choices, TrialChoicesKey(choices),
                   &trial_answers_->TilesOfLatest(tiling, kKeptTilings, kMostKeptTilings, kKeptTiles)};
  std::vector<std::optional<T4<uint32_t>>> output_limits(insts_.size());
  struct Scope {
    const Q7LayerGroup& group;
    std::vector<std::optional<T4<uint32_t>>>* outer_limits;
    ~Scope() {
      group.trial_tiles_ = nullptr;
      group.trial_output_limits_ = outer_limits;
    }
  } scope{*this, trial_output_limits_};
  trial_tiles_ = &tiles;
  trial_output_limits_ = &output_limits;
  if (GetPrepareStatus() != SUCCESS) QXDK_INTERNAL_ERROR("should filter out invalid layer groups in the caller");
  const bool debug = IsDebugLayerGroup(*this);

  TryAllocationResult result;
  result.choices = choices;
  LgPeakMap peak;
  RoiHSpeedMap speeds;
  const auto fail = [&](status_t status, bool report) {
    RecordFailure(result, status);
    ComposeTexts(*this, choices, result, speeds, start_ns, report);
    return std::move(result);
  };

  for (const Tensor* tensor : ById(complete_in_sram_)) {
    if (IsInPlace(*this, tensor)) QXDK_INTERNAL_ERROR("in-place tensors should not be kept in SRAM");
    Raise(peak[tensor], FullExtent(tensor));
  }
  const auto resident = begin_allocation_ != nullptr ? GetAlreadyAllocatedTensors(*begin_allocation_)
                                                     : std::set<const Tensor*, TensorIdGreater>{};
  for (const Tensor* tensor : resident) {
    if (InList(prefree_tensors_, tensor)) continue;
    if (IsInPlace(*this, tensor)) QXDK_INTERNAL_ERROR("in-place tensors should not be reused");
    Raise(peak[tensor], FullExtent(tensor));
  }
  UpdateInPlaceTensors(peak);
  if (GetPrepareStatus() != SUCCESS) QXDK_INTERNAL_ERROR("should filter out invalid layer groups in the caller");
  for (const Tensor* tensor : tensors_) {
    if (IsFeatureOrSramBuffer(tensor)) speeds[tensor] = 0;
  }

  // The requirement pass over the H tiles of one N, W and C position; with more than two W tiles
  // the second stands for the typical one.
  const uint32_t w_tile = choices.sn.w > 2 ? 1 : 0;
  TileRequirements first_scratch;
  const TileRequirements& first = TileRequirementsOf(choices, {0, 0, w_tile, 0}, first_scratch);
  if (first.status != SUCCESS) return fail(first.status, false);
  TileRequirements slots[2];  // tile h and tile h - 1, taking turns when they are not kept
  const TileRequirements* previous = &first;
  for (uint32_t h = 1; h < choices.sn.h; ++h) {
    const TileRequirements& current = TileRequirementsOf(choices, {0, h, w_tile, 0}, slots[h % 2]);
    if (current.status != SUCCESS) return fail(current.status, false);
    for (const auto& [tensor, dims] : current.sram_dims) Raise(peak[tensor], dims);
    const status_t status = UpdateSpeeds(first, *previous, current, h, peak, speeds);
    if (status != SUCCESS) return fail(status, false);
    previous = &current;
  }

  for (const Tensor* tensor : tensors_) {
    if (!tensor->IsFeature()) continue;
    const bool linked = std::any_of(linked_tensor_sets_.begin(), linked_tensor_sets_.end(),
                                    [&](const LgTensorSet& set) { return set.count(tensor) != 0; });
    const bool free = !linked && !IsInPlace(*this, tensor);
    const auto entry = peak.find(tensor);
    const bool has_peak = entry != peak.end();
    const T4<uint32_t> full = FullExtent(tensor);
    if (complete_in_sram_.count(tensor) != 0) {
      if (has_peak && free) entry->second = full;
      speeds[tensor] = 0;
    } else if (consecutive_tensors_.count(tensor) != 0) {
      if (has_peak && free) entry->second = Min(entry->second, full);
      speeds[tensor] = 0;
    } else if (has_peak && entry->second.h >= full.h) {
      if (free) entry->second.h = full.h;
      speeds[tensor] = 0;
    }
  }
  for (const Tensor* tensor : tensors_) {
    if (!tensor->IsFeature()) continue;
    const int32_t speed = speeds[tensor];
    for (const Tensor* member : GetInPlaceGroupOrSelf(tensor, in_place_groups_)) {
      if (member->IsSramBuffer()) {
        speeds[member] = speed;
      } else if (speeds[member] != speed) {
        return fail(DIFFERENT_SPEED, false);
      }
    }
  }

  // A consecutive tensor is one stretch of SRAM in every tile: a W or C tile that starts inside one
  // of its load/store units would need the unit's leading part as well, which the stretch of the
  // tile's own extent leaves out. Such a tiling fails, and the search goes on without it.
  if (!consecutive_tensors_.empty() && (choices.sn.w > 1 || choices.sn.c > 1)) {
    for (uint32_t w = 0; w < choices.sn.w; ++w) {
      for (uint32_t c = 0; c < choices.sn.c; ++c) {
        TileRequirements scratch;
        const TileRequirements& tile = TileRequirementsOf(choices, {0, 0, w, c}, scratch);
        if (tile.status != SUCCESS) return fail(tile.status, false);
        for (const Tensor* tensor : ById(consecutive_tensors_)) {
          if (complete_in_sram_.count(tensor) != 0 || !tensor->IsFeature() || !tensor->IsSramNeeded()) continue;
          const auto touching = tile.touching_rois.find(tensor);
          if (touching == tile.touching_rois.end() || touching->second.Empty()) continue;
          const T4<uint32_t> unit = tensor->attributes->min_loadstore_alignment;
          const Roi roi = touching->second.Intersect(Roi(T4<int32_t>(0, 0, 0, 0), tensor->GetRealDim()));
          if (roi.Empty()) continue;
          if (unit.w != 0 && roi.coord.w % static_cast<int32_t>(unit.w) != 0) return fail(NO_TILING_W, debug);
          if (unit.c != 0 && roi.coord.c % static_cast<int32_t>(unit.c) != 0) return fail(NO_TILING_C, debug);
        }
      }
    }
  }

  // A tile that starts inside a 32W2C block of a tensor it loads (a channel max's two-channel
  // result) would take its start from a region fetch that clips the load, which moves no such
  // blocks: the walk of the tiles fails such a tiling.
  LgTensorSet block_starts;
  for (const Tensor* tensor : input_tensors_) {
    if (tensor->IsFeature() && tensor->IsSramNeeded() && tensor->attributes->special_region_id == 255 &&
        complete_in_sram_.count(tensor) == 0 && resident.count(tensor) == 0 &&
        LoadedTilesStartOnBlocks(tensor->GetLayout())) {
      block_starts.insert(tensor);
    }
  }

  result.status_code = SUCCESS;
  CheckInPlaceTensors(peak);
  TryAllocation(result, choices, peak, speeds, debug, start_ns, block_starts);
  if (result.status_code != SUCCESS) return result;

  // Every SRAM tensor of every instruction against the instruction's tiling limits, once at the
  // extent the tiles need and once at the extent the allocator granted.
  std::optional<TensorSramAllocationMap> resident_places;
  for (const auto& inst : insts_) {
    const uint32_t count = inst->GetInputOutputNumber();
    for (uint32_t i = 0; i < count; ++i) {
      const Tensor* tensor = inst->GetInputOutput(i);
      if (!tensor->attributes->is_sram_needed) continue;
      T4<uint32_t> need;
      T4<uint32_t> granted;
      uint32_t row = 0;
      const auto allocation = result.allocations.find(tensor);
      if (allocation != result.allocations.end()) {
        const auto entry = peak.find(tensor);
        need = entry != peak.end() ? entry->second : T4<uint32_t>{0, 0, 0, 0};
        const auto granted_entry = result.peak_requirements.find(tensor);
        granted = granted_entry != result.peak_requirements.end() ? granted_entry->second : T4<uint32_t>{0, 0, 0, 0};
        if (!(need <= granted)) QXDK_INTERNAL_ERROR("allocate less space");
        row = static_cast<uint32_t>(allocation->second.sram_positions.at(0).slice_offset);
      } else {
        if (resident.count(tensor) == 0) {
          QXDK_INTERNAL_ERROR("if it is not allocated in this layer group, it must have been kept in SRAM");
        }
        need = granted = FullExtent(tensor);
        if (!resident_places.has_value()) resident_places = begin_allocation_->ComputeAllocatedDims();
        row = static_cast<uint32_t>(resident_places->at(tensor).sram_positions.at(0).slice_offset);
      }
      const status_t status = StatusOfTilingFlags(inst->GetQ7TilingFlags(tensor, need, row, *march_config_));
      if (status != SUCCESS) return fail(status, debug);
      const std::array<int32_t, 4> flags = inst->GetQ7TilingFlags(tensor, granted, row, *march_config_);
      if (std::any_of(flags.begin(), flags.end(), [](int32_t f) { return f != 0; })) return fail(OUT_OF_SRAM, debug);
    }
  }

  // A tile whose windows run round their rings: a failed trial, and the search goes on without
  // this tiling or with smaller groups.
  if (!TileCodeFitsItsRings(result)) return fail(NO_TILING_H, debug);

  result.released_after = ById(transient_tensors_);
  result.status_code = SUCCESS;
  ComposeTexts(*this, choices, result, speeds, start_ns, debug || verbose);
  return result;
}

bool Q7LayerGroup::TileCodeFitsItsRings(TryAllocationResult& result) {
  std::vector<std::shared_ptr<Inst>> code = GenerateCode(result, 1, false);
  auto windows = std::make_shared<KnownSramWindows>();
  if (!WindowsFitTheirRings(*march_config_, code, *windows)) return false;
  result.trial_code = std::move(code);
  result.trial_windows = std::move(windows);
  return true;
}

void LayerGroup::TryAllocation(TryAllocationResult& result, const layer_group_choices_t& choices, LgPeakMap& peak,
                               const RoiHSpeedMap& speeds, bool debug_layer, uint64_t start_ns,
                               const LgTensorSet& block_starts) const {
  const auto fail = [&](status_t status) {
    RecordFailure(result, status);
    ComposeTexts(*this, choices, result, speeds, start_ns, debug_layer);
  };
  const LgTensorList whole = ById(complete_in_sram_);
  const T4<uint32_t>& sn = choices.sn;
  // The first tile's requirements: the group's own where its trials keep them, else a copy.
  const TileRequirements* first = nullptr;
  std::optional<TileRequirements> first_copy;
  for (uint32_t n = 0; n < sn.n; ++n) {
    for (uint32_t c = 0; c < sn.c; ++c) {
      for (uint32_t w = 0; w < sn.w; ++w) {
        for (uint32_t h = 0; h < sn.h; ++h) {
          TileRequirements scratch;
          const TileRequirements& tile = TileRequirementsOf(choices, {n, h, w, c}, scratch);
          if (tile.status != SUCCESS) return fail(tile.status);
          for (const Tensor* tensor : ById(block_starts)) {
            const auto touching = tile.touching_rois.find(tensor);
            if (touching == tile.touching_rois.end() || touching->second.Empty()) continue;
            const Roi roi = touching->second.Intersect(Roi(T4<int32_t>(0, 0, 0, 0), tensor->GetRealDim()));
            if (roi.Empty()) continue;
            const T4<uint32_t> block = GetLayoutBlockShape(tensor->GetLayout());
            if (roi.coord.w % static_cast<int32_t>(block.w) != 0) return fail(NO_TILING_W);
            if (roi.coord.c % static_cast<int32_t>(block.c) != 0) return fail(NO_TILING_C);
          }
          bool changed = false;
          for (const auto& [tensor, dims] : tile.sram_dims) {
            T4<uint32_t>& entry = peak[tensor];
            changed = Raise(entry, dims) || changed;
            (void)entry.reduceMultiply();  // the extent's size must fit 32 bits
            if (entry.n != 0 && entry.h != 0 && entry.w != 0 && entry.c != 0) continue;
            // An untouched tensor still takes one layout block of each member of its group.
            const LgTensorList members = GetInPlaceGroupOrSelf(tensor, in_place_groups_);
            T4<uint32_t> block{1, 1, 1, 1};
            for (const Tensor* member : members) block = Max(block, GetLayoutBlockShape(member->GetLayout()));
            for (const Tensor* member : members) {
              if (!(member->GetMinAlignment() % block == T4<uint32_t>(0, 0, 0, 0))) FailTensorAlignmentDim(*member);
            }
            entry = Max(entry, block);
            changed = true;
          }
          for (const Tensor* tensor : whole) {
            if (IsInPlace(*this, tensor)) QXDK_INTERNAL_ERROR("in-place tensors should not be kept in SRAM");
            T4<uint32_t>& entry = peak[tensor];
            const auto touching = tile.touching_rois.find(tensor);
            if (touching != tile.touching_rois.end()) {
              const T4<uint32_t> end = touching->second.OuterEndCoord().ToUnsigned();
              changed = Raise(entry, end.AlignCeil(tensor->GetMinAlignment())) || changed;
            }
            if (!tensor->attributes->limit_input_size) continue;
            const status_t status = CheckWholeTensorLimits(*march_config_, tensor, entry);
            if (status != SUCCESS) return fail(status);
          }
          const bool first_tile = first == nullptr;
          if (first_tile || changed) {
            // A fresh clone each time: an earlier attempt of this trial leaves nothing behind.
            result.allocator = begin_allocation_->Clone();
            result.allocator->ReleaseTensors(prefree_tensors_);
            result.peak_requirements = peak;
            result.allocations =
                result.allocator->AssignPositions(*this, choices, result.peak_requirements, speeds, debug_layer);
            if (result.allocations.empty()) return fail(OUT_OF_SRAM);
          }
          if (first_tile && &tile == &scratch) {
            first_copy = std::move(scratch);
            first = &*first_copy;
          } else if (first_tile) {
            first = &tile;
          }
        }
      }
    }
  }
  for (const Tensor* tensor : ById(no_sram_tensors_)) result.allocations.try_emplace(tensor);

  // A tensor that keeps only the rows it touches wraps around its range; its first rows start
  // where the first tile's rows end, rounded up to its layout block. So do those of a tensor
  // that rolls through slices it shares with others, inside its band of them, when the first
  // tile touches fewer rows than the later ones, or rows that start below the tensor's top (the
  // bottom part of a split): the offset is then negative, and without it the tiles would start
  // as many rows into the band as the first row lies, over the band of the next tensor.
  for (auto& [tensor, allocation] : result.allocations) {
    const bool keeps = allocation.keeps_touching_roi_only;
    if (!(keeps || allocation.shares_slices) || allocation.roi_h_speed <= 0) continue;
    int64_t end = std::numeric_limits<int64_t>::min();
    bool touched = true;
    for (const Tensor* member : GetInPlaceGroupOrSelf(tensor, in_place_groups_)) {
      const auto roi = first->touching_rois.find(member);
      if (!keeps && roi == first->touching_rois.end()) {
        touched = false;
        break;
      }
      const Roi& r = keeps ? first->touching_rois.at(member) : roi->second;
      end = std::max(end, int64_t{r.coord.h} + r.size.h);
    }
    if (!touched) continue;
    const uint32_t k = tensor->GetAlignmentDim().h;
    const int64_t offset =
        int64_t{result.peak_requirements.at(tensor).h} - AlignCeil(CheckedCast<int32_t>(end), uint64_t{k});
    if (!keeps && offset == 0) continue;
    if (offset % k != 0) {
      QXDK_INTERNAL_ERROR("tensor: ", tensor->GetDescription(), " first h offset(", offset,
                          ") in sram is not alignment whit h block dim(", k, ")");
    }
    allocation.first_h_offset = CheckedCast<int32_t>(offset);
  }
}

}  // namespace qxdk
