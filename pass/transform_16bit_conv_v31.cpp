// The second-generation 16-bit convolution split.
#include "common/report.h"
#include "pass/transform_16bit_conv.h"

namespace qxdk::pass {

// The body is nothing but the not-implemented report, as is that of MakeV31ConvPiece below. Each
// passes its own name, so the report tells which of the two was reached, and the parameters stay
// unnamed because nothing reads them.
void Transform16bitConvV31(PassManager&) { QXDK_NOT_IMPLEMENTED("Transform16bitConvV31"); }

std::shared_ptr<ConvInst> MakeV31ConvPiece(const ConvInst&, const std::string&, const std::shared_ptr<Tensor>&,
                                           const std::shared_ptr<Tensor>&, const std::shared_ptr<Tensor>&,
                                           const std::shared_ptr<Tensor>&, const std::shared_ptr<Tensor>&,
                                           const std::vector<int8_t>&, const std::vector<int8_t>&,
                                           const std::vector<int32_t>&, int32_t, bool) {
  QXDK_NOT_IMPLEMENTED("MakeV31ConvPiece");
}

}  // namespace qxdk::pass
