// Sharing, unsharing and per-channel widening of requantisation parameters.
#include "inst/squanti_inst.h"

#include <algorithm>

#include "common/report.h"

namespace qxdk {

namespace kernel {

namespace {
template <typename T>
bool AllEqual(const std::vector<T>& v) {
  // Searches for the first pair of neighbours that differ, so an empty vector (an absent
  // parameter) and a single value both count as equal.
  return std::adjacent_find(v.begin(), v.end(), std::not_equal_to<>()) == v.end();
}

template <typename T>
void Widen(std::vector<T>& v, uint32_t channels) {
  // An empty vector stays empty, because a size of `channels` would turn an absent parameter into
  // a present one.
  if (!v.empty()) v = std::vector<T>(channels, v.front());
}
}  // namespace

bool SQuantiParam::IsPerTensor() const {
  return AllEqual(accu_right_shift) && AllEqual(output_scale) && AllEqual(output_right_shift) &&
         AllEqual(sumin_scale) && AllEqual(sumin_left_shift) && AllEqual(bias_left_shift) && AllEqual(input_scale) &&
         AllEqual(input_left_shift);
}

void AdjustPerChannelQuantiSize(SQuantiParam& param, uint32_t channels) {
  // Has to come before the first Widen, which keeps only the front value: {3, 5} would become {3,
  // 3} and lose the 5.
  if (!param.IsPerTensor()) QXDK_INTERNAL_ERROR("only support adjust per channel quantize");
  Widen(param.accu_right_shift, channels);
  Widen(param.output_scale, channels);
  Widen(param.output_right_shift, channels);
  Widen(param.sumin_scale, channels);
  Widen(param.sumin_left_shift, channels);
  Widen(param.bias_left_shift, channels);
  Widen(param.input_scale, channels);
  Widen(param.input_left_shift, channels);
}

}  // namespace kernel

void SQuantiInst::SetSQuantiParam(const kernel::SQuantiParam& value) {
  // An existing record is assigned in place, not replaced, so the other holders of the pointer see
  // the new values.
  if (sq_param == nullptr) sq_param = std::make_shared<kernel::SQuantiParam>();
  *sq_param = value;
}

void SQuantiInst::UnshareSQuantiParam() {
  if (sq_param != nullptr) sq_param = std::make_shared<kernel::SQuantiParam>(*sq_param);
}

}  // namespace qxdk
