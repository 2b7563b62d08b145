// The peak SRAM dims of phase 2 by living H blocks.
#include "backend/phase2/phase2_peak_dims.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group_tiling.h"
#include "backend/layer_group/layer_group_trial_answers.h"
#include "backend/phase2/phase2_sliding_window.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "inst/sram_regions.h"
#include "inst/stencil2d_inst.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "march/interface/layer_group_march_facts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

constexpr uint32_t kNotDefined = 4294967295u;
using BlockLife = Phase2BlockLife;

constexpr LayerGroup::status_t kTooLargeStride[4] = {LayerGroup::TOO_LARGE_N_STRIDE, LayerGroup::TOO_LARGE_H_STRIDE,
                                                     LayerGroup::TOO_LARGE_W_STRIDE, LayerGroup::TOO_LARGE_C_STRIDE};

// The blocks of one tensor in a column, and whether the walk itself writes any of them (loads or
// computes them), rather than finding them resident.
struct TensorLives {
  std::vector<BlockLife> blocks;
  bool written = false;
};

// The blocks of the tensors of one column, one entry per tensor id (the first root met with that
// id names it), kept from column to column so that their storage is reused.
class ColumnLives {
 public:
  ColumnLives() { recent_.fill(kNone); }
  void Clear() {
    recent_.fill(kNone);
    count_ = 0;
  }
  // The place of `root`'s id's entry; `added` when it is new, and then without blocks. A new
  // entry may move the others: places stay, references do not.
  uint32_t Of(const Tensor* root, bool& added) {
    added = false;
    uint32_t& slot = recent_[Slot(root->id)];
    if (slot != kNone && roots_[slot]->id == root->id) return slot;
    for (size_t i = 0; i < count_; ++i) {
      if (roots_[i]->id == root->id) {
        slot = static_cast<uint32_t>(i);
        return slot;
      }
    }
    if (count_ == roots_.size()) {
      roots_.emplace_back();
      lives_.emplace_back();
    }
    roots_[count_] = root;
    TensorLives& made = lives_[count_];
    made.blocks.clear();
    made.written = false;
    added = true;
    slot = static_cast<uint32_t>(count_);
    ++count_;
    return slot;
  }
  // The entry of `tensor`'s id, else null.
  TensorLives* Find(const Tensor* tensor) {
    for (size_t i = 0; i < count_; ++i) {
      if (roots_[i]->id == tensor->id) return &lives_[i];
    }
    return nullptr;
  }
  size_t size() const { return count_; }
  const Tensor* root(size_t i) const { return roots_[i]; }
  TensorLives& lives(size_t i) { return lives_[i]; }
  // The entries' places in TensorIdGreater order.
  const std::vector<uint32_t>& Ordered() {
    order_.resize(count_);
    for (size_t i = 0; i < count_; ++i) order_[i] = static_cast<uint32_t>(i);
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) { return roots_[a]->id > roots_[b]->id; });
    return order_;
  }

 private:
  static constexpr uint32_t kNone = 4294967295u;
  static constexpr size_t kSlots = 32;
  static size_t Slot(uint32_t id) { return id % kSlots; }

  std::vector<const Tensor*> roots_;
  std::vector<TensorLives> lives_;
  size_t count_ = 0;
  std::array<uint32_t, kSlots> recent_{};
  std::vector<uint32_t> order_;
};

const Tensor* RootOf(const Tensor& tensor) { return tensor.GetParentOrSelf(); }

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

// The kernel height of a windowed instruction and the input it slides over; null for others.
const Tensor* KernelInput(const Inst& inst, uint32_t& kernel_h) {
  const int32_t type = inst.GetType();
  if (type == CONV || (type == POOLING && !inst.IsGlobalPooling())) {
    const auto* stencil = dynamic_cast<const Stencil2DInst*>(&inst);
    if (stencil == nullptr) QXDK_INTERNAL_ERROR();
    kernel_h = stencil->kernel[0];
    return type == CONV ? inst.GetFeatureInput() : inst.GetInput(0);
  }
  if (type == CONV3D) {
    const auto* conv3d = dynamic_cast<const Conv3dInst*>(&inst);
    if (conv3d == nullptr) QXDK_INTERNAL_ERROR();
    kernel_h = conv3d->kernel_h_;
    return inst.GetFeatureInput();
  }
  return nullptr;
}

// Whether every instruction of `group` finds the rows of its operands from the rows asked of it
// alone, whichever channels are asked, and the channels from the channels alone: the kinds whose
// regions cut along H and along C (or N, where a weight's output channels lie) independently, and
// that do not cut a reduction into steps.
bool RowsApartFromChannels(const LayerGroup& group) {
  if ((group.flags_ & kLgFlagGlobalPooling) != 0) return false;
  for (const auto& inst : group.insts_) {
    switch (inst->GetType()) {
      case CONV:
      case ELEMENTWISE:
      case REORDER:
      case MOVE_TENSOR:
      case SLICE_FILL:
      case PAD_TENSOR:
      case CONCAT_SPLIT:
      case LUT:
        break;
      case POOLING:
        if (inst->IsGlobalPooling()) return false;
        break;
      default:
        return false;
    }
    for (const auto& output : inst->outputs) {
      if (!(output->attributes->reduced_axes == T4<uint32_t>(0, 0, 0, 0))) return false;
    }
  }
  return true;
}

// The least multiple of every alignment `group` and `tensor` give along axis `d`, found once per
// tensor and axis for a walk.
class AlignmentUnits {
 public:
  explicit AlignmentUnits(const LayerGroup& group) : group_(group) {}
  uint64_t Of(const Tensor& tensor, uint32_t d) {
    const auto known = units_.find(&tensor);
    if (known != units_.end()) return known->second[d == 0 ? 0 : 1];
    const auto extra = group_.extra_alignments_.find(&tensor);
    std::array<uint64_t, 2> units{1, 1};
    for (const uint32_t axis : {0u, 3u}) {
      const uint32_t alignments[] = {
          tensor.GetMinAlignment().dim(axis), tensor.attributes->min_loadstore_alignment.dim(axis),
          tensor.attributes->stage_dim_a.dim(axis), GetLayoutBlockShape(tensor.GetLayout()).dim(axis),
          extra != group_.extra_alignments_.end() ? extra->second.dim(axis) : 1u};
      uint64_t& unit = units[axis == 0 ? 0 : 1];
      for (const uint32_t a : alignments) {
        if (a > 1) unit = std::lcm(unit, uint64_t{a});
      }
    }
    units_.emplace(&tensor, units);
    return units[d == 0 ? 0 : 1];
  }

 private:
  const LayerGroup& group_;
  TensorFlatMap<std::array<uint64_t, 2>> units_;
};

// Whether `region`, a region of `tensor` a column's walk reads, is `before`, the one the column it
// is compared with reads there, moved by `by`: along C or N alone (a root's), by a whole number of
// each of its alignments, between regions that start and end on them inside the tensor. Aligning,
// clipping and cutting such regions gives the other column's results moved alike, and their rows
// are the same.
bool AlignedShift(const Tensor* tensor, const Roi& before, const Roi& region, T4<int32_t>& by, AlignmentUnits& units) {
  by = T4<int32_t>(0, 0, 0, 0);
  if (before.Empty() || region.Empty()) return before.Empty() == region.Empty();
  if (!(before.size == region.size)) return false;
  by = region.coord - before.coord;
  if (by == T4<int32_t>(0, 0, 0, 0)) return true;
  if (by.h != 0 || by.w != 0 || (by.n != 0 && by.c != 0) || tensor->GetParent() != nullptr) return false;
  const uint32_t d = by.c != 0 ? 3 : 0;
  const auto unit = static_cast<int64_t>(units.Of(*tensor, d));
  const int64_t extent = tensor->GetRealDim().dim(d);
  for (const Roi* r : {&before, &region}) {
    const int64_t start = r->coord.dim(d);
    const int64_t end = start + r->size.dim(d);
    if (start < 0 || end > extent || start % unit != 0 || end % unit != 0) return false;
  }
  return true;
}

// AlignedShift by the tensor's one shift (`shifts`, filled as tensors are met; empty regions
// leave it open).
bool ShiftedAlike(const Tensor* tensor, const Roi& before, const Roi& region, TensorFlatMap<T4<int32_t>>& shifts,
                  AlignmentUnits& units) {
  T4<int32_t> by;
  if (!AlignedShift(tensor, before, region, by, units)) return false;
  if (region.Empty()) return true;
  const auto [entry, added] = shifts.emplace(tensor, by);
  return added || entry->second == by;
}

// ShiftedAlike over every entry of a map the walk reads and the same map of the other column:
// the regions every piece of a column is cut from, and the rows it records as made.
bool ShiftedAlike(const LgRoiMap& then, const LgRoiMap& now, TensorFlatMap<T4<int32_t>>& shifts,
                  AlignmentUnits& units) {
  if (then.size() != now.size()) return false;
  auto at = then.begin();
  for (const auto& [tensor, region] : now) {
    const auto& [known, before] = *at++;
    if (known != tensor || !ShiftedAlike(tensor, before, region, shifts, units)) return false;
  }
  return true;
}

// The same over the regions a column's H tile asks of the group's outputs. The walk takes of such
// a request its rows, whether it is empty, and whether it lies within the rows made of the tensor
// so far, whose extent is the tensor's region in the column's map of regions in use (`using_rois`):
// a request moved by the tensor's one shift, or by a shift of its own where that region spans the
// whole tensor along N and C (so that every request inside the tensor lies within it) and the
// tensor is not held in a special region (which is made whole, from its request alone).
bool RequestsShiftedAlike(const LgRoiMap& then, const LgRoiMap& now, const LgRoiMap& using_rois,
                          TensorFlatMap<T4<int32_t>>& shifts, AlignmentUnits& units) {
  if (then.size() != now.size()) return false;
  auto at = then.begin();
  for (const auto& [tensor, region] : now) {
    const auto& [known, before] = *at++;
    if (known != tensor) return false;
    T4<int32_t> by;
    if (!AlignedShift(tensor, before, region, by, units)) return false;
    if (region.Empty()) continue;
    const auto shift = shifts.find(tensor);
    if (shift != shifts.end() && shift->second == by) continue;
    const auto used = using_rois.find(tensor);
    if (used == using_rois.end() || tensor->attributes->special_region_id != 255) return false;
    const T4<uint32_t>& real = tensor->GetRealDim();
    const Roi& u = used->second;
    if (u.coord.n != 0 || u.coord.c != 0 || u.size.n != real.n || u.size.c != real.c) return false;
  }
  return true;
}

// The same over the regions each instruction of `group` touches of each of its operands (the tile
// requirements' operand regions, which a piece's are but for their rows): an output's by its
// tensor's one shift, as the walk compares it with the region it is cut from; an input's by any
// aligned shift of its own, as the walk reads of it only its rows and the limits of its extent.
bool ShiftedAlike(const LayerGroup& group, const std::vector<std::vector<Roi>>& then,
                  const std::vector<std::vector<Roi>>& now, TensorFlatMap<T4<int32_t>>& shifts, AlignmentUnits& units) {
  if (then.size() != now.size() || now.size() != group.insts_.size()) return false;
  for (size_t i = 0; i < now.size(); ++i) {
    const Inst& inst = *group.insts_[i];
    const uint32_t inputs = inst.GetInputNumber();
    if (then[i].size() != now[i].size() || now[i].size() != inst.GetInputOutputNumber()) return false;
    for (uint32_t j = 0; j < now[i].size(); ++j) {
      const Tensor* tensor = inst.GetInputOutput(j);
      T4<int32_t> by;
      if (j < inputs ? !AlignedShift(tensor, then[i][j], now[i][j], by, units)
                     : !ShiftedAlike(tensor, then[i][j], now[i][j], shifts, units)) {
        return false;
      }
    }
  }
  return true;
}

std::atomic<uint64_t> shared_columns{0};

class PeakDims {
 public:
  PeakDims(LayerGroup& group, LgPeakMap& peak, const layer_group_choices_t& choices,
           const SlidingWindowWalk* walk = nullptr, bool from_instructions = false, bool share_columns = false)
      : group_(group),
        march_(*group.march_config_),
        peak_(peak),
        choices_(choices),
        walk_(walk),
        from_instructions_(from_instructions),
        share_columns_(share_columns && !from_instructions && choices.sn.c > 1 && RowsApartFromChannels(group)),
        units_(group) {
    if (share_columns_) firsts_.resize(size_t{choices.sn.n} * choices.sn.w);
  }

  LayerGroup::status_t Column(uint32_t n, uint32_t w, uint32_t c);
  LayerGroup::status_t PostPass();

 private:
  uint32_t BlockCount(const Tensor* tensor) const {
    const uint32_t step = HStep(tensor);
    return AlignCeil<uint32_t>(tensor->GetRealDim().h, step) / step;
  }
  uint32_t HStep(const Tensor* tensor) const {
    return walk_ != nullptr ? walk_->HStep(tensor, choices_.sn.h) : group_.GetHStep(tensor, choices_.sn.h);
  }
  LayerGroup::status_t PeakOf(const Tensor* tensor, uint32_t window, bool written, const LgRoiMap& touching);
  // Column walked from its first H tile, taking no other column's blocks.
  LayerGroup::status_t LongColumn(uint32_t n, uint32_t w, uint32_t c) {
    share_columns_ = false;
    const LayerGroup::status_t status = Column(n, w, c);
    share_columns_ = true;
    return status;
  }
  // OUT_OF_SRAM when the peaks so far take more than the SRAM.
  LayerGroup::status_t FitsSram() const;

  // What the first channel tile's column of an N and W tile read and found: the later channel
  // tiles' columns whose reads are these shifted (ShiftedAlike) find the same living blocks.
  struct Window {
    const Tensor* root;
    uint32_t blocks;
    bool written;
  };
  struct FirstColumn {
    bool known = false;
    LgRoiMap touching;
    LgRoiMap using_rois;
    std::vector<std::vector<Roi>> operands;  // per instruction
    std::vector<LgRoiMap> outputs;           // per H tile walked
    std::vector<Window> windows;             // in the order of tensor ids
  };

  LayerGroup& group_;
  const MarchConfig& march_;
  LgPeakMap& peak_;
  const layer_group_choices_t& choices_;
  const SlidingWindowWalk* walk_;
  // Whether the columns' instructions are made and then measured, rather than only recorded.
  bool from_instructions_;
  // Whether the later channel tiles' columns may take the first's blocks.
  bool share_columns_;
  std::vector<FirstColumn> firsts_;  // per N and W tile
  TensorFlatMap<T4<int32_t>> shifts_;
  AlignmentUnits units_;
  // Kept from column to column so that their storage is reused.
  Phase2ColumnRecord record_;
  std::vector<uint32_t> use_entries_;
  ColumnLives lives_;
};

LayerGroup::status_t PeakDims::Column(uint32_t n, uint32_t w, uint32_t c) {
  // The requirements are read where the trial keeps them (or from these), not copied.
  TileRequirements column_scratch;
  TileRequirements tile_scratch;
  const LgRoiMap* touching = nullptr;
  const LgRoiMap* using_rois = nullptr;
  const std::vector<std::vector<Roi>>* operands = nullptr;
  LgRoiMap done;
  std::vector<std::shared_ptr<Inst>> list;
  Phase2ColumnRecord& record = record_;
  record.uses.clear();
  record.count = 0;
  const uint32_t sn_h = choices_.sn.h;
  if (sn_h != 1) {
    layer_group_choices_t whole = choices_;
    whole.sn.h = 1;
    const TileRequirements& req = group_.TileRequirementsOf(whole, {n, 0, w, c}, column_scratch);
    if (req.status != LayerGroup::SUCCESS) return req.status;
    touching = &req.touching_rois;
    using_rois = &req.using_rois;
    operands = &req.operand_rois;
  }
  // A later channel tile's column whose reads are the first's shifted takes the first's blocks
  // (ShiftedAlike): each of its steps is the first's, every region shifted, and finds the same
  // rows, so that only its tile requirements and its peaks are its own. A read that is not so
  // sends the column the long way, from its first H tile.
  FirstColumn* first = share_columns_ ? &firsts_[size_t{n} * choices_.sn.w + w] : nullptr;
  bool shared = first != nullptr && c > 0 && first->known;
  if (shared) {
    shifts_.clear();
    if (sn_h != 1 && (!ShiftedAlike(first->touching, *touching, shifts_, units_) ||
                      !ShiftedAlike(first->using_rois, *using_rois, shifts_, units_) ||
                      !ShiftedAlike(group_, first->operands, *operands, shifts_, units_))) {
      shared = false;
    }
  }
  SlidingWindowRequests outputs;
  uint32_t walked = 0;
  for (uint32_t h = 0; h < sn_h; ++h) {
    const TileRequirements& req = group_.TileRequirementsOf(choices_, {n, h, w, c}, tile_scratch);
    if (req.status == LayerGroup::H_CALCULATION_DONE) break;
    if (req.status != LayerGroup::SUCCESS) return req.status;
    if (sn_h == 1) {
      touching = &req.touching_rois;
      using_rois = &req.using_rois;
      operands = &req.operand_rois;
    }
    if (touching->empty() || using_rois->empty()) {
      QXDK_INTERNAL_ERROR("layer group using or touching rois of tensors is empty ?");
    }
    if (shared) {
      if (h < first->outputs.size() &&
          (sn_h != 1 || (ShiftedAlike(first->touching, *touching, shifts_, units_) &&
                         ShiftedAlike(first->using_rois, *using_rois, shifts_, units_) &&
                         ShiftedAlike(group_, first->operands, *operands, shifts_, units_))) &&
          RequestsShiftedAlike(first->outputs[h], req.output_rois, *using_rois, shifts_, units_)) {
        walked = h + 1;
        continue;
      }
      if (h != 0) return LongColumn(n, w, c);
      shared = false;
    }
    if (first != nullptr && c == 0) {
      if (h == 0) first->outputs.clear();
      first->outputs.push_back(req.output_rois);
    }
    outputs.clear();
    for (const auto& inst : group_.insts_) {
      for (const auto& output : inst->outputs) {
        const Tensor* root = RootOf(*output);
        const auto it = req.output_rois.find(root);
        if (it != req.output_rois.end()) outputs.emplace_back(root, it->second);
      }
    }
    if (outputs.size() != req.output_rois.size()) QXDK_INTERNAL_ERROR("Some output using rois missing?");
    const LayerGroup::status_t status =
        from_instructions_ ? GenerateSlidingWindowStep(group_, list, outputs, *touching, *using_rois, done, choices_,
                                                       {n, h, w, c}, {0, 0, 0, 0}, walk_)
                           : RecordSlidingWindowStep(group_, record, outputs, *touching, *using_rois, done, choices_,
                                                     {n, h, w, c}, *walk_);
    if (status != LayerGroup::SUCCESS) return status;
  }
  if (shared && walked == first->outputs.size()) {
    shared_columns.fetch_add(1, std::memory_order_relaxed);
    for (const Window& window : first->windows) {
      const LayerGroup::status_t status = PeakOf(window.root, window.blocks, window.written, *touching);
      if (status != LayerGroup::SUCCESS) return status;
    }
    return FitsSram();
  }
  // The first column walked another number of H tiles.
  if (shared) return LongColumn(n, w, c);
  // A column whose first tile is already done along H generated nothing and touches nothing.
  const LgRoiMap none;
  if (touching == nullptr) touching = &none;

  if (from_instructions_) {
    for (const auto& inst : list) AppendInstBlockUses(group_, *inst, choices_, {n, 0, w, c}, record);
  }
  const uint32_t count = record.count;
  ColumnLives& lives = lives_;
  lives.Clear();
  // Each use's entry, found once: a column's uses name a few tensors many times over.
  std::vector<uint32_t>& entries = use_entries_;
  entries.clear();
  entries.reserve(record.uses.size());
  const Tensor* last_root = nullptr;
  uint32_t last_entry = 0;
  for (const Phase2BlockUse& use : record.uses) {
    if (use.root != last_root) {
      bool added = false;
      last_entry = lives.Of(use.root, added);
      if (added) lives.lives(last_entry).blocks.resize(BlockCount(use.root));
      last_root = use.root;
    }
    entries.push_back(last_entry);
  }
  // Backwards, so that the last use is met first; the answer does not depend on the order.
  for (size_t u = record.uses.size(); u-- > 0;) {
    const Phase2BlockUse& use = record.uses[u];
    TensorLives& tensor_lives = lives.lives(entries[u]);
    std::vector<BlockLife>& life = tensor_lives.blocks;
    if (use.end > life.size()) QXDK_INTERNAL_ERROR("Invalid block index");
    if (use.defines && use.first < use.end) tensor_lives.written = true;
    const uint32_t k = use.position;
    for (uint32_t b = use.first; b < use.end; ++b) {
      if (!use.defines) {
        life[b].last_use = std::max(life[b].last_use, k);
      } else if (use.reduction) {
        life[b].defined = std::min(life[b].defined, k);
      } else if (life[b].defined != kNotDefined) {
        QXDK_INTERNAL_ERROR("A block is defined by multi insts?");
      } else {
        life[b].defined = k;
      }
    }
  }

  for (const Tensor* contained : group_.contained_tensors_) {
    if (group_.complete_in_sram_.count(contained) == 0) QXDK_INTERNAL_ERROR();
    TensorLives* found = lives.Find(contained);
    if (found == nullptr) continue;
    for (BlockLife& life : found->blocks) life.last_use = count - 1;
  }
  for (const Tensor* resident : GetAlreadyAllocatedTensors(*group_.begin_allocation_)) {
    if (InList(group_.prefree_tensors_, resident)) continue;
    TensorLives* found = lives.Find(resident);
    if (found == nullptr) continue;
    for (BlockLife& life : found->blocks) life.defined = 0;
  }
  if (IsSecondGenerationMarch(march_.march)) {
    for (size_t i = 0; i < lives.size(); ++i) {
      if (!lives.root(i)->attributes->is_filter_output) continue;
      for (BlockLife& life : lives.lives(i).blocks) life.last_use = std::max(life.last_use, life.defined);
    }
  }

  // In the order of tensor ids, as the first refusal met is the trial's answer.
  const bool keep = first != nullptr && c == 0;
  if (keep) {
    first->known = false;
    first->windows.clear();
  }
  for (const uint32_t i : lives.Ordered()) {
    const TensorLives& tensor_lives = lives.lives(i);
    const uint32_t window = CountLivingBlocks(tensor_lives.blocks, count);
    if (keep) first->windows.push_back({lives.root(i), window, tensor_lives.written});
    const LayerGroup::status_t status = PeakOf(lives.root(i), window, tensor_lives.written, *touching);
    if (status != LayerGroup::SUCCESS) return status;
  }
  if (keep) {
    first->touching = *touching;
    first->using_rois = using_rois != nullptr ? *using_rois : LgRoiMap();
    first->operands = operands != nullptr ? *operands : std::vector<std::vector<Roi>>();
    first->known = true;
  }
  return FitsSram();
}

LayerGroup::status_t PeakDims::FitsSram() const {
  uint64_t bytes = 0;
  for (const auto& [tensor, dims] : peak_) {
    const uint64_t bits = uint64_t{dims.n} * dims.h * dims.w * dims.c * tensor->GetElementBitSize();
    bytes += DivExactlyBy8(bits);
  }
  if (bytes > march_.GetSramByteSize()) return LayerGroup::OUT_OF_SRAM;
  return LayerGroup::SUCCESS;
}

LayerGroup::status_t PeakDims::PeakOf(const Tensor* tensor, uint32_t window, bool written, const LgRoiMap& touching) {
  if (tensor->GetParent() != nullptr) QXDK_INTERNAL_ERROR("must be root tensor here");

  const auto touched = touching.find(tensor);
  // A tensor the tile does not touch but that needs SRAM (the running partial sum of a large
  // global pooling) has no region to size: the trial cannot run, and the search tries another.
  if (touched == touching.end()) return LayerGroup::CANNOT_RUN;
  // A tensor the tile reads none of, of which the walk still loads or computes blocks (the first
  // copy of a tile along H that the walk computes in whole H pieces when the tile reads rows of the
  // second copy alone), would be written at an extent the tile's regions do not give: no SRAM is
  // sized for it, so the trial cannot run, and the search tries another. A tensor left in SRAM by
  // an earlier group that the tile reads none of (the channels of a join along C that another
  // tile takes) is alive from the start but neither loaded nor computed: it needs no extent here.
  if (touched->second.Empty() && written && window != 0) return LayerGroup::CANNOT_RUN;
  const uint32_t step = HStep(tensor);
  const T4<uint32_t>& real = tensor->GetRealDim();
  Roi region = touched->second;
  region.size.h = std::min(window * step, real.h);

  const T4<uint32_t> minimum = tensor->GetMinAlignment();
  if (tensor->IsModelInput() && tensor->attributes->input_source == kInputFromResizer) {
    const ResizerConfig& resizer = march_.resizer_config;
    const Roi aligned =
        region.AlignOutward({1, std::max(2u, minimum.h), std::max(minimum.w, ResizerWidthUnit(march_)), 1});
    if (aligned.size.c != 1 && aligned.size.c != 3) QXDK_INTERNAL_ERROR("resizer input channel must be 1 or 3");
    const uint64_t h = std::max(aligned.size.h, resizer.resizer_min_height);
    const uint64_t w = std::max(aligned.size.w, resizer.resizer_min_width);
    if (h > resizer.resizer_max_height) return LayerGroup::TOO_LARGE_H;
    if (w > resizer.resizer_max_width) return LayerGroup::TOO_LARGE_W;
    if (h * w > resizer.resizer_max_area) return LayerGroup::TOO_LARGE_AREA;
  }
  const auto extra = group_.extra_alignments_.find(tensor);
  T4<uint32_t> dims = region.AlignOutward(extra != group_.extra_alignments_.end() ? extra->second : minimum).size;
  dims.h = std::min(window * step, AlignCeil<uint32_t>(real.h, minimum.h));

  if (tensor->attributes->limit_input_size) {
    const T4<uint32_t> limits = MaxInputDims(march_);
    if (dims.n > limits.n) return LayerGroup::TOO_LARGE_N;
    if (dims.h > limits.h) return LayerGroup::TOO_LARGE_H;
    if (dims.w > limits.w) return LayerGroup::TOO_LARGE_W;
    if (dims.c > limits.c) return LayerGroup::TOO_LARGE_C;
    const int32_t kind = tensor->GetTensorType();
    if (kind == 0 || kind == 5) {
      const uint32_t layout = tensor->GetLayout();
      const T4<uint32_t> block = GetLayoutBlockShape(layout);
      T4<uint32_t> steps = ComputeLayoutSteps(GetLayoutOrderType(layout), block, dims.AlignCeil(block), false);
      const CompositeInst* composite = nullptr;
      int writers = 0;
      for (const auto& inst : group_.insts_) {
        for (const auto& output : inst->outputs) {
          if (output.get() != tensor) continue;
          ++writers;
          composite = inst->GetType() == COMPOSITE ? dynamic_cast<const CompositeInst*>(inst.get()) : nullptr;
        }
      }
      if (writers == 1 && composite != nullptr) {
        steps.h *= AlignCeil<uint32_t>(static_cast<uint32_t>(composite->factor_h), block.h) / block.h;
        steps.w *= AlignCeil<uint32_t>(static_cast<uint32_t>(composite->factor_w), block.w) / block.w;
      }
      const T4<uint32_t> max_steps = MaxSramSteps(march_);
      for (uint32_t d = 0; d < 4; ++d) {
        if (steps.dim(d) > max_steps.dim(d) && dims.dim(d) > block.dim(d)) return kTooLargeStride[d];
      }
    }
  }
  T4<uint32_t>& entry = peak_[tensor];
  entry = T4<uint32_t>(std::max(entry.n, dims.n), std::max(entry.h, dims.h), std::max(entry.w, dims.w),
                       std::max(entry.c, dims.c));
  return LayerGroup::SUCCESS;
}

LayerGroup::status_t PeakDims::PostPass() {
  const uint32_t code = march_.march;
  for (const auto& inst : group_.insts_) {
    uint32_t kernel_h = 0;
    if (const Tensor* input = KernelInput(*inst, kernel_h)) {
      // A window whose output no result needs (a convolution inside a rectifier whose channels a
      // later slice drops) runs in no tile, and its input is held nowhere.
      const auto held = peak_.find(input);
      if (held != peak_.end()) {
        held->second.h = std::max(held->second.h, AlignCeil<uint32_t>(kernel_h, input->GetMinAlignment().h));
      }
    }
    if (march_.skip_reduction_transform || !inst->IsGlobalPooling()) continue;
    if (inst->outputs.size() != 1) QXDK_INTERNAL_ERROR("Expected one output");
    const Tensor* root = RootOf(*inst->outputs[0]);
    const Tensor* partial = root->attributes->temp_tensor.get();
    if (partial == nullptr) QXDK_INTERNAL_ERROR("temporary partial sum root tensor should be initialized firstly");
    const auto partial_peak = peak_.find(partial);
    if (partial_peak == peak_.end()) continue;
    if (!IsSecondGenerationMarch(code)) {
      QXDK_UNREACHABLE("invalid march for global average pooling not supporting partial sum inplace");
    }
    const bool v31 = code == kMarchV31;
    if (partial->attributes->element_type != ELEMENT_TYPE_INT32 || partial->GetLayout() != (v31 ? 214u : 136u)) {
      QXDK_INTERNAL_ERROR("invalid global average pooling partial sum type");
    }
    const uint32_t sum_c = partial_peak->second.c;
    switch (root->attributes->element_type) {
      case ELEMENT_TYPE_INT16:
        if (!IsSameLayoutBlock(root->GetLayout(), v31 ? 210 : 211))
          QXDK_INTERNAL_ERROR("invalid output layout for GAP");
        peak_[root].c = sum_c * 2;
        break;
      case ELEMENT_TYPE_INT32:
        break;
      case ELEMENT_TYPE_INT8:
        if (!IsSameLayoutBlock(root->GetLayout(), v31 ? 209 : 210))
          QXDK_INTERNAL_ERROR("invalid output layout for GAP");
        peak_[root].c = sum_c * 4;
        break;
      default:
        QXDK_UNREACHABLE("invalid global average pooling output type");
    }
  }
  group_.UpdateInPlaceTensors(peak_);
  if (choices_.load_store_buffer != 0) {
    if (group_.load_buffer_tensor_ != nullptr) peak_[group_.load_buffer_tensor_.get()] = {0, 0, 0, 0};
    if (group_.store_buffer_tensor_ != nullptr) peak_[group_.store_buffer_tensor_.get()] = {0, 0, 0, 0};
  }
  return LayerGroup::SUCCESS;
}

}  // namespace

uint32_t CountLivingBlocks(const std::vector<Phase2BlockLife>& blocks, uint32_t count) {
  // The widest run of blocks alive at one moment; a cycle restarting at a lower block measures
  // from there up to the highest block seen. A block is alive from the instruction that defines
  // it to its last use, once: the blocks join the lowest and highest alive in the order they are
  // defined, and each leaves them when it reaches the top past its last use (a walk of many
  // instructions over many blocks asks each block once, not once per instruction). The lowest and
  // highest alive change only where a block is defined or one past a last use: the walk visits
  // those instructions alone, as the others find what the one before them found.
  struct Join {
    uint32_t defined;
    uint32_t block;
    bool operator<(const Join& other) const {
      return defined != other.defined ? defined < other.defined : block < other.block;
    }
  };
  thread_local std::vector<Join> order;
  thread_local std::vector<uint32_t> moments;
  thread_local std::vector<uint32_t> lowest;   // a heap whose top is the lowest block that joined
  thread_local std::vector<uint32_t> highest;  // a heap whose top is the highest
  order.clear();
  moments.clear();
  lowest.clear();
  highest.clear();
  for (uint32_t b = 0; b < blocks.size(); ++b) {
    const Phase2BlockLife& life = blocks[b];
    if (life.defined == kNotDefined || life.defined >= count || life.defined > life.last_use) continue;
    order.push_back({life.defined, b});
    moments.push_back(life.defined);
    if (uint64_t{life.last_use} + 1 < count) moments.push_back(life.last_use + 1);
  }
  // By definition, then block: the blocks defined together join in their order.
  std::sort(order.begin(), order.end());
  std::sort(moments.begin(), moments.end());
  moments.erase(std::unique(moments.begin(), moments.end()), moments.end());
  const auto higher = [](uint32_t a, uint32_t b) { return a > b; };
  const auto lower = [](uint32_t a, uint32_t b) { return a < b; };
  size_t joined = 0;
  uint32_t window = 0;
  uint32_t first0 = 0;
  uint32_t top = 0;
  for (const uint32_t i : moments) {
    for (; joined < order.size() && order[joined].defined <= i; ++joined) {
      lowest.push_back(order[joined].block);
      std::push_heap(lowest.begin(), lowest.end(), higher);
      highest.push_back(order[joined].block);
      std::push_heap(highest.begin(), highest.end(), lower);
    }
    while (!lowest.empty() && blocks[lowest.front()].last_use < i) {
      std::pop_heap(lowest.begin(), lowest.end(), higher);
      lowest.pop_back();
    }
    while (!highest.empty() && blocks[highest.front()].last_use < i) {
      std::pop_heap(highest.begin(), highest.end(), lower);
      highest.pop_back();
    }
    if (lowest.empty()) continue;
    const uint32_t first = lowest.front();
    const uint32_t last = highest.front();
    top = std::max(top, last);
    uint32_t now = 0;
    if (first < first0) {
      now = top - first + 1;
    } else {
      if (last < first) QXDK_INTERNAL_ERROR("Invalid living block index");
      now = last - first + 1;
    }
    window = std::max(window, now);
    first0 = first;
  }

  return window;
}

LayerGroup::status_t FinishPhase2PeakDims(LayerGroup& group, LgPeakMap& peak, const layer_group_choices_t& choices) {
  return PeakDims(group, peak, choices).PostPass();
}

namespace {

LayerGroup::status_t PeakDimsOfColumns(LayerGroup& group, LgPeakMap& peak, const layer_group_choices_t& choices,
                                       bool from_instructions, bool share_columns) {
  // The columns' instructions are only measured here, never kept as code: they need no names.
  const SlidingWindowWalk walk(group, false);
  // Every piece of every column asks for the layout blocks of the same few tensors again.
  SramGeometryMemo geometry;
  PeakDims dims(group, peak, choices, &walk, from_instructions, share_columns);
  for (uint32_t c = 0; c < choices.sn.c; ++c) {
    for (uint32_t n = 0; n < choices.sn.n; ++n) {
      for (uint32_t w = 0; w < choices.sn.w; ++w) {
        const LayerGroup::status_t status = dims.Column(n, w, c);
        if (status != LayerGroup::SUCCESS) return status;
      }
    }
  }
  return dims.PostPass();
}

std::atomic<bool> cross_check{false};
std::atomic<uint64_t> cross_checks{0};

std::string DescribePeaks(LayerGroup::status_t status, const LgPeakMap& peak) {
  std::string text = "status " + std::to_string(static_cast<int>(status)) + ":";
  for (const auto& [tensor, dims] : peak) text += " " + tensor->GetDescription() + " " + dims.ToShapeString();
  return text;
}

}  // namespace

LayerGroup::status_t Phase2FirstColumnStatus(LayerGroup& group, const layer_group_choices_t& choices) {
  // Column (0, 0, 0) comes first; cut along H it first asks for its whole H, else its one H tile,
  // where only H_CALCULATION_DONE would not end the walk (and the first tile is never done).
  layer_group_choices_t first = choices;
  first.sn.h = 1;
  TileRequirements scratch;
  const LayerGroup::status_t status = group.TileRequirementsOf(first, {0, 0, 0, 0}, scratch).status;
  return choices.sn.h == 1 && status == LayerGroup::H_CALCULATION_DONE ? LayerGroup::SUCCESS : status;
}

LayerGroup::status_t ComputePhase2PeakDims(LayerGroup& group, LgPeakMap& peak, const layer_group_choices_t& choices) {
  if (!cross_check.load(std::memory_order_relaxed)) return PeakDimsOfColumns(group, peak, choices, false, true);
  LgPeakMap every = peak;
  LgPeakMap made = peak;
  const LayerGroup::status_t status = PeakDimsOfColumns(group, peak, choices, false, true);
  const LayerGroup::status_t walked = PeakDimsOfColumns(group, every, choices, false, false);
  const LayerGroup::status_t expected = PeakDimsOfColumns(group, made, choices, true, false);
  // A failed answer's map is partial, but every walk stops at the same point.
  if (status != walked || peak != every) {
    QXDK_INTERNAL_ERROR("the peak dims of layer group ", group.name_,
                        " with columns sharing their blocks differ from every column's own: ",
                        DescribePeaks(status, peak), " against ", DescribePeaks(walked, every));
  }
  if (walked != expected || every != made) {
    QXDK_INTERNAL_ERROR("the recorded peak dims of layer group ", group.name_,
                        " differ from its instructions': ", DescribePeaks(walked, every), " against ",
                        DescribePeaks(expected, made));
  }
  const LayerGroup::status_t first = Phase2FirstColumnStatus(group, choices);
  if (first != LayerGroup::SUCCESS && first != status) {
    QXDK_INTERNAL_ERROR("the first column of layer group ", group.name_, " fails ", StatusName(first), " but its walk ",
                        StatusName(status));
  }
  cross_checks.fetch_add(1, std::memory_order_relaxed);
  return status;
}

LayerGroup::status_t RememberedPhase2PeakDims(LayerGroup& group, LgPeakMap& peak, const layer_group_choices_t& choices,
                                              const std::string& group_key) {
  if (!peak.empty()) QXDK_INTERNAL_ERROR("a remembered peak analysis starts from no peak dims");
  std::string key = TileRequirementsKey(group_key, choices, {0, 0, 0, 0});
  key += static_cast<char>(choices.load_store_buffer != 0 ? 1 : 0);
  if (group.trial_answers_ == nullptr) group.trial_answers_ = std::make_unique<LayerGroupTrialAnswers>();
  const LayerGroupTrialAnswers::PeakAnswer* known = group.trial_answers_->FindPeak(key);
  if (known != nullptr && !cross_check.load(std::memory_order_relaxed)) {
    peak = known->peak;
    return known->status;
  }
  LayerGroupTrialAnswers::PeakAnswer answer;
  answer.status = ComputePhase2PeakDims(group, answer.peak, choices);
  if (known != nullptr && (known->status != answer.status || known->peak != answer.peak)) {
    QXDK_INTERNAL_ERROR("the remembered peak dims of layer group ", group.name_,
                        " differ from its walk's: ", DescribePeaks(known->status, known->peak), " against ",
                        DescribePeaks(answer.status, answer.peak));
  }
  const LayerGroup::status_t status = answer.status;
  peak = answer.peak;
  group.trial_answers_->RememberPeak(std::move(key), std::move(answer));
  return status;
}

void SetPhase2PeakDimsCrossCheck(bool on) { cross_check.store(on, std::memory_order_relaxed); }

bool Phase2PeakDimsCrossCheckOn() { return cross_check.load(std::memory_order_relaxed); }

uint64_t Phase2PeakDimsCrossChecks() { return cross_checks.load(std::memory_order_relaxed); }

LayerGroup::status_t ComputePhase2PeakDimsFromInstructions(LayerGroup& group, LgPeakMap& peak,
                                                           const layer_group_choices_t& choices) {
  return PeakDimsOfColumns(group, peak, choices, true, false);
}

uint64_t Phase2PeakDimsSharedColumns() { return shared_columns.load(std::memory_order_relaxed); }

}  // namespace qxdk
