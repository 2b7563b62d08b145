// The arithmetic of the second-generation element-wise unit that its go words use besides the
// shared kernels: the lookup-table length and narrowing, the channel maximum, the correlation
// terms, the narrowing of reduction results and the pooling record with its input limit.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"
#include "hwmodel/pool_compute.h"

namespace qxdk {

/// The byte length of the unit's lookup table on the march `march_code`: 1024 on "V31", 896 on
/// the other second-generation marches. Taken from the unit's own configuration at every load,
/// so one process can model several marches.
uint32_t EltwiseLutTableBytes(uint32_t march_code);

/// A lookup-table result narrowed to the output type (1 int8, 2 int16): clamped with `saturate`,
/// else its low 8 or 16 bits.
int32_t NarrowLutResult(int32_t value, uint32_t output_type, bool saturate);

/// The channel maximum of each position: the index (in channel 0) and the value (in channel 1).
struct ChannelMaxResult {
  std::vector<int32_t> indices;
  std::vector<int32_t> values;
};

/// Splits the initial words of a channel maximum: the index in the low 16 bits, the value in the
/// upper bits (the upper 8 bits as a signed byte for int8 input, the upper 16 for int16).
void SplitChannelMaxInit(const std::vector<int32_t>& words, bool int16_input, std::vector<int32_t>* values,
                         std::vector<int32_t>* indices);

/// The maximum over the channels of each (n, h, w) of `input` (NHWC over `dim`), starting from
/// channel 0 with index `index_base`, or from the initial value and index of the position when
/// given; a strictly greater value takes over with index `index_base` + channel, so ties keep the
/// earlier index.
ChannelMaxResult ComputeChannelMax(const std::vector<int32_t>& input, const T4<uint32_t>& dim, uint32_t index_base,
                                   const std::vector<int32_t>& init_values, const std::vector<int32_t>& init_indices);

/// Whether a correlation displacement is allowed: at most 16, or 32, 64 or 128.
bool IsValidCorrelationDisplacement(uint32_t displacement);

/// The per-element terms of a correlation as 16-bit values: fa x fb, or |fa - fb| when not
/// `product`.
std::vector<int16_t> CorrelationTerms(const std::vector<int8_t>& fa, const std::vector<int8_t>& fb, bool product);

/// Reduction and correlation results as the output type stores them (1 int8, 2 int16, 3 int32):
/// each shifted right by `shift` with `round_mode`, then clamped with `saturate` or cut to its
/// low bits. Another type is the internal error "Unexpected element_type " and the code.
std::vector<int32_t> NarrowReduceResults(const std::vector<int32_t>& values, uint32_t element_type, bool saturate,
                                         uint32_t shift, uint32_t round_mode);

/// The operands of one pooling of the element-wise unit.
struct PoolingParams {
  T4<uint32_t> input_dim;
  T4<uint32_t> output_dim;
  uint32_t kernel_h = 1;
  uint32_t kernel_w = 1;
  uint32_t stride_h = 1;
  uint32_t stride_w = 1;
  uint32_t pad_top = 0;
  uint32_t pad_left = 0;
  int32_t pad_third = 0;  ///< the value of the taps outside the input, as a signed byte
  bool is_max = true;
  bool has_extra_params = false;
  uint32_t round_mode = 0;
  bool saturate = false;
  uint32_t reserved = 0;
  std::vector<int8_t> input;
  std::vector<int16_t> pool_value;    ///< the multiplier
  std::vector<uint8_t> pool_param_a;  ///< the accumulator shift
  std::vector<uint8_t> pool_param_b;  ///< the output shift
};

/// Refuses a pooling whose input reach (output - 1) x stride + kernel - pad exceeds 4096 in
/// height or width: "Hardware limitations require that the input h/w plus pad bottom/right should
/// not exceed 4096".
void CheckPoolingInputReach(const PoolingParams& params);

/// The pooling kernel's record of `params`: the multiplier, accumulator shift and output shift
/// come from the extra parameters, whose requantisation is on only when they are present.
PoolComputeData ToPoolComputeData(const PoolingParams& params);

}  // namespace qxdk
