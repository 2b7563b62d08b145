// The least wait count of a second-generation convolution instruction, from plain values of the
// instruction, its sub-kernel instructions and its companion records.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qxdk {

/// What the convolution module reads of one convolution instruction; extents and counts are the
/// encoded values, stored minus one.
struct ConvWaitInput {
  bool dws = false;
  bool s2 = false;
  bool fin_w2 = false;
  bool fout_w2 = false;
  uint8_t r = 0;
  bool narrow_pack = false;
  bool use_second_type = false;
  uint32_t sub_kernel_count_minus_one = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sub_kernels_minus_one;  ///< (a - 1, b - 1) per sub-kernel
  uint32_t mode = 0;                                                 ///< only zero versus non-zero matters
  uint32_t element_size_first = 0;                                   ///< 0 to 3
  uint32_t element_size_second = 0;                                  ///< 0 to 3
  uint32_t extent_minus_one = 0;
};

/// The cycles the instruction must at least wait so that the pipeline drains; a flag combination
/// the module cannot run, or fewer sub-kernels than announced, ends the run with a user error.
uint32_t ConvMinimumWaitCycles(const ConvWaitInput& in);

}  // namespace qxdk
