// The DDR axis order, quantisation values and resizer step counts of the packed model's features.
#include "qxm/feature_description.h"

#include <cstring>
#include <numeric>
#include <vector>

#include "backend/codegen_state.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "qxm/qx_desc.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

namespace {

// The zone of the model record that holds the quantisation value runs.
constexpr uint32_t kValueZone = 8;

uint32_t Magnitude(int32_t v) { return static_cast<uint32_t>(v < 0 ? -int64_t{v} : int64_t{v}); }

void AppendUnlessLast(std::vector<uint32_t>& axes, uint32_t axis) {
  if (axes.empty() || axes.back() != axis) axes.push_back(axis);
}

// The runtime reads one value per channel of a feature. A view that exchanges C with another axis
// carries the values of its input's channels along that axis, fewer or more than its own channels:
// the record gives each channel the value they share, or the first (the one the CPU operators
// read) where they differ. Written as they run, a view's float32 scales ended short of the
// channels its record's readers take, and the simulator refused the packed model.
template <typename T>
std::vector<T> OnePerChannel(std::vector<T> values, const Tensor& tensor) {
  const std::vector<int32_t>& axes = tensor.attributes->shift_scale_axes;
  if (values.empty() || !tensor.IsFeature() || axes.empty() || axes == std::vector<int32_t>{3}) return values;
  return std::vector<T>(tensor.GetRealDim().c, values.front());
}

}  // namespace

std::vector<uint32_t> GetLayoutAxisSequence(int32_t order_type, const T4<uint32_t>& block_counts,
                                            const T4<uint32_t>& block_dims) {
  std::vector<uint32_t> axes;
  for (uint32_t axis : {3u, 2u, 1u, 0u}) {
    if (block_dims.dim(axis) > 1) AppendUnlessLast(axes, axis);
  }
  for (int32_t index : OrderTypeToDimPermutation(static_cast<uint32_t>(order_type))) {
    if (index < 0 || index > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", index);
    const auto axis = static_cast<uint32_t>(index);
    if (block_counts.dim(axis) > 1) AppendUnlessLast(axes, axis);
  }
  return axes;
}

void WriteFeatureQuantiValues(FeatureInfo& info, QxDesc& desc, const Tensor& tensor) {
  std::vector<uint8_t> values;
  if (tensor.attributes->use_scale) {
    info.flags |= kFeatureQuantByScale;
    const std::vector<float> scales = OnePerChannel(tensor.GetScales(), tensor);
    values.resize(scales.size() * sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), scales.data(), values.size());
  } else {
    const std::vector<int8_t> shifts = OnePerChannel(tensor.GetShifts(), tensor);
    values.assign(shifts.begin(), shifts.end());
  }
  const auto rounded = CheckedCast<uint32_t>(AlignCeil<uint64_t>(values.size(), 4));
  const uint32_t offset = desc.value_bytes;
  desc.value_bytes = CheckedCast<uint32_t>(uint64_t{offset} + rounded);
  desc.value_runs.push_back(std::move(values));
  info.values_offset = CheckedCast<int32_t>(desc.AddReference(kValueZone, offset));
}

uint64_t GetResizerInputStepCounts(const Tensor& tensor, const std::vector<CodegenState>& segments,
                                   uint32_t granularity_h, uint32_t granularity_w) {
  if (!tensor.IsModelInput() || tensor.attributes->input_source != kInputFromResizer) {
    QXDK_INTERNAL_ERROR("tensor", tensor.name, " must be resizer input");
  }
  const Tensor* root = tensor.GetParentOrSelf();
  if (root->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t>& real = root->GetRealDim();
  const auto extent_h = CheckedCast<uint32_t>(uint64_t{granularity_h} * real.h);
  const auto extent_w = CheckedCast<uint32_t>(uint64_t{granularity_w} * real.w);
  uint32_t unit_h = extent_h;
  uint32_t unit_w = extent_w;
  for (const CodegenState& segment : segments) {
    for (const FunccallRecord& call : segment.funccalls) {
      if (call.resizer_input_index != tensor.GetInputIndex()) continue;
      if (call.resizer_step_h != 0) unit_h = std::gcd(unit_h, Magnitude(call.resizer_step_h));
      if (call.resizer_step_w != 0) unit_w = std::gcd(unit_w, Magnitude(call.resizer_step_w));
    }
  }
  const uint32_t count_h = granularity_h != 0 ? DivExactly<uint32_t>(extent_h, unit_h) : 1;
  const uint32_t count_w = granularity_w != 0 ? DivExactly<uint32_t>(extent_w, unit_w) : 1;
  return uint64_t{count_h} | (uint64_t{count_w} << 32);
}

}  // namespace qxdk
