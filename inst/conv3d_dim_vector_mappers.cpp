// The dimension-vector mappers a three-dimensional convolution asks for its operands: the depth
// rides on the channel axis, so the five-entry features and weight fold depth and channels into c.
#include "inst/conv_insts.h"

namespace qxdk {

std::vector<std::vector<int32_t>> Conv3dInst::GetPreferredDimVectorMappers() const {
  const std::vector<int32_t> five = {0, 1, 2, 3, 3};
  std::vector<std::vector<int32_t>> mappers = {five, five, {0}};
  // The sum-in is a feature (or the SRAM buffer that stands for it) in the fourth place.
  if (inputs.size() > 3 && inputs[3] != nullptr && (inputs[3]->IsFeature() || inputs[3]->IsSramBuffer())) {
    mappers.push_back(five);
  }
  mappers.push_back(five);
  return mappers;
}

}  // namespace qxdk
