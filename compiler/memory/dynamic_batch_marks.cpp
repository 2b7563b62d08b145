// Compiler::MarkDynamicBatchSegments: the dynamic N index and first N of every Inst, and the
// first generation's marks of segments and layer groups that depend on the batch.
#include <memory>
#include <optional>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"

namespace qxdk {
namespace {

int32_t DynamicNIndex(const Tensor& tensor) { return tensor.attributes->batch_mark; }

/// Post-processing Insts work per batch element without making the segment depend on the batch.
bool MarksSegment(const Inst& inst, int32_t index, bool second_generation) {
  const int32_t type = inst.GetType();
  return index >= 0 && type != DETECTION_POST_PROCESS && type != RCNN_POST_PROCESS && !second_generation;
}

/// The first N that `inst` works on, before its own N offset.
int32_t StartN(const Inst& inst) {
  const Roi& roi = inst.written_roi;
  const bool whole = roi.size.n == 0 || roi.size.h == 0 || roi.size.w == 0 || roi.size.c == 0;
  if (!whole || inst.outputs.empty()) return roi.coord.n;
  if (inst.outputs[0]->GetParentOrSelf()->attributes->real_dim_vector.empty()) {
    QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  }
  return 0;
}

/// A convolution cannot add a sum-in to a 16-bit feature.
void CheckSumin(const Inst& inst) {
  if (inst.GetType() != CONV) return;
  const auto& conv = static_cast<const ConvInst&>(inst);
  if (!conv.inputs.empty() && conv.GetInput(0)->GetElementBitSize() == 16 && conv.GetSuminInput() != nullptr) {
    QXDK_INTERNAL_ERROR("16bit-feature conv not support sumin");
  }
}

}  // namespace

void Compiler::MarkDynamicBatchSegments() {
  const bool second_generation = IsSecondGenerationMarch(march_config->march);
  for (CodegenState& segment : segments) {
    segment.dynamic_batch = 0;
    for (const auto& inst : segment.insts) {
      const int32_t type = inst->GetType();
      if (type == BUNDLE) {
        // The bundle's start is taken after its first member's index: a member without input
        // stops before a bundle without a dimension vector.
        std::optional<int32_t> start;
        for (const auto& member : inst->inner_insts) {
          const int32_t index = DynamicNIndex(*member->inputs.at(0));
          if (MarksSegment(*member, index, second_generation)) segment.dynamic_batch = 1;
          if (!start.has_value()) start = StartN(*inst) + inst->n_offset;
          member->dynamic_n_index = index;
          member->n_start = *start;
        }
        continue;
      }
      int32_t index = -1;
      if (type == NOP) {
        index = -1;
      } else if (type == STORE) {
        index = DynamicNIndex(*inst->inputs.at(0));
      } else if (type == LOAD || type == SET_CONSTANT) {
        const Tensor& output = *inst->outputs.at(0);
        const int32_t kind = output.GetTensorType();
        index = kind == kTensorFeature || kind == kTensorLiteralFeature ? DynamicNIndex(output) : -1;
      } else {
        if (inst->inputs.empty()) {
          QXDK_INTERNAL_ERROR("compiler internal error: encounter instruction other than load having no input.");
        }
        index = DynamicNIndex(*inst->inputs[0]);
        if (MarksSegment(*inst, index, second_generation)) segment.dynamic_batch = 1;
      }
      inst->dynamic_n_index = index;
      inst->n_start = StartN(*inst) + inst->n_offset;
    }
    if (segment.dynamic_batch != 0 && !second_generation) {
      for (FunccallRecord& group : segment.funccalls) group.dynamic_batch = 1;
    }
  }
  completed_steps.insert(11);
}

void Compiler::CheckSuminConvs() {
  for (const CodegenState& segment : segments) {
    for (const auto& inst : segment.insts) {
      CheckSumin(*inst);
      for (const auto& member : inst->inner_insts) CheckSumin(*member);
    }
  }
  MarkDynamicBatchSegments();
}

}  // namespace qxdk
