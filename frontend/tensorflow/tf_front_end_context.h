// Working state of one GraphDef conversion, the attribute readers, the tensor factories and the
// per-operator conversion rules (internal to the TensorFlow front end and its tests).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "march/interface/compiler_options.h"
#include "qxir/conv_layers.h"
#include "qxir/layer.h"
#include "qxir/tensor.h"

namespace tensorflow {
class AttrValue;
class GraphDef;
class NodeDef;
class TensorProto;
}  // namespace tensorflow

namespace qxdk::tf {

/// The DataType codes the front end interprets.
constexpr int kDtFloat = 1;
constexpr int kDtInt32 = 3;
constexpr int kDtInt8 = 6;

using TensorTable = std::unordered_map<std::string, std::shared_ptr<qxir::Tensor>>;
using ConstantTable = std::unordered_map<std::string, const tensorflow::TensorProto*>;

/// The state of one run; everything but the layers and tensors is freed when the run ends.
struct TfFrontEndContext {
  TfFrontEndContext();
  ~TfFrontEndContext();

  std::unique_ptr<tensorflow::GraphDef> graph;
  /// For every input text of every node, the nodes that list it, in graph order.
  std::map<std::string, std::vector<const tensorflow::NodeDef*>> consumers;
  std::vector<const tensorflow::NodeDef*> end_nodes;
  std::vector<std::string> placeholder_names;
  std::vector<const tensorflow::NodeDef*> placeholder_nodes;
  ConstantTable constants;
  std::vector<std::string> im_info_names;
  std::set<std::string> unsupported_ops;
  std::vector<const tensorflow::NodeDef*> convert_list;
  TensorTable tensors;
  /// Tensors made from constants, keyed by (data constant, shift constant): a weight constant
  /// shared by two nodes with different shift constants must not share its shifts.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<qxir::Tensor>> constant_tensors;
  /// Deconvolution weights in the layer's order, keyed by (data constant, shift constant, groups).
  std::map<std::tuple<std::string, std::string, uint32_t>, std::shared_ptr<qxir::Tensor>> deconvolution_weights;
  std::vector<std::shared_ptr<qxir::Layer>> layers;

  // Assigned model inputs, one entry per kept placeholder, in placeholder order.
  std::vector<std::string> assigned_names;
  std::vector<std::vector<int32_t>> assigned_shapes;
  std::vector<std::string> assigned_sources;
  std::vector<int32_t> assigned_strides;
};

// ---- Steps of a run, in order (ConvertTensorFlowGraph runs them all). ----
void ReadGraphFile(TfFrontEndContext& ctx, const std::string& path);
void BuildTables(TfFrontEndContext& ctx);
void ValidateNodes(TfFrontEndContext& ctx);
void AssignPlaceholders(TfFrontEndContext& ctx, CompilerCommandLine& options);
void ConvertNodes(TfFrontEndContext& ctx);
void MarkOutputs(TfFrontEndContext& ctx, CompilerCommandLine& options);
/// Turns each pair of depthwise 1 x 1 convolutions of weights 1 that adds h (0 < h < 127) and
/// takes it away again under a Relu, the GraphDef's form of a bounded ReLU, into the ReluX of
/// bound 127 - h; the pair's inner tensors must have no other reader and not be model outputs.
void FoldBoundedReluPairs(TfFrontEndContext& ctx);
/// Turns each depthwise 1 x 1 convolution of weights 1 at the weight shift 0, without bias, that
/// reads a sum-in of its input's shape and shift and writes that shift, the GraphDef's form of an
/// addition, into the addition of the two.
void FoldSumInAdditions(TfFrontEndContext& ctx);
/// Drops each depthwise 1 x 1 convolution that gives back every int8 value of its input, read
/// by a Relu alone (the GraphDef's form of a ReLU that no convolution takes): the Relu reads the
/// input. The convolution's output must not be a model output.
void FoldUnitRelus(TfFrontEndContext& ctx);
/// Turns each chain of three 1 x 1 convolutions that writes (relu(x), relu(-x)) under a Relu,
/// then relu(x) and relu(-x) times -k at the weight shift s, then their sum, into the leaky ReLU
/// of slope k / 2^s, where it gives that ReLU's value for every int8 x of every channel and the
/// slope lies from 0 to 1 with k at most 127; the inner tensors must have no other reader and not
/// be model outputs.
void FoldLeakyReluTriples(TfFrontEndContext& ctx);
/// Turns each depthwise 2 x 2 deconvolution of stride 2 and weights 1 at the weight shift 0,
/// without bias, that keeps its input's shift, the GraphDef's form of a nearest upsampling by 2,
/// into that upsampling.
void FoldUnitUpsamplings(TfFrontEndContext& ctx);
/// `layer` as a convolution of one output, four input places, stride 1, no padding or dilation,
/// neither rounding nor an aligned output shift: the form the folds above read; null otherwise.
const qxir::ConvolutionLayer* PlainUnitConvolution(const qxir::Layer& layer);

// ---- Attribute readers. A missing attribute throws std::out_of_range with the text
// "CHECK failed: it != end(): key not found: " + key; one of another kind reads as the default. ----
bool HasAttr(const tensorflow::NodeDef& node, const std::string& key);
const tensorflow::AttrValue& Attr(const tensorflow::NodeDef& node, const std::string& key);
int32_t AttrInt(const tensorflow::NodeDef& node, const std::string& key);
float AttrFloat(const tensorflow::NodeDef& node, const std::string& key);
bool AttrBool(const tensorflow::NodeDef& node, const std::string& key);
int AttrType(const tensorflow::NodeDef& node, const std::string& key);
std::string AttrString(const tensorflow::NodeDef& node, const std::string& key);
std::vector<int32_t> AttrInts(const tensorflow::NodeDef& node, const std::string& key);
std::vector<float> AttrFloats(const tensorflow::NodeDef& node, const std::string& key);
/// Values 0 and 1 (height, width) of a list; fewer values end the process naming the node.
std::pair<int32_t, int32_t> AttrPair(const tensorflow::NodeDef& node, const std::string& key);

// ---- Node inputs: the tensor or constant that input `k` names; a missing one ends the process. ----
std::shared_ptr<qxir::Tensor> InputFeature(const TfFrontEndContext& ctx, const tensorflow::NodeDef& node, int k);
const tensorflow::TensorProto& InputConstant(const TfFrontEndContext& ctx, const tensorflow::NodeDef& node, int k);
const std::string& InputName(const tensorflow::NodeDef& node, int k);

// ---- Tensor factories. ----
/// A new feature tensor of element type int8, float32 or int32 (by `dtype`) with one shift,
/// entered in the table under its name unless the name is already there.
std::shared_ptr<qxir::Tensor> GetOrCreateFeatureTensor(const std::string& name, int dtype,
                                                       const std::vector<uint32_t>& shape, int32_t shift,
                                                       TensorTable& tensors);
/// The int8 tensor of a weight constant with per-channel shifts from `shift`; made once per
/// (constant, shift constant). An empty `shape` takes the constant's first four dimensions.
std::shared_ptr<qxir::Tensor> GetOrCreateWeightTensor(TfFrontEndContext& ctx, const std::string& name,
                                                      const tensorflow::TensorProto& data,
                                                      const std::string& shift_name,
                                                      const tensorflow::TensorProto& shift,
                                                      std::vector<uint32_t> shape);
/// The int32 tensor of a bias constant (int8 or int32 data); as GetOrCreateWeightTensor. An
/// empty `shape` takes the constant's first dimension.
std::shared_ptr<qxir::Tensor> GetOrCreateBiasTensor(TfFrontEndContext& ctx, const std::string& name,
                                                    const tensorflow::TensorProto& data, const std::string& shift_name,
                                                    const tensorflow::TensorProto& shift, std::vector<uint32_t> shape);

// ---- Per-operator conversion rules. ----
void ConvertConvolution(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertDeconvolution(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertQuantiInput(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertPooling(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertResizeBilinear(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertConcat(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertPad(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertShuffle(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertSplit(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertChannelArgmax(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertColorConvert(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertRoiAlign(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertProposal(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);
void ConvertRcnnPostProcess(TfFrontEndContext& ctx, const tensorflow::NodeDef& node);

}  // namespace qxdk::tf
