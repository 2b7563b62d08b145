// The second generation's lowering of change views.
#include <memory>
#include <vector>

#include "common/report.h"
#include "march/v31_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> TransformChangeView(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("TransformChangeView");
}

}  // namespace qxdk
