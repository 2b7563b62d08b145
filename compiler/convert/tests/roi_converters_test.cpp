// ROIAlign, RoiResize and the optical pyramid: the attribute record, where the boxes come from,
// the fixed-point region, the pyramid's levels and output numbering, and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <map>

#include "common/report.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace {

using namespace testing_layers;

// Converts ROI and optical pyramid layers forward into instructions and reads back the attributes
// computed on the way. Factories build a valid layer, a test changes a few fields, and one Convert
// function is called on it with the converter of a Model. Where the result depends on which layer
// produces a tensor, the layers are put in the list first and BuildMaps is called before
// converting. Refusals are checked in a child process, or as exceptions when the test must also
// read the recorded rule.
struct Model {
  // Declared before the converter, which is constructed from it. Tests fill the list after that
  // and then call BuildMaps, so the producers they add are found.
  Layers layers;
  ConvertQXIR converter{layers};
};

LayerTensor F(const std::string& name) { return Feature(name, {1, 16, 16, 8}); }

// Makes a layer whose inputs are the feature maps followed by the ROI tensor, so it has one input
// more than the number of features.
std::shared_ptr<qxir::ROIAlignLayer> RoiAlign(const std::string& name, size_t features, const LayerTensor& rois) {
  LayerTensors ins;
  for (size_t i = 0; i < features; ++i) ins.push_back(F(name + "_f" + std::to_string(i)));
  ins.push_back(rois);
  auto layer = MakeLayer<qxir::ROIAlignLayer>(name, ins, {Feature(name + "_o", {300, 7, 7, 8})});
  // Three strides whatever the number of feature maps. A test that needs another level count
  // replaces both arrays, which must stay equally long.
  layer->attr.feature_stride_h = {4, 8, 16};
  layer->attr.feature_stride_w = {4, 8, 16};
  return layer;
}

TEST(RoiAlignConverterTest, AttributeRecord) {
  Model r;
  // A tensor of 300 boxes with 6 values each. No layer in the list produces it, and the converter
  // then reports source 2, the same as for a model input.
  auto rois = Feature("rois", {300, 6}, qxir::Tensor::F32);
  auto layer = RoiAlign("ra", 3, rois);
  layer->attr.legacy_roi = true;
  layer->attr.aligned = true;
  // Neither number is copied to the instruction: padding mode 5 arrives as 0 and pool method 2 as
  // 1.
  layer->attr.padding_mode = static_cast<qxir::RoiAlignAttr::padding_mode_t>(5);
  layer->attr.pool_method = static_cast<qxir::RoiAlignAttr::pool_method_t>(2);
  // Six values for a record that holds five. The sixth is dropped, whereas four values are refused
  // in the test of refusals.
  layer->attr.box_augmentation_params = {1, 2, 3, 4, 5, 6};
  // Two of four values are accepted because box scaling is not switched on; with use_box_scale
  // set, a short array is refused.
  layer->attr.box_scale_params = {0.5f, 0.25f};
  r.layers.push_back(layer);
  r.converter.BuildMaps();
  const InstList list = ConvertROIAlign(r.converter, *layer);
  const auto& inst = dynamic_cast<const RoiAlignInst&>(*list.at(0));
  const RoiAlignAttr& a = inst.attr_;
  // Three feature maps and the ROI tensor.
  EXPECT_EQ(inst.inputs.size(), 4u);
  EXPECT_EQ(a.feature_level_count, 3);
  // The record has a fixed five slots; those after the third stride are filled with 0.
  EXPECT_EQ(a.feature_stride_h, (std::array<int32_t, 5>{4, 8, 16, 0, 0}));
  EXPECT_EQ(a.feature_stride_w, (std::array<int32_t, 5>{4, 8, 16, 0, 0}));
  EXPECT_EQ(a.roi_flags, 7);
  EXPECT_EQ(a.box_count, 300);
  EXPECT_EQ(a.roi_source, 2);
  EXPECT_EQ(a.padding_mode, 0);
  EXPECT_EQ(a.pool_method, 1);
  EXPECT_EQ(a.box_augmentation_params, (std::array<float, 5>{1, 2, 3, 4, 5}));
  // Without box scaling the missing values are 0.
  EXPECT_EQ(a.box_scale_params, (std::array<float, 4>{0.5f, 0.25f, 0, 0}));
}

TEST(RoiAlignConverterTest, RoiSourceFromProducer) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<qxir::Layer>(const LayerTensor&)> producer;
    // The sign also steers the loop: from 0 upwards the conversion must succeed with this source,
    // and -1 expects the process to exit.
    int32_t source;  // -1: refused
  };
  const Case kCases[] = {
      {"detection post-process",
       [](const LayerTensor& rois) { return MakeLayer<qxir::DetectionPostProcessLayer>("dpp", {F("x")}, {rois}); }, 0},
      {"RCNN post-process",
       [](const LayerTensor& rois) { return MakeLayer<qxir::RcnnPostProcessLayer>("rcnn", {F("x")}, {rois}); }, 1},
      {"model input", [](const LayerTensor& rois) { return MakeLayer<qxir::QuantiInputLayer>("in", {}, {rois}); }, 2},
      {"convolution", [](const LayerTensor& rois) { return Conv("conv", F("x"), rois); }, -1},
  };
  for (const auto& c : kCases) {
    Model r;
    // The boxes have a leading dimension of 1 here, and the count must still be 300, as it is for
    // the two-dimensional tensor in the test above.
    auto rois = Feature("rois", {1, 300, 6});
    auto layer = RoiAlign("ra", 1, rois);
    // The producer and the ROI layer share the same tensor object, and BuildMaps must run after
    // this assignment so that the producer is known.
    r.layers = {c.producer(rois), layer};
    r.converter.BuildMaps();
    if (c.source >= 0) {
      const InstList list = ConvertROIAlign(r.converter, *layer);
      const auto& a = dynamic_cast<const RoiAlignInst&>(*list.at(0)).attr_;
      EXPECT_EQ(a.roi_source, c.source) << c.name;
      EXPECT_EQ(a.box_count, 300) << c.name;
    } else {
      // The pattern has no closing anchor, so it fixes how the output begins but not what may
      // follow.
      EXPECT_EXIT(ConvertROIAlign(r.converter, *layer), ::testing::ExitedWithCode(2),
                  "^ERROR: Layer ra ROI input comes from unknown operators. Only RCNNPOSTProcess_Q7, "
                  "DetectionPostProcess_Q7 output can be input of RoiAlign_Q7\n")
          << c.name;
    }
  }
  Model r;
  auto rois = Feature("rois", {300, 6});
  auto layer = RoiAlign("ra", 1, rois);
  // Each of these inputs alone would be accepted as source 2. Two producers of one tensor are
  // refused even though they agree on the source.
  r.layers = {MakeLayer<qxir::QuantiInputLayer>("a", {}, {rois}), MakeLayer<qxir::QuantiInputLayer>("b", {}, {rois}),
              layer};
  r.converter.BuildMaps();
  EXPECT_EXIT(ConvertROIAlign(r.converter, *layer), ::testing::ExitedWithCode(2),
              "^ERROR: Layer ra ROI input comes from multiple operators.\n");
}

TEST(RoiAlignConverterTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(qxir::ROIAlignLayer&)> change;
    const char* message;
  };
  const Case kCases[] = {
      {"one input", [](qxir::ROIAlignLayer& l) { l.input_tensors.erase(l.input_tensors.begin()); },
       "^ERROR: ra has 1 inputs, should greater than 1\n"},
      {"four augmentation values",
       [](qxir::ROIAlignLayer& l) {
         l.attr.box_augmentation_params = {1, 2, 3, 4};
       },
       "^ERROR: Layer ra box augmentation params illegal. It must be a 5-element array.\n"},
      {"six strides",
       [](qxir::ROIAlignLayer& l) {
         // Both arrays have six entries, so they agree in length and the refusal is due to the
         // limit of five.
         l.attr.feature_stride_h = {1, 2, 4, 8, 16, 32};
         l.attr.feature_stride_w = l.attr.feature_stride_h;
       },
       "^ERROR: Layer ra feature stride h/w params illegal."},
      {"stride lengths differ",
       [](qxir::ROIAlignLayer& l) {
         // Four strides are within the limit, but the other array still has three.
         l.attr.feature_stride_w = {4, 8, 16, 32};
       },
       "^ERROR: Layer ra feature stride h/w params illegal. They must be less-than-5-element arrays and feature "
       "stride h length must be the same as feature stride w length.\n"},
      {"short box scale in use",
       [](qxir::ROIAlignLayer& l) {
         // The length is checked when scaling is in use, so the flag is needed to reach this
         // refusal.
         l.attr.use_box_scale = true;
         l.attr.box_scale_params = {1, 1, 1};
       },
       "^ERROR: Layer ra box scale params illegal. It must be a 4-element array.\n"},
  };
  for (const auto& c : kCases) {
    Model r;
    // Valid before the change: one feature map, the ROI tensor and three strides in both
    // directions. Removing the first input therefore leaves just the ROI tensor.
    auto layer = RoiAlign("ra", 1, Feature("rois", {300, 6}));
    c.change(*layer);
    EXPECT_EXIT(ConvertROIAlign(r.converter, *layer), ::testing::ExitedWithCode(2), c.message) << c.name;
  }
  Model r;
  // One feature map with five strides gives a level count of 5, so the count follows the strides
  // and not the inputs. Five is also the largest length that passes.
  auto five = RoiAlign("r5", 1, Feature("rois", {300, 6}));
  five->attr.feature_stride_h = {1, 2, 4, 8, 16};
  five->attr.feature_stride_w = five->attr.feature_stride_h;
  EXPECT_EQ(dynamic_cast<const RoiAlignInst&>(*ConvertROIAlign(r.converter, *five).at(0)).attr_.feature_level_count, 5);
}

std::shared_ptr<qxir::RoiResizeLayer> RoiResize(const std::string& name, LayerTensors ins) {
  auto layer = MakeLayer<qxir::RoiResizeLayer>(name, std::move(ins), {Feature(name + "_o", {1, 32, 32, 8})});
  // Read as left, top, right, bottom: the region is 74 - 10 = 64 wide and 52 - 20 = 32 high.
  layer->roi_ = {10, 20, 74, 52};
  // The smallest int32 in both places leaves the start of the region unchanged, so it acts as "no
  // offset" and not as a number to add.
  layer->start_offset_ = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()};
  return layer;
}

TEST(RoiResizeConverterTest, FixedPointRegion) {
  Model r;
  auto layer = RoiResize("rr", {Feature("a", {1, 64, 128, 8})});
  layer->step_ = {300, 400};
  layer->is_interpolate_twice = false;
  layer->pad_value_uv_ = 128;
  const InstList list = ConvertRoiResize(r.converter, *layer);
  const auto& inst = dynamic_cast<const RoiResizeInst&>(*list.at(0));
  // Height comes first, and the start is in fixed point with 8 fractional bits: 20 x 256 = 5120
  // and 10 x 256 = 2560. The size below stays in whole pixels.
  EXPECT_EQ(inst.resizing_roi_coord_with_decimal_, (HwPair<int32_t>{5120, 2560}));
  EXPECT_EQ(inst.resizing_roi_size_, (HwPair<int32_t>{32, 64}));
  EXPECT_EQ(inst.step_with_decimal_, (HwPair<int32_t>{300, 400}));
  EXPECT_EQ(inst.step_decimal_bit_num_, (HwPair<int32_t>{8, 8}));
  EXPECT_EQ(inst.intermediate_result_type_, 2);
  EXPECT_EQ(inst.padding_value_uv_, 128);

  // The offset is added in fixed-point units, not in pixels: 5120 - 5 = 5115 and 2560 + 7 = 2567.
  layer->start_offset_ = {-5, 7};
  const InstList offset = ConvertRoiResize(r.converter, *layer);
  EXPECT_EQ(dynamic_cast<const RoiResizeInst&>(*offset.at(0)).resizing_roi_coord_with_decimal_,
            (HwPair<int32_t>{5115, 2567}));
}

// Zeros and the border are the paddings every march lowers; a constant padding, or a mode beyond
// the three, is refused by its rule, in the words users see.
TEST(RoiResizeConverterTest, PaddingOtherThanZerosOrTheBorderIsRefusedByItsRule) {
  struct Case {
    const char* name;
    // Kept as a number and cast later, because the table also needs a mode beyond the three named
    // ones.
    int32_t pad_mode;
    bool refused;
  };
  const Case kCases[] = {
      {"zeros", qxir::RoiResizeLayer::ZERO, false},
      {"border", qxir::RoiResizeLayer::BOUNDARY, false},
      {"constant", qxir::RoiResizeLayer::CONSTANT, true},
      {"mode 3", 3, true},
  };
  for (const Case& c : kCases) {
    Model r;
    auto layer = RoiResize("rr", {F("a")});
    layer->pad_mode_ = static_cast<qxir::RoiResizeLayer::pad_mode_t>(c.pad_mode);
    layer->pad_value_ = 7;
    // The last rule outlives a conversion. Without clearing it, the rule left by the constant case
    // would satisfy the check for mode 3 even if that case recorded nothing.
    ClearLastRefusalRule();
    std::string text;
    {
      // While this object lives, a refusal is thrown and does not end the process. That matters
      // here because a rule recorded in the child of a death test could not be read afterwards.
      const ScopedUserErrorsAsExceptions errors;
      try {
        ConvertRoiResize(r.converter, *layer);
      } catch (const UserError& error) {
        text = error.text();
      }
    }
    // The text is still empty if nothing was thrown, so an unexpected refusal of zeros or border
    // shows up with its message.
    if (!c.refused) {
      EXPECT_EQ(text, "") << c.name;
      EXPECT_FALSE(LastRefusalRule().has_value()) << c.name;
      continue;
    }
    // The exception's text has no newline at the end, unlike the same message on stderr in the
    // death tests.
    EXPECT_EQ(text, "ERROR: roi resize only support pad mode ZERO/BOUNDARY") << c.name;
    EXPECT_EQ(LastRefusalRule(), SupportRuleId::kRoiResizeConstantPadding) << c.name;
  }
}

TEST(RoiResizeConverterTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(qxir::RoiResizeLayer&)> change;
    const char* message;
  };
  const Case kCases[] = {
      // The modes are checked before the counts.
      {"pad mode 2 with two inputs",
       [](qxir::RoiResizeLayer& l) {
         // Two faults at once; the message must be the one about the mode, which shows the order
         // of the checks.
         l.pad_mode_ = qxir::RoiResizeLayer::CONSTANT;
         l.input_tensors.push_back(F("b"));
       },
       "^ERROR: roi resize only support pad mode ZERO/BOUNDARY\n"},
      {"align mode 2",
       [](qxir::RoiResizeLayer& l) { l.align_mode_ = static_cast<qxir::RoiResizeLayer::align_mode_t>(2); },
       "^ERROR: roi resize only support align mode ORIGIN/CENTER\n"},
      {"precision 32 bits",
       [](qxir::RoiResizeLayer& l) {
         // Only the second of the two widths is out of range, so both must be examined and not
         // just the first.
         l.precision_bit_num_ = {8, 32};
       },
       "^ERROR: rr has invalid precision_bit_num_\n"},
      {"two inputs", [](qxir::RoiResizeLayer& l) { l.input_tensors.push_back(F("b")); },
       "^ERROR: rr has 2 inputs, should be 1\n"},
      {"no input", [](qxir::RoiResizeLayer& l) { l.input_tensors.clear(); }, "^ERROR: rr has 0 inputs, should be 1\n"},
  };
  for (const auto& c : kCases) {
    Model r;
    auto layer = RoiResize("rr", {F("a")});
    c.change(*layer);
    EXPECT_EXIT(ConvertRoiResize(r.converter, *layer), ::testing::ExitedWithCode(2), c.message) << c.name;
  }
  Model r;
  // An input of three dimensions is an internal error and not a user refusal. EXPECT_DEATH accepts
  // any unsuccessful end of the process, and the brackets are escaped because the text is a
  // pattern.
  auto flat = RoiResize("rr3", {Feature("a", {16, 16, 8})});
  EXPECT_DEATH(ConvertRoiResize(r.converter, *flat), "internal error: Input has to be 4 dimensions, \\[n, h, w, c\\]");
}

std::shared_ptr<qxir::OpticalPyramidLayer> Pyramid(const std::string& name, std::vector<uint32_t> in,
                                                   std::vector<int32_t> scalars, std::vector<int32_t> grads,
                                                   int32_t level) {
  LayerTensors outs;
  // Makes one output for each requested level. This must come before the two lists are moved into
  // the layer below, since their sizes are used here. The output shape is the same for all of
  // them, whatever the level.
  for (size_t i = 0; i < scalars.size() + grads.size(); ++i) {
    outs.push_back(Feature(name + "_o" + std::to_string(i), {1, 8, 8, 1}));
  }
  auto layer = MakeLayer<qxir::OpticalPyramidLayer>(name, {Feature(name + "_in", std::move(in))}, outs);
  layer->scalar_outputs_ = std::move(scalars);
  layer->grad_outputs_ = std::move(grads);
  layer->pyramid_level_ = level;
  layer->scalar_element_type_ = "uint8";
  layer->gradient_element_type_ = "int16";
  layer->input_mode_ = qxir::OpticalPyramidLayer::FOLD_W_TO_C_4;
  return layer;
}

TEST(OpticalPyramidConverterTest, LevelsAndOutputNumbering) {
  Model r;
  const InstList list = ConvertOpticalPyramid(r.converter, *Pyramid("op", {1, 64, 96, 1}, {1, 2}, {0, 3}, 3));
  const auto& inst = dynamic_cast<const OpticalPyramidInst&>(*list.at(0));
  // Level 3 gives four entries, the input itself and three halvings: 64x96, 32x48, 16x24 and 8x12.
  EXPECT_EQ(inst.level_dims,
            (std::vector<T4<uint32_t>>{{1, 64, 96, 1}, {1, 32, 48, 1}, {1, 16, 24, 1}, {1, 8, 12, 1}}));
  // Maps a level to the position of its output. Images are numbered first, so levels 1 and 2 take
  // outputs 0 and 1, and the gradients of levels 0 and 3 continue with 2 and 3.
  EXPECT_EQ(inst.scalar_output_index, (std::map<int32_t, int32_t>{{1, 0}, {2, 1}}));
  EXPECT_EQ(inst.grad_output_index, (std::map<int32_t, int32_t>{{0, 2}, {3, 3}}));
  EXPECT_EQ(inst.scalar_unsigned, 1);
  EXPECT_EQ(inst.fold_channels, 1);

  // The outputs are not counted; one is given so that the output list converts.
  auto unlevelled = Pyramid("op0", {1, 64, 96, 1}, {}, {}, -1);
  unlevelled->output_tensors.push_back(Feature("op0_o", {1, 8, 8, 1}));
  const InstList none = ConvertOpticalPyramid(r.converter, *unlevelled);
  const auto& empty = dynamic_cast<const OpticalPyramidInst&>(*none.at(0));
  EXPECT_TRUE(empty.level_dims.empty());
  EXPECT_TRUE(empty.scalar_output_index.empty());
}

TEST(OpticalPyramidConverterTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<uint32_t> in;
    std::vector<int32_t> scalars;
    int32_t level;
    const char* message;
  };
  const Case kCases[] = {
      // Widths 90, 45, 23: the user's model is refused by the rule, before the level table's
      // internal check.
      {"odd width before a scalar level",
       {1, 64, 90, 1},
       {3},
       3,
       "unsupported model: layer \"op\": level 2 of the optical pyramid is scaled down from a width of 45, which "
       "is not supported: each level halves an even width"},
      {"scalar level above the pyramid",
       {1, 64, 96, 1},
       {5},
       4,
       "internal error: The scalar output layer index should not exceed the pyramid level"},
      // A user's colour image is refused by the layer's name.
      {"three channels",
       {1, 64, 96, 3},
       {1},
       2,
       "unsupported model: layer \"op\": an optical pyramid of an input \"op_in\" of 3 channels is not supported"},
      {"two pixels high",
       {1, 2, 96, 1},
       {1},
       2,
       "internal error: op: scalar is too small to down sample, should greater than 2, but the scalar_h/_w is 2/96"},
      {"any level above -1",
       {1, 64, 96, 1},
       {1},
       -1,
       "internal error: The scalar output layer index should not exceed the pyramid level"},
  };
  for (const auto& c : kCases) {
    Model r;
    auto layer = Pyramid("op", c.in, c.scalars, {}, c.level);
    // User refusals and internal errors are both in the table, so the check is that the process
    // ends unsuccessfully with this text, without fixing the exit code.
    EXPECT_DEATH(ConvertOpticalPyramid(r.converter, *layer), c.message) << c.name;
  }
  Model r;
  auto types = Pyramid("op", {1, 64, 96, 1}, {1}, {}, 2);
  // The factory's "int16" is accepted, and so is "uint8" for the images, but not for gradients,
  // which need a signed type.
  types->gradient_element_type_ = "uint8";
  EXPECT_DEATH(ConvertOpticalPyramid(r.converter, *types),
               "internal error: Optical Pyramid gradient output type should be 'int8' or 'int16'");
}

TEST(OpticalPyramidConverterDeathTest, NotesOncePerProcess) {
  // A fresh process: the notes are written once per process, and other tests may have written them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both pyramids ask for level 0 and so give cause for both notes twice. The pattern is anchored
  // at both ends, so a repeated note would fail it. The warning does not stop the conversion, and
  // the explicit exit with 0 is what EXPECT_EXIT waits for.
  EXPECT_EXIT(
      {
        Model r;
        ConvertOpticalPyramid(r.converter, *Pyramid("p1", {1, 64, 96, 1}, {0, 1}, {}, 2));
        ConvertOpticalPyramid(r.converter, *Pyramid("p2", {1, 64, 96, 1}, {0, 1}, {}, 2));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^INFO: For optical pyramid the width of the gray image of every layer must be 4-aligned\\.\n"
      "WARNING: The \"scalar_outputs\" should not include 0, the layer0's scalar is the optical pyramid input, should "
      "not be as op output\n$");
}

}  // namespace
}  // namespace qxdk
