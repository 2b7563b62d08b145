// MakeMeanInst: the shared construction of a MeanInst.
#include <memory>
#include <string>
#include <utility>

#include "inst/pool_insts.h"

namespace qxdk {

std::shared_ptr<MeanInst> MakeMeanInst(std::string name, int32_t direction, std::shared_ptr<Tensor> in,
                                       std::shared_ptr<Tensor> out) {
  return std::make_shared<MeanInst>(std::move(name), direction, std::move(in), std::move(out));
}

}  // namespace qxdk
