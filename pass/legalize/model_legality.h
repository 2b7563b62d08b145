// The model legality check that the compile driver calls before and after the lowering lists,
// and the table of per-instruction checks it dispatches to.
#pragma once

#include <functional>

#include "pass/pass_manager.h"
#include "qxir/layer.h"

namespace qxdk::pass {

// The legalisation checks that are free functions.
/// Broadcast rules between an elementwise instruction's inputs and output.
void CheckElementwiseBroadcast(const Inst& inst);
/// Checks the type. The flags relax the model-input concatenation and model-output split rules.
void CheckConcatSplit(const Inst& inst, bool allow_model_input_concat, bool allow_model_output_split);
/// A batched gemm or matrix multiplication is unsupported.
void CheckNoBatchGemm(const Inst& inst);
/// A quantised flatten must not change the shape.
void CheckQuantiFlattenShape(const Inst& inst);

/// The per-instruction checks CheckModelLegality calls; the default holds the legalisation
/// checks, tests put doubles in their place.
struct ModelLegalityChecks {
  std::function<void(const MarchConfig&, const CompilerOptions&, const Inst&, bool, bool)> convolution;
  std::function<void(const MarchConfig&, const Inst&)> pooling;
  std::function<void(const MarchConfig&, const Inst&)> roi_resize;
  std::function<void(const MarchConfig&, const Inst&)> detection_post_process;
  std::function<void(const MarchConfig&, const Inst&)> channel_max;
  std::function<void(const MarchConfig&, const Inst&)> warping;
  std::function<void(const MarchConfig&, const Inst&)> lut;
  std::function<void(const Inst&, bool, bool)> concat_split;
  std::function<void(const Inst&)> elementwise;
  std::function<void(const Inst&)> quanti_flatten;
  std::function<void(const Inst&)> gemm;
};

/// The table of the legalisation checks.
const ModelLegalityChecks& DefaultModelLegalityChecks();

/// Returns when the march can run the model of `pm` at `stage` (0 before the lowering lists, 1
/// after them); otherwise the compile ends with "unsupported model: " (status 1) or "ERROR: "
/// (status 2). Another stage throws std::out_of_range. Nothing in the graph changes.
void CheckModelLegality(PassManager& pm, int stage);
void CheckModelLegality(PassManager& pm, int stage, const ModelLegalityChecks& checks);

/// The run of PassCheckModelBeforeAllocateSram: collects the whole-graph errors (model outputs,
/// written output regions, quantisation values) into pm.errors_, then stops on the first resizer
/// input or per-instruction check that fails. Nothing in the graph changes.
void CheckModelBeforeAllocateSram(PassManager& pm, const ModelLegalityChecks& checks);

/// Returns when no tensor of `layers` is of an element type the first generation does not hold
/// and the conversion into instructions cannot (uint64, float64 and the 1- and 2-bit types);
/// otherwise the compile ends with the rule FirstGenerationElementType, naming the first such
/// layer, tensor and type. For a first-generation model, before its conversion.
void CheckFirstGenerationLayerElementTypes(const std::vector<std::shared_ptr<qxir::Layer>>& layers);

}  // namespace qxdk::pass
