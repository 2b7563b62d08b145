// The second generation's lowering functions; their bodies belong to the second-generation
// instruction lowering, which is not built yet.
#include <memory>
#include <vector>

#include "common/report.h"
#include "march/v31_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> V31Config::TransformConcatSplit(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformConcatSplit");
}
std::vector<std::shared_ptr<Inst>> V31Config::TransformLoadStoreAlignment(const V31Config&,
                                                                          const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformLoadStoreAlignment");
}

}  // namespace qxdk
