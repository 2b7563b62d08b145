// The second-generation activation, scale, sum and conversion checkers.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/layer_access.h"
#include "checker/v31_checkers.h"
#include "checker/v31_feature.h"
#include "common/report.h"
#include "qxir/elementwise_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {

namespace {

using qxir::Tensor;
using ElementTypes = std::vector<Tensor::element_type_t>;

// The allowed element types handed to CheckV31Feature. ScaleRelu and StepwiseFit take int8 alone;
// SPRelu, SSumLayer, Rescale, the clamp and the input of SLinear take int16 as well.
const ElementTypes kInt8 = {Tensor::INT8};
const ElementTypes kInt8Int16 = {Tensor::INT8, Tensor::INT16};

// The length test of a per-channel list: one entry for all channels or one per channel.
template <typename T>
void CheckChannelListSize(const std::vector<T>& values, uint32_t channels, const std::string& name,
                          const qxir::Layer& layer, CheckerManager& manager, bool empty_allowed = false) {
  // Without `empty_allowed` an empty list goes on to the test below, where its size 0 matches
  // neither 1 nor a nonzero channel count.
  if (empty_allowed && values.empty()) return;
  // With 64 channels, lists of 1 and of 64 entries pass and one of 32 is reported.
  CheckIsOneOf(uint64_t{values.size()}, {1, channels}, name + " size", layer, manager);
}

}  // namespace

// Shapes are judged before parameters: the list tests need a channel count, which is read from the
// output once both feature tests have passed. A second input is accepted by the count but not
// examined here.
void SPReluV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const size_t inputs = layer.input_tensors.size();
  const size_t outputs = layer.output_tensors.size();
  if ((inputs != 1 && inputs != 2) || outputs != 1) {
    manager.AddErrorMessage(FormatToString(layer.name, " layer, the input number should be 1 or 2, output number ",
                                           "should be 1. But has input ", inputs, ", and output ", outputs),
                            layer.name);
    // Leaving here keeps the accesses to input 0 and output 0 below within their lists.
    return;
  }
  const auto& sprelu = LayerAs<qxir::SPRelu>(layer);
  const Tensor* input = PresentInput(layer, 0, manager);
  if (input == nullptr) return;
  // A five-dimensional tensor is measured against the maximum shape of its own rank; every other
  // rank meets the default one (and a rank outside [4, 5] its range message).
  const auto max_shape = [](const Tensor& tensor) {
    return tensor.shape.size() == 5 ? RankSizedMaxShape(tensor) : kV31MaxShapeNhwc;
  };
  // The result is kept rather than acted on at once, so a layer whose input and output both break
  // the limits gets the messages of both in one run.
  const bool input_ok = CheckV31Feature(*input, layer, manager, kInt8Int16, max_shape(*input), true, 4, 5);
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  const bool output_ok = CheckV31Feature(*output, layer, manager, kInt8Int16, max_shape(*output), true, 4, 5);
  // The rank range 4 to 5 passed above is what makes `shape[3]` below a valid index, so this
  // return has to stay ahead of it.
  if (!input_ok || !output_ok) return;

  const uint32_t channels = output->shape[3];
  // Turns the value range tests on or off. The list size tests do not take it and run in either
  // case.
  const bool enabled = manager.check_quanti_param;
  // An empty list leaves the values undefined: the conversion names it, as qxdk-cc does.
  CheckChannelListSize(sprelu.positive_scale, channels, "positive_scale", layer, manager, true);
  // Both scales of this layer are limited to the non-negative half of int16, unlike those of
  // ScaleRelu and Rescale, which may be negative.
  CheckAllInRange(sprelu.positive_scale, 0, 32767, "positive_scale", layer, manager, enabled);
  CheckChannelListSize(sprelu.positive_right_shift, channels, "positive_right_shift", layer, manager, true);
  CheckAllInRange(sprelu.positive_right_shift, 0, 31, "positive_right_shift", layer, manager, enabled);
  // The accumulator shift has a tighter limit than the two other shifts: 17 passes and 18 is
  // reported, while those go up to 31.
  CheckChannelListSize(sprelu.accu_right_shift, channels, "accu_right_shift", layer, manager, true);
  CheckAllInRange(sprelu.accu_right_shift, 0, 17, "accu_right_shift", layer, manager, enabled);
  CheckChannelListSize(sprelu.negative_scale, channels, "negative_scale", layer, manager, true);
  CheckAllInRange(sprelu.negative_scale, 0, 32767, "negative_scale", layer, manager, enabled);
  CheckChannelListSize(sprelu.negative_right_shift, channels, "negative_right_shift", layer, manager, true);
  CheckAllInRange(sprelu.negative_right_shift, 0, 31, "negative_right_shift", layer, manager, enabled);
}

// Follows the same order as the SPRelu check, with a fixed rank of 4 and int8 tensors. Both
// feature tests must pass before the channel count is read from the last of the four input
// dimensions.
void ScaleReluV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const auto& scale_relu = LayerAs<qxir::ScaleRelu>(layer);
  const Tensor* input = PresentInput(layer, 0, manager);
  if (input == nullptr) return;
  const bool input_ok = CheckV31Feature(*input, layer, manager, kInt8, kV31MaxShapeNhwc, true, 4, 4);
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  const bool output_ok = CheckV31Feature(*output, layer, manager, kInt8, kV31MaxShapeNhwc, true, 4, 4);
  if (!input_ok || !output_ok) return;

  const uint32_t channels = input->shape[3];
  // `empty_allowed` is left at its default of false here, so an empty `scales` or `shifts` is a
  // size error, where the SPRelu check lets an empty list through.
  CheckChannelListSize(scale_relu.scales, channels, "scales", layer, manager);
  CheckAllInRange(scale_relu.scales, -32768, 32767, "scales", layer, manager, manager.check_quanti_param);
  CheckChannelListSize(scale_relu.shifts, channels, "shifts", layer, manager);
  CheckAllInRange(scale_relu.shifts, 0, 24, "shifts", layer, manager, manager.check_quanti_param);
}

// Builds one shape limit from the input's rank, changes it for the summed dimension and applies it
// to both tensors. The results of the feature tests are not needed, since nothing after them
// indexes a shape; the parameter ranges are therefore tested even when a shape was rejected.
void SSumLayerV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const auto& ssum = LayerAs<qxir::SSumLayer>(layer);
  const Tensor* input = PresentInput(layer, 0, manager);
  if (input == nullptr) return;
  // The summed dimension has its own limit; a `dim` past the rank limits nothing (a negative
  // one reads as unsigned, so it is past the rank too).
  std::vector<uint32_t> max_shape = RankSizedMaxShape(*input);
  const auto dim = static_cast<uint32_t>(ssum.dim);
  // For a 4-D input with `dim` 1, entry 1 of the limit becomes 16384, or 4096 when `is_v3e` is
  // set, and the other three keep their values. The list is a local copy, so the change stays
  // within this call.
  if (dim < max_shape.size()) max_shape[dim] = manager.is_v3e ? 4096 : 16384;
  CheckV31Feature(*input, layer, manager, kInt8Int16, max_shape, true, 1, 10);
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  CheckV31Feature(*output, layer, manager, kInt8Int16, max_shape, true, 1, 10);

  const bool enabled = manager.check_quanti_param;
  CheckAllInRange(ssum.output_scale, 0, 32767, "output_scale", layer, manager, enabled);
  CheckAllInRange(ssum.accu_right_shift, 0, 17, "accu_right_shift", layer, manager, enabled);
  CheckAllInRange(ssum.output_right_shift, 0, 31, "output_right_shift", layer, manager, enabled);
}

// Tensor tests alone, as no parameter of the layer is read. The limit is sized by the input's rank
// and serves the output too.
void StepwiseFitV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const Tensor* input = PresentInput(layer, 0, manager);
  if (input == nullptr) return;
  const std::vector<uint32_t> max_shape = RankSizedMaxShape(*input);
  CheckV31Feature(*input, layer, manager, kInt8, max_shape, true, 1, 10);
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  CheckV31Feature(*output, layer, manager, kInt8, max_shape, true, 1, 10);
}

// Both tensors are fetched before any feature test because their ranks are compared first. After
// that the tests accumulate: a wrong type, limit or shape does not stop the parameter tests that
// follow.
void RescaleV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const auto& rescale = LayerAs<qxir::Rescale>(layer);
  const Tensor* input = PresentInput(layer, 0, manager);
  if (input == nullptr) return;
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  // One limit list, sized by the input, is applied to both tensors below, so the ranks have to
  // agree before it is used.
  if (input->shape.size() != output->shape.size()) {
    manager.AddErrorMessage(FormatToString(layer.name, "layer shape of the input and output should be the same, but ",
                                           "the shape of the input is ", input->shape.size(), " the output shape is ",
                                           output->shape.size()),
                            layer.name);
    return;
  }
  const std::vector<uint32_t> max_shape = RankSizedMaxShape(*input);
  CheckV31Feature(*input, layer, manager, kInt8Int16, max_shape, true, 1, 10);
  CheckV31Feature(*output, layer, manager, kInt8Int16, max_shape, true, 1, 10);
  // Ranks are equal at this point, so this catches differing sizes such as [1, 8, 8, 32] against
  // [1, 8, 8, 16]. There is no return, and the parameters are still tested.
  if (input->shape != output->shape) {
    manager.AddErrorMessage("Rescale input and output should have same shape.", layer.name);
  }
  // Negative scales are accepted here, down to the int16 minimum. The range tests need no channel
  // count, so they come ahead of the return for a tensor without dimensions.
  CheckAllInRange(rescale.output_scale, -32768, 32767, "output_scale", layer, manager, manager.check_quanti_param);
  CheckAllInRange(rescale.output_right_shift, 0, 31, "output_right_shift", layer, manager, manager.check_quanti_param);
  // A tensor without dimensions has no channel count (its rank is reported above).
  if (input->shape.empty()) return;
  // The last dimension counts as channels whatever the rank: 32 for [1, 8, 8, 32] as well as for
  // [4, 32]. `back()` on an empty shape is undefined, which the return above prevents.
  const uint32_t channels = input->shape.back();
  // An empty list is no list of another size but a missing entry of the record, which the
  // conversion names with the layer.
  if (!rescale.output_scale.empty()) {
    CheckChannelListSize(rescale.output_scale, channels, "output_scale", layer, manager);
  }
  if (!rescale.output_right_shift.empty()) {
    CheckChannelListSize(rescale.output_right_shift, channels, "output_right_shift", layer, manager);
  }
}

// Input 0 is the data, and inputs 1 and 2 are the lower and upper bounds. The bounds are looked at
// when at least three inputs are given; with fewer the check ends after the feature tests.
void ClampLayerV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const size_t inputs = layer.input_tensors.size();
  const size_t outputs = layer.output_tensors.size();
  if (inputs < 1 || outputs != 1) {
    manager.AddErrorMessage(FormatToString("Clamp layer must have at least 1 input tensors and exactly one output ",
                                           "tensor. But This layer has input: ", inputs, ", and has output: ", outputs),
                            layer.name);
    return;
  }
  const Tensor* input = PresentInput(layer, 0, manager);
  if (input == nullptr) return;
  CheckV31Feature(*input, layer, manager, kInt8Int16, kV31MaxShapeNhwc, true, 4, 4);
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  CheckV31Feature(*output, layer, manager, kInt8Int16, kV31MaxShapeNhwc, true, 4, 4);
  if (inputs < 3) return;

  const Tensor* min = PresentInput(layer, 1, manager);
  const Tensor* max = PresentInput(layer, 2, manager);
  // The null tests come first because the ranks of both bounds are read for the condition and for
  // the message. No return follows, so the broadcast tests below still run on a bound of too high
  // a rank.
  if (min != nullptr && max != nullptr && (min->shape.size() > 4 || max->shape.size() > 4)) {
    manager.AddErrorMessage(
        FormatToString("Clamp layer [min] and [max] dimension should not more than 4, but ",
                       "min_dimension=", min->shape.size(), " and max_dimension=", max->shape.size(), "."),
        layer.name);
  }
  // The bounds broadcast against the channel count; an input without one was reported by its
  // feature test.
  if (input->shape.size() < 4) return;
  const uint32_t channels = input->shape[3];
  const auto broadcasts = [channels](const Tensor& bound) {
    // With 32 channels, [1, 1, 1, 32] and [32] broadcast, while [1, 8, 1, 32] does not because of
    // the 8. A bound without dimensions passes, since `all_of` is true for an empty range.
    return std::all_of(bound.shape.begin(), bound.shape.end(),
                       [channels](uint32_t size) { return size == 1 || size == channels; });
  };
  const std::string input_shape = JoinWithCommaAndBlank(input->shape);
  if (min != nullptr && !broadcasts(*min)) {
    manager.AddErrorMessage("min_shape cannot broadcast to input_shape,intput shape is: [" + input_shape +
                                "], however min_shape is: [" + JoinWithCommaAndBlank(min->shape) + "].",
                            layer.name);
  }
  if (max != nullptr && !broadcasts(*max)) {
    manager.AddErrorMessage("max_shape cannot broadcast to input_shape,input shape is: [" + input_shape +
                                "], however max_shape is: [" + JoinWithCommaAndBlank(max->shape) + "].",
                            layer.name);
  }
}

// Takes its shape limit from the output and applies it to both tensors. The type is judged in two
// steps: the feature tests admit int8 and uint8, then the loop at the end reports uint8 with a
// message of its own.
void ConvertBetweenInt8AndUint8LayerV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  const std::vector<uint32_t> max_shape = RankSizedMaxShape(*output);
  const Tensor* input = PresentInput(layer, 0, manager);
  if (input == nullptr) return;
  // Capping before the cast keeps a rank too large for 32 bits from wrapping round to a small
  // number that would look valid.
  const auto rank = static_cast<uint32_t>(std::min<size_t>(input->shape.size(), UINT32_MAX));
  // These bounds are narrower than the ranks 1 to 10 given to the feature tests below, so a 6-D
  // input is caught here and not there.
  manager.AddErrorMessage(CheckValueRange(rank, {2, 5}, "Feature (" + input->name + ") dim"), layer.name);
  const ElementTypes types = {Tensor::INT8, Tensor::UINT8};
  CheckV31Feature(*input, layer, manager, types, max_shape, true, 1, 10);
  CheckV31Feature(*output, layer, manager, types, max_shape, true, 1, 10);
  // The conversion adds 0x80 to int8 bytes and writes int8 bytes: the bytes of its unsigned side
  // are read as uint8, and a tensor of type uint8 has no form on the unit.
  for (const auto& [role, tensor] : {std::pair{"input", input}, std::pair{"output", output}}) {
    // Other types are skipped because the type list of the feature tests covers them. Input and
    // output are judged separately, so both can be reported.
    if (tensor->element_type != Tensor::UINT8) continue;
    manager.AddErrorMessage(std::string(role) + " (" + tensor->name +
                                ") ElementType CHECK failed: uint8 == int8 (the conversion takes and writes int8 "
                                "tensors, the bytes of its unsigned side read as uint8)",
                            layer.name);
  }
}

// The four inputs are data, weight, bias and sum-in, in that order. Data and weight must be
// present, while bias and sum-in may be null and are then skipped. General tests of all tensors
// come first; the extra rules for int16 data run last, once the earlier tests have passed.
void SLinearV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 4, 1)) return;
  const auto& linear = LayerAs<qxir::SLinear>(layer);
  const Tensor* input = PresentInput(layer, 0, manager);
  if (input == nullptr) return;
  // A failure does not end the check, so weight, bias and sum-in are still reported on. The flag
  // is read again ahead of the 16-bit rules.
  const bool input_ok = CheckV31Feature(*input, layer, manager, kInt8Int16, kV31MaxShapeNhwc, true, 2, 4);
  const Tensor* weight = PresentInput(layer, 1, manager);
  if (weight == nullptr) return;

  // Every message of the weight, bias and sum-in tests clears the 16-bit rule below.
  bool parameters_ok = true;
  const auto record = [&](const std::string& message) {
    manager.AddErrorMessage(layer.name + message, layer.name);
    parameters_ok = false;
  };
  // The rank test leads the chain because the next branch indexes `shape[0]` and `shape[3]`. As a
  // chain it gives at most one message for the weight. A size of 8192 passes and 8193 does not.
  if (weight->shape.size() != 4) {
    record(" layer, the shape of weight should be 4D (Nx1x1xC)");
  } else if (weight->shape[0] > 8192 || weight->shape[3] > 8192) {
    record(" layer, the shape.N/C of weight should be less or equal 8192");
  } else if (weight->element_type != Tensor::INT8) {
    record(" layer, the type of weight should be int8");
  }
  // Bias and sum-in are read straight from the layer instead of through PresentInput, since a null
  // pointer is a valid state for them.
  const Tensor* bias = layer.input_tensors[2].get();
  if (bias != nullptr && bias->element_type != Tensor::INT32) record(" layer, the type of bias should be int32");
  const Tensor* sumin = layer.input_tensors[3].get();
  if (sumin != nullptr) {
    if (sumin->element_type != Tensor::INT8) {
      // Equal ranks are needed by the comparison below, which walks the input's shape for as many
      // entries as the sum-in has.
      record(" layer, the type of sumin should be int8");
    } else if (sumin->shape.size() != input->shape.size()) {
      record(" layer, the dim of sumin and input should be same");
    } else {
      const std::vector<uint32_t>& a = sumin->shape;
      const std::vector<uint32_t>& b = input->shape;
      // Past the batch the shapes agree; the batch agrees too, or a 4-D sum-in broadcasts it.
      const bool same_after_batch = a.empty() || std::equal(a.begin() + 1, a.end(), b.begin() + 1);
      // For an input of [8, 1, 1, 64], a sum-in of [1, 1, 1, 64] is broadcast over the batch and
      // passes, while [4, 1, 1, 64] fails. In 2-D, [1, 64] against [8, 64] fails as well.
      const bool batch_ok = a.empty() || a[0] == b[0] || (a.size() == 4 && a[0] == 1);
      if (!same_after_batch || !batch_ok) {
        record(" layer, the shape of sumin and input should be same, after broadcast shape.N of sumin if needed");
      }
    }
  }

  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  const ElementTypes output_types = {Tensor::INT8, Tensor::INT16, Tensor::INT32};
  // Passing means a rank of 2 to 4, which the `end() - 1` below relies on. The output may also be
  // int32, which the input may not.
  if (!CheckV31Feature(*output, layer, manager, output_types, kV31MaxShapeNhwc, true, 2, 4)) return;
  if (output->shape.size() != input->shape.size()) {
    manager.AddErrorMessage(layer.name + " layer, the dimension of output and input should be same", layer.name);
    return;
  }
  // The last dimension is left out because a linear layer may change it: [8, 1, 1, 64] to [8, 1,
  // 1, 128] passes. The rank test above keeps the walk inside the input's shape.
  if (!std::equal(output->shape.begin(), output->shape.end() - 1, input->shape.begin())) {
    manager.AddErrorMessage(layer.name + " layer, the shape.N/H/W of output and input should be same", layer.name);
    return;
  }

  // From here on the data is int16 and the general tests have passed. `parameters_ok` also implies
  // a 4-D weight, so `shape[3]` can be read below without another test.
  if (!input_ok || !parameters_ok || input->element_type != Tensor::INT16) return;
  if (sumin != nullptr) manager.AddErrorMessage("16bit-feature linear not support sumin", layer.name);
  // A weight whose last dimension is at most 256 is accepted with any shifts. Above that, each
  // shift must be at least 8: with 512, shifts of 8 and 9 pass, while 8 and 7 give the message.
  if (weight->shape[3] > 256 && manager.check_quanti_param) {
    // The accumulator shifts decide when there are any, otherwise the output shifts do. If both
    // lists are empty, `any_of` finds nothing and no message is added.
    const qxir::ShiftVector& shifts =
        linear.accu_right_shift_.empty() ? linear.output_right_shift_ : linear.accu_right_shift_;
    if (std::any_of(shifts.begin(), shifts.end(), [](int8_t shift) { return shift <= 7; })) {
      manager.AddErrorMessage("16bit linear of v31 is neither small kernel or large right shift", layer.name);
    }
  }
}

}  // namespace qxdk::checker
