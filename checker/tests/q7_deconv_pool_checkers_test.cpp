// The first-generation deconvolution and pooling checkers: the findings of each in order, the
// pooling restriction texts, and their behaviour on malformed layers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checker/q7_checkers.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Layer;
using qxir::SpatialPair;
using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Shape = std::vector<uint32_t>;
using Messages = std::vector<std::string>;

// The type defaults to INT8, so a caller needing another one, such as the INT32 bias below, must
// pass it or set element_type afterwards.
TensorPtr T(const std::string& name, Shape shape, Tensor::element_type_t type = Tensor::INT8) {
  return std::make_shared<Tensor>(name, std::move(shape), type);
}

// Looks the name up with find, so a layer without findings gives an empty list. An expected value
// of {} therefore covers a layer the checker said nothing about.
Messages MessagesOf(const CheckerManager& manager, const std::string& name) {
  const auto entry = manager.layer_messages.find(name);
  return entry == manager.layer_messages.end() ? Messages{} : entry->second;
}

// A deconvolution that passes: a 4x4 kernel, stride 2, padding 1, 16 channels in and 32 out.
struct DeconvSetup {
  // Only SDeconvolution selects the other class in Build; a different value builds a plain
  // DeconvolutionLayer.
  Layer::layer_type_t kind = Layer::Deconvolution;
  // The shapes agree with the defaults below: (8 - 1) * 2 + 4 - 2 * 1 = 16 positions in height and
  // width. Nothing recomputes the output when a case changes the kernel or stride.
  Shape feature = {1, 8, 8, 16}, kernel = {16, 4, 4, 32}, output = {1, 16, 16, 32};
  SpatialPair stride{2, 2}, padding{1, 1}, output_padding{0, 0}, dilation{1, 1};
  // Runs last, on the finished layer, for damage the fields above cannot express, such as dropping
  // an input or nulling a tensor.
  std::function<void(Layer&)> edit;

  std::shared_ptr<Layer> Build() const {
    // The lambda is generic because stride, padding and the rest are set through the concrete
    // class. It returns the base pointer, so both arms of the conditional below have the same
    // type.
    const auto fill = [&](auto layer) -> std::shared_ptr<Layer> {
      layer->name = "deconv";
      // The fourth input is present but null. It counts towards the four expected inputs, and the
      // passing case requires that its being null is not reported, unlike a null kernel.
      layer->input_tensors = {T("feature", feature), T("kernel", kernel), T("bias", {32}, Tensor::INT32), nullptr};
      layer->output_tensors = {T("output", output)};
      layer->stride = stride;
      layer->padding = padding;
      layer->output_padding = output_padding;
      layer->dilation = dilation;
      return layer;
    };
    std::shared_ptr<Layer> layer = kind == Layer::SDeconvolution ? fill(std::make_shared<qxir::SDeconvolutionLayer>())
                                                                 : fill(std::make_shared<qxir::DeconvolutionLayer>());
    // Calling an empty std::function throws, so setups without an edit must skip it.
    if (edit) edit(*layer);
    return layer;
  }
};

// Each case changes one passing setup, builds the layer and compares the complete list of
// findings. An extra, lost or reordered message fails the case, so the order of the checks is part
// of what is tested.
TEST(DeconvQ7CheckerTest, Rules) {
  struct Case {
    const char* name;
    // Applied to the setup before Build, whereas DeconvSetup::edit is applied to the layer after
    // it.
    std::function<void(DeconvSetup&)> change;
    bool q7a;
    Messages want;
  };
  // Makes a change that replaces kernel, stride and padding only; it captures by copy because the
  // arguments are gone when the change runs. The padding limits expected below equal the
  // whole-number quotient kernel / stride: 2 / 2 = 1, 4 / 2 = 2, 3 / 4 = 0 and 8 / 16 = 0. A
  // stride of 0 has no such quotient, hence no bound.
  const auto strided = [](Shape kernel, SpatialPair stride, SpatialPair padding = {1, 1}) {
    return [=](DeconvSetup& s) {
      s.kernel = kernel;
      s.stride = stride;
      s.padding = padding;
    };
  };
  const char* const kPowerOfTwo = "Velna/Velna2 only support stride that is power of 2";
  // Strides compare as unsigned: -2 becomes 4294967294, so a kernel of 4 counts as smaller than it
  // and 4 / 4294967294 gives the padding limit 0. In the last case the limit is 4294967295 / 1,
  // and padding -1 must still be refused although it would equal that limit as an unsigned 32-bit
  // number.
  const Case cases[] = {
      {"a 4x4 kernel with stride 2 passes", [](DeconvSetup&) {}, false, {}},
      {"SDeconvolution on Q7 gets every other check too",
       [](DeconvSetup& s) {
         s.kind = Layer::SDeconvolution;
         // A second fault, so the case shows that the check goes on after reporting the
         // unsupported kind.
         s.dilation = {1, 2};
       },
       false,
       {"Velna does not support SDeconvolution", "Deconv dilation support 1x1 only, but get 1x2"}},
      {"SDeconvolution on Q7A",
       [](DeconvSetup& s) {
         s.kind = Layer::SDeconvolution;
         // The same layer as in the case before; only the march differs, and with it the first
         // message disappears.
         s.dilation = {1, 2};
       },
       true,
       {"Deconv dilation support 1x1 only, but get 1x2"}},
      {"three inputs",
       [](DeconvSetup& s) { s.edit = [](Layer& l) { l.input_tensors.pop_back(); }; },
       false,
       {"deconv layer, number of input should be: 4, number of output should be: 1. But the number of input is: 3, "
        "and the number of output is: 1"}},
      {"a kernel of 3 dimensions stops the check",
       [](DeconvSetup& s) {
         s.kernel = {16, 4, 4};
         // A stride of 3 would add three messages of its own. Their absence from the expected list
         // shows that the check ends at the wrong kernel rank.
         s.stride = {3, 3};
       },
       false,
       {"deconv layer, the shape of input tensors feature, kernel, output tensor should be 4-dimensional, . But the "
        "shape of kernel is 3, the shape of feature is 4, and the shape of output is 4"}},
      {"null kernel and output",
       [](DeconvSetup& s) {
         // The tensors exist only once Build has filled the layer, so they have to be nulled
         // through edit. Both must be reported, so the null check may not stop at the first one.
         s.edit = [](Layer& l) {
           l.input_tensors[1] = nullptr;
           l.output_tensors[0] = nullptr;
         };
       },
       false,
       {"Tensor input 1 cannot be null", "Tensor output 0 cannot be null"}},
      {"kernel 2x2, stride 2, padding (1, 1)", strided({16, 2, 2, 32}, {2, 2}), false, {}},
      {"kernel 2x2, stride 2, padding (2, 1)",
       strided({16, 2, 2, 32}, {2, 2}, {2, 1}),
       false,
       {"Padding expect data shape range: [[0, 1],[0, 1]], but the data shape is [2, 1]"}},
      {"kernel 3x3, stride 4x4",
       strided({16, 3, 3, 32}, {4, 4}, {1, 0}),
       false,
       {"Padding expect data shape range: [[0, 0],[0, 0]], but the data shape is [1, 0]",
        "Kernel must greater or equal to stride, but got kernel 3x3 stride 4x4"}},
      {"stride (4, 2)",
       strided({16, 8, 8, 32}, {4, 2}),
       false,
       {"Velna/Velna2 only support deconv stride h less or equal to stride w"}},
      {"stride (3, 3)",
       strided({16, 8, 8, 32}, {3, 3}),
       false,
       {kPowerOfTwo, "stride h can only be 2/4/8, but receive 3", "stride w can only be 2/4/8, but receive 3"}},
      // A stride of 1 is one phase, a convolution of the flipped kernel, which the compile judges.
      {"stride (1, 1)", strided({16, 8, 8, 32}, {1, 1}), false, {}},
      {"stride (1, 2)", strided({16, 8, 8, 32}, {1, 2}), false, {}},
      {"stride (2, 1)",
       strided({16, 8, 8, 32}, {2, 1}),
       false,
       {"Velna/Velna2 only support deconv stride h less or equal to stride w"}},
      {"stride (16, 16)",
       strided({16, 8, 8, 32}, {16, 16}),
       false,
       {"Padding expect data shape range: [[0, 0],[0, 0]], but the data shape is [1, 1]",
        "Kernel must greater or equal to stride, but got kernel 8x8 stride 16x16",
        "stride h can only be 2/4/8, but receive 16", "stride w can only be 2/4/8, but receive 16"}},
      {"stride (0, 2): no padding bound",
       strided({16, 8, 8, 32}, {0, 2}),
       false,
       {"stride h can only be 2/4/8, but receive 0"}},
      {"stride (-2, 2) is compared unsigned and printed signed",
       strided({16, 4, 4, 32}, {-2, 2}),
       false,
       {"Padding expect data shape range: [[0, 0],[0, 2]], but the data shape is [1, 1]",
        "Kernel must greater or equal to stride, but got kernel 4x4 stride -2x2",
        "stride h can only be 2/4/8, but receive -2"}},
      {"16 filters of 4 channels over 6 input channels",
       [](DeconvSetup& s) {
         // With 16 filters and 4 kernel channels the group number is 16 / 4 = 4. The 16 output
         // channels divide by 4 but the 6 input channels leave 2, which is enough for the finding.
         s.feature = {1, 8, 8, 6};
         s.kernel = {16, 4, 4, 4};
         s.output = {1, 16, 16, 16};
       },
       false,
       {"Input channel 6 and output channel (number of filter) 16 must be divisible by group number 4"}},
      {"kernel channels 0: no group number",
       [](DeconvSetup& s) {
         // A zero here would be the divisor of the group number, so the group rule has to be
         // passed over. The empty expected list also shows that nothing else objects.
         s.kernel = {16, 4, 4, 0};
       },
       false,
       {}},
      {"channels 2049 in and 0 out",
       [](DeconvSetup& s) {
         // One value just above the range and one just below it. Both are expected, so a bad input
         // channel count must not hide a bad output one.
         s.feature = {1, 8, 8, 2049};
         s.output = {1, 16, 16, 0};
       },
       false,
       {"input feature channel expect range: [1, 2048], but the value is 2049",
        "output feature channel expect range: [1, 2048], but the value is 0"}},
      {"output padding (1, 2)",
       [](DeconvSetup& s) {
         // Only the second value is out of range, yet the message prints the whole pair.
         s.output_padding = {1, 2};
       },
       false,
       {"OutputPadding expect data shape range: [[0, 1],[0, 1]], but the data shape is [1, 2]"}},
      {"kernel and padding bound past 32 bits",
       strided({16, 4294967295u, 4, 32}, {1, 2}, {-1, 0}),
       false,
       {"kernel size expect data shape range: [[2, 14],[2, 14]], but the data shape is [4294967295, 4]",
        "Padding expect data shape range: [[0, 4294967295],[0, 2]], but the data shape is [-1, 0]"}},
  };
  for (const Case& c : cases) {
    DeconvSetup setup;
    c.change(setup);
    const std::shared_ptr<Layer> layer = setup.Build();
    // A fresh manager per case, because all these layers are named "deconv" and a shared one would
    // mix their findings.
    Q7Q7ACheckerManager manager({}, c.q7a);
    DeconvQ7Checker().Check(*layer, manager);
    EXPECT_EQ(MessagesOf(manager, "deconv"), c.want) << c.name;
    // Catches findings filed under another layer's name, which MessagesOf would not show. A
    // passing layer may have no entry at all, hence at most one rather than exactly one.
    EXPECT_LE(manager.layer_messages.size(), 1u) << c.name;
  }
}

// The output of a deconvolution may be read by a Relu only if nothing else reads it. Two poolings
// are fine, since the rule starts to apply when a Relu is among the readers.
TEST(DeconvQ7CheckerTest, ReluSharing) {
  struct Case {
    const char* name;
    Tensor::element_type_t output_type;
    // Listed in reading order. The first case puts the pooling before the Relu, so looking at the
    // first reader alone would miss it.
    std::vector<const char*> readers;
    Messages want;
  };
  const Case cases[] = {
      {"a Relu and a pooling read the output",
       Tensor::INT8,
       {"pool", "relu"},
       {"Output feature must only be use by relu layer relu but other layer detected."}},
      {"an int16 output read by the Relu alone: no element-type rule", Tensor::INT16, {"relu"}, {}},
      {"two poolings", Tensor::INT8, {"pool", "pool"}, {}},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<Layer> deconv = DeconvSetup().Build();
    deconv->output_tensors[0]->element_type = c.output_type;
    Q7Q7ACheckerManager manager({}, false);
    // The checker learns of readers from this map, keyed by the tensor's address, so the key must
    // come from the very tensor the layer holds. The reference makes the pushes below land in the
    // manager.
    auto& readers = manager.qxir_manager.tensor_consumers[deconv->output_tensors[0].get()];
    // Copying into a std::string makes the comparison below compare text; comparing the const
    // char* values would compare addresses.
    for (const std::string name : c.readers) {
      if (name == "relu") {
        readers.push_back(std::make_shared<qxir::ReluLayer>(name, deconv->output_tensors, std::vector<TensorPtr>{}));
      } else {
        readers.push_back(
            std::make_shared<qxir::MaxPoolingLayer>(name, deconv->output_tensors, std::vector<TensorPtr>{}));
      }
    }
    DeconvQ7Checker().Check(*deconv, manager);
    EXPECT_EQ(MessagesOf(manager, "deconv"), c.want) << c.name;
    // The finding belongs to the deconvolution, even though its text names the Relu.
    EXPECT_EQ(MessagesOf(manager, "relu"), Messages{}) << c.name;
  }
}

// A pooling layer of `pool_kind` over `in`, writing `out`.
std::shared_ptr<Layer> Pool(int32_t pool_kind, Shape in, Shape out, SpatialPair kernel = {3, 3},
                            SpatialPair stride = {2, 2}, SpatialPair padding = {1, 1}) {
  const std::vector<TensorPtr> inputs = {T("in", std::move(in))};
  const std::vector<TensorPtr> outputs = {T("out", std::move(out))};
  // Used for kinds 0, 1 and 4 only. For the global kinds the kernel, stride and padding arguments
  // are ignored.
  const auto windowed = [&](auto layer) -> std::shared_ptr<Layer> {
    layer->kernel = kernel;
    layer->stride = stride;
    layer->padding = padding;
    return layer;
  };
  // The numbers are those PoolQ7Checker takes, so one number can select both the layer and its
  // checker. Anything outside 0 to 4 builds the S global average, which is how kind 5 gets here.
  switch (pool_kind) {
    case 0:
      return windowed(std::make_shared<qxir::MaxPoolingLayer>("pool", inputs, outputs));
    case 1:
      return windowed(std::make_shared<qxir::AvgPoolingLayer>("pool", inputs, outputs));
    case 2:
      return std::make_shared<qxir::GlobalMaxPoolingLayer>("pool", inputs, outputs);
    case 3: {
      // A shift at which every map here keeps an average multiplier above 0.
      auto layer = std::make_shared<qxir::GlobalAvgPoolingLayer>("pool", inputs, outputs);
      // 2^15 is 32768, so the largest map checked at this shift, 8193 x 1, still gets trunc(32768
      // / 8193) = 3.
      layer->result_right_shift = 15;
      return layer;
    }
    case 4:
      return windowed(std::make_shared<qxir::SAvgPoolingLayer>("pool", inputs, outputs));
    default:
      return std::make_shared<qxir::SGlobalAvgPoolingLayer>("pool", inputs, outputs);
  }
}

// Replaces the shift of 15 to reach the edge of the multiplier rule. At shift 9, 22 x 22 is 484
// positions and trunc(512 / 484) = 1, while 23 x 23 is 529 and gives 0. Shift 10 repairs the
// latter, as trunc(1024 / 529) = 1, and 64 x 64 = 4096 positions need shift 12.
std::shared_ptr<Layer> ShiftedGlobalAverage(uint32_t h, uint32_t w, uint32_t shift) {
  auto layer = Pool(3, {1, h, w, 16}, {1, 1, 1, 16});
  // The cast is not checked at run time. It holds because Pool builds a GlobalAvgPoolingLayer for
  // kind 3, so the two must change together.
  std::static_pointer_cast<qxir::GlobalAvgPoolingLayer>(layer)->result_right_shift = shift;
  return layer;
}

// Keeps the shift of 15 from Pool, so for the small maps used here the output type alone decides
// the result.
std::shared_ptr<Layer> GlobalAverageInto(uint32_t h, uint32_t w, Tensor::element_type_t type) {
  auto layer = Pool(3, {1, h, w, 16}, {1, 1, 1, 16});
  layer->output_tensors[0]->element_type = type;
  return layer;
}

// A scale-quantised global average (`pool_kind` 5), or average pooling of a window over the whole
// map (4), of h x w positions into `type`.
std::shared_ptr<Layer> ScaledGlobalAverageInto(uint32_t h, uint32_t w, Tensor::element_type_t type,
                                               int32_t pool_kind = 5) {
  // The window equals the map, which matters for kind 4 only, as kind 5 has no window. The casts
  // are needed because braces do not allow narrowing uint32_t to int32_t.
  auto layer = Pool(pool_kind, {1, h, w, 16}, {1, 1, 1, 16}, {static_cast<int32_t>(h), static_cast<int32_t>(w)});
  layer->output_tensors[0]->element_type = type;
  return layer;
}

// Runs hand-built layers through the checker of their kind and compares the full list of findings,
// as the deconvolution test does. Many cases come in pairs on either side of a limit, so a limit
// that moves by one shows up.
TEST(PoolQ7CheckerTest, Rules) {
  struct Case {
    const char* name;
    // Given to the checker, and must match the kind the layer was built with.
    int32_t pool_kind;
    std::shared_ptr<Layer> layer;
    bool q7a;
    Messages want;
  };
  const Shape f = {1, 8, 8, 16};
  // The common start of the max pooling message. The cases append the kernel, then the padding,
  // then the stride, in the order the message prints them.
  const std::string max_rule =
      "Max pooling must be: [1, 1] <= kernel <= [64, 64], [1, 1] <= stride <= [185, 185], and the padding should be "
      "non-negative number.\n\tHowever, provided kernel is [";
  const char* const int8_only = "Velna/Velna2 Global Average Pooling layer only support output int8";
  // Layers that need a change after Pool are prepared here, because the table below can only hold
  // finished ones.
  auto int16_out = Pool(3, {1, 65, 64, 16}, {1, 1, 1, 16});
  int16_out->output_tensors[0]->element_type = Tensor::INT16;
  // Breaks two rules at once, 9000 channels against a limit of 8192 and two inputs instead of one,
  // to fix which is reported first.
  auto two_inputs = Pool(0, {1, 8, 8, 9000}, f);
  two_inputs->input_tensors.push_back(T("in2", f));
  auto null_input = Pool(1, f, f);
  null_input->input_tensors[0] = nullptr;
  auto no_input = Pool(1, f, f);
  // An empty list, unlike the null tensor above, leaves no input 0 to look at. It must end in the
  // count message instead of the null message.
  no_input->input_tensors.clear();
  // The output shape decides some rules. A max pooling stride of 300 passes when the output height
  // is 1, and an S average pooling escapes the 7 x 7 kernel limit when its output is 1x1, while
  // the plain one does not. A max pooling kernel covering the whole input even passes with stride
  // 0 and padding -1. The 65536 x 65536 map has 2^32 positions, a product that wraps to 0 in 32
  // bits.
  const Case cases[] = {
      {"a max pooling passes", 0, Pool(0, f, {1, 4, 4, 16}), false, {}},
      {"a max pooling kernel over the whole input", 0, Pool(0, f, {1, 1, 1, 16}, {8, 8}, {0, 0}, {-1, -1}), false, {}},
      {"a max pooling to height 1 takes any stride",
       0,
       Pool(0, f, {1, 1, 4, 16}, {3, 3}, {300, 300}, {0, 0}),
       false,
       {}},
      {"a max pooling kernel (65, 3)",
       0,
       Pool(0, {1, 80, 8, 16}, {1, 4, 4, 16}, {65, 3}),
       false,
       {max_rule + "65, 3], provided padding is [1, 1], provided stride=[2, 2]"}},
      {"a max pooling padding (-1, 0)",
       0,
       Pool(0, f, {1, 4, 4, 16}, {3, 3}, {2, 2}, {-1, 0}),
       false,
       {max_rule + "3, 3], provided padding is [-1, 0], provided stride=[2, 2]"}},
      {"a max pooling stride (186, 1)",
       0,
       Pool(0, f, {1, 4, 4, 16}, {3, 3}, {186, 1}),
       false,
       {max_rule + "3, 3], provided padding is [1, 1], provided stride=[186, 1]"}},
      {"an average pooling kernel 7x7", 1, Pool(1, f, {1, 2, 2, 16}, {7, 7}), false, {}},
      {"an average pooling kernel 8x8 over the whole input",
       1,
       Pool(1, f, {1, 1, 1, 16}, {8, 8}),
       false,
       {"Kernel shape expect data shape range: [[1, 7],[1, 7]], but the data shape is [8, 8]"}},
      {"an S average pooling to 1x1 gets the global rule",
       4,
       Pool(4, {1, 64, 64, 16}, {1, 1, 1, 16}, {64, 64}),
       false,
       {}},
      // The map's size of a global average is the compile's to judge, on both marches.
      {"an S average pooling to 1x1 over 65x64", 4, Pool(4, {1, 65, 64, 16}, {1, 1, 1, 16}, {8, 8}), false, {}},
      {"an S average pooling to 2x2",
       4,
       Pool(4, {1, 64, 64, 16}, {1, 2, 2, 16}, {8, 8}),
       false,
       {"Kernel shape expect data shape range: [[1, 7],[1, 7]], but the data shape is [8, 8]"}},
      {"global average 64x64 on Q7", 3, Pool(3, {1, 64, 64, 16}, {1, 1, 1, 16}), false, {}},
      {"global average 65x64 on Q7", 3, Pool(3, {1, 65, 64, 16}, {1, 1, 1, 16}), false, {}},
      {"global average 65x64 on Q7A", 3, Pool(3, {1, 65, 64, 16}, {1, 1, 1, 16}), true, {}},
      {"global average 8193x1 on Q7A", 3, Pool(3, {1, 8193, 1, 16}, {1, 1, 1, 16}), true, {}},
      {"S global average 64x129 on Q7A", 5, Pool(5, {1, 64, 129, 16}, {1, 1, 1, 16}), true, {}},
      // Over at most 7 x 7 the averaging depthwise convolution writes int32 results, and for a plain
      // average float32 ones too; no unit writes uint16 or int4 ones, which the check refuses by
      // FirstGenerationGlobalAverageOutputType. The compile that follows the check judges the
      // rest by its own rules: int16 outputs, and above 7 x 7 every output but int8.
      {"global average to int16", 3, int16_out, false, {}},
      {"global average 7x7 to float32", 3, GlobalAverageInto(7, 7, Tensor::F32), false, {}},
      {"global average 3x5 to int32", 3, GlobalAverageInto(3, 5, Tensor::INT32), true, {}},
      {"global average 7x8 to float32", 3, GlobalAverageInto(7, 8, Tensor::F32), false, {}},
      {"global average 8x7 to int32", 3, GlobalAverageInto(8, 7, Tensor::INT32), true, {}},
      {"global average 8x8 to uint16", 3, GlobalAverageInto(8, 8, Tensor::UINT16), true, {}},
      {"global average 7x7 to uint16", 3, GlobalAverageInto(7, 7, Tensor::UINT16), false, {int8_only}},
      {"global average 2x2 to int4", 3, GlobalAverageInto(2, 2, Tensor::INT4), true, {int8_only}},
      {"S global average 7x7 to int32", 5, ScaledGlobalAverageInto(7, 7, Tensor::INT32), true, {}},
      {"S global average 7x7 to float32", 5, ScaledGlobalAverageInto(7, 7, Tensor::F32), true, {int8_only}},
      {"S average pooling 7x7 to 1x1 float32", 4, ScaledGlobalAverageInto(7, 7, Tensor::F32, 4), true, {int8_only}},
      {"S global average 7x8 to int32", 5, ScaledGlobalAverageInto(7, 8, Tensor::INT32), true, {}},
      {"global average 22x22 at shift 9", 3, ShiftedGlobalAverage(22, 22, 9), false, {}},
      {"global average 23x23 at shift 9",
       3,
       ShiftedGlobalAverage(23, 23, 9),
       false,
       {"a global average pooling over 23 x 23 positions at result right shift 9 is not supported: its average "
        "multiplier trunc(2^9 / (23 x 23)) is 0, as for every window above 512 positions (square windows from 23 x 23 "
        "up), so every output would be 0; a result right shift of at least 10 keeps it above 0"}},
      {"global average 64x64 at shift 9",
       3,
       ShiftedGlobalAverage(64, 64, 9),
       true,
       {"a global average pooling over 64 x 64 positions at result right shift 9 is not supported: its average "
        "multiplier trunc(2^9 / (64 x 64)) is 0, as for every window above 512 positions (square windows from 23 x 23 "
        "up), so every output would be 0; a result right shift of at least 12 keeps it above 0"}},
      {"global average 64x64 at shift 12", 3, ShiftedGlobalAverage(64, 64, 12), true, {}},
      {"global average 65536x65536", 5, Pool(5, {1, 65536, 65536, 16}, {1, 1, 1, 16}), true, {}},
      {"global max of any size", 2, Pool(2, {1, 5000, 5000, 16}, {1, 1, 1, 16}), false, {}},
      {"global max of a 3-dimensional input",
       2,
       Pool(2, {8, 8, 16}, {1, 1, 1, 16}),
       false,
       {"Feature (in) dimension CHECK failed: 3 == 4",
        "pool layer, input and output shape should be 4, but the input shape is3, and the output shape is 4"}},
      {"two inputs: the feature check comes first",
       0,
       two_inputs,
       false,
       {"Input feature channel expect range: [1, 8192], but the value is 9000",
        "pool layer, number of input should be: 1, number of output should be: 1. But the number of input is: 2, and "
        "the number of output is: 1"}},
      {"a null input", 1, null_input, false, {"Tensor input 0 cannot be null"}},
      {"no input",
       1,
       no_input,
       false,
       {"pool layer, number of input should be: 1, number of output should be: 1. But the number of input is: 0, and "
        "the number of output is: 1"}},
  };
  for (const Case& c : cases) {
    Q7Q7ACheckerManager manager({}, c.q7a);
    PoolQ7Checker(c.pool_kind).Check(*c.layer, manager);
    EXPECT_EQ(MessagesOf(manager, "pool"), c.want) << c.name;
  }
}

TEST(PoolQ7CheckerTest, DescriptionsByKind) {
  // Indexed by pool kind, so the order of the texts is the numbering of the kinds.
  const char* const want[] = {
      "Max pool param:\nkernel shape limitation: [1, 64], stride limitation: [1, 185], padding >= 0",
      "Avg pool param:\n Kernel = [1, 7]\n",
      "Global max param:\n kernel shape limitation: [[1,1024], [1,1024]]\n",
      "Global avg param:\n output int8, or int32 or float32 over at most 7 x 7; the map's H x W is judged by the "
      "compile\n",
      "Squanti avg pool param:\n Kernel = [1, 7]\n",
      "Squanti global avg param:\n output int8; the map's H x W is judged by the compile\n",
  };
  // The bound has to equal the number of texts above; a larger one would read past the array.
  for (int32_t kind = 0; kind < 6; ++kind) EXPECT_EQ(PoolQ7Checker(kind).GetDescription(), want[kind]) << kind;
  // The first kind past the valid ones. The exit happens in a child process, so the test itself
  // goes on, and the anchored pattern allows no other error output around the line.
  EXPECT_EXIT(PoolQ7Checker(6).GetDescription(), testing::ExitedWithCode(2), "^ERROR: Should not reach here.\n$");
  Q7Q7ACheckerManager manager({}, false);
  // The layer is a sound max pooling, so only the checker's kind of -1 can cause the exit. Check
  // has its own text, which differs from that of GetDescription in its first letter.
  EXPECT_EXIT(PoolQ7Checker(-1).Check(*Pool(0, {1, 8, 8, 16}, {1, 4, 4, 16}), manager), testing::ExitedWithCode(2),
              "^ERROR: should not reach here\n$");
}

// A layer that claims a deconvolution's kind without being of its class.
class NotADeconvolution : public Layer {
 public:
  // Passes any test of the kind, so the mismatch can only be noticed by looking at the object's
  // real class.
  layer_type_t GetLayerType() const override { return Layer::Deconvolution; }
};

// Two different failures: a Relu is a kind the checker does not handle, while the second layer has
// the right kind but the wrong class. The expected prefixes tell them apart. gtest runs suites
// whose names end in DeathTest before the others.
TEST(DeconvQ7CheckerDeathTest, OtherKindsAndClassesAreInternalErrors) {
  Q7Q7ACheckerManager manager({}, false);
  EXPECT_DEATH(DeconvQ7Checker().Check(qxir::ReluLayer(), manager), "unreachable code: ");
  EXPECT_DEATH(DeconvQ7Checker().Check(NotADeconvolution(), manager), "internal error: ");
}

// Expects nothing of the messages. It passes if none of the checks crashes, throws or exits,
// whatever the mix of null tensors, odd ranks, wrong counts and extreme numbers.
TEST(Q7DeconvPoolCheckersPropertyTest, RandomLayersNeverEndTheProcess) {
  // A fixed seed, so a failing run can be repeated.
  std::mt19937 random(220);
  // Gives 0 to n - 1; n must not be 0, as it is the divisor.
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  // Half of the draws are ordinary sizes from 1 to 16. The rest are 0, the three largest 32-bit
  // values, or 65536 to 65538, where the product of two already exceeds 32 bits.
  const auto dimension = [&]() -> uint32_t {
    switch (pick(6)) {
      case 0:
        return 0;
      case 1:
        return 4294967295u - pick(3);
      case 2:
        return 65536u + pick(3);
      default:
        return 1u + pick(16);
    }
  };
  // Mixes the two values at either end of int32_t with small ones from -4 to 9. The lowest value
  // matters because its negation does not fit in int32_t.
  const auto value = [&]() -> int32_t {
    switch (pick(5)) {
      case 0:
        return std::numeric_limits<int32_t>::min() + static_cast<int32_t>(pick(2));
      case 1:
        return std::numeric_limits<int32_t>::max() - static_cast<int32_t>(pick(2));
      case 2:
        // The cast comes before the minus sign; negating the unsigned number would wrap to a huge
        // value first.
        return -static_cast<int32_t>(pick(5));
      default:
        return static_cast<int32_t>(pick(10));
    }
  };
  const auto pair = [&]() { return SpatialPair{value(), value()}; };
  const auto tensor = [&](const char* name) -> TensorPtr {
    if (pick(8) == 0) return nullptr;
    // One draw in three takes a rank from 0 to 11, the others 4, so enough tensors get past the
    // rank check to reach the later rules.
    Shape shape(pick(3) == 0 ? pick(12) : 4);
    for (uint32_t& d : shape) d = dimension();
    return T(name, shape, static_cast<Tensor::element_type_t>(pick(18)));
  };
  const auto tensors = [&](uint32_t usual, const char* name) {
    // One list in six gets 0 to 5 entries instead of the usual number, which includes the empty
    // list.
    std::vector<TensorPtr> list(pick(6) == 0 ? pick(6) : usual);
    for (TensorPtr& t : list) t = tensor(name);
    return list;
  };
  for (int round = 0; round < 4000; ++round) {
    // 0 and 1 are the two deconvolution classes; 2 to 7 become pool kinds 0 to 5 by subtracting 2.
    const uint32_t which = pick(8);
    std::shared_ptr<Layer> layer;
    if (which < 2) {
      const auto fill = [&](auto deconv) -> std::shared_ptr<Layer> {
        deconv->name = "deconv";
        deconv->input_tensors = tensors(4, "in");
        deconv->output_tensors = tensors(1, "out");
        // Half of the strides come from 0 to 8, so that supported ones such as 2, 4 and 8 turn up
        // often and the rules behind the stride checks are exercised too.
        deconv->stride = pick(2) ? pair() : SpatialPair{static_cast<int32_t>(pick(9)), static_cast<int32_t>(pick(9))};
        deconv->padding = pair();
        deconv->output_padding = pair();
        deconv->dilation = pair();
        return deconv;
      };
      layer = which == 0 ? fill(std::make_shared<qxir::DeconvolutionLayer>())
                         : fill(std::make_shared<qxir::SDeconvolutionLayer>());
    } else {
      // The empty shapes are placeholders, as both tensor lists are replaced right below. C++
      // leaves the order of the three pair() calls open, so compilers may build different layers
      // from the same seed.
      layer = Pool(static_cast<int32_t>(which - 2), {}, {}, pair(), pair(), pair());
      layer->input_tensors = tensors(1, "in");
      layer->output_tensors = tensors(1, "out");
    }
    // The same layer goes through both marches, each with its own manager, so findings and readers
    // do not carry over.
    for (bool q7a : {false, true}) {
      Q7Q7ACheckerManager manager({}, q7a);
      // The list may be empty and its first tensor null, so both are tested before the address is
      // used as a key.
      if (!layer->output_tensors.empty() && layer->output_tensors[0] != nullptr && pick(2)) {
        auto& readers = manager.qxir_manager.tensor_consumers[layer->output_tensors[0].get()];
        // Adds 0 to 2 Relus. With 0 the lookup above has still created an entry, so the checker
        // also meets a tensor with an empty list of readers, as well as one with no entry.
        for (uint32_t i = pick(3); i > 0; --i) {
          readers.push_back(
              std::make_shared<qxir::ReluLayer>("relu", std::vector<TensorPtr>{}, std::vector<TensorPtr>{}));
        }
      }
      if (which < 2) {
        DeconvQ7Checker().Check(*layer, manager);
      } else {
        PoolQ7Checker(static_cast<int32_t>(which - 2)).Check(*layer, manager);
      }
    }
  }
}

}  // namespace
}  // namespace qxdk::checker
