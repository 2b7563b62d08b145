// The convolution-family builders: shapes, attributes, checks, sum-in and fused ReLU.
#include "python/conv_builders.h"

#include <gtest/gtest.h>

#include "python/model_context.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/conv_layers.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using testing_support::UserErrorOf;

// Builds convolution layers from plain argument lists and reads the registered tensors and layers
// back by name. A test registers its input tensors, adjusts a Conv to the arguments it is about,
// then calls Build or BuildDeconv. All calls share one context, in which a standing tensor is
// reused, so tests pick fresh names or clear the context where a shape matters. Refusals are
// checked by their message and often by a tensor count, which shows whether the call stopped
// before making anything. Those counts need the context to be empty when a test starts.
class ConvBuildersTest : public testing_support::ContextTest {};

// The defaults form a valid call: a 3x3 kernel with stride 1 and padding 1 keeps the height, as 4
// + 2 - 3 + 1 = 4. A test changes just the fields it is about, so a refusal can be put down to
// them.
struct Conv {
  std::string input = "x";
  std::string layer = "conv";
  int filters = 16;
  std::vector<std::int32_t> kernel{3, 3}, stride{1, 1}, padding{1, 1}, dilation{1, 1};
  int groups = 1;
  bool bias = false, relu = false;
  // The string "null" stands for an absent tensor. It leaves an empty slot in the layer's inputs
  // instead of shortening the list.
  std::string sumin = "null";
  std::string output = "out";
  // The weight and bias names are fixed, so two builds in one context share "w" and "b". A test
  // that checks the weight's shape has to do so after the first build in a clean context.
  std::string Build() const {
    return CreateConvolutionLayer(input, layer, filters, kernel, stride, padding, dilation, groups, bias, relu, sumin,
                                  "int8", output, "int8", "w", {}, "b", {}, true);
  }
  // The transposed convolution takes output padding in the place where the convolution takes
  // dilation, so the dilation field carries it here. Tests that expect a given output size set it
  // to 0,0.
  std::string BuildDeconv() const {
    return CreateDeconvolutionLayer(input, layer, filters, kernel, stride, padding, dilation, groups, bias, relu, sumin,
                                    "int8", output, "int8", "w", {}, "b", {}, false);
  }
};

// The lookup throws for an unregistered name, so a tensor that was not made fails the test with an
// exception and not through a null pointer.
std::vector<std::uint32_t> ShapeOf(const std::string& name) { return LookupTensorByName(name)->shape; }

TEST_F(ConvBuildersTest, ConvolutionShapesAndAttributes) {
  CreateTensor("x", {1, 4, 4, 8}, "int8", {}, {}, {});
  Conv c;
  EXPECT_EQ(c.Build(), "out");
  // The weight is laid out as filters, kernel height, kernel width, then input channels divided by
  // groups: 16, 3, 3 and 8 / 1.
  EXPECT_EQ(ShapeOf("w"), (std::vector<std::uint32_t>{16, 3, 3, 8}));
  EXPECT_EQ(ShapeOf("out"), (std::vector<std::uint32_t>{1, 4, 4, 16}));
  auto layer = std::dynamic_pointer_cast<qxir::ConvolutionLayer>(LookupLayerByName("conv"));
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->padding, qxir::SpatialPair(1, 1));
  EXPECT_TRUE(layer->enable_rounding);
  // The slots are input, weight, bias and sum-in. The last two stay as null entries when unused,
  // so later code can rely on fixed positions.
  ASSERT_EQ(layer->input_tensors.size(), 4u);
  EXPECT_EQ(layer->input_tensors[2], nullptr);
  EXPECT_EQ(layer->input_tensors[3], nullptr);
  // The buffer is sized from the weight's shape: 16 * 3 * 3 * 8 = 1152 entries.
  EXPECT_EQ(LookupTensorByName("w")->data.size(), 16u * 9 * 8);
}

TEST_F(ConvBuildersTest, OutputSizeCases) {
  struct Case {
    const char* name;
    std::int32_t h;
    std::vector<std::int32_t> kernel, stride, padding, dilation;
    std::uint32_t want;
  };
  // The height is (h + pads - effective kernel) / stride + 1, rounded down. For 224 with padding 3
  // on both sides that is 223 / 2 + 1 = 112. The 2,2,3,3 row adds 2 and 3, giving 222 / 2 + 1 =
  // 112, while counting 2 twice would give 111. Dilation 2 stretches a kernel of 3 to 5, so 7 - 5
  // + 1 = 3.
  const Case cases[] = {
      {"7x7 s2 p3", 224, {7, 7}, {2, 2}, {3, 3}, {1, 1}, 112},
      {"7x7 s2 p3333", 224, {7, 7}, {2, 2}, {3, 3, 3, 3}, {1, 1}, 112},
      {"7x7 s2 p2233", 224, {7, 7}, {2, 2}, {2, 2, 3, 3}, {1, 1}, 112},
      {"dilation 2", 7, {3, 3}, {1, 1}, {0, 0}, {2, 2}, 3},
      {"stride 2", 5, {3, 3}, {2, 2}, {0, 0}, {1, 1}, 2},
  };
  int i = 0;
  for (const Case& k : cases) {
    // Each case needs its own names, because an output that already stands would keep its old
    // shape and hide the size computed for the next case.
    const std::string x = "x" + std::to_string(i++);
    CreateTensor(x, {1, k.h, k.h, 3}, "int8", {}, {}, {});
    Conv c;
    c.input = x;
    c.kernel = k.kernel;
    c.stride = k.stride;
    c.padding = k.padding;
    c.dilation = k.dilation;
    c.output = x + ".out";
    c.layer = x + ".conv";
    c.Build();
    EXPECT_EQ(ShapeOf(c.output)[1], k.want) << k.name;
  }
  // Index 2 is the 2,2,3,3 case. The layer keeps the first two values of a four-value padding,
  // although the output size above took the larger ones into account.
  auto layer = std::dynamic_pointer_cast<qxir::ConvolutionLayer>(LookupLayerByName("x2.conv"));
  EXPECT_EQ(layer->padding, qxir::SpatialPair(2, 2));
}

TEST_F(ConvBuildersTest, GroupsShapeTheWeight) {
  CreateTensor("x", {1, 8, 8, 32}, "int8", {}, {}, {});
  Conv c;
  c.groups = 4;
  c.Build();
  // Each filter sees the channels of one group: 32 / 4 = 8.
  EXPECT_EQ(ShapeOf("w")[3], 8u);
  // Groups that do not divide the channels would drop channels from every filter's reach.
  CleanUpContext();
  CreateTensor("y", {1, 8, 8, 30}, "int8", {}, {}, {});
  // The same Conv still asks for 4 groups, and 30 leaves a remainder of 2.
  c.input = "y";
  EXPECT_EQ(UserErrorOf([&] { c.Build(); }),
            "ERROR: CreateConvolutionLayer: num_group must divide the input's 30 channels, got 4");
  // The one tensor is "y", so the refusal came before the weight or the output was registered.
  EXPECT_EQ(Context().tensors.size(), 1u);
}

TEST_F(ConvBuildersTest, ChecksComeBeforeAnythingIsMade) {
  CreateTensor("x", {1, 4, 4, 8}, "int8", {}, {}, {});
  struct Case {
    const char* want;
    Conv conv;
  };
  std::vector<Case> cases(5);
  // Each entry starts from the valid defaults and breaks one field, so the expected message cannot
  // come from a different check.
  cases[0] = {"invalid kernel setting", Conv{}};
  cases[0].conv.kernel = {3};
  cases[1] = {"invalid stride setting", Conv{}};
  cases[1].conv.stride = {1, 1, 1};
  cases[2] = {"invalid padding setting", Conv{}};
  cases[2].conv.padding = {1, 1, 1};
  cases[3] = {"invalid dilation setting", Conv{}};
  cases[3].conv.dilation = {1};
  cases[4] = {"conv: Inference output h should be non-negative.", Conv{}};
  // A kernel height of 9 does not fit in the padded height: 4 + 1 + 1 - 9 = -3. The width stays
  // valid, so the message has to name h.
  cases[4].conv.kernel = {9, 3};
  for (const Case& k : cases) {
    EXPECT_EQ(MessageOf([&] { k.conv.Build(); }), k.want);
    EXPECT_EQ(Context().tensors.size(), 1u) << k.want;
  }
  // The values a user gets wrong are refused by argument, the transposed convolution's as its own.
  std::vector<Case> refused(9);
  refused[0] = {"ERROR: CreateConvolutionLayer: stride must hold sizes of at least 1, got 0,1", Conv{}};
  refused[0].conv.stride = {0, 1};
  refused[1] = {"ERROR: CreateConvolutionLayer: num_group must be a positive count, got 0", Conv{}};
  // Zero has to be caught before the divisibility checks, which would otherwise divide by it.
  refused[1].conv.groups = 0;
  refused[2] = {"ERROR: CreateConvolutionLayer: num_filter must be a positive count, got -8", Conv{}};
  refused[2].conv.filters = -8;
  refused[3] = {"ERROR: CreateConvolutionLayer: kernel must hold sizes of at least 1, got 3,-1", Conv{}};
  refused[3].conv.kernel = {3, -1};
  refused[4] = {"ERROR: CreateConvolutionLayer: padding must hold sizes of 0 or more, got -1,1", Conv{}};
  refused[4].conv.padding = {-1, 1};
  refused[5] = {"ERROR: CreateConvolutionLayer: dilation must hold sizes of at least 1, got 1,0", Conv{}};
  refused[5].conv.dilation = {1, 0};
  refused[6] = {"ERROR: CreateConvolutionLayer: num_group must divide the input's 8 channels, got 3", Conv{}};
  // Neither the 8 channels nor the 16 filters divide by 3. The message names the channels, which
  // fixes the order of the two checks.
  refused[6].conv.groups = 3;
  refused[7] = {"ERROR: CreateConvolutionLayer: num_group must divide the 10 filters, got 4", Conv{}};
  // Four groups divide the 8 channels, so this call passes the channel check and reaches the one
  // on filters, where 10 leaves a remainder of 2.
  refused[7].conv.groups = 4;
  refused[7].conv.filters = 10;
  refused[8] = {
      "ERROR: CreateConvolutionLayer: the weight of shape 2147483647,3,3,8 would hold more than 268435456 "
      "values",
      Conv{}};
  // The largest 32-bit count times 3 * 3 * 8 is far beyond both the limit and a 32-bit product, so
  // the size must be judged before it can wrap or be allocated.
  refused[8].conv.filters = 2147483647;
  for (const Case& k : refused) {
    EXPECT_EQ(UserErrorOf([&] { k.conv.Build(); }), k.want);
    EXPECT_EQ(Context().tensors.size(), 1u) << k.want;
  }
  Conv negative_output_padding;
  negative_output_padding.dilation = {0, -1};
  EXPECT_EQ(UserErrorOf([&] { negative_output_padding.BuildDeconv(); }),
            "ERROR: CreateDeconvolutionLayer: output_padding must hold sizes of 0 or more, got 0,-1");
  Conv filters_over_groups;
  // Zero is a valid output padding, unlike a dilation of zero. Eight groups divide the 8 channels,
  // which leaves the 12 filters as the only mismatch.
  filters_over_groups.dilation = {0, 0};
  filters_over_groups.groups = 8;
  filters_over_groups.filters = 12;
  EXPECT_EQ(UserErrorOf([&] { filters_over_groups.BuildDeconv(); }),
            "ERROR: CreateDeconvolutionLayer: num_group must divide the 12 filters, got 8");
  EXPECT_EQ(Context().tensors.size(), 1u);
  Conv null_input;
  null_input.input = "null";
  EXPECT_EQ(MessageOf([&] { null_input.Build(); }), "conv: input 0 must not be \"null\"");
  CreateTensor("flat", {4, 8}, "int8", {}, {}, {});
  Conv flat;
  flat.input = "flat";
  EXPECT_EQ(MessageOf([&] { flat.Build(); }), "Only support 4-dimensional input shape for ConvolutionLayer!");
}

TEST_F(ConvBuildersTest, SuminAndFusedRelu) {
  CreateTensor("x", {1, 8, 8, 8}, "int8", {}, {}, {});
  CreateTensor("s", {1, 8, 8, 32}, "int8", {}, {}, {});
  // The sum-in has 32 channels against the 16 filters. This check runs after the output is
  // registered, unlike the argument checks, so the failed call leaves "out" behind. On its own the
  // transposed convolution would compute a height of 7 - 2 + 3 + 1 = 9 here, so the 8 in its
  // message comes from the standing tensor.
  Conv c;
  c.sumin = "s";
  EXPECT_EQ(MessageOf([&] { c.Build(); }),
            "sumin tensor \"s\" must have the same shape as the output tensor: 1,8,8,32 vs. 1,8,8,16");
  // "out" stands from the failed call above, so the transposed convolution reuses its shape.
  EXPECT_EQ(MessageOf([&] { c.BuildDeconv(); }),
            "sumin tensor \"s\" must have the same shape as the output tensor: 1,8,8,32vs. 1,8,8,16");
  // Without this, the next build would pick up the "out" and "w" left by the failed calls.
  CleanUpContext();
  CreateTensor("x", {1, 8, 8, 8}, "int8", {}, {}, {});
  Conv r;
  r.layer = "conv1";
  r.relu = true;
  r.bias = true;
  // This name is not registered, and the build still succeeds with a null sum-in slot, as the last
  // check of the test confirms.
  r.sumin = "unknown";
  EXPECT_EQ(r.Build(), "out");
  // With a fused ReLU the convolution writes to an intermediate tensor, and a second layer named
  // after the first turns it into "out". The caller still gets "out" back.
  EXPECT_NE(Context().tensors.count("out_before_relu"), 0u);
  auto relu = LookupLayerByName("conv1.relu");
  EXPECT_EQ(relu->GetLayerType(), qxir::Layer::Relu);
  EXPECT_EQ(relu->input_tensors[0]->name, "out_before_relu");
  EXPECT_EQ(ShapeOf("b"), std::vector<std::uint32_t>{16});
  EXPECT_EQ(LookupLayerByName("conv1")->input_tensors[3], nullptr);
}

TEST_F(ConvBuildersTest, DeconvolutionAndScope) {
  CreateTensor("x", {1, 4, 4, 8}, "int8", {}, {}, {});
  Conv d;
  d.kernel = {4, 4};
  d.stride = {2, 2};
  d.padding = {1, 1};
  d.dilation = {0, 0};  // output padding
  d.groups = 4;
  SetSQuantiScope(true);
  d.BuildDeconv();
  // The height is (4 - 1) * 2 + 4 - 2 * 1 + 0 = 8.
  EXPECT_EQ(ShapeOf("out"), (std::vector<std::uint32_t>{1, 8, 8, 16}));
  // The transposed weight starts with the 8 input channels and ends with filters per group, 16 / 4
  // = 4, the reverse of the convolution's layout.
  EXPECT_EQ(ShapeOf("w"), (std::vector<std::uint32_t>{8, 4, 4, 4}));
  EXPECT_EQ(LookupLayerByName("conv")->GetLayerType(), qxir::Layer::SDeconvolution);
  Conv bad = d;
  // Four padding values are valid for the convolution but not for the transposed one.
  bad.padding = {1, 1, 1, 1};
  EXPECT_EQ(MessageOf([&] { bad.BuildDeconv(); }), "invalid padding setting");
  Conv s;
  s.layer = "sconv";
  // A new output name keeps this 4x4 result apart from the 8x8 "out" made above.
  s.output = "sout";
  s.Build();
  EXPECT_EQ(LookupLayerByName("sconv")->GetLayerType(), qxir::Layer::SConvolution);
}

TEST_F(ConvBuildersTest, Conv3d) {
  CreateTensor("x", {1, 8, 8, 8, 4}, "int8", {}, {}, {});
  SetSQuantiScope(true);
  EXPECT_EQ(CreateConv3dLayer("x", "c3", {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, 16, 1, false, false, "null", "w",
                              {}, "b", {}, "out", "int8", false, {300}, {}, {}, {}, {}, {}),
            "out");
  EXPECT_EQ(ShapeOf("w"), (std::vector<std::uint32_t>{16, 3, 3, 3, 4}));
  // Each spatial size is (8 + 2 - 3) / 2 + 1 = 4, with the division rounded down.
  EXPECT_EQ(ShapeOf("out"), (std::vector<std::uint32_t>{1, 4, 4, 4, 16}));
  auto layer = std::dynamic_pointer_cast<qxir::Conv3dLayer>(LookupLayerByName("c3"));
  EXPECT_EQ(layer->padding_, (std::vector<std::int32_t>{1, 1, 1}));
  // Shifts are narrowed to 8 bits, so 300 becomes 300 - 256 = 44.
  EXPECT_EQ(layer->bias_left_shift_, std::vector<std::int8_t>{44});
  // Without padding, a first spatial size of 2 is too small for a kernel of 3.
  CreateTensor("small", {1, 2, 8, 8, 4}, "int8", {}, {}, {});
  EXPECT_EQ(MessageOf([] {
              CreateConv3dLayer("small", "c", {3, 3, 3}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 4, 1, false, false, "null",
                                "w2", {}, "b", {}, "o2", "int8", false, {}, {}, {}, {}, {}, {});
            }),
            "c: Inference output h should be non-negative.");
  EXPECT_EQ(MessageOf([] {
              // The zero sits in the second stride position, which the message calls w: the
              // spatial order is height, width, depth.
              CreateConv3dLayer("x", "c", {3, 3, 3}, {1, 0, 1}, {1, 1, 1}, {1, 1, 1}, 4, 1, false, false, "null", "w3",
                                {}, "b", {}, "o3", "int8", false, {}, {}, {}, {}, {}, {});
            }),
            "c: Invalid stride w, which should be non-negative.");
  EXPECT_EQ(Context().tensors.count("w3"), 0u);  // refused before the weight is made
  EXPECT_EQ(MessageOf([] {
              CreateConv3dLayer("small", "c", {3, 3, 3}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 4, 1, false, false, "null",
                                "w5", {}, "b", {}, "o5", "int8", false, {}, {}, {}, {}, {}, {});
            }),
            "c: Inference output h should be non-negative.");
  EXPECT_EQ(Context().tensors.count("w5"), 0u);
  EXPECT_EQ(UserErrorOf([] {
              // Four groups divide the 4 input channels but not the 6 filters.
              CreateConv3dLayer("x", "c", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 6, 4, false, false, "null", "w6",
                                {}, "b", {}, "o6", "int8", false, {}, {}, {}, {}, {}, {});
            }),
            "ERROR: CreateConv3dLayer: num_group must divide the 6 filters, got 4");
  CreateTensor("flat", {1, 8, 8, 4}, "int8", {}, {}, {});
  // A wrong rank ends the process with code 2 instead of throwing, so it needs a death test and
  // cannot be caught like the refusals above.
  EXPECT_EXIT(CreateConv3dLayer("flat", "c", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 4, 1, false, false, "null",
                                "w4", {}, "b", {}, "o4", "int8", false, {}, {}, {}, {}, {}, {}),
              testing::ExitedWithCode(2), "ERROR: The tensor shape should be NHWDC, and size should be 5");
}

}  // namespace
}  // namespace qxir_helper
