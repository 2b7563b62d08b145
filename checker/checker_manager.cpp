// The message store and report of the checker managers, their construction and the FC flag.
#include "checker/checker_manager.h"

#include <iostream>

#include "common/report.h"
#include "qxir/conv_layers.h"

namespace qxdk::checker {

// Findings gather in one list per layer name, which AddErrorMessage extends and
// RemoveLastErrorMessage shortens; ReportErrors joins them, after the network-level ones, into one
// text and a status. The report treats any entry in the map as a failure, so both mutators keep
// the rule that a stored name has at least one message. The make functions only forward their
// arguments to the manager constructors. The FC test stands apart from the store: it reads nothing
// but the layer it is given.
bool CheckerManager::AddErrorMessage(const std::string& message, const std::string& layer_name) {
  // Must come before operator[] creates the list: an entry without messages would make
  // ReportErrors print a bare layer heading and return -1.
  if (message.empty()) return false;
  layer_messages[layer_name].push_back(message);
  return true;
}

void CheckerManager::RemoveLastErrorMessage(const std::string& layer_name) {
  const auto entry = layer_messages.find(layer_name);
  QXDK_CHECK(entry != layer_messages.end() && !entry->second.empty(), "no message of layer ", layer_name,
             " to withdraw");
  entry->second.pop_back();
  // Lets one add followed by one withdrawal leave the map empty again, so that ReportErrors
  // returns 0.
  if (entry->second.empty()) layer_messages.erase(entry);
}

// Leaves the store as it is, so a second call prints the same messages again.
int32_t CheckerManager::ReportErrors() const {
  if (network_messages.empty() && layer_messages.empty()) return 0;
  std::string text;
  if (!network_messages.empty()) {
    text += "Network Architecture Error:\n";
    for (const std::string& message : network_messages) text += message + "\n";
  }
  for (const auto& [name, messages] : layer_messages) {
    text += "Layer " + name + "\n";
    for (const std::string& message : messages) text += "\t" + message + "\n";
    text += "\n";
  }
  std::cerr << text << std::flush;
  return -1;
}

V31CheckerManager::V31CheckerManager(std::vector<std::string> input_sources_value,
                                     std::vector<std::string> input_names_value, bool check_quanti_param_value,
                                     bool is_v3e_value)
    : input_sources(std::move(input_sources_value)),
      input_names(std::move(input_names_value)),
      is_v3e(is_v3e_value),
      check_quanti_param(check_quanti_param_value) {}

Q7Q7ACheckerManager::Q7Q7ACheckerManager(std::vector<std::string> input_sources_value, bool variant_value)
    : input_sources(std::move(input_sources_value)), variant(variant_value) {}

std::shared_ptr<V31CheckerManager> MakeV31CheckerManager(std::vector<std::string> input_sources,
                                                         std::vector<std::string> input_names, bool check_quanti_param,
                                                         bool is_v3e) {
  return std::make_shared<V31CheckerManager>(std::move(input_sources), std::move(input_names), check_quanti_param,
                                             is_v3e);
}

std::shared_ptr<Q7Q7ACheckerManager> MakeQ7Q7ACheckerManager(std::vector<std::string> input_sources, bool variant) {
  return std::make_shared<Q7Q7ACheckerManager>(std::move(input_sources), variant);
}

namespace {
template <class ConvLayer>
bool IsFullyConnected(const qxir::Layer& layer) {
  const auto* conv = dynamic_cast<const ConvLayer*>(&layer);
  QXDK_CHECK(conv != nullptr, "layer ", layer.name, " is not of its kind's class");
  // Guards the reads of output 0 and input slot 3 below; a layer with three input entries gives
  // false instead of an access past the end.
  if (layer.input_tensors.size() < 4 || layer.output_tensors.empty() || layer.output_tensors[0] == nullptr) {
    return false;
  }
  const std::vector<uint32_t>& shape = layer.output_tensors[0]->shape;
  // The size test precedes shape[1] and shape[2]. With no padding and slot 3 empty, an output of
  // {1, 1, 1, 1000} gives true and {1, 7, 7, 512} gives false.
  return conv->padding.first == 0 && conv->padding.second == 0 && shape.size() >= 3 && shape[1] == 1 && shape[2] == 1 &&
         layer.input_tensors[3] == nullptr;
}
}  // namespace

bool IsFullyConnectedConvolution(const qxir::Layer& layer) {
  switch (layer.GetLayerType()) {
    case qxir::Layer::Convolution:
      return IsFullyConnected<qxir::ConvolutionLayer>(layer);
    case qxir::Layer::SConvolution:
      return IsFullyConnected<qxir::SConvolutionLayer>(layer);
    default:
      return false;
  }
}

}  // namespace qxdk::checker
