// The code of a chosen second-generation layer group, and the running partial sum that the tiles
// of a cut global pooling hand on to each other.
#include <cstdlib>
#include <string>

#include "backend/layer_group/layer_group.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {

namespace {

// The vector is const but the instructions it points to are changed in place, so it must be given
// clones and not the group's own insts_.
void ClearCodegenMarks(const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const std::shared_ptr<Inst>& inst : insts) inst->is_batched = false;
}

// Range and position are set as a pair, so a tensor never keeps a start position that belongs to
// another buffer's range.
void SetPlace(Tensor& tensor, const SramRange& range, const SramPosition& position) {
  tensor.sram_range = range;
  tensor.sram_position = position;
}

}  // namespace

// A group without the DDR flag returns the instructions its trial already generated, sharing the
// pointers held by the result. A DDR group builds a fresh list here: stores first, then clones of
// insts_ in their order.
std::vector<std::shared_ptr<Inst>> V31LayerGroup::GenerateCode(const TryAllocationResult& result, uint32_t,
                                                               bool debug_layer) {
  if ((flags_ & kLgFlagDdrLayer) == 0) {
    if (result.generated_insts.empty()) QXDK_INTERNAL_ERROR("Expected result insts.");
    CheckConvSelectors(result.generated_insts, CONV_ANY);
    return result.generated_insts;
  }
  // A DDR group's trial made no code: the write-back stores, then its own instructions.
  is_debug_layer_ = debug_layer;
  std::vector<std::shared_ptr<Inst>> out;
  for (std::shared_ptr<Inst>& store : CreatePrefreeStores()) {
    const Tensor* root = store->InputAt()->GetParentOrSelf();
    // The lookup goes by root tensor because a store may read a child of it. The instruction found
    // becomes the store's original instruction, so a root without an entry is an internal error.
    const auto definer = first_user_.find(root);
    if (definer == first_user_.end()) QXDK_INTERNAL_ERROR("no instruction defines ", root->name, "?");
    store->SetOriginalInst(const_cast<Inst*>(definer->second));
    out.push_back(std::move(store));
  }
  for (const std::shared_ptr<Inst>& inst : insts_) {
    // Cloning keeps the selector, the batched mark and the core number set below out of insts_.
    std::shared_ptr<Inst> clone = inst->Clone();
    if (clone->GetType() == CONV) {
      auto* conv = dynamic_cast<ConvInst*>(clone.get());
      if (conv == nullptr) QXDK_INTERNAL_ERROR();
      conv->SetConvSelectorToAny(CONV_ALL);
    }
    out.push_back(std::move(clone));
  }
  ClearCodegenMarks(out);
  // A DDR group runs on one core, as the first generation's does: the stores and the views are no
  // tile of a core split.
  for (const auto& inst : out) inst->core_id = 0;
  is_debug_layer_ = true;
  CheckConvSelectors(out, CONV_ANY);
  return out;
}

// Acts only on a global pooling cut along H or W; under a cut along N or C alone the instruction
// is left untouched. The running sum alternates between two SRAM places, the output's own (a) and
// that of the root's temp_tensor (b).
void V31LayerGroup::TransformBeforeCodegen(const std::shared_ptr<Inst>& inst, const TryAllocationResult* result,
                                           const T4<uint32_t>& sn, const T4<uint32_t>& tile_index,
                                           const T4<uint32_t>& reverse_axes) {
  if (!inst->IsGlobalPooling() || (sn.h == 1 && sn.w == 1)) return;
  // Renaming comes first because the partial sum tensors below take their names from the
  // instruction. For tile_index.h = 2, "_H0/" becomes "_H2/".
  const size_t at = inst->name.find("_H0/");
  if (at != std::string::npos) inst->name.replace(at, 4, "_H" + std::to_string(tile_index.h) + "/");

  const std::shared_ptr<Tensor> output = inst->outputs.at(0);
  if (inst->GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Tensor* root = output->GetParentOrSelf();
  const std::shared_ptr<Tensor>& partial = root->attributes->temp_tensor;
  if (partial == nullptr) QXDK_INTERNAL_ERROR("temporary partial sum root tensor should be initialized firstly");

  // The child has the tile output's offset and size, so it can stand in for that output.
  std::shared_ptr<Tensor> output_child = partial->CreateChild(Roi(output->root_offset, output->GetRealDim()));
  output_child->name = inst->name + "_partial_sum_output";
  std::shared_ptr<Tensor> input_child = output_child->Clone();
  input_child->name = inst->name + "_partial_sum_input";

  SramRange a_range = output->sram_range;
  SramPosition a_position = output->sram_position;
  SramRange b_range = partial->sram_range;
  SramPosition b_position = partial->sram_position;
  // Without allocations the places already set on the two tensors are used. With them, each root
  // must have exactly one range and one position, since the alternation knows just two places.
  if (result != nullptr && !result->allocations.empty()) {
    const auto b_entry = result->allocations.find(partial.get());
    if (b_entry == result->allocations.end()) {
      QXDK_INTERNAL_ERROR("temporary partail sum root tensor not be allocated?");
    }
    const TensorSramAllocation& a = result->allocations.at(root);
    const TensorSramAllocation& b = b_entry->second;
    for (const TensorSramAllocation* place : {&a, &b}) {
      if (place->sram_ranges.size() != 1 || place->sram_positions.size() != 1) {
        QXDK_INTERNAL_ERROR("invalid allocation result number for temporary partial sum root tensor of GAP");
      }
    }
    a_range = a.sram_ranges[0];
    a_position = a.sram_positions[0];
    b_range = b.sram_ranges[0];
    b_position = b.sram_positions[0];
  }

  // Each tile writes where the next one reads; the last tile writes the output's own place.
  const int64_t h0 = reverse_axes.h != 0 ? int64_t{sn.h} - 1 : 0;
  const int64_t w0 = reverse_axes.w != 0 ? int64_t{sn.w} - 1 : 0;
  // Position of the tile in execution order, H running fastest, counted from the far end of a
  // reversed axis.
  const int64_t rank = std::abs(int64_t{tile_index.h} - h0) + std::abs(int64_t{tile_index.w} - w0) * sn.h;
  const int64_t remaining = int64_t{sn.h} * sn.w - rank;
  // Parity is counted from the end so that the last tile, with remaining = 1, lands in place a
  // however many tiles there are. With sn.h = 3 and sn.w = 1, remaining is 3, 2, 1 and the tiles
  // write a, b, a.
  if (remaining % 2 == 1) {
    SetPlace(*output_child, a_range, a_position);
    SetPlace(*output, a_range, a_position);
    SetPlace(*input_child, b_range, b_position);
  } else {
    SetPlace(*output_child, b_range, b_position);
    SetPlace(*output, b_range, b_position);
    SetPlace(*input_child, a_range, a_position);
  }
  // The last tile keeps its real output tensor, while earlier ones write to the temporary tensor's
  // child.
  const bool last = int64_t{tile_index.h} == int64_t{sn.h} - 1 - h0 && int64_t{tile_index.w} == int64_t{sn.w} - 1 - w0;
  if (!last) inst->SetOutput(output_child);
}

}  // namespace qxdk
