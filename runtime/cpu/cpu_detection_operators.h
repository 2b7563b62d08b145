// The CPU operators that finish detectors' outputs: RCNN post-process, DPP stable sort, DPP result
// to box tensor and filter result post-process. Each takes the run-instance id and its segment
// entry and returns a status.
#pragma once

#include <cstdint>

extern "C" {

int32_t qxrtRunCpuSegmentRCNNPostProcess(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentDppStableSort(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentPostProcessDppResult(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentFilterPostProcess(uint32_t ri_id, const uint8_t* segment);

}  // extern "C"
