// The reverse conversion, instruction IR back to layer IR: the converter ConvertIR over the same
// search, the conversion of instruction tensors back into layer tensors, and one builder per
// instruction kind that has layer IR.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/convert/convert_qxir.h"
#include "compiler/convert/converter.h"
#include "inst/all_insts.h"
#include "inst/tensor.h"
#include "qxir/attr_types.h"
#include "qxir/layer.h"
#include "qxir/tensor.h"

namespace qxdk {

namespace qxir {
class ReshapeLayer;
class SoftmaxLayer;
}  // namespace qxir

/// The instruction-IR to layer-IR converter. Each instruction becomes the layers of its kind's
/// builder, in list order; the builders read only its maps and its tensor cache.
class ConvertIR : public Converter<Inst, Tensor, qxir::Layer, qxir::Tensor> {
 public:
  using Base = Converter<Inst, Tensor, qxir::Layer, qxir::Tensor>;
  using LayerList = std::vector<std::shared_ptr<qxir::Layer>>;
  using TensorList = std::vector<std::shared_ptr<Tensor>>;
  using LayerTensorList = std::vector<std::shared_ptr<qxir::Tensor>>;

  explicit ConvertIR(const SrcList& insts) : Base(insts) {}

  using Base::BuildMaps;
  using Base::consumers;
  using Base::position_map;
  using Base::producers;
  using Base::source;

  /// Offers one state per instruction kind with a builder, in the fixed order of the kinds: the
  /// layers of the instruction at `position` for its own kind, an empty pointer for every other.
  void ConvertNode(uint64_t position, const NodePtr& parent, const PushFn& emit) override;

  /// The instruction's input (output) tensors, in order; nothing is converted.
  static TensorList CollectInputTensors(const Inst& inst);
  static TensorList CollectOutputTensors(const Inst& inst);

  // One builder per instruction kind: the layers of one instruction, in order. Input and
  // convolution instructions have theirs below the class (ConvertQuantiInputBack,
  // ConvertConvBack).

  // Tile, matrix, reshape, warping and the other single-layer kinds.
  LayerList BuildTile(const TileInst& inst);
  LayerList BuildGemm(const GemmInst& inst);
  LayerList BuildReshape(const ReshapeInst& inst);
  LayerList BuildWarping(const WarpingInst& inst);
  LayerList BuildRle(const RleInst& inst);
  LayerList BuildMean(const MeanInst& inst);
  LayerList BuildDilate(const DilateInst& inst);
  LayerList BuildConvertBetweenInt8AndUint8(const ConvertBetweenInt8AndUint8& inst);
  LayerList BuildPad(const PadInst& inst);
  LayerList BuildOpticalPyramid(const OpticalPyramidInst& inst);
  LayerList BuildShuffle(const ShuffleInst& inst);
  LayerList BuildReluX(const ReluX& inst);
  /// The reshape layer of `inst` with its tensors, mode 0, factor (0, 0) and no output shape.
  std::shared_ptr<qxir::ReshapeLayer> BuildReshapeLayer(const ReshapeInst& inst);
  /// The softmax layer of `inst` with its tensors and `preserve_shape`; every other attribute
  /// at its default.
  std::shared_ptr<qxir::SoftmaxLayer> BuildSoftmaxLayer(const SoftmaxOutputInst& inst, bool preserve_shape);

  // Pooling, ROI and detection kinds.
  LayerList BuildPooling(const PoolingInst& inst);
  LayerList BuildRoiResize(const RoiResizeInst& inst);
  LayerList BuildRoiAlign(const RoiAlignInst& inst);
  LayerList BuildRCNNPostProcess(const RCNNPostProcessInst& inst);
  LayerList BuildFilter(const FilterInst& inst);
  LayerList BuildChannelMax(const ChannelMaxInst& inst);

  // Flatten, sum, polynomial, clamp, upsample, slice, concat-split and min-max.
  LayerList BuildQuantiFlatten(const QuantiFlattenInst& inst);
  LayerList BuildChannelSum(const ChannelSumInst& inst);
  LayerList BuildLinearPolynomial(const LinearPolynomial& inst);
  LayerList BuildClamp(const ClampInst& inst);
  LayerList BuildComposite(const CompositeInst& inst);
  LayerList BuildSliceFill(const SliceFillInst& inst);
  LayerList BuildConcatSplit(const ConcatSplitInst& inst);
  LayerList BuildMinMax(const MinMaxInst& inst);

  // Element-wise and quantised arithmetic.
  LayerList BuildSoftmaxOutput(const SoftmaxOutputInst& inst);
  LayerList BuildElementwise(const ElementwiseInst& inst);
  LayerList BuildRescale(const RescaleInst& inst);
  LayerList BuildStepwiseFit(const StepwiseFitInst& inst);
  /// Takes the instruction for writing: its inter right shift is computed once and kept in it.
  LayerList BuildCorrelation(CorrelationInst& inst);
  LayerList BuildScaleRelu(const ScaleRelu& inst);
  LayerList BuildSum(const SumInst& inst);
  LayerList BuildLayerNorm(const LayerNormInst& inst);

  // Lookup tables, detection post-process and deconvolution.
  LayerList BuildLut(const LutInst& inst);
  LayerList BuildDetectionPostProcess(const DetectionPostProcessInst& inst);
  LayerList BuildDeconv(const DeconvInst& inst);

 protected:
  const std::string& GetNodeName(const Inst& inst) const override { return inst.name; }
  std::vector<Tensor*> GetNodeInputs(const Inst& inst) const override { return Views(inst.inputs); }
  std::vector<Tensor*> GetNodeOutputs(const Inst& inst) const override { return Views(inst.outputs); }

 private:
  static std::vector<Tensor*> Views(const std::vector<std::shared_ptr<Tensor>>& tensors);

  /// The state of one dispatch row: empty unless the instruction at `position` is of kind
  /// `type`; else the layers of `build`, cost + 100, this instruction alone consumed.
  template <typename InstT, typename Build>
  NodePtr TryConvert(uint64_t position, const NodePtr& parent, uint32_t type, Build build);

  /// Deconvolution weights already re-laid: a weight two deconvolutions share is re-laid once.
  std::set<const qxir::Tensor*> relaid_weights_;
};

/// The layer-IR element type of an instruction-IR element type; bool8 and codes outside the
/// table end the run with status 2.
int32_t ToQxirElementType(uint32_t element_type);

/// The layer tensor of `source` in `role` (the same layer tensor again once converted); null for
/// a null source.
std::shared_ptr<qxir::Tensor> ConvertTensorBack(ConvertIR& converter, const std::shared_ptr<Tensor>& source,
                                                TensorRole role);

/// One layer tensor per instruction tensor, in order, tensor i in roles[i] or the last role once
/// the roles run out. `roles` must be non-empty and no longer than `tensors` (internal error); a
/// null tensor ends the run with status 2 naming `name`.
std::vector<std::shared_ptr<qxir::Tensor>> ConvertTensorsBack(ConvertIR& converter,
                                                              const std::vector<std::shared_ptr<Tensor>>& tensors,
                                                              const std::vector<TensorRole>& roles,
                                                              const std::string& name);

/// The layer IR's round mode of an instruction round code (0 floor, 1 round, 2 ceil): code + 1.
/// Any other code ends the run with status 2.
qxir::round_mode_t ConvertRoundModeBack(int32_t code);
/// The older rounding flag of an instruction round code: true exactly for round (1).
inline bool RoundCodeEnablesRounding(int32_t code) { return code == 1; }
/// Sets `round_mode` and `enable_rounding` of a layer record from an instruction round code.
template <typename Record>
void SetRoundModeBack(Record& record, int32_t code) {
  record.round_mode = ConvertRoundModeBack(code);
  record.enable_rounding = RoundCodeEnablesRounding(code);
}

/// The layer IR's symmetry mode of a lookup-table symmetry code (0, 1 or 2, unchanged); any
/// other code ends the run with status 2.
qxir::symmetry_mode_t ConvertSymmetryModeBack(int32_t code);

/// A ROI resize pad mode must be zero (0) or boundary (1); any other ends the run with status 2.
void CheckRoiResizePadModeBack(int32_t pad_mode);

/// The tensor that a layer with a fused ReLU writes: a copy of `output` named with
/// "_without_relu" appended, never a model output.
std::shared_ptr<qxir::Tensor> MakeTensorBeforeFusedRelu(const qxir::Tensor& output);

/// The ReLU layer a fused ReLU of instruction `inst_name` comes back as: "<inst_name>_relu", from
/// `before` to `output`.
std::shared_ptr<qxir::Layer> MakeFusedReluLayer(const std::string& inst_name, std::shared_ptr<qxir::Tensor> before,
                                                std::shared_ptr<qxir::Tensor> output);

/// The QuantiInput layer of an input instruction.
std::vector<std::shared_ptr<qxir::Layer>> ConvertQuantiInputBack(ConvertIR& converter, const QuantiInputInst& inst);

/// The convolution layer of a convolution instruction (SConvolution with quantisation
/// parameters), followed by the ReLU layer it had fused when it has one.
std::vector<std::shared_ptr<qxir::Layer>> ConvertConvBack(ConvertIR& converter, const ConvInst& inst);

}  // namespace qxdk
