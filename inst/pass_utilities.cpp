// The element-wise operand counts and mode records, shift differences and equivalent-set lookup
// that the passes share.
#include "inst/pass_utilities.h"

#include <algorithm>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/elementwise_insts.h"

namespace qxdk {

int32_t ElementwiseInst::GetOperandNumber() const {
  switch (mode) {
    case 4:
    case 6:
    case 27:
      return 3;
    case 28:
    case 34:
    case 35:
    case 36:
    case 37:
    case 39:
    case 40:
    case 41:
    case 42:
      return 1;
    default:
      break;
  }
  if (mode < 0 || mode == 29 || mode > 42) QXDK_UNREACHABLE("");
  return 2;
}

std::array<Roi, 7> ElementwiseInst::MakeModeConfig(const Roi& output) const {
  const T4<uint32_t>& size = output.size;
  const T4<int32_t>& coord = output.coord;
  uint32_t limit = 0;
  if (mode == 9) {
    limit = 8192;
  } else if (mode == 11) {
    limit = 16384;
  } else {
    QXDK_UNREACHABLE("type should be set before here");
  }
  const uint32_t k =
      T4<uint32_t>(1, size.h, AlignCeil<uint32_t>(size.w, 8), AlignCeil<uint32_t>(size.c, 4)).reduceMultiply();
  const T4<int32_t> batch_origin(coord.n, 0, 0, 0);
  const T4<int32_t> origin(0, 0, 0, 0);
  return {Roi(coord, size),
          Roi(coord, size),
          Roi(batch_origin, T4<uint32_t>(size.n, 1, 16, k)),
          Roi(batch_origin, T4<uint32_t>(size.n, 1, 1, k)),
          Roi(origin, T4<uint32_t>(1, AlignCeil<uint32_t>(k, 16) / 16 * 9, 8, 4)),
          Roi(origin, T4<uint32_t>(std::min(k, limit), 1, 1, 1)),
          Roi(coord, size)};
}

int32_t MaxShiftDifference(const std::vector<int8_t>& vec1, const std::vector<int8_t>& vec2) {
  QXDK_ASSERT(vec1.size() == vec2.size());
  int32_t result = -128;
  for (size_t i = 0; i < vec1.size(); ++i) {
    result = std::max(result, static_cast<int32_t>(vec1[i]) - static_cast<int32_t>(vec2[i]));
  }
  return result;
}

EquivalentTensorSets::const_iterator FindEquivalentSet(const EquivalentTensorSets& sets, const Tensor* tensor) {
  auto found = sets.end();
  for (auto it = sets.begin(); it != sets.end(); ++it) {
    if (it->count(tensor) == 0) continue;
    if (found != sets.end()) QXDK_INTERNAL_ERROR("in 2 equivalent sets?");
    found = it;
  }
  return found;
}

}  // namespace qxdk
