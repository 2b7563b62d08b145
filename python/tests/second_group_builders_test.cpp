// The activation, pooling, sum, linear-polynomial, run-length, scaled convolution and linear,
// concatenation and RoiAlign constructors, with what they register read back from the context,
// and a model of all of them saved and read back by the layer-IR reader.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>

#include "python/activation_builders.h"
#include "python/join_builders.h"
#include "python/model.h"
#include "python/model_context.h"
#include "python/scaled_builders.h"
#include "python/shape_builders.h"
#include "python/shared_builders.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/layer_archive.h"
#include "qxir/matrix_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/roi_layers.h"
#include "qxir/shape_layers.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using Shape = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;
using Ints = std::vector<std::int32_t>;
using Shifts = std::vector<std::int8_t>;
using TensorPtr = std::shared_ptr<qxir::Tensor>;

// Fixture with shorthand calls to the three constructors that take the longest argument lists.
// Each helper pins the arguments the tests don't vary, mostly to distinct values, so that two
// swapped arguments show up when the layer's fields are read back.
class SecondGroupTest : public testing_support::BuilderTest {
 protected:
  // The default accu values lie outside the signed 8-bit range on purpose: stored as int8 they
  // wrap modulo 256, so 200 becomes -56, 256 becomes 0 and -129 becomes 127. Tests that read the
  // shifts back expect those wrapped values, not clamped ones.
  static std::string SConv(const std::string& input, const std::string& name, bool relu = false,
                           const Ints& accu = {200, 256, -129}, const std::string& output = "") {
    // After accu come bias left shift 1, output scale 100000, output right shift 2, sumin scale 3
    // and sumin left shift 4. The scale is too large for 8 or 16 bits, so it also shows that
    // scales keep a wider type than shifts. The 3x3 kernel with padding 1 and stride 1 keeps
    // height and width.
    return CreateSConvolutionLayer(input, name, 8, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, relu, "null", "int8",
                                   output.empty() ? name + ".out" : output, name + ".w", {}, name + ".b", {}, true,
                                   accu, {1}, {100000}, {2}, {3}, {4});
  }
  // Padding is the one geometry argument left open, since the tests check that two values are
  // accepted and four are refused. The numbers 1 to 6 fill the six shift and scale lists in order,
  // so output scale reads back as 3 and sumin left shift as 6.
  static std::string SDeconv(const std::string& input, const std::string& name, const Ints& padding) {
    // Dilation is passed as 0,0, which the builder accepts; the layer then reports 1,1. There is
    // no bias, so the bias name is empty.
    return CreateSDeconvolutionLayer(input, name, 4, {2, 2}, {2, 2}, padding, {0, 0}, 1, false, false, "null", "int8",
                                     name + ".out", name + ".w", {}, "", {}, false, {1}, {2}, {3}, {4}, {5}, {6});
  }
  // The layer is named ra and its output ra.out on each call, so a second successful call in the
  // same context would meet names already taken. Tests that need several layers clear the context
  // between them.
  static std::string RoiAlign(const Names& features, const std::string& boxes, const Ints& size = {7, 7},
                              const std::string& pool = "avg", const std::string& padding = "border",
                              const std::vector<std::uint32_t>& stride = {}, std::int32_t step_shift = 0,
                              const std::vector<float>& augmentation = {}) {
    // The one stride list serves for both height and width. The numbers 224, 1, -100, 5, 9 and 2
    // reach base_image_scale, middle_layer_id, ignore_score_value, num_pooling, max_num_pooling
    // and area_index.
    return CreateRoiAlignLayer(features, "ra", boxes, size, stride, stride, 224, 1, -100.0f, 5, 9, pool, padding, 2,
                               true, false, augmentation, true, {}, false, true, false, true, step_shift, true, "int8",
                               "ra.out");
  }
};

// Covers leaky, scale and parametric relu: how float slopes turn into integer scale and shift
// pairs, how integer shifts are narrowed to 8 bits, and which inputs are refused without leaving
// an output tensor behind.
TEST_F(SecondGroupTest, Activations) {
  T("x", {1, 2, 2, 3});
  // One row of slopes with the integer pairs expected from it, where slope is about scale /
  // 2^shift.
  struct Slope {
    std::vector<float> slopes;
    Ints scales;
    Shifts shifts;
  };
  // The input has three channels, so a single slope is repeated three times, while a list of three
  // is converted entry by entry. In the last row -96 / 2^7 is -0.75 and 96 / 2^5 is 3. Nonzero
  // scales in these rows have a magnitude from 64 to 127, which keeps as many bits as a signed
  // byte allows: 0.1 * 2^10 is 102.4, stored as 102, and one more shift would not fit.
  const Slope slopes[] = {
      {{0.5f}, {64, 64, 64}, {7, 7, 7}},
      {{0.1f}, {102, 102, 102}, {10, 10, 10}},  // scale / 2^shift = 0.0996
      {{1.0f}, {64, 64, 64}, {6, 6, 6}},
      {{0.0f, -0.75f, 3.0f}, {0, -96, 96}, {7, 7, 5}},
  };
  int n = 0;
  for (const Slope& s : slopes) {
    const std::string name = "leaky" + std::to_string(n++);
    EXPECT_EQ(CreateLeakyReluLayer("x", name, s.slopes, "int8", name), name);
    auto layer = LayerAs<qxir::ScaleRelu>(name);
    EXPECT_EQ(layer->scales, s.scales) << name;
    EXPECT_EQ(layer->shifts, s.shifts) << name;
  }
  T("three", {2, 2, 3});
  // The slope list is empty here as well, yet the rank is what gets reported, so the rank check
  // comes before the count check.
  EXPECT_EQ(MessageOf([] { CreateLeakyReluLayer("three", "L", {}, "int8", "o"); }),
            "Only support 4-dimensional input shape for LeakyReluLayer!");
  EXPECT_EQ(MessageOf([] {
              CreateLeakyReluLayer("x", "L", {0.5f, 0.5f}, "int8", "o");
            }),
            "Error: the size of negative_slop(2) should be 1 or same as the size of channel(3)");
  // An empty list is not taken as a default slope; it fails the same count check as a list of two.
  EXPECT_EQ(MessageOf([] { CreateLeakyReluLayer("x", "L", {}, "int8", "o"); }),
            "Error: the size of negative_slop(0) should be 1 or same as the size of channel(3)");
  // A slope without a binary decomposition has no scale.
  EXPECT_EQ(MessageOf([] { CreateLeakyReluLayer("x", "L", {INFINITY}, "int8", "o"); }),
            "negative slope should be a finite number");
  // Covers all the refused calls above, which share the output name o.
  EXPECT_FALSE(Registered("o"));

  // Unlike the leaky constructor, this one takes a rank 3 input and ready-made integers. It
  // accepts one scale beside three shifts, and the shifts wrap to int8: 300 - 256 is 44 and 200 -
  // 256 is -56.
  EXPECT_EQ(CreateScaleReluLayer("three", "sr", {5}, {7, 300, 200}, "int16", "sr"), "sr");
  EXPECT_EQ(LayerAs<qxir::ScaleRelu>("sr")->shifts, (Shifts{7, 44, -56}));
  EXPECT_EQ(LookupTensorByName("sr")->element_type, qxir::Tensor::INT16);

  T("fm", {1, 8, 8, 16});
  T("w16", {16});
  T("w1", {1, 1, 1, 1});
  T("scalar", {});
  // The weight becomes the second input of the layer. The right shift 260 wraps to 4, while the
  // negative shift -1 fits and is kept.
  EXPECT_EQ(CreatePReluLayer("fm", "pr", "int8", "pr", "w16", {1}, {260}, {2}, {3}, {-1}), "pr");
  auto prelu = LayerAs<qxir::SPRelu>("pr");
  EXPECT_EQ(prelu->input_tensors[1]->name, "w16");
  EXPECT_EQ(prelu->positive_right_shift, (Shifts{4}));
  EXPECT_EQ(prelu->negative_scale, (Ints{3}));
  EXPECT_EQ(prelu->negative_right_shift, (Shifts{-1}));
  // The weight's last extent must match the input's channels: w16 matches the 16 channels of fm,
  // w1 has only one and is refused.
  EXPECT_EQ(MessageOf([] { CreatePReluLayer("fm", "L", "int8", "o", "w1", {}, {}, {}, {}, {}); }),
            "For PRelu: the channel size of weight(scale) should be same with the input channel size. If the "
            "weight(scale) channel size is 1, should use LeaklyRelu instead of PRelu.\n");
  // The scalar is the weight, not the input; the message about an input with no dimensions is
  // raised for it because fm itself has four.
  EXPECT_EQ(MessageOf([] { CreatePReluLayer("fm", "L", "int8", "o", "scalar", {}, {}, {}, {}, {}); }),
            "Only support input with at least one dimension");
  EXPECT_FALSE(Registered("o"));
}

// Covers the pooling and sum constructors. Expected shapes follow from the window arithmetic,
// refusals are split by the way they are reported, and the squanti scope is switched on only
// around the scaled pooling that needs it.
TEST_F(SecondGroupTest, PoolingAndSums) {
  T("x", {1, 5, 5, 8});
  T("y", {1, 4, 4, 8});
  // On an extent of 5, kernel 2 and stride 2 give (5 - 2) / 2 = 1.5 steps. With the ceiling flag
  // off this is cut to 1, giving 2 outputs; with it on, as in the next call, it becomes 2, giving
  // 3.
  EXPECT_EQ(ShapeOf(CreateAvgPoolingLayer("x", "a", {2, 2}, {2, 2}, {0, 0}, false, true, "int8", "a")),
            (Shape{1, 2, 2, 8}));
  EXPECT_EQ(ShapeOf(CreateAvgPoolingLayer("x", "ac", {2, 2}, {2, 2}, {0, 0}, true, false, "int8", "ac")),
            (Shape{1, 3, 3, 8}));
  // Padding 1 on both sides makes 4 into 6, and (6 - 3) / 1 + 1 is 4 again, so the ceiling flag
  // has nothing to round here.
  EXPECT_EQ(ShapeOf(CreateAvgPoolingLayer("y", "a3", {3, 3}, {1, 1}, {1, 1}, true, false, "int8", "a3")),
            (Shape{1, 4, 4, 8}));
  auto avg = LayerAs<qxir::AvgPoolingLayer>("a3");
  EXPECT_EQ(avg->kernel, (qxir::SpatialPair{3, 3}));
  EXPECT_EQ(avg->padding, (qxir::SpatialPair{1, 1}));
  // The call passes no shift, so this value is filled in on the library side.
  EXPECT_EQ(avg->result_right_shift, 9u);
  T("three", {5, 5, 8});
  // A call with the exact text it must fail with. Both tables below use it, but they are checked
  // through different helpers because the two kinds of error are reported differently.
  struct Refusal {
    std::function<void()> call;
    std::string message;
  };
  const Refusal refusals[] = {
      {[] {
         // The kernel has one value where two are needed; the padding is well formed, so the
         // length in the message is the kernel's.
         CreateAvgPoolingLayer("x", "L", {3}, {1, 1}, {1, 1}, false, false, "int8", "o");
       },
       "invalid vector length 1 to Shape2D"},
      {[] {
         // Kernel and padding both have a wrong length. The message names 3, the padding's length,
         // which pins that padding is converted before the kernel.
         CreateAvgPoolingLayer("x", "L", {3}, {1, 1}, {1, 1, 1}, false, false, "int8", "o");
       },
       "invalid vector length 3 to Shape2D"},
      {[] {
         CreateAvgPoolingLayer("three", "L", {2, 2}, {1, 1}, {0, 0}, false, false, "int8", "o");
       },
       "Only support 4-dimensional input shape!"},
      {[] {
         // The padded height is 5 + 2 * 1 = 7, smaller than the kernel height 9. The width alone
         // would have been fine.
         CreateAvgPoolingLayer("x", "L", {9, 2}, {1, 1}, {1, 0}, false, false, "int8", "o");
       },
       "pooling kernel larger than the padded input"},
      {[] { CreateGlobalMaxPoolingLayer("three", "L", "int8", "o"); },
       "Only support 4-dimensional input shape for GlobalMaxPoolingLayer!"},
      {[] { CreateSSumLayer("x", "s", "int8", "o", -1, {}, {}, {}); },
       "s. Wrong dim given, the dim value should less than the size of the shape and at least 0"},
      {[] { CreateSSumLayer("x", "s", "int8", "o", 4, {}, {}, {}); },
       "s. Wrong dim given, the dim value should less than the size of the shape and at least 0"},
  };
  // The output name is checked after each call, so a refusal that registered o would be caught at
  // the row that caused it.
  for (const Refusal& r : refusals) {
    EXPECT_EQ(MessageOf(r.call), r.message);
    EXPECT_FALSE(Registered("o")) << r.message;
  }
  // Argument mistakes reported as user errors, whose text begins with ERROR, the constructor and
  // the argument. Kernel and stride must be at least 1, while padding may be 0, so each kind needs
  // its own row.
  const Refusal user_errors[] = {
      {[] {
         CreateAvgPoolingLayer("x", "L", {2, 2}, {0, 1}, {0, 0}, false, false, "int8", "o");
       },
       "ERROR: CreateAvgPoolingLayer: stride must hold sizes of at least 1, got 0,1"},
      {[] {
         CreateAvgPoolingLayer("x", "L", {2, -2}, {1, 1}, {0, 0}, false, false, "int8", "o");
       },
       "ERROR: CreateAvgPoolingLayer: kernel must hold sizes of at least 1, got 2,-2"},
      {[] {
         CreateMaxPoolingLayer("x", "L", {2, 2}, {1, 1}, {0, -1}, false, "int8", "o");
       },
       "ERROR: CreateMaxPoolingLayer: padding must hold sizes of 0 or more, got 0,-1"},
      {[] {
         CreateAvgPoolingLayer("x", "L", {2, 2}, {1, 1}, {0, 0}, false, false, "int_8", "o");
       },
       "ERROR: CreateAvgPoolingLayer: output_type must name an element type (int8, int16, int32, int64, uint8, uint16, "
       "uint32, uint64, float32, float64, int1, int2, int4, uint1, uint2, uint4), got \"int_8\""},
  };
  for (const Refusal& r : user_errors) {
    EXPECT_EQ(testing_support::UserErrorOf(r.call), r.message);
    EXPECT_FALSE(Registered("o")) << r.message;
  }
  // Dimension 0 is valid for this tensor, so the rank limit of 10 is the only thing left to refuse
  // it.
  T("rank11", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  EXPECT_EQ(MessageOf([] { CreateSSumLayer("rank11", "s", "int8", "o", 0, {}, {}, {}); }),
            "s. Input tensor dim size should be in range [1, 10], but got 11");

  // The scope is state outside the call that the scaled pooling constructor consults, so it must
  // be on before the call. The sums further down are built with it off again and still succeed.
  SetSQuantiScope(true);
  EXPECT_EQ(ShapeOf(CreateSAvgPoolingLayer("x", "sa", {2, 2}, {2, 2}, {0, 0}, false, false, "int8", "sa", {9, 255}, {7},
                                           {300})),
            (Shape{1, 2, 2, 8}));
  auto savg = LayerAs<qxir::SAvgPoolingLayer>("sa");
  // The shifts wrap to int8, 255 to -1 here and 300 to 44 for the output shift below, while the
  // scale is stored as given.
  EXPECT_EQ(savg->accu_right_shift, (Shifts{9, -1}));
  EXPECT_EQ(savg->output_scale, (Ints{7}));
  EXPECT_EQ(savg->output_right_shift, (Shifts{44}));
  SetSQuantiScope(false);
  // With the scope off this constructor ends the process with code 2 instead of throwing, so it
  // has to run in a death test; MessageOf could not observe it. The scaled convolutions, by
  // contrast, throw in the same situation.
  EXPECT_EXIT(CreateSAvgPoolingLayer("x", "sa2", {2, 2}, {2, 2}, {0, 0}, false, false, "int8", "sa2", {}, {}, {}),
              ::testing::ExitedWithCode(2),
              "^ERROR: Use squanti is false, but trying to create SAlphaAvgPooling layer.\n$");

  T("g", {2, 7, 7, 64});
  // Height and width collapse to 1, while batch and channels are kept.
  EXPECT_EQ(ShapeOf(CreateGlobalMaxPoolingLayer("g", "gmp", "int16", "gmp")), (Shape{2, 1, 1, 64}));
  EXPECT_NE(LayerAs<qxir::GlobalMaxPoolingLayer>("gmp"), nullptr);

  T("s", {1, 4, 4, 16});
  // The summed dimension stays in the shape with extent 1 instead of being dropped. Dimension 0
  // already has extent 1, so its result has the input's shape.
  const std::pair<std::int32_t, Shape> sums[] = {{3, {1, 4, 4, 1}}, {1, {1, 1, 4, 16}}, {0, {1, 4, 4, 16}}};
  for (const auto& [dim, shape] : sums) {
    const std::string name = "sum" + std::to_string(dim);
    EXPECT_EQ(ShapeOf(CreateSSumLayer("s", name, "int8", name, dim, {128}, {5}, {-3})), shape);
  }
  auto ssum = LayerAs<qxir::SSumLayer>("sum1");
  EXPECT_EQ(ssum->dim, 1);
  // 128 is one past the int8 maximum and wraps to -128.
  EXPECT_EQ(ssum->accu_right_shift, (Shifts{-128}));
  EXPECT_EQ(ssum->output_scale, (Ints{5}));

  T("c", {1, 8, 8, 32});
  EXPECT_EQ(ShapeOf(CreateChannelSumLayer("c", "cs", "int16", "cs")), (Shape{1, 8, 8, 1}));
  T("flat", {1, 32});
  ::testing::internal::CaptureStderr();
  // This refusal is reported twice, thrown and printed to stderr with a contact line. The capture
  // started before the call must be closed by reading it, which also gives the text for the second
  // check.
  EXPECT_EQ(MessageOf([] { CreateChannelSumLayer("flat", "L", "int8", "o"); }),
            "Only support 4-dimensional output for ChannelSumLayer!");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "internal error: Only support 4-dimensional output for ChannelSumLayer!\nPlease contact QXDK team\n"),
            std::string::npos);
}

// Covers two constructors: the linear polynomial, which makes its own weight, bias and output
// tensors with names derived from the layer name, and run-length encoding, which keeps the shape
// of its input.
TEST_F(SecondGroupTest, LinearPolynomialAndRunLength) {
  T("x", {1, 8, 8, 16});
  EXPECT_EQ(CreateLinearPolynomialLayer("x", "lp", 8, 4, false), "lp_output");
  EXPECT_EQ(ShapeOf("lp_output"), (Shape{1, 8, 8, 4}));
  EXPECT_EQ(LookupTensorByName("lp_output")->element_type, qxir::Tensor::INT8);
  const TensorPtr weight = LookupTensorByName("lp_weight");
  // There is one weight row per output channel and one column per input channel: 4 * 16 = 64
  // values of one byte at precision 8, all zero. The four bias values take 16 bytes, so they are 4
  // bytes wide.
  EXPECT_EQ(weight->shape, (Shape{4, 1, 1, 16}));
  EXPECT_EQ(weight->element_type, qxir::Tensor::INT8);
  EXPECT_EQ(weight->data.size(), 64u);
  for (auto byte : weight->data) EXPECT_EQ(byte, 0);
  EXPECT_EQ(ShapeOf("lp_bias"), (Shape{4}));
  EXPECT_EQ(LookupTensorByName("lp_bias")->data.size(), 16u);
  auto lp = LayerAs<qxir::LinearPolynomial>("lp");
  EXPECT_EQ(lp->input_tensors.size(), 3u);
  EXPECT_EQ(lp->precision, 8u);
  EXPECT_FALSE(lp->per_channel_mode);
  // In per-channel mode each output channel has a single weight, so the last extent falls from 16
  // to 1. Precision 16 also changes the weight's type to int16.
  CreateLinearPolynomialLayer("x", "pc", 16, 4, true);
  EXPECT_EQ(ShapeOf("pc_weight"), (Shape{4, 1, 1, 1}));
  EXPECT_EQ(LookupTensorByName("pc_weight")->element_type, qxir::Tensor::INT16);
  T("i16", {1, 8, 8, 16}, "int16");
  T("flat", {1, 16});
  EXPECT_EQ(MessageOf([] { CreateLinearPolynomialLayer("i16", "L", 8, 4, false); }), "only int8 input is supported");
  EXPECT_EQ(MessageOf([] { CreateLinearPolynomialLayer("flat", "L", 8, 4, true); }),
            "Only support 4-dimensional input shape for LinearPolynomial!");
  EXPECT_EQ(testing_support::UserErrorOf([] { CreateLinearPolynomialLayer("x", "L", 8, 0, false); }),
            "ERROR: CreateLinearPolynomialLayer: output_channels must be a positive count, got 0");
  // Refusals come before the parameter tensors are made; otherwise a failed call would leave a
  // weight behind under a name that a later call might reuse.
  EXPECT_FALSE(Registered("L_weight"));
  // The same name again reuses the parameters and fails at the output's producer.
  EXPECT_EQ(MessageOf([] { CreateLinearPolynomialLayer("x", "lp", 8, 4, false); }),
            "output tensor \"lp_output\" of layer \"lp.1\" already defined by other layers. ");

  T("r", {1, 2, 3});
  T("empty", {});
  EXPECT_EQ(ShapeOf(CreateRleLayer("r", "rle", "int16", "rle")), (Shape{1, 2, 3}));
  EXPECT_EQ(LookupTensorByName("rle")->element_type, qxir::Tensor::INT16);
  // A scalar is accepted here and stays a scalar, unlike in the constructors that need at least
  // one dimension.
  EXPECT_EQ(ShapeOf(CreateRleLayer("empty", "rle0", "int8", "rle0")), Shape{});
  EXPECT_EQ(LookupLayerByName("rle")->GetLayerType(), qxir::Layer::layer_type_t::RLE);
}

// Covers the scaled convolution and deconvolution: the scope they require, renaming when a layer
// name is taken, narrowing of the shifts, and the forms of padding and dilation each accepts.
TEST_F(SecondGroupTest, ScaledConvolutions) {
  T("x", {1, 8, 8, 4});
  EXPECT_EQ(MessageOf([] { SConv("x", "c"); }), "must in squanti scope to create sconvolution with squanti params");
  EXPECT_EQ(MessageOf([] {
              SDeconv("x", "d", {0, 0});
            }),
            "must in squanti scope to create sdeconvolution with squanti params");
  // The scope check must come before anything is registered: x is still the only tensor, so no
  // weight, bias or output was created by the two refused calls.
  EXPECT_TRUE(Context().layers.empty());
  EXPECT_EQ(Context().tensors.size(), 1u);

  SetSQuantiScope(true);
  // The same shape as x, so both convolutions named c can ask for the weight c.w and the bias c.b
  // with matching shapes.
  T("held", {1, 8, 8, 4});
  SConv("held", "c", false, {9}, "held.out");  // holds the name c
  EXPECT_EQ(SConv("x", "c", true), "c.out");
  auto first = LayerAs<qxir::SConvolutionLayer>("c");
  EXPECT_EQ(first->accu_right_shift, (Shifts{9}));
  // The second layer asked for the name c and received c.1, while the first kept its own shifts.
  // Tensor names given by the caller are not changed by this renaming.
  auto renamed = LayerAs<qxir::SConvolutionLayer>("c.1");
  // With relu requested, the convolution writes to an intermediate tensor and a separate relu
  // layer produces the requested c.out. That layer is called c.relu, after the requested name
  // rather than the changed one.
  EXPECT_EQ(renamed->output_tensors[0]->name, "c.out_before_relu");
  EXPECT_EQ(renamed->accu_right_shift, (Shifts{-56, 0, 127}));
  EXPECT_EQ(renamed->bias_left_shift, (Shifts{1}));
  EXPECT_EQ(renamed->output_scale, (Ints{100000}));
  EXPECT_EQ(renamed->output_right_shift, (Shifts{2}));
  EXPECT_EQ(renamed->sumin_scale, (Ints{3}));
  EXPECT_EQ(renamed->sumin_left_shift, (Shifts{4}));
  EXPECT_TRUE(renamed->enable_rounding);
  EXPECT_EQ(LookupTensorByName("c.w")->element_type, qxir::Tensor::INT8);
  EXPECT_NE(LayerAs<qxir::ReluLayer>("c.relu"), nullptr);

  SConv("x", "empty", false, {});
  // An empty list stays empty; no default shift is put in its place.
  EXPECT_TRUE(LayerAs<qxir::SConvolutionLayer>("empty")->accu_right_shift.empty());

  // A stride of 2 and a kernel of 2 without padding turn 8 into (8 - 1) * 2 + 2 = 16.
  EXPECT_EQ(ShapeOf(SDeconv("x", "d", {0, 0})), (Shape{1, 16, 16, 4}));
  auto deconv = LayerAs<qxir::SDeconvolutionLayer>("d");
  EXPECT_EQ(deconv->dilation, (qxir::SpatialPair{1, 1}));
  EXPECT_EQ(deconv->sumin_left_shift, (Shifts{6}));
  EXPECT_EQ(deconv->output_scale, (Ints{3}));
  // Four padding values are refused here, although the plain scaled convolution at the end of this
  // test accepts them.
  EXPECT_EQ(MessageOf([] { SDeconv("x", "d4", {0, 0, 0, 0}); }), "invalid padding setting");
  EXPECT_EQ(MessageOf([] {
              CreateSDeconvolutionLayer("x", "d3", 4, {2, 2}, {2, 2}, {0, 0}, {0}, 1, false, false, "null", "int8", "o",
                                        "w", {}, "", {}, false, {}, {}, {}, {}, {}, {});
            }),
            "invalid dilation setting");
  // The four values add one unit of padding in total to each axis: 8 + 1 - 3 + 1 = 7. Symmetric
  // padding of 1 would have kept 8.
  EXPECT_EQ(ShapeOf(CreateSConvolutionLayer("x", "c4", 2, {3, 3}, {1, 1}, {1, 1, 0, 0}, {1, 1}, 1, false, false, "null",
                                            "int8", "c4", "c4.w", {}, "", {}, false, {}, {}, {}, {}, {}, {})),
            (Shape{1, 7, 7, 2}));
}

// Covers the scaled linear constructor. Its layer holds four input slots in a fixed order, input,
// weight, bias and sumin, and slots that are not used hold null so the positions don't move.
TEST_F(SecondGroupTest, ScaledLinear) {
  T("x", {1, 7, 7, 256});
  T("flat", {8, 512});
  T("sum", {1, 7, 7, 10});
  T("bad", {1, 7, 7, 11});
  T("scalar", {});
  EXPECT_EQ(CreateSLinear("x", "fc", 10, true, false, "sum", "int8", "fc", "fc.w", {}, "fc.b", {}, true, {200}, {1},
                          {2}, {3}, {4}, {5}),
            "fc");
  auto fc = LayerAs<qxir::SLinear>("fc");
  // The weight has one row per output feature and as many columns as the input's last dimension.
  // The other dimensions of the input pass through, so 1,7,7,256 becomes 1,7,7,10.
  EXPECT_EQ(ShapeOf("fc.w"), (Shape{10, 1, 1, 256}));
  EXPECT_EQ(ShapeOf("fc.b"), (Shape{10}));
  EXPECT_EQ(ShapeOf("fc"), (Shape{1, 7, 7, 10}));
  ASSERT_EQ(fc->input_tensors.size(), 4u);
  EXPECT_EQ(fc->input_tensors[3]->name, "sum");
  EXPECT_EQ(fc->accu_right_shift_, (Shifts{-56}));
  EXPECT_EQ(fc->bias_left_shift_, (Shifts{1}));
  EXPECT_EQ(fc->output_scale_, (Ints{2}));
  EXPECT_EQ(fc->output_right_shift_, (Shifts{3}));
  EXPECT_EQ(fc->sumin_scale_, (Ints{4}));
  EXPECT_EQ(fc->sumin_left_shift_, (Shifts{5}));
  EXPECT_TRUE(fc->enable_rounding);

  // Bias is off although a bias name is given, and the sumin name is not a registered tensor.
  // Neither is an error: both slots are null and fc2.b is not created.
  EXPECT_EQ(CreateSLinear("flat", "fc2", 100, false, true, "absent", "int16", "fc2", "fc2.w", {}, "fc2.b", {}, false,
                          {}, {}, {}, {}, {}, {}),
            "fc2");
  auto fc2 = LayerAs<qxir::SLinear>("fc2");
  EXPECT_EQ(fc2->input_tensors[2], nullptr);
  EXPECT_EQ(fc2->input_tensors[3], nullptr);
  EXPECT_FALSE(Registered("fc2.b"));
  EXPECT_EQ(ShapeOf("fc2.w"), (Shape{100, 1, 1, 512}));
  EXPECT_EQ(fc2->output_tensors[0]->name, "fc2_before_relu");
  EXPECT_EQ(ShapeOf("fc2"), (Shape{8, 100}));
  EXPECT_EQ(LookupTensorByName("fc2")->element_type, qxir::Tensor::INT16);
  EXPECT_NE(LayerAs<qxir::ReluLayer>("fc2.relu"), nullptr);

  // The sumin tensor is compared with the whole output shape, so a difference in the last
  // dimension alone, 11 against 10, is enough to refuse it.
  EXPECT_EQ(MessageOf([] {
              CreateSLinear("x", "L", 10, false, false, "bad", "int8", "o", "o.w", {}, "", {}, false, {}, {}, {}, {},
                            {}, {});
            }),
            "sumin tensor \"bad\" must have the same shape as the output tensor: 1,7,7,11 vs. 1,7,7,10");
  EXPECT_EQ(MessageOf([] {
              CreateSLinear("scalar", "L", 10, false, false, "null", "int8", "e", "e.w", {}, "", {}, false, {}, {}, {},
                            {}, {}, {});
            }),
            "Only support input with at least one dimension");
  // The rank check runs before the weight is created.
  EXPECT_FALSE(Registered("e.w"));
}

// Covers joining and splitting along one axis: the extents must add up, the other dimensions must
// agree, and explicit part sizes take the place of a part count.
TEST_F(SecondGroupTest, ConcatAndSplit) {
  T("a", {1, 8, 8, 16});
  T("b", {1, 8, 8, 32}, "int16");
  T("flat", {8, 16});
  // Channels add up to 16 + 32 = 48. The inputs have different element types, which is allowed;
  // the output takes the type named in the call.
  EXPECT_EQ(ShapeOf(CreateConcatLayer({"a", "b"}, "cat", 3, "int8", "cat")), (Shape{1, 8, 8, 48}));
  EXPECT_EQ(LookupTensorByName("cat")->element_type, qxir::Tensor::INT8);
  EXPECT_EQ(LayerAs<qxir::ConcatLayer>("cat")->input_tensors.size(), 2u);
  struct Refusal {
    Names inputs;
    int axis;
    std::string message;
  };
  // The tensors a and b differ only in dimension 3, so joining them along 1 is a mismatch. Valid
  // axes are 0 to 3, and -1 is not counted from the end. Different ranks are tried in both orders,
  // so the check can't depend on which input comes first.
  const Refusal refusals[] = {
      {{"a"}, 3, "input tensor number must greater than 2."},
      {{"a", "b"}, 1, "input layer shapes mismatch!"},
      {{"a", "b"},
       -1,
       "Wrong dim given, dim should larger than or equal to zero and smaller than input' shape for ConCatLayer!"},
      {{"a", "b"},
       4,
       "Wrong dim given, dim should larger than or equal to zero and smaller than input' shape for ConCatLayer!"},
      {{"flat", "a"}, 0, "input layer shapes mismatch!"},  // another rank
      {{"a", "flat"}, 0, "input layer shapes mismatch!"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(MessageOf([&] { CreateConcatLayer(r.inputs, "L", r.axis, "int8", "o"); }), r.message);
    EXPECT_FALSE(Registered("o")) << r.message;
  }
  // Extents that add up past 32 bits are refused instead of wrapping.
  GetOrCreateTensor("half", {1, 0x80000000u}, qxir::Tensor::INT8);
  // Twice 0x80000000 is 2^32, which would wrap to an extent of 0 in 32 bits.
  EXPECT_EQ(MessageOf([] { CreateConcatLayer({"half", "half"}, "L", 1, "int8", "o"); }), "math overflow detected");
  EXPECT_FALSE(Registered("o"));

  T("s", {1, 10, 4, 4});
  // Ten split into 3 gives parts of 3, 3 and 4: the part size is 10 / 3 rounded to 3, and the last
  // part takes what is left, 10 - 2 * 3 = 4.
  EXPECT_EQ(CreateSplitLayer("s", "sp", 1, 3, {}, "int8", "p"), (Names{"p.0", "p.1", "p.2"}));
  EXPECT_EQ(ShapeOf("p.2"), (Shape{1, 4, 4, 4}));
  // Here 10 / 6 = 1.67 is rounded to 2, so the first five parts use up all ten and nothing is left
  // for the sixth.
  EXPECT_EQ(MessageOf([] { CreateSplitLayer("s", "L", 1, 6, {}, "int8", "q"); }),
            "the last part of split is 0, should be positive");
  EXPECT_EQ(MessageOf([] {
              CreateSplitLayer("s", "L", 1, 0, {4, 5}, "int8", "q");
            }),
            "the sum of output tensor shape(9) should be same as input tensor shape(10)");
  // Two explicit sizes are given along with a count of 9. The sizes win, and two outputs come
  // back.
  EXPECT_EQ(CreateSplitLayer("s", "sp2", 1, 9, {4, 6}, "int8", "r").size(), 2u);
}

// Covers the RoiAlign constructor: the output shape, the defaults used for empty lists, the
// mapping of option strings to enum values, the narrowing of strides and shifts, and the order and
// reporting of refusals.
TEST_F(SecondGroupTest, RoiAlign) {
  T("f1", {1, 64, 64, 256});
  T("f2", {1, 32, 32, 256});
  T("boxes", {100, 4});
  T("boxes3", {1, 100, 6});
  T("line", {100});
  T("u8", {1, 8, 8, 4}, "uint8");
  T("flat", {64, 256});
  // The output has one entry per box, then the requested size, then the channels of the features.
  // The boxes follow the features in the layer's inputs, so with two features they are at index 2.
  EXPECT_EQ(ShapeOf(RoiAlign({"f1", "f2"}, "boxes")), (Shape{100, 7, 7, 256}));
  auto layer = LayerAs<qxir::ROIAlignLayer>("ra");
  ASSERT_EQ(layer->input_tensors.size(), 3u);
  EXPECT_EQ(layer->input_tensors[2]->name, "boxes");
  const qxir::RoiAlignAttr& attr = layer->attr;
  EXPECT_EQ(attr.output_shape, (qxir::SpatialPair{7, 7}));
  // An empty stride list becomes a single 1, even with two features.
  EXPECT_EQ(attr.feature_stride_h, std::vector<std::uint16_t>{1});
  EXPECT_EQ(attr.pool_method, qxir::RoiAlignAttr::AVG);
  EXPECT_EQ(attr.padding_mode, qxir::RoiAlignAttr::BORDER);
  EXPECT_EQ(attr.base_image_scale, 224);
  EXPECT_EQ(attr.middle_layer_id, 1);
  EXPECT_EQ(attr.ignore_score_value, -100.0f);
  EXPECT_EQ(attr.num_pooling, 5);
  EXPECT_EQ(attr.max_num_pooling, 9);
  EXPECT_EQ(attr.area_index, 2);
  EXPECT_TRUE(attr.clip_box && attr.use_box_scale && attr.is_fpn_roiresize && attr.aligned && attr.correct_roi);
  EXPECT_FALSE(attr.box_augmentation || attr.legacy_roi || attr.light_inter_linear);
  // Both parameter lists were passed empty, so these are the values the builder supplies in their
  // place.
  EXPECT_EQ(attr.box_augmentation_params, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(attr.box_scale_params, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(attr.roi_shift, 0);

  // A pair of option strings with the enum values they must give.
  struct Case {
    std::string pool, padding;
    qxir::RoiAlignAttr::pool_method_t method;
    qxir::RoiAlignAttr::padding_mode_t mode;
  };
  // Strings outside the accepted set are not refused. Pool strings other than an exact avg give
  // MAX in these rows, even AVG in capitals, and the padding strings edge and empty give SHRINK.
  const Case cases[] = {
      {"max", "edge", qxir::RoiAlignAttr::MAX, qxir::RoiAlignAttr::SHRINK},
      {"AVG", "", qxir::RoiAlignAttr::MAX, qxir::RoiAlignAttr::SHRINK},
      {"", "zero", qxir::RoiAlignAttr::MAX, qxir::RoiAlignAttr::ZERO},
      {"avg", "nearest", qxir::RoiAlignAttr::AVG, qxir::RoiAlignAttr::NEAREST},
  };
  for (const Case& c : cases) {
    // The helper reuses the names ra and ra.out, so each round needs an empty context, and the
    // input tensors have to be made again with it.
    CleanUpContext();
    T("f1", {1, 64, 64, 256});
    T("boxes3", {1, 100, 6});
    // With boxes of rank 3 the box count is the second-to-last extent, again 100.
    EXPECT_EQ(ShapeOf(RoiAlign({"f1"}, "boxes3", {3, 5}, c.pool, c.padding, {70000, 8}, 300, {2.0f, 3.0f, 4.0f})),
              (Shape{100, 3, 5, 256}));
    const qxir::RoiAlignAttr& a = LayerAs<qxir::ROIAlignLayer>("ra")->attr;
    EXPECT_EQ(a.pool_method, c.method) << c.pool;
    EXPECT_EQ(a.padding_mode, c.mode) << c.padding;
    // Strides are stored in 16 unsigned bits: 70000 - 65536 is 4464. The step shift wraps to 8
    // bits, 300 - 256 = 44.
    EXPECT_EQ(a.feature_stride_w, (std::vector<std::uint16_t>{4464, 8}));
    EXPECT_EQ(a.step_shift, 44);
    // A list that is not empty is kept at its own length of three, not filled up to the five
    // default values.
    EXPECT_EQ(a.box_augmentation_params, (std::vector<float>{2.0f, 3.0f, 4.0f}));
  }
  CleanUpContext();
  T("f1", {1, 64, 64, 256});
  T("boxes", {100, 4});
  T("line", {100});
  T("u8", {1, 8, 8, 4}, "uint8");
  T("flat", {64, 256});
  // The feature name is not registered either, so the message shows that the output size is
  // checked before the features are looked up.
  EXPECT_EQ(MessageOf([] { RoiAlign({"missing"}, "boxes", {7, 7, 7}); }), "invalid roi_output_shape setting");
  // The first feature is a valid int8 tensor, so this proves that the type check goes beyond the
  // first one.
  EXPECT_EQ(MessageOf([] {
              RoiAlign({"f1", "u8"}, "boxes");
            }),
            "Error: RoiAlignLayer input feature only support int8 type");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MessageOf([] { RoiAlign({}, "boxes"); }), "The input is empty!");
  EXPECT_EQ(MessageOf([] { RoiAlign({"f1"}, "line"); }),
            "The shape of bbox should larger or equal to 2 for RoiAlignLayer!");
  EXPECT_EQ(MessageOf([] { RoiAlign({"flat"}, "boxes"); }), "Only support 4-dimensional output for RoiAlignLayer!");
  // One capture spans the three refusals above. The text is searched for the empty input and the
  // wrong feature rank, which are printed as well as thrown.
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("internal error: The input is empty!\nPlease contact QXDK team\n"), std::string::npos);
  EXPECT_NE(written.find("internal error: Only support 4-dimensional output for RoiAlignLayer!\n"), std::string::npos);
  EXPECT_FALSE(Registered("ra.out"));
  // The refused calls did not use up the name ra, so this layer gets it unchanged. The step shift
  // -1 fits in int8 and keeps its sign.
  RoiAlign({"f1"}, "boxes", {7, 7}, "avg", "border", {}, -1);
  EXPECT_EQ(LayerAs<qxir::ROIAlignLayer>("ra")->attr.step_shift, -1);
}

// Every constructor of the group in one model, saved and read back by the layer-IR reader.
TEST_F(SecondGroupTest, ModelOfEveryConstructorReadsBack) {
  qxdk::ScopedTempDir dir;
  T("x", {1, 8, 8, 4});
  T("slopes", {4});
  // Constructors return the name of their output tensor, which is passed on as the next input.
  // This links the layers, so the model can reach the inner ones from its outputs.
  const std::string leaky = CreateLeakyReluLayer("x", "leaky", {0.1f}, "int8", "leaky");
  const std::string scale = CreateScaleReluLayer(leaky, "scale", {64}, {300}, "int8", "scale");
  const std::string prelu = CreatePReluLayer(scale, "prelu", "int8", "prelu", "slopes", {1}, {2}, {3}, {4}, {5});
  const std::string avg = CreateAvgPoolingLayer(prelu, "avg", {3, 3}, {1, 1}, {1, 1}, false, false, "int8", "avg");
  const std::string gmp = CreateGlobalMaxPoolingLayer(avg, "gmp", "int8", "gmp");
  const std::string csum = CreateChannelSumLayer(avg, "csum", "int8", "csum");
  const std::string lp = CreateLinearPolynomialLayer(avg, "lp", 8, 4, false);
  const std::string rle = CreateRleLayer(lp, "rle", "int8", "rle");
  // Needed for the scaled pooling, convolution and deconvolution below. It is switched off again
  // before the unscaled layers are added.
  SetSQuantiScope(true);
  const std::string savg =
      CreateSAvgPoolingLayer(rle, "savg", {2, 2}, {2, 2}, {0, 0}, false, true, "int8", "savg", {1}, {2}, {3});
  const std::string ssum = CreateSSumLayer(savg, "ssum", "int8", "ssum", 3, {128}, {5}, {6});
  const std::string sconv = SConv(avg, "sconv", true);
  const std::string sdeconv = SDeconv(sconv, "sdeconv", {0, 0});
  const std::string fc = CreateSLinear(gmp, "fc", 6, true, false, "null", "int8", "fc", "fc.w", {}, "fc.b", {}, true,
                                       {7}, {8}, {9}, {10}, {11}, {12});
  SetSQuantiScope(false);
  // Joins 4 + 4 channels into 8, which the split below divides into two parts of 4. The same
  // tensor also feeds RoiAlign, so one output with two consumers goes through the file too.
  const std::string cat = CreateConcatLayer({avg, prelu}, "cat", 3, "int8", "cat");
  const Names parts = CreateSplitLayer(cat, "split", 3, 2, {}, "int8", "part");
  T("boxes", {1, 10, 6});
  const std::string roi = RoiAlign({cat}, "boxes", {2, 2}, "max", "zero", {70000}, 300);

  // Only the ends of the branches are listed. Layers such as leaky, avg, rle and cat are not, yet
  // the checks below expect to find them in the file, so the model must collect them by following
  // inputs.
  Model model({gmp, csum, ssum, sdeconv, fc, parts[0], parts[1], roi});
  const std::string path = dir.File("group.qxir");
  model.SerializeToFile(path, false);
  std::vector<std::shared_ptr<qxir::Layer>> loaded;
  qxir::LoadQxirModelFile(path, loaded);
  // A fatal check, because the loop indexes both lists together. It also relies on the reader
  // returning layers in the order of layer_names.
  ASSERT_EQ(loaded.size(), model.layer_names.size());
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    const auto original = LookupLayerByName(model.layer_names[i]);
    const auto& back = loaded[i];
    EXPECT_EQ(back->name, original->name);
    EXPECT_EQ(back->GetLayerType(), original->GetLayerType()) << back->name;
    ASSERT_EQ(back->input_tensors.size(), original->input_tensors.size()) << back->name;
    for (std::size_t k = 0; k < back->input_tensors.size(); ++k) {
      // Absent inputs, such as the sumin of fc, must come back as null in the same slot. The check
      // is fatal because the lines after it use both pointers; once it holds, testing one side is
      // enough to skip the pair.
      ASSERT_EQ(back->input_tensors[k] == nullptr, original->input_tensors[k] == nullptr) << back->name;
      if (!back->input_tensors[k]) continue;
      EXPECT_EQ(back->input_tensors[k]->name, original->input_tensors[k]->name);
      EXPECT_EQ(back->input_tensors[k]->shape, original->input_tensors[k]->shape);
      EXPECT_EQ(back->input_tensors[k]->element_type, original->input_tensors[k]->element_type);
      // Compares the stored bytes too, so weights such as the zeros made for lp must survive the
      // round trip.
      EXPECT_EQ(back->input_tensors[k]->data, original->input_tensors[k]->data);
    }
    ASSERT_EQ(back->output_tensors.size(), original->output_tensors.size()) << back->name;
    for (std::size_t k = 0; k < back->output_tensors.size(); ++k) {
      EXPECT_EQ(back->output_tensors[k]->name, original->output_tensors[k]->name);
      EXPECT_EQ(back->output_tensors[k]->shape, original->output_tensors[k]->shape);
    }
  }
  // Looks a loaded layer up by name. A miss is recorded with the name and gives a null pointer,
  // which the dynamic casts below pass on as null.
  auto find = [&](const std::string& name) {
    for (const auto& layer : loaded) {
      if (layer->name == name) return layer;
    }
    ADD_FAILURE() << name;
    return std::shared_ptr<qxir::Layer>();
  };
  auto leaky_back = std::dynamic_pointer_cast<qxir::ScaleRelu>(find("leaky"));
  ASSERT_NE(leaky_back, nullptr);
  // The input has four channels here, so the single slope 0.1 was expanded to four pairs before
  // saving, and the file holds the expanded lists.
  EXPECT_EQ(leaky_back->scales, (Ints{102, 102, 102, 102}));
  EXPECT_EQ(leaky_back->shifts, (Shifts{10, 10, 10, 10}));
  EXPECT_EQ(std::dynamic_pointer_cast<qxir::ScaleRelu>(find("scale"))->shifts, (Shifts{44}));
  auto prelu_back = std::dynamic_pointer_cast<qxir::SPRelu>(find("prelu"));
  ASSERT_NE(prelu_back, nullptr);
  EXPECT_EQ(prelu_back->negative_right_shift, (Shifts{5}));
  auto avg_back = std::dynamic_pointer_cast<qxir::AvgPoolingLayer>(find("avg"));
  ASSERT_NE(avg_back, nullptr);
  EXPECT_EQ(avg_back->kernel, (qxir::SpatialPair{3, 3}));
  auto lp_back = std::dynamic_pointer_cast<qxir::LinearPolynomial>(find("lp"));
  ASSERT_NE(lp_back, nullptr);
  EXPECT_EQ(lp_back->precision, 8u);
  auto savg_back = std::dynamic_pointer_cast<qxir::SAvgPoolingLayer>(find("savg"));
  ASSERT_NE(savg_back, nullptr);
  EXPECT_EQ(savg_back->output_right_shift, (Shifts{3}));
  auto ssum_back = std::dynamic_pointer_cast<qxir::SSumLayer>(find("ssum"));
  ASSERT_NE(ssum_back, nullptr);
  EXPECT_EQ(ssum_back->dim, 3);
  EXPECT_EQ(ssum_back->accu_right_shift, (Shifts{-128}));
  auto sconv_back = std::dynamic_pointer_cast<qxir::SConvolutionLayer>(find("sconv"));
  ASSERT_NE(sconv_back, nullptr);
  // The values already wrapped to int8 are what was saved, so they come back the same and are not
  // narrowed a second time.
  EXPECT_EQ(sconv_back->accu_right_shift, (Shifts{-56, 0, 127}));
  EXPECT_EQ(sconv_back->output_scale, (Ints{100000}));
  // The relu requested through the convolution is a layer of its own in the file as well.
  EXPECT_NE(std::dynamic_pointer_cast<qxir::ReluLayer>(find("sconv.relu")), nullptr);
  auto sdeconv_back = std::dynamic_pointer_cast<qxir::SDeconvolutionLayer>(find("sdeconv"));
  ASSERT_NE(sdeconv_back, nullptr);
  EXPECT_EQ(sdeconv_back->sumin_left_shift, (Shifts{6}));
  EXPECT_EQ(sdeconv_back->stride, (qxir::SpatialPair{2, 2}));
  auto fc_back = std::dynamic_pointer_cast<qxir::SLinear>(find("fc"));
  ASSERT_NE(fc_back, nullptr);
  // 12 is the last of the six lists given to fc, so a list lost or shifted by one place on the way
  // would show here.
  EXPECT_EQ(fc_back->sumin_left_shift_, (Shifts{12}));
  EXPECT_TRUE(fc_back->enable_rounding);
  EXPECT_NE(std::dynamic_pointer_cast<qxir::ConcatLayer>(find("cat")), nullptr);
  EXPECT_EQ(find("split")->output_tensors.size(), 2u);
  auto roi_back = std::dynamic_pointer_cast<qxir::ROIAlignLayer>(find("ra"));
  ASSERT_NE(roi_back, nullptr);
  EXPECT_EQ(roi_back->attr.pool_method, qxir::RoiAlignAttr::MAX);
  EXPECT_EQ(roi_back->attr.padding_mode, qxir::RoiAlignAttr::ZERO);
  // The stride and the step shift come back in their narrowed form, 70000 as 4464 and 300 as 44.
  EXPECT_EQ(roi_back->attr.feature_stride_h, std::vector<std::uint16_t>{4464});
  EXPECT_EQ(roi_back->attr.step_shift, 44);
  EXPECT_TRUE(roi_back->attr.correct_roi);
  // For these last three layers only the concrete class is checked; the loop above has already
  // compared their tensors.
  EXPECT_NE(std::dynamic_pointer_cast<qxir::GlobalMaxPoolingLayer>(find("gmp")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<qxir::ChannelSumLayer>(find("csum")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<qxir::RleLayer>(find("rle")), nullptr);
}

}  // namespace
}  // namespace qxir_helper
