// The first-generation lowerings that the transform registry chooses; each is built with the
// instruction lowering of the first generation.
#include "common/report.h"
#include "march/q7q7a_config.h"

namespace qxdk {

// Answers each transform below by raising the not-implemented report instead of building
// instructions. Every body is a single macro call carrying the method's qualified name, so the
// report tells which lowering was asked for. The instruction parameter is unnamed and never read,
// so its type, shapes and regions have no influence on the outcome. The methods share no state and
// depend on no order of calls.
std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformReshapeUnfold(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformReshapeUnfold");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformReshape(const std::shared_ptr<Inst>&) const {
  // No return statement follows, so the macro itself has to leave the function; falling off the
  // end of a function that returns a vector is undefined behaviour.
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformReshape");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformComposite(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformComposite");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformPadTensor(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformPadTensor");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformConvertEndian(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformConvertEndian");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformConvertGradient(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformConvertGradient");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformConvertBetweenInt8AndUint8(
    const std::shared_ptr<Inst>&) const {
  // The name is a plain string literal, so renaming the method means editing this text as well.
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformConvertBetweenInt8AndUint8");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformBorderInterpolate(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformBorderInterpolate");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformBroadcastMul(const std::shared_ptr<Inst>&) const {
  // Reported under its own name, which keeps a broadcast request distinguishable from a
  // TransformMul one.
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformBroadcastMul");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformMul(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformMul");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformGlobalAveragePoolingToFc(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformGlobalAveragePoolingToFc");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformMatrixMultiply(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformMatrixMultiply");
}

}  // namespace qxdk
