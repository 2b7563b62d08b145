// The image-information input of a detection post-process.
#include "inst/dpp_selected_input.h"

#include "common/report.h"
#include "inst/detection_insts.h"

namespace qxdk {

std::shared_ptr<Tensor> GetDppSelectedInput(const DetectionPostProcessInst& dpp) {
  if (dpp.attributes.image_size_fixed != 0) QXDK_INTERNAL_ERROR();
  const size_t count = dpp.inputs.size();
  size_t back = 0;
  if (dpp.flag_d != 0) {
    back = 2;
  } else if (dpp.flag_a != 0) {
    back = 3;
  } else {
    back = 4;
  }
  if (count < back) QXDK_INTERNAL_ERROR("detection post-process ", dpp.name, " has too few inputs");
  return dpp.inputs[count - back];
}

}  // namespace qxdk
