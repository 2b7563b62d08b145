// The plain records through which the hardware model's convolution unit asks the march for its
// cost and its wait rule: the context one convolution is priced in and the values of a
// convolution instruction that decide its least wait count.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class MarchConfig;

/// One convolution being priced; its four option flags are set for each combination tried.
struct ConvPerfContext {
  const MarchConfig* config = nullptr;
  bool stride2 = false;
  bool depthwise = false;
  bool reserved = false;
  bool input_wide = false;
  bool output_wide = false;
  bool sparse = false;
  bool double_k = false;
  bool plain_output = false;
  T4<uint32_t> fin;
  T4<uint32_t> fout;
  std::vector<std::pair<uint32_t, uint32_t>> kernel_pieces;
  std::vector<uint32_t> parities;  ///< (pad_left + the piece's W offset) mod 2
  int32_t pad_top = 0;
  int32_t pad_left = 0;
  uint32_t in_bits = 8;
  uint32_t out_bits = 8;
  uint32_t sumin_bits = 0;
  uint32_t group_num = 1;
  uint32_t group_input_channel = 1;
  uint32_t group_output_channel = 1;
  std::string name;
};

/// What the convolution unit reads of one convolution instruction for its wait rule; extents and
/// counts are the encoded values, stored minus one.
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

}  // namespace qxdk
