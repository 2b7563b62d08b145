// The split of a transposed convolution into one stride-1 convolution per output phase, joined
// by an interleaving composite.
#pragma once

#include <memory>
#include <vector>

#include "inst/conv_insts.h"

namespace qxdk::pass {

/// The instructions replacing `deconv`, in emission order: per phase (i, j), row phase outer, the
/// strided slice of the sumin (when there is one) and the phase's convolution; then the
/// composite that interleaves the phase outputs. Empty when the phases cannot reproduce the
/// deconvolution (a stride of 0, or a stride that does not divide twice its padding).
std::vector<std::shared_ptr<Inst>> SplitDeconvolution(DeconvInst& deconv);

}  // namespace qxdk::pass
