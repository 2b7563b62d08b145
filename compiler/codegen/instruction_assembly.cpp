// Compiler::PlaceOutputs: fixes the DDR offsets of the model's inputs and outputs inside their
// regions and turns every Inst of every function call into its hardware instructions.
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "hwmodel/layer_summary.h"
#include "inst/inst.h"
#include "inst/model_io_tensors.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

constexpr int kInstsAssembled = 3;

// Residents of a model input or output keep their place relative to it; it starts its region.
// The runtime points each input's and output's register at that tensor's own block (one output
// after another in a combined output region), so a transfer's DDR address counts from the
// tensor's start, not from the start of the region the allocation placed it in.
void RebaseModelTensor(Tensor& root) {
  const int64_t base = root.attributes->ddr_index;
  const int64_t end = base + static_cast<int64_t>(root.GetByteSizeInDdr());
  for (const std::shared_ptr<Tensor>& resident : root.attributes->ddr_sharers) {
    const int64_t offset = resident->attributes->ddr_index;
    if (offset < base || offset >= end) QXDK_INTERNAL_ERROR("invalid offset");
    QXDK_CHECK(resident->IsRoot(), "attributes must be set from root tensors");
    resident->attributes->ddr_index = static_cast<int32_t>(offset - base);
  }
  QXDK_CHECK(root.IsRoot(), "attributes must be set from root tensors");
  root.attributes->ddr_index = 0;
}

// An input written in place must occupy the output's SRAM exactly.
void CheckInPlaceOperands(const Inst& inst) {
  const int32_t shared = inst.FindInputSharingOutputSram();
  if (shared < 0) return;
  const Tensor& in = *inst.InputAt(static_cast<uint32_t>(shared));
  const Tensor& out = *inst.OutputAt();
  if (in.sram_range.slice_id != out.sram_range.slice_id) QXDK_INTERNAL_ERROR("invalid start slice");
  if (in.sram_range.GetLastSlice() != out.sram_range.GetLastSlice()) QXDK_INTERNAL_ERROR("invalid last slice");
  if (!(in.sram_position == out.sram_position)) QXDK_INTERNAL_ERROR("invalid sram position");
}

}  // namespace

void Compiler::PlaceOutputs() {
  std::vector<std::shared_ptr<Inst>> placed;
  for (const CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) {
      placed.insert(placed.end(), segment.insts.begin(), segment.insts.end());
      continue;
    }
    for (const FunccallRecord& call : segment.funccalls)
      placed.insert(placed.end(), call.insts.begin(), call.insts.end());
  }
  if (placed.empty() == insts.empty()) QXDK_INTERNAL_ERROR("layer must be saved in exactly one place");
  const std::vector<std::shared_ptr<Inst>>& all = placed.empty() ? insts : placed;
  for (Tensor* root : CollectReadModelInputRoots(all, model_inputs.size())) {
    if (root->attributes->input_index == -1) QXDK_INTERNAL_ERROR("invalid input index");
    RebaseModelTensor(*root);
  }
  for (Tensor* root : CollectModelOutputRoots(all)) {
    if (root->attributes->output_index == -1) QXDK_INTERNAL_ERROR("invalid output index");
    RebaseModelTensor(*root);
  }

  static const LayerFiguresMap kNoSummary;
  const LayerFiguresMap& layers = summaries.empty() ? kNoSummary : summaries.front().per_layer;
  const bool debug = options.debug_info != 0;
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    // Each source layer gets its debugging data once per segment.
    std::unordered_set<const Inst*> annotated;
    for (FunccallRecord& call : segment.funccalls) {
      if (call.registers.size() > march_config->register_num) QXDK_INTERNAL_ERROR("invalid register number");
      RegisterIndexMap numbering;
      for (const RegisterRequirement& r : call.registers) {
        numbering.emplace(r, static_cast<uint32_t>(numbering.size()));
      }
      const std::vector<std::shared_ptr<Inst>> call_insts = call.insts;
      for (const std::shared_ptr<Inst>& inst : call_insts) {
        if (inst->GetType() != BUNDLE) CheckInPlaceOperands(*inst);
        const std::shared_ptr<const Inst> source = GetLayerSource(*inst);
        const auto layer = layers.find(source);
        if (inst->HasComputation() && layer == layers.end()) QXDK_INTERNAL_ERROR("invalid source layer");
        BInstList made = assembler->AssembleInst(*march_config, options, numbering, *inst);
        const Inst* n_source = inst.get();
        if (inst->GetType() == CHECK) {
          const auto& checked = static_cast<const CheckInst&>(*inst).checked_insts;
          if (checked.size() != 1) {
            QXDK_INTERNAL_ERROR("compiler internal error: generate check instruction checking multiple goes.");
          }
          n_source = checked.begin()->get();
        }
        for (const auto& binst : made) {
          binst->dynamic_n_index = n_source->dynamic_n_index;
          binst->dynamic_n_offset = n_source->n_start;
        }
        if (made.empty()) continue;
        march_config->FillInstCheckInfo(*inst, made.back().get());
        if (debug && inst->HasComputation() && annotated.insert(source.get()).second) {
          const Tensor& out = *source->outputs.at(0);
          const T4<uint32_t>& real = out.GetRealDim();
          const T4<uint32_t> aligned = real + out.extra_alignment;
          const auto stamp = [&](BInst& binst) {
            if (binst.source_layer_name != source->name) QXDK_INTERNAL_ERROR("invalid source layer name");
            // The first value is the layer's operations, the second its cycles, as the readers
            // of the debug records take them.
            binst.layer_value_a = layer->second.ops;
            binst.layer_value_b = layer->second.cycles;
            binst.debug_dims = {static_cast<int32_t>(real.n),    static_cast<int32_t>(real.h),
                                static_cast<int32_t>(real.w),    static_cast<int32_t>(real.c),
                                static_cast<int32_t>(aligned.n), static_cast<int32_t>(aligned.h),
                                static_cast<int32_t>(aligned.w), static_cast<int32_t>(aligned.c)};
          };
          if (inst->GetType() == BUNDLE) {
            for (const auto& binst : made) {
              if (!binst->source_layer_name.empty()) stamp(*binst);
            }
          } else {
            stamp(*made.back());
          }
        }
        call.binsts.insert(call.binsts.end(), made.begin(), made.end());
      }
    }
  }
  completed_steps.insert(kInstsAssembled);
}

}  // namespace qxdk
