// The reference kernel's record over the convolution unit's gathered operands. Kept apart from
// the arithmetic so that the arithmetic's translation unit, and the code made for its inner
// loops, do not change with it.
#include <algorithm>
#include <utility>

#include "hwmodel/conv_compute.h"

namespace qxdk {

ConvComputeKernel::ConvComputeKernel(ConvComputeData data) : data_(std::move(data)) {
  fout_dim = data_.fout_dim;
  fout_aligned_dim = data_.fout_aligned_dim;
  fin_dim = data_.fin_dim;
  fin_aligned_dim = data_.fin_aligned_dim;
  fin_data.resize(data_.fin_data.size());
  std::transform(data_.fin_data.begin(), data_.fin_data.end(), fin_data.begin(),
                 [](int16_t value) { return static_cast<uint8_t>(value); });
  init_data = data_.init_data;
  init_aligned_dim = data_.init_aligned_dim;
  // The requantisation is the operands' own post-process record.
  has_post_process = 0;
}

void ConvComputeKernel::ComputeRegion(const Roi& region, const std::string&, std::vector<int8_t>* out) {
  ComputeConv(data_, region, out);
}
void ConvComputeKernel::ComputeRegion(const Roi& region, const std::string&, std::vector<int16_t>* out) {
  ComputeConv(data_, region, out);
}
void ConvComputeKernel::ComputeRegion(const Roi& region, const std::string&, std::vector<int32_t>* out) {
  ComputeConv(data_, region, out);
}

}  // namespace qxdk
