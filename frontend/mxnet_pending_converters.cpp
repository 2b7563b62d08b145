// The converters whose operator rules are not built yet: each stops with a not-implemented
// report that names it.
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet_converters.h"
#include "inst/inst.h"

namespace qxdk {

std::shared_ptr<Inst> ConvertMxnetSAlphaPlusConvolution(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetSAlphaPlusConvolution");
}

std::shared_ptr<Inst> ConvertMxnetQuantiDeconvolution(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetQuantiDeconvolution");
}

std::shared_ptr<Inst> ConvertMxnetAlphaPooling(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetAlphaPooling");
}

std::shared_ptr<Inst> ConvertMxnetRoiAlign(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetRoiAlign");
}

std::shared_ptr<Inst> ConvertMxnetQuantiSoftmax(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetQuantiSoftmax");
}

std::vector<std::shared_ptr<Inst>> ConvertMxnetMulAdd(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetMulAdd");
}

std::shared_ptr<Inst> ConvertMxnetCompare(const nlohmann::json&, uint32_t, MxnetTensorTable&, int32_t) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetCompare");
}

std::shared_ptr<Inst> ConvertMxnetDetectionPostProcessing(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetDetectionPostProcessing");
}

std::shared_ptr<Inst> ConvertMxnetParsingPostProcessing(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetParsingPostProcessing");
}

std::shared_ptr<Inst> ConvertMxnetChannelArgmax(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetChannelArgmax");
}

std::shared_ptr<Inst> ConvertMxnetRcnnPostProcessing(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetRcnnPostProcessing");
}

std::shared_ptr<Inst> ConvertMxnetDetectionThresh(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetDetectionThresh");
}

std::shared_ptr<Inst> ConvertMxnetFilter(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetFilter");
}

std::shared_ptr<Inst> ConvertMxnetSliceConcat(const nlohmann::json&, uint32_t, MxnetTensorTable&, int32_t) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetSliceConcat");
}

std::shared_ptr<Inst> ConvertMxnetAlphaWarp(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetAlphaWarp");
}

std::shared_ptr<Inst> ConvertMxnetQuantiFlatten(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetQuantiFlatten");
}

std::shared_ptr<Inst> ConvertMxnetQuantiChannelSum(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetQuantiChannelSum");
}

std::shared_ptr<Inst> ConvertMxnetSlice(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetSlice");
}

std::shared_ptr<Inst> ConvertMxnetSliceAxis(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetSliceAxis");
}

std::shared_ptr<Inst> ConvertMxnetLut(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetLut");
}

std::shared_ptr<Inst> ConvertMxnetReorderUpscale(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetReorderUpscale");
}

std::shared_ptr<Inst> ConvertMxnetAlphaFpnRoiResize(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetAlphaFpnRoiResize");
}

std::shared_ptr<Inst> ConvertMxnetAlphaRoiResize(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetAlphaRoiResize");
}

std::shared_ptr<Inst> ConvertMxnetAlphaResize(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetAlphaResize");
}

std::shared_ptr<Inst> ConvertMxnetAlphaSrelu(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetAlphaSrelu");
}

std::shared_ptr<Inst> ConvertMxnetColorConverter(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetColorConverter");
}

std::shared_ptr<Inst> ConvertMxnetPad(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetPad");
}

std::shared_ptr<Inst> ConvertMxnetQuantiCorrelation(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetQuantiCorrelation");
}

std::shared_ptr<Inst> ConvertMxnetStepwiseFit(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetStepwiseFit");
}

std::shared_ptr<Inst> ConvertMxnetQuantiShuffle(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetQuantiShuffle");
}

std::shared_ptr<Inst> ConvertMxnetMax(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetMax");
}

std::shared_ptr<Inst> ConvertMxnetLinearPolynomial(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetLinearPolynomial");
}

}  // namespace qxdk
