// The weight and bias tensors of convolutions that passes synthesise, made from their data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/tensor.h"

namespace qxdk::pass {

/// An int8 weight named `name` with the identity mapper, `dims`, the single right shift `shift`
/// (cut to 8 bits) and a copy of `data`, which must hold one value per element.
std::shared_ptr<Tensor> MakeNamedWeightTensor(const std::string& name, const T4<uint32_t>& dims,
                                              const std::vector<int8_t>& data, int32_t shift = 0);
/// The same for an int32 bias named `name`.
std::shared_ptr<Tensor> MakeNamedBiasTensor(const std::string& name, const T4<uint32_t>& dims,
                                            const std::vector<int32_t>& data, int32_t shift = 0);

/// An int8 weight "Weight_for_" + `base` + the dims as NxHxWxC, with the identity mapper, `dims`,
/// the single right shift `shift` (cut to 8 bits) and a copy of `data`, which must hold one value
/// per element.
std::shared_ptr<Tensor> MakeWeightTensor(const std::string& base, const T4<uint32_t>& dims,
                                         const std::vector<int8_t>& data, int32_t shift = 0);
/// The same for an int32 bias "Bias_for_" + `base` + the dims.
std::shared_ptr<Tensor> MakeBiasTensor(const std::string& base, const T4<uint32_t>& dims,
                                       const std::vector<int32_t>& data, int32_t shift = 0);

/// An int8 literal of `channels` shifts all `value`, laid along C, with shift 0 and no place in
/// SRAM: the per-channel shift operand of a convolution that passes synthesise.
std::shared_ptr<Tensor> MakeChannelShiftLiteral(const std::string& name, uint32_t channels, int8_t value);

/// Spreads the channel groups of `data` (laid out n, h, w, c over `dims`, c fastest): group i of
/// `group_width` channels moves to channels i * `padded_width` onwards, and the last
/// `padded_width` - `group_width` channels of each padded group hold `fill`. The result has dims
/// (n, h, w, padded_width * c / group_width).
std::vector<int8_t> PadChannelGroups(const std::vector<int8_t>& data, const T4<uint32_t>& dims, uint32_t group_width,
                                     uint32_t padded_width, int8_t fill);

}  // namespace qxdk::pass
