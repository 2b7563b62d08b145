// The raw stored bytes of one feature of a CPU segment, for the operators that work on device
// memory through CPU views without any conversion (gathers, scatter, top-k, voxelisation).
#pragma once

#include <cstdint>

#include "runtime/model/qxm_records.h"

namespace qxdk {

/// One feature of the current segment: its entry, aligned total byte size, device address and a
/// CPU view of its device memory.
struct CpuFeatureView {
  FeatureInfo info{};
  uint32_t size = 0;
  uint64_t device = 0;
  uint8_t* view = nullptr;
};

/// Fills `out` for `feature` of run instance `ri_id`: the FeatureInfo, the aligned total byte
/// size, the device address and the CPU view; with `fill`, the view holds the device bytes
/// (copied when it is separate memory). Every step is tried after a failure where it can be; the
/// first failure is returned (30, the size's status, the address's, 57 for a view of address 0,
/// 45 for a failed copy), each reported.
int32_t qxrtInternalPrepareCpuFeatureView(CpuFeatureView* out, uint32_t ri_id, uint64_t feature, bool fill);

/// Writes the view back to device memory over its whole size (nothing when the view is the
/// device memory); 45 when the copy fails.
int32_t qxrtInternalWriteBackCpuFeatureView(const CpuFeatureView& view);

/// The handle of input `i` or output `j` of a segment entry.
uint64_t SegmentInputHandle(const uint8_t* segment, uint32_t i);
uint64_t SegmentOutputHandle(const uint8_t* segment, uint32_t j);

}  // namespace qxdk
