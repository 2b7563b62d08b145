// The steps of the stepwise-fit preprocessing: fusion of chained fits, the second generation's
// lookup tables and the first generation's table or three-stage convolution forms.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "inst/inst.h"
#include "inst/lut_insts.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// "ERROR: stepwise fit layer output table length illegal. should be 256-element, but <n>",
/// status 2.
[[noreturn]] void FailStepwiseFitTableLength(const std::vector<int8_t>& table);

/// Fuses a stepwise fit into the stepwise fit that alone produces and alone reads its input,
/// one change per fusion, until none is left.
void FuseStepwiseFits(PassManager& pm);

/// Second generation: every int8 stepwise fit in table form becomes a lookup table.
void LowerStepwiseFitsToLut(PassManager& pm);

/// First generation: every stepwise fit in table form stays one (with moves around native model
/// inputs and outputs) or takes its three-stage convolution form.
void LowerStepwiseFitsFirstGen(PassManager& pm);

/// True when some output of `inst` is a model output without a model-output index.
bool HasUnindexedModelOutput(const Inst& inst);

/// The weights and biases of the three stages of the convolution form, in native order, before
/// packing: stage A (12288 bytes, 1024 values), B (256, 16) and C (8192, 8, with 256 entries
/// four times: the table's rises where `rises`, else the table). Other sizes of the shapes in
/// `params` are internal errors.
struct StepwiseFitStages {
  std::array<std::vector<int8_t>, 3> weights;
  std::array<std::vector<int32_t>, 3> biases;
};
StepwiseFitStages BuildStepwiseFitStages(const StepwiseFitConvParams& params, const std::vector<int8_t>& table,
                                         bool rises);

/// Reorders `bytes`, an int8 weight block of extent `shape`, into the order the packed weights
/// of the convolution form are read in; the byte count must be a multiple of 4.
void PackStepwiseFitWeights(std::vector<int8_t>& bytes, const T4<uint32_t>& shape);

}  // namespace qxdk::pass
