// The goal comparison of candidate groupings, the tile direction, the optical-pyramid level test
// and the check-message list.
#include "inst/layer_group_predicates.h"

#include <algorithm>

#include "common/report.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"

namespace qxdk {

bool IsBetterByGoal(uint32_t goal, uint32_t balance, uint64_t ca, uint64_t cb, uint64_t da, uint64_t db, uint64_t ka,
                    uint64_t kb) {
  if (ka != kb) return kb < ka;
  switch (goal) {
    case 0:
      return ca < cb || (ca == cb && da <= db);
    case 1:
      return da < db || (da == db && ca <= cb);
    case 2:
      break;
    default:
      QXDK_UNREACHABLE("goal \"first\" should not come here");
  }
  if (ca == cb && da == db) return false;
  if (ca <= cb && da <= db) return true;
  if (ca == cb || (ca > cb && da >= db)) return false;
  // One is faster, the other moves fewer bytes. Small figures are raised to a floor so that a
  // tiny absolute difference does not count as a large relative one.
  const uint64_t ca2 = std::max<uint64_t>(ca, 1000);
  const uint64_t cb2 = std::max<uint64_t>(cb, 1000);
  const uint64_t da2 = std::max<uint64_t>(da, 10000);
  const uint64_t db2 = std::max<uint64_t>(db, 10000);
  uint64_t cycle_penalty = 0;
  uint64_t ddr_saving = 0;
  if (cb2 < ca2) {
    if (da2 >= db2) return false;
    cycle_penalty = (ca2 - cb2) * 100 / ca2;
    ddr_saving = (db2 - da2) * 100 / db2;
  } else {
    if (db2 >= da2) return true;
    if (ca2 == cb2) return false;
    cycle_penalty = (cb2 - ca2) * 100 / cb2;
    ddr_saving = (da2 - db2) * 100 / da2;
  }
  if (ddr_saving < balance * cycle_penalty) return cb2 >= ca2;
  return db2 >= da2;
}

uint32_t TileInst::GetTileDirection() const {
  const T4<uint32_t>& in = inputs.at(0)->GetRealDim();
  const T4<uint32_t>& out = outputs.at(0)->GetRealDim();
  uint32_t direction = 4;
  uint32_t differing = 0;
  for (uint32_t d = 0; d < 4; ++d) {
    if (in.dim(d) != out.dim(d)) {
      direction = d;
      ++differing;
    }
  }
  if (differing != 1) QXDK_INTERNAL_ERROR("tile should be done on exactly one direction!");
  return direction;
}

bool OpticalPyramidLevelsWithoutOutputs(const OpticalPyramidInst& inst, int32_t first, int32_t last) {
  for (int32_t level = first; level <= last; ++level) {
    if (inst.scalar_output_index.count(level) != 0 || inst.grad_output_index.count(level) != 0) return false;
  }
  return true;
}

void AppendCheckMessage(std::vector<std::string>& messages, const std::string& prefix, const std::string& message) {
  std::string text = prefix + message;
  if (!text.empty()) messages.push_back(std::move(text));
}

}  // namespace qxdk
