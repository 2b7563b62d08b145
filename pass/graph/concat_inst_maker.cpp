// The maker of a concat with an output of its own.
#include "pass/graph/concat_inst_maker.h"

#include <utility>

namespace qxdk::pass {

std::shared_ptr<ConcatSplitInst> MakeConcatInst(std::string name, int32_t direction,
                                                std::vector<std::shared_ptr<Tensor>> inputs) {
  return std::make_shared<ConcatSplitInst>(std::move(name), direction, std::move(inputs));
}

}  // namespace qxdk::pass
