// The structured-sparsity test of a second-generation convolution weight.
#include <cstdint>
#include <vector>

#include "common/report.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk {

namespace {

// Whether every run of `group` of the b values at each of `positions` positions holds at least
// `needed_zeros` zeros, a short last run filled up with zeros; `is_zero(p, k)` says whether value
// k of position p is zero. The walk stops at the first run that fails: most weights fail at
// their first values.
template <class IsZero>
bool EveryRunIsSparse(uint64_t positions, uint32_t b, uint32_t group, uint32_t needed_zeros, IsZero is_zero) {
  for (uint64_t p = 0; p < positions; ++p) {
    for (uint32_t start = 0; start < b; start += group) {
      uint32_t zeros = 0;
      for (uint32_t k = start; k < start + group; ++k) zeros += k >= b || is_zero(p, k) ? 1 : 0;
      if (zeros < needed_zeros) return false;
    }
  }
  return true;
}

}  // namespace

bool V31Config::IsWeightSparse(const Tensor& weight) const {
  if (!conv_config.conv_switches[0]) return false;
  const uint32_t type = weight.GetElementType();
  if (type != ELEMENT_TYPE_INT8 && type != ELEMENT_TYPE_INT4) {
    ReportUnsupportedModel("unexpected weight element type");
  }
  const T4<uint32_t> dims = weight.GetRealDim();
  const uint64_t positions = static_cast<uint64_t>(dims.n) * dims.h * dims.w;
  const uint32_t group = v31_value_a;
  const uint32_t needed_zeros = v31_value_a - v31_value_b;
  if (type == ELEMENT_TYPE_INT8) {
    const std::vector<int8_t>& data = weight.GetData<int8_t>();
    QXDK_CHECK(data.size() >= positions * dims.c, "weight ", weight.name, " holds fewer values than its dims");
    if (dims.c <= 1) return false;
    return EveryRunIsSparse(positions, dims.c, group, needed_zeros,
                            [&](uint64_t p, uint32_t k) { return data[p * dims.c + k] == 0; });
  }
  // int4 values are seen packed two to a byte, a byte being zero only when both halves are.
  const std::vector<int4>& data = weight.GetData<int4>();
  QXDK_CHECK(data.size() >= positions * dims.c, "weight ", weight.name, " holds fewer values than its dims");
  const uint32_t b = (dims.c + 1) / 2;
  if (b <= 1) return false;
  return EveryRunIsSparse(positions, b, group, needed_zeros, [&](uint64_t p, uint32_t k) {
    const uint64_t i = p * dims.c + 2 * k;
    return data[i].value == 0 && (2 * k + 1 >= dims.c || data[i + 1].value == 0);
  });
}

}  // namespace qxdk
