// Lookup-table evaluation by kind: the zoned table here, the second generation's in the model.
#include "march/lut_evaluation.h"

#include "common/report.h"
#include "hwmodel/lut_compute.h"
#include "march/zone_lut.h"

namespace qxdk {

std::vector<int32_t> EvaluateLutAttr(const std::vector<int32_t>& input, const T4<uint32_t>& input_dim,
                                     const std::shared_ptr<lut::LutAttrForTnx>& attr, uint32_t in_type,
                                     uint32_t out_type, const Roi& roi) {
  QXDK_CHECK(attr != nullptr);
  if (attr->GetKind() == 0) {
    QXDK_CHECK(in_type >= 1 && in_type <= 3 && (out_type == 1 || out_type == 2));
    return lut::EvaluateZoneLut(input, input_dim, static_cast<const lut::LutAttrForZ9&>(*attr), out_type, roi);
  }
  return EvaluateV31Lut(input, input_dim, *attr, in_type, out_type, roi);
}

}  // namespace qxdk
