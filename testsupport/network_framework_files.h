// A layer-IR network written again as the files of a framework front end: an MXNet symbol file
// with its parameter file, or a TensorFlow GraphDef. The files hold the same weights, biases and
// shifts as the layers, so that the model qxdk-cc reads from them computes what the layers compute.
//
// The int8 model input becomes the framework's float input and its quantiser (at the input's
// shift); a Relu that reads only a convolution's or deconvolution's output becomes that layer's
// activation. Every other layer is one node, or where the framework has no operator of its own
// for it, the few nodes of its operators that compute the same values (MXNet: a bounded ReLU as a
// stepwise fit table of every int8 value, a nearest upsampling as the depth-to-space move of
// copies of the map, a tile as a concatenation of copies, a softmax with the label variable its
// operator never reads, a detection post-process with its tables as parameters and variables in
// the feature and image-information entries it leaves unread; GraphDef: the post-process's tables
// as constants, an addition as a depthwise 1 x 1 convolution of weights 1 over its first input
// with the second as its sum-in, which takes the Relu after it as its activation, a bounded ReLU
// min(relu(x), b) as relu(sat(x + 127 - b) - (127 - b)) and a leaky ReLU as relu(x) plus the
// scaled relu(-x) by 1 x 1 convolutions, a nearest upsampling by 2 as a depthwise deconvolution of
// weights 1). A layer the framework's operators cannot express (or not with the same arithmetic)
// is not written: the result names it and says why.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"

namespace qxdk::testing {

/// What a writer made.
struct FrameworkModelFiles {
  /// Empty when the model was written; else the first layer the framework cannot express, and why.
  std::string unsupported;
  /// The symbol file or the GraphDef.
  std::string model;
  /// The MXNet parameter file (empty for a GraphDef).
  std::string params;
  /// qxdk-cc's "--framework" value.
  std::string framework;
  /// qxdk-cc's arguments that the files need besides --model: the parameter file and the input
  /// shapes, in the model inputs' order.
  std::vector<std::string> options;
  /// The name the front end gives each model output of the layers, in the layers' output order.
  std::vector<std::string> output_names;
};

/// Writes `layers` (in an order in which every input is written first; one int8 model input of
/// shape 1 x H x W x C) as "<name>-symbol.json" and "<name>.params" in `dir`.
FrameworkModelFiles WriteMxnetModelFiles(const std::vector<std::shared_ptr<qxir::Layer>>& layers,
                                         const std::string& dir, const std::string& name);

/// Writes `layers` as the GraphDef "<name>.pb" in `dir`.
FrameworkModelFiles WriteGraphDefModelFile(const std::vector<std::shared_ptr<qxir::Layer>>& layers,
                                           const std::string& dir, const std::string& name);

}  // namespace qxdk::testing
