// Factories of the byte-order and resize-input instructions that check the instruction's shape.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inst/elementwise_insts.h"
#include "inst/shape_insts.h"

namespace qxdk {

/// A ConvertEndianInst of three inputs (the 32-bit data, the swap weight and its bias) and one
/// 32-bit output. A first input that is not 32-bit is a user error (status 2).
std::shared_ptr<ConvertEndianInst> MakeConvertEndianInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                         std::vector<std::shared_ptr<Tensor>> outs);

/// A ResizeInputInst of one input (the model input) and one output (its resized copy).
std::shared_ptr<ResizeInputInst> MakeResizeInputInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                     std::vector<std::shared_ptr<Tensor>> outs);

}  // namespace qxdk
