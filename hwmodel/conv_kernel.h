// The reference convolution of the second-generation hardware model: its input record with the
// check made before any output is computed, and the computation of an output region on the
// calling thread or, for a large convolution, on worker threads over parts of the region.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/t4.h"

namespace qxdk::conv_kernel {

/// Work above this many units is split over worker threads.
inline constexpr uint64_t kConvWorkPerThread = uint64_t{1} << 30;

/// The parts of `region` that the workers of a convolution of `work` units compute: along the
/// first of N, H, W, C whose size exceeds 1, k = min(that size S, ceil(work / 2^30)) parts, part
/// i starting i S / k further and spanning (i + 1) S / k - i S / k, empty parts left out. A work
/// of at most 2^30, or a region with no size above 1, is one part: the region itself.
std::vector<Roi> SplitConvRegion(const Roi& region, uint64_t work);

/// One convolution of the reference kernel: its input record and the computation of its output.
class CalculateConv {
 public:
  virtual ~CalculateConv();

  /// Returns when the record is consistent; each rule that fails is an assertion failure with
  /// the rule's text. The initial values are checked only when there are some, the post-process
  /// lists only with `has_post_process`: one value for all output channels, or one per channel.
  void CheckFinFoutDims() const;

  /// Computes `region` of the output into `out`: on the calling thread, or with one worker
  /// thread per part of SplitConvRegion(region, work), joined before it returns.
  template <class T>
  void ComputeOutput(const Roi& region, uint64_t work, const std::string& name, std::vector<T>* out);

  /// The worker entry: computes `region` into the shared output, of which it writes only the
  /// part `region` covers.
  template <class T>
  void ComputeWorker(Roi region, std::string name, std::vector<T>* out);

  T4<uint32_t> fout_dim;
  T4<uint32_t> fout_aligned_dim;
  /// The input feature in the aligned input layout.
  std::vector<uint8_t> fin_data;
  T4<uint32_t> fin_dim;
  T4<uint32_t> fin_aligned_dim;
  /// Initial accumulator values; may be empty.
  std::vector<int32_t> init_data;
  T4<uint32_t> init_aligned_dim;
  uint8_t has_post_process = 0;
  std::vector<uint8_t> accu_rshift;
  std::vector<int16_t> multiplier;
  std::vector<uint8_t> out_rshift;

 protected:
  /// The arithmetic of one region of the output, for each output element type.
  virtual void ComputeRegion(const Roi& region, const std::string& name, std::vector<int8_t>* out);
  virtual void ComputeRegion(const Roi& region, const std::string& name, std::vector<int16_t>* out);
  virtual void ComputeRegion(const Roi& region, const std::string& name, std::vector<int32_t>* out);
};

extern template void CalculateConv::ComputeOutput(const Roi&, uint64_t, const std::string&, std::vector<int8_t>*);
extern template void CalculateConv::ComputeOutput(const Roi&, uint64_t, const std::string&, std::vector<int16_t>*);
extern template void CalculateConv::ComputeOutput(const Roi&, uint64_t, const std::string&, std::vector<int32_t>*);

}  // namespace qxdk::conv_kernel
