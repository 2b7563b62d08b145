// AllocateDdrSpace: the allocation driver, the global Inst order it walks and the region kinds.
#include "compiler/memory/ddr_allocation.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "common/prefetch.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_allocator.h"
#include "compiler/memory/parameter_placement.h"
#include "inst/inst_walk_prefetch.h"
#include "inst/load_store_inst.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "runtime/base/log.h"

namespace qxdk {
namespace ddr_allocation_detail {
namespace {

constexpr uint32_t kIllegalRegionTypeStatus = 16;
constexpr size_t kMaxInstsByAccess = 1000000;  // above it, allocation by instruction is switched off

}  // namespace

void CheckRegionKind(int32_t kind) {
  if (kind < 0 || kind >= kDdrRegionKindCount) RuntimeFatalCheck(kIllegalRegionTypeStatus, QXRT_SOURCE_TAG, __LINE__);
}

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

}  // namespace ddr_allocation_detail

using ddr_allocation_detail::CheckRegionKind;
using ddr_allocation_detail::DdrAllocator;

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

DdrAllocationResult AllocateDdrSpace(Compiler& compiler, bool use_compressed_size) {
  return DdrAllocator(compiler, use_compressed_size).Run();
}

}  // namespace qxdk
