// The march-independent convolution and deconvolution checkers: tensor presence, ranks and the
// sum-in shape against the output.
#include "checker/checker_helpers.h"
#include "checker/qxir_checkers.h"
#include "common/report.h"

namespace qxdk::checker {

namespace {

// Records the null message of a missing tensor, or the rank message of one that is not
// 4-dimensional.
void CheckPresentAnd4Dims(const qxir::Tensor* tensor, const std::string& role, const qxir::Layer& layer,
                          CheckerManager& manager) {
  // The null test comes first because the rank test reads the tensor. Neither outcome stops the
  // caller, so several tensors can be reported in one run.
  if (tensor == nullptr) {
    manager.AddErrorMessage(MakeNullTensorMessage(role), layer.name);
  } else if (tensor->shape.size() != 4) {
    manager.AddErrorMessage(MakeExpect4DimsMessage(*tensor), layer.name);
  }
}

// Feature and weight present and 4-dimensional; a present bias 1-dimensional.
void CheckFeatureWeightAndBias(const qxir::Layer& layer, CheckerManager& manager) {
  // Reads entries 0 to 2 without a bounds test; both callers come here only with exactly four
  // inputs. A null feature or weight is an error, a null bias is allowed.
  CheckPresentAnd4Dims(layer.input_tensors[0].get(), "input 0", layer, manager);
  CheckPresentAnd4Dims(layer.input_tensors[1].get(), "input 1", layer, manager);
  const qxir::Tensor* bias = layer.input_tensors[2].get();
  if (bias != nullptr && bias->shape.size() != 1) {
    manager.AddErrorMessage(
        FormatToString("Bias dimension error, expects 1 (N), but ", bias->shape.size(), " provided."), layer.name);
  }
}

std::string SuminShapeText(const qxir::Tensor& sumin, const qxir::Tensor& output) {
  return "sumin shape=" + JoinWithComma(sumin.shape) + ", output shape=" + JoinWithComma(output.shape);
}

// The sum-in's rank, then its shape against the output's: equal, or (where `batch_broadcast`) a
// batch of 1 against any output batch.
void CheckSuminShape(const qxir::Tensor& sumin, const qxir::Tensor* output, bool batch_broadcast,
                     const qxir::Layer& layer, CheckerManager& manager) {
  // A wrong rank does not end the test, so the shape message can follow for the same tensor.
  if (sumin.shape.size() != 4) manager.AddErrorMessage(MakeExpect4DimsMessage(sumin), layer.name);
  if (output == nullptr) return;
  if (batch_broadcast) {
    if (sumin.shape.empty() || output->shape.empty()) return;
    if (sumin.shape[0] != output->shape[0]) {
      // With an output of [4, 8, 8, 16], a sum-in of [1, 8, 8, 16] is accepted and one of [2, 8,
      // 8, 16] is reported.
      if (sumin.shape[0] != 1) {
        manager.AddErrorMessage("Batch dimension(N dimension) must be 1 when broadcast sumin on batch dimension, but " +
                                    SuminShapeText(sumin, *output),
                                layer.name);
      }
      // The full comparison below would fail on the batch alone, so a differing batch must leave
      // here. Equal batches fall through to it.
      return;
    }
  }
  if (sumin.shape != output->shape) {
    manager.AddErrorMessage("Sumin shape is expected to equal output shape, but " + SuminShapeText(sumin, *output),
                            layer.name);
  }
}

}  // namespace

void ConvQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  const size_t inputs = layer.input_tensors.size();
  // A wrong input count is recorded but does not return, so the output is still tested; the sum-in
  // test further down has to ask for the count again.
  if (inputs == 4) {
    CheckFeatureWeightAndBias(layer, manager);
  } else {
    manager.AddErrorMessage(
        FormatToString("ConvolutionLayer expects 4 inputs (feature, weight, bias, sumin), but ", inputs, " provided."),
        layer.name);
  }
  if (layer.output_tensors.size() != 1) {
    manager.AddErrorMessage(
        FormatToString("ConvolutionLayer expects 1 output, but ", layer.output_tensors.size(), " provided."),
        layer.name);
    // Without exactly one output, entry 0 may not exist, so nothing below may run.
    return;
  }
  const qxir::Tensor* output = layer.output_tensors[0].get();
  CheckPresentAnd4Dims(output, "output 0", layer, manager);
  if (inputs == 4 && layer.input_tensors[3] != nullptr) {
    CheckSuminShape(*layer.input_tensors[3], output, true, layer, manager);
  }
}

void DeconvQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  // Unlike the convolution check, a wrong count on either side ends this one at once, which makes
  // the fixed indexes below valid.
  if (!CheckInputOutputNumber(layer, manager, 4, 1)) return;
  CheckFeatureWeightAndBias(layer, manager);
  const qxir::Tensor* output = layer.output_tensors[0].get();
  CheckPresentAnd4Dims(output, "output 0", layer, manager);
  // No batch broadcast here: a sum-in with batch 1 against an output with batch 4 is an error for
  // a deconvolution.
  if (layer.input_tensors[3] != nullptr) CheckSuminShape(*layer.input_tensors[3], output, false, layer, manager);
}

}  // namespace qxdk::checker
