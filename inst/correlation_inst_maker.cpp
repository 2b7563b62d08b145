// The correlation maker.
#include "inst/conv_insts.h"

namespace qxdk {

// Builds a shared CorrelationInst, moving the by-value name and tensor pointers on so that no
// further string copy or reference count change happens here.
std::shared_ptr<CorrelationInst> MakeCorrelationInst(std::string name, std::shared_ptr<Tensor> in_a,
                                                     std::shared_ptr<Tensor> in_b, std::shared_ptr<Tensor> out,
                                                     const CorrelationParams& params) {
  return std::make_shared<CorrelationInst>(std::move(name), std::move(in_a), std::move(in_b), std::move(out), params);
}

}  // namespace qxdk
