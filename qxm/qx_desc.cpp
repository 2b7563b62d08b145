// The model description builder.
#include "qxm/qx_desc.h"

#include "common/numeric.h"

namespace qxdk {

uint32_t QxDesc::AddReference(uint32_t zone, uint32_t offset) {
  references.push_back({zone, offset});
  return CheckedCast<uint32_t>(references.size() - 1);
}

}  // namespace qxdk
