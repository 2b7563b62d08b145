// The data of a run instance's features and outputs for the caller: the six data works, the
// output CRCs with their verification, and the binary dumps of outputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/feature_data_convert.h"

extern "C" {

/// The data of `feature` of run instance `ri_id` in the form of `data_work` (qxrt_data_work_t):
/// work 0 a buffer of the CPU-memory hooks (freed through the cached free hook), works 1 to 4 a
/// host buffer (freed through the host-memory hooks), work 5 the device address written into
/// `*data`. Statuses: 8 a null `data` or a free slot; 15 an input source without a reader; 32 an
/// input not among the model's; 35 an input of a batched run; 39 a work the feature cannot give;
/// 41 an encoded feature without pairs or with more than its size; 45 a failed copy; 47 no CPU
/// memory; 51 a resizer input on a first-generation march; 57 no resizer segment; the statuses of
/// the conversion.
int32_t qxrtRiGetFeatureData(void** data, int32_t ri_id, uint64_t feature, int32_t data_work);
/// qxrtRiGetFeatureData with the mapping flag of the device-memory view.
int32_t qxrtInternalRiCopyFeatureData(void** data, int32_t ri_id, uint64_t feature, int32_t data_work,
                                      uint8_t map_flag);
/// The data of output `output_index` (model output order): 30 past the outputs.
int32_t qxrtRiGetOutputData(void** data, int32_t ri_id, uint32_t output_index, int32_t data_work);

}  // extern "C"
