// The kinds of a packed model's segments: by march and segment type, whether a segment runs on the
// accelerator, on the CPU, through instructions generated at run time or on the DSP. The model
// queries and the run instances' loop ask it.
#pragma once

#include <cstdint>

namespace qxdk {

/// Segment kinds by segment type and march.
enum QxrtSegmentKind : uint32_t {
  kSegmentNotRunnable = 0,
  kSegmentDevice = 1,
  kSegmentCpu = 2,
  kSegmentJit = 3,
  kSegmentDsp = 4,
};
/// The kind of a segment of `type` on `march`; types beyond the march's table and other marches
/// give kSegmentNotRunnable.
uint32_t qxrtInternalGetSegmentKind(uint32_t march, uint32_t type);

}  // namespace qxdk
