// The second-generation activation, scale, sum and conversion checkers: their exact messages in
// order on V31 and V3E with the quantisation-parameter checks on and off, and random layers.
#include <gtest/gtest.h>

#include "checker/tests/v31_checker_cases.h"
#include "checker/v31_checkers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/shape_layers.h"
#include "qxir/zoned_lut_layers.h"

namespace qxdk::checker {
namespace {

using namespace testing_cases;  // NOLINT(google-build-using-namespace)

const std::vector<uint32_t> kNhwc = {1, 8, 8, 16};

// The summed axis gets a limit of its own in place of the usual one. With dim = 3 a size of 8192
// passes on V31 and fails on V3E, whose limit there is 4096; with dim = 2 axis 3 keeps its limit
// of 65536, so 70000 fails on both. A dim that names no axis, such as 4 or -1 for four dimensions,
// leaves the usual limits, and 8192 passes.
TEST(SSumLayerV31CheckerTest, Cases) {
  // The default argument is a lambda without captures, which converts to the function pointer. A
  // setter passed by a case must be captureless as well, so its values have to be written inside
  // it.
  const auto ssum = [](
                        std::vector<uint32_t> in, std::vector<uint32_t> out, int32_t dim,
                        void (*set)(qxir::SSumLayer&) = [](qxir::SSumLayer&) {}) {
    return Make<qxir::SSumLayer>({T("in", std::move(in))}, {T("out", std::move(out))}, [&](qxir::SSumLayer& l) {
      l.dim = dim;
      set(l);
    });
  };
  // A case gives its name, its layer and the expected messages in order. The optional fourth field
  // replaces them on V3E, where std::nullopt keeps the same list, and the fifth replaces them when
  // the quantisation-parameter checks are off. Messages{} there means that nothing at all is
  // recorded, which marks a case whose messages come only from those checks.
  RunCases(
      SSumLayerV31Checker(),
      {
          {"summed channels of 8192: V31 allows 16384, V3E 4096",
           ssum({1, 8, 8, 8192}, {1, 8, 8, 1}, 3),
           {},
           Messages{"L layer, feature size in axis 3 should in range [1, 4096]. But given size 8192"}},
          {"the summed batch replaces the batch limit",
           ssum({5000, 8, 8, 16}, {1, 8, 8, 16}, 0),
           {},
           Messages{"L layer, feature size in axis 0 should in range [1, 4096]. But given size 5000"}},
          {"an unsummed dimension keeps its limit",
           ssum({1, 8, 8, 70000}, {1, 8, 8, 1}, 2),
           {"L layer, feature size in axis 3 should in range [1, 65536]. But given size 70000"}},
          {"a dim past the rank limits nothing", ssum({1, 8, 8, 8192}, {1, 8, 8, 1}, 4), {}},
          {"a negative dim is past the rank", ssum({1, 8, 8, 8192}, {1, 8, 8, 1}, -1), {}},
          {"quantisation lists at their bounds",
           ssum({1, 8, 8, 16}, {1, 8, 8, 1}, 3,
                [](qxir::SSumLayer& l) {
                  // The ends of the ranges are accepted: 0 and 32767 for the scale, 17 as the top
                  // of the accumulator shift, 0 and 31 for the output shift. Two entries match
                  // neither 1 nor the 16 input channels, so the pass also shows that these lists
                  // meet no such length test.
                  l.output_scale = {0, 32767};
                  l.accu_right_shift = {17};
                  l.output_right_shift = {0, 31};
                }),
           {}},
          {"quantisation lists out of range",
           ssum({1, 8, 8, 16}, {1, 8, 8, 1}, 3,
                [](qxir::SSumLayer& l) {
                  l.output_scale = {-1};
                  l.accu_right_shift = {0, 18};
                  l.output_right_shift = {32};
                }),
           {"output_scale CHECK failed: output_scale[0] = -1, not in the range of 0 and 32767",
            "accu_right_shift CHECK failed: accu_right_shift[1] = 18, not in the range of 0 and 17",
            "output_right_shift CHECK failed: output_right_shift[0] = 32, not in the range of 0 and 31"},
           std::nullopt,
           Messages{}},
          {"a rank-0 input fails the range step, and so does its output",
           ssum({}, {}, 0),
           {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is "
            "0, and the maxshape_nhwc shape is 0",
            "L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is "
            "0, and the maxshape_nhwc shape is 0"}},
          {"an output of higher rank than the input",
           ssum({1, 8, 8, 16}, {1, 1, 8, 8, 1}, 3),
           {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is "
            "5, and the maxshape_nhwc shape is 4"}},
          {"int32 data",
           Make<qxir::SSumLayer>({T("in", kNhwc, Tensor::INT32)}, {T("out", kNhwc)}),
           {"in data type error! expected type: [int8 int16 ], but you provided type : int32"}},
          {"two inputs",
           Make<qxir::SSumLayer>({T("a", kNhwc), T("b", kNhwc)}, {T("out", kNhwc)}),
           {"L layer, number of input should be: 1, number of output should be: 1. But the number of input is: 2, "
            "and the number of output is: 1"}},
          {"null input", Make<qxir::SSumLayer>({nullptr}, {T("out", kNhwc)}), {"Tensor input 0 cannot be null"}},
          {"null output", Make<qxir::SSumLayer>({T("in", kNhwc)}, {nullptr}), {"Tensor output 0 cannot be null"}},
      });
}

// A wrong rank or type of the input ends the check. The two cases for this pass empty lists: had
// the check gone on, their two length messages would follow. Otherwise each list must hold 1 entry
// or one per channel, with scales in [-32768, 32767] and shifts in [0, 24]. Only the range
// messages vanish with the quantisation-parameter checks off; the length messages stay.
TEST(ScaleReluV31CheckerTest, Cases) {
  const auto relu = [](std::vector<int32_t> scales, std::vector<int8_t> shifts,
                       std::vector<uint32_t> in = {1, 8, 8, 16}, Tensor::element_type_t type = Tensor::INT8) {
    return Make<qxir::ScaleRelu>({T("in", std::move(in), type)}, {T("out", kNhwc)}, [&](qxir::ScaleRelu& l) {
      l.scales = scales;
      l.shifts = shifts;
    });
  };
  // Parentheses matter here: this is 16 copies of 3, one per channel, while braces would make the
  // two-entry list 16, 3.
  const std::vector<int32_t> sixteen(16, 3);
  RunCases(ScaleReluV31Checker(),
           {
               {"one scale per channel", relu(sixteen, {24}), {}},
               {"one scale for all channels", relu({-32768}, std::vector<int8_t>(16, 0)), {}},
               {"eight scales for 16 channels",
                relu(std::vector<int32_t>(8, 1), {0}),
                {"scales size CHECK failed: 8 not in the range of { 1   16   }"}},
               {"empty lists fail their length tests",
                relu({}, {}),
                {"scales size CHECK failed: 0 not in the range of { 1   16   }",
                 "shifts size CHECK failed: 0 not in the range of { 1   16   }"}},
               {"values out of range",
                relu({32768}, {25}),
                {"scales CHECK failed: scales[0] = 32768, not in the range of -32768 and 32767",
                 "shifts CHECK failed: shifts[0] = 25, not in the range of 0 and 24"},
                std::nullopt,
                Messages{}},
               {"a negative shift",
                relu({1}, {-1}),
                {"shifts CHECK failed: shifts[0] = -1, not in the range of 0 and 24"},
                std::nullopt,
                Messages{}},
               {"a three-dimensional input stops the checker",
                relu({}, {}, {8, 8, 16}),
                {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the tensor shape "
                 "is 3, and the maxshape_nhwc shape is 4"}},
               {"an int16 input stops the checker",
                relu({}, {}, kNhwc, Tensor::INT16),
                {"in data type error! expected type: [int8 ], but you provided type : int16"}},
               {"a zero channel count",
                relu({1}, {1}, {1, 8, 8, 0}),
                {"L layer, feature size in axis 3 should in range [1, 65536]. But given size 0"}},
               {"null output", Make<qxir::ScaleRelu>({T("in", kNhwc)}, {nullptr}), {"Tensor output 0 cannot be null"}},
           });
}

// The number of tensors is tested first and ends the check: the three-input case fills every list
// with 99, beyond the limit of 17 for accu_right_shift, yet expects the count message alone. Next
// both tensors are tested for rank and type, and a failure in the input does not hide one in the
// output. The lists come last, and empty ones draw no message here, unlike in ScaleRelu.
TEST(SPReluV31CheckerTest, Cases) {
  // All five lists hold `length` copies of `value`.
  const auto sprelu = [](std::vector<TensorPtr> in, std::vector<TensorPtr> out, size_t length, int32_t value) {
    return Make<qxir::SPRelu>(std::move(in), std::move(out), [&](qxir::SPRelu& l) {
      // One value drives all five lists although their ranges differ: the scales go up to 32767,
      // two of the shifts up to 31 and accu_right_shift up to 17. So 17 passes everywhere and 18
      // fails in accu_right_shift alone. The shifts are narrowed to int8_t, which holds every
      // value the cases pass, the largest being 99.
      l.positive_scale.assign(length, value);
      l.positive_right_shift.assign(length, static_cast<int8_t>(value));
      l.accu_right_shift.assign(length, static_cast<int8_t>(value));
      l.negative_scale.assign(length, value);
      l.negative_right_shift.assign(length, static_cast<int8_t>(value));
    });
  };
  // Dimension 3 is 8 and the last one is 16, which tells the two apart: lists of 16 entries are
  // refused with 1 and 8 as the allowed lengths, so the channel count of a five-dimensional tensor
  // is not read from its end.
  const std::vector<uint32_t> five = {1, 2, 8, 8, 16};
  RunCases(
      SPReluV31Checker(),
      {
          {"one input", sprelu({T("in", kNhwc)}, {T("out", kNhwc)}, 1, 17), {}},
          {"two inputs", sprelu({T("in", kNhwc), T("slope", kNhwc)}, {T("out", kNhwc)}, 16, 0), {}},
          {"three inputs",
           sprelu({T("a", kNhwc), T("b", kNhwc), T("c", kNhwc)}, {T("out", kNhwc)}, 1, 99),
           {"L layer, the input number should be 1 or 2, output number should be 1. But has input 3, and output 1"}},
          {"no output",
           sprelu({T("in", kNhwc)}, {}, 1, 0),
           {"L layer, the input number should be 1 or 2, output number should be 1. But has input 1, and output 0"}},
          {"five-dimensional tensors meet the maximum shape of their rank",
           sprelu({T("in", five, Tensor::INT16)}, {T("out", five)}, 1, 0),
           {}},
          {"the channel count of a five-dimensional output is its dimension 3",
           sprelu({T("in", five)}, {T("out", five)}, 16, 0),
           {"positive_scale size CHECK failed: 16 not in the range of { 1   8   }",
            "positive_right_shift size CHECK failed: 16 not in the range of { 1   8   }",
            "accu_right_shift size CHECK failed: 16 not in the range of { 1   8   }",
            "negative_scale size CHECK failed: 16 not in the range of { 1   8   }",
            "negative_right_shift size CHECK failed: 16 not in the range of { 1   8   }"}},
          {"a five-dimensional batch over 4096",
           sprelu({T("in", {5000, 1, 8, 8, 16})}, {T("out", five)}, 1, 0),
           {"L layer, feature size in axis 0 should in range [1, 4096]. But given size 5000"}},
          {"six dimensions",
           sprelu({T("in", {1, 1, 2, 8, 8, 16})}, {T("out", kNhwc)}, 1, 0),
           {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 5], but the tensor shape is "
            "6, and the maxshape_nhwc shape is 4"}},
          {"both tensors are tested before stopping",
           sprelu({T("in", {8, 8, 16})}, {T("out", kNhwc, Tensor::INT32)}, 0, 0),
           {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 5], but the tensor shape is "
            "3, and the maxshape_nhwc shape is 4",
            "out data type error! expected type: [int8 int16 ], but you provided type : int32"}},
          // The conversion names the first empty list, as qxdk-cc does.
          {"empty lists are left to the conversion", sprelu({T("in", kNhwc)}, {T("out", kNhwc)}, 0, 0), {}},
          {"every list out of range: each length test is followed by its range test",
           Make<qxir::SPRelu>({T("in", kNhwc)}, {T("out", kNhwc)},
                              [](qxir::SPRelu& l) {
                                // Each list breaks one rule: 32768 and 32 are one above their
                                // ranges, -1 is one below, and accu_right_shift has two in-range
                                // values where 1 or 16 are allowed. With the
                                // quantisation-parameter checks off only the length message is
                                // left, since lengths are tested in both modes.
                                l.positive_scale = {32768};
                                l.positive_right_shift = {32};
                                l.accu_right_shift = {1, 2};
                                l.negative_scale = {-1};
                                l.negative_right_shift = {-1};
                              }),
           {"positive_scale CHECK failed: positive_scale[0] = 32768, not in the range of 0 and 32767",
            "positive_right_shift CHECK failed: positive_right_shift[0] = 32, not in the range of 0 and 31",
            "accu_right_shift size CHECK failed: 2 not in the range of { 1   16   }",
            "negative_scale CHECK failed: negative_scale[0] = -1, not in the range of 0 and 32767",
            "negative_right_shift CHECK failed: negative_right_shift[0] = -1, not in the range of 0 and 31"},
           std::nullopt,
           Messages{"accu_right_shift size CHECK failed: 2 not in the range of { 1   16   }"}},
          {"accu_right_shift above 17",
           sprelu({T("in", kNhwc)}, {T("out", kNhwc)}, 1, 18),
           {"accu_right_shift CHECK failed: accu_right_shift[0] = 18, not in the range of 0 and 17"},
           std::nullopt,
           Messages{}},
          {"null input", sprelu({nullptr}, {T("out", kNhwc)}, 1, 0), {"Tensor input 0 cannot be null"}},
      });
}

// The inputs are the feature, the min and the max, and the bounds are tested only when all three
// are given: with two inputs even a min of {9, 9} passes. A bound may have up to 4 dimensions; a
// longer one is reported and still goes through the broadcast test. A type error or a null min
// does not end the check either, while an input that is not four-dimensional does, before any
// bound is looked at.
TEST(ClampLayerV31CheckerTest, Cases) {
  const auto clamp = [](std::vector<TensorPtr> in, size_t outputs = 1) {
    return Make<qxir::ClampLayer>(std::move(in), std::vector<TensorPtr>(outputs, T("out", kNhwc)));
  };
  const auto in = [] { return T("in", kNhwc); };
  // The bounds that pass vary along the last dimension at most: {}, {1}, {16} and {1, 1, 1, 16}.
  // The shape {1, 8, 1, 1} is refused against [1, 8, 8, 16] although ordinary broadcasting would
  // take it, so a bound can differ by channel but not by height. One dimension message names both
  // bounds, and then come the broadcast messages, the min before the max.
  RunCases(
      ClampLayerV31Checker(),
      {
          {"no input",
           clamp({}),
           {"Clamp layer must have at least 1 input tensors and exactly one output tensor. But This layer has input: "
            "0, and has output: 1"}},
          {"two outputs",
           clamp({in()}, 2),
           {"Clamp layer must have at least 1 input tensors and exactly one output tensor. But This layer has input: "
            "1, and has output: 2"}},
          {"one input: no bound is tested", clamp({in()}), {}},
          {"two inputs: no bound is tested", clamp({in(), T("min", {9, 9})}), {}},
          {"bounds of 1 and C", clamp({in(), T("min", {1, 1, 1, 16}), T("max", {16})}), {}},
          {"dimensionless bounds", clamp({in(), T("min", {}), T("max", {})}), {}},
          {"a min over H",
           clamp({in(), T("min", {1, 8, 1, 1}), T("max", {16})}),
           {"min_shape cannot broadcast to input_shape,intput shape is: [1, 8, 8, 16], however min_shape is: [1, 8, 1, "
            "1]."}},
          {"a max of 8 channels",
           clamp({in(), T("min", {1}), T("max", {8})}),
           {"max_shape cannot broadcast to input_shape,input shape is: [1, 8, 8, 16], however max_shape is: [8]."}},
          {"a five-dimensional min is still broadcast-tested",
           clamp({in(), T("min", {1, 1, 1, 3, 16}), T("max", {1})}),
           {"Clamp layer [min] and [max] dimension should not more than 4, but min_dimension=5 and max_dimension=1.",
            "min_shape cannot broadcast to input_shape,intput shape is: [1, 8, 8, 16], however min_shape is: [1, 1, 1, "
            "3, 16]."}},
          {"both bounds wrong",
           clamp({in(), T("min", {0}), T("max", {1, 1, 1, 1, 1, 2})}),
           {"Clamp layer [min] and [max] dimension should not more than 4, but min_dimension=1 and max_dimension=6.",
            "min_shape cannot broadcast to input_shape,intput shape is: [1, 8, 8, 16], however min_shape is: [0].",
            "max_shape cannot broadcast to input_shape,input shape is: [1, 8, 8, 16], however max_shape is: [1, 1, 1, "
            "1, 1, 2]."}},
          {"a three-dimensional input: no channel count to broadcast to",
           clamp({T("in", {8, 8, 16}), T("min", {1, 8, 1, 1}), T("max", {16})}),
           {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the tensor shape is 3, "
            "and the maxshape_nhwc shape is 4"}},
          {"a uint8 input and an int32 output are reported, the bounds still tested",
           Make<qxir::ClampLayer>({T("in", kNhwc, Tensor::UINT8), T("min", {2}), T("max", {16})},
                                  {T("out", kNhwc, Tensor::INT32)}),
           {"in data type error! expected type: [int8 int16 ], but you provided type : uint8",
            "out data type error! expected type: [int8 int16 ], but you provided type : int32",
            "min_shape cannot broadcast to input_shape,intput shape is: [1, 8, 8, 16], however min_shape is: [2]."}},
          {"a null min: the max is still tested",
           clamp({in(), nullptr, T("max", {1, 8})}),
           {"Tensor input 1 cannot be null",
            "max_shape cannot broadcast to input_shape,input shape is: [1, 8, 8, 16], however max_shape is: [1, 8]."}},
          {"null input", clamp({nullptr}), {"Tensor input 0 cannot be null"}},
      });
}

// Ranks are compared first, and a difference leaves that message alone; equal ranks with other
// sizes give one message for the whole shape. The lists are tested for values before lengths, the
// reverse of SPRelu: for the shifts {1, 32} the range message on index 1 comes before the one on
// the length 2. The scale may be negative here, down to -32768, where SPRelu starts at 0.
TEST(RescaleV31CheckerTest, Cases) {
  const auto rescale = [](std::vector<uint32_t> in, std::vector<uint32_t> out, std::vector<int32_t> scale,
                          std::vector<int8_t> shift) {
    return Make<qxir::Rescale>({T("in", std::move(in))}, {T("out", std::move(out), Tensor::INT16)},
                               [&](qxir::Rescale& l) {
                                 l.output_scale = scale;
                                 l.output_right_shift = shift;
                               });
  };
  // Four different sizes, with 4 as the last, let the length messages show which dimension gives
  // the channel count. The {16, 4096} case confirms it for two dimensions, with 1 and 4096 as the
  // allowed lengths.
  const std::vector<uint32_t> in = {1, 2, 3, 4};
  RunCases(RescaleV31Checker(),
           {
               {"one scale per channel", rescale(in, in, {1, 2, 3, 4}, {0}), {}},
               {"ranks differ: only that message",
                rescale(in, {1, 2, 3}, {}, {}),
                {"Llayer shape of the input and output should be the same, but the shape of the input is 4 the output "
                 "shape is 3"}},
               {"shapes differ: one message",
                rescale(in, {1, 2, 4, 4}, {1}, {1}),
                {"Rescale input and output should have same shape."}},
               {"the channel count is the last dimension",
                rescale({16, 4096}, {16, 4096}, {1, 2, 3}, {1, 2}),
                {"output_scale size CHECK failed: 3 not in the range of { 1   4096   }",
                 "output_right_shift size CHECK failed: 2 not in the range of { 1   4096   }"}},
               // An empty list is a missing entry of the record, which the conversion names.
               {"empty lists are no lengths", rescale(in, in, {}, {}), {}},
               {"values out of range, then the lengths",
                rescale(in, in, {-32769}, {1, 32}),
                {"output_scale CHECK failed: output_scale[0] = -32769, not in the range of -32768 and 32767",
                 "output_right_shift CHECK failed: output_right_shift[1] = 32, not in the range of 0 and 31",
                 "output_right_shift size CHECK failed: 2 not in the range of { 1   4   }"},
                std::nullopt,
                Messages{"output_right_shift size CHECK failed: 2 not in the range of { 1   4   }"}},
               {"rank 0: the range step fails, no channel count",
                rescale({}, {}, {}, {}),
                {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
                 "is 0, and the maxshape_nhwc shape is 0",
                 "L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
                 "is 0, and the maxshape_nhwc shape is 0"}},
               {"a zero dimension",
                rescale({1, 0, 3, 4}, {1, 0, 3, 4}, {1}, {1}),
                {"L layer, feature size in axis 1 should in range [1, 65536]. But given size 0",
                 "L layer, feature size in axis 1 should in range [1, 65536]. But given size 0"}},
               {"null output", Make<qxir::Rescale>({T("in", in)}, {nullptr}), {"Tensor output 0 cannot be null"}},
           });
}

// SLinear takes exactly four inputs: feature, weight, bias and sum-in. Bias and sum-in may be null
// but keep their places, so a list of three fails the count test, while a null weight is an error
// at index 1. The weight tests stop at the first failure: with {16, 1, 9000} in int16 only the
// rank is reported, not the type.
TEST(SLinearV31CheckerTest, Cases) {
  // The defaults form a layer that passes: an int16 feature of 64 channels, 16 kernels of 64
  // channels and an output of 16 channels. A case names only what it changes. Designated
  // initialisers must follow the order of declaration, so moving a member here can stop the cases
  // that set several from compiling.
  struct Linear {
    TensorPtr feature = T("in", {1, 8, 8, 64}, Tensor::INT16);
    TensorPtr weight = T("w", {16, 1, 1, 64});
    TensorPtr bias = nullptr;
    TensorPtr sumin = nullptr;
    TensorPtr output = T("out", {1, 8, 8, 16}, Tensor::INT16);
    std::vector<int8_t> accu = {};
    std::vector<int8_t> output_shift = {};
  };
  const auto linear = [](Linear p) {
    return Make<qxir::SLinear>({p.feature, p.weight, p.bias, p.sumin}, {p.output}, [&](qxir::SLinear& l) {
      l.accu_right_shift_ = p.accu;
      l.output_right_shift_ = p.output_shift;
    });
  };
  // A batch of 4 separates the outcomes for a sum-in: batch 1 is broadcast to 4 and accepted,
  // while 2 is neither 1 nor 4 and is refused.
  const std::vector<uint32_t> batch4 = {4, 8, 8, 16};
  // An int8 feature avoids both 16-bit rules, the ban on a sum-in and the shift rule, so the tests
  // of the sum-in itself are reached. The 16 kernels give an output of the same shape as the
  // feature.
  const auto int8_feature = [&](TensorPtr sumin) {
    return linear({.feature = T("in", batch4),
                   .weight = T("w", {16, 1, 1, 16}),
                   .sumin = std::move(sumin),
                   .output = T("out", batch4)});
  };
  // The rule concerns an int16 feature with a wide weight: 256 channels pass with a shift of 0,
  // while at 512 the shifts {8, 8} pass and {8, 7} fail, so one shift below 8 is enough. When the
  // accumulator list is empty the output shifts are judged instead, and 3 is too small; with both
  // lists empty nothing is reported. It counts as a quantisation-parameter check and is silent
  // when those are off.
  const char* const k16BitRule = "16bit linear of v31 is neither small kernel or large right shift";
  // Several cases carry a sum-in although they are about something else. With an int16 feature it
  // would draw the message that a sum-in is not supported, so its absence from the expected list
  // shows that the check ended earlier. Likewise an accu of {0} with 512 or 1024 weight channels
  // would break the 16-bit rule, and the lone message shows that another failure takes its place.
  // The oversized feature holds 1024 * 1024 * 1024 values of 2 bytes, 2147483648 in all, twice the
  // limit.
  RunCases(
      SLinearV31Checker(),
      {
          {"an int16 linear with an int32 bias", linear({.bias = T("b", {16}, Tensor::INT32)}), {}},
          {"a weight over 8192 channels",
           linear({.weight = T("w", {16, 1, 1, 9000})}),
           {"L layer, the shape.N/C of weight should be less or equal 8192"}},
          {"a weight over 8192 kernels",
           linear({.weight = T("w", {8193, 1, 1, 64})}),
           {"L layer, the shape.N/C of weight should be less or equal 8192"}},
          {"an int16 weight",
           linear({.weight = T("w", {16, 1, 1, 64}, Tensor::INT16)}),
           {"L layer, the type of weight should be int8"}},
          {"a three-dimensional weight: only its first failing test",
           linear({.weight = T("w", {16, 1, 9000}, Tensor::INT16)}),
           {"L layer, the shape of weight should be 4D (Nx1x1xC)"}},
          {"an int8 bias", linear({.bias = T("b", {16})}), {"L layer, the type of bias should be int32"}},
          {"an int16 feature with a sum-in",
           linear({.sumin = T("s", {1, 8, 8, 64})}),
           {"16bit-feature linear not support sumin"}},
          {"int16, 512 channels, shifts of 8", linear({.weight = T("w", {16, 1, 1, 512}), .accu = {8, 8}}), {}},
          {"int16, 512 channels, a shift of 7",
           linear({.weight = T("w", {16, 1, 1, 512}), .accu = {8, 7}}),
           {k16BitRule},
           std::nullopt,
           Messages{}},
          {"int16, 512 channels, the output shift stands in for an empty accumulator shift",
           linear({.weight = T("w", {16, 1, 1, 512}), .accu = {}, .output_shift = {3}}),
           {k16BitRule},
           std::nullopt,
           Messages{}},
          {"int16, 512 channels, no shift at all", linear({.weight = T("w", {16, 1, 1, 512})}), {}},
          {"int16, 256 channels: no shift is tested", linear({.weight = T("w", {16, 1, 1, 256}), .accu = {0}}), {}},
          {"an int8 feature: no 16-bit rule", int8_feature(nullptr), {}},
          {"a sum-in of batch 1 broadcasts", int8_feature(T("s", {1, 8, 8, 16})), {}},
          {"a sum-in of batch 2",
           int8_feature(T("s", {2, 8, 8, 16})),
           {"L layer, the shape of sumin and input should be same, after broadcast shape.N of sumin if needed"}},
          {"a sum-in of another width",
           int8_feature(T("s", {4, 8, 7, 16})),
           {"L layer, the shape of sumin and input should be same, after broadcast shape.N of sumin if needed"}},
          {"a three-dimensional sum-in",
           int8_feature(T("s", {8, 8, 16})),
           {"L layer, the dim of sumin and input should be same"}},
          {"an int16 sum-in",
           int8_feature(T("s", batch4, Tensor::INT16)),
           {"L layer, the type of sumin should be int8"}},
          {"a parameter message clears the 16-bit rule",
           linear({.weight = T("w", {16, 1, 1, 512}, Tensor::INT32), .sumin = T("s", {1, 8, 8, 64}), .accu = {0}}),
           {"L layer, the type of weight should be int8"}},
          {"a failed feature test clears the 16-bit rule",
           linear({.feature = T("in", {1, 1024, 1024, 1024}, Tensor::INT16),
                   .weight = T("w", {16, 1, 1, 1024}),
                   .sumin = T("s", {1, 1024, 1024, 1024}),
                   .output = T("out", {1, 1024, 1024, 16}, Tensor::INT16),
                   .accu = {0}}),
           {"L layer, feature size (2147483648) should less than max size(1073741824). "}},
          {"a five-dimensional output stops the checker",
           linear({.sumin = T("s", {1, 8, 8, 64}), .output = T("out", {1, 1, 8, 8, 16})}),
           {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [2, 4], but the tensor shape is "
            "5, and the maxshape_nhwc shape is 4"}},
          {"an output of lower rank",
           linear({.sumin = T("s", {1, 8, 8, 64}), .output = T("out", {64, 16})}),
           {"L layer, the dimension of output and input should be same"}},
          {"an output of another height",
           linear({.sumin = T("s", {1, 8, 8, 64}), .output = T("out", {1, 4, 8, 16})}),
           {"L layer, the shape.N/H/W of output and input should be same"}},
          {"a two-dimensional linear", linear({.feature = T("in", {4, 64}), .output = T("out", {4, 16})}), {}},
          {"a null weight", linear({.weight = nullptr}), {"Tensor input 1 cannot be null"}},
          {"three inputs",
           Make<qxir::SLinear>({T("in", kNhwc), T("w", kNhwc), nullptr}, {T("out", kNhwc)}),
           {"L layer, number of input should be: 4, number of output should be: 1. But the number of input is: 3, "
            "and the number of output is: 1"}},
      });
}

// The input meets two type tests: the first takes int8 or uint8 and refuses int16, the second
// insists on int8. An int16 input therefore gets the first message alone, and a uint8 one only the
// second. The output is tested on its own, so its message can follow one about the input.
TEST(ConvertBetweenInt8AndUint8LayerV31CheckerTest, Cases) {
  const auto convert = [](TensorPtr in, TensorPtr out) {
    return Make<qxir::ConvertBetweenInt8AndUint8Layer>({std::move(in)}, {std::move(out)});
  };
  // The limits are built for the rank of the output, not of the input: a five-dimensional input
  // with a four-dimensional output is measured against a maximum shape of 4 entries and fails, and
  // a rank-0 output makes both tensors fail. Neither failure ends the check, as the type message
  // after the first one shows.
  RunCases(ConvertBetweenInt8AndUint8LayerV31Checker(),
           {
               {"int8 to int8", convert(T("in", kNhwc), T("out", kNhwc)), {}},
               // The unit converts int8 bytes into int8 bytes: a uint8 side is held as int8 bytes.
               {"uint8 to int8",
                convert(T("in", kNhwc, Tensor::UINT8), T("out", kNhwc)),
                {"input (in) ElementType CHECK failed: uint8 == int8 (the conversion takes and writes int8 tensors, "
                 "the bytes of its unsigned side read as uint8)"}},
               {"int8 to uint8",
                convert(T("in", kNhwc), T("out", kNhwc, Tensor::UINT8)),
                {"output (out) ElementType CHECK failed: uint8 == int8 (the conversion takes and writes int8 tensors, "
                 "the bytes of its unsigned side read as uint8)"}},
               {"a one-dimensional input",
                convert(T("in", {16}), T("out", {16})),
                {"Feature (in) dim expect range: [2, 5], but the value is 1"}},
               {"an int16 input",
                convert(T("in", {1, 8}, Tensor::INT16), T("out", {1, 8}, Tensor::UINT8)),
                {"in data type error! expected type: [int8 uint8 ], but you provided type : int16",
                 "output (out) ElementType CHECK failed: uint8 == int8 (the conversion takes and writes int8 tensors, "
                 "the bytes of its unsigned side read as uint8)"}},
               {"the maximum shape follows the output's rank",
                convert(T("in", {1, 1, 8, 8, 16}), T("out", {1, 8, 8, 16}, Tensor::UINT8)),
                {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor "
                 "shape is 5, and the maxshape_nhwc shape is 4",
                 "output (out) ElementType CHECK failed: uint8 == int8 (the conversion takes and writes int8 tensors, "
                 "the bytes of its unsigned side read as uint8)"}},
               {"a rank-0 output",
                convert(T("in", {1, 8}), T("out", {})),
                {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor "
                 "shape is 2, and the maxshape_nhwc shape is 0",
                 "L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor "
                 "shape is 0, and the maxshape_nhwc shape is 0"}},
               {"null output", convert(T("in", kNhwc), nullptr), {"Tensor output 0 cannot be null"}},
           });
}

// Here the limits follow the rank of the input, the opposite of the int8/uint8 conversion: an
// input of rank 2 gives a maximum shape of 2 entries, which an output of rank 3 fails.
TEST(StepwiseFitV31CheckerTest, Cases) {
  const auto fit = [](TensorPtr in, TensorPtr out) {
    return Make<qxir::StepwiseFit>({std::move(in)}, {std::move(out)});
  };
  // A lone dimension is measured as axis 0, whose limit is 4096 and not the 65536 seen for axes 1
  // and 3 elsewhere. In the 1 GiB case each axis is within its limit, 65536 included, and only the
  // total of 65536 * 65536 = 4294967296 bytes fails. That product is 2^32 and would wrap to 0 in
  // 32 bits.
  RunCases(StepwiseFitV31Checker(),
           {
               {"int8",
                fit(T("in", {70000}), T("out", {1})),
                {"L layer, feature size in axis 0 should in range [1, 4096]. But given size 70000"}},
               {"an int16 input",
                fit(T("in", kNhwc, Tensor::INT16), T("out", kNhwc)),
                {"in data type error! expected type: [int8 ], but you provided type : int16"}},
               {"an output of higher rank",
                fit(T("in", {1, 8}), T("out", {1, 8, 1})),
                {"L layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor "
                 "shape is 3, and the maxshape_nhwc shape is 2"}},
               {"more than 1 GiB",
                fit(T("in", {1, 65536, 65536, 1}), T("out", kNhwc)),
                {"L layer, feature size (4294967296) should less than max size(1073741824). "}},
               {"no output",
                Make<qxir::StepwiseFit>({T("in", kNhwc)}, {}),
                {"L layer, number of input should be: 1, number of output should be: 1. But the number of input is: "
                 "1, and the number of output is: 0"}},
           });
}

// The cases above pin exact texts; this test leaves the outcome of a layer open. Its 4000 rounds
// give each of the eight checkers 500 layers.
TEST(V31ActivationCheckersPropertyTest, RandomLayersRecordOrPass) {
  // The fixed seed repeats the same sequence of draws, so a failing round can be found again. All
  // rounds share this one generator: adding or removing a draw changes the layers after it.
  RandomLayers random(20240531);
  const SPReluV31Checker sprelu;
  const ScaleReluV31Checker scale_relu;
  const SSumLayerV31Checker ssum;
  const StepwiseFitV31Checker stepwise;
  const RescaleV31Checker rescale;
  const ClampLayerV31Checker clamp;
  const ConvertBetweenInt8AndUint8LayerV31Checker convert;
  const SLinearV31Checker slinear;
  int passed = 0, recorded = 0;
  for (int round = 0; round < 4000; ++round) {
    std::shared_ptr<qxir::Layer> layer;
    const V31Checker* checker = nullptr;
    random.NewLayer();
    switch (round % 8) {
      case 0:
        layer = Make<qxir::SPRelu>(random.Tensors(1 + random.Below(2)), random.Tensors(1), [&](qxir::SPRelu& l) {
          l.positive_scale = random.List<int32_t>();
          l.positive_right_shift = random.List<int8_t>();
          l.accu_right_shift = random.List<int8_t>();
          l.negative_scale = random.List<int32_t>();
          l.negative_right_shift = random.List<int8_t>();
        });
        checker = &sprelu;
        break;
      case 1:
        layer = Make<qxir::ScaleRelu>(random.Tensors(1), random.Tensors(1), [&](qxir::ScaleRelu& l) {
          l.scales = random.List<int32_t>();
          l.shifts = random.List<int8_t>();
        });
        checker = &scale_relu;
        break;
      case 2:
        layer = Make<qxir::SSumLayer>(random.Tensors(1), random.Tensors(1), [&](qxir::SSumLayer& l) {
          // Half the draws stay below 12, which reaches the axes of a tensor of up to 10
          // dimensions and a few past them; the other half take a value without that bound.
          l.dim = random.Chance(50) ? static_cast<int32_t>(random.Below(12)) : random.Value();
          l.output_scale = random.List<int32_t>();
          l.accu_right_shift = random.List<int8_t>();
          l.output_right_shift = random.List<int8_t>();
        });
        checker = &ssum;
        break;
      case 3:
        layer = Make<qxir::StepwiseFit>(random.Tensors(1), random.Tensors(1));
        checker = &stepwise;
        break;
      case 4:
        layer = Make<qxir::Rescale>(random.Tensors(1), random.Tensors(1), [&](qxir::Rescale& l) {
          l.output_scale = random.List<int32_t>();
          l.output_right_shift = random.List<int8_t>();
        });
        checker = &rescale;
        break;
      case 5:
        // Three inputs, since with fewer the min and the max are not tested.
        layer = Make<qxir::ClampLayer>(random.Tensors(3), random.Tensors(1));
        checker = &clamp;
        break;
      case 6:
        layer = Make<qxir::ConvertBetweenInt8AndUint8Layer>(random.Tensors(1), random.Tensors(1));
        checker = &convert;
        break;
      default:
        // Four inputs are the only number that gets past SLinear's count test.
        layer = Make<qxir::SLinear>(random.Tensors(4), random.Tensors(1), [&](qxir::SLinear& l) {
          l.accu_right_shift_ = random.List<int8_t>();
          l.output_right_shift_ = random.List<int8_t>();
        });
        checker = &slinear;
        break;
    }
    // A new manager each round keeps the messages of one layer from counting for the next, which
    // the empty test below depends on. The two random flags vary the march and the
    // quantisation-parameter checks independently.
    V31CheckerManager manager({}, {}, random.Chance(50), random.Chance(50));
    checker->Check(*layer, manager);
    ExpectOnlyMessages(manager);
    // The conditional yields the chosen counter itself, not a copy, so the increment reaches it. A
    // layer counts as passed when no message at all was recorded.
    ++(manager.layer_messages.empty() ? passed : recorded);
  }
  // The random layers reach both outcomes.
  EXPECT_GT(passed, 100);
  // Without a minimum for both counts the test would still succeed if the generator built only
  // layers that fail, or only layers that pass. The counts add up to 4000, so 100 is a loose floor
  // for each.
  EXPECT_GT(recorded, 100);
}

}  // namespace
}  // namespace qxdk::checker
