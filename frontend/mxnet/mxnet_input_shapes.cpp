// The --shape values of an MXNet model and the shape inference that follows them.
#include "frontend/mxnet/mxnet_input_shapes.h"

#include "common/report.h"
#include "frontend/mxnet/mxnet_messages.h"
#include "inst/inst.h"
#include "inst/model_io_tensors.h"

namespace qxdk {

namespace {

std::string ShapeText(const std::vector<uint32_t>& dims) {
  std::string text;
  for (size_t i = 0; i < dims.size(); ++i) text += (i == 0 ? "" : "x") + std::to_string(dims[i]);
  return text;
}

void SetInputShape(Tensor& input, uint32_t i, const std::vector<uint32_t>& shape, bool several) {
  const bool has_mapper = !input.attributes->real_dim_mapper.empty();
  if (!has_mapper || input.GetRealDimVector() == shape) {
    if (several) {
      MxnetInfoOnce(FormatToString("input[", i, "] (\"", input.name, "\") shape is set as ", ShapeText(shape)));
    }
  } else {
    MxnetInfoOnce(FormatToString("override shape for input[", i, "] (\"", input.name, "\", ",
                                 ShapeText(input.GetRealDimVector()), " -> ", ShapeText(shape), ")"));
    input.ResetRealDimAndVectorAndMapper();
  }
  input.SetDefaultDimVectorMapper(static_cast<uint32_t>(shape.size()), false);
  input.SetRealDimVector(shape);
}

// Rebuilds the dim vector of an inferred output from its extent through the mapper. Per-channel
// shifts are bound only later, so an output holds at most one shift here, which is kept.
void ReapplyRealDims(Tensor& output) {
  const std::vector<int8_t> shifts = output.attributes->shifts;
  if (!shifts.empty() && !output.IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
  if (shifts.size() > 1) QXDK_INTERNAL_ERROR("output ", output.name, " has ", shifts.size(), " shifts before binding");
  const T4<uint32_t> dims = output.GetRealDim();
  output.SetRealDim(T4<uint32_t>(dims.n, dims.h, dims.w, 0));
  output.SetRealDim(dims);
  if (shifts.size() == 1) output.SetShift(shifts[0]);
}

}  // namespace

void ApplyMxnetInputShapes(const std::vector<std::shared_ptr<Inst>>& insts,
                           const std::vector<std::vector<uint32_t>>& shapes) {
  const std::vector<Tensor*> inputs = GetModelInputTensors(insts);
  if (inputs.size() != shapes.size()) {
    ReportErrorAndExit(inputs.size(), " input tensors, but ", shapes.size(), " shapes provided");
  }
  for (uint32_t i = 0; i < inputs.size(); ++i) SetInputShape(*inputs[i], i, shapes[i], inputs.size() > 1);

  // The list is in dependency order: every input has its shape before its reader infers.
  for (const std::shared_ptr<Inst>& inst : insts) {
    inst->InferShape();
    for (const std::shared_ptr<Tensor>& output : inst->outputs) {
      if (output->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
      const T4<uint32_t>& dims = output->GetRealDim();
      if (dims.n == 0 || dims.h == 0 || dims.w == 0 || dims.c == 0) {
        ReportErrorAndExit("Output ", output->name, " from layer ", inst->name, " has shape of ", dims.ToShapeString(),
                           " which has dimension of 0 or smaller than 0");
      }
      ReapplyRealDims(*output);
    }
  }
}

}  // namespace qxdk
