// The conversion of layer IR into instruction IR: the converter and its conversion of one
// layer-IR tensor into an instruction-level tensor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/tensor.h"
#include "qxir/tensor.h"

namespace qxdk {

/// The layer-IR to instruction-IR converter (one per model conversion).
class ConvertQXIR;

/// What a converted tensor is for the instruction being built; decides its kind, its dimension
/// mapper and its checks.
enum TensorRole : int32_t {
  FEATURE = 0,
  WEIGHT = 1,
  BIAS = 2,
  LITERAL = 3,
  CHANNEL_TABLE = 4,
  CHANNEL_VECTOR = 5,
  BOX = 6,
};

/// The instruction-level tensor of `source` in `role` (the same tensor again once converted);
/// `dims` is the dimension mapper a FEATURE or WEIGHT takes instead of the default one.
std::shared_ptr<Tensor> ConvertTensor(ConvertQXIR& converter, const std::shared_ptr<qxir::Tensor>& source,
                                      TensorRole role, const std::vector<uint32_t>& dims);

}  // namespace qxdk
