// Run-length-encoded model outputs: the RLE instruction leaves the list and the tensor that
// carries its result is tagged instead, since the encoding is how a model output is written.
#include "common/report.h"
#include "inst/movement_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

constexpr uint32_t kOutputByRle = 11;

void TagRunLengthEncoded(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  const int32_t kind = tensor.attributes->tensor_type;
  if (kind != kTensorFeature && kind != kTensorLiteralFeature) QXDK_INTERNAL_ERROR();
  tensor.attributes->special_output = true;
  tensor.attributes->rle_encoded = true;
  // The encoded length depends on the data: the output's buffer holds the longest encoding.
  tensor.attributes->has_variable_output = true;
}

}  // namespace

void PassTransformRle::Run(PassManager& pm) {
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != RLE) {
      result.push_back(inst);
      continue;
    }
    (void)inst->OutputAt();  // exactly one output
    const std::shared_ptr<Tensor> out = inst->outputs[0];
    if (!out->IsModelOutput()) QXDK_INTERNAL_ERROR("RLE output should be a model output");
    if (inst->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    const std::shared_ptr<Tensor> in = inst->inputs[0];
    if (!in->IsModelInput() && !in->IsModelOutput()) {
      // The input becomes the model output itself; the RLE output is left without a producer.
      TagRunLengthEncoded(*in);
      in->SetFeatureType(kFeatureModelOutput);
      in->attributes->output_kind = kOutputByRle;
      in->name = out->name;
      in->SetOutputIndex(out->GetOutputIndex());
      in->attributes->annotation = out->attributes->annotation;
      continue;
    }
    // A model input or another model output cannot take the output's place: copy it.
    auto move = std::make_shared<MoveTensorInst>(inst->name, in, out);
    LinkToOriginalOf(*move, *inst);
    TagRunLengthEncoded(*out);
    out->attributes->output_kind = kOutputByRle;
    result.push_back(std::move(move));
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
