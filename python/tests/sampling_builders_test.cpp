// The RoI resize, optical pyramid, pad, warping, nearest upsample and dilate builders, with the
// layers and tensors they register read back from the context.
#include "python/sampling_builders.h"

#include <gtest/gtest.h>

#include <functional>

#include "python/model_context.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/input_layers.h"
#include "qxir/roi_layers.h"
#include "qxir/shape_layers.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using Shape = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;
using Ints = std::vector<std::int32_t>;
using UInts = std::vector<std::uint32_t>;

// The helpers below fill in the long builder argument lists, so each test spells out just the
// arguments it varies. They are static, which lets the captureless lambdas in the refusal tests
// call them.
class SamplingBuildersTest : public testing_support::BuilderTest {
 protected:
  // The layer name doubles as the output tensor name, so a single string finds both the layer
  // through LayerAs and the shape through ShapeOf. The builder takes interp before pad and align,
  // the reverse of this parameter list; keep that in mind when adding an argument, since all three
  // are strings and a swap would still compile.
  static std::string Resize(const std::string& input, const std::string& name, const Ints& roi, const Ints& target,
                            const std::vector<float>& scale, const UInts& precision = {8, 8},
                            const std::string& pad = "zero", const std::string& align = "origin",
                            const std::string& interp = "bilinear") {
    return CreateRoiResizeLayer(input, name, roi, target, scale, precision, interp, pad, align, false, "int8", name);
  }
  // The layer name is fixed to P, so output names are predictable, such as P_scalar_1 or P_grad_0.
  // Tests that build several pyramids successfully must clear the context between calls because
  // the names repeat.
  static Names Pyramid(const std::string& input, int levels, const Ints& scalars, const Ints& grads,
                       const std::string& grad_type = "int8", const std::string& mode = "NATIVE",
                       const std::string& border = "BORDER_REPLICATE") {
    return CreateOpticalPyramidLayer(input, "P", levels, scalars, grads, 3, border, "uint8", grad_type, mode);
  }
  // Stride, offset, kernel and the two padding values are all different numbers, so a builder that
  // swaps two of them or reverses a pair fails the field checks in the Warping test.
  static std::string Warp(const Names& inputs, const std::string& name, const std::string& mode,
                          const std::string& pad = "constant", bool in_u8 = false, bool out_u8 = false) {
    return CreateWarpingLayer(inputs, name, {1, 2}, {3, 4}, {5, 6}, mode, true, in_u8, out_u8, 5, 7, false, "nearest",
                              pad, name);
  }
};

TEST_F(SamplingBuildersTest, RoiResizeSteps) {
  T("x", {1, 64, 96, 8});
  T("small", {1, 7, 9, 3});
  EXPECT_EQ(ShapeOf(Resize("x", "whole", {0, 0, -1, -1}, {32, 48}, {})), (Shape{1, 32, 48, 8}));
  auto whole = LayerAs<qxir::RoiResizeLayer>("whole");
  // The roi is given as left, top, right, bottom. The two -1 entries become the input's width 96
  // and height 64, so the stored roi holds real edges and no placeholder.
  EXPECT_EQ((Ints{whole->roi_.left, whole->roi_.top, whole->roi_.right, whole->roi_.bottom}), (Ints{0, 0, 96, 64}));
  // Steps are fixed point with the precision as the number of fraction bits, height first: 64 *
  // 256 / 32 = 512 and 96 * 256 / 48 = 512.
  EXPECT_EQ(whole->step_, (qxir::SpatialPair{512, 512}));
  EXPECT_EQ(whole->pad_mode_, qxir::RoiResizeLayer::ZERO);
  EXPECT_FALSE(whole->is_interpolate_twice);
  // Untouched attributes keep their fresh values.
  EXPECT_EQ(whole->start_offset_, (qxir::SpatialPair{0, 0}));
  EXPECT_EQ(whole->calibrate_step_block_size_, -1);

  Resize("x", "part", {10, 20, 30, 60}, {8, 4}, {}, {16, 16}, "boundary", "center", "nearest");
  auto part = LayerAs<qxir::RoiResizeLayer>("part");
  // The roi spans 60 - 20 = 40 rows and 30 - 10 = 20 columns. Over a target of 8 by 4 both ratios
  // are 5, and with 16 fraction bits 5 * 65536 = 327680.
  EXPECT_EQ(part->step_, (qxir::SpatialPair{327680, 327680}));
  EXPECT_EQ(part->precision_bit_num_, (std::pair<std::uint32_t, std::uint32_t>{16, 16}));
  EXPECT_EQ(part->pad_mode_, qxir::RoiResizeLayer::BOUNDARY);
  EXPECT_EQ(part->align_mode_, qxir::RoiResizeLayer::CENTER);
  EXPECT_EQ(part->interpolation_mode_, qxir::RoiResizeLayer::NEAREST);

  // Scale factors decide, also next to a target shape; the sign of a factor turns its step.
  EXPECT_EQ(ShapeOf(Resize("small", "scaled", {0, 0, -1, -1}, {100, 100}, {0.5f, -0.5f})), (Shape{1, 3, 4, 3}));
  auto scaled = LayerAs<qxir::RoiResizeLayer>("scaled");
  // The output size is cut down to whole pixels before the step is computed: 7 * 0.5 = 3.5 gives 3
  // rows, so the step is 1792 / 3 = 597 and not the 512 that the bare factor would suggest.
  EXPECT_EQ(scaled->step_.first, 7 * 256 / 3);
  // The magnitude of the factor sets the size, 9 * 0.5 = 4.5 cut to 4 columns, while its sign goes
  // to the step: -(2304 / 4) = -576.
  EXPECT_EQ(scaled->step_.second, -(9 * 256 / 4));
  // Only -1 stands for the input's edge.
  Resize("x", "edge", {0, 0, -2, -1}, {8, 8}, {});
  EXPECT_EQ(LayerAs<qxir::RoiResizeLayer>("edge")->roi_.right, -2);
  // A reused output keeps its shape; the steps follow the computed size.
  T("taken", {1, 2, 2, 8});
  EXPECT_EQ(Resize("x", "taken", {0, 0, -1, -1}, {32, 48}, {}), "taken");
  EXPECT_EQ(ShapeOf("taken"), (Shape{1, 2, 2, 8}));
  // Steps taken from the existing 2 by 2 shape would be 64 * 256 / 2 = 8192 and 96 * 256 / 2 =
  // 12288, so 512 shows that the requested 32 by 48 is what counts.
  EXPECT_EQ(LayerAs<qxir::RoiResizeLayer>("taken")->step_, (qxir::SpatialPair{512, 512}));
}

TEST_F(SamplingBuildersTest, RoiResizeRefusals) {
  T("x", {1, 64, 96, 8});
  T("three", {64, 96, 8});
  // Pairs a call that must throw with its exact message. The texts are compared literally, odd
  // spellings included, so rewording a message in the builder means changing it here as well.
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {[] {
         Resize("x", "L", {0, 0, -1}, {8, 8}, {});
       },
       "invalid roi setting"},
      {[] {
         // Both lists have the wrong length here, one target entry and three factors. A usable
         // list of either kind would let the call go further.
         Resize("x", "L", {0, 0, -1, -1}, {8}, {1.0f, 1.0f, 1.0f});
       },
       "set target shape directly or use scale factor"},
      {[] {
         Resize("x", "L", {0, 0, -1, -1}, {8, 8}, {}, {8});
       },
       "must set two number for precision"},
      {[] {
         // Mode names are matched with case, so a capital B is enough to be refused.
         Resize("x", "L", {0, 0, -1, -1}, {8, 8}, {}, {8, 8}, "Boundary");
       },
       "neither of \"zero\" nor \"bourndary\" matchs the specified pad mode Boundary"},
      {[] {
         Resize("x", "L", {0, 0, -1, -1}, {8, 8}, {}, {8, 8}, "zero", "centre");
       },
       "neither of \"origin\" nor \"center\" matchs the specified align mode centre"},
      {[] {
         Resize("three", "L", {0, 0, -1, -1}, {8, 8}, {});
       },
       "Only support 4-dimensional input shape RoiResizeLayer!"},
      {[] {
         Resize("x", "L", {0, 0, -1, -1}, {0, 8}, {});
       },
       "RoiResize output size should be positive"},
      {[] {
         // The factor itself is positive, but 64 * 0.001 = 0.064 is cut to 0 rows, so the size
         // check has to look at the computed result.
         Resize("x", "L", {0, 0, -1, -1}, {8, 8}, {0.001f, 1.0f});
       },
       "RoiResize output size should be positive"},
      {[] {
         // 64 * 1e30 is far beyond a 32-bit extent. The range has to be tested before the float is
         // converted, since an out-of-range conversion to an integer is undefined in C++.
         Resize("x", "L", {0, 0, -1, -1}, {8, 8}, {1e30f, 1.0f});
       },
       "math overflow detected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf(c.call), c.message);
    // All cases name their output L, so a tensor left behind by one refused call would also make
    // the later cases fail. The message is printed to tell which case it was.
    EXPECT_FALSE(Registered("L")) << c.message;
  }
  // An unknown interpolation name ends the process with code 2 instead of throwing. EXPECT_EXIT
  // runs the call in a child process, so the test itself carries on, and the anchored pattern
  // allows no other stderr output.
  EXPECT_EXIT(Resize("x", "L", {0, 0, -1, -1}, {8, 8}, {}, {8, 8}, "zero", "origin", "linear"),
              ::testing::ExitedWithCode(2), "^ERROR: invalid resize interp mode: linear\n$");
}

TEST_F(SamplingBuildersTest, OpticalPyramid) {
  T("img", {1, 100, 75, 1});
  struct Case {
    std::string grad_type;
    Names names;
    std::vector<Shape> shapes;
    std::vector<std::int32_t> types;
  };
  // Each level halves the extents and rounds up: 100, 50, 25, 13 and 75, 38, 19, 10. Gradients
  // have 4 channels of type 1 for int8 but 2 channels of type 2 for int16. With float32 no
  // gradient tensor is expected, although levels 2 and 0 are requested.
  const Case cases[] = {
      {"int8",
       {"P_scalar_1", "P_scalar_3", "P_grad_0", "P_grad_2"},
       {{1, 50, 38, 1}, {1, 13, 10, 1}, {1, 100, 75, 4}, {1, 25, 19, 4}},
       {1, 1, 1, 1}},
      {"int16",
       {"P_scalar_1", "P_scalar_3", "P_grad_0", "P_grad_2"},
       {{1, 50, 38, 1}, {1, 13, 10, 1}, {1, 100, 75, 2}, {1, 25, 19, 2}},
       {1, 1, 2, 2}},
      {"float32", {"P_scalar_1", "P_scalar_3"}, {{1, 50, 38, 1}, {1, 13, 10, 1}}, {1, 1}},
  };
  for (const Case& c : cases) {
    // The rows reuse the names img, P and P_scalar_1, so without a fresh context a row could read
    // back the layer or tensors of the row before it.
    CleanUpContext();
    T("img", {1, 100, 75, 1});
    // Levels are requested as 3, 1 and 2, 0, yet the names come back in ascending order, scalars
    // ahead of gradients. Callers that index the result depend on this order.
    EXPECT_EQ(Pyramid("img", 3, {3, 1}, {2, 0}, c.grad_type), c.names) << c.grad_type;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(ShapeOf(c.names[i]), c.shapes[i]) << c.names[i];
      EXPECT_EQ(LookupTensorByName(c.names[i])->element_type, c.types[i]) << c.names[i];
    }
    auto layer = LayerAs<qxir::OpticalPyramidLayer>("P");
    EXPECT_EQ(layer->output_tensors.size(), c.names.size());
    // The layer keeps the requested lists in the caller's order, unlike the returned names.
    EXPECT_EQ(layer->scalar_outputs_, (Ints{3, 1}));
    EXPECT_EQ(layer->grad_outputs_, (Ints{2, 0}));
    EXPECT_EQ(layer->pyramid_level_, 3);
    EXPECT_EQ(layer->padding_pixel_, 3);
    EXPECT_EQ(layer->scalar_element_type_, "uint8");
    EXPECT_EQ(layer->gradient_element_type_, c.grad_type);
    EXPECT_TRUE(layer->pyramid_config_.empty());
  }

  CleanUpContext();
  T("fold", {1, 64, 32, 4});
  EXPECT_EQ(Pyramid("fold", 1, {}, {1}, "int16", "FOLD_W_TO_C_4", "BORDER_CONSTANT"), (Names{"P_grad_1"}));
  // Four channels holding folded columns stand for a width of 32 * 4 = 128, which level 1 halves
  // to 64, while the height goes from 64 to 32. The result has 4 channels of INT8 even though
  // int16 gradients were asked for.
  EXPECT_EQ(ShapeOf("P_grad_1"), (Shape{1, 32, 64, 4}));
  EXPECT_EQ(LookupTensorByName("P_grad_1")->element_type, qxir::Tensor::INT8);
  auto fold = LayerAs<qxir::OpticalPyramidLayer>("P");
  EXPECT_EQ(fold->input_mode_, qxir::OpticalPyramidLayer::FOLD_W_TO_C_4);
  EXPECT_EQ(fold->border_mode_, qxir::OpticalPyramidLayer::BORDER_CONSTANT);

  CleanUpContext();
  T("img", {1, 100, 75, 1});
  // Asking for level 2 twice gives one tensor, and level 7 lies beyond the 3 levels and gives
  // none. The layer still stores the list as it was passed.
  EXPECT_EQ(Pyramid("img", 3, {2, 2, 7}, {}), (Names{"P_scalar_2"}));
  EXPECT_EQ(LayerAs<qxir::OpticalPyramidLayer>("P")->scalar_outputs_, (Ints{2, 2, 7}));
  CleanUpContext();
  T("img", {1, 100, 75, 1});
  // Level 0 is the input's own resolution, so a gradient for it is possible even when the pyramid
  // has no further levels.
  EXPECT_EQ(Pyramid("img", 0, {}, {0}), (Names{"P_grad_0"}));
  CleanUpContext();
  T("img", {1, 100, 75, 1});
  // With a negative level count not even level 0 is reached. The result is an empty list, not an
  // error, and the layer is registered without outputs.
  EXPECT_EQ(Pyramid("img", -1, {1}, {0}), (Names{}));
  EXPECT_TRUE(LayerAs<qxir::OpticalPyramidLayer>("P")->output_tensors.empty());
  // A deep level count is no work: the extents stop at 1.
  CleanUpContext();
  T("img", {1, 100, 75, 1});
  // Halving with rounding up leaves 1 at 1, and 100 gets there after seven steps: 50, 25, 13, 7,
  // 4, 2, 1. An implementation that walked through all 2147483647 levels would make this test
  // appear to hang.
  EXPECT_EQ(Pyramid("img", 0x7fffffff, {0x7fffffff}, {}), (Names{"P_scalar_2147483647"}));
  EXPECT_EQ(ShapeOf("P_scalar_2147483647"), (Shape{1, 1, 1, 1}));
}

TEST_F(SamplingBuildersTest, OpticalPyramidRefusals) {
  T("wide", {1, 8, 8, 1}, "int16");
  T("three", {8, 8, 1});
  T("fold3", {1, 64, 32, 3});
  // The calls in this test carry several faults at once to pin the order of the checks. Here the
  // int16 input is reported ahead of the scalar 0 request and the unknown mode.
  EXPECT_EQ(MessageOf([] { Pyramid("wide", 1, {0}, {}, "int8", "nonsense"); }), "only int8 input is supported");
  // A scalar 0 request is reported before both the unknown mode and the missing fourth dimension.
  EXPECT_EQ(MessageOf([] {
              Pyramid("three", 1, {0, 1}, {}, "int8", "nonsense");
            }),
            "P: scalar 0 is the input tensor, there is no need to make it as output");
  ::testing::internal::CaptureStderr();
  // This kind of failure both throws and writes an internal error banner to stderr, so the stream
  // is captured to check the two texts.
  EXPECT_EQ(MessageOf([] { Pyramid("three", 1, {1}, {}); }),
            "Only support 4-dimensional input for OpticalPyramidLayer!");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("internal error: Only support 4-dimensional input for "
                                                          "OpticalPyramidLayer!\nPlease contact QXDK team\n"),
            std::string::npos);
  // Folding needs exactly 4 channels, and fold3 has 3. The check below confirms that the refused
  // call made no output tensor.
  EXPECT_EQ(MessageOf([] { Pyramid("fold3", 1, {}, {1}, "int8", "FOLD_W_TO_C_4"); }),
            "The channel number should fold to 4");
  EXPECT_FALSE(Registered("P_grad_1"));
  // The input has three dimensions too, but the process exits over the mode before the dimension
  // check can throw. Lower case does not match NATIVE.
  EXPECT_EXIT(Pyramid("three", 1, {1}, {}, "int8", "native"), ::testing::ExitedWithCode(2),
              "^ERROR: P: invalid \"input_mode\"\n$");
  T("img", {1, 8, 8, 1});
  EXPECT_EXIT(Pyramid("img", 1, {1}, {}, "int8", "NATIVE", "BORDER_MIRROR"), ::testing::ExitedWithCode(2),
              "^ERROR: P: invalid \"border_mode\"\n$");
}

TEST_F(SamplingBuildersTest, Pad) {
  T("x", {1, 5, 6, 3});
  struct Case {
    std::string mode;
    std::int32_t stored_mode, stored_value;
  };
  // All rows pass -128. The zero mode is stored as mode 0 with the value forced to 0, so it is
  // constant padding with a fixed value, while edge keeps the passed value next to mode 1.
  const Case cases[] = {{"constant", 0, -128}, {"zero", 0, 0}, {"edge", 1, -128}};
  for (const Case& c : cases) {
    // Padding is added per dimension on both sides: 5 + 1 + 1 = 7 and 6 + 2 + 2 = 10. The mode
    // string also serves as the layer name, so the rows can share one context.
    EXPECT_EQ(ShapeOf(CreatePadLayer("x", c.mode, c.mode, -128, {0, 1, 2, 0}, {0, 1, 2, 0}, "unused", c.mode)),
              (Shape{1, 7, 10, 3}));
    auto layer = LayerAs<qxir::PadLayer>(c.mode);
    EXPECT_EQ(layer->mode, c.stored_mode) << c.mode;
    EXPECT_EQ(layer->constant_value, c.stored_value) << c.mode;
    EXPECT_EQ(layer->pad_before, (UInts{0, 1, 2, 0}));
    EXPECT_EQ(layer->pad_after, (UInts{0, 1, 2, 0}));
  }
  T("three", {4, 5, 6}, "int16");
  EXPECT_EQ(ShapeOf(CreatePadLayer("three", "p3", "constant", 1, {}, {}, "p3")), (Shape{4, 5, 6}));
  // Empty pad lists mean no padding and are expanded to one zero per input dimension, three here,
  // so readers of the layer can index them by dimension.
  EXPECT_EQ(LayerAs<qxir::PadLayer>("p3")->pad_before, (UInts{0, 0, 0}));
  EXPECT_EQ(LookupTensorByName("p3")->element_type, qxir::Tensor::INT16);
  EXPECT_EQ(MessageOf([] {
              CreatePadLayer("x", "L", "constant", 0, {1, 1}, {}, "o");
            }),
            "Pad layer (L) pad_before dim not match to input shape dim (4)");
  EXPECT_EQ(MessageOf([] {
              CreatePadLayer("x", "L", "constant", 0, {}, {1, 1, 1}, "o");
            }),
            "Pad layer (L) pad_after dim not match to input shape dim (4)");
  EXPECT_EQ(MessageOf([] {
              // 5 + 0xffffffff would wrap around to 4 in 32 bits and pass for a valid small
              // extent, so the sum has to be checked for overflow.
              CreatePadLayer("x", "L", "constant", 0, {0, 0xffffffffu, 0, 0}, {}, "o");
            }),
            "math overflow detected");
  EXPECT_FALSE(Registered("o"));
  EXPECT_EXIT(CreatePadLayer("x", "L", "reflect", 0, {}, {}, "o"), ::testing::ExitedWithCode(2),
              "^ERROR: Pad layer \\(L\\) mode \\(reflect\\) is not allowed\n$");
}

TEST_F(SamplingBuildersTest, Warping) {
  T("f", {1, 64, 64, 16});
  T("m2", {1, 32, 48, 2});
  T("m3", {1, 32, 48, 3});
  T("uv", {1, 33, 48, 2});
  T("d18", {1, 32, 48, 18});
  // Height and width come from the mapping tensor, 32 by 48, and the channel count from the
  // feature map, 16. A third input is accepted and may have 3 channels.
  EXPECT_EQ(ShapeOf(Warp({"f", "m2", "m3"}, "fmap", "fmap")), (Shape{1, 32, 48, 16}));
  auto fmap = LayerAs<qxir::WarpingLayer>("fmap");
  EXPECT_EQ(fmap->input_tensors.size(), 3u);
  EXPECT_EQ(fmap->mode, qxir::WarpingLayer::NORMAL);
  EXPECT_EQ(fmap->stride, (qxir::SpatialPair{1, 2}));
  EXPECT_EQ(fmap->mapping_offset, (qxir::SpatialPair{3, 4}));
  EXPECT_EQ(fmap->kernel_shape, (qxir::SpatialPair{5, 6}));
  EXPECT_EQ(fmap->pad_mode, qxir::WarpingLayer::CONSTANT);
  EXPECT_EQ(fmap->padding_value, 5);
  EXPECT_EQ(fmap->padding_value_uv, 7);
  EXPECT_EQ(fmap->interpolation_mode, qxir::WarpingLayer::NEAREST);
  EXPECT_TRUE(fmap->is_mapping_y_then_x);
  EXPECT_FALSE(fmap->enable_rounding);
  // In uv mode the output is half the mapping size, rounded up: 33 gives 17 and 48 gives 24.
  EXPECT_EQ(ShapeOf(Warp({"f", "uv"}, "uvw", "uv", "boundary", true, true)), (Shape{1, 17, 24, 16}));
  auto uv = LayerAs<qxir::WarpingLayer>("uvw");
  EXPECT_EQ(uv->mode, qxir::WarpingLayer::UV);
  EXPECT_EQ(uv->pad_mode, qxir::WarpingLayer::BOUNDARY);
  // The helper passes 5 and 7 as padding values, but this combination of uv mode and boundary
  // padding stores 0 for both.
  EXPECT_EQ(uv->padding_value, 0);
  EXPECT_EQ(uv->padding_value_uv, 0);
  EXPECT_TRUE(uv->is_uint8_mode);
  EXPECT_EQ(LookupTensorByName("uvw")->element_type, qxir::Tensor::INT8);
  // The 18 mapping channels form 9 coordinate pairs, and each pair yields a sample of all 16
  // feature channels, so the output has 9 * 16 = 144.
  EXPECT_EQ(ShapeOf(Warp({"f", "d18"}, "dconv", "dconv", "constant", true, false)), (Shape{1, 32, 48, 144}));
  auto dconv = LayerAs<qxir::WarpingLayer>("dconv");
  EXPECT_EQ(dconv->mode, qxir::WarpingLayer::DFCONV);
  EXPECT_TRUE(dconv->is_input_uint8);
  EXPECT_FALSE(dconv->is_output_uint8);
  // The combined flag needs uint8 on both sides. It was set for uvw, which had both, and stays off
  // here with just the input being uint8.
  EXPECT_FALSE(dconv->is_uint8_mode);

  T("m2d", {32, 48});
  T("f3", {64, 64, 16});
  T("empty", {1, 0, 48, 2});
  // Valid filler for the pairs that are not under test, so each of the three calls using it has a
  // single list of the wrong length.
  const std::vector<std::int32_t> two{1, 1};
  EXPECT_EQ(MessageOf([] { Warp({"f"}, "L", "fmap"); }), "invalid input tensor");
  EXPECT_EQ(MessageOf([&] {
              CreateWarpingLayer({"f", "m2"}, "L", {1}, two, two, "fmap", false, false, false, 0, 0, true, "bilinear",
                                 "constant", "o");
            }),
            "invalid stride");
  EXPECT_EQ(MessageOf([&] {
              CreateWarpingLayer({"f", "m2"}, "L", two, two, {1}, "fmap", false, false, false, 0, 0, true, "bilinear",
                                 "constant", "o");
            }),
            "invalid kernel");
  EXPECT_EQ(MessageOf([&] {
              CreateWarpingLayer({"f", "m2"}, "L", two, {1}, two, "fmap", false, false, false, 0, 0, true, "bilinear",
                                 "constant", "o");
            }),
            "invalid mapping offset");
  EXPECT_EQ(MessageOf([] { Warp({"f", "m3"}, "L", "fmap"); }), "warp feature map, the channel of mapper should be 2");
  // A mapping tensor with height 0 is expected to give an empty message, so the text tells nothing
  // here; the check on L at the end of the test covers this call too.
  EXPECT_EQ(MessageOf([] { Warp({"f", "empty"}, "L", "uv"); }), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MessageOf([] { Warp({"f3", "m2"}, "L", "fmap"); }), "Only 4-dimensional input supported for WarpingLayer!");
  EXPECT_EQ(MessageOf([] {
              Warp({"f", "m2d"}, "L", "fmap");
            }),
            "Only 4-dimensional mapping supported for WarpingLayer!");
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("internal error: Only 4-dimensional mapping supported for WarpingLayer!\n"),
            std::string::npos);
  // The Warp calls above use L as their output name, so one check covers them all. The direct
  // builder calls write to o instead.
  EXPECT_FALSE(Registered("L"));
}

TEST_F(SamplingBuildersTest, WarpingNotImplementedReports) {
  T("f", {1, 64, 64, 16});
  T("m2", {1, 32, 48, 2});
  struct Case {
    std::string mode, pad, interp, item;
    bool layer_made;
  };
  // An unknown warping mode stops the call before the layer exists, whereas unknown pad and
  // interpolation modes are noticed after registration. The last field records this difference.
  const Case cases[] = {
      {"flow", "constant", "bilinear", "warping mode", false},
      {"fmap", "edge", "bilinear", "pad mode", true},
      {"fmap", "constant", "cubic", "interpolation mode", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Two of the cases leave their layer in the shared context, so each one gets its own name: w0,
    // w1, w2.
    const std::string name = "w" + std::to_string(n++);
    ::testing::internal::CaptureStderr();
    std::string raised;
    // The text is caught by hand so that it can be compared with what went to stderr. If nothing
    // is thrown, raised stays empty and the prefix check fails.
    try {
      CreateWarpingLayer({"f", "m2"}, name, {1, 1}, {1, 1}, {1, 1}, c.mode, false, false, false, 0, 0, true, c.interp,
                         c.pad, name);
    } catch (const std::runtime_error& e) {
      raised = e.what();
    }
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, raised);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The file part that follows is left unchecked, as it depends on the source location.
    EXPECT_EQ(raised.rfind("not implemented: file=", 0), 0u) << raised;
    EXPECT_NE(raised.find(": " + c.item + "\n"), std::string::npos) << raised;
    // The mode checks after registration leave the layer and its output in place.
    EXPECT_EQ(Context().layers.count(name) != 0, c.layer_made) << name;
    EXPECT_EQ(Registered(name), c.layer_made) << name;
  }
}

TEST_F(SamplingBuildersTest, NearestUpsampleAndDilate) {
  T("x", {1, 4, 5, 8});
  // The factor is height then width, so {1, 2} keeps 4 rows and doubles 5 columns to 10. One
  // factor of 1 is fine as long as the other enlarges.
  EXPECT_EQ(ShapeOf(CreateNearestUpsampleLayer("x", "up", {1, 2}, "int16", "up")), (Shape{1, 4, 10, 8}));
  auto up = LayerAs<qxir::NearestUpsample>("up");
  EXPECT_EQ(up->factor, (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  EXPECT_EQ(up->deprecated_factor, qxir::NearestUpsample::kUnsetFactor);
  EXPECT_EQ(LookupTensorByName("up")->element_type, qxir::Tensor::INT16);
  EXPECT_EQ(MessageOf([] {
              CreateNearestUpsampleLayer("x", "L", {1, 1}, "int8", "o");
            }),
            "NearestUpSample Layer: factor less than 2 is not allowed");
  EXPECT_EQ(testing_support::UserErrorOf([] {
              // A zero is reported as a user error that lists the values, separately from the {1,
              // 1} case, which is well formed but would enlarge nothing.
              CreateNearestUpsampleLayer("x", "L", {0, 2}, "int8", "o");
            }),
            "ERROR: CreateNearestUpsampleLayer: factor must hold sizes of at least 1, got 0,2");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MessageOf([] {
              CreateNearestUpsampleLayer("x", "L", {2, 2, 2}, "int8", "o");
            }),
            "Factor should be 2 dimensions for NearestUpsampleLayer!");
  T("three", {4, 5, 8});
  EXPECT_EQ(MessageOf([] {
              CreateNearestUpsampleLayer("three", "L", {2, 2}, "int8", "o");
            }),
            "Only support 4-dimensional input for NearestUpsampleLayer");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Factor should be 2 dimensions"), std::string::npos);
  T("tall", {1, 0x40000000, 1, 1});
  // 0x40000000 * 4 is 2^32, which wraps to 0 in 32 bits, so the multiplication must be checked
  // before the shape is used.
  EXPECT_EQ(MessageOf([] { CreateNearestUpsampleLayer("tall", "L", {4, 1}, "int8", "o"); }), "math overflow detected");
  EXPECT_FALSE(Registered("o"));

  T("three8", {4, 5, 8});
  // Dilate accepts three dimensions, unlike the upsample above, and keeps the shape. The two type
  // strings go to different places: uint8 is stored in the layer and int16 becomes the output
  // tensor's type.
  EXPECT_EQ(ShapeOf(CreateDilateLayer("three8", "dil", {3, 3}, "uint8", "int16", "dil")), (Shape{4, 5, 8}));
  auto dilate = LayerAs<qxir::DilateLayer>("dil");
  EXPECT_EQ(dilate->kernel, (qxir::SpatialPair{3, 3}));
  EXPECT_EQ(dilate->element_type_, "uint8");
  EXPECT_EQ(LookupTensorByName("dil")->element_type, qxir::Tensor::INT16);
  T("wide", {1, 4, 4, 1}, "int16");
  EXPECT_EQ(MessageOf([] {
              CreateDilateLayer("wide", "L", {3, 3}, "int8", "int8", "o");
            }),
            "only int8 input is supported");
  // The kernel is checked before the output is made, so a refused call leaves nothing behind.
  EXPECT_EQ(MessageOf([] { CreateDilateLayer("x", "L", {3}, "int8", "int8", "late"); }),
            "invalid vector length 1 to Shape2D");
  EXPECT_FALSE(Registered("late"));
  EXPECT_EQ(testing_support::UserErrorOf([] {
              CreateDilateLayer("x", "L", {3, 0}, "int8", "int8", "late");
            }),
            "ERROR: CreateDilateLayer: kernel must hold sizes of at least 1, got 3,0");
  EXPECT_FALSE(Registered("late"));
}

}  // namespace
}  // namespace qxir_helper
