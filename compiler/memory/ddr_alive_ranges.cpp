// Alive ranges of the DDR tensors, joins of view parts and identity passes, recorded accesses.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/report.h"
#include "common/t4.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_access_groups.h"
#include "compiler/memory/ddr_allocator.h"
#include "inst/ddr_inst.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"

namespace qxdk::ddr_allocation_detail {
namespace {

/// Whether the parts of a DDR view keep their own DDR places beside the whole.
bool KeepsPartsSeparate(const DdrInst& inst, const MarchConfig& march) {
  // CONCAT_YUV keeps its parts separate on every march; any other view does so only when the march
  // is second generation and the view touches model input or output. JoinViewParts takes its
  // merge-only path on true and its alias path on false.
  if (inst.GetType() == CONCAT_YUV) return true;
  return IsSecondGenerationMarch(march.march) && inst.TouchesModelIo(march);
}

/// The special formats that a load or store cannot cut into pieces.
bool HasSpecialFormat(const TensorAttributes& a) {
  // One flag is enough. CollectWholeTensors turns the answer into a whole-tensor access mark.
  return a.is_dpp_output || a.is_filter_output || a.has_variable_output || a.special_output || a.channel_max_output ||
         a.channel_max_split_output;
}

}  // namespace

// Lengthens a range to the end of the instruction's segment, but only for a device instruction
// whose root lies in an output or intermediate region. The range comes in by value, so the entry
// in ranges_ keeps its own end. With range 5 to 7 and a segment ending at 12 the result is 5 to
// 12; a range already ending at 15 stays as it is, because of the max. The bounds-checked at()
// rejects a segment index outside the table.
inline AliveRange DdrAllocator::Extended(size_t index, uint32_t root, AliveRange range) const {
  const int32_t region = tensors_[root].located_region;
  if (device_[index] != 0 && (region == kOutputRegions || region == kIntermediateRegion)) {
    range.last = std::max(range.last, segment_end_.at(static_cast<uint16_t>(facts_[index].segment)));
  }
  return range;
}

// Seeds the always-alive tensors first, then walks the global order once and registers a range for
// each DDR operand. The seeding has to come first because the filter branch asks whether an input
// is already alive.
void DdrAllocator::ComputeAliveRanges() {
  for (const auto& tensor : compiler_.always_alive_tensors) {
    const uint32_t number = tensors_.Number(Root(tensor.get()));
    DdrTensorInfo& info = tensors_[number];
    // Two always-alive tensors can have the same root; the flag makes that root enter ddr_tensors
    // and ddr_numbers_ once, and both lists grow together.
    if (!info.alive) {
      info.alive = true;
      compiler_.ddr_tensors.push_back(info.tensor->shared_from_this());
      ddr_numbers_.push_back(number);
    }
    // The widest possible range overlaps every position, so no other tensor can be disjoint from
    // this one in time.
    info.range = AliveRange{INT32_MIN, INT32_MAX};
  }
  const bool second_generation = IsSecondGenerationMarch(march_.march);
  // The mark gathered from the instruction and the region of its root must agree, in both
  // directions.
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
  // Passes a present number through, so that kNoDdrNumber is not used as an index into tensors_.
  auto present = [&](size_t index, uint32_t root) {
    if (root == kNoDdrNumber) QXDK_INTERNAL_ERROR(order_[index]->name, " misses an operand");
    return root;
  };
  for (size_t index = 0; index < order_.size(); ++index) {
    const InstFacts& f = facts_[index];
    const AliveRange r = ranges_[index];
    const int32_t type = f.type;
    // Operands are listed inputs first, so Operand(f, f.inputs) is the first output. The count is
    // tested before that output is looked up; a load with several outputs or a non-feature output
    // falls through to the general branch below.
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
      // A store of a non-feature input ends here without a range, even when it runs in a host
      // segment.
      continue;
    }
    if (type == FILTER && second_generation) {
      for (uint32_t k = 0; k < f.inputs; ++k) {
        const uint32_t root = Operand(f, k);
        if (root == kNoDdrNumber) continue;
        // An input without a model role still counts if it became alive earlier, as an
        // always-alive tensor or through a preceding instruction, so the result depends on walking
        // in global order.
        if (!is_model_role(root) && !tensors_[root].alive) continue;
        if (!is_feature(root)) QXDK_INTERNAL_ERROR("filter input must be a feature");
        RegisterNumber(root, Extended(index, root, r));
      }
      if (Outputs(f) != 1) QXDK_INTERNAL_ERROR("filter ", order_[index]->name, " must have one output");
      // The output takes the plain range r, without the segment extension that the inputs get.
      RegisterNumber(present(index, Operand(f, f.inputs)), r);
      continue;
    }
    // Remaining loads and all other host instructions register each operand with a model role;
    // absent operands and other roles are skipped silently.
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

// Handles each view in one of two ways: parts that keep their own places only exchange alive
// ranges with the whole, while other parts become aliases at a coordinate inside it.
void DdrAllocator::JoinViewParts() {
  for (size_t index = 0; index < order_.size(); ++index) {
    if (!facts_[index].view) continue;
    Inst* const inst_ptr = order_[index];
    auto* view = dynamic_cast<DdrInst*>(inst_ptr);
    if (view == nullptr) QXDK_INTERNAL_ERROR("view inst ", inst_ptr->name, " is not a DDR inst");
    view->ConfirmDdrLayer();
    const bool joins = view->IsJoining();
    // A joining view has its whole as the single output, a splitting view as the single input.
    if (joins ? view->outputs.size() != 1 : view->inputs.size() != 1) {
      QXDK_INTERNAL_ERROR("DDR view ", view->name, " must have one whole tensor");
    }
    Tensor& whole = Root(joins ? view->GetOutput(0) : view->GetInput(0));
    const std::vector<Tensor*> parts = view->GetSmallTensors();
    // Two passes are needed: the whole must gather the ranges of all alive parts before its range
    // goes back to them, or an early part would miss the range of a later one.
    if (KeepsPartsSeparate(*view, march_)) {
      for (Tensor* part : parts) {
        const DdrTensorInfo* found = Alive(Root(part));
        if (found == nullptr) continue;
        Merge(whole, found->range);
      }
      const DdrTensorInfo* merged = Alive(whole);
      if (merged == nullptr) continue;
      // A copy, so that each part is merged with the same range whatever the Merge calls do to the
      // entry behind the pointer.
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
        // For parts A, B, A at channels 0, 16 and 32, distinct holds A, B and coords ends as 32,
        // 16.
        coords[known - distinct.begin()] = coord;
      }
    }
    const int32_t type = view->GetType();
    for (size_t k = 0; k < distinct.size(); ++k) {
      Tensor* part = distinct[k];
      if (part->IsModelInput()) {
        RefuseByRule(SupportRuleId::kConcatSplitModelInterface, "split/concat feature \"", part->name,
                     "\" is model input");
      }
      if (part->IsModelOutput()) {
        RefuseByRule(SupportRuleId::kConcatSplitModelInterface, "split/concat feature \"", part->name,
                     "\" is model output");
      }
      // A tensor can be a part of one whole only, since an alias holds a single whole and
      // coordinate.
      if (IsPart(*part)) QXDK_INTERNAL_ERROR("concat/split twice?");
      if (part->attributes->located_region != whole.attributes->located_region) {
        QXDK_INTERNAL_ERROR("split/concat features should be already in the same region");
      }
      if (type != CHANGE_VIEW && type != RESHAPE && !(part->attributes->ddr_dim == whole.attributes->ddr_dim)) {
        QXDK_INTERNAL_ERROR("should be set to the same DDR dim before");
      }
      // The alias is added before the alive test: a part without a range still gets its place in
      // the whole, and only the range merge is skipped.
      AddAlias(part, &whole, coords[k]);
      const DdrTensorInfo* found = Alive(*part);
      if (found == nullptr) continue;
      Merge(whole, found->range);
    }
  }
}

// Lets the input and output of an identity pass share one place when the input is no longer needed
// after the pass.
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
    // An input last used at position 10 can be joined by a pass starting at 10; if it is used
    // until 12, the output would overwrite data still to be read.
    if (ranges_[index].first < in_range->range.last) continue;
    if (in.IsModelInput() && out.IsModelOutput()) continue;
    // On equal sizes the input counts as the smaller and is placed inside the output.
    const bool out_smaller = out.GetByteSizeInDdr() < in.GetByteSizeInDdr();
    Tensor& smaller = out_smaller ? out : in;
    Tensor& larger = out_smaller ? in : out;
    // The smaller tensor must be free of sharing on both sides, as it is about to become an alias
    // itself.
    if (smaller.SharesDdr() || smaller.HasDdrSharers()) continue;
    if (smaller.attributes->located_region != larger.attributes->located_region) continue;
    const AliveRange joined{std::min(in_range->range.first, out_range->range.first),
                            std::max(in_range->range.last, out_range->range.last)};
    // Both entries get the union, so a following identity pass tests against the joined lifetime:
    // 1 to 10 and 10 to 20 become 1 to 20.
    in_range->range = joined;
    out_range->range = joined;
    smaller.ShareDdrWith(larger);
    AddAlias(&smaller, &larger, T4<uint32_t>(0, 0, 0, 0));
  }
}

// Marks are only ever set here, not cleared, so one whole access by any instruction decides for
// the tensor.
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
      // Outside the intermediate and heap regions a tensor is marked whole whichever instruction
      // uses it.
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
  // Runs after the walk, when the marks from the instructions are complete, and carries a part's
  // mark up to its whole.
  for (Tensor* part : alias_order_) {
    if (IsWholeAccess(*part)) tensors_[tensors_.Find(WholeOf(*part))].whole_access = true;
  }
}

// Hands the allocator's tables to the context by pointer, then records accesses in global order.
// It relies on the alive flags set by ComputeAliveRanges.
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
  // Must follow the assignments above, because it sizes the per-position tables from the global
  // order.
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
      // A load is recorded through its first output, a store through its only input.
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

}  // namespace qxdk::ddr_allocation_detail
