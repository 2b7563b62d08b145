// The bit-exact arithmetic of the second-generation convolution unit: the gathered operands of one
// convolution and the computation of an output region, on the calling thread or, for a large
// convolution, on several threads over disjoint parts of the region.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "hwmodel/conv_kernel.h"
#include "inst/tensor_data.h"
#include "march/interface/conv_post_process.h"

namespace qxdk {

/// One convolution's operands as the convolution unit gathers them from SRAM. Feature data is
/// NHWC over its aligned extent; weights are [output channel][row][column][input channel].
struct ConvComputeData {
  T4<uint32_t> fout_dim;
  T4<uint32_t> fout_aligned_dim;
  std::vector<int16_t> fin_data;
  T4<uint32_t> fin_dim;
  T4<uint32_t> fin_aligned_dim;
  std::vector<int16_t> weight_data;
  T4<uint32_t> weight_dim;
  T4<uint32_t> weight_aligned_dim;
  /// Initial accumulator per output element; empty means zero.
  std::vector<int32_t> init_data;
  T4<uint32_t> init_aligned_dim;
  uint32_t stride_h = 1;
  uint32_t stride_w = 1;
  uint32_t dilation_h = 1;
  uint32_t dilation_w = 1;
  uint32_t pad_top = 0;
  uint32_t pad_left = 0;
  /// Value of the taps outside the valid input, widened to 16 bits.
  int8_t pad_value = 0;
  uint32_t group_in_channels = 1;
  uint32_t group_out_channels = 1;
  /// Requantisation of every accumulator; may be null.
  std::shared_ptr<conv_kernel::PostProcess> post_process;

  /// Asserts that the extents and data sizes agree (and checks the post-process record).
  void CheckDims() const;
};

/// Computes the output elements of `roi` into `out` (NHWC over fout_aligned_dim, sized by the
/// caller); nothing else is written. Sums wrap modulo 2^32; the stored value is the low bits of
/// the result in T's width (int4: the low 4 bits, sign-extended).
template <typename T>
void ComputeConv(const ConvComputeData& data, const Roi& roi, std::vector<T>* out);

/// Multiply-accumulates above which ComputeConvParallel splits the work over threads.
inline constexpr uint64_t kMacsPerThread = uint64_t{1} << 30;

/// A zeroed output over fout_aligned_dim with `roi` computed: with work = |roi| x KH x KW x group
/// input channels above 2^30, min(E, ceil(work / 2^30)) pieces of the first ROI size above 1 (E)
/// run on their own threads, at most hardware_concurrency() at once. The record's weight and
/// group channel counts are narrowed to the smaller of each pair first.
template <typename T>
std::vector<T> ComputeConvParallel(ConvComputeData data, const Roi& roi);

/// The reference kernel's record over gathered operands: the record's extents and input bytes
/// (the low byte of each input value) are those of `data`, and a region is computed with
/// ComputeConv, so CalculateConv::ComputeOutput runs it on the calling thread or its workers.
class ConvComputeKernel final : public conv_kernel::CalculateConv {
 public:
  explicit ConvComputeKernel(ConvComputeData data);
  const ConvComputeData& data() const { return data_; }

 protected:
  void ComputeRegion(const Roi& region, const std::string& name, std::vector<int8_t>* out) override;
  void ComputeRegion(const Roi& region, const std::string& name, std::vector<int16_t>* out) override;
  void ComputeRegion(const Roi& region, const std::string& name, std::vector<int32_t>* out) override;

 private:
  ConvComputeData data_;
};

extern template void ComputeConv(const ConvComputeData&, const Roi&, std::vector<int32_t>*);
extern template void ComputeConv(const ConvComputeData&, const Roi&, std::vector<int16_t>*);
extern template void ComputeConv(const ConvComputeData&, const Roi&, std::vector<int8_t>*);
extern template void ComputeConv(const ConvComputeData&, const Roi&, std::vector<int4>*);
extern template std::vector<int32_t> ComputeConvParallel(ConvComputeData, const Roi&);
extern template std::vector<int16_t> ComputeConvParallel(ConvComputeData, const Roi&);
extern template std::vector<int8_t> ComputeConvParallel(ConvComputeData, const Roi&);
extern template std::vector<int4> ComputeConvParallel(ConvComputeData, const Roi&);

}  // namespace qxdk
