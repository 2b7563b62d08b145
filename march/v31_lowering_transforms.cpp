// The second generation's lowering functions; their bodies belong to the second-generation
// instruction lowering, which is not built yet.
#include <memory>
#include <vector>

#include "common/report.h"
#include "march/v31_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> V31Config::TransformMoveTensor(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformMoveTensor");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformTranspose(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformTranspose");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformFetchRoi(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformFetchRoi");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformComposite(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformComposite");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformCorrelation(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformCorrelation");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformMatrixMultiply(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformMatrixMultiply");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformConv3d(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformConv3d");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformShuffle(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformShuffle");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformReshape(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformReshape");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformSpaceToBatch(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformSpaceToBatch");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformBatchToSpace(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformBatchToSpace");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformInt16MaxPooling(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformInt16MaxPooling");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformChannelMax(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformChannelMax");
}
std::vector<std::shared_ptr<Inst>> TransformChangeView(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("TransformChangeView");
}
std::vector<std::shared_ptr<Inst>> TransformSumN(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("TransformSumN");
}

}  // namespace qxdk
