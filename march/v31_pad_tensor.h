// The second generation's lowering of a pad along c; the pad along h and w is ExpandHwPadInst.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Inst;
class Tensor;

/// The Insts that write what `pad` writes of `output` when it pads c only: a copy of `input` into
/// the middle, then the front and the back border, filled with the pad value (mode 0) or with the
/// first and the last input channel (mode 1). `in_dims` are the input's root dims. Empty when the
/// reference extent of the pad's written region is empty.
std::vector<std::shared_ptr<Inst>> LowerPadTensorC(const Inst& pad, const std::shared_ptr<Tensor>& input,
                                                   const std::shared_ptr<Tensor>& output, const T4<uint32_t>& in_dims,
                                                   uint32_t before_c, uint32_t after_c);

}  // namespace qxdk
