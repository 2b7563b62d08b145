// The second-generation pooling and reduction checkers.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/layer_access.h"
#include "checker/v31_checkers.h"
#include "checker/v31_feature.h"
#include "common/report.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {

namespace {

using qxir::Tensor;
using TypeList = std::vector<Tensor::element_type_t>;

// Tests pooling and reduction layers against the limits of the second generation and collects the
// failures as messages in the manager, so that one pass can report several. The Check methods
// first settle the number of inputs and outputs and return if it is wrong, because what follows
// indexes entry 0 of both lists. Tensor tests come next, then the values held by the concrete
// layer class. manager.is_v3e selects smaller limits in places, and manager.check_quanti_param
// governs the requantisation tests.
const TypeList kInt8 = {Tensor::INT8};
const TypeList kInt8Int16 = {Tensor::INT8, Tensor::INT16};
const TypeList kInt8Int16Int32 = {Tensor::INT8, Tensor::INT16, Tensor::INT32};
const std::vector<uint32_t> kGlobalMaxPoolMaxShape = {4096, 256, 256, 65536};
// The widest output right shift the pooling units' requantisation field holds.
constexpr int32_t kPoolingUnitOutputShiftMax = 24;

// The feature checks of input 0 and output 0 with one maximum shape; both run. True when both pass.
bool CheckInputAndOutput(const qxir::Layer& layer, V31CheckerManager& manager, const TypeList& input_types,
                         const TypeList& output_types, const std::vector<uint32_t>& max_shape, uint32_t lowest_rank,
                         uint32_t highest_rank) {
  // Both results are stored before they are combined: in a single && expression, a failing input
  // would hide the messages of the output.
  const bool input_ok = CheckV31FeatureEntry(layer.input_tensors[0], "input 0", layer, manager, input_types, max_shape,
                                             true, lowest_rank, highest_rank);
  const bool output_ok = CheckV31FeatureEntry(layer.output_tensors[0], "output 0", layer, manager, output_types,
                                              max_shape, true, lowest_rank, highest_rank);
  return input_ok && output_ok;
}

// The reductions' checks of input 0 and output 0 against the maximum shape that follows input
// 0's rank (adjusted by `adjust`). Without input 0 there is no such shape, so a present output 0
// goes unchecked after the null-tensor message of input 0. True when both pass.
template <class Adjust>
bool CheckReductionTensors(const qxir::Layer& layer, V31CheckerManager& manager, const TypeList& types, Adjust adjust) {
  const std::shared_ptr<Tensor>& input = layer.input_tensors[0];
  if (input == nullptr) {
    manager.AddErrorMessage(MakeNullTensorMessage("input 0"), layer.name);
    if (layer.output_tensors[0] == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
    return false;
  }
  std::vector<uint32_t> max_shape = RankSizedMaxShape(*input);
  // The one vector bounds both tensors, so whatever adjust changes applies to the output as well
  // as to the input.
  adjust(max_shape);
  return CheckInputAndOutput(layer, manager, types, types, max_shape, 1, 10);
}

bool CheckReductionTensors(const qxir::Layer& layer, V31CheckerManager& manager, const TypeList& types) {
  return CheckReductionTensors(layer, manager, types, [](std::vector<uint32_t>&) {});
}

// The kernel area must lie in [2, limit]. It is formed in 64 bits, so that a window whose
// 32-bit product would wrap into the range still fails and prints its true size.
void CheckKernelArea(const qxir::SpatialPair& kernel, uint32_t limit, const qxir::Layer& layer,
                     V31CheckerManager& manager) {
  static const std::string kLabel = "(kernel.h * kernel.w)";
  // A kernel of 4 x 1073741825 shows the need for the wide product: it is 4294967300, which 32
  // bits would cut to 4, a value inside the range.
  const int64_t area = int64_t{kernel.first} * int64_t{kernel.second};
  // CheckValueRange is given 32 bits, so an area goes there when the cast leaves it unchanged. A
  // negative or larger one lies outside [2, limit] in any case and gets its message from the
  // 64-bit value.
  if (area >= 0 && area <= int64_t{UINT32_MAX}) {
    manager.AddErrorMessage(CheckValueRange(static_cast<uint32_t>(area), {2, limit}, kLabel), layer.name);
  } else {
    manager.AddErrorMessage(FormatToString(kLabel, " expect range: [", 2, ", ", limit, "], but the value is ", area),
                            layer.name);
  }
}

void CheckWindow(const qxir::SpatialPair& kernel, const qxir::SpatialPair& stride, const qxir::SpatialPair& padding,
                 std::optional<uint32_t> area_limit, const qxir::Layer& layer, V31CheckerManager& manager) {
  manager.AddErrorMessage(CheckPairRange(kernel, {{1, 1}, {256, 256}}, "kernel"), layer.name);
  // The tests of the sides do not cover the area. A 1 x 1 kernel has valid sides but an area of 1,
  // below 2; a 256 x 256 kernel has valid sides but an area of 65536, above both 8192 and 16384.
  // Max pooling passes no limit and skips this.
  if (area_limit) CheckKernelArea(kernel, *area_limit, layer, manager);
  manager.AddErrorMessage(CheckPairRange(stride, {{1, 1}, {256, 256}}, "stride"), layer.name);
  manager.AddErrorMessage(CheckPairRange(padding, {{0, 0}, {255, 255}}, "padding"), layer.name);
}

// The value ranges of the requantisation lists; `accu_highest` is 16 for pooling, 17 for the mean.
template <class LayerClass>
void CheckRequantisation(const LayerClass& layer, int32_t accu_highest, V31CheckerManager& manager) {
  const bool enabled = manager.check_quanti_param;
  CheckAllInRange(layer.output_scale, 0, 32767, "output_scale", layer, manager, enabled);
  CheckAllInRange(layer.accu_right_shift, 0, accu_highest, "accu_right_shift", layer, manager, enabled);
  CheckAllInRange(layer.output_right_shift, 0, 31, "output_right_shift", layer, manager, enabled);
}

// The pooling units take a scaled average's output right shift in a field of 0 .. 24, and no
// lowering splits a larger one between two stages: a shift of 25 .. 31, which the requantisation
// range admits, is refused here rather than left to the compile.
template <class LayerClass>
void CheckPoolingUnitOutputShift(const LayerClass& layer, V31CheckerManager& manager) {
  if (!manager.check_quanti_param) return;
  const std::vector<int8_t>& shifts = layer.output_right_shift;
  for (size_t i = 0; i < shifts.size(); ++i) {
    // Widened from int8_t, which could be printed as a character. Negative shifts fall under the
    // <= 24 test below and are left to the requantisation range.
    const int32_t shift = shifts[i];
    // Above 31 the requantisation range has reported it already.
    if (shift <= kPoolingUnitOutputShiftMax || shift > 31) continue;
    manager.AddErrorMessage(
        FormatToString("output_right_shift[", i, "] = ", shift, " is above ", kPoolingUnitOutputShiftMax,
                       ", the largest output right shift of the second generation's pooling "
                       "units"),
        layer.name);
    // One message per layer: for shifts {10, 26, 30} index 1 is reported and index 2 is not looked
    // at.
    return;
  }
}

}  // namespace

// Dispatches on pool_kind, which must agree with the class of the layer, since the casts are
// chosen by it. The results of the tensor tests are dropped, so the tests of the layer's own
// values still run and add their messages when a tensor has failed.
void PoolV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const uint32_t area_limit = manager.is_v3e ? 8192 : 16384;
  switch (pool_kind) {
    case 0: {
      const auto& pool = LayerAs<qxir::MaxPoolingLayer>(layer);
      CheckInputAndOutput(layer, manager, kInt8Int16, kInt8Int16, kV31MaxShapeNhwc, 4, 4);
      const auto& input = layer.input_tensors[0];
      const auto& output = layer.output_tensors[0];
      // The type lists admit int8 and int16 separately on either side, so int8 in and int16 out
      // would pass them; this comparison refuses the mix. The null tests are needed because a
      // failed tensor test does not end the case.
      if (input != nullptr && output != nullptr && input->element_type != output->element_type) {
        manager.AddErrorMessage("MaxPooling input element type should be same with output element type.", layer.name);
      }
      CheckWindow(pool.kernel, pool.stride, pool.padding, std::nullopt, layer, manager);
      // As an unsigned number a negative mode becomes large, so one comparison refuses everything
      // but 0 and 1.
      if (static_cast<uint32_t>(pool.pad_mode) > 1) {
        manager.AddErrorMessage("pad_mode CHECK failed: not in the range of [ CONSTANT BOUNDARY ]", layer.name);
      }
      if (pool.heatmap_mode) manager.AddErrorMessage(CheckEqual(1, 0, "heatmap_mode"), layer.name);
      return;
    }
    case 1: {
      const auto& pool = LayerAs<qxir::AvgPoolingLayer>(layer);
      CheckInputAndOutput(layer, manager, kInt8, kInt8, kV31MaxShapeNhwc, 4, 4);
      CheckWindow(pool.kernel, pool.stride, pool.padding, area_limit, layer, manager);
      manager.AddErrorMessage(CheckValueRange(pool.result_right_shift, {0, 24}, "result_right_shift"), layer.name);
      return;
    }
    case 2:
      CheckInputAndOutput(layer, manager, kInt8, kInt8, kGlobalMaxPoolMaxShape, 4, 4);
      return;
    case 3: {
      const auto& pool = LayerAs<qxir::GlobalAvgPoolingLayer>(layer);
      CheckInputAndOutput(layer, manager, kInt8, kInt8Int16Int32, kV31MaxShapeNhwc, 4, 4);
      manager.AddErrorMessage(CheckValueRange(pool.result_right_shift, {0, 24}, "result_right_shift"), layer.name);
      manager.AddErrorMessage(CheckValueRange(pool.sum_right_shift, {0, 16}, "sum_right_shift"), layer.name);
      CheckGlobalAverageMultiplier(pool, manager);
      return;
    }
    case 4: {
      const auto& pool = LayerAs<qxir::SAvgPoolingLayer>(layer);
      CheckInputAndOutput(layer, manager, kInt8, kInt8Int16, kV31MaxShapeNhwc, 4, 4);
      CheckWindow(pool.kernel, pool.stride, pool.padding, area_limit, layer, manager);
      // The two calls divide the reporting of output_right_shift: 28 passes the range of 0 to 31
      // and is refused by the second call, while 40 is refused by the first and skipped by the
      // second.
      CheckRequantisation(pool, 16, manager);
      CheckPoolingUnitOutputShift(pool, manager);
      return;
    }
    case 5: {
      const auto& pool = LayerAs<qxir::SGlobalAvgPoolingLayer>(layer);
      CheckInputAndOutput(layer, manager, kInt8, kInt8Int16Int32, kV31MaxShapeNhwc, 4, 4);
      CheckRequantisation(pool, 16, manager);
      CheckPoolingUnitOutputShift(pool, manager);
      return;
    }
    default:
      ReportErrorAndExit("Should not reach here.");
  }
}

void ReduceMeanV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  CheckReductionTensors(layer, manager, kInt8Int16);
}

void SReduceMeanV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const auto& mean = LayerAs<qxir::SMeanLayer>(layer);
  CheckReductionTensors(layer, manager, kInt8Int16);
  // This reads the layer's lists and no tensor, so it runs whatever the tensor tests found.
  CheckRequantisation(mean, 17, manager);
}

void ReduceMaxV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const auto& reduce = LayerAs<qxir::ReduceMaxLayer>(layer);
  // The result matters here, unlike in the means: the lines below dereference both tensors.
  if (!CheckReductionTensors(layer, manager, kInt8Int16)) return;
  const std::vector<uint32_t>& input_shape = layer.input_tensors[0]->shape;
  const std::vector<uint32_t>& output_shape = layer.output_tensors[0]->shape;
  // Both tensors passed, so both ranks are at least 1; the axis must index both shapes.
  const auto rank = static_cast<uint32_t>(std::min(input_shape.size(), output_shape.size()));
  const uint32_t axis = reduce.reduce_axis;
  // An axis past the shorter shape would read beyond its end below. With an input of rank 4 and an
  // output of rank 3, axis 3 is refused as outside [0, 2], although the input has that dimension.
  if (axis >= rank) {
    manager.AddErrorMessage(CheckValueRange(axis, {0, rank - 1}, "reduce_axis"), layer.name);
    return;
  }
  manager.AddErrorMessage(CheckValueRange(input_shape[axis], {1, 8192}, "input_shape[reduceAxis]"), layer.name);
  // The reduced dimension stays in the output as 1: reducing axis 1 of {2, 100, 8} to {2, 1, 8}
  // passes, while {2, 8} is refused because its entry 1 is 8.
  if (output_shape[axis] != 1) {
    manager.AddErrorMessage(FormatToString("Output dim at the reduce axis for ReduceMax layer must be 1, but here ",
                                           output_shape[axis], "(@axis", axis, ") is given."),
                            layer.name);
  }
}

void ChannelMaxLayerV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const uint32_t channel_limit = manager.is_v3e ? 4095 : 8191;
  CheckReductionTensors(layer, manager, kInt8Int16, [&](std::vector<uint32_t>& max_shape) {
    // The last entry is the channel limit. Calling back() on an empty vector is undefined, hence
    // the test.
    if (!max_shape.empty()) max_shape.back() = channel_limit;
  });
  const auto& input = layer.input_tensors[0];
  const auto& output = layer.output_tensors[0];
  if (input == nullptr || output == nullptr) return;
  uint32_t channel_bound = output->element_type == Tensor::INT16 ? 65535 : 255;
  if (input->element_type == Tensor::INT16 && output->element_type == Tensor::INT8) {
    manager.AddErrorMessage(
        "In ChannelMax layer, the element type of output should not be set to int8 when the element type of input "
        "is set to int16",
        layer.name);
    channel_bound = 255;
  }
  // An input without dimensions has no channel count; its tensor check has already failed.
  if (input->shape.empty()) return;
  const uint32_t channels = input->shape.back();
  // The channel count is held to what the output type can represent as an unsigned number. 300
  // channels pass the tensor limit but exceed the 255 of an int8 output.
  if (channels > channel_bound) {
    manager.AddErrorMessage(FormatToString("reduce max with index input channel cannot exceed the maximum value of "
                                           "output type, but get ",
                                           channels, " and ", channel_bound),
                            layer.name);
  }
}

void ChannelSumLayerV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  // The maximum shape is shared with other checks, so the channel entry is replaced in a copy.
  std::vector<uint32_t> max_shape = kV31MaxShapeNhwc;
  max_shape.back() = manager.is_v3e ? 4096 : 16384;
  CheckInputAndOutput(layer, manager, kInt8Int16, kInt8Int16Int32, max_shape, 4, 4);
}

}  // namespace qxdk::checker
