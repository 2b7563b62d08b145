// The first-generation whole-model check: the march-independent stage, the convolution counts and
// FC flags, the model inputs and their sources, the 8-bit inputs of the TNX layers and the
// per-kind checkers; and its restriction listing.
#include <iostream>
#include <unordered_set>

#include "checker/checker_base.h"
#include "checker/checker_helpers.h"
#include "checker/restriction_report.h"
#include "common/report.h"

namespace qxdk::checker {

namespace {

// Runs the whole-model check for the first generation on top of the march-independent one. Check
// lets qxir_manager go first and stops on its non-zero status, because the later steps need a list
// without null layers. It then tests the convolutions, collects the tensors that nobody produces
// as model inputs, pairs them by position with the source names given by the caller, and finally
// hands each layer to the checker of its kind. Messages are gathered along the way and reported
// together at the end, so one run can show several faults. PrintRestrictions writes the limits as
// text and checks nothing.
bool IsConvolution(const qxir::Layer& layer) {
  const qxir::Layer::layer_type_t type = layer.GetLayerType();
  return type == qxir::Layer::Convolution || type == qxir::Layer::SConvolution;
}

// The kinds that must read 8-bit inputs: a 32-bit input fails them.
bool IsTnxLayer(qxir::Layer::layer_type_t type) {
  // The list is explicit: a kind not named here, such as SConvolution, takes the default and gets
  // no 32-bit input message from CheckModelInputs.
  switch (type) {
    case qxir::Layer::Convolution:
    case qxir::Layer::AveragePooling:
    case qxir::Layer::MaxPooling:
    case qxir::Layer::GlobalAveragePooling:
    case qxir::Layer::GlobalMaxPooling:
    case qxir::Layer::Split:
    case qxir::Layer::Concat:
    case qxir::Layer::ChannelMax:
    case qxir::Layer::DetectionPostProcess:
    case qxir::Layer::RoiAlign:
    case qxir::Layer::RoiResize:
    case qxir::Layer::SAveragePooling:
    case qxir::Layer::SGlobalAveragePooling:
      return true;
    default:
      return false;
  }
}

// An empty text stands for a passed range test, so the result of a range helper can be handed in
// without a test at each call.
void AppendIfAny(std::vector<std::string>& messages, const std::string& message) {
  if (!message.empty()) messages.push_back(message);
}

}  // namespace

void Q7Q7ACheckerManager::CheckConvLayers(const LayerList& layers) {
  for (const auto& layer : layers) {
    if (IsConvolution(*layer)) {
      const size_t inputs = layer->input_tensors.size();
      const size_t outputs = layer->output_tensors.size();
      // Entries are counted, null ones included: a convolution without a sum-in still needs four
      // entries, the last one null.
      if (inputs != 4 || outputs != 1) {
        AddErrorMessage(FormatToString(layer->name,
                                       " layer, the size of input should be 4, and the size of output should be 1. "
                                       "But has input",
                                       inputs, ", and has output ", outputs),
                        layer->name);
      }
      // The dimension test needs a first input and a first output; without either the count
      // message stands alone.
      const bool both =
          inputs != 0 && outputs != 0 && layer->input_tensors[0] != nullptr && layer->output_tensors[0] != nullptr;
      if (both && (layer->input_tensors[0]->shape.size() != 4 || layer->output_tensors[0]->shape.size() != 4)) {
        AddErrorMessage(
            FormatToString(layer->name, "layer only support 4-dimensional input output, but the shape of input is ",
                           layer->input_tensors[0]->shape.size(), ", the shape of output is ",
                           layer->output_tensors[0]->shape.size()),
            layer->name);
      }
    }
    // Stands outside the convolution branch, so each layer gets an entry. The key is the layer's
    // address, which means an entry is good only as long as the layer lives.
    fc_flags[layer.get()] = IsFullyConnectedConvolution(*layer);
  }
}

// Two passes: the first holds the shape of each model input against the bounds of its source, the
// second looks at the element types of the inputs of each layer. Both only record messages and go
// on, except for an unknown source name.
void Q7Q7ACheckerManager::CheckModelInputs(const LayerList& layers) {
  static const std::vector<uint32_t> kMinimum = {1, 1, 1, 1};
  // The same index serves both lists. Check has compared their sizes before the call, so
  // input_sources[i] exists.
  for (size_t i = 0; i < model_inputs.size(); ++i) {
    const qxir::Tensor& input = *model_inputs[i];
    const std::string& source = input_sources[i];
    const std::string quoted = "\"" + input.name + "\"";
    if (source == "pyramid") {
      AppendIfAny(network_messages, CheckShapeRange(input.shape, {kMinimum, {128, 4096, 4096, 3}},
                                                    "model input tensor from pyramid shape" + quoted));
    } else if (source == "resizer") {
      AppendIfAny(network_messages, CheckShapeRange(input.shape, {kMinimum, {128, 256, 256, 3}},
                                                    "model input tensor from resizer shape " + quoted));
      // The area has its own bound beside the per-axis ones: 200 x 200 is within 256 on both axes,
      // but its product 40000 is over 18432.
      if (input.shape.size() >= 3) {
        // The product is formed without wrap-around; a size past 32 bits is far over the bound.
        const uint64_t area = uint64_t{input.shape[1]} * input.shape[2];
        // Example: 641 * 6700417 is 4294967297, which cut to 32 bits would be 1 and pass the area
        // test; held at UINT32_MAX it fails.
        const uint32_t printed = area > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(area);
        AppendIfAny(network_messages, CheckValueRange(printed, {1, 18432},
                                                      "model input tensor from resizer shape[1] * shape[2]" + quoted));
      }
    } else if (source == "ddr") {
      if (input.shape.size() != 4) continue;
      // The last bound is the largest uint32_t, so no channel count can exceed it; the upper limit
      // works on the first three axes only.
      const std::string message = CheckShapeRange(input.shape, {kMinimum, {128, 4096, 4096, 4294967295u}},
                                                  "model input tensor from ddr " + quoted);
      if (!message.empty()) {
        network_messages.push_back(message);
        network_messages.push_back("Note that model input size (N*H*W*C) should not exceed the total size of DDR");
      }
    } else {
      // The source names are compared exactly, case included; a string other than the three above
      // ends the run instead of adding a message.
      ReportErrorAndExit("Internal error, should not reach here");
    }
  }

  for (const auto& layer : layers) {
    const qxir::Layer::layer_type_t type = layer->GetLayerType();
    const size_t count = layer->input_tensors.size();
    // The skipped entries are the trailing ones. A RoiAlign layer with 2 inputs has only input 0
    // examined, its box list being the last; a DetectionPostProcess layer with 5 inputs has inputs
    // 0 and 1 examined.
    size_t skipped = 0;
    if (type == qxir::Layer::RoiAlign) skipped = 1;
    if (type == qxir::Layer::DetectionPostProcess) skipped = 3;
    // This test also protects the loop bound below: count - skipped is unsigned, and 2 inputs with
    // 3 to skip would wrap to a huge number and read past the list.
    if (count <= skipped) {
      // A layer without an input to look at (an input-less Softmax passes the first stage) is a
      // fault of the model, not of the check.
      AddErrorMessage(layer->name + " layer has no input tensor to check for 8 bit quantization", layer->name);
      continue;
    }
    for (size_t i = 0; i < count - skipped; ++i) {
      const std::shared_ptr<qxir::Tensor>& input = layer->input_tensors[i];
      if (input == nullptr) continue;
      const qxir::Tensor::element_type_t element = input->element_type;
      if (element == qxir::Tensor::INT8 || element == qxir::Tensor::UINT8) continue;
      // Input 2 of a convolution is the bias, which may be INT32. A UINT32 bias is not let through
      // here and fails the next test.
      if (i == 2 && type == qxir::Layer::Convolution && element == qxir::Tensor::INT32) continue;
      // Only the two 32-bit integer types are reported; another element type that is not 8-bit
      // passes this loop without a message.
      if ((element == qxir::Tensor::INT32 || element == qxir::Tensor::UINT32) && IsTnxLayer(type)) {
        AddErrorMessage("Input " + input->name + " is not 8 bit quantized, but layer is a TNX layer", layer->name);
      }
    }
  }
}

int32_t Q7Q7ACheckerManager::Check(const LayerList& layers) {
  const int32_t status = qxir_manager.Check(layers);
  if (status != 0) return status;
  CheckConvLayers(layers);

  // The outputs of the whole list are collected before any input is judged, so a layer that stands
  // ahead of its producer does not turn that tensor into a model input.
  std::unordered_set<const qxir::Tensor*> produced;
  for (const auto& layer : layers) {
    for (const auto& output : layer->output_tensors) {
      if (output != nullptr) produced.insert(output.get());
    }
  }
  std::unordered_set<const qxir::Tensor*> taken;
  for (const auto& layer : layers) {
    for (const auto& input : layer->input_tensors) {
      // A model input holds no data (a tensor with data is a constant), has no producer, and is
      // taken at its first reader only. Tensors are told apart by address, so one read by three
      // layers is listed once.
      if (input != nullptr && input->data.empty() && produced.count(input.get()) == 0 &&
          taken.insert(input.get()).second) {
        model_inputs.push_back(input);
      }
    }
  }
  // The sources pair up in order of first use: if the first layer reads image and mask and the
  // second reads image and boxes, the caller must give the sources of image, mask and boxes in
  // that order.
  if (model_inputs.size() != input_sources.size()) {
    ReportErrorAndExit("Number of input sources provided cannot match number of inputs in the model");
  }
  CheckModelInputs(layers);

  const std::shared_ptr<Q7CheckerSet> checkers = MakeQ7CheckerSet();
  for (const auto& layer : layers) {
    const auto checker = checkers->find(layer->GetLayerType());
    // A kind without an entry in the set is passed over silently here; the march-independent stage
    // has its own warning for kinds it does not know.
    if (checker != checkers->end()) checker->second->Check(*layer, *this);
  }
  // The kind checkers receive this manager and can reach qxir_manager through it, so it is asked
  // again after them. If it reports errors, the messages of this manager are not printed.
  if (qxir_manager.ReportErrors() != 0) return 1;
  return ReportErrors() != 0 ? 1 : 0;
}

void Q7Q7ACheckerManager::PrintRestrictions() {
  const char* const arch = variant ? "velna2" : "velna";
  std::cout << "****** Restrictions of " << arch << " arch ******\n\n";
  qxir_manager.PrintRestrictions();
  // These limits are literals and not built from the bounds in CheckModelInputs, so a change there
  // does not show up here. Only RestrictionBlocks draws its text from the checker set.
  std::cout << "------- Inputs Check -------\nIf from DDR:\n\tmaximum shape (N,H,W): [128, 4096, 4096]\nIf from "
               "pyramid:\n\tmaximum shape: [1, 4096, 4096, 3]\nIf from resizer (note that this model check only "
               "checks the output of resizer):\n\tsrc_h and src_w must be even numbers,\n\ttop and left must be even "
               "numbers, bottom and right must be odd numbers\n\tsrc_h >= 32, src_w >= 32.\n\tScaling range of width: "
               " (0.5, 4]\n\tScaling range of height: (0.5, 4]\n\tmaximum shape: [1, 4096, 4096, "
               "3]\n----------------------------\n\n\n"
            << "------- Feature channel Check -------\nFeature channel restriction: maximum of 2048 if layer is non "
               "model output,\n8192 if model output\n-------------------------------------\n\n\n"
            << RestrictionBlocks(*MakeQ7CheckerSet()) << "****** End of " << arch << " restrictions ******\n\n\n"
            << std::flush;
}

}  // namespace qxdk::checker
