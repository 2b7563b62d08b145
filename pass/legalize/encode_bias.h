// The bias splitting of PassEncodeBias, callable on its own, and which convolutions take its sumin part.
#pragma once

#include "pass/pass_manager.h"

namespace qxdk {
class ConvInst;
class MarchConfig;
}  // namespace qxdk

namespace qxdk::pass {

/// Whether `conv` can take the constant sumin part of a split bias: not a depthwise or fully
/// connected convolution of the first generation, whose kinds read no sumin. A bias of one that
/// cannot must fit the bias field, as the bias of a convolution that already has a sumin must.
bool ConvKindTakesSuminPart(const MarchConfig& march, const ConvInst& conv);

/// Re-expresses every unencoded integer convolution bias at its accumulator's shift as mantissas
/// the march holds with per-channel exponents (through the bias shifts) and, where the bias field
/// alone cannot hold a value, an int8 constant sumin "part_of_" + bias name appended to the
/// convolution. A value the march cannot represent is an unsupported model.
void SplitConvolutionBiases(PassManager& pm);

}  // namespace qxdk::pass
