// ROI inference of pooling (stencil and global, math, aligned and forward) and of the mechanical
// classes whose regions follow from the output without a window: activations, rescales, gathers,
// post-processes, reductions, softmax, crop and the classes that are never inferred.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/large_gap_rois.h"
#include "inst/lut_insts.h"
#include "inst/matrix_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_inference.h"
#include "inst/roi_insts.h"
#include "inst/roi_rule_helpers.h"
#include "inst/shape_insts.h"
#include "inst/structure_insts.h"

namespace qxdk {
namespace {

// The one body of the activations that read each output element from the same input element.
std::vector<Roi> SamePositionRois(const std::vector<Roi>& output_rois) {
  const Roi& o = output_rois.at(0);
  return {o, o};
}

// The whole ROI of every input, followed by `tail`.
std::vector<Roi> WholeInputsThen(const Inst& inst, const std::vector<Roi>& tail) {
  std::vector<Roi> rois;
  for (uint32_t i = 0; i < inst.GetInputNumber(); ++i) rois.push_back(WholeTensorRoi(*inst.GetInput(i)));
  rois.insert(rois.end(), tail.begin(), tail.end());
  return rois;
}

// o with its channel range replaced by all channels of `in`.
Roi AllChannels(const Roi& o, const Tensor& in) {
  return Roi(T4<int32_t>(o.coord.n, o.coord.h, o.coord.w, 0),
             T4<uint32_t>(o.size.n, o.size.h, o.size.w, in.GetRealDim().c));
}

}  // namespace

// ---- Activations and rescales ----

std::vector<Roi> ReluX::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  return SamePositionRois(output_rois);
}
std::vector<Roi> ScaleRelu::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  return SamePositionRois(output_rois);
}
std::vector<Roi> ClampInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  return SamePositionRois(output_rois);
}

namespace {
std::vector<Roi> OutputRoiForEveryTensor(const Inst& inst, const std::vector<Roi>& output_rois) {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("only has one output, so here should be one output roi");
  return std::vector<Roi>(inst.GetInputOutputNumber(), output_rois[0]);
}
}  // namespace

std::vector<Roi> RescaleInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  return OutputRoiForEveryTensor(*this, output_rois);
}
std::vector<Roi> MinMaxInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  return OutputRoiForEveryTensor(*this, output_rois);
}

std::vector<Roi> ReorderInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  std::vector<Roi> rois(GetInputNumber(), output_rois.at(0));
  rois.push_back(output_rois.at(0));
  return rois;
}

std::vector<Roi> SetConstantInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                       const RoiInferOptions&) const {
  return output_rois;
}

// ---- Gathers, scatters and the classes that read their whole inputs ----

std::vector<Roi> RollInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  return {WholeTensorRoi(*GetInput(0)), output_rois.at(0)};
}

std::vector<Roi> ResizeInputInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                       const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  return {WholeTensorRoi(*GetInput(0)), output_rois.at(0)};
}

std::vector<Roi> OnnxGatherInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                      const RoiInferOptions&) const {
  return {WholeTensorRoi(*GetInput(0)), WholeTensorRoi(*GetInput(1)), output_rois.at(0)};
}
std::vector<Roi> ScatterInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  return {WholeTensorRoi(*GetInput(0)), WholeTensorRoi(*GetInput(1)), output_rois.at(0)};
}

std::vector<Roi> TopKInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  // The second output (the indices) covers the same positions as the values.
  const Roi& o = output_rois.at(0);
  return {WholeTensorRoi(*GetInput(0)), o, o};
}

std::vector<Roi> GatherElementsInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                          const RoiInferOptions&) const {
  const Roi& o = output_rois.at(0);
  return {WholeTensorRoi(*GetInput(0)), o, o};
}

std::vector<Roi> GatherInst::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const {
  return {WholeTensorRoi(*GetInput(0))};
}

std::vector<Roi> RoiAlignInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  return WholeInputsThen(*this, {output_rois[0]});
}

std::vector<Roi> RCNNPostProcessInst::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const {
  std::vector<Roi> outputs;
  for (uint32_t j = 0; j < GetOutputNumber(); ++j) outputs.push_back(WholeTensorRoi(*GetOutput(j)));
  return WholeInputsThen(*this, outputs);
}

std::vector<Roi> GemmInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("Invalid output roi number");
  if (GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Roi whole = WholeTensorRoi(*GetOutput(0));
  if (!(output_rois[0] == whole)) QXDK_INTERNAL_ERROR("The output root roi should be the output whole shape");
  return WholeInputsThen(*this, {whole});
}

std::vector<Roi> HeatMapPostProcessInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                              const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois.at(0);
  if (!(o == WholeTensorRoi(*GetOutput(0)))) {
    QXDK_INTERNAL_ERROR("Channelmax post process is a cpu layer, we should not split this layer.");
  }
  return {WholeTensorRoi(*GetInput(0)), o};
}

// ---- Reductions and softmax ----

std::vector<Roi> LayerNormInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                     const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois.at(0);
  return {AllChannels(o, *GetInput(0)), o};
}

std::vector<Roi> MeanInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  if (axis_ < 0 || axis_ > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", axis_);
  const Roi& o = output_rois.at(0);
  const uint32_t axis = static_cast<uint32_t>(axis_);
  Roi in = o;
  in.size.dim(axis) = GetInput(0)->GetRealDim().dim(axis);
  return {in, o};
}

std::vector<Roi> SoftmaxOutputInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                         const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois.at(0);
  const Tensor& in0 = *GetInput(0);
  if (preserve_shape_) return {AllChannels(o, in0), o};
  const T4<uint32_t>& d = in0.GetRealDim();
  return {Roi(T4<int32_t>(o.coord.n, 0, 0, 0), T4<uint32_t>(o.size.n, d.h, d.w, d.c)), o};
}

std::vector<Roi> SoftmaxDivSumInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                         const RoiInferOptions&) const {
  const Roi& o = output_rois.at(0);
  if (GetInputNumber() != 2) QXDK_INTERNAL_ERROR("need 2 inputs, one argmax one sum");
  if (max_value_only_) {
    if (o.coord.c != 0 || o.size.c != 1) QXDK_INTERNAL_ERROR("coord.c or size.c error");
    return {AllChannels(o, *GetInput(0)), o, o};
  }
  const Roi sum(T4<int32_t>(o.coord.n, o.coord.h, o.coord.w, 0), T4<uint32_t>(o.size.n, o.size.h, o.size.w, 1));
  return {o, sum, o};
}

std::vector<Roi> CropInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  const int64_t offset_w = crop_params_.at(0);
  const int64_t offset_h = crop_params_.at(1);
  const Roi in(T4<int32_t>::FromInt64(o.coord.n, o.coord.h + offset_h, o.coord.w + offset_w, o.coord.c), o.size);
  return {in, o};
}

// ---- Classes that are never inferred ----

std::vector<Roi> QuantiInputInst::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_UNREACHABLE("should not come here");
}

std::vector<Roi> BundleInst::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_UNREACHABLE("should come here, try to go through sub-inst.");
}

std::vector<Roi> QuantiFlattenInst::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("backward ROI inference of QuantiFlattenInst");
}

// ---- Pooling ----

std::vector<Roi> PoolingInst::GetGlobalAverageBufferRois(const Tensor& tensor) {
  const T4<uint32_t>& x = tensor.GetRealDim();
  const uint64_t w8 = LargeGapFetchWidth(x.h, x.w);
  return {MakeRoi(0, 0, 0, 0, x.n, x.h, static_cast<int64_t>(w8), 4),
          MakeRoi(0, 0, 0, 0, 8, 1, 1, static_cast<int64_t>(4 * x.h * w8))};
}

std::vector<Roi> PoolingInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                   const RoiInferOptions& options) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  std::vector<Roi> rois;
  if (!IsGlobalPooling()) {
    const int64_t kh = kernel[0], kw = kernel[1];
    const int64_t sh = stride[0], sw = stride[1];
    const Roi in = MakeRoi(o.coord.n, sh * o.coord.h - padding[0], sw * o.coord.w - padding[1], o.coord.c, o.size.n,
                           sh * (static_cast<int64_t>(o.size.h) - 1) + kh,
                           sw * (static_cast<int64_t>(o.size.w) - 1) + kw, o.size.c);
    rois.push_back(in);
    if (GetInputNumber() > 1) {
      const Roi buffer(T4<int32_t>(0, 0, 0, 0),
                       T4<uint32_t>(in.size.n, in.size.h, in.size.w, std::max(kernel[0], kernel[1])));
      rois.push_back(buffer);
      rois.push_back(buffer);
    }
    rois.push_back(o);
    return rois;
  }

  // A global pooling computes one output pixel from the whole plane (or from one split part of it).
  if (o.coord.h != 0 || o.size.h != 1) QXDK_INTERNAL_ERROR();
  if (o.coord.w != 0 || o.size.w != 1) QXDK_INTERNAL_ERROR();
  const Tensor& in0 = *GetInput(0);
  const T4<uint32_t>& r = in0.GetParentOrSelf()->GetRealDim();
  const T4<uint32_t>& count = options.split_count;
  const T4<uint32_t>& index = options.split_index;
  const T4<uint32_t> zero(0, 0, 0, 0);
  if (count == zero) {
    if (!(index == zero)) QXDK_INTERNAL_ERROR();
    rois.emplace_back(T4<int32_t>(o.coord.n, 0, 0, o.coord.c), T4<uint32_t>(o.size.n, r.h, r.w, o.size.c));
  } else {
    if (count.n == 0 || count.h == 0 || count.w == 0 || count.c == 0) QXDK_INTERNAL_ERROR();
    if (!(index.n < count.n && index.h < count.h && index.w < count.w && index.c < count.c)) QXDK_INTERNAL_ERROR();
    const T4<uint32_t>& alignment = in0.attributes->stage_dim_a;
    if (alignment.n == 0 || alignment.h == 0 || alignment.w == 0 || alignment.c == 0) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> part = r.DivCeil(count).AlignCeil(alignment);
    const int64_t start_h = static_cast<int64_t>(part.h) * index.h;
    const int64_t start_w = static_cast<int64_t>(part.w) * index.w;
    const int64_t size_h = std::max<int64_t>(0, std::min<int64_t>(part.h, static_cast<int64_t>(r.h) - start_h));
    const int64_t size_w = std::max<int64_t>(0, std::min<int64_t>(part.w, static_cast<int64_t>(r.w) - start_w));
    rois.push_back(MakeRoi(o.coord.n, start_h, start_w, o.coord.c, o.size.n, size_h, size_w, o.size.c));
  }
  if (GetInputNumber() == 2) {
    rois.push_back(o);
  } else if (GetInputNumber() == 4) {
    // The int8 global average keeps its partial sums in three buffers.
    if (in0.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
    const std::vector<Roi> j = GetGlobalAverageBufferRois(in0);
    rois.emplace_back(T4<int32_t>(o.coord.n, 0, 0, 0), T4<uint32_t>(o.size.n, j[0].size.h, j[0].size.w, j[0].size.c));
    rois.push_back(j[1]);
    rois.emplace_back(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(j[1].size.n, 1, 1, 1));
  }
  rois.push_back(o);
  return rois;
}

std::vector<Roi> PoolingInst::InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                                      const RoiInferOptions& options) const {
  std::vector<Roi> rois = Inst::InferAlignedRoiBackward(output_rois, options);
  // The first generation's 3-wide window of stride 2 cannot start a tile on an output block
  // boundary: when the alignment added no margin, the tile is moved one block part to the left. A
  // global pooling has one output column whatever its kernel, so it has no such tile.
  if (!IsFirstGenerationMarch(options.march_config) || kernel[1] != 3 || IsGlobalPooling()) return rois;
  const std::vector<Roi> math = InferMathRoiBackward(output_rois, options);
  if (math.at(0).coord.w != rois.at(0).coord.w) return rois;
  Roi& in = rois.at(0);
  Roi& out = rois.back();
  if (in.coord.w <= 0 || out.coord.w <= 0) QXDK_INTERNAL_ERROR();
  const uint32_t block_w = GetOutput(0)->GetAlignmentDim().w;
  int32_t f = static_cast<int32_t>(static_cast<uint32_t>(out.coord.w) % block_w);
  if (f == 0) f = static_cast<int32_t>(block_w);
  if (out.coord.w - f < 0) QXDK_INTERNAL_ERROR();
  out.coord.w -= f;
  out.size.w += static_cast<uint32_t>(f);
  if (stride[1] != 2) QXDK_INTERNAL_ERROR();
  if (in.coord.w < 2 * f) {
    in.size.w += static_cast<uint32_t>(in.coord.w);
    in.coord.w = 0;
  } else {
    in.coord.w -= 2 * f;
    in.size.w += static_cast<uint32_t>(2 * f);
  }
  return rois;
}

std::vector<Roi> PoolingInst::InferMathRoiForward(const std::vector<Roi>& input_rois, const RoiInferOptions&) const {
  const Roi& i = input_rois.at(0);
  const Roi whole = WholeRootRoi(*GetInput(0));
  const T4<uint32_t>& r = whole.size;
  if (i.Empty() || !(i.Intersect(whole) == i)) QXDK_INTERNAL_ERROR();
  if (!(i.coord == T4<int32_t>(0, 0, 0, 0)) || i.size.n != r.n || i.size.w != r.w || i.size.c != r.c) {
    QXDK_NOT_IMPLEMENTED("forward inference with partial feature ROI other than H axis");
  }
  int64_t e = GetOutput()->GetRealDim().h;
  if (i.size.h != r.h) {
    const int64_t d = static_cast<int64_t>(kernel[0]) - padding[0];
    e = i.size.h < d ? 0 : ((static_cast<int64_t>(i.size.h) - d) >> 1) + 1;
  }
  return ConfirmForwardRows(*this, e, static_cast<int64_t>(i.coord.h) + i.size.h);
}

// ---- Forward inference of the classes that have none ----

std::vector<Roi> ClampInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of ClampInst");
}
std::vector<Roi> ScaleRelu::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of ScaleRelu");
}
std::vector<Roi> ReluX::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of ReluX");
}
std::vector<Roi> RoiAlignInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of RoiAlignInst");
}
std::vector<Roi> RCNNPostProcessInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of RCNNPostProcessInst");
}
std::vector<Roi> QuantiFlattenInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of QuantiFlattenInst");
}
std::vector<Roi> ResizeInputInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_UNREACHABLE("should not come here");
}
std::vector<Roi> SetConstantInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_UNREACHABLE("");
}

}  // namespace qxdk
