// The trial report, the allocator status, the group description and name, and the tensor index
// map of a layer group.
#include "backend/layer_group/layer_group_report.h"

#include <algorithm>
#include <iomanip>
#include <set>
#include <sstream>

#include "backend/sram_allocator.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "inst/tensor_residency_report.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

// The product of the four values in 64 bits; a trial's peak extents fit 32 bits, so the
// percentage below (the product times 100) cannot wrap.
uint64_t Volume(const T4<uint32_t>& dims) { return uint64_t{dims.n} * dims.h * dims.w * dims.c; }

template <typename Tensors>
void WriteLabels(std::ostream& out, const Tensors& tensors) {
  bool first = true;
  for (const auto& tensor : tensors) {
    if (!first) out << ", ";
    first = false;
    out << tensor->GetKindAndId();
  }
}

// An unordered set in the short form, sorted by id from the smallest, under `label` followed
// directly by "(unordered)".
void PrintTensorSet(LayerGroupReportWriter& writer, const LgTensorSet& tensors, const std::string& label) {
  if (tensors.empty()) return;
  LgTensorList sorted(tensors.begin(), tensors.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Tensor* a, const Tensor* b) { return a->id < b->id; });
  PrintTensorResidency(writer, sorted, label + "(unordered)", false);
}

bool SameSlice(const SramAllocator& allocator, size_t a, size_t b) {
  return allocator.slice_tenants[a] == allocator.slice_tenants[b] &&
         allocator.slice_row_blocks[a] == allocator.slice_row_blocks[b] &&
         allocator.IsSliceReserved(static_cast<uint32_t>(a)) == allocator.IsSliceReserved(static_cast<uint32_t>(b));
}

// A reserved slice holds nothing and a slice without tenants no row blocks.
void CheckSliceContent(const SramAllocator& allocator, size_t slice) {
  const auto& tenants = allocator.slice_tenants[slice];
  const uint64_t blocks = allocator.slice_row_blocks[slice];
  if (allocator.IsSliceReserved(static_cast<uint32_t>(slice))) {
    if (tenants.any() || blocks != 0) QXDK_INTERNAL_ERROR();
  } else if (tenants.none()) {
    if (blocks != 0) QXDK_INTERNAL_ERROR();
  }
}

void WriteSliceContent(std::ostream& out, const SramAllocator& allocator, size_t slice) {
  const auto& tenants = allocator.slice_tenants[slice];
  const uint64_t blocks = allocator.slice_row_blocks[slice];
  CheckSliceContent(allocator, slice);
  if (allocator.IsSliceReserved(static_cast<uint32_t>(slice))) {
    out << '[' << std::string(kRowBlocksPerSlice, 'L') << ']';
    return;
  }
  if (tenants.none()) {
    out << '[' << std::string(kRowBlocksPerSlice, ' ') << ']';
    return;
  }
  // Row block 63 first, so the picture reads from the top of the slice down.
  out << '[';
  for (uint32_t k = 0; k < kRowBlocksPerSlice; ++k) out << (((blocks >> (63 - k)) & 1) != 0 ? '1' : ' ');
  out << "], tenants:";
  for (size_t i = 0; i < tenants.size(); ++i) {
    if (!tenants.test(i)) continue;
    const SramGroupPlacement& placement = allocator.placements.at(i);
    out << ' ' << i << '(';
    if (placement.ping_pong_index == 1) out << "pong, ";
    WriteLabels(out, placement.tensors);
    out << ')';
  }
}

// The block units of the placement `tenant` in use, checked: a placement in use spans at least
// one slice-group row of at least one slice; anything else is a broken record, not a division
// by zero.
uint32_t CheckedPlacementUnits(const SramAllocator& allocator, size_t tenant) {
  const SramGroupPlacement& p = allocator.placements[tenant];
  const uint32_t u = TensorBlockUnits(*p.tensors.back(), *allocator.march_config);
  QXDK_CHECK(u != 0 && static_cast<uint32_t>(p.group_count) != 0);
  return u;
}

void WritePlacement(std::ostream& out, const SramAllocator& allocator, size_t tenant) {
  const SramGroupPlacement& p = allocator.placements[tenant];
  const uint32_t u = CheckedPlacementUnits(allocator, tenant);
  const auto s = static_cast<uint32_t>(p.start_slice);
  const auto n = static_cast<uint32_t>(p.group_count);
  const uint32_t rows = allocator.march_config->slice_height;
  const auto fs = static_cast<uint32_t>(p.first_slice);
  const auto fu = static_cast<uint32_t>(p.row_block_begin);
  const auto len = static_cast<uint32_t>(p.row_block_count);
  const uint32_t rows_per_block = rows / kRowBlocksPerSlice;
  // The slice group where the first using range ends, counted around the placement's groups.
  const uint32_t end_groups = (fu + len + kRowBlocksPerSlice - 1) / kRowBlocksPerSlice;
  const uint32_t e = s + u * ((end_groups + (fs - s) / u - 1) % n);
  out << "tenant " << tenant << ": circular_slices=" << s << '~' << (s + n * u - 1) << " (" << u << 'x' << n << ')'
      << ", offset=" << p.slice_offset << ", size=" << p.size << ", first_using_range=[" << fs << ", "
      << rows_per_block * fu << "] ~ [" << e << '(' << (e + u - 1) << "), "
      << (((fu + len - 1) % kRowBlocksPerSlice + 1) * rows / kRowBlocksPerSlice - 1) << "], tensors:";
  if (p.ping_pong_index == 1) out << " (pong)";
  for (const Tensor* tensor : p.tensors) out << ' ' << tensor->GetKindAndId();
  out << '\n';
}

// Whether `tensor`, which the trial did not place, stays in SRAM from an earlier group.
bool LeftResident(const LayerGroup& group, const Tensor* tensor) {
  return group.begin_allocation_ != nullptr && group.begin_allocation_->IsPlaced(tensor) &&
         !InList(group.prefree_tensors_, tensor);
}

// The roots that the instructions a trial generated read or write. A tensor of the group that none
// of them touches (the bias of a convolution none of whose output channels a result needs, which
// no tile runs) is given no place by a schedule that places what the instructions use, and needs
// none; before the trial generates instructions, every tensor needs its place.
std::set<const Tensor*> TouchedRoots(const LayerGroup::TryAllocationResult& result) {
  std::set<const Tensor*> roots;
  for (const auto& inst : result.generated_insts) {
    for (const auto& input : inst->inputs) roots.insert(input->GetParentOrSelf());
    for (const auto& output : inst->outputs) roots.insert(output->GetParentOrSelf());
  }
  return roots;
}

// Whether a trial that succeeded was to place `tensor`, which it did not.
bool MissesPlace(const LayerGroup& group, const LayerGroup::TryAllocationResult& result,
                 const std::set<const Tensor*>& touched, const Tensor* tensor) {
  if (LeftResident(group, tensor) || !tensor->attributes->is_sram_needed) return false;
  return result.generated_insts.empty() || touched.count(tensor) != 0;
}

}  // namespace

std::string FormatAllocatorStatus(const SramAllocator& allocator) {
  std::ostringstream out;
  const size_t slices = allocator.slice_tenants.size();
  for (size_t first = 0; first < slices;) {
    size_t last = first;
    while (last + 1 < slices && SameSlice(allocator, last + 1, first)) ++last;
    out << std::setfill('0') << std::setw(3) << first << '~' << std::setw(3) << last << ": ";
    WriteSliceContent(out, allocator, last);
    out << '\n';
    first = last + 1;
  }
  for (size_t tenant = 0; tenant < allocator.placements.size(); ++tenant) {
    if (!allocator.placements[tenant].tensors.empty()) WritePlacement(out, allocator, tenant);
  }
  return out.str();
}

std::string FormatTrialReport(const LayerGroup& group, const layer_group_choices_t& choices,
                              const LayerGroup::TryAllocationResult& result, const RoiHSpeedMap& speeds,
                              uint64_t start_ns) {
  std::ostringstream out;
  const bool succeeded = result.status_code == LayerGroup::SUCCESS;
  out << std::string(40, '=') << '\n' << FormatChoices(choices, start_ns);
  if (succeeded) {
    out << ", succeeded\n";
  } else {
    out << ", failed because of " << StatusName(result.status_code) << '\n';
  }
  out << "  Peak SRAM requirements are:\n";
  const std::set<const Tensor*> touched = succeeded ? TouchedRoots(result) : std::set<const Tensor*>();
  for (const auto& [tensor, extent] : result.peak_requirements) {
    out << "    " << tensor->GetKindAndId() << " needs " << extent.ToShapeString();
    if (succeeded) {
      const auto allocation = result.allocations.find(tensor);
      if (allocation != result.allocations.end()) {
        if (allocation->second.w_bloat_size != 0) out << ", bloat W by " << allocation->second.w_bloat_size;
      } else {
        // Not placed by this trial: it must be left in SRAM by an earlier group and stay there.
        if (MissesPlace(group, result, touched, tensor)) QXDK_INTERNAL_ERROR(tensor->name, " is not allocated?");
      }
    }
    const T4<uint32_t> full = tensor->GetRealDim() + tensor->extra_alignment;
    if (extent != full) {
      const uint64_t full_volume = Volume(full);
      QXDK_CHECK(full_volume != 0);
      out << ", " << Volume(extent) * 100 / full_volume << "% of aligned dimension " << full.ToShapeString();
    }
    const auto speed = speeds.find(tensor);
    if (speed != speeds.end()) {
      out << ", roi_h_speed = " << speed->second;
      if (group.IsGroupTensor(tensor, choices)) {
        out << ", fixed in SRAM";
      } else if (speed->second >= 0) {
        // In 32 bits, wrapping as the hardware's own counters would.
        const uint32_t sram_speed =
            extent.w * extent.c * static_cast<uint32_t>(speed->second) * tensor->GetElementBitSize() / 8;
        out << ", sram_speed = " << sram_speed;
      }
    }
    out << '\n';
  }
  out << "  Peak SRAM allocator status is:\n";
  // A trial that fails before its first allocation has no allocator yet.
  if (result.allocator != nullptr) out << FormatAllocatorStatus(*result.allocator);
  return out.str();
}

void CheckTrialReport(const LayerGroup& group, const LayerGroup::TryAllocationResult& result) {
  const bool succeeded = result.status_code == LayerGroup::SUCCESS;
  const std::set<const Tensor*> touched = succeeded ? TouchedRoots(result) : std::set<const Tensor*>();
  for (const auto& [tensor, extent] : result.peak_requirements) {
    if (succeeded && result.allocations.count(tensor) == 0 && MissesPlace(group, result, touched, tensor)) {
      QXDK_INTERNAL_ERROR(tensor->name, " is not allocated?");
    }
    const T4<uint32_t> full = tensor->GetRealDim() + tensor->extra_alignment;
    if (extent != full) QXDK_CHECK(Volume(full) != 0);
  }
  if (result.allocator == nullptr) return;
  const SramAllocator& allocator = *result.allocator;
  const size_t placed = allocator.placements.size();
  for (size_t slice = 0; slice < allocator.slice_tenants.size(); ++slice) {
    CheckSliceContent(allocator, slice);
    const auto& tenants = allocator.slice_tenants[slice];
    // Whether a tenant numbered `placed` or higher is set, found from the bit before it on rather
    // than from a shifted copy of the whole set, slice after slice of every trial.
    if (allocator.IsSliceReserved(static_cast<uint32_t>(slice)) || placed >= tenants.size() ||
        (placed == 0 ? tenants.none() : tenants._Find_next(placed - 1) >= tenants.size())) {
      continue;
    }
    // A tenant beyond the placements: the report reads it there and fails as this does.
    for (size_t i = placed; i < tenants.size(); ++i) {
      if (tenants.test(i)) (void)allocator.placements.at(i);
    }
  }
  for (size_t tenant = 0; tenant < allocator.placements.size(); ++tenant) {
    if (!allocator.placements[tenant].tensors.empty()) (void)CheckedPlacementUnits(allocator, tenant);
  }
}

std::string LayerGroupName(const LayerGroup& group) {
  return FormatToString("Layer group (#", group.first_index_, " ~ #", group.last_index_, ")");
}

std::string DescribeLayerGroup(const LayerGroup& group, bool verbose) {
  std::ostringstream out;
  out << LayerGroupName(group) << '\n';
  out << (group.insts_.size() == 1 ? "  Instruction:" : "  Instructions:\n");
  for (size_t i = 0; i < group.insts_.size(); ++i) {
    const Inst& inst = *group.insts_[i];
    out << "    [" << (i + group.first_index_) << "] [" << inst.GetTypeName() << "] " << inst.name << '(';
    WriteLabels(out, inst.inputs);
    out << ')';
    if (!inst.outputs.empty()) {
      out << " -> ";
      WriteLabels(out, inst.outputs);
    }
    out << '\n';
    if (verbose) out << inst.DescribeRestrictions() << '\n';
  }
  LayerGroupReportWriter writer{out, group.kept_input_, group.keep_candidate_, group.independent_outputs_};
  PrintTensorResidency(writer, group.input_tensors_, "Input tensors", true);
  PrintTensorResidency(writer, group.output_tensors_, "Output tensors", true);
  PrintTensorResidency(writer, group.internal_tensors_, "Internal tensors", true);
  if (!group.in_place_groups_.empty()) {
    out << "  In place tensors (" << group.in_place_groups_.size() << "): ";
    for (size_t g = 0; g < group.in_place_groups_.size(); ++g) {
      if (g != 0) out << ", ";
      out << '(';
      WriteLabels(out, group.in_place_groups_[g]);
      out << ')';
    }
    out << '\n';
  }
  if (group.begin_allocation_ != nullptr) {
    const auto resident = GetAlreadyAllocatedTensors(*group.begin_allocation_);
    if (!resident.empty()) {
      out << "  Already allocated tensors (" << resident.size() << "): ";
      WriteLabels(out, resident);
      out << '\n';
    }
  }
  PrintTensorResidency(writer, group.prefree_tensors_, "To be prefreed repr tensors", false);
  PrintTensorSet(writer, group.no_sram_tensors_, "No SRAM tensors");
  PrintTensorResidency(writer, group.nonresident_tensors_, "To be allocated tensors", false);
  if (group.repr_tensors_ != group.nonresident_tensors_) {
    PrintTensorResidency(writer, group.repr_tensors_, "To be allocated repr tensors", false);
  }
  PrintTensorSet(writer, group.complete_in_sram_, "To be completely allocated tensors");
  if (!group.transient_candidates_.empty()) {
    PrintTensorSet(writer, group.transient_candidates_, "To be postfreed tensors");
    if (group.transient_tensors_ != group.transient_candidates_) {
      PrintTensorSet(writer, group.transient_tensors_, "To be postfreed repr tensors");
    }
  }
  return out.str();
}

std::map<const Tensor*, uint32_t, TensorIdGreater> GetTensorIndexMap(const LayerGroup& group) {
  const LgTensorList tensors = group.tensors_;
  std::map<const Tensor*, uint32_t, TensorIdGreater> index;
  for (size_t i = 0; i < tensors.size(); ++i) index.emplace(tensors[i], static_cast<uint32_t>(i));
  if (index.size() != tensors.size()) QXDK_INTERNAL_ERROR();
  return index;
}

}  // namespace qxdk
