// The int16 scratch buffers of a second-generation correlation.
#include "pass/lowering/correlation_buffer.h"

#include <algorithm>
#include <string>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"

namespace qxdk::pass {

// Builds one int16 work tensor and hangs it on the correlation under number k: size first, then
// layout, then the place in the input list. The slot map keeps the input position of each k, so a
// second call with the same k swaps the tensor there and moves no other input.
void AddCorrelationBuffer(CorrelationInst& correlation, const V31Config& march, uint8_t k, T4<uint32_t>& dims,
                          const std::vector<uint32_t>& series) {
  auto buffer = Tensor::CreateFeature(correlation.name + "_BUFFER_" + std::to_string(k), ELEMENT_TYPE_INT16);
  buffer->SetDefaultDimVectorMapper(false);
  if (series.size() >= 2) {
    uint32_t largest = 0;
    for (uint32_t s : series) {
      const T4<uint32_t> block = GetLayoutBlockShape(march.GetLayoutBySeries(s, 16));
      largest = std::max(largest, dims.AlignCeil(block).reduceMultiply());
    }
    // Since 16 * 8 = 128, a largest count of 300 gives {1, 3, 16, 8}, which holds 384 elements.
    // The caller's dims change too.
    dims = {1, AlignCeil(largest, 128) / 128, 16, 8};
  }
  buffer->SetRealDim(dims);
  // Work values of the correlation's own steps, not a quantised value of the model: one shift 0.
  buffer->SetShift(0);
  correlation.tensor_values[buffer] = march.GetLayoutBySeriesAndElementType(series.at(0), ELEMENT_TYPE_INT16, 1);
  auto slot = correlation.aux_slot_map.find(k);
  if (slot != correlation.aux_slot_map.end()) {
    correlation.inputs.at(slot->second) = buffer;
    return;
  }
  // The position is stored as a uint8_t, so 255 is the last index that survives the cast.
  if (correlation.inputs.size() > 255) QXDK_INTERNAL_ERROR();
  correlation.aux_slot_map[k] = static_cast<uint8_t>(correlation.inputs.size());
  correlation.inputs.push_back(buffer);
}

}  // namespace qxdk::pass
