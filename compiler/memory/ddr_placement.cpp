// Region placement of the DDR tensors: model I/O, the ram region, first fit, access groups, parts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <numeric>
#include <tuple>
#include <vector>

#include "common/numeric.h"
#include "common/prefetch.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_access_groups.h"
#include "compiler/memory/ddr_allocation.h"
#include "compiler/memory/ddr_allocator.h"
#include "inst/model_io_tensors.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace ddr_allocation_detail {

// One walk over the global order sorts the Insts into those touching model inputs, model outputs
// and parameters. Inputs and outputs are then bump-placed in their own regions, and a last pass
// over the DDR list checks that no model input or output was left out. The parameter Insts are
// only collected here, in with_parameters_; Run hands them to PlaceParameters after all feature
// tensors are placed.
void DdrAllocator::PlaceModelIo() {
  auto place = [&](const std::vector<Tensor*>& roots, int32_t kind) {
    for (Tensor* root : roots) {
      // A root must be registered with an alive range, sit in the region being filled and still be
      // unplaced. The last check also stops a root listed twice, because its first placing has
      // already set ddr_index.
      if (Alive(*root) == nullptr) QXDK_INTERNAL_ERROR(root->GetDescription(), " is not a DDR tensor");
      if (root->attributes->located_region != kind) QXDK_INTERNAL_ERROR(root->GetDescription(), " in wrong region");
      if (root->attributes->ddr_index != kUnplaced) QXDK_INTERNAL_ERROR(root->GetDescription(), " already placed");
      // Each call grows the region, so the order of the roots decides their offsets.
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
      // An absent operand has no entry in the tensor table, so its number must not be used as an
      // index.
      if (operands_[k] == kNoDdrNumber) continue;
      const DdrTensorInfo& info = tensors_[operands_[k]];
      input = input || info.role == kFeatureModelInput;
      output = output || info.role == kFeatureModelOutput;
      parameter = parameter || (info.tensor_type != kTensorFeature && info.tensor_type != kTensorSramBuffer);
    }
    // One Inst can join several of the lists, and each list keeps the global order.
    if (input) with_inputs.push_back(order_[index]->shared_from_this());
    if (output) with_outputs.push_back(order_[index]->shared_from_this());
    if (parameter) with_parameters_.push_back(order_[index]->shared_from_this());
  }
  place(CollectReadModelInputRoots(with_inputs, compiler_.model_inputs.size()), kInputRegions);
  place(CollectModelOutputRoots(with_outputs), kOutputRegions);
  // DdrNumber works only while no parameter has joined the DDR list, which holds here because
  // PlaceParameters runs later.
  for (size_t i = 0; i < compiler_.ddr_tensors.size(); ++i) {
    const DdrTensorInfo& info = tensors_[DdrNumber(i)];
    if (info.tensor_type == kTensorLiteralFeature) {
      QXDK_INTERNAL_ERROR("from DDR & region perspective, literal feature is regarded as literal");
    }
    // A model input or output that neither collected list contained still has the unplaced mark
    // and is reported here.
    if ((info.role == kFeatureModelInput || info.role == kFeatureModelOutput) &&
        info.tensor->attributes->ddr_index == kUnplaced) {
      QXDK_INTERNAL_ERROR(info.tensor->GetDescription(), " is a model input or output without a place");
    }
  }
}

// Places the ram region's feature tensors alternately at its two ends, in DDR list order. With a
// capacity of 1000 and sizes 300, 200 and 400, the offsets are 0, 800 and 0. The region's size is
// not touched, as Run set it to the full capacity beforehand.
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
    // The comparison is made in 64 bits, so a size above INT32_MAX does not turn negative. Past
    // this check the cast below is exact and the offset from the end cannot be negative.
    if (static_cast<int64_t>(size) > capacity) {
      QXDK_INTERNAL_ERROR(tensor->GetDescription(), " does not fit in the ram region of ", capacity, " bytes");
    }
    tensor->attributes->ddr_index = at_start ? 0 : capacity - static_cast<int32_t>(size);
    at_start = !at_start;
  }
}

// Gathers and checks the feature tensors that are neither model I/O, in the ram region nor
// sharers, then places them in one of three ways: by access groups when by_inst_ is set, by first
// fit over alive ranges when region reuse is on, and otherwise one after another with no reuse.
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
      // Only entries this call added are fetched ahead: their numbers are a plain vector read,
      // while earlier entries need a lookup in the tensor table.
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
    // A sharer stays unplaced until Complete copies its partner's offset.
    if (tensor->SharesDdr()) continue;
    if (info.role == kFeatureIntermediate &&
        (info.located_region != kIntermediateRegion || tensor->attributes->ddr_index != kUnplaced)) {
      QXDK_INTERNAL_ERROR(tensor->GetDescription(), " must be an unplaced intermediate tensor");
    }
    // A part gets its offset from its whole, in PlaceByAccess or FinishAliasParts, so placing it
    // here as well would detach it from the whole.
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
  // First fit needs the candidates by rising first position: a place dropped as ended for one
  // candidate must be dead for all later ones too. The stable sort keeps list order among equal
  // positions, so the offsets are reproducible.
  if (!std::is_sorted(candidates.begin(), candidates.end(), by_first)) {
    std::stable_sort(candidates.begin(), candidates.end(), by_first);
  }
  // Without reuse every tensor gets bytes of its own, whatever its alive range. These tensors do
  // not get placed_aligned, so Complete still checks their alignment.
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
    // The last position is inclusive, as in AliveRange.
    int32_t last;
  };
  auto by_place = [](const Placed& a, const Placed& b) {
    return std::tie(a.offset, a.size) < std::tie(b.offset, b.size);
  };
  // One pool per region kind, since offsets in different regions never compete.
  std::array<std::vector<Placed>, kDdrRegionKindCount> pools;
  for (const Candidate& c : candidates) {
    const uint64_t size = c.size;
    DdrTensorInfo& info = tensors_[c.number];
    const int32_t region = info.located_region;
    std::vector<Placed>& pool = pools[region];
    // A place ending at position 7 is free for a candidate starting at 8 but not for one starting
    // at 7, as both are alive at position 7.
    std::erase_if(pool, [&c](const Placed& placed) { return placed.last < c.first; });
    // Every candidate place honours the tensor's own alignment as well as the march's.
    const uint64_t alignment =
        info.ddr_alignment == 0 ? march_alignment : std::lcm(march_alignment, uint64_t{info.ddr_alignment});
    // Takes the lowest aligned gap that is large enough. With alignment 64, live places of 100
    // bytes at 0 and 64 bytes at 256, and a size of 100, the candidate moves from 0 to 128 and
    // stops there, since 128 + 100 is not above 256. A size of 200 would not fit before 256 and
    // goes to 320.
    uint64_t candidate = 0;
    for (const Placed& placed : pool) {
      // The pool is sorted by offset, so once one place starts at or beyond the candidate's end,
      // all later ones do too.
      if (placed.offset >= candidate + size) break;
      candidate = std::max(candidate, AlignCeil<uint64_t>(placed.offset + placed.size, alignment));
    }
    const uint64_t end = AlignCeil<uint64_t>(candidate + size, march_alignment);
    // The sum is kept in 64 bits, so a place too high for a signed 32-bit offset is seen here
    // instead of wrapping.
    if (end > static_cast<uint64_t>(INT32_MAX)) {
      RefuseByRule(SupportRuleId::kDdrRegionSize, info.tensor->GetDescription(), " does not fit in DDR region ",
                   GetDdrRegionName(region));
    }
    info.tensor->attributes->ddr_index = static_cast<int32_t>(candidate);
    // The offset is 0 or a multiple of the common alignment, so it meets the tensor's own
    // alignment and Complete may skip it.
    info.placed_aligned = true;
    const Placed placed{candidate, size, info.range.last};
    if (pool.empty() || !by_place(placed, pool.back())) {
      pool.push_back(placed);  // mostly above every live place
    } else {
      pool.insert(std::upper_bound(pool.begin(), pool.end(), placed, by_place), placed);
    }
    int32_t& region_size = compiler_.region_sizes[region];
    // Reused space does not add up: the region only has to reach the highest end of any place.
    region_size = std::max(region_size, static_cast<int32_t>(end));
  }
}

// Groups the recorded accesses, places the groups, then derives each part's place from its whole.
// A part can appear in alias_order_ more than once, but AddAlias keeps the first whole and
// coordinate, so a repeat works from the same pair.
void DdrAllocator::PlaceByAccess() {
  for (const auto& tensor : compiler_.ddr_tensors) tensors_[tensors_.Number(*tensor)].in_ddr = true;
  std::vector<DdrAccessGroup> groups = GroupDdrAccesses(access_);
  PlaceAccessGroups(access_, groups, compiler_.region_sizes);
  for (Tensor* part : alias_order_) {
    Tensor& whole = WholeOf(*part);
    const int32_t whole_offset = whole.attributes->ddr_index;
    if (whole_offset == kUnplaced) QXDK_INTERNAL_ERROR("Bad offset");
    // For a whole marked whole_access, a part lies inside it at the byte offset of its coordinate:
    // a whole at 4096 and a coordinate 512 bytes in give 4608.
    if (IsWholeAccess(whole)) {
      const uint64_t offset = static_cast<uint64_t>(whole_offset) +
                              march_.GetDdrByteOffset(whole, CoordOf(*part), use_compressed_size_, false, false);
      // INT32_MAX itself is refused too, because that value is the unplaced mark.
      if (offset >= static_cast<uint64_t>(INT32_MAX)) {
        RefuseByRule(SupportRuleId::kDdrRegionSize, part->GetDescription(), " does not fit in DDR region ",
                     GetDdrRegionName(part->attributes->located_region));
      }
      part->attributes->ddr_index = static_cast<int32_t>(offset);
      continue;
    }
    const uint32_t size = SizeOf(whole);
    if (size == 0) QXDK_INTERNAL_ERROR("Bad size");
    // In the other case the part starts where its whole does, and the whole's size is recorded on
    // it when the two sizes differ.
    part->attributes->ddr_index = whole_offset;
    if (size != SizeOf(*part)) part->attributes->ddr_byte_size = size;
  }
}

// Gives the parts still unplaced their offset within their whole, in join order; a whole must have
// its place by the time its part is reached. After PlaceByAccess the parts already have offsets,
// but their regions are still checked.
void DdrAllocator::FinishAliasParts() {
  for (Tensor* part : alias_order_) {
    Tensor& whole = WholeOf(*part);
    CheckRegionKind(part->attributes->located_region);
    const uint32_t offset = march_.GetDdrByteOffset(whole, CoordOf(*part), use_compressed_size_, false, false);
    // An offset relative to the whole means something only if both lie in the same region.
    if (part->attributes->located_region != whole.attributes->located_region) {
      QXDK_INTERNAL_ERROR("split/concat features should be already in the same region");
    }
    if (part->attributes->ddr_index != kUnplaced) continue;
    const int32_t whole_offset = whole.attributes->ddr_index;
    if (whole_offset == kUnplaced) QXDK_INTERNAL_ERROR("Bad offset");
    const uint64_t placed = static_cast<uint64_t>(whole_offset) + offset;
    if (placed >= static_cast<uint64_t>(INT32_MAX)) {
      RefuseByRule(SupportRuleId::kDdrRegionSize, part->GetDescription(), " does not fit in DDR region ",
                   GetDdrRegionName(part->attributes->located_region));
    }
    part->attributes->ddr_index = static_cast<int32_t>(placed);
  }
}

// Settles what the placing steps left open: an empty parameter region, sharers without an offset
// and the alignment check. It must run last, because sharers copy offsets that the other steps
// assign.
void DdrAllocator::Complete() {
  int32_t& param_size = compiler_.region_sizes[kParamRegion];
  // Parameters were placed before this, so a zero size means none took space; the region then
  // still gets one alignment unit.
  if (param_size == 0) param_size = static_cast<int32_t>(march_.ddr_prefered_alignment);
  // A sharer takes its partner's place; only its own place is checked after that, so one walk
  // does both. A tensor left without a place is reported before any misaligned one.
  bool misaligned = false;
  for (size_t i = 0; i < compiler_.ddr_tensors.size(); ++i) {
    // First fit placed its tensors aligned already; their attributes are not visited again.
    const size_t added = i - initial_ddr_count_;
    // For entries older than this call the subtraction wraps, so the first test must come before
    // the index is used. Entries past the end of ddr_numbers_ are parameters, which have no number
    // here and are always visited.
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
    // An alignment of 0 means no requirement, and testing it first also avoids a division by zero.
    misaligned = misaligned || (a.ddr_alignment != 0 && static_cast<uint32_t>(a.ddr_index) % a.ddr_alignment != 0);
  }
  if (misaligned) QXDK_INTERNAL_ERROR("tensor is not aligned");
  compiler_.completed_steps.insert(0);
}

}  // namespace ddr_allocation_detail

using ddr_allocation_detail::CheckRegionKind;

// Appends the tensor at the region's current end and never looks for gaps. With a region size of
// 96, a tensor alignment of 64, a march alignment of 32 and a size of 30, the offset is 128; the
// end 158 rounds to 160 and then to 192, which becomes the new region size.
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
    RefuseByRule(SupportRuleId::kDdrRegionSize, root.GetDescription(), " does not fit in DDR region ",
                 GetDdrRegionName(kind));
  }
  compiler.region_sizes[kind] = static_cast<int32_t>(end);
  return static_cast<int32_t>(offset);
}

}  // namespace qxdk
