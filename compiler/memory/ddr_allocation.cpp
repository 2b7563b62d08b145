// AllocateDdrSpace: region placement of the DDR tensors of a scheduled graph.
#include "compiler/memory/ddr_allocation.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <numeric>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "common/prefetch.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_access_groups.h"
#include "compiler/memory/parameter_placement.h"
#include "inst/ddr_inst.h"
#include "inst/inst_walk_prefetch.h"
#include "inst/load_store_inst.h"
#include "inst/model_io_tensors.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "runtime/log.h"

namespace qxdk {
namespace {

constexpr int32_t kUnplaced = INT32_MAX;
constexpr uint32_t kIllegalRegionTypeStatus = 16;
constexpr size_t kPrefetchDistance = kInstWalkPrefetchDistance;
constexpr size_t kMaxInstsByAccess = 1000000;  // above it, allocation by instruction is switched off

void CheckRegionKind(int32_t kind) {
  if (kind < 0 || kind >= kDdrRegionKindCount) RuntimeFatalCheck(kIllegalRegionTypeStatus, QXRT_SOURCE_TAG, __LINE__);
}

Tensor& Root(Tensor* tensor) { return *tensor->GetParentOrSelf(); }

// The key of an Inst in the fallback position index: its address without the allocator's
// alignment bits.
uint64_t InstKey(const Inst* inst) { return reinterpret_cast<uintptr_t>(inst) >> 4; }

/// The working state of one AllocateDdrSpace call. Tensors are numbered in the order the call
/// meets them (DdrTensorTable) and Insts by their position in the global order: every table is
/// a vector over those numbers.
class DdrAllocator {
 public:
  DdrAllocator(Compiler& compiler, bool use_compressed_size)
      : compiler_(compiler), march_(*compiler.march_config), use_compressed_size_(use_compressed_size) {}

  DdrAllocationResult Run();

 private:
  void BuildOrder(DdrAllocationResult& result);
  void AssignPositions();
  void ComputeAliveRanges();
  void JoinViewParts();
  void JoinIdentityPasses();
  void PlaceModelIo();
  void PlaceRamRegion();
  void PlaceReuseCandidates();
  void CollectWholeTensors();
  void RecordAccesses();
  void PlaceByAccess();
  void FinishAliasParts();
  void Complete();

  AliveRange Extended(size_t index, uint32_t root, AliveRange range) const;
  /// Registers `root` with `range`: a new tensor takes the range and joins `ddr_tensors`; a known
  /// one extends its last position (its first never moves).
  void Register(Tensor& root, AliveRange range) { RegisterNumber(tensors_.Number(root), range); }
  /// Widens the range of `root` to cover `range`, registering it when new.
  void Merge(Tensor& root, AliveRange range) {
    DdrTensorInfo& info = tensors_[tensors_.Number(root)];
    if (!info.alive) {
      Register(root, range);
      return;
    }
    info.range.first = std::min(info.range.first, range.first);
    info.range.last = std::max(info.range.last, range.last);
  }
  DdrTensorInfo* Alive(const Tensor& root) {
    const uint32_t number = tensors_.Find(root);
    return number != kNoDdrNumber && tensors_[number].alive ? &tensors_[number] : nullptr;
  }
  bool IsPart(const Tensor& root) const {
    const uint32_t number = tensors_.Find(root);
    return number != kNoDdrNumber && tensors_[number].whole != kNoDdrNumber;
  }
  uint32_t SizeOf(const Tensor& tensor) const { return march_.GetTensorSramByteSize(tensor, use_compressed_size_); }
  void AddAlias(Tensor* part, Tensor* whole, const T4<uint32_t>& coord) {
    const uint32_t whole_number = tensors_.Number(*whole);
    DdrTensorInfo& info = tensors_[tensors_.Number(*part)];
    if (info.whole == kNoDdrNumber) {
      info.whole = whole_number;
      info.coord = coord;
    }
    alias_order_.push_back(part);
  }
  Tensor& WholeOf(const Tensor& part) const { return *tensors_[tensors_[tensors_.Find(part)].whole].tensor; }
  const T4<uint32_t>& CoordOf(const Tensor& part) const { return tensors_[tensors_.Find(part)].coord; }
  bool IsWholeAccess(const Tensor& root) const {
    const uint32_t number = tensors_.Find(root);
    return number != kNoDdrNumber && tensors_[number].whole_access;
  }

  using InstFacts = DdrInstFacts;
  uint32_t Operand(const InstFacts& f, uint32_t i) const { return operands_[f.operands_begin + i]; }
  uint32_t Outputs(const InstFacts& f) const { return f.operands_end - f.operands_begin - f.inputs; }
  /// Registers the root numbered `number` as Register does.
  void RegisterNumber(uint32_t number, AliveRange range) {
    DdrTensorInfo& info = tensors_[number];
    if (!info.alive) {
      info.alive = true;
      info.range = range;
      compiler_.ddr_tensors.push_back(info.tensor->shared_from_this());
      ddr_numbers_.push_back(number);
      return;
    }
    info.range.last = std::max(info.range.last, range.last);
  }
  /// The number of entry `i` of the Compiler's DDR list (only before the parameters join it).
  uint32_t DdrNumber(size_t i) {
    if (i >= initial_ddr_count_) return ddr_numbers_[i - initial_ddr_count_];
    return tensors_.Number(*compiler_.ddr_tensors[i]);
  }

  Compiler& compiler_;
  const MarchConfig& march_;
  const bool use_compressed_size_;
  std::vector<Inst*> order_;        // the global order; the segments own the Insts
  std::vector<InstFacts> facts_;    // per position of order_
  std::vector<uint32_t> operands_;  // operand root numbers; kNoDdrNumber for an absent operand
  size_t initial_ddr_count_ = 0;
  std::vector<uint32_t> ddr_numbers_;   // the numbers of the DDR list's entries this call added
  uint32_t first_repeat_ = UINT32_MAX;  // the first position whose Inst appeared before
  // Per position of order_: whether the Inst runs as device code, whether it sits in a host segment.
  std::vector<uint8_t> device_;
  std::vector<uint8_t> is_host_;
  std::vector<int32_t> segment_end_;
  std::vector<AliveRange> ranges_;  // per position of order_
  // Inst -> position, only looked up. By id, as ids follow creation order and the walk visits
  // neighbouring slots; a clone that kept its original's id goes by address in the second index.
  DenseIdIndex positions_;
  DenseIndex shared_id_positions_;
  /// Gives `inst` the position `position` unless it has one; returns whether it was new.
  bool InsertPosition(const Inst& inst, uint32_t position) {
    bool added = false;
    const uint32_t found = positions_.Insert(static_cast<uint32_t>(inst.id), position, &added);
    if (added || order_[found] == &inst) return added;
    shared_id_positions_.Insert(InstKey(&inst), position, &added);
    return added;
  }
  uint32_t FindPosition(const Inst& inst) const {
    const uint32_t found = positions_.Find(static_cast<uint32_t>(inst.id));
    if (found == DenseIndex::kAbsent || order_[found] == &inst) return found;
    return shared_id_positions_.Find(InstKey(&inst));
  }
  DdrTensorTable tensors_;
  std::vector<Tensor*> alias_order_;                    // parts in the order they were joined, for deterministic walks
  std::vector<std::shared_ptr<Inst>> with_parameters_;  // the Insts with a parameter operand, in order
  bool by_inst_ = false;
  DdrAccessContext access_;
};

DdrAllocationResult DdrAllocator::Run() {
  if (compiler_.completed_steps.count(21) == 0) QXDK_INTERNAL_ERROR("must allocate DDR space after scheduling");
  compiler_.region_sizes[kRamRegion] = compiler_.ram_region_capacity;
  DdrAllocationResult result;
  initial_ddr_count_ = compiler_.ddr_tensors.size();
  BuildOrder(result);
  AssignPositions();
  ComputeAliveRanges();
  JoinViewParts();
  JoinIdentityPasses();
  by_inst_ =
      compiler_.options.detailed_optimizations[kReuseRegionByInst].enabled != 0 && compiler_.options.core_num < 2;
  if (by_inst_ && order_.size() > kMaxInstsByAccess) {
    // Too many Insts to record one by one; the switch stays off for later calls.
    compiler_.options.detailed_optimizations[kReuseRegionByInst].enabled = 0;
    by_inst_ = false;
  }
  if (by_inst_) {
    CollectWholeTensors();
    RecordAccesses();
  }
  PlaceModelIo();
  PlaceRamRegion();
  PlaceReuseCandidates();
  FinishAliasParts();
  PlaceParameters(compiler_, use_compressed_size_, with_parameters_);
  Complete();
  return result;
}

void DdrAllocator::BuildOrder(DdrAllocationResult& result) {
  // The order first, from the segments' lists alone: no Inst is visited yet.
  constexpr uint32_t kNoSegment = UINT32_MAX;
  uint32_t last_device_segment = kNoSegment;
  const size_t segments = compiler_.segments.size();
  segment_end_.reserve(segments);
  order_.reserve(segments);
  is_host_.reserve(segments);
  device_.reserve(segments);
  int32_t last_kind = 0;
  bool last_kind_jit = false;
  for (uint32_t s = 0; s < segments; ++s) {
    // A segment's list sits apart from the segment: fetch a few ahead.
    if (s + kPrefetchDistance < segments) {
      const CodegenState& ahead = compiler_.segments[s + kPrefetchDistance];
      PrefetchLine(ahead.cpu_operator != 0 ? static_cast<const void*>(ahead.insts.data())
                                           : static_cast<const void*>(ahead.funccalls.data()));
    }
    const CodegenState& segment = compiler_.segments[s];
    const int32_t kind = static_cast<int32_t>(segment.cpu_operator);
    bool device_code = false;
    if (kind != 0) {
      // Neighbouring segments are mostly of one kind.
      if (kind != last_kind) {
        last_kind = kind;
        last_kind_jit = GetSegmentTarget(march_.march, kind) == kSegmentTargetJit;
      }
      const bool jit = last_kind_jit;
      device_code = jit && !segment.insts.empty();
      for (const std::shared_ptr<Inst>& inst : segment.insts) {
        order_.push_back(inst.get());
        is_host_.push_back(1);
        device_.push_back(jit ? 1 : 0);
      }
    } else {
      device_code = true;
      for (const FunccallRecord& group : segment.funccalls) {
        for (const std::shared_ptr<Inst>& inst : group.insts) {
          order_.push_back(inst.get());
          is_host_.push_back(0);
          device_.push_back(1);
        }
      }
    }
    segment_end_.push_back(static_cast<int32_t>(order_.size()) - 1);
    if (device_code) last_device_segment = s;
  }
  const size_t count = order_.size();
  facts_.reserve(count);
  operands_.reserve(2 * count);
  result.tensors.reserve(count);  // an Inst usually brings one new tensor
  positions_.Reserve(count);
  tensors_.Reserve(count + count / 4 + 16);
  // Recording by instruction visits each transfer's SRAM side again; the transfers it is sure to
  // record have theirs taken during this walk instead.
  const bool gather_transfers = compiler_.options.detailed_optimizations[kReuseRegionByInst].enabled != 0 &&
                                compiler_.options.core_num < 2 && count <= kMaxInstsByAccess;
  if (gather_transfers) {
    access_.sram_regions.assign(count, Roi{});
    access_.sram_tensors.assign(count, nullptr);
  }
  struct LastTransfer {
    const Tensor* tensor = nullptr;
    bool is_load = false;
    std::array<uint8_t, 4> direction_flags{};
    Roi written_roi;
    Roi sram_region;
  } last_transfer;
  constexpr uint32_t kHostCode = UINT32_MAX;
  // `segment_index`: of device code, the segment its reads must not go back before.
  auto gather = [&](Inst& i, uint32_t position, uint32_t segment_index) {
    InstFacts f;
    f.type = i.GetType();
    f.id = i.id;
    f.segment = i.segment_id;
    f.core = i.core_id;
    f.view = i.GetViewMode();
    f.identity = i.IsStepwiseFitIdentity();
    f.operands_begin = static_cast<uint32_t>(operands_.size());
    f.inputs = static_cast<uint32_t>(i.inputs.size());
    // The inputs, then the outputs, in one loop body.
    for (const std::vector<std::shared_ptr<Tensor>>* side : {&i.inputs, &i.outputs}) {
      const bool is_input = side == &i.inputs;
      for (const std::shared_ptr<Tensor>& tensor : *side) {
        if (tensor == nullptr) {  // an absent optional input
          operands_.push_back(kNoDdrNumber);
          continue;
        }
        Tensor& root = Root(tensor.get());
        const uint32_t number = tensors_.Number(root);
        operands_.push_back(number);
        DdrTensorInfo& info = tensors_[number];
        if (segment_index != kHostCode && is_input) {
          if (info.segment_read && segment_index < info.read_segment) QXDK_INTERNAL_ERROR("Bad segment index");
          info.segment_read = true;
          info.read_segment = segment_index;
        }
        if (root.attributes->ddr_index != kUnplaced) continue;
        if (!info.collected) {
          info.collected = true;
          result.tensors.push_back(&root == tensor.get() ? tensor : root.shared_from_this());
        }
      }
    }
    f.operands_end = static_cast<uint32_t>(operands_.size());
    const bool added = InsertPosition(i, position);
    if (!added) first_repeat_ = std::min(first_repeat_, position);
    if (f.type == LOAD || f.type == STORE) {
      const auto& load_store = static_cast<const LoadStoreInst&>(i);
      f.in_ram = load_store.in_ram_region;
      f.offset_set = load_store.first_ddr_offset_in_root != kUnplaced;
      const uint32_t ddr_side = f.type == LOAD ? (i.outputs.size() == 1 ? operands_.back() : kNoDdrNumber)
                                               : (i.inputs.size() == 1 ? operands_[f.operands_begin] : kNoDdrNumber);
      f.feature_transfer = ddr_side != kNoDdrNumber && tensors_[ddr_side].tensor_type == kTensorFeature;
      if (gather_transfers && f.feature_transfer) {
        const Tensor* sram_tensor = load_store.GetSramTensor();
        // The region depends on the direction, the flags, the SRAM tensor and the written region
        // only; transfers of one tensor's tiles often follow each other with equal ones.
        const bool is_load = f.type == LOAD;
        if (sram_tensor != last_transfer.tensor || is_load != last_transfer.is_load ||
            load_store.direction_flags != last_transfer.direction_flags ||
            !(load_store.written_roi == last_transfer.written_roi)) {
          last_transfer = {sram_tensor, is_load, load_store.direction_flags, load_store.written_roi,
                           load_store.GetSramRoi(march_)};
        }
        access_.sram_regions[position] = last_transfer.sram_region;
        access_.sram_tensors[position] = sram_tensor;
      }
      if (!f.offset_set && added) {
        result.load_stores.push_back(std::static_pointer_cast<LoadStoreInst>(i.shared_from_this()));
      }
    }
    facts_.push_back(f);
  };
  // Then each Inst's facts. The Insts sit apart on the heap: fetching them ahead, across the
  // segments' borders, hides the misses on each. A transfer's own fields follow the base's.
  const size_t positions = order_.size();
  for (size_t position = 0; position < positions; ++position) {
    PrefetchInstWalk(
        position, positions, [&](size_t k) { return order_[k]; }, sizeof(LoadStoreInst));
    Inst& inst = *order_[position];
    if (is_host_[position] != 0) {
      gather(inst, static_cast<uint32_t>(position), kHostCode);
      continue;
    }
    if (inst.core_id > 1) QXDK_INTERNAL_ERROR("Bad core index");
    gather(inst, static_cast<uint32_t>(position), static_cast<uint16_t>(inst.segment_id));
  }
  // Device code keeps every segment up to it alive to its end; the last such segment decides.
  if (last_device_segment != kNoSegment) {
    const int32_t end = segment_end_[last_device_segment];
    std::fill(segment_end_.begin(), segment_end_.begin() + last_device_segment + 1, end);
  }
}

void DdrAllocator::AssignPositions() {
  // Each Inst's own position first; a check then extends those of the Insts before it.
  ranges_.resize(order_.size());
  for (size_t i = 0; i < order_.size(); ++i) ranges_[i] = AliveRange{static_cast<int32_t>(i), static_cast<int32_t>(i)};
  for (size_t i = 0; i < order_.size(); ++i) {
    const int32_t position = static_cast<int32_t>(i);
    if (facts_[i].type == CHECK) {
      for (const auto& checked : static_cast<const CheckInst&>(*order_[i]).checked_insts) {
        // Only an Inst before the check has a position yet.
        const uint32_t found = FindPosition(*checked);
        if (found == DenseIndex::kAbsent || found >= i) {
          QXDK_INTERNAL_ERROR("checked inst ", checked->name, " has no position");
        }
        AliveRange& range = ranges_[found];
        if (range.last >= position) QXDK_INTERNAL_ERROR("checked inst ", checked->name, " is checked twice");
        range.last = position;
      }
    }
    if (i == first_repeat_) {
      QXDK_INTERNAL_ERROR("inst ", order_[i]->name, " appears twice in the global order");
    }
  }
}

inline AliveRange DdrAllocator::Extended(size_t index, uint32_t root, AliveRange range) const {
  const int32_t region = tensors_[root].located_region;
  if (device_[index] != 0 && (region == kOutputRegions || region == kIntermediateRegion)) {
    range.last = std::max(range.last, segment_end_.at(static_cast<uint16_t>(facts_[index].segment)));
  }
  return range;
}

void DdrAllocator::ComputeAliveRanges() {
  for (const auto& tensor : compiler_.always_alive_tensors) {
    const uint32_t number = tensors_.Number(Root(tensor.get()));
    DdrTensorInfo& info = tensors_[number];
    if (!info.alive) {
      info.alive = true;
      compiler_.ddr_tensors.push_back(info.tensor->shared_from_this());
      ddr_numbers_.push_back(number);
    }
    info.range = AliveRange{INT32_MIN, INT32_MAX};
  }
  const bool second_generation = IsSecondGenerationMarch(march_.march);
  auto check_ram = [&](size_t index, uint32_t root) {
    const bool in_ram = tensors_[root].located_region == kRamRegion;
    if (facts_[index].in_ram != in_ram) {
      QXDK_INTERNAL_ERROR("ram region mark of ", order_[index]->name, " does not match its tensor");
    }
  };
  auto is_model_role = [&](uint32_t root) {
    const int32_t role = tensors_[root].role;
    return role == kFeatureModelInput || role == kFeatureModelOutput || role == kFeatureIntermediate;
  };
  // The operands share their roots' attributes: a root's type and role are its operands'.
  auto is_feature = [&](uint32_t root) { return tensors_[root].tensor_type == kTensorFeature; };
  auto present = [&](size_t index, uint32_t root) {
    if (root == kNoDdrNumber) QXDK_INTERNAL_ERROR(order_[index]->name, " misses an operand");
    return root;
  };
  for (size_t index = 0; index < order_.size(); ++index) {
    const InstFacts& f = facts_[index];
    const AliveRange r = ranges_[index];
    const int32_t type = f.type;
    if (type == LOAD && Outputs(f) == 1 && is_feature(present(index, Operand(f, f.inputs)))) {
      const uint32_t root = Operand(f, f.inputs);
      check_ram(index, root);
      RegisterNumber(root, Extended(index, root, r));
      continue;
    }
    if (type == STORE) {
      if (f.inputs != 1) QXDK_INTERNAL_ERROR("store ", order_[index]->name, " must have one input");
      const uint32_t root = present(index, Operand(f, 0));
      if (is_feature(root)) {
        check_ram(index, root);
        RegisterNumber(root, Extended(index, root, r));
      }
      continue;
    }
    if (type == FILTER && second_generation) {
      for (uint32_t k = 0; k < f.inputs; ++k) {
        const uint32_t root = Operand(f, k);
        if (root == kNoDdrNumber) continue;
        if (!is_model_role(root) && !tensors_[root].alive) continue;
        if (!is_feature(root)) QXDK_INTERNAL_ERROR("filter input must be a feature");
        RegisterNumber(root, Extended(index, root, r));
      }
      if (Outputs(f) != 1) QXDK_INTERNAL_ERROR("filter ", order_[index]->name, " must have one output");
      RegisterNumber(present(index, Operand(f, f.inputs)), r);
      continue;
    }
    if (type == LOAD || is_host_[index] != 0) {
      for (uint32_t k = f.operands_begin; k < f.operands_end; ++k) {
        const uint32_t root = operands_[k];
        if (root == kNoDdrNumber || !is_model_role(root)) continue;
        if (!is_feature(root)) QXDK_INTERNAL_ERROR("DDR tensor must be a feature");
        RegisterNumber(root, Extended(index, root, r));
      }
    }
  }
}

/// Whether the parts of a DDR view keep their own DDR places beside the whole.
bool KeepsPartsSeparate(const DdrInst& inst, const MarchConfig& march) {
  if (inst.GetType() == CONCAT_YUV) return true;
  return IsSecondGenerationMarch(march.march) && inst.TouchesModelIo(march);
}

void DdrAllocator::JoinViewParts() {
  for (size_t index = 0; index < order_.size(); ++index) {
    if (!facts_[index].view) continue;
    Inst* const inst_ptr = order_[index];
    auto* view = dynamic_cast<DdrInst*>(inst_ptr);
    if (view == nullptr) QXDK_INTERNAL_ERROR("view inst ", inst_ptr->name, " is not a DDR inst");
    view->ConfirmDdrLayer();
    const bool joins = view->IsJoining();
    if (joins ? view->outputs.size() != 1 : view->inputs.size() != 1) {
      QXDK_INTERNAL_ERROR("DDR view ", view->name, " must have one whole tensor");
    }
    Tensor& whole = Root(joins ? view->GetOutput(0) : view->GetInput(0));
    const std::vector<Tensor*> parts = view->GetSmallTensors();
    if (KeepsPartsSeparate(*view, march_)) {
      for (Tensor* part : parts) {
        const DdrTensorInfo* found = Alive(Root(part));
        if (found == nullptr) continue;
        Merge(whole, found->range);
      }
      const DdrTensorInfo* merged = Alive(whole);
      if (merged == nullptr) continue;
      const AliveRange range = merged->range;
      for (Tensor* part : parts) Merge(Root(part), range);
      continue;
    }
    if (!whole.HasDdrSharers()) QXDK_INTERNAL_ERROR("whole tensor of ", view->name, " shares DDR with no part");
    // A tensor that is a part more than once keeps the coordinate of its last occurrence.
    std::vector<Tensor*> distinct;
    std::vector<T4<uint32_t>> coords;  // beside distinct
    for (uint32_t i = 0; i < parts.size(); ++i) {
      Tensor& root = Root(parts[i]);
      const T4<int32_t> offset = view->GetSmallTensorOffset(parts[i], i);
      const T4<uint32_t> coord(static_cast<uint32_t>(offset.n), static_cast<uint32_t>(offset.h),
                               static_cast<uint32_t>(offset.w), static_cast<uint32_t>(offset.c));
      auto known = std::find(distinct.begin(), distinct.end(), &root);
      if (known == distinct.end()) {
        distinct.push_back(&root);
        coords.push_back(coord);
      } else {
        coords[known - distinct.begin()] = coord;
      }
    }
    const int32_t type = view->GetType();
    for (size_t k = 0; k < distinct.size(); ++k) {
      Tensor* part = distinct[k];
      if (part->IsModelInput()) {
        ReportUnsupportedModel("split/concat feature \"", part->name, "\" is model input");
      }
      if (part->IsModelOutput()) {
        ReportUnsupportedModel("split/concat feature \"", part->name, "\" is model output");
      }
      if (IsPart(*part)) QXDK_INTERNAL_ERROR("concat/split twice?");
      if (part->attributes->located_region != whole.attributes->located_region) {
        QXDK_INTERNAL_ERROR("split/concat features should be already in the same region");
      }
      if (type != CHANGE_VIEW && type != RESHAPE && !(part->attributes->ddr_dim == whole.attributes->ddr_dim)) {
        QXDK_INTERNAL_ERROR("should be set to the same DDR dim before");
      }
      AddAlias(part, &whole, coords[k]);
      const DdrTensorInfo* found = Alive(*part);
      if (found == nullptr) continue;
      Merge(whole, found->range);
    }
  }
}

void DdrAllocator::JoinIdentityPasses() {
  for (size_t index = 0; index < order_.size(); ++index) {
    if (!facts_[index].identity) continue;
    const Inst& inst = *order_[index];
    if (inst.inputs.size() != 1 || inst.outputs.size() != 1) QXDK_INTERNAL_ERROR("identity pass needs one input");
    Tensor& in = Root(inst.GetInput(0));
    Tensor& out = Root(inst.GetOutput(0));
    DdrTensorInfo* in_range = Alive(in);
    DdrTensorInfo* out_range = Alive(out);
    if (in_range == nullptr || out_range == nullptr) continue;
    if (ranges_[index].first < in_range->range.last) continue;
    if (in.IsModelInput() && out.IsModelOutput()) continue;
    const bool out_smaller = out.GetByteSizeInDdr() < in.GetByteSizeInDdr();
    Tensor& smaller = out_smaller ? out : in;
    Tensor& larger = out_smaller ? in : out;
    if (smaller.SharesDdr() || smaller.HasDdrSharers()) continue;
    if (smaller.attributes->located_region != larger.attributes->located_region) continue;
    const AliveRange joined{std::min(in_range->range.first, out_range->range.first),
                            std::max(in_range->range.last, out_range->range.last)};
    in_range->range = joined;
    out_range->range = joined;
    smaller.ShareDdrWith(larger);
    AddAlias(&smaller, &larger, T4<uint32_t>(0, 0, 0, 0));
  }
}

void DdrAllocator::PlaceModelIo() {
  auto place = [&](const std::vector<Tensor*>& roots, int32_t kind) {
    for (Tensor* root : roots) {
      if (Alive(*root) == nullptr) QXDK_INTERNAL_ERROR(root->GetDescription(), " is not a DDR tensor");
      if (root->attributes->located_region != kind) QXDK_INTERNAL_ERROR(root->GetDescription(), " in wrong region");
      if (root->attributes->ddr_index != kUnplaced) QXDK_INTERNAL_ERROR(root->GetDescription(), " already placed");
      root->attributes->ddr_index = PlaceInRegion(compiler_, use_compressed_size_, *root, kind);
    }
  };
  // Only the Insts with a model input (output) contribute to the list of model inputs (outputs),
  // and only those with a parameter operand to the parameters, which are placed later.
  std::vector<std::shared_ptr<Inst>> with_inputs;
  std::vector<std::shared_ptr<Inst>> with_outputs;
  for (size_t index = 0; index < order_.size(); ++index) {
    const InstFacts& f = facts_[index];
    bool input = false;
    bool output = false;
    bool parameter = false;
    for (uint32_t k = f.operands_begin; k < f.operands_end; ++k) {
      if (operands_[k] == kNoDdrNumber) continue;
      const DdrTensorInfo& info = tensors_[operands_[k]];
      input = input || info.role == kFeatureModelInput;
      output = output || info.role == kFeatureModelOutput;
      parameter = parameter || (info.tensor_type != kTensorFeature && info.tensor_type != kTensorSramBuffer);
    }
    if (input) with_inputs.push_back(order_[index]->shared_from_this());
    if (output) with_outputs.push_back(order_[index]->shared_from_this());
    if (parameter) with_parameters_.push_back(order_[index]->shared_from_this());
  }
  place(CollectModelInputRoots(with_inputs), kInputRegions);
  place(CollectModelOutputRoots(with_outputs), kOutputRegions);
  for (size_t i = 0; i < compiler_.ddr_tensors.size(); ++i) {
    const DdrTensorInfo& info = tensors_[DdrNumber(i)];
    if (info.tensor_type == kTensorLiteralFeature) {
      QXDK_INTERNAL_ERROR("from DDR & region perspective, literal feature is regarded as literal");
    }
    if ((info.role == kFeatureModelInput || info.role == kFeatureModelOutput) &&
        info.tensor->attributes->ddr_index == kUnplaced) {
      QXDK_INTERNAL_ERROR(info.tensor->GetDescription(), " is a model input or output without a place");
    }
  }
}

void DdrAllocator::PlaceRamRegion() {
  const int32_t capacity = compiler_.ram_region_capacity;
  bool at_start = true;
  for (size_t i = 0; i < compiler_.ddr_tensors.size(); ++i) {
    const DdrTensorInfo& info = tensors_[DdrNumber(i)];
    if (info.role == kFeatureModelInput || info.role == kFeatureModelOutput) continue;
    if (info.tensor_type != kTensorFeature || info.located_region != kRamRegion) continue;
    Tensor* tensor = info.tensor;
    if (tensor->attributes->ddr_index != kUnplaced) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " already placed");
    const uint32_t size = SizeOf(*tensor);
    if (static_cast<int64_t>(size) > capacity) {
      QXDK_INTERNAL_ERROR(tensor->GetDescription(), " does not fit in the ram region of ", capacity, " bytes");
    }
    tensor->attributes->ddr_index = at_start ? 0 : capacity - static_cast<int32_t>(size);
    at_start = !at_start;
  }
}

void DdrAllocator::PlaceReuseCandidates() {
  const bool reuse = compiler_.options.detailed_optimizations[kReuseRegion].enabled != 0;
  const bool first_fit = reuse && !by_inst_;
  struct Candidate {
    uint32_t number;
    int32_t first;
    uint64_t size;  // of first fit only
  };
  std::vector<Candidate> candidates;
  candidates.reserve(compiler_.ddr_tensors.size());
  const size_t count = compiler_.ddr_tensors.size();
  for (size_t i = 0; i < count; ++i) {
    // The tensors sit apart on the heap: fetch a few ahead, the tensor first and then, once it
    // has come, its attributes.
    if (i + kPrefetchDistance < count && i + kPrefetchDistance >= initial_ddr_count_) {
      PrefetchLine(tensors_[DdrNumber(i + kPrefetchDistance)].tensor);
    }
    if (i + kPrefetchDistance / 2 < count && i + kPrefetchDistance / 2 >= initial_ddr_count_) {
      const TensorAttributes* ahead = tensors_[DdrNumber(i + kPrefetchDistance / 2)].tensor->attributes.get();
      PrefetchLine(ahead);
      PrefetchLine(&ahead->ddr_share_target);
    }
    const uint32_t number = DdrNumber(i);
    const DdrTensorInfo& info = tensors_[number];
    if (info.role == kFeatureModelInput || info.role == kFeatureModelOutput) continue;
    if (info.tensor_type != kTensorFeature || info.located_region == kRamRegion) continue;
    Tensor* tensor = info.tensor;
    if (tensor->SharesDdr()) continue;
    if (info.role == kFeatureIntermediate &&
        (info.located_region != kIntermediateRegion || tensor->attributes->ddr_index != kUnplaced)) {
      QXDK_INTERNAL_ERROR(tensor->GetDescription(), " must be an unplaced intermediate tensor");
    }
    if (info.whole != kNoDdrNumber) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " is a part of a view");
    if (!info.alive) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " has no alive range");
    // What placing reads of the attributes is read here, while they are at hand.
    if (!by_inst_) {
      const TensorAttributes& a = *tensor->attributes;
      if (a.ddr_index != kUnplaced) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " already placed");
      if (a.located_region != kIntermediateRegion && a.located_region != kHeapRegion) {
        QXDK_INTERNAL_ERROR(tensor->GetDescription(), " is not in the intermediate or heap region");
      }
    }
    candidates.push_back(Candidate{number, info.range.first, first_fit ? SizeOf(*tensor) : 0});
  }
  // Placing by access places the access groups: the candidates were only checked.
  if (by_inst_) {
    PlaceByAccess();
    return;
  }
  // The DDR list mostly meets tensors at their first position already; a stable sort would take a
  // buffer from the heap even then.
  auto by_first = [](const Candidate& a, const Candidate& b) { return a.first < b.first; };
  if (!std::is_sorted(candidates.begin(), candidates.end(), by_first)) {
    std::stable_sort(candidates.begin(), candidates.end(), by_first);
  }
  if (!reuse) {
    for (const Candidate& c : candidates) {
      Tensor* tensor = tensors_[c.number].tensor;
      tensor->attributes->ddr_index =
          PlaceInRegion(compiler_, use_compressed_size_, *tensor, tensors_[c.number].located_region);
    }
    return;
  }
  const uint64_t march_alignment = march_.ddr_prefered_alignment;
  // The places still alive, per region, by offset and then size: removing the ended ones keeps
  // that order, and each new place is inserted where it belongs.
  struct Placed {
    uint64_t offset;
    uint64_t size;
    int32_t last;
  };
  auto by_place = [](const Placed& a, const Placed& b) {
    return std::tie(a.offset, a.size) < std::tie(b.offset, b.size);
  };
  std::array<std::vector<Placed>, kDdrRegionKindCount> pools;
  for (const Candidate& c : candidates) {
    const uint64_t size = c.size;
    DdrTensorInfo& info = tensors_[c.number];
    const int32_t region = info.located_region;
    std::vector<Placed>& pool = pools[region];
    std::erase_if(pool, [&c](const Placed& placed) { return placed.last < c.first; });
    // Every candidate place honours the tensor's own alignment as well as the march's.
    const uint64_t alignment =
        info.ddr_alignment == 0 ? march_alignment : std::lcm(march_alignment, uint64_t{info.ddr_alignment});
    uint64_t candidate = 0;
    for (const Placed& placed : pool) {
      if (placed.offset >= candidate + size) break;
      candidate = std::max(candidate, AlignCeil<uint64_t>(placed.offset + placed.size, alignment));
    }
    const uint64_t end = AlignCeil<uint64_t>(candidate + size, march_alignment);
    if (end > static_cast<uint64_t>(INT32_MAX)) {
      ReportUnsupportedModel(info.tensor->GetDescription(), " does not fit in DDR region ", GetDdrRegionName(region));
    }
    info.tensor->attributes->ddr_index = static_cast<int32_t>(candidate);
    info.placed_aligned = true;
    const Placed placed{candidate, size, info.range.last};
    if (pool.empty() || !by_place(placed, pool.back())) {
      pool.push_back(placed);  // mostly above every live place
    } else {
      pool.insert(std::upper_bound(pool.begin(), pool.end(), placed, by_place), placed);
    }
    int32_t& region_size = compiler_.region_sizes[region];
    region_size = std::max(region_size, static_cast<int32_t>(end));
  }
}

/// The special formats that a load or store cannot cut into pieces.
bool HasSpecialFormat(const TensorAttributes& a) {
  return a.is_dpp_output || a.is_filter_output || a.has_variable_output || a.special_output || a.channel_max_output ||
         a.channel_max_split_output;
}

void DdrAllocator::CollectWholeTensors() {
  for (size_t index = 0; index < order_.size(); ++index) {
    const InstFacts& f = facts_[index];
    const bool all = is_host_[index] != 0 || f.view || f.type == FILTER || f.type == SLICE_FILL;
    for (uint32_t k = f.operands_begin; k < f.operands_end; ++k) {
      const uint32_t root = operands_[k];
      if (root == kNoDdrNumber) continue;
      DdrTensorInfo& info = tensors_[root];
      if (info.whole_access) continue;
      const int32_t region = info.located_region;
      if (all || (region != kIntermediateRegion && region != kHeapRegion)) {
        info.whole_access = true;
        continue;
      }
      // The formats do not change while the call runs: each tensor's are read once.
      if (!info.format_checked) {
        info.format_checked = true;
        info.whole_access = HasSpecialFormat(*info.tensor->attributes);
      }
    }
  }
  for (Tensor* part : alias_order_) {
    if (IsWholeAccess(*part)) tensors_[tensors_.Find(WholeOf(*part))].whole_access = true;
  }
}

void DdrAllocator::RecordAccesses() {
  access_.march = &march_;
  access_.use_compressed_size = use_compressed_size_;
  access_.second_generation = IsSecondGenerationMarch(march_.march);
  access_.order = &order_;
  access_.facts = &facts_;
  access_.operand_roots = &operands_;
  access_.host = &is_host_;
  access_.segment_end = &segment_end_;
  access_.tensors = &tensors_;
  access_.Prepare();
  auto is_model_role = [&](uint32_t root) {
    const int32_t role = tensors_[root].role;
    return role == kFeatureModelInput || role == kFeatureModelOutput || role == kFeatureIntermediate;
  };
  // The operands share their roots' attributes: a root stands for its operands here.
  auto is_feature = [&](uint32_t root) { return tensors_[root].tensor_type == kTensorFeature; };
  for (size_t index = 0; index < order_.size(); ++index) {
    const InstFacts& f = facts_[index];
    const uint32_t position = static_cast<uint32_t>(index);
    const AliveRange r = ranges_[index];
    const int32_t type = f.type;
    auto record = [&](uint32_t root) {
      if (root == kNoDdrNumber) QXDK_INTERNAL_ERROR(order_[index]->name, " misses an operand");
      RecordDdrAccess(access_, *order_[index], position, root, r);
    };
    if (f.feature_transfer) {
      record(type == LOAD ? Operand(f, f.inputs) : Operand(f, 0));
    } else if (type == FILTER && access_.second_generation) {
      for (uint32_t k = 0; k < f.inputs; ++k) {
        const uint32_t root = Operand(f, k);
        if (root == kNoDdrNumber || (!is_model_role(root) && !tensors_[root].alive)) continue;
        if (!is_feature(root)) QXDK_INTERNAL_ERROR("filter input must be a feature");
        record(root);
      }
      record(Operand(f, f.inputs));
    } else if (type == LOAD || type == STORE || is_host_[index] != 0) {
      for (uint32_t k = f.operands_begin; k < f.operands_end; ++k) {
        const uint32_t root = operands_[k];
        if (root == kNoDdrNumber || !is_model_role(root)) continue;
        if (!is_feature(root)) QXDK_INTERNAL_ERROR("DDR tensor must be a feature");
        record(root);
      }
    }
  }
}

void DdrAllocator::PlaceByAccess() {
  for (const auto& tensor : compiler_.ddr_tensors) tensors_[tensors_.Number(*tensor)].in_ddr = true;
  std::vector<DdrAccessGroup> groups = GroupDdrAccesses(access_);
  PlaceAccessGroups(access_, groups, compiler_.region_sizes);
  for (Tensor* part : alias_order_) {
    Tensor& whole = WholeOf(*part);
    const int32_t whole_offset = whole.attributes->ddr_index;
    if (whole_offset == kUnplaced) QXDK_INTERNAL_ERROR("Bad offset");
    if (IsWholeAccess(whole)) {
      const uint64_t offset = static_cast<uint64_t>(whole_offset) +
                              march_.GetDdrByteOffset(whole, CoordOf(*part), use_compressed_size_, false, false);
      if (offset >= static_cast<uint64_t>(INT32_MAX)) {
        ReportUnsupportedModel(part->GetDescription(), " does not fit in DDR region ",
                               GetDdrRegionName(part->attributes->located_region));
      }
      part->attributes->ddr_index = static_cast<int32_t>(offset);
      continue;
    }
    const uint32_t size = SizeOf(whole);
    if (size == 0) QXDK_INTERNAL_ERROR("Bad size");
    part->attributes->ddr_index = whole_offset;
    if (size != SizeOf(*part)) part->attributes->ddr_byte_size = size;
  }
}

void DdrAllocator::FinishAliasParts() {
  for (Tensor* part : alias_order_) {
    Tensor& whole = WholeOf(*part);
    CheckRegionKind(part->attributes->located_region);
    const uint32_t offset = march_.GetDdrByteOffset(whole, CoordOf(*part), use_compressed_size_, false, false);
    if (part->attributes->located_region != whole.attributes->located_region) {
      QXDK_INTERNAL_ERROR("split/concat features should be already in the same region");
    }
    if (part->attributes->ddr_index != kUnplaced) continue;
    const int32_t whole_offset = whole.attributes->ddr_index;
    if (whole_offset == kUnplaced) QXDK_INTERNAL_ERROR("Bad offset");
    const uint64_t placed = static_cast<uint64_t>(whole_offset) + offset;
    if (placed >= static_cast<uint64_t>(INT32_MAX)) {
      ReportUnsupportedModel(part->GetDescription(), " does not fit in DDR region ",
                             GetDdrRegionName(part->attributes->located_region));
    }
    part->attributes->ddr_index = static_cast<int32_t>(placed);
  }
}

void DdrAllocator::Complete() {
  int32_t& param_size = compiler_.region_sizes[kParamRegion];
  if (param_size == 0) param_size = static_cast<int32_t>(march_.ddr_prefered_alignment);
  // A sharer takes its partner's place; only its own place is checked after that, so one walk
  // does both. A tensor left without a place is reported before any misaligned one.
  bool misaligned = false;
  for (size_t i = 0; i < compiler_.ddr_tensors.size(); ++i) {
    // First fit placed its tensors aligned already; their attributes are not visited again.
    const size_t added = i - initial_ddr_count_;
    if (i >= initial_ddr_count_ && added < ddr_numbers_.size() && tensors_[ddr_numbers_[added]].placed_aligned) {
      continue;
    }
    const std::shared_ptr<Tensor>& tensor = compiler_.ddr_tensors[i];
    TensorAttributes& a = *tensor->attributes;
    if (a.ddr_index == kUnplaced) {
      std::shared_ptr<Tensor> partner = a.ddr_share_target.lock();
      if (partner == nullptr) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " is not allocated");
      a.ddr_index = partner->attributes->ddr_index;
    }
    misaligned = misaligned || (a.ddr_alignment != 0 && static_cast<uint32_t>(a.ddr_index) % a.ddr_alignment != 0);
  }
  if (misaligned) QXDK_INTERNAL_ERROR("tensor is not aligned");
  compiler_.completed_steps.insert(0);
}

}  // namespace

const char* GetDdrRegionName(int32_t kind) {
  static const char* const kNames[kDdrRegionKindCount] = {
      "empty_region", "input_regions",  "output_regions",    "intermediate_region",
      "heap_region",  "ram_region",     "param_region",      "",
      "pmu_region",   "context_region", "check_done_region", "funccall_region",
      "inst_region"};
  CheckRegionKind(kind);
  return kNames[kind];
}

SegmentTarget GetSegmentTarget(uint32_t march, int32_t kind) {
  static constexpr uint8_t kSecondGeneration[] = {1, 2, 2, 0, 3, 2, 2, 0, 2, 2, 2, 4, 0, 2, 3, 2, 2, 2, 2, 2, 2};
  static constexpr uint8_t kFirstGeneration[] = {1, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 0, 2, 2, 0, 0};
  if (kind < 0) return kSegmentTargetNone;
  const size_t index = static_cast<size_t>(kind);
  if (IsSecondGenerationMarch(march)) {
    return index < std::size(kSecondGeneration) ? static_cast<SegmentTarget>(kSecondGeneration[index])
                                                : kSegmentTargetNone;
  }
  return index < std::size(kFirstGeneration) ? static_cast<SegmentTarget>(kFirstGeneration[index]) : kSegmentTargetNone;
}

void ExtendAliveRange(AliveRangeMap& ranges, std::vector<std::shared_ptr<Tensor>>& ddr_tensors, Tensor& root,
                      const AliveRange& range) {
  auto [entry, added] = ranges.emplace(&root, range);
  if (added) {
    ddr_tensors.push_back(root.shared_from_this());
    return;
  }
  entry->second.last = std::max(entry->second.last, range.last);
}

int32_t PlaceInRegion(Compiler& compiler, bool use_compressed_size, Tensor& root, int32_t kind) {
  CheckRegionKind(kind);
  const MarchConfig& march = *compiler.march_config;
  const uint64_t alignment = root.attributes->ddr_alignment;
  // In 64 bits, so that a region that outgrows the signed 32-bit offsets is reported, not wrapped.
  uint64_t offset = static_cast<uint32_t>(compiler.region_sizes[kind]);
  if (alignment != 0) offset = AlignCeil<uint64_t>(offset, alignment);
  const uint64_t size = march.GetTensorSramByteSize(root, use_compressed_size);
  uint64_t end = AlignCeil<uint64_t>(offset + size, march.ddr_prefered_alignment);
  if (alignment != 0) end = AlignCeil<uint64_t>(end, alignment);
  if (end > static_cast<uint64_t>(INT32_MAX)) {
    ReportUnsupportedModel(root.GetDescription(), " does not fit in DDR region ", GetDdrRegionName(kind));
  }
  compiler.region_sizes[kind] = static_cast<int32_t>(end);
  return static_cast<int32_t>(offset);
}

DdrAllocationResult AllocateDdrSpace(Compiler& compiler, bool use_compressed_size) {
  return DdrAllocator(compiler, use_compressed_size).Run();
}

}  // namespace qxdk
