// The pieces of the scale-ReLU rewrite that the graph passes share: the report of a scale that
// the hardware's 8-bit factors cannot hold, and the 1x1 grouped convolution that scales each
// channel by its own factor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qxdk {

class ConvInst;
class Inst;
class ScaleRelu;
class Tensor;

/// "unsupported model: Layer <name> scale can't be processed", status 1.
[[noreturn]] void FailUnprocessableScale(const Inst& inst);

/// A 1x1 convolution from `input` to `output` (adding `sumin` when given) that multiplies
/// channel n by scales[n] with shift shifts[n]; with `with_rounding_bias`, a bias of half the
/// output's last place on every channel with a positive shift (with `halves_down`, one unit of the
/// accumulator less, where the bias field holds that, so that halves round down). Eight-channel
/// groups when the channel count is a multiple of 8, else one diagonal group.
std::shared_ptr<ConvInst> MakeScaledGroupConv(const std::string& name, const std::shared_ptr<Tensor>& input,
                                              const std::shared_ptr<Tensor>& output,
                                              const std::shared_ptr<Tensor>& sumin, const std::vector<int8_t>& scales,
                                              const std::vector<int8_t>& shifts, bool with_rounding_bias,
                                              bool halves_down = false);

/// The scale-ReLU as 1x1 grouped convolutions: for the channels whose slope is at most 1 a
/// scaling convolution with ReLU ("scaled_group_conv_a") and a unit convolution adding x
/// ("unit_group_conv"), for the others "scaled_group_conv_b" and a unit convolution subtracting;
/// each pair only when its kind of channel occurs. When a factor k - 2^s of a slope at most 1 loses
/// bits in a byte but every such slope k / 2^s has, in lowest terms, a k from 0 to 127, those
/// channels instead take q = x k / 2^s rounded half up ("scaled_group_conv_a", no ReLU), ReLU(x - q)
/// and q added back (two "unit_group_conv"), which is exact. Channels of slope 0 or below pass
/// those stages unchanged and take a last stage of their own: t = ReLU(z), m = z - t (two
/// "unit_group_conv") and m times the slope rounded half up plus t ("scaled_group_conv_n"), with
/// the slope as a byte factor that gives the same values (a warning where none does). One scale or
/// shift stands for every channel.
/// A slope whose factor does not fit 8 bits with a shift of at least 0 is FailUnprocessableScale.
std::vector<std::shared_ptr<Inst>> TransformScaleReluToGroupConvs(const ScaleRelu& relu);

}  // namespace qxdk
