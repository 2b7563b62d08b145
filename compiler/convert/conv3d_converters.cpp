// The three-dimensional convolution, alone or with the ReLU it absorbs: one Conv3dInst whose
// spatial triples are held depth first.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"

namespace qxdk {
namespace {

// Guards the reads of indices 0 to 2 further down. Entries past the third are accepted and not
// read.
template <typename T>
void CheckTriple(const qxir::Conv3dLayer& layer, const std::vector<T>& values, const char* item) {
  if (values.size() < 3) ReportInvalidLayerItem(layer, item);
}

// Used for padding, which the layer stores signed and the instruction unsigned. Values must be
// non-negative, as the cast wraps: -1 would become 4294967295.
uint32_t AsUnsigned(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

// Expects four input slots in the order feature, weight, bias, sum-in; the last two may be null.
// With a ReLU given, the instruction writes the ReLU's output and the layer's own output tensor is
// not converted.
InstList ConvertConv3d(ConvertQXIR& converter, const qxir::Conv3dLayer& layer, const qxir::ReluLayer* relu) {
  const auto& ins = layer.input_tensors;
  if (ins.size() != 4) ReportErrorAndExit(layer.name, " has ", ins.size(), " inputs, should no less than 2 inputs");
  if (ins[0] == nullptr || ins[1] == nullptr) ReportErrorAndExit(layer.name, " feature and weight cannot null");
  // The ranks are checked on the layer tensors, before conversion, because the five-entry mapper
  // given for the weight needs exactly five dimensions.
  if (ins[0]->shape.size() != 5) QXDK_INTERNAL_ERROR("Conv3d input feature should be 5 dimension.");
  if (ins[1]->shape.size() != 5) QXDK_INTERNAL_ERROR("Conv3d weight feature should be 5 dimension.");

  auto feature = ConvertTensor(converter, ins[0], FEATURE, {});
  // The fourth and fifth weight dimensions share C.
  auto weight = ConvertTensor(converter, ins[1], WEIGHT, {0, 1, 2, 3, 3});
  auto bias = ConvertTensor(converter, ins[2], BIAS, {});
  auto sumin = ConvertTensor(converter, ins[3], FEATURE, {});
  // The kernel count is the weight's first dimension, which the mapper leaves alone in N. It sizes
  // the zero bias and the default bias shifts.
  const uint32_t kernels = weight->GetRealDim().n;
  if (bias == nullptr) {
    // Kept out of the tensor cache: no layer tensor stands behind it.
    bias = Tensor::CreateBias(layer.name + "_bias_dummy", ELEMENT_TYPE_INT32);
    bias->SetDimVectorMapper({0});
    bias->SetRealDimVector({kernels});
    bias->SetData(std::vector<int32_t>(kernels, 0));
    bias->SetShift(0);
  }

  std::shared_ptr<qxir::Tensor> out_source;
  // The absorbed ReLU must have one input and one output, since its output replaces the
  // convolution's.
  if (relu != nullptr) {
    CheckTensorCount(relu->name, relu->input_tensors.size(), 1, " inputs, should be 1");
    if (relu->output_tensors.size() != 1) {
      ReportErrorAndExit(relu->name, " has ", relu->output_tensors.size(), " outputs");
    }
    out_source = relu->output_tensors.front();
  } else {
    if (layer.output_tensors.size() != 1)
      ReportErrorAndExit(layer.name, " has ", layer.output_tensors.size(), " outputs");
    out_source = layer.output_tensors.front();
  }
  if (out_source == nullptr) ReportInvalidLayerItem(layer, "output");
  auto output = ConvertTensor(converter, out_source, FEATURE, {});

  // The triples are checked before the instruction reads index 2 of them below.
  CheckTriple(layer, layer.stride_, "stride_");
  CheckTriple(layer, layer.padding_, "padding_");
  CheckTriple(layer, layer.kernel_, "kernel_");
  // The sum-in is appended when present, so the instruction has three or four inputs and never a
  // null placeholder in the fourth place.
  std::vector<std::shared_ptr<Tensor>> inputs{feature, weight, bias};
  if (sumin != nullptr) inputs.push_back(sumin);
  auto conv = std::make_shared<Conv3dInst>(layer.name, std::move(inputs), std::vector<std::shared_ptr<Tensor>>{output});
  // The layer lists each triple height, width, depth; the instruction keeps it depth first.
  conv->kernel_d_ = layer.kernel_[2];
  conv->kernel_w_ = layer.kernel_[1];
  conv->kernel_h_ = layer.kernel_[0];
  conv->pad_d_ = AsUnsigned(layer.padding_[2]);
  conv->pad_w_ = AsUnsigned(layer.padding_[1]);
  conv->pad_h_ = AsUnsigned(layer.padding_[0]);
  conv->stride_d_ = layer.stride_[2];
  conv->stride_w_ = layer.stride_[1];
  conv->stride_h_ = layer.stride_[0];
  conv->depth_factor_ = layer.group_number_;
  conv->SetOutputKind();

  // The dimensions are read back from the instruction's inputs, where index 0 is the feature and
  // index 1 the weight, as pushed above.
  const std::vector<uint32_t>& weight_dims = conv->InputAt(1)->GetRealDimVector();
  conv->conv3d_params_[4] = weight_dims.at(0);
  if (conv->kernel_d_ == 0) QXDK_INTERNAL_ERROR(conv->name, ":Invalid kernel");
  // At least four dimensions are needed for index 3. For {1, 56, 56, 16, 3}, entry 3 of the
  // parameters gets the last value, 3, and entry 2 gets 16.
  const std::vector<uint32_t>& feature_dims = conv->InputAt(0)->GetRealDimVector();
  if (feature_dims.size() < 4) ReportInvalidLayerItem(layer, "input shape");
  conv->conv3d_params_[3] = feature_dims.back();
  conv->conv3d_params_[2] = feature_dims[3];

  // Checked here, just ahead of its use, and turned depth first like the other triples.
  CheckTriple(layer, layer.dilation_, "dilation_");
  conv->dilation_d_ = layer.dilation_[2];
  conv->dilation_w_ = layer.dilation_[1];
  conv->dilation_h_ = layer.dilation_[0];

  kernel::SQuantiParam q;
  // An empty bias shift list stands for no shift and becomes one 0 per kernel: 16 kernels give 16
  // zeros. The other lists are passed on as they are, empty or not.
  q.bias_left_shift = layer.bias_left_shift_.empty() ? std::vector<int8_t>(kernels, 0) : layer.bias_left_shift_;
  q.output_scale = layer.output_scale_;
  q.accu_right_shift = layer.accu_right_shift_;
  q.output_right_shift = layer.output_right_shift_;
  q.sumin_scale = layer.sumin_scale_;
  q.sumin_left_shift = layer.sumin_left_shift_;
  conv->SetSQuantiParam(q);
  conv->conv3d_flag_a_ = layer.enable_rounding;
  // Records that a ReLU was absorbed; the ReLU gets no instruction of its own.
  conv->conv3d_flag_b_ = relu != nullptr;
  return {conv};
}

// The form for a layer converted alone: the null ReLU selects the layer's own output.
InstList ConvertConv3d(ConvertQXIR& converter, const qxir::Conv3dLayer& layer) {
  return ConvertConv3d(converter, layer, nullptr);
}

}  // namespace qxdk
