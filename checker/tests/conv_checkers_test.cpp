// The convolution checkers: the second-generation convolution and deconvolution restrictions
// with their quantisation and sum-in checks, the two dispatchers, the 3-D convolution checker and
// the march-independent convolution and deconvolution checkers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "checker/conv_restrictions.h"
#include "checker/qxir_checkers.h"
#include "checker/v31_checkers.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Layer;
using qxir::SpatialPair;
using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Messages = std::vector<std::string>;

// Most tensors here need only a name and a shape. The defaults give them int8 elements and a
// one-value shift list {4}, a size the shift checks accept for any channel count.
TensorPtr MakeTensor(const std::string& name, std::vector<uint32_t> shape, Tensor::element_type_t type = Tensor::INT8,
                     std::vector<int32_t> shift = {4}) {
  auto tensor = std::make_shared<Tensor>(name, std::move(shape), type);
  tensor->shift = std::move(shift);
  return tensor;
}

// Stores the values as raw bytes in host byte order and leaves shape alone, so a test may give a
// bias of shape {32} only four values.
void SetInt32Data(Tensor& tensor, const std::vector<int32_t>& values) {
  // The resize comes first because memcpy writes straight into the buffer and does not grow it.
  tensor.data.resize(values.size() * sizeof(int32_t));
  std::memcpy(tensor.data.data(), values.data(), tensor.data.size());
}

// A 2-D convolution-like layer of any of the four kinds, with its tensors and attributes.
struct ConvSetup {
  // Decides both the layer class that Build creates and the name the layer gets, so changing it
  // alone turns one valid setup into its sibling kind.
  Layer::layer_type_t kind = Layer::Convolution;
  // A pointer left null becomes a null slot in the layer, not a shorter list. Conv() leaves sumin
  // null, so a plain layer still has four inputs.
  TensorPtr feature, weight, bias, sumin, output;
  // Padding 1 goes with the 3x3 kernel of Conv(): at stride 1 it keeps 8x8 at 8x8, since 8 + 2 - 3
  // + 1 = 8.
  SpatialPair stride{1, 1}, padding{1, 1}, output_padding{0, 0}, dilation{1, 1};
  // These lists and the scales below reach the layer for SConvolution and SDeconvolution only; for
  // the two plain kinds Build ignores them.
  qxir::ShiftVector bias_left_shift, accu_right_shift, output_right_shift, sumin_left_shift;
  qxir::ScaleVector output_scale, sumin_scale;

  // The name ends up in layer->name, the key under which V31Messages and QxirMessages look up what
  // a checker recorded.
  std::string Name() const { return kind == Layer::Convolution || kind == Layer::SConvolution ? "conv" : "deconv"; }

  // Attributes are copied into the layer but tensors are shared with it, so a later change to a
  // tensor of the setup also changes a layer already built.
  std::shared_ptr<Layer> Build() const {
    // The order is fixed: the messages call feature input 0 and weight input 1, and the tests
    // reach bias and sumin as slots 2 and 3.
    const std::vector<TensorPtr> inputs = {feature, weight, bias, sumin};
    const std::vector<TensorPtr> outputs = {output};
    // A generic lambda that returns the same concrete pointer type it was given, so the caller can
    // go on to set members of the derived class such as output_padding.
    const auto fill = [&](auto layer) {
      layer->name = Name();
      layer->input_tensors = inputs;
      layer->output_tensors = outputs;
      layer->stride = stride;
      layer->padding = padding;
      layer->dilation = dilation;
      return layer;
    };
    // Instantiated only for the two S classes that are passed to it, so the plain classes need not
    // have these list members.
    const auto fill_lists = [&](auto layer) {
      layer->bias_left_shift = bias_left_shift;
      layer->output_scale = output_scale;
      layer->accu_right_shift = accu_right_shift;
      layer->output_right_shift = output_right_shift;
      layer->sumin_left_shift = sumin_left_shift;
      layer->sumin_scale = sumin_scale;
      return layer;
    };
    switch (kind) {
      case Layer::Convolution:
        return fill(std::make_shared<qxir::ConvolutionLayer>());
      case Layer::SConvolution:
        return fill_lists(fill(std::make_shared<qxir::SConvolutionLayer>()));
      case Layer::Deconvolution: {
        auto layer = fill(std::make_shared<qxir::DeconvolutionLayer>());
        layer->output_padding = output_padding;
        return layer;
      }
      // Serves SDeconvolution, but any other kind put in the setup would also be built as an
      // SDeconvolutionLayer.
      default: {
        auto layer = fill_lists(fill(std::make_shared<qxir::SDeconvolutionLayer>()));
        layer->output_padding = output_padding;
        return layer;
      }
    }
  }
};

// A convolution that passes: 3x3 kernel over 16 channels, 32 kernels.
ConvSetup Conv(Layer::layer_type_t kind = Layer::Convolution) {
  // The numbers satisfy every rule at once: 16 feature channels over kc 16 make one group, the
  // kernel product is 3 x 3 x 16 = 144, and the 32 kernels match the 32 output channels. Cases
  // depend on this, since each breaks one thing and lists all the messages it expects.
  ConvSetup setup;
  setup.kind = kind;
  setup.feature = MakeTensor("feature", {1, 8, 8, 16});
  setup.weight = MakeTensor("weight", {32, 3, 3, 16});
  // An int32 bias is accepted by the shift-based kinds as long as its values fit int8, and it is
  // the only bias type the S kinds take, so one bias serves both.
  setup.bias = MakeTensor("bias", {32}, Tensor::INT32, {8});
  SetInt32Data(*setup.bias, std::vector<int32_t>(32, -5));
  setup.output = MakeTensor("output", {1, 8, 8, 32});
  return setup;
}

// A deconvolution that passes: 4x4 kernel, stride 2, padding 1, 16 in and 32 out channels.
ConvSetup Deconv(Layer::layer_type_t kind = Layer::Deconvolution) {
  // Feature, bias and padding (1, 1) are taken over from Conv(), so a change there also moves the
  // base of the deconvolution tests.
  ConvSetup setup = Conv(kind);
  // Here the last axis counts output channels per group: the group number is out_c / kc = 32 / 32
  // = 1. The output side is (8 - 1) x 2 - 2 x 1 + 4 = 16.
  setup.weight = MakeTensor("weight", {16, 4, 4, 32});
  setup.output = MakeTensor("output", {1, 16, 16, 32});
  setup.stride = {2, 2};
  return setup;
}

// The two settings a check runs under. is_v3e lowers the kernel size limit from 65535 to 32767;
// check_quanti_param turns on the value ranges of shifts and scales, while list sizes are checked
// either way.
struct March {
  bool is_v3e;
  bool check_quanti_param;
};
// There is no constant for V3E with the switch off; the cases with the switch off run on V31.
constexpr March kV31{false, true}, kV3E{true, true}, kV31Off{false, false};

// Runs the checker that fits the layer's kind on a new manager and returns the messages in the
// order they were recorded. Every kind not named here goes to the deconvolution dispatcher, which
// ends the process on a kind it does not know.
Messages V31Messages(const Layer& layer, March march) {
  // The manager takes the quantisation switch before is_v3e, the reverse of the field order in
  // March. Both are bool, so the compiler would accept them swapped.
  V31CheckerManager manager({}, {}, march.check_quanti_param, march.is_v3e);
  const Layer::layer_type_t kind = layer.GetLayerType();
  if (kind == Layer::Conv3D) {
    Conv3DChecker().Check(layer, manager);
  } else if (kind == Layer::Convolution || kind == Layer::SConvolution) {
    ConvV31Checker().Check(layer, manager);
  } else {
    DeconvV31Checker().Check(layer, manager);
  }
  // A checker may record under one layer name at most. Without this line, messages filed under a
  // second name would go unnoticed, because only layer.name is looked up below.
  EXPECT_LE(manager.layer_messages.size(), 1u);
  // No entry for the layer means it passed, which is turned into an empty list so that cases can
  // write {} for success.
  return manager.layer_messages.count(layer.name) ? manager.layer_messages.at(layer.name) : Messages{};
}

// One edit to a base setup with the full list of messages it must give. The comparison is exact in
// text, number and order, so a case also proves that no other rule fired.
struct ConvCase {
  const char* name;
  std::function<void(ConvSetup&)> change;
  March march;
  Messages want;
};

// Runs each case on its own copy of the base, so the order of the cases does not matter and base
// stays as it was.
void RunCases(const ConvSetup& base, const std::vector<ConvCase>& cases) {
  for (const ConvCase& c : cases) {
    ConvSetup setup = base;
    // Tensors are shared between copies: each case changes fresh ones.
    for (TensorPtr* t : {&setup.feature, &setup.weight, &setup.bias, &setup.sumin, &setup.output}) {
      // Copying ConvSetup copies only the pointers; without the clone, an edit such as shift =
      // {30, 2} would stay in the base and leak into every later case. Null slots stay null.
      if (*t != nullptr) *t = std::make_shared<Tensor>(**t);
    }
    // Must run after the cloning, so that it edits the copies, and before Build, which takes the
    // attributes by value.
    c.change(setup);
    EXPECT_EQ(V31Messages(*setup.Build(), c.march), c.want) << c.name;
  }
}

// For cases that test the base itself or only a different March.
const auto kNoChange = [](ConvSetup&) {};

// Covers the rules on element types, kernel size, groups and the ranges of stride, padding and
// dilation. Many cases come in pairs that differ in one number or one march, to pin down both
// sides of a limit.
TEST(ConvolutionRestrictionsTest, TensorsKernelAndGroups) {
  RunCases(Conv(),
           {
               {"a plain convolution passes", kNoChange, kV31, {}},
               {"dilation (1, 2) takes an int8 feature only",
                [](ConvSetup& s) {
                  // The int16 type is refused because of the dilation alone: a later case passes
                  // an int16 feature at dilation (1, 1).
                  s.dilation = {1, 2};
                  s.feature->element_type = Tensor::INT16;
                },
                kV31,
                {"feature data type error! expected type: [int8 ], but you provided type : int16"}},
               {"dilation (1, 2) takes an int8 output only and stops there",
                [](ConvSetup& s) {
                  s.dilation = {1, 2};
                  s.output->element_type = Tensor::F32;
                  // A zero stride would draw a range message if the check went on, so its absence
                  // from the expected list proves that the rejected output type ended the check.
                  s.stride = {0, 0};
                },
                kV31,
                {"output data type error! expected type: [int8 ], but you provided type : f32"}},
               {"dilation (1, 2) needs stride (1, 1)",
                [](ConvSetup& s) {
                  s.dilation = {1, 2};
                  // Both values lie within 1 to 256, so only the rule tied to the dilation can
                  // object.
                  s.stride = {2, 1};
                },
                kV31,
                {"Stride expect data set: [[1, 1]]"}},
               {"without dilation an int16 feature and an f32 output pass",
                [](ConvSetup& s) {
                  // The int16 feature also escapes the 16-bit rule here: 4 + 4 - 4 is a right
                  // shift of only 4, but a 3x3x16 kernel counts as small.
                  s.feature->element_type = Tensor::INT16;
                  s.output->element_type = Tensor::F32;
                },
                kV31,
                {}},
               {"3x3x4096 kernel on V3E",
                [](ConvSetup& s) {
                  // 3 x 3 x 4096 = 36864 lies between the V3E limit of 32767 and the V31 limit of
                  // 65535. The feature has only 16 channels against a kc of 4096, and that draws
                  // no group message.
                  s.weight->shape = {32, 3, 3, 4096};
                },
                kV3E,
                {"Kernel size (kh*kw*kc) expect range: [1, 32767], but the value is 36864"}},
               {"3x3x4096 kernel on V31",
                [](ConvSetup& s) {
                  // The same 36864 is within the V31 limit, so is_v3e alone makes the difference.
                  s.weight->shape = {32, 3, 3, 4096};
                },
                kV31,
                {}},
               {"a kernel product beyond 32 bits prints its true value",
                [](ConvSetup& s) {
                  // 65536 x 65536 x 16 is 2 to the power 36, which wraps to 0 in 32 bits. The
                  // message must show the full product, so it has to be computed in a wider type.
                  s.weight->shape = {32, 65536, 65536, 16};
                },
                kV31,
                {"Kernel size (kh*kw*kc) expect range: [1, 65535], but the value is 68719476736"}},
               {"C_in 64, kc 16, K 6",
                [](ConvSetup& s) {
                  // 64 / 16 gives 4 groups and 6 kernels leave a remainder of 2. The line break
                  // inside the expected text is part of the message.
                  s.feature->shape = {1, 8, 8, 64};
                  s.weight->shape = {6, 3, 3, 16};
                  s.output->shape = {1, 8, 8, 6};
                },
                kV31,
                {"Expected requirement: number of kernels is multiple of number of groups,\nbut provided group number "
                 "equals feature_channel/kernel_channel=64/16=4 and provided number of kernels is 6"}},
               {"C_in 60, kc 16",
                [](ConvSetup& s) {
                  // 60 leaves a remainder of 12 over 16. Integer division would still give 3
                  // groups, which do not divide 32 kernels, yet only the channel message is
                  // expected.
                  s.feature->shape = {1, 8, 8, 60};
                  s.weight->shape = {32, 3, 3, 16};
                },
                kV31,
                {"Expected requirement: number of feature channels is multiple of number of kernel channels, but "
                 "provided feature channel number is 60 and provided kernel channel number is 16"}},
               {"g 32 with cin 1 and cout 1 merges to F = 8",
                [](ConvSetup& s) {
                  // A depthwise shape: 32 / 1 gives 32 groups with one input and one output
                  // channel each. The merged kernel of 3 x 3 x 8 = 72 is far below both limits.
                  s.feature->shape = {1, 8, 8, 32};
                  s.weight->shape = {32, 3, 3, 1};
                },
                kV3E,
                {}},
               {"merged input channels beyond 8192",
                [](ConvSetup& s) {
                  // The two groups of 4098 input channels merge to 8196, just over 8192, and 8196
                  // x 3 x 3 = 73764 is over 65535. The unmerged kernel, 3 x 3 x 4098 = 36882,
                  // passes its own test, so both messages come from the merge.
                  s.feature->shape = {1, 8, 8, 8196};
                  s.weight->shape = {2, 3, 3, 4098};
                  s.output->shape = {1, 8, 8, 2};
                },
                kV31,
                {"For group conv, final_input_c_per_group should in the range of [1,8192],but you provided: 8196.",
                 "For group conv, final_input_c_per_group*kernel_shape[1]*kernel_shape[2] should in the range of "
                 "[1,65535],but you provided: 73764(8196x3x3)."}},
               {"merged kernel over 32767 on V3E still names 65535",
                [](ConvSetup& s) {
                  // Merging gives 2 x 4096 = 8192 channels, which is still allowed, and 8192 x 2 x
                  // 2 = 32768, one more than V3E takes. The unmerged 16384 passes. The text of the
                  // message does not change with the march.
                  s.feature->shape = {1, 8, 8, 8192};
                  s.weight->shape = {2, 2, 2, 4096};
                  s.output->shape = {1, 8, 8, 2};
                },
                kV3E,
                {"For group conv, final_input_c_per_group*kernel_shape[1]*kernel_shape[2] should in the range of "
                 "[1,65535],but you provided: 32768(8192x2x2)."}},
               {"the same kernel on V31",
                [](ConvSetup& s) {
                  // On V31 the merged 32768 is below 65535, so nothing is recorded.
                  s.feature->shape = {1, 8, 8, 8192};
                  s.weight->shape = {2, 2, 2, 4096};
                  s.output->shape = {1, 8, 8, 2};
                },
                kV31,
                {}},
               {"kc 0 skips the group checks",
                [](ConvSetup& s) {
                  // The group number is feature channels divided by kc, so a kc of 0 must be kept
                  // away from that division. The zero is still reported through the kernel size,
                  // whose range starts at 1.
                  s.weight->shape = {32, 3, 3, 0};
                },
                kV31,
                {"Kernel size (kh*kw*kc) expect range: [1, 65535], but the value is 0"}},
               {"fewer output channels than groups skips the merge",
                [](ConvSetup& s) {
                  // 64 groups over 2 output channels leave 2 / 64 = 0 per group in integer
                  // division. The 64 kernels against 2 output channels draw no message either.
                  s.feature->shape = {1, 8, 8, 64};
                  s.weight->shape = {64, 3, 3, 1};
                  s.output->shape = {1, 8, 8, 2};
                },
                kV31,
                {}},
               {"stride, pad and dilation ranges",
                [](ConvSetup& s) {
                  // Four rules fail and all four are reported, so none of these range checks stops
                  // the others. The message asking for stride (1, 1) comes from the dilation not
                  // being (1, 1), even though 19 is itself out of range.
                  s.stride = {0, 300};
                  s.padding = {-1, 0};
                  s.dilation = {1, 19};
                },
                kV31,
                {"Stride expect data shape range: [[1, 256],[1, 256]], but the data shape is [0, 300]",
                 "Stride expect data set: [[1, 1]]",
                 "Pad expect data shape range: [[0, 256],[0, 256]], but the data shape is [-1, 0]",
                 "Dilation expect data shape range: [[1, 18],[1, 18]], but the data shape is [1, 19]"}},
               {"an int16 weight",
                [](ConvSetup& s) { s.weight->element_type = Tensor::INT16; },
                kV31,
                {"weight (weight) ElementType CHECK failed: int16 == int8"}},
           });
}

// Covers the conditions that end a check early. Several cases add a second fault that would give
// its own message, to show how far the check got.
TEST(ConvolutionRestrictionsTest, CountsNullsAndRanksStop) {
  ConvSetup three = Conv();
  auto layer = three.Build();
  // Removes the null sumin slot. What is counted is the slots and not the tensors in them, so a
  // layer without a sumin must still carry a null fourth input.
  layer->input_tensors.pop_back();
  EXPECT_EQ(V31Messages(*layer, kV31),
            Messages{"conv layer, number of input should be: 4, number of output should be: 1. But the number of "
                     "input is: 3, and the number of output is: 1"});
  RunCases(Conv(),
           {
               {"no output", [](ConvSetup& s) { s.output = nullptr; }, kV31, {"Tensor output 0 cannot be null"}},
               {"no feature and no weight, after the output check",
                [](ConvSetup& s) {
                  s.feature = nullptr;
                  s.weight = nullptr;
                  // The zero-sized channel axis is expected first in the list, which fixes the
                  // order: the output is checked before the inputs are tested for null.
                  s.output->shape = {1, 8, 8, 0};
                },
                kV31,
                {"conv layer, feature size in axis 3 should in range [1, 65536]. But given size 0",
                 "Tensor input 0 cannot be null", "Tensor input 1 cannot be null"}},
               {"a 3-dimensional weight stops the check",
                [](ConvSetup& s) {
                  s.weight->shape = {32, 3, 3};
                  // The zero stride would be reported if the check went past the rank message.
                  s.stride = {0, 0};
                },
                kV31,
                {"conv layer, the shape of the kernel and feature should be 4-dimensional, but the kernel "
                 "has shape 3, and feature has shape 4"}},
               {"a rejected output stops after the rank message",
                [](ConvSetup& s) {
                  // A bad output shape does not end the check by itself: the ranks of feature and
                  // weight are still tested, and the check ends after that.
                  s.output->shape = {1, 8, 8, 32, 1};
                  s.feature->shape = {1, 8, 8};
                },
                kV31,
                {"conv layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the "
                 "tensor shape is 5, and the maxshape_nhwc shape is 4",
                 "conv layer, the shape of the kernel and feature should be 4-dimensional, but the kernel "
                 "has shape 4, and feature has shape 3"}},
               {"a rank-0 feature draws the rank message",
                [](ConvSetup& s) { s.feature->shape = {}; },
                kV31,
                {"conv layer, the shape of the kernel and feature should be 4-dimensional, but the kernel "
                 "has shape 4, and feature has shape 0"}},
           });
}

// Covers the shift-based kind, where shifts are read from the tensors themselves. A list must hold
// one value or one per channel, and an empty list is refused.
TEST(ConvolutionRestrictionsTest, ShiftQuantisation) {
  RunCases(Conv(),
           {
               {"an int32 bias holding 200",
                [](ConvSetup& s) {
                  // Only the first value outside the int8 range is named, so 300 and -129 stay
                  // unmentioned. The case runs with the switch off, which shows that bias data is
                  // checked regardless of it.
                  SetInt32Data(*s.bias, {0, 200, 300, -129});
                },
                kV31Off,
                {"bias (bias) data overflow, data[1] = 200 Not in the range of -128 and 127"}},
               {"an int32 bias of a partial element reads whole elements only",
                [](ConvSetup& s) {
                  // Five bytes hold one whole int32, the value 1 on a little-endian machine.
                  // Counting elements as bytes / 4 leaves the last byte unread; rounding up would
                  // read past the buffer.
                  s.bias->data = {1, 0, 0, 0, 127};
                },
                kV31,
                {}},
               {"an int8 bias", [](ConvSetup& s) { s.bias->element_type = Tensor::INT8; }, kV31, {}},
               {"an int16 bias",
                [](ConvSetup& s) { s.bias->element_type = Tensor::INT16; },
                kV31,
                {"bias (bias) ElementType CHECK failed: int16 == int8"}},
               {"bias shift size and value, switch on",
                [](ConvSetup& s) {
                  // Size and value are tested apart: two entries are neither 1 nor 32, and 30 is
                  // above 24. The second entry, 2, is within range.
                  s.bias->shift = {30, 2};
                },
                kV31,
                {"bias_shift size CHECK failed: 2 not in the range of { 1   32   }",
                 "bias_shift CHECK failed: bias_shift[0] = 30, not in the range of 0 and 24"}},
               {"bias shift size and value, switch off",
                [](ConvSetup& s) {
                  // With the switch off the value 30 is accepted while the wrong size is still
                  // reported.
                  s.bias->shift = {30, 2};
                },
                kV31Off,
                {"bias_shift size CHECK failed: 2 not in the range of { 1   32   }"}},
               {"one shift value serves any channel count, a per-channel list passes",
                [](ConvSetup& s) { s.output->shift = std::vector<int32_t>(32, 3); },
                kV31,
                {}},
               {"feature shifts not all the same",
                [](ConvSetup& s) {
                  // Sixteen entries are a valid size for 16 feature channels, so only the rule
                  // that all feature shifts are equal can fail. The message names the first entry
                  // that differs from entry 0. Weight and output lists may vary by channel.
                  s.feature->shift = std::vector<int32_t>(16, 3);
                  s.feature->shift[2] = 4;
                },
                kV31,
                {"fin_shift value(feature) CHECK failed(Not all the same): fin_shift[0] = 3but fin_shift[2] = 4"}},
               {"shift ranges, sizes and the shift condition",
                [](ConvSetup& s) {
                  // The condition uses the first entry of each list: 2 + 1 = 3 is less than 4. It
                  // is evaluated even though the weight and output lists already have a wrong
                  // size.
                  s.feature->shift = {2};
                  s.weight->shift = {1, 25};
                  s.output->shift = {4, -1, 0};
                },
                kV31,
                {"weight_shift size CHECK failed: 2 not in the range of { 1   32   }",
                 "weight_shift CHECK failed: weight_shift[1] = 25, not in the range of 0 and 24",
                 "fout_shift size CHECK failed: 3 not in the range of { 1   32   }",
                 "fout_shift CHECK failed: fout_shift[1] = -1, not in the range of 0 and 24",
                 "This condition cannot be met:  fin.shift(2)+weight.shift(1) >= fout.shift(4)"}},
               {"the same with the switch off keeps sizes and the condition",
                [](ConvSetup& s) {
                  // Against the case before, the messages about 25 and -1 disappear; sizes and the
                  // shift condition do not depend on the switch.
                  s.feature->shift = {2};
                  s.weight->shift = {1, 25};
                  s.output->shift = {4, -1, 0};
                },
                kV31Off,
                {"weight_shift size CHECK failed: 2 not in the range of { 1   32   }",
                 "fout_shift size CHECK failed: 3 not in the range of { 1   32   }",
                 "This condition cannot be met:  fin.shift(2)+weight.shift(1) >= fout.shift(4)"}},
               {"an empty shift list has no condition",
                [](ConvSetup& s) { s.feature->shift = {}; },
                kV31,
                {"fin_shift size CHECK failed: 0 not in the range of { 1   16   }"}},
               {"an int16 weight keeps the bias checks but has no tensor-shift checks",
                [](ConvSetup& s) {
                  s.weight->element_type = Tensor::INT16;
                  s.bias->shift = {25};
                  // This list breaks the size, the range and the equality rule. None of them is
                  // reported, so the weight's type has switched off all checks of tensor shifts,
                  // while the bias shift of 25 is still caught.
                  s.feature->shift = {30, 1};
                },
                kV31,
                {"weight (weight) ElementType CHECK failed: int16 == int8",
                 "bias_shift CHECK failed: bias_shift[0] = 25, not in the range of 0 and 24"}},
               {"a rejected feature has no tensor-shift checks",
                [](ConvSetup& s) {
                  // 70000 is over the axis limit of 65536, and 3 x 3 x 70000 = 630000 is over the
                  // kernel limit. The weight gets the same depth so that there is one group and no
                  // group message.
                  s.feature->shape = {1, 8, 8, 70000};
                  s.weight->shape = {32, 3, 3, 70000};
                  // An empty list would give a size message if the shift checks ran.
                  s.feature->shift = {};
                },
                kV31,
                {"conv layer, feature size in axis 3 should in range [1, 65536]. But given size 70000",
                 "Kernel size (kh*kw*kc) expect range: [1, 65535], but the value is 630000"}},
               {"sumin shifts",
                [](ConvSetup& s) {
                  // The sumin has the shape of the output, so only its shift list can fail: three
                  // entries, of which the last exceeds 24.
                  s.sumin = MakeTensor("sumin", {1, 8, 8, 32}, Tensor::INT8, {1, 2, 40});
                },
                kV31,
                {"sumin_shift size CHECK failed: 3 not in the range of { 1   32   }",
                 "sumin_shift CHECK failed: sumin_shift[2] = 40, not in the range of 0 and 24"}},
           });
}

// Covers the scale-based kind, whose shifts and scales are lists on the layer. Unlike the tensor
// shifts, these lists may be empty, hence the 0 among the accepted sizes.
TEST(ConvolutionRestrictionsTest, ScaleQuantisation) {
  ConvSetup base = Conv(Layer::SConvolution);
  // The first case gives the int32 bias the value 1000. The int8 range that ShiftQuantisation
  // enforces on bias data does not apply to this kind.
  RunCases(base, {
                     {"empty lists and an int32 bias out of the shift range pass",
                      [](ConvSetup& s) { SetInt32Data(*s.bias, {1000}); },
                      kV31,
                      {}},
                     {"lists of one value or one per channel pass",
                      [](ConvSetup& s) {
                        // The values are the ends of their ranges, 15, 32767 and -22, so the case
                        // proves that the limits are inclusive; the next table goes one step
                        // beyond them.
                        s.bias_left_shift = qxir::ShiftVector(32, 15);
                        s.output_scale = {32767};
                        s.sumin_left_shift = qxir::ShiftVector(32, -22);
                      },
                      kV31,
                      {}},
                     {"an int8 bias",
                      [](ConvSetup& s) { s.bias->element_type = Tensor::INT8; },
                      kV31,
                      {"bias (bias) ElementType CHECK failed: int8 == int32"}},
                     {"sizes and values of every list, switch on",
                      [](ConvSetup& s) {
                        // Each bad value is one past its limit, and the three zeros fail by size
                        // alone. The messages follow a fixed order of lists. sumin is null here,
                        // yet the two sumin lists are checked all the same.
                        s.bias_left_shift = {16, 0};
                        s.output_scale = {-1};
                        s.accu_right_shift = {18};
                        s.output_right_shift = {0, 0, 0};
                        s.sumin_left_shift = {-23};
                        s.sumin_scale = {32768};
                      },
                      kV31,
                      {"bias_left_shift size CHECK failed: 2 not in the range of { 0   1   32   }",
                       "bias_left_shift CHECK failed: bias_left_shift[0] = 16, not in the range of 0 and 15",
                       "output_scale CHECK failed: output_scale[0] = -1, not in the range of 0 and 32767",
                       "accu_right_shift CHECK failed: accu_right_shift[0] = 18, not in the range of 0 and 17",
                       "output_right_shift size CHECK failed: 3 not in the range of { 0   1   32   }",
                       "sumin_left_shift CHECK failed: sumin_left_shift[0] = -23, not in the range of -22 and 13",
                       "sumin_scale CHECK failed: sumin_scale[0] = 32768, not in the range of 0 and 32767"}},
                     {"the same with the switch off keeps the sizes",
                      [](ConvSetup& s) {
                        // With the switch off, the five values out of range pass and only the two
                        // wrong sizes are left.
                        s.bias_left_shift = {16, 0};
                        s.output_scale = {-1};
                        s.accu_right_shift = {18};
                        s.output_right_shift = {0, 0, 0};
                        s.sumin_left_shift = {-23};
                        s.sumin_scale = {32768};
                      },
                      kV31Off,
                      {"bias_left_shift size CHECK failed: 2 not in the range of { 0   1   32   }",
                       "output_right_shift size CHECK failed: 3 not in the range of { 0   1   32   }"}},
                     {"bias_left_shift counts kernels, the others output channels",
                      [](ConvSetup& s) {
                        s.weight->shape = {32, 3, 3, 16};
                        // Makes the 32 kernels and the output channels differ, so that the case
                        // can tell which count each list is measured against.
                        s.output->shape = {1, 8, 8, 64};
                        // Each list is given the size that would be right for the other: 64 fails
                        // against 32 kernels, and 32 fails against 64 output channels.
                        s.bias_left_shift = qxir::ShiftVector(64, 0);
                        s.output_scale = qxir::ScaleVector(32, 0);
                      },
                      kV31,
                      {"bias_left_shift size CHECK failed: 64 not in the range of { 0   1   32   }",
                       "output_scale size CHECK failed: 32 not in the range of { 0   1   64   }"}},
                 });
}

// Covers the sumin of a convolution, which must match the output in shape except that a batch of 1
// may be spread over a larger output batch.
TEST(ConvolutionRestrictionsTest, Sumin) {
  RunCases(Conv(),
           {
               {"batch 1 against batch 4 passes",
                [](ConvSetup& s) {
                  s.sumin = MakeTensor("sumin", {1, 8, 8, 32});
                  // Only the output gets batch 4 while the feature keeps batch 1; this check does
                  // not compare the two.
                  s.output->shape = {4, 8, 8, 32};
                },
                kV31,
                {}},
               {"batch 2 against batch 4",
                [](ConvSetup& s) {
                  // 2 divides 4, but only a batch equal to the output's or a batch of 1 is
                  // accepted.
                  s.sumin = MakeTensor("sumin", {2, 8, 8, 32});
                  s.output->shape = {4, 8, 8, 32};
                },
                kV31,
                {"conv sumin shape is inconsistent with output:   sumin_shape[2,8,8,32]  output_shape[4,8,8,32]"}},
               {"an int16 sumin",
                [](ConvSetup& s) {
                  s.sumin = MakeTensor("sumin", {1, 8, 8, 32}, Tensor::INT16);
                },
                kV31,
                {"Sumin (sumin) ElementType CHECK failed: int16 not in the range of { int4   int8   int32   }"}},
               {"a 3-dimensional sumin gets the rank message once",
                [](ConvSetup& s) {
                  // The int16 type would be refused too, so a single message shows that a wrong
                  // rank ends the sumin check before the type test.
                  s.sumin = MakeTensor("sumin", {8, 8, 32}, Tensor::INT16);
                },
                kV31,
                {"conv layer only support 4-dimensional sumin, but the shape is  3"}},
           });
}

// An int16 feature brings further rules: no even stride for depthwise layers, no sumin, and either
// a small kernel or a right shift of at least 8. The last rule is tested with both kinds of
// quantisation.
TEST(ConvolutionRestrictionsTest, Int16FeatureRules) {
  ConvSetup depthwise = Conv();
  depthwise.feature = MakeTensor("feature", {1, 8, 8, 32}, Tensor::INT16);
  // 32 channels over kc 1 give 32 groups, which makes the layer depthwise. The kernel of 3 x 3 x 1
  // is small, so the right-shift rule stays quiet.
  depthwise.weight = MakeTensor("weight", {32, 3, 3, 1});
  RunCases(depthwise, {
                          {"depthwise, stride (2, 2)",
                           [](ConvSetup& s) {
                             s.stride = {2, 2};
                           },
                           kV31,
                           {"16bit DWS conv of v31 does not support even stride (2x2)"}},
                          {"depthwise, stride (1, 3)",
                           [](ConvSetup& s) {
                             // Odd strides pass even when they differ between the axes.
                             s.stride = {1, 3};
                           },
                           kV31,
                           {}},
                          {"a sumin",
                           [](ConvSetup& s) {
                             // The sumin is valid in shape, type and shift, so the message can
                             // only come from the int16 feature.
                             s.sumin = MakeTensor("sumin", {1, 8, 8, 32}, Tensor::INT8, {4});
                           },
                           kV31,
                           {"16bit-feature conv not support sumin"}},
                      });
  // A base built to break the kernel-or-shift rule: 3 x 3 x 32 = 288 is not small, and the right
  // shift is 4 + 4 - 1 = 7, one short of 8.
  ConvSetup large = Conv();
  large.feature = MakeTensor("feature", {1, 8, 8, 32}, Tensor::INT16, {4});
  large.weight = MakeTensor("weight", {32, 3, 3, 32}, Tensor::INT8, {4});
  large.output->shift = {1};
  const std::string kSmallShift = "16bit conv of v31 is neither small kernel (3x3x32) or large right shift (error 1)";
  // The rule depends on check_quanti_param, since the same layer passes with the switch off.
  // Raising the weight shift to 5 gives 8 and passes as well.
  RunCases(large, {
                      {"3x3x32 with 4 + 4 - 1 = 7", kNoChange, kV31, {kSmallShift}},
                      {"the switch off", kNoChange, kV31Off, {}},
                      {"4 + 5 - 1 = 8 passes", [](ConvSetup& s) { s.weight->shift = {5}; }, kV31, {}},
                      {"a 3x3x28 kernel is small",
                       [](ConvSetup& s) {
                         // 3 x 3 x 28 = 252 still counts as small while 288 does not. The only
                         // message left is that 32 is no multiple of 28.
                         s.weight->shape = {32, 3, 3, 28};
                       },
                       kV31,
                       {"Expected requirement: number of feature channels is multiple of number of kernel channels, "
                        "but provided feature channel number is 32 and provided kernel channel number is 28"}},
                      {"one channel of the per-channel list fails",
                       [](ConvSetup& s) {
                         // Channels 0 to 30 get 4 + 4 - 0 = 8 and pass; the last gets 7. A
                         // one-value list applies to every channel, and a single channel below 8
                         // fails the layer.
                         s.output->shift = std::vector<int32_t>(32, 0);
                         s.output->shift[31] = 1;
                       },
                       kV31,
                       {kSmallShift}},
                      {"a short list leaves the channels it lacks untested",
                       [](ConvSetup& s) {
                         // Channels 0 to 2 get 4 + 8 - 1 = 11 and pass. The others have no weight
                         // shift and are passed over instead of read beyond the list, so only the
                         // size message remains.
                         s.weight->shift = {8, 8, 8};
                         s.output->shift = std::vector<int32_t>(32, 1);
                       },
                       kV31,
                       {"weight_shift size CHECK failed: 3 not in the range of { 1   32   }"}},
                      {"an empty list skips the rule",
                       [](ConvSetup& s) { s.output->shift = {}; },
                       kV31,
                       {"fout_shift size CHECK failed: 0 not in the range of { 1   32   }"}},
                  });
  // The copy shares its tensors with large, which is harmless because RunCases clones them before
  // each change.
  ConvSetup scaled = large;
  // For this kind the rule reads the layer's right-shift lists and not the tensor shifts, which is
  // why the unchanged setup passes although its tensor shifts would give 7.
  scaled.kind = Layer::SConvolution;
  const std::string kScaledSmallShift =
      "16bit conv of v31 is neither small kernel (3x3x32) or large right shift (error 2)";
  RunCases(scaled, {
                       {"no right shifts at all", kNoChange, kV31, {}},
                       {"accu_right_shift 8", [](ConvSetup& s) { s.accu_right_shift = {8}; }, kV31, {}},
                       {"accu_right_shift 7 with output_right_shift 9",
                        [](ConvSetup& s) {
                          // accu_right_shift decides whenever it is given: 7 is too small and the
                          // 9 in output_right_shift does not make up for it. The next case leaves
                          // accu_right_shift empty, and then output_right_shift is the one tested.
                          s.accu_right_shift = {7};
                          s.output_right_shift = {9};
                        },
                        kV31,
                        {kScaledSmallShift}},
                       {"output_right_shift 5 when accu_right_shift is empty",
                        [](ConvSetup& s) { s.output_right_shift = {5}; },
                        kV31,
                        {kScaledSmallShift}},
                   });
}

// Covers the geometry of a deconvolution. The upper padding bound depends on kernel and stride,
// and the kernel size tested is one reduced by the stride, not the plain kh x kw.
TEST(DeconvolutionRestrictionsTest, StridePaddingAndKernel) {
  const std::string kSizeLabel = "Kernel size (kh*kw*(in_c/group_num)), which group_num = out_c/kc";
  RunCases(
      Deconv(),
      {
          {"a plain deconvolution passes", kNoChange, kV31, {}},
          {"stride (2, 2), kernel 2x2, padding (1, 1)",
           [](ConvSetup& s) {
             // With stride 2, a 2x2 kernel still allows padding 1; the next case shows that a 3x3
             // kernel at stride 3 allows none.
             s.weight->shape = {16, 2, 2, 32};
           },
           kV31,
           {}},
          {"stride (3, 3), kernel 3x3, padding (1, 1)",
           [](ConvSetup& s) {
             s.weight->shape = {16, 3, 3, 32};
             s.stride = {3, 3};
           },
           kV31,
           {"Padding expect data shape range: [[0, 0],[0, 0]], but the data shape is [1, 1]"}},
          {"stride (4, 4) over a 3x3 kernel",
           [](ConvSetup& s) {
             s.weight->shape = {16, 3, 3, 32};
             s.stride = {4, 4};
             // Padding 0 draws no message here, so the case isolates the rule that the stride may
             // not exceed the kernel on either axis.
             s.padding = {0, 0};
           },
           kV31,
           {"This condition cannot be met:  stride_h(4) <= kernel_h(3) and stride_w(4) <= kernel_w(3) "}},
          {"stride (3, 1) over a 1x2 kernel lowers an odd bound below zero",
           [](ConvSetup& s) {
             // The height bound becomes -1, an empty range that rejects even padding 0, while the
             // width bound of 1 accepts padding 1. The bound must be computed with signs, or -1
             // would turn into a huge limit.
             s.weight->shape = {16, 1, 2, 32};
             s.stride = {3, 1};
             s.padding = {0, 1};
           },
           kV31,
           {"This condition cannot be met:  stride_h(3) <= kernel_h(1) and stride_w(1) <= kernel_w(2) ",
            "Padding expect data shape range: [[0, -1],[0, 1]], but the data shape is [0, 1]"}},
          {"a 1x1 kernel is still size-checked",
           [](ConvSetup& s) {
             // One group and a 1x1 kernel give a size of 1 x 1 x 40000, above 32767. Neither the
             // channel message nor the one about 1x1 kernels ends the check.
             s.feature->shape = {1, 8, 8, 40000};
             s.weight->shape = {16, 1, 1, 32};
             s.stride = {1, 1};
             s.padding = {0, 0};
           },
           kV3E,
           {"deconv layer, feature size in axis 3 should in range [1, 2048]. But given size 40000",
            "Kernel.HW shape not support 1x1", kSizeLabel + " expect range: [1, 32767], but the value is 40000"}},
          {"kernel 4x4, stride 2, padding 1 over 4096 channels on V3E: 3 x 3 x 4096",
           [](ConvSetup& s) {
             // Tested is 3 x 3 x 4096 = 36864, where the plain 4x4 kernel would give 65536. Stride
             // 2 halves the 4 to 2, and padding 1 brings it to 3.
             s.feature->shape = {1, 8, 8, 4096};
           },
           kV3E,
           {"deconv layer, feature size in axis 3 should in range [1, 2048]. But given size 4096",
            kSizeLabel + " expect range: [1, 32767], but the value is 36864"}},
          {"the same with padding 0: 2 x 2 x 4096",
           [](ConvSetup& s) {
             s.feature->shape = {1, 8, 8, 4096};
             // Without padding the size is 2 x 2 x 4096 = 16384, which V3E accepts, so padding
             // alone decides between this case and the one before.
             s.padding = {0, 0};
           },
           kV3E,
           {"deconv layer, feature size in axis 3 should in range [1, 2048]. But given size 4096"}},
          {"the same on V31",
           [](ConvSetup& s) {
             // 36864 is below the V31 limit of 65535; only the channel range, the same on both
             // marches, is left.
             s.feature->shape = {1, 8, 8, 4096};
           },
           kV31,
           {"deconv layer, feature size in axis 3 should in range [1, 2048]. But given size 4096"}},
          {"a zero kernel of stride 2 has size 0, not a wrapped one",
           [](ConvSetup& s) {
             // A height of 0 makes the product 0, which fails because the range starts at 1. Three
             // separate rules report it.
             s.weight->shape = {16, 0, 4, 32};
             s.padding = {0, 1};
           },
           kV31,
           {"This condition cannot be met:  stride_h(2) <= kernel_h(0) and stride_w(2) <= kernel_w(4) ",
            "Expected data shape range of Kernel shape is [[1, 2048],[1, 14],[1, 14],[1, 2048]], but the data shape "
            "is [16,0,4,32]",
            kSizeLabel + " expect range: [1, 65535], but the value is 0"}},
          {"a kernel size past 32 bits prints its true value",
           [](ConvSetup& s) {
             // The expected value is 1431655766 x 3 x 16. The first factor is 4294967295 / 3 =
             // 1431655765 plus one for the padding, so neither that sum nor the product may be cut
             // to 32 bits.
             s.weight->shape = {16, 4294967295u, 4, 32};
             s.stride = {3, 2};
             s.padding = {2, 1};
           },
           kV31,
           {"Expected data shape range of Kernel shape is [[1, 2048],[1, 14],[1, 14],[1, 2048]], but the data shape "
            "is [16,4294967295,4,32]",
            kSizeLabel + " expect range: [1, 65535], but the value is 68719476768"}},
          {"stride, output padding and dilation",
           [](ConvSetup& s) {
             // Stride 15 breaks its own range and the kernel rule, and lowers the width bound of
             // the padding to -1. The output padding bound is 1 on both axes although the strides
             // are 2 and 15.
             s.stride = {2, 15};
             s.output_padding = {2, 0};
             s.dilation = {2, 1};
           },
           kV31,
           {"Stride expect data shape range: [[1, 14],[1, 14]], but the data shape is [2, 15]",
            "This condition cannot be met:  stride_h(2) <= kernel_h(4) and stride_w(15) <= kernel_w(4) ",
            "Padding expect data shape range: [[0, 2],[0, -1]], but the data shape is [1, 1]",
            "OutputPadding expect data shape range: [[0, 1],[0, 1]], but the data shape is [2, 0]",
            "Deconv dilation support 1x1 only, but get 2x1"}},
          {"a zero stride skips padding and kernel size",
           [](ConvSetup& s) {
             // Padding bounds and the reduced kernel size both depend on the stride, so with a
             // zero stride they are left out. The kernel rule still holds, as 0 <= 4, and only the
             // stride range is reported.
             s.stride = {0, 2};
           },
           kV31,
           {"Stride expect data shape range: [[1, 14],[1, 14]], but the data shape is [0, 2]"}},
          {"kernel 5x5, stride (4, 2), padding (1, 1)",
           [](ConvSetup& s) {
             // Every single range is respected here, so the one message is about this combination
             // of kernel, stride and padding.
             s.weight->shape = {16, 5, 5, 32};
             s.stride = {4, 2};
           },
           kV31,
           {"Deconv result may be incorrect when kernel=5x5, stride=4x2, pad=1x1, it will be fixed later"}},
          {"groups that divide neither channel count",
           [](ConvSetup& s) {
             // 32 / 8 gives 4 groups. 4 divides the 32 output channels but leaves 2 of the 6 input
             // channels, and one failing count is enough for the message.
             s.feature->shape = {1, 8, 8, 6};
             s.weight->shape = {16, 4, 4, 8};
           },
           kV31,
           {"Input channel 6 and output channel (number of filter) 32 must be divisible by group number 4"}},
          {"kc 0 has no groups and no kernel size",
           [](ConvSetup& s) {
             // out_c / kc would divide by zero, so the group number and the kernel size built on
             // it are left out. The zero is still reported by the shape range.
             s.weight->shape = {16, 4, 4, 0};
           },
           kV31,
           {"Expected data shape range of Kernel shape is [[1, 2048],[1, 14],[1, 14],[1, 2048]], but the data shape "
            "is [16,4,4,0]"}},
          {"more kernel channels than output channels: no group count",
           [](ConvSetup& s) {
             // 32 / 64 is 0 groups in integer division, and in_c / 0 must not be evaluated; the
             // layer then passes with no kernel size test.
             s.weight->shape = {16, 4, 4, 64};
           },
           kV31,
           {}},
          {"an int16 feature",
           [](ConvSetup& s) { s.feature->element_type = Tensor::INT16; },
           kV31,
           {"feature data type error! expected type: [int8 ], but you provided type : int16"}},
          {"N 129",
           [](ConvSetup& s) {
             s.feature->shape = {129, 8, 8, 16};
           },
           kV31,
           {"deconv layer, feature size in axis 0 should in range [1, 128]. But given size 129"}},
          {"an int16 output stops",
           [](ConvSetup& s) {
             s.output->element_type = Tensor::INT16;
             // As in the convolution tests, the zero stride would show up if the check went on
             // after the rejected output type.
             s.stride = {0, 0};
           },
           kV31,
           {"output data type error! expected type: [int8 ], but you provided type : int16"}},
          {"no weight", [](ConvSetup& s) { s.weight = nullptr; }, kV31, {"Tensor input 1 cannot be null"}},
      });
}

// Covers quantisation and sumin of both deconvolution kinds, with stress on where they differ from
// a convolution: the counts lists are measured against, the sumin types and repeated messages.
TEST(DeconvolutionRestrictionsTest, QuantisationAndSumin) {
  const std::string kRank = "deconv layer, the shape of sumin should be 4-dimensional, but the shape is3";
  RunCases(Deconv(),
           {
               {"an int16 weight keeps every shift check",
                [](ConvSetup& s) {
                  // On a convolution an int16 weight turns the tensor shift checks off; here the
                  // feature shift of 30 and the two-entry weight list are both still reported.
                  s.weight->element_type = Tensor::INT16;
                  s.feature->shift = {30};
                  s.weight->shift = {1, 2};
                },
                kV31,
                {"weight (weight) ElementType CHECK failed: int16 == int8",
                 "fin_shift CHECK failed: fin_shift[0] = 30, not in the range of 0 and 24",
                 "weight_shift size CHECK failed: 2 not in the range of { 1   32   }"}},
               {"bias shifts count output channels",
                [](ConvSetup& s) { s.bias->shift = std::vector<int32_t>(16, 1); },
                kV31,
                {"bias_shift size CHECK failed: 16 not in the range of { 1   32   }"}},
               {"a 3-dimensional sumin draws its rank message twice",
                [](ConvSetup& s) {
                  // The plain kind records the rank message two times and SDeconvolution, tested
                  // below, one time. The lists compare exactly, so a change in the number of
                  // messages breaks these cases.
                  s.sumin = MakeTensor("sumin", {16, 16, 32});
                },
                kV31,
                {kRank, kRank}},
               {"an int4 sumin",
                [](ConvSetup& s) {
                  // A convolution accepts int4 for its sumin; a deconvolution takes int8 and int32
                  // only.
                  s.sumin = MakeTensor("sumin", {1, 16, 16, 32}, Tensor::INT4);
                },
                kV31,
                {"Sumin (sumin) ElementType CHECK failed: int4 not in the range of { int8   int32   }"}},
               {"a sumin of another shape and with bad shifts",
                [](ConvSetup& s) {
                  // Only the width differs, 8 against 16. The shift message comes before the shape
                  // message, and neither suppresses the other.
                  s.sumin = MakeTensor("sumin", {1, 16, 8, 32}, Tensor::INT32, {25});
                },
                kV31,
                {"sumin_shift CHECK failed: sumin_shift[0] = 25, not in the range of 0 and 24",
                 "deconv sumin shape is inconsistent with output:   sumin_shape[1,16,8,32]  output_shape[1,16,16,32]"}},
           });
  RunCases(Deconv(Layer::SDeconvolution),
           {
               {"a 3-dimensional sumin draws its rank message once",
                [](ConvSetup& s) {
                  s.sumin = MakeTensor("sumin", {16, 16, 32});
                },
                kV31,
                {kRank}},
               {"every list counts output channels",
                [](ConvSetup& s) {
                  s.bias->element_type = Tensor::INT8;
                  // The weight has 16 on its first axis and the output has 32 channels; 16 entries
                  // fail, so the output channels are what counts.
                  s.bias_left_shift = qxir::ShiftVector(16, 0);
                  // The size is right and all 32 values are bad, yet only entry 0 is named: each
                  // list reports its first bad value and no more.
                  s.sumin_scale = qxir::ScaleVector(32, -1);
                },
                kV31,
                {"bias (bias) ElementType CHECK failed: int8 == int32",
                 "bias_left_shift size CHECK failed: 16 not in the range of { 0   1   32   }",
                 "sumin_scale CHECK failed: sumin_scale[0] = -1, not in the range of 0 and 32767"}},
           });
}

// A layer whose kind names a class it is not.
class MislabelledLayer : public Layer {
 public:
  // Four input slots and one output slot give the counts a real layer has, all of them null. The
  // object derives from Layer alone, so treating it as the class its kind names must fail.
  explicit MislabelledLayer(layer_type_t kind) : kind_(kind) {
    name = "odd";
    input_tensors.resize(4);
    output_tensors.resize(1);
  }
  // The dispatchers choose by this value, so it steers the object into a branch meant for another
  // class.
  layer_type_t GetLayerType() const override { return kind_; }

 private:
  layer_type_t kind_;
};

// Separates two faults that end the process instead of recording a message: a kind the dispatcher
// does not serve, and a served kind on an object of the wrong class.
TEST(ConvDispatchTest, OtherKindsAreUnreachableAndOtherClassesInternalErrors) {
  // EXPECT_DEATH runs its statement in a child process, so the calls below leave this manager
  // untouched and can share it.
  V31CheckerManager manager({}, {}, true, false);
  const auto relu = std::make_shared<qxir::ReluLayer>("relu", std::vector<TensorPtr>{}, std::vector<TensorPtr>{});
  EXPECT_DEATH(ConvV31Checker().Check(*relu, manager), "unreachable code: ");
  EXPECT_DEATH(DeconvV31Checker().Check(*relu, manager), "unreachable code: ");
  // The two dispatchers do not stand in for each other: a valid deconvolution is just as unknown
  // to the convolution one as a ReLU.
  EXPECT_DEATH(ConvV31Checker().Check(*Deconv().Build(), manager), "unreachable code: ");
  for (Layer::layer_type_t kind : {Layer::Convolution, Layer::SConvolution}) {
    EXPECT_DEATH(ConvV31Checker().Check(MislabelledLayer(kind), manager), "internal error");
  }
  for (Layer::layer_type_t kind : {Layer::Deconvolution, Layer::SDeconvolution}) {
    EXPECT_DEATH(DeconvV31Checker().Check(MislabelledLayer(kind), manager), "internal error");
  }
  // Conv3DChecker is called directly, without a dispatcher, but makes the same test of the
  // object's class.
  EXPECT_DEATH(Conv3DChecker().Check(MislabelledLayer(Layer::Conv3D), manager), "internal error");
}

// A 3-D convolution that passes: 3x3x3 kernel, 16 in and 32 out channels.
std::shared_ptr<qxir::Conv3dLayer> Conv3d() {
  // Tensor axes run N, H, W, D, C, with the kernel count first in the weight, while the attribute
  // lists hold h, w, d. Every call creates new tensors, so callers may change the result freely.
  auto layer = std::make_shared<qxir::Conv3dLayer>();
  layer->name = "conv3d";
  layer->input_tensors = {MakeTensor("feature", {1, 8, 8, 4, 16}), MakeTensor("weight", {32, 3, 3, 3, 16}),
                          MakeTensor("bias", {32}, Tensor::INT8), nullptr};
  layer->output_tensors = {MakeTensor("output", {1, 8, 8, 4, 32})};
  // Stated apart from the weight's shape; the depth rule for padding reads kd from this list, not
  // from the weight.
  layer->kernel_ = {3, 3, 3};
  layer->padding_ = {1, 1, 1};
  layer->stride_ = {1, 1, 1};
  layer->dilation_ = {1, 1, 1};
  return layer;
}

// Covers the 3-D checker: size limits that need more than 32 bits, the depth rule for padding,
// stride with and without a sumin, and the conditions that stop the check.
TEST(Conv3DCheckerTest, Restrictions) {
  const std::string k1G =
      "conv3d: the feature size of the intermediate computation exceeds 1G, if D * C is larger than 4096, the W "
      "should aligned with 256, and the feature size H * alignCeil(W, 256) * D * C should less than 1G";
  struct Case {
    const char* name;
    std::function<void(qxir::Conv3dLayer&)> change;
    March march;
    Messages want;
  };
  // Gives the feature by reference so that a case can overwrite its shape in place. The cases
  // capture this lambda by reference, so it has to outlive the table.
  const auto feature = [](qxir::Conv3dLayer& l) -> Tensor& { return *l.input_tensors[0]; };
  const std::vector<Case> cases = {
      {"a plain 3-D convolution passes", [](qxir::Conv3dLayer&) {}, kV31, {}},
      {"dilation [1, 1, 2]",
       [](qxir::Conv3dLayer& l) {
         l.dilation_ = {1, 1, 2};
       },
       kV31,
       {"Dilation expect data set: [[1, 1, 1]]"}},
      {"stride [3, 3, 1] without a sumin",
       [](qxir::Conv3dLayer& l) {
         // Stride 3 is allowed as long as there is no sumin; the next case adds one, and then only
         // equal strides of 1 or 2 pass.
         l.stride_ = {3, 3, 1};
       },
       kV31,
       {}},
      {"stride [3, 3, 1] with an int16 sumin",
       [](qxir::Conv3dLayer& l) {
         l.stride_ = {3, 3, 1};
         // Refusing the int16 type does not stop the stride rule, which only asks whether a sumin
         // is there.
         l.input_tensors[3] = MakeTensor("sumin", {1, 8, 8, 4, 32}, Tensor::INT16);
       },
       kV31,
       {"sumin (sumin) ElementType CHECK failed: int16 not in the range of { int8   }",
        "Stride expect data set: [[1, 1],[2, 2]]"}},
      {"[1, 32, 300, 64, 128] passes the 1G test",
       [&](qxir::Conv3dLayer& l) {
         // D x C is 8192, above 4096, so the aligned size applies: W 300 rounds up to 512, and 32
         // x 512 x 8192 = 134217728 is under 1G.
         feature(l).shape = {1, 32, 300, 64, 128};
       },
       kV31,
       {}},
      {"[1, 1024, 300, 64, 128] fails it",
       [&](qxir::Conv3dLayer& l) {
         // The plain size 1024 x 300 x 8192 = 2516582400 is over the limit. The aligned size 1024
         // x 512 x 8192 is exactly 2 to the power 32, which would become 0 in 32 bits and pass
         // unnoticed.
         feature(l).shape = {1, 1024, 300, 64, 128};
       },
       kV31,
       {"conv3d layer, feature size (2516582400) should less than max size(1073741824). ", k1G}},
      {"a W past the last multiple of 256 in 32 bits",
       [&](qxir::Conv3dLayer& l) {
         // Rounding this W up to a multiple of 256 gives 2 to the power 32, which 32 bits cannot
         // hold. The axis message is expected without one for the total size, while the aligned
         // test still runs.
         feature(l).shape = {1, 1, 4294967295u, 4, 2048};
       },
       kV31,
       {"conv3d layer, feature size in axis 2 should in range [1, 65536]. But given size 4294967295", k1G}},
      {"D * C of 4096 has no 1G test",
       [&](qxir::Conv3dLayer& l) {
         // D x C must be larger than 4096 for the aligned test, and 1 x 4096 is not. The plain
         // size is 2 to the power 36, and C x kd = 4096 x 3 = 12288 exceeds 8192.
         feature(l).shape = {1, 4096, 4096, 1, 4096};
       },
       kV31,
       {"conv3d layer, feature size (68719476736) should less than max size(1073741824). ",
        "conv3d: the feature size on C multiplied by the weight size on D should not exceed 8192"}},
      {"padding d 2 with kd 3, padding h -1",
       [](qxir::Conv3dLayer& l) {
         // Height -1 fails, width 256 is the last value allowed, and depth 2 exceeds 3 / 2 = 1.
         // The second message is the one for the depth.
         l.padding_ = {-1, 256, 2};
       },
       kV31,
       {"Conv3d pad h/w range is [0, 256]", "Conv3d pad h/w range is [0, kd/2]"}},
      {"padding d 2 with kd 5",
       [](qxir::Conv3dLayer& l) {
         // 5 / 2 rounds down to 2, so depth padding 2 is just allowed. The weight still has depth
         // 3, which shows that the rule follows kernel_.
         l.padding_ = {0, 0, 2};
         l.kernel_ = {3, 3, 5};
       },
       kV31,
       {}},
      {"two groups, an f32 output",
       [](qxir::Conv3dLayer& l) {
         l.group_number_ = 2;
         l.output_tensors[0]->element_type = Tensor::F32;
       },
       kV31,
       {"output (output) ElementType CHECK failed: f32 not in the range of { int8   int16   int32   }",
        "Unsupported group conv3d."}},
      {"a 10x3x3 kernel of int16",
       [](qxir::Conv3dLayer& l) {
         // A height of 10 is over the limit of 9, but the refused type comes first and the shape
         // is not tested; the next case has the int8 weight that brings the height message out.
         l.input_tensors[1]->shape = {32, 10, 3, 3, 16};
         l.input_tensors[1]->element_type = Tensor::INT16;
       },
       kV31,
       {"weight data type error! expected type: [int8 ], but you provided type : int16"}},
      {"kh 10",
       [](qxir::Conv3dLayer& l) {
         l.input_tensors[1]->shape = {32, 10, 3, 3, 16};
       },
       kV31,
       {"conv3d layer, feature size in axis 1 should in range [1, 9]. But given size 10"}},
      {"a 4-D feature has no size tests",
       [&](qxir::Conv3dLayer& l) {
         // With kd 3 a C of 8192 would break the limit on C x kd, but a feature of the wrong rank
         // has no dependable C or D axis, so the tests that use them do not run.
         feature(l).shape = {1, 8, 8, 8192};
       },
       kV31,
       {"conv3d layer, the shape of the tensor and maxshape_nhwc should be in range: [5, 5], but the tensor shape "
        "is 4, and the maxshape_nhwc shape is 5"}},
      {"scale lists, switch on",
       [](qxir::Conv3dLayer& l) {
         // Same rules as for SConvolution: a value one past its limit and a list of two entries.
         // The int16 bias set below draws no message.
         l.bias_left_shift_ = {16};
         l.output_scale_ = {1, 2};
         l.input_tensors[2]->element_type = Tensor::INT16;
       },
       kV31,
       {"bias_left_shift CHECK failed: bias_left_shift[0] = 16, not in the range of 0 and 15",
        "output_scale size CHECK failed: 2 not in the range of { 0   1   32   }"}},
      {"scale lists, switch off",
       [](qxir::Conv3dLayer& l) {
         // Without the switch the 16 is accepted, and the size rule remains.
         l.bias_left_shift_ = {16};
         l.output_scale_ = {1, 2};
       },
       kV31Off,
       {"output_scale size CHECK failed: 2 not in the range of { 0   1   32   }"}},
      {"a 4-D output stops",
       [](qxir::Conv3dLayer& l) {
         l.output_tensors[0]->shape = {1, 8, 8, 32};
         // Adds no message, since the rank test ends the check first.
         l.group_number_ = 0;
       },
       kV31,
       {"conv3dlayer, output should be 5-dimensional, and kernel, pad, stride are 3-dimensional.but the shape of the "
        "output is 4, the shape of kernel is 3, the shape of pad is 3, the shape of stride is 3"}},
      {"a short kernel list stops",
       [](qxir::Conv3dLayer& l) {
         // The four ranks are tested together before any entry is used, because later rules index
         // h, w and d and would read beyond a two-entry or empty list.
         l.kernel_ = {3, 3};
         l.stride_ = {};
       },
       kV3E,
       {"conv3dlayer, output should be 5-dimensional, and kernel, pad, stride are 3-dimensional.but the shape of the "
        "output is 5, the shape of kernel is 2, the shape of pad is 3, the shape of stride is 0"}},
      {"no feature",
       [](qxir::Conv3dLayer& l) { l.input_tensors[0] = nullptr; },
       kV31,
       {"Tensor input 0 cannot be null"}},
      {"no output",
       [](qxir::Conv3dLayer& l) { l.output_tensors[0] = nullptr; },
       kV31,
       {"Tensor output 0 cannot be null"}},
      {"five inputs",
       [](qxir::Conv3dLayer& l) { l.input_tensors.push_back(nullptr); },
       kV31,
       {"conv3d layer, number of input should be: 4, number of output should be: 1. But the number of input is: 5, "
        "and the number of output is: 1"}},
  };
  for (const Case& c : cases) {
    // A new layer for each case takes the place of the cloning in RunCases.
    const auto layer = Conv3d();
    c.change(*layer);
    EXPECT_EQ(V31Messages(*layer, c.march), c.want) << c.name;
  }
}

// Counterpart of V31Messages for the march-independent checkers, whose manager takes no march and
// no switch. It must not be given a Conv3D layer, which would go to the deconvolution checker.
Messages QxirMessages(const Layer& layer) {
  QxirCheckerManager manager;
  const Layer::layer_type_t kind = layer.GetLayerType();
  if (kind == Layer::Convolution || kind == Layer::SConvolution) {
    ConvQxirChecker().Check(layer, manager);
  } else {
    DeconvQxirChecker().Check(layer, manager);
  }
  return manager.layer_messages.count(layer.name) ? manager.layer_messages.at(layer.name) : Messages{};
}

// Applies one edit to all four kinds. Convolutions and deconvolutions have their own expected
// lists because they differ in what stops a check and in how a sumin may differ from the output.
TEST(ConvQxirCheckerTest, PresenceRanksAndSumin) {
  struct Case {
    const char* name;
    std::function<void(Layer&)> change;
    Messages conv, deconv;
  };
  // Overwrites slot 3, so a case that uses it must still have its four inputs.
  const auto sumin = [](Layer& l, std::vector<uint32_t> shape) {
    l.input_tensors[3] = MakeTensor("sumin", std::move(shape));
  };
  const std::string kCount3 =
      "layer, number of input should be: 4, number of output should be: 1. But the number of input is: 3, and the "
      "number of output is: 1";
  const std::vector<Case> cases = {
      {"a plain layer passes", [](Layer&) {}, {}, {}},
      {"three inputs, a 3-D output",
       [](Layer& l) {
         // The convolution checker reports the count and goes on to the rank of the output but
         // says nothing of the null feature. The deconvolution checker stops at the count.
         l.input_tensors.pop_back();
         l.input_tensors[0] = nullptr;
         l.output_tensors[0]->shape = {1, 8, 8};
       },
       {"ConvolutionLayer expects 4 inputs (feature, weight, bias, sumin), but 3 provided.",
        "Tensor output expects be 4 dimensions, but 3 provided."},
       {"deconv " + kCount3}},
      {"sumin [1, 8, 8, 64] on output [4, 8, 8, 32]",
       [&](Layer& l) {
         // The batches differ, 1 against 4, so the convolution checks only that the sumin batch is
         // 1 and lets channels 64 against 32 pass. The deconvolution asks for equal shapes.
         sumin(l, {1, 8, 8, 64});
         l.output_tensors[0]->shape = {4, 8, 8, 32};
       },
       {},
       {"Sumin shape is expected to equal output shape, but sumin shape=1,8,8,64, output shape=4,8,8,32"}},
      {"sumin [2, 8, 8, 64] on output [4, 8, 8, 64]",
       [&](Layer& l) {
         // Batch 2 is neither 4 nor 1, so the convolution reports the batch rule and not the shape
         // rule.
         sumin(l, {2, 8, 8, 64});
         l.output_tensors[0]->shape = {4, 8, 8, 64};
       },
       {"Batch dimension(N dimension) must be 1 when broadcast sumin on batch dimension, but sumin "
        "shape=2,8,8,64, output shape=4,8,8,64"},
       {"Sumin shape is expected to equal output shape, but sumin shape=2,8,8,64, output shape=4,8,8,64"}},
      {"sumin [4, 8, 8] on output [4, 8, 8, 32]",
       [&](Layer& l) {
         // The leading 4 equals the output batch, so here the convolution compares the whole
         // shapes as well. The rank message does not prevent the comparison.
         sumin(l, {4, 8, 8});
         l.output_tensors[0]->shape = {4, 8, 8, 32};
       },
       {"Tensor sumin expects be 4 dimensions, but 3 provided.",
        "Sumin shape is expected to equal output shape, but sumin shape=4,8,8, output shape=4,8,8,32"},
       {"Tensor sumin expects be 4 dimensions, but 3 provided.",
        "Sumin shape is expected to equal output shape, but sumin shape=4,8,8, output shape=4,8,8,32"}},
      {"a rank-0 sumin compares nothing on a convolution",
       [&](Layer& l) { sumin(l, {}); },
       {"Tensor sumin expects be 4 dimensions, but 0 provided."},
       {"Tensor sumin expects be 4 dimensions, but 0 provided.",
        "Sumin shape is expected to equal output shape, but sumin shape=, output shape=1,16,16,32"}},
      {"a bias [1, 64], a 3-D weight",
       [](Layer& l) {
         // The weight message comes before the bias message although the case changes the bias
         // first; the order is that of the checker.
         l.input_tensors[2]->shape = {1, 64};
         l.input_tensors[1]->shape = {32, 3, 3};
       },
       {"Tensor weight expects be 4 dimensions, but 3 provided.",
        "Bias dimension error, expects 1 (N), but 2 provided."},
       {"Tensor weight expects be 4 dimensions, but 3 provided.",
        "Bias dimension error, expects 1 (N), but 2 provided."}},
      {"no feature, no weight, no output, a sumin",
       [&](Layer& l) {
         // With no output there is nothing to compare the sumin with, so the comparison must be
         // left out instead of reading through a null pointer.
         l.input_tensors[0] = l.input_tensors[1] = l.output_tensors[0] = nullptr;
         sumin(l, {1, 8, 8, 32});
       },
       {"Tensor input 0 cannot be null", "Tensor input 1 cannot be null", "Tensor output 0 cannot be null"},
       {"Tensor input 0 cannot be null", "Tensor input 1 cannot be null", "Tensor output 0 cannot be null"}},
      {"two outputs",
       [&](Layer& l) {
         l.output_tensors.push_back(nullptr);
         // A sumin of rank 1 would draw a rank message if the check continued. So a wrong output
         // count ends the convolution check, whereas a wrong input count does not.
         sumin(l, {7});
       },
       {"ConvolutionLayer expects 1 output, but 2 provided."},
       {"deconv layer, number of input should be: 4, number of output should be: 1. But the number of input is: 4, "
        "and the number of output is: 2"}},
  };
  for (const Case& c : cases) {
    for (Layer::layer_type_t kind :
         {Layer::Convolution, Layer::SConvolution, Layer::Deconvolution, Layer::SDeconvolution}) {
      const bool conv = kind == Layer::Convolution || kind == Layer::SConvolution;
      // Each pair of case and kind gets a freshly built layer. The S kinds are held to the same
      // expected list as their plain kind.
      const auto layer = (conv ? Conv(kind) : Deconv(kind)).Build();
      for (auto& t : layer->input_tensors) {
        if (t != nullptr) t = std::make_shared<Tensor>(*t);
      }
      layer->output_tensors[0] = std::make_shared<Tensor>(*layer->output_tensors[0]);
      c.change(*layer);
      EXPECT_EQ(QxirMessages(*layer), conv ? c.conv : c.deconv) << c.name << " on " << qxir::LayerTypeName(kind);
    }
  }
}

// Random layers of every kind of the group; each check records or passes and never ends the
// process (the sanitizer build runs this too).
TEST(ConvCheckersPropertyTest, RandomLayersNeverEndTheProcess) {
  // The fixed seed makes a failing round repeatable with the same build. Adding or moving a draw
  // changes every layer after it.
  std::mt19937 random(70);
  // Gives 0 to n - 1; n must not be 0, since it is used as a divisor.
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  // Mixes ordinary sizes with those where arithmetic tends to break: zeros for divisions, values
  // near the top of 32 bits for products and rounding, and 65536 to 65538 around the axis limit.
  // Two draws in six give 1 to 64.
  const auto dimension = [&]() -> uint32_t {
    switch (pick(6)) {
      case 0:
        return 0;
      case 1:
        return 1u + pick(4);
      case 2:
        return 4294967295u - pick(300);
      case 3:
        return 65536u + pick(3);
      default:
        return 1u + pick(64);
    }
  };
  // One draw in five lies at each end of the int32 range, where negating, adding or converting
  // goes wrong first. The rest lie between -39 and 39, around the limits for shifts.
  const auto int_value = [&]() -> int32_t {
    switch (pick(5)) {
      case 0:
        // The offset is added to the minimum and, below, subtracted from the maximum, so the
        // generator itself does not overflow.
        return std::numeric_limits<int32_t>::min() + static_cast<int32_t>(pick(2));
      case 1:
        return std::numeric_limits<int32_t>::max() - static_cast<int32_t>(pick(2));
      case 2:
        return -static_cast<int32_t>(pick(40));
      default:
        return static_cast<int32_t>(pick(40));
    }
  };
  const auto int_list = [&](uint32_t most) {
    // Three lists in four have 0 to 2 entries, which covers the empty and one-value forms. The
    // others can be longer or shorter than the channel count, to test indexing by channel.
    std::vector<int32_t> values(pick(4) == 0 ? pick(most + 40) : pick(3));
    for (int32_t& v : values) v = int_value();
    return values;
  };
  const auto shift_list = [&]() {
    qxir::ShiftVector values(pick(4) == 0 ? pick(80) : pick(3));
    // Keeps the low byte of the draw, so every int8 value can occur.
    for (int8_t& v : values) v = static_cast<int8_t>(random());
    return values;
  };
  // Makes a tensor whose shape, type, shifts and data do not fit together on purpose. One in eight
  // is null.
  const auto tensor = [&](const char* name) -> TensorPtr {
    if (pick(8) == 0) return nullptr;
    // Ranks 4 and 5 are favoured, so that many tensors get past the rank tests of the 2-D or 3-D
    // checkers. One in four has a rank from 0 to 11.
    const uint32_t rank = pick(4) == 0 ? pick(12) : (pick(2) == 0 ? 4 : 5);
    std::vector<uint32_t> shape(rank);
    for (uint32_t& d : shape) d = dimension();
    auto t = MakeTensor(name, shape, static_cast<Tensor::element_type_t>(pick(18)), int_list(64));
    // The byte count has no relation to the shape and is often no multiple of four, so reading
    // bias data has to go by the bytes really there.
    t->data.resize(pick(4) == 0 ? pick(300) : 0);
    for (int8_t& byte : t->data) byte = static_cast<int8_t>(random());
    return t;
  };
  const auto pair = [&]() { return SpatialPair{int_value(), int_value()}; };
  // Three lists in four have the three entries that Conv3D needs; the others have 0 to 5. A
  // negative int_value turns into a huge unsigned number, for example -1 into 4294967295.
  const auto uint_list = [&]() {
    std::vector<uint32_t> values(pick(4) == 0 ? pick(6) : 3);
    for (uint32_t& v : values) v = pick(3) == 0 ? dimension() : static_cast<uint32_t>(int_value());
    return values;
  };
  const Layer::layer_type_t kinds[] = {Layer::Convolution, Layer::SConvolution, Layer::Deconvolution,
                                       Layer::SDeconvolution, Layer::Conv3D};
  // Each round runs one layer through three marches, which makes 12000 V31 checks in all.
  for (int round = 0; round < 4000; ++round) {
    // The 5 must match the length of kinds.
    const Layer::layer_type_t kind = kinds[pick(5)];
    std::shared_ptr<Layer> layer;
    if (kind == Layer::Conv3D) {
      auto conv = std::make_shared<qxir::Conv3dLayer>();
      conv->kernel_ = uint_list();
      conv->stride_ = uint_list();
      conv->dilation_ = uint_list();
      // The padding list is signed, so the converted values become negative again and reach the
      // lower bound test.
      for (uint32_t v : uint_list()) conv->padding_.push_back(static_cast<int32_t>(v));
      conv->group_number_ = pick(3);
      conv->bias_left_shift_ = shift_list();
      conv->output_scale_ = int_list(80);
      conv->accu_right_shift_ = shift_list();
      conv->output_right_shift_ = shift_list();
      conv->sumin_left_shift_ = shift_list();
      conv->sumin_scale_ = int_list(80);
      layer = conv;
    } else {
      ConvSetup setup;
      setup.kind = kind;
      const auto small = [&](uint32_t n) { return static_cast<int32_t>(1 + pick(n)); };
      // Half of the strides are 1 to 4, so that enough layers get past the stride rules into the
      // padding and kernel size arithmetic. The other half are often extreme.
      setup.stride = pick(2) ? pair() : SpatialPair{small(4), small(4)};
      setup.padding = pair();
      setup.output_padding = pair();
      // The small choices are (1, 1) and (1, 2), which lead into both branches of the
      // convolution's dilation rule.
      setup.dilation = pick(2) ? pair() : SpatialPair{1, small(2)};
      setup.bias_left_shift = shift_list();
      setup.accu_right_shift = shift_list();
      setup.output_right_shift = shift_list();
      setup.sumin_left_shift = shift_list();
      setup.output_scale = int_list(80);
      setup.sumin_scale = int_list(80);
      // The setup has no tensors, so the layer starts with null slots, which are replaced below.
      layer = setup.Build();
    }
    layer->name = "layer";
    // Needed because Build has already put four null inputs in the list; pushing onto it would
    // give eight.
    layer->input_tensors.clear();
    for (const char* name : {"feature", "weight", "bias", "sumin"}) layer->input_tensors.push_back(tensor(name));
    layer->output_tensors = {tensor("output")};
    // Sizes 0 to 5 cut inputs off or add null ones, so now and then the counts are wrong and the
    // checkers must not index past the list.
    if (pick(10) == 0) layer->input_tensors.resize(pick(6));
    if (pick(10) == 0) layer->output_tensors.resize(pick(3));
    // The messages are dropped. What counts is that each call returns, along with the test inside
    // V31Messages that at most one layer name was recorded.
    for (March march : {kV31, kV3E, kV31Off}) V31Messages(*layer, march);
    // Conv3D is left out because QxirMessages has no branch for it.
    if (kind != Layer::Conv3D) QxirMessages(*layer);
  }
}

}  // namespace
}  // namespace qxdk::checker
