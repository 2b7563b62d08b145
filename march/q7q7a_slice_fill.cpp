// The first generation's slice-fill split: the hardware fills a slice in one piece.
#include "march/q7q7a_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::SplitSliceFill(const std::shared_ptr<Inst>&) const { return {}; }

}  // namespace qxdk
