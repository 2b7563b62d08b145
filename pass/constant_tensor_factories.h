// The weight and bias tensors of convolutions that passes synthesise, made from their data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/tensor.h"

namespace qxdk::pass {

/// An int8 weight "Weight_for_" + `base` + the dims as NxHxWxC, with the identity mapper, `dims`,
/// the single right shift `shift` (cut to 8 bits) and a copy of `data`, which must hold one value
/// per element.
std::shared_ptr<Tensor> MakeWeightTensor(const std::string& base, const T4<uint32_t>& dims,
                                         const std::vector<int8_t>& data, int32_t shift = 0);
/// The same for an int32 bias "Bias_for_" + `base` + the dims.
std::shared_ptr<Tensor> MakeBiasTensor(const std::string& base, const T4<uint32_t>& dims,
                                       const std::vector<int32_t>& data, int32_t shift = 0);

}  // namespace qxdk::pass
