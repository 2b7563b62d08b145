// The working state of one AllocateDdrSpace call, which the driver (ddr_allocation.cpp), the range
// analysis (ddr_alive_ranges.cpp) and the placement (ddr_placement.cpp) share; internal to
// compiler/memory/.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/dense_index.h"
#include "common/t4.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_access_groups.h"
#include "compiler/memory/ddr_allocation.h"
#include "inst/inst.h"
#include "inst/inst_walk_prefetch.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk::ddr_allocation_detail {

constexpr int32_t kUnplaced = INT32_MAX;
constexpr size_t kPrefetchDistance = kInstWalkPrefetchDistance;

/// Stops with the runtime's illegal-region status unless `kind` is a DDR region kind.
void CheckRegionKind(int32_t kind);

inline Tensor& Root(Tensor* tensor) { return *tensor->GetParentOrSelf(); }

// The key of an Inst in the fallback position index: its address without the allocator's
// alignment bits.
inline uint64_t InstKey(const Inst* inst) { return reinterpret_cast<uintptr_t>(inst) >> 4; }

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

}  // namespace qxdk::ddr_allocation_detail
