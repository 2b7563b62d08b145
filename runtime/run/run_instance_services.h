// What the CPU-segment binding asks of a run instance: its current segment and the addresses and
// converted data of its features. The run instances provide them.
#pragma once

#include <cstdint>

extern "C" {

/// The current segment's entry (a SegmentInfo inside the model record) of run instance `ri_id`:
/// 17 for an id above 255, 48 for a run instance not in use, 57 when the current segment index is
/// at or above the segment count.
int32_t qxrtInternalRiGetCurrentSegment(const uint8_t** segment, uint32_t ri_id);
/// The device address of `feature` in run instance `ri_id`.
int32_t qxrtRiGetFeatureTnxAddress(uint64_t* address, uint32_t ri_id, uint64_t feature);
/// The data of input `feature` converted to `kind` by the run instance's feature-data service.
int32_t qxrtInternalRiGetConvertedFeatureData(void** data, uint32_t ri_id, uint64_t feature, uint32_t kind);

/// The binding of a CPU segment's outputs: per output its FeatureInfo, device address, CPU view
/// (device bytes copied into it when it is separate memory) and aligned byte size.
int32_t qxrtInternalBindCpuSegmentOutputs(const void** infos, uint64_t* device, void** cpu, uint32_t* sizes,
                                          uint32_t ri_id);
/// The binding of its inputs: FeatureInfo per input; a CPU view where `view_flags` asks; the data
/// converted to `kinds[i]` unless that is 5 (no conversion).
int32_t qxrtInternalBindCpuSegmentInputs(const void** infos, void** converted, void** cpu, uint32_t ri_id,
                                         const uint32_t* kinds, const uint8_t* view_flags);

}  // extern "C"
