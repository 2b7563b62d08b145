// The segment kinds of both generations, by segment type.
#include "runtime/model/segment_kinds.h"

#include "runtime/base/current_march.h"

namespace qxdk {
namespace {

// Maps a march and a segment type to a segment kind through one constant table per generation,
// with kSegmentNotRunnable for whatever falls outside them.
bool IsSecondGeneration(uint32_t march) {
  return march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S;
}
bool IsFirstGeneration(uint32_t march) { return march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A; }

}  // namespace

// The same type can differ by generation: type 11 gives 4 (DSP) in kSecond but 0 in kFirst.
uint32_t qxrtInternalGetSegmentKind(uint32_t march, uint32_t type) {
  static constexpr uint8_t kSecond[21] = {1, 2, 2, 0, 3, 2, 2, 0, 2, 2, 2, 4, 0, 2, 3, 2, 2, 2, 2, 2, 2};
  static constexpr uint8_t kFirst[16] = {1, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 0, 2, 2, 0, 0};
  if (IsSecondGeneration(march)) return type < 21 ? kSecond[type] : uint32_t{kSegmentNotRunnable};
  if (IsFirstGeneration(march)) return type < 16 ? kFirst[type] : uint32_t{kSegmentNotRunnable};
  return kSegmentNotRunnable;
}

}  // namespace qxdk
