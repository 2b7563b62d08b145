// The dispatch tables of the segments that do not run on the accelerator: the CPU operators and the
// generators of run-time device instructions, by segment type. The operators and generators are
// built with their own features; until then their entries end with the not-implemented report.
#include "runtime/base/internal_report.h"
#include "runtime/cpu/cpu_detection_operators.h"
#include "runtime/run/run_instance_loop.h"

extern "C" {

// The operators built in their own files.
int32_t qxrtRunCpuSegmentCopyFill(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentElementwise(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentStepwiseFit(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentChannelmaxPostProcess(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentHeatmapPostProcess(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentSoftmaxOutput(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentSoftmaxArgmaxDivSum(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentOnnxGather(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentGatherElements(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentScatter(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentTopK(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentGather(uint32_t ri_id, const uint8_t* segment);
int32_t qxrtRunCpuSegmentDetectionPostProcess(uint32_t ri_id, const uint8_t* segment);

// The RoiAlign segment, in roi_align_segment.cpp.
int32_t qxrtRunCpuSegmentRoiAlign(qxrt_funccall_t** records, uint32_t* count, uint32_t ri_id, const uint8_t* segment);
// The resize of a model input from the resizer, in resize_input.cpp.
int32_t qxrtRunCpuSegmentResizeInput(qxrt_funccall_t** records, uint32_t* count, uint32_t ri_id,
                                     const uint8_t* segment);

}  // extern "C"

namespace qxdk {

QxrtCpuOperatorFn g_qxrt_cpu_operators[21] = {
    nullptr,
    qxrtRunCpuSegmentSoftmaxOutput,
    qxrtRunCpuSegmentElementwise,
    qxrtRunCpuSegmentPostProcessDppResult,
    nullptr,
    qxrtRunCpuSegmentFilterPostProcess,
    qxrtRunCpuSegmentRCNNPostProcess,
    qxrtRunCpuSegmentDppStableSort,
    qxrtRunCpuSegmentCopyFill,
    qxrtRunCpuSegmentChannelmaxPostProcess,
    qxrtRunCpuSegmentStepwiseFit,
    nullptr,
    qxrtRunCpuSegmentSoftmaxArgmaxDivSum,
    qxrtRunCpuSegmentHeatmapPostProcess,
    nullptr,
    qxrtRunCpuSegmentScatter,
    qxrtRunCpuSegmentDetectionPostProcess,
    qxrtRunCpuSegmentGather,
    qxrtRunCpuSegmentOnnxGather,
    qxrtRunCpuSegmentGatherElements,
    qxrtRunCpuSegmentTopK,
};

QxrtJitGeneratorFn g_qxrt_jit_generators[21] = {
    nullptr, nullptr, nullptr, nullptr, qxrtRunCpuSegmentRoiAlign,    nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, qxrtRunCpuSegmentResizeInput,
};

}  // namespace qxdk
