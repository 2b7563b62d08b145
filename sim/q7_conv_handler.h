// The first chip's convolution handler: a normal, fully connected or depthwise convolution of a
// feature in SRAM with 8-bit weights, encoded 32-bit bias words and an optional sum-in, written
// back as int8 features or as big-endian 32-bit words.
#pragma once

#include <memory>

namespace qxdk {

class BInst;
class Q7Q7ASimulator;

/// Convolves the feature of the pending SetFeatureAddr and SetFeature with the weights and bias of
/// the pending SetConvAddr into the output of the pending SetOutput, occupying the convolution
/// unit. ReLU needs an int8 output, the input needs enough channels for the kernel's taps, the
/// kernel and padding must be ones the chip takes, and the feature, weight, bias, sum-in and
/// output accesses may share no SRAM slice ("Instruction error detected" otherwise); a fully
/// connected residual convolution is an unsupported model (status 1).
void RunConv(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst);

}  // namespace qxdk
