// The structured-sparsity test of a second-generation convolution weight.
#include <cstdint>
#include <vector>

#include "common/report.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk {

bool V31Config::IsWeightSparse(const Tensor& weight) const {
  if (!conv_config.conv_switches[0]) return false;
  const uint32_t type = weight.GetElementType();
  if (type != ELEMENT_TYPE_INT8 && type != ELEMENT_TYPE_INT4) {
    ReportUnsupportedModel("unexpected weight element type");
  }
  const T4<uint32_t> dims = weight.GetRealDim();
  const uint64_t positions = static_cast<uint64_t>(dims.n) * dims.h * dims.w;
  // Per position, whether each of the b values the hardware sees is zero. int4 values are seen
  // packed two to a byte, a byte being zero only when both halves are.
  std::vector<bool> zero;
  uint32_t b = dims.c;
  if (type == ELEMENT_TYPE_INT8) {
    const std::vector<int8_t>& data = weight.GetData<int8_t>();
    QXDK_CHECK(data.size() >= positions * dims.c, "weight ", weight.name, " holds fewer values than its dims");
    zero.reserve(data.size());
    for (int8_t v : data) zero.push_back(v == 0);
  } else {
    const std::vector<int4>& data = weight.GetData<int4>();
    QXDK_CHECK(data.size() >= positions * dims.c, "weight ", weight.name, " holds fewer values than its dims");
    b = (dims.c + 1) / 2;
    zero.reserve(positions * b);
    for (uint64_t p = 0; p < positions; ++p) {
      for (uint32_t k = 0; k < b; ++k) {
        const uint64_t i = p * dims.c + 2 * k;
        const bool low_zero = data[i].value == 0;
        const bool high_zero = 2 * k + 1 >= dims.c || data[i + 1].value == 0;
        zero.push_back(low_zero && high_zero);
      }
    }
  }
  if (b <= 1) return false;
  const uint32_t group = v31_value_a;
  const uint32_t needed_zeros = v31_value_a - v31_value_b;
  for (uint64_t p = 0; p < positions; ++p) {
    for (uint32_t start = 0; start < b; start += group) {
      uint32_t zeros = 0;
      for (uint32_t k = start; k < start + group; ++k) {
        // A short last run is filled up with zeros.
        zeros += k >= b || zero[p * b + k] ? 1 : 0;
      }
      if (zeros < needed_zeros) return false;
    }
  }
  return true;
}

}  // namespace qxdk
