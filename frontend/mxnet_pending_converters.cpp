// The converters whose operator rules are not built yet: each stops with a not-implemented
// report that names it.
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet_converters.h"
#include "inst/inst.h"

namespace qxdk {

// Gives each of these MXNet operators a definition with one common signature: the node's JSON, a
// 32-bit number and the tensor table go in, and a shared instruction would come out. None of them
// reads its arguments, which is why the parameters carry no names. A call goes straight to the
// not-implemented macro with the function's own name as text, so no tensor is registered and no
// instruction is built. The functions share no state and can be called in any order.
std::shared_ptr<Inst> ConvertMxnetRoiAlign(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  // No return statement follows, so the macro has to leave the function by itself: running off the
  // end of a function that returns a value is undefined behaviour in C++. The text is a plain
  // literal, so renaming a function means changing its string too.
  QXDK_NOT_IMPLEMENTED("ConvertMxnetRoiAlign");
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

std::shared_ptr<Inst> ConvertMxnetAlphaWarp(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetAlphaWarp");
}

std::shared_ptr<Inst> ConvertMxnetLut(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetLut");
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

std::shared_ptr<Inst> ConvertMxnetQuantiCorrelation(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetQuantiCorrelation");
}

std::shared_ptr<Inst> ConvertMxnetStepwiseFit(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetStepwiseFit");
}

std::shared_ptr<Inst> ConvertMxnetQuantiShuffle(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetQuantiShuffle");
}

}  // namespace qxdk
