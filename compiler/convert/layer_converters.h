// The per-layer converters of ConvertQXIR: each takes the converter and the layer (already of its
// class) and returns the instructions built for it, in the order they run. The convolution
// family also takes the ReLU layer it absorbs (null for none).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/convert/convert_qxir.h"
#include "inst/all_insts.h"
#include "qxir/all_layers.h"

namespace qxdk {

using InstList = std::vector<std::shared_ptr<Inst>>;

// ---- Shared steps of the converters ----

/// The input-count report: name + " has " + count + " inputs, should be " + expected +
/// " for type " + the operation code of the instruction being built; exit status 2.
[[noreturn]] void PrintInputCountError(const std::string& name, size_t count, size_t expected, int32_t type);
/// Ends the run with name + " has " + count + `ending` (" inputs, should be 1" and the like)
/// unless `count` is `expected`.
void CheckTensorCount(const std::string& name, size_t count, size_t expected, const char* ending);
/// The instruction rounding (0 down, 1 to nearest, 2 up) of a layer's round mode; UNSET takes
/// `enable_rounding`. Any other value ends the run with status 2.
int32_t ToInstRoundMode(qxir::round_mode_t round_mode, bool enable_rounding);

// ---- Convolution family: ConvInst and DeconvInst ----

InstList ConvertConvolution(ConvertQXIR& converter, const qxir::ConvolutionLayer& layer, const qxir::ReluLayer* relu);
InstList ConvertConvolution(ConvertQXIR& converter, const qxir::ConvolutionLayer& layer);
InstList ConvertSConvolution(ConvertQXIR& converter, const qxir::SConvolutionLayer& layer, const qxir::ReluLayer* relu);
InstList ConvertSConvolution(ConvertQXIR& converter, const qxir::SConvolutionLayer& layer);
InstList ConvertSLinear(ConvertQXIR& converter, const qxir::SLinear& layer, const qxir::ReluLayer* relu);
InstList ConvertSLinear(ConvertQXIR& converter, const qxir::SLinear& layer);
InstList ConvertDeconvolution(ConvertQXIR& converter, const qxir::DeconvolutionLayer& layer,
                              const qxir::ReluLayer* relu);
InstList ConvertDeconvolution(ConvertQXIR& converter, const qxir::DeconvolutionLayer& layer);
InstList ConvertSDeconvolution(ConvertQXIR& converter, const qxir::SDeconvolutionLayer& layer,
                               const qxir::ReluLayer* relu);
InstList ConvertSDeconvolution(ConvertQXIR& converter, const qxir::SDeconvolutionLayer& layer);

// ---- Element-wise kinds without scale quantisation: one ElementwiseInst each ----

InstList ConvertElementwiseAdd(ConvertQXIR& converter, const qxir::ElementwiseAdd& layer);
InstList ConvertElementwiseMul(ConvertQXIR& converter, const qxir::ElementwiseMul& layer);
InstList ConvertElementwiseSub(ConvertQXIR& converter, const qxir::ElementwiseSub& layer);
InstList ConvertElementwiseDiv(ConvertQXIR& converter, const qxir::ElementwiseDiv& layer);
InstList ConvertElementwiseBitAnd(ConvertQXIR& converter, const qxir::ElementwiseBitAnd& layer);
InstList ConvertElementwiseBitOr(ConvertQXIR& converter, const qxir::ElementwiseBitOr& layer);
InstList ConvertElementwiseBitXor(ConvertQXIR& converter, const qxir::ElementwiseBitXor& layer);
InstList ConvertElementwiseEqual(ConvertQXIR& converter, const qxir::ElementwiseEqual& layer);
InstList ConvertElementwiseNotEqual(ConvertQXIR& converter, const qxir::ElementwiseNotEqual& layer);
InstList ConvertElementwiseGreater(ConvertQXIR& converter, const qxir::ElementwiseGreater& layer);
InstList ConvertElementwiseLess(ConvertQXIR& converter, const qxir::ElementwiseLess& layer);
InstList ConvertElementwiseGreaterOrEqual(ConvertQXIR& converter, const qxir::ElementwiseGreaterOrEqual& layer);
InstList ConvertElementwiseLessOrEqual(ConvertQXIR& converter, const qxir::ElementwiseLessOrEqual& layer);
InstList ConvertElementwiseAbs(ConvertQXIR& converter, const qxir::ElementwiseAbs& layer);
InstList ConvertElementwiseLogicalShift(ConvertQXIR& converter, const qxir::ElementwiseLogicalShift& layer);
InstList ConvertElementwiseArithShift(ConvertQXIR& converter, const qxir::ElementwiseArithShift& layer);

// ---- Activations ----

InstList ConvertRelu(ConvertQXIR& converter, const qxir::ReluLayer& layer);
InstList ConvertReluX(ConvertQXIR& converter, const qxir::ReluX& layer);
InstList ConvertClamp(ConvertQXIR& converter, const qxir::ClampLayer& layer);
InstList ConvertScaleRelu(ConvertQXIR& converter, const qxir::ScaleRelu& layer);
InstList ConvertSPRelu(ConvertQXIR& converter, const qxir::SPRelu& layer);

// ---- Input, reshape and view kinds ----

InstList ConvertQuantiInput(ConvertQXIR& converter, const qxir::QuantiInputLayer& layer);
InstList ConvertReshape(ConvertQXIR& converter, const qxir::ReshapeLayer& layer);
InstList ConvertNearestUpsample(ConvertQXIR& converter, const qxir::NearestUpsample& layer);
InstList ConvertQuantiFlatten(ConvertQXIR& converter, const qxir::QuantiFlatten& layer);
InstList ConvertRle(ConvertQXIR& converter, const qxir::RleLayer& layer);

// ---- Kinds built straight from their layer: Dilate, Gather, int8/uint8, Tile, Gemm ----

InstList ConvertDilate(ConvertQXIR& converter, const qxir::DilateLayer& layer);
InstList ConvertGather(ConvertQXIR& converter, const qxir::GatherLayer& layer);
InstList ConvertConvertBetweenInt8AndUint8(ConvertQXIR& converter, const qxir::ConvertBetweenInt8AndUint8Layer& layer);
InstList ConvertTile(ConvertQXIR& converter, const qxir::TileLayer& layer);
InstList ConvertGemm(ConvertQXIR& converter, const qxir::GemmLayer& layer);

// ---- Pooling and reduce-max ----

InstList ConvertAvgPooling(ConvertQXIR& converter, const qxir::AvgPoolingLayer& layer);
InstList ConvertMaxPooling(ConvertQXIR& converter, const qxir::MaxPoolingLayer& layer);
InstList ConvertGlobalAvgPooling(ConvertQXIR& converter, const qxir::GlobalAvgPoolingLayer& layer);
InstList ConvertGlobalMaxPooling(ConvertQXIR& converter, const qxir::GlobalMaxPoolingLayer& layer);
InstList ConvertSAvgPooling(ConvertQXIR& converter, const qxir::SAvgPoolingLayer& layer);
InstList ConvertSGlobalAvgPooling(ConvertQXIR& converter, const qxir::SGlobalAvgPoolingLayer& layer);
InstList ConvertReduceMax(ConvertQXIR& converter, const qxir::ReduceMaxLayer& layer);

// ---- Scale-quantised arithmetic, Softmax and LayerNorm ----

InstList ConvertSElementwiseAdd(ConvertQXIR& converter, const qxir::SElementwiseAdd& layer);
InstList ConvertSElementwiseSub(ConvertQXIR& converter, const qxir::SElementwiseSub& layer);
InstList ConvertSElementwiseMul(ConvertQXIR& converter, const qxir::SElementwiseMul& layer);
InstList ConvertSElementwiseDiv(ConvertQXIR& converter, const qxir::SElementwiseDiv& layer);
InstList ConvertSSum(ConvertQXIR& converter, const qxir::SSumLayer& layer);
InstList ConvertSMean(ConvertQXIR& converter, const qxir::SMeanLayer& layer);
InstList ConvertRescale(ConvertQXIR& converter, const qxir::Rescale& layer);
InstList ConvertSoftmax(ConvertQXIR& converter, const qxir::SoftmaxLayer& layer);
InstList ConvertLayerNorm(ConvertQXIR& converter, const qxir::LayerNormLayer& layer);

// ---- Lookup tables ----

InstList ConvertLut(ConvertQXIR& converter, const qxir::LutLayer& layer);
InstList ConvertLut2(ConvertQXIR& converter, const qxir::Lut2Layer& layer);
InstList ConvertLutFast(ConvertQXIR& converter, const qxir::LutFastLayer& layer);
InstList ConvertStepwiseFit(ConvertQXIR& converter, const qxir::StepwiseFit& layer);

// ---- Reductions over one dimension and the element-wise extremes ----

InstList ConvertChannelSum(ConvertQXIR& converter, const qxir::ChannelSumLayer& layer);
InstList ConvertChannelMax(ConvertQXIR& converter, const qxir::ChannelMaxLayer& layer);
InstList ConvertMean(ConvertQXIR& converter, const qxir::MeanLayer& layer);
InstList ConvertElementwiseMax(ConvertQXIR& converter, const qxir::ElementwiseMax& layer);
InstList ConvertElementwiseMin(ConvertQXIR& converter, const qxir::ElementwiseMin& layer);

// ---- Kinds that only rearrange data: views, transposes, padding, crops, rolls, slices ----

InstList ConvertView(ConvertQXIR& converter, const qxir::ViewLayer& layer);
InstList ConvertTranspose(ConvertQXIR& converter, const qxir::TransposeLayer& layer);
InstList ConvertPad(ConvertQXIR& converter, const qxir::PadLayer& layer);
InstList ConvertCrop(ConvertQXIR& converter, const qxir::CropLayer& layer);
InstList ConvertRoll(ConvertQXIR& converter, const qxir::RollLayer& layer);
InstList ConvertSpaceToBatch(ConvertQXIR& converter, const qxir::SpaceToBatchLayer& layer);
InstList ConvertBatchToSpace(ConvertQXIR& converter, const qxir::BatchToSpaceLayer& layer);
InstList ConvertSlice(ConvertQXIR& converter, const qxir::SliceLayer& layer);

// ---- Detection, filter, warping and correlation kinds; split and concat ----

InstList ConvertFilter(ConvertQXIR& converter, const qxir::FilterLayer& layer);
InstList ConvertRcnnPostProcess(ConvertQXIR& converter, const qxir::RcnnPostProcessLayer& layer);
InstList ConvertWarping(ConvertQXIR& converter, const qxir::WarpingLayer& layer);
InstList ConvertCorrelation(ConvertQXIR& converter, const qxir::Correlation& layer);
InstList ConvertDetectionPostProcess(ConvertQXIR& converter, const qxir::DetectionPostProcessLayer& layer);
InstList ConvertSplit(ConvertQXIR& converter, const qxir::SplitLayer& layer);
InstList ConvertConcat(ConvertQXIR& converter, const qxir::ConcatLayer& layer);

// ---- Index-driven kinds: Scatter, OnnxGather, GatherElements, TopKElements ----

InstList ConvertScatter(ConvertQXIR& converter, const qxir::ScatterLayer& layer);
InstList ConvertOnnxGather(ConvertQXIR& converter, const qxir::OnnxGatherLayer& layer);
InstList ConvertGatherElements(ConvertQXIR& converter, const qxir::GatherElementsLayer& layer);
InstList ConvertTopKElements(ConvertQXIR& converter, const qxir::TopKElementsLayer& layer);

// ---- Scale lookup table, scale-quantised correlation and Gemm, polynomial, shuffle ----

InstList ConvertSLut(ConvertQXIR& converter, const qxir::SLutLayer& layer);
InstList ConvertSCorrelation(ConvertQXIR& converter, const qxir::SCorrelation& layer);
InstList ConvertLinearPolynomial(ConvertQXIR& converter, const qxir::LinearPolynomial& layer);
InstList ConvertShuffle(ConvertQXIR& converter, const qxir::ShuffleLayer& layer);
InstList ConvertSGemm(ConvertQXIR& converter, const qxir::SGemmLayer& layer);

// ---- Region-of-interest kinds and the optical pyramid ----

InstList ConvertROIAlign(ConvertQXIR& converter, const qxir::ROIAlignLayer& layer);
InstList ConvertRoiResize(ConvertQXIR& converter, const qxir::RoiResizeLayer& layer);
InstList ConvertOpticalPyramid(ConvertQXIR& converter, const qxir::OpticalPyramidLayer& layer);

// ---- Three-dimensional convolution ----

InstList ConvertConv3d(ConvertQXIR& converter, const qxir::Conv3dLayer& layer, const qxir::ReluLayer* relu);
InstList ConvertConv3d(ConvertQXIR& converter, const qxir::Conv3dLayer& layer);

}  // namespace qxdk
