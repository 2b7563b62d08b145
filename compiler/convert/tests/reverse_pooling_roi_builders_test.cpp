// The reverse builders of pooling, ROI resize, ROI align, RCNN post-process, filter and channel
// maximum instructions: the class chosen, every attribute, the mode translations and the errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/convert/convert_ir.h"
#include "qxir/detection_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/roi_layers.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testsupport::RegexEscape;
using LayerList = ConvertIR::LayerList;
using Dims = std::vector<uint32_t>;

// Unlike a general tensor maker, this one fixes the kind to feature and the element type to int8,
// which is all these builders are given. Four dimensions are passed for each tensor, boxes
// included.
std::shared_ptr<Tensor> InstFeature(const std::string& name, Dims dims) {
  auto t = Tensor::Create(name, kTensorFeature, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector(std::move(dims));
  return t;
}

// A pointer to one of the converter's build methods, typed by the instruction it takes. `BuildOne`
// deduces `InstT` from both of its arguments, so pairing a builder with the wrong instruction
// class does not compile.
template <typename InstT>
using Builder = LayerList (ConvertIR::*)(const InstT&);

// The layers `build` makes of `inst`, alone in its instruction list.
template <typename InstT>
LayerList BuildOne(Builder<InstT> build, const std::shared_ptr<InstT>& inst) {
  // The list holds the instruction through its base class, while `inst` keeps the concrete type
  // the builder needs. List and converter are new on each call, so tensors converted in one call
  // cannot affect the next one on the same instruction.
  const std::vector<std::shared_ptr<Inst>> insts = {inst};
  ConvertIR converter(insts);
  // Runs before the builder, so the converter has gone over the instruction list by the time the
  // builder converts its tensors.
  converter.BuildMaps();
  // The layers are returned through shared pointers and stay valid after the converter and the
  // list are gone.
  return (converter.*build)(*inst);
}

// The one layer of `layers` as a `LayerT`; null (with a failure) otherwise.
template <typename LayerT>
std::shared_ptr<LayerT> Only(const LayerList& layers) {
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The early return protects `front()` on an empty list, and callers stop on the null
  // result with their own ASSERT.
  EXPECT_EQ(layers.size(), 1u);
  if (layers.size() != 1) return nullptr;
  auto layer = std::dynamic_pointer_cast<LayerT>(layers.front());
  EXPECT_NE(layer, nullptr) << "layer type " << layers.front()->GetLayerType();
  return layer;
}

// The exact error line, as a death-test pattern.
std::string ErrorLine(const std::string& text) { return "^ERROR: " + RegexEscape(text) + "\n$"; }

// ---- Pooling ----

std::shared_ptr<PoolingInst> Pooling(int32_t mode, Dims in, Dims out, HwPair<uint32_t> kernel, HwPair<int32_t> padding,
                                     HwPair<uint32_t> stride) {
  // The mode is the last constructor argument but the first parameter here. In these tests 0
  // stands for maximum, 1 for average and 2 for global average; any other number is an error.
  return std::make_shared<PoolingInst>("pool", InstFeature("pool_in", std::move(in)),
                                       InstFeature("pool_out", std::move(out)), kernel, padding, stride, mode);
}

// Mode 0 gives the global class just when the window equals the input's height and width, the
// output is 1x1, and padding and stride are all zero. Each row after the first breaks one of these
// conditions and must fall back to plain maximum pooling, until the two average rows.
TEST(ReversePoolingBuilderTest, ModeAndWindowChooseTheClass) {
  struct Case {
    const char* name;
    int32_t mode;
    Dims out;
    HwPair<uint32_t> kernel;
    HwPair<int32_t> padding;
    HwPair<uint32_t> stride;
    qxir::Layer::layer_type_t want;
  };
  // Height and width are equal and odd, so a window of 7x7 covers the input exactly, and 7x6 or
  // 6x7 falls one short on a single side.
  const Dims in = {1, 7, 7, 8};
  const Case kCases[] = {
      {"max over the whole input, no padding or stride",
       0,
       {1, 1, 1, 8},
       {7, 7},
       {0, 0},
       {0, 0},
       qxir::Layer::GlobalMaxPooling},
      {"max with stride (1, 1)", 0, {1, 1, 1, 8}, {7, 7}, {0, 0}, {1, 1}, qxir::Layer::MaxPooling},
      {"max with stride w 1", 0, {1, 1, 1, 8}, {7, 7}, {0, 0}, {0, 1}, qxir::Layer::MaxPooling},
      {"max with padding h 1", 0, {1, 1, 1, 8}, {7, 7}, {1, 0}, {0, 0}, qxir::Layer::MaxPooling},
      {"max with a window short of the width", 0, {1, 1, 1, 8}, {7, 6}, {0, 0}, {0, 0}, qxir::Layer::MaxPooling},
      {"max with a window short of the height", 0, {1, 1, 1, 8}, {6, 7}, {0, 0}, {0, 0}, qxir::Layer::MaxPooling},
      {"max with an output two wide", 0, {1, 1, 2, 8}, {7, 7}, {0, 0}, {0, 0}, qxir::Layer::MaxPooling},
      {"max with an output two high", 0, {1, 2, 1, 8}, {7, 7}, {0, 0}, {0, 0}, qxir::Layer::MaxPooling},
      {"average over the whole input", 1, {1, 1, 1, 8}, {7, 7}, {0, 0}, {0, 0}, qxir::Layer::AveragePooling},
      {"global average", 2, {1, 1, 1, 8}, {7, 7}, {0, 0}, {2, 2}, qxir::Layer::GlobalAveragePooling},
  };
  for (const auto& c : kCases) {
    const LayerList layers =
        BuildOne(&ConvertIR::BuildPooling, Pooling(c.mode, in, c.out, c.kernel, c.padding, c.stride));
    ASSERT_EQ(layers.size(), 1u) << c.name;
    EXPECT_EQ(layers[0]->GetLayerType(), c.want) << c.name;
    EXPECT_EQ(layers[0]->name, "pool") << c.name;
    EXPECT_EQ(layers[0]->input_tensors[0]->shape, in) << c.name;
    EXPECT_EQ(layers[0]->output_tensors[0]->shape, c.out) << c.name;
    // The window is compared where the layer casts to the plain maximum class; for other results
    // the check is skipped. Rows with the windows {7, 6} and {6, 7} also show that height and
    // width keep their order.
    if (auto max = std::dynamic_pointer_cast<qxir::MaxPoolingLayer>(layers[0])) {
      EXPECT_EQ(max->kernel, (qxir::SpatialPair{static_cast<int32_t>(c.kernel[0]), static_cast<int32_t>(c.kernel[1])}))
          << c.name;
    }
  }
}

// Stride and window here cannot satisfy the global form, so each row ends in the plain class. The
// rows vary the border handling and the heatmap flag, and the remaining attributes stay the same.
TEST(ReversePoolingBuilderTest, MaxPoolingAttributes) {
  struct Case {
    int32_t pad_mode;
    bool heatmap;
    qxir::MaxPoolingLayer::pad_mode_t want_pad_mode;
  };
  // Code 1 alone selects BOUNDARY. Unknown codes such as 2 and -1 become CONSTANT without an
  // error, in contrast to the ROI resize builder, which stops on an unknown pad mode.
  const Case kCases[] = {{0, false, qxir::MaxPoolingLayer::CONSTANT},
                         {1, true, qxir::MaxPoolingLayer::BOUNDARY},
                         {2, false, qxir::MaxPoolingLayer::CONSTANT},
                         {-1, true, qxir::MaxPoolingLayer::CONSTANT}};
  for (const auto& c : kCases) {
    auto inst = Pooling(0, {1, 16, 16, 8}, {1, 8, 8, 8}, {3, 2}, {1, 0}, {2, 2});
    inst->avg_shift_ = 5;
    // The instruction's generic option and flag carry the pad mode and the heatmap mode; the names
    // give no hint of this, the expectations below do.
    inst->pooling_option_a_ = c.pad_mode;
    inst->pooling_flag_b_ = c.heatmap;
    const auto layer = Only<qxir::MaxPoolingLayer>(BuildOne(&ConvertIR::BuildPooling, inst));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->kernel, (qxir::SpatialPair{3, 2}));
    EXPECT_EQ(layer->padding, (qxir::SpatialPair{1, 0}));
    EXPECT_EQ(layer->stride, (qxir::SpatialPair{2, 2}));
    EXPECT_EQ(layer->result_right_shift, 5u);
    EXPECT_EQ(layer->pad_mode, c.want_pad_mode) << "pad mode " << c.pad_mode;
    EXPECT_EQ(layer->heatmap_mode, c.heatmap);
  }
}

// Both averages take `avg_shift_` as the result shift. The second option is read just for the
// global form, where it becomes the shift of the sum.
TEST(ReversePoolingBuilderTest, AverageAndGlobalAverageAttributes) {
  auto avg = Pooling(1, {1, 16, 16, 8}, {1, 8, 15, 8}, {2, 3}, {0, 1}, {2, 1});
  avg->avg_shift_ = 7;
  avg->pooling_option_b_ = 4;  // not an attribute of the window average
  const auto a = Only<qxir::AvgPoolingLayer>(BuildOne(&ConvertIR::BuildPooling, avg));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kernel, (qxir::SpatialPair{2, 3}));
  EXPECT_EQ(a->padding, (qxir::SpatialPair{0, 1}));
  EXPECT_EQ(a->stride, (qxir::SpatialPair{2, 1}));
  EXPECT_EQ(a->result_right_shift, 7u);

  // The window covers the whole 16x16 input and the output is 1x1. The stride {2, 2} does not
  // stand in the way of the global average, since mode 2 alone selects that class.
  auto global = Pooling(2, {1, 16, 16, 8}, {1, 1, 1, 8}, {16, 16}, {0, 0}, {2, 2});
  global->avg_shift_ = 11;
  global->pooling_option_b_ = 3;
  const auto g = Only<qxir::GlobalAvgPoolingLayer>(BuildOne(&ConvertIR::BuildPooling, global));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->result_right_shift, 11u);
  EXPECT_EQ(g->sum_right_shift, 3u);
}

// Pins the order of the checks, mode before counts, and then tries both count errors for each
// known mode.
TEST(ReversePoolingBuilderDeathTest, UnknownModeAndCounts) {
  // The mode is looked at first: no tensor at all is still an unknown mode.
  auto bare = Pooling(3, {1, 7, 7, 8}, {1, 1, 1, 8}, {7, 7}, {0, 0}, {0, 0});
  bare->inputs.clear();
  bare->outputs.clear();
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildPooling, bare), ::testing::ExitedWithCode(2),
              ErrorLine("unknown pooling mode 3"));
  // The mode is printed as an unsigned 32-bit number, so -1 appears as 2^32 - 1 = 4294967295.
  bare->pooling_mode_ = -1;
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildPooling, bare), ::testing::ExitedWithCode(2),
              ErrorLine("unknown pooling mode 4294967295"));

  // The inner loop sets the stride's height to 0 or 1. For mode 0 that switches between the global
  // and the plain maximum class, so both of those paths have their counts checked.
  for (int32_t mode : {0, 1, 2}) {
    for (const bool global : {false, true}) {
      auto two_in = Pooling(mode, {1, 7, 7, 8}, {1, 1, 1, 8}, {7, 7}, {0, 0}, {global ? 0u : 1u, 0});
      two_in->inputs.push_back(InstFeature("extra", {1, 7, 7, 8}));
      EXPECT_EXIT(BuildOne(&ConvertIR::BuildPooling, two_in), ::testing::ExitedWithCode(2),
                  ErrorLine("pool has 2 inputs, should be 1"))
          << "mode " << mode;
      // Starts from a valid instruction again, so the single input passes and the output count is
      // what gets reported.
      auto two_out = Pooling(mode, {1, 7, 7, 8}, {1, 1, 1, 8}, {7, 7}, {0, 0}, {global ? 0u : 1u, 0});
      two_out->outputs.push_back(InstFeature("extra", {1, 1, 1, 8}));
      EXPECT_EXIT(BuildOne(&ConvertIR::BuildPooling, two_out), ::testing::ExitedWithCode(2),
                  ErrorLine("pool has 2 outputs, should be 1"))
          << "mode " << mode;
    }
  }
}

// ---- ROI resize ----

std::shared_ptr<RoiResizeInst> RoiResize(Dims in, HwPair<int32_t> roi_size) {
  // The source size and the region size vary between tests; the output stays 224x224 with three
  // channels. The other arguments are starting values that `EveryAttribute` overwrites through the
  // fields.
  return std::make_shared<RoiResizeInst>("resize", InstFeature("resize_in", std::move(in)),
                                         InstFeature("resize_out", {1, 224, 224, 3}), HwPair<int32_t>{0, 0}, roi_size,
                                         HwPair<int32_t>{256, 256}, HwPair<int32_t>{8, 8}, 0, 1);
}

// Builds the same instruction twice with different fields, so that both values of the pad mode,
// the align mode, the interpolation choice and the output flag are seen.
TEST(ReverseRoiResizeBuilderTest, EveryAttribute) {
  // The region size is given as height 100, width 200, and is expected as right = 200 and bottom =
  // 100 with the corner at (0, 0).
  auto inst = RoiResize({1, 720, 1280, 3}, {100, 200});
  inst->resizing_roi_coord_with_decimal_ = {-64, 96};
  inst->step_with_decimal_ = {300, 500};
  // Two different bit counts, so the pair must arrive as (6, 10) with the height's count first.
  inst->step_decimal_bit_num_ = {6, 10};
  inst->pad_mode_ = 1;
  inst->align_mode_ = 1;
  inst->interpolation_mode_ = 1;
  // Counts the interpolation passes the other way round from what the flag suggests: 1 gives
  // `is_interpolate_twice` = true, and 2, set further down, gives false.
  inst->intermediate_result_type_ = 1;
  inst->calibrate_step_block_size_ = 16;
  inst->padding_value_ = 128;
  inst->padding_value_uv_ = 64;
  // The input and output flags start out different, so exchanging them in the builder would fail
  // the last two checks of this block.
  inst->is_input_uint8_ = true;
  inst->is_output_uint8_ = false;
  const auto layer = Only<qxir::RoiResizeLayer>(BuildOne(&ConvertIR::BuildRoiResize, inst));
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->name, "resize");
  EXPECT_EQ(layer->input_tensors[0]->shape, (Dims{1, 720, 1280, 3}));
  EXPECT_EQ(layer->output_tensors[0]->shape, (Dims{1, 224, 224, 3}));
  EXPECT_EQ(layer->roi_.left, 0);
  EXPECT_EQ(layer->roi_.top, 0);
  EXPECT_EQ(layer->roi_.right, 200);
  EXPECT_EQ(layer->roi_.bottom, 100);
  EXPECT_EQ(layer->pad_mode_, qxir::RoiResizeLayer::BOUNDARY);
  EXPECT_EQ(layer->align_mode_, qxir::RoiResizeLayer::CENTER);
  EXPECT_EQ(layer->interpolation_mode_, qxir::RoiResizeLayer::NEAREST);
  EXPECT_TRUE(layer->is_interpolate_twice);
  EXPECT_EQ(layer->precision_bit_num_, (std::pair<uint32_t, uint32_t>{6, 10}));
  // The start offset keeps its sign: -64 for the height stays -64.
  EXPECT_EQ(layer->start_offset_, (qxir::SpatialPair{-64, 96}));
  EXPECT_EQ(layer->step_, (qxir::SpatialPair{300, 500}));
  EXPECT_EQ(layer->calibrate_step_block_size_, 16);
  EXPECT_EQ(layer->pad_value_, 128);
  EXPECT_EQ(layer->pad_value_uv_, 64);
  EXPECT_TRUE(layer->is_input_uint8_);
  EXPECT_FALSE(layer->is_output_uint8_);

  // The zero pad mode is kept too (the layer class starts from the border mode); a pass count
  // of 2 is one interpolation.
  inst->pad_mode_ = 0;
  inst->align_mode_ = 0;
  inst->intermediate_result_type_ = 2;
  inst->is_output_uint8_ = true;
  // Works on the changed instruction with a new converter, so nothing is left over from the first
  // build. Fields not touched since then are not checked again.
  const auto other = Only<qxir::RoiResizeLayer>(BuildOne(&ConvertIR::BuildRoiResize, inst));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->pad_mode_, qxir::RoiResizeLayer::ZERO);
  EXPECT_EQ(other->align_mode_, qxir::RoiResizeLayer::ORIGIN);
  EXPECT_FALSE(other->is_interpolate_twice);
  EXPECT_TRUE(other->is_output_uint8_);
}

// The region grows to the whole input just when both sizes are 0. A single 0 is taken literally:
// height 100 with width 0 gives right = 0 and bottom = 100.
TEST(ReverseRoiResizeBuilderTest, NoRegionSizeIsTheWholeInput) {
  struct Case {
    const char* name;
    HwPair<int32_t> roi_size;  // h, w
    int32_t want_right, want_bottom;
  };
  // The first row has to read the input's dimensions, 720 high and 1280 wide, and right takes the
  // width. The other two rows do not depend on the input's size.
  const Case kCases[] = {
      {"width and height 0", {0, 0}, 1280, 720},
      {"width 0, height 100", {100, 0}, 0, 100},
      {"width 100, height 0", {0, 100}, 100, 0},
  };
  for (const auto& c : kCases) {
    const auto layer =
        Only<qxir::RoiResizeLayer>(BuildOne(&ConvertIR::BuildRoiResize, RoiResize({1, 720, 1280, 3}, c.roi_size)));
    ASSERT_NE(layer, nullptr) << c.name;
    EXPECT_EQ(layer->roi_.left, 0) << c.name;
    EXPECT_EQ(layer->roi_.top, 0) << c.name;
    EXPECT_EQ(layer->roi_.right, c.want_right) << c.name;
    EXPECT_EQ(layer->roi_.bottom, c.want_bottom) << c.name;
  }
}

// Fixes three steps in order: pad mode, align mode, then the counts. Rows with two errors at once
// show which of them wins.
TEST(ReverseRoiResizeBuilderDeathTest, ModesBeforeCounts) {
  struct Case {
    const char* name;
    int32_t pad_mode, align_mode;
    bool two_outputs;
    std::string want;
  };
  // The lower side is tested as well: -1 must be refused and not wrap into a valid mode. In the
  // row with both modes bad, the pad mode's line comes out.
  const Case kCases[] = {
      {"align mode 2", 0, 2, false, "roi resize only support pad mode ORIGIN/CENTER"},
      {"align mode -1", 1, -1, false, "roi resize only support pad mode ORIGIN/CENTER"},
      {"pad mode 2", 2, 0, false, "roi resize only support pad mode ZERO/BOUNDARY"},
      {"pad mode 2 and align mode 2", 2, 2, false, "roi resize only support pad mode ZERO/BOUNDARY"},
      {"align mode 2 with a bad count", 0, 2, true, "roi resize only support pad mode ORIGIN/CENTER"},
      {"two outputs", 0, 0, true, "resize has 2 outputs, should be 1"},
  };
  for (const auto& c : kCases) {
    // A region size of {0, 0} asks for the whole input. In the rows with a bad mode or count the
    // expected line comes out all the same.
    auto inst = RoiResize({1, 720, 1280, 3}, {0, 0});
    inst->pad_mode_ = c.pad_mode;
    inst->align_mode_ = c.align_mode;
    if (c.two_outputs) inst->outputs.push_back(InstFeature("extra", {1, 224, 224, 3}));
    EXPECT_EXIT(BuildOne(&ConvertIR::BuildRoiResize, inst), ::testing::ExitedWithCode(2), ErrorLine(c.want)) << c.name;
  }
  auto no_input = RoiResize({1, 720, 1280, 3}, {0, 0});
  // With no input there are no dimensions to read for the whole-image region either, so the count
  // has to be checked before that region is worked out.
  no_input->inputs.clear();
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildRoiResize, no_input), ::testing::ExitedWithCode(2),
              ErrorLine("resize has 0 inputs, should be 1"));
}

// An input converted first in a form without H and W gives the whole-image region nothing to
// read: an internal error instead of a read past the shape.
TEST(ReverseRoiResizeBuilderDeathTest, WholeImageOfAnInputWithoutHeightAndWidth) {
  auto inst = RoiResize({1, 1, 1, 3}, {0, 0});
  // The converter is made by hand instead of through `BuildOne`, because the early conversion
  // below and the builder must use the same one for the first form to be kept.
  const std::vector<std::shared_ptr<Inst>> insts = {inst};
  ConvertIR converter(insts);
  // Sets up the situation and checks that it holds: the four dimensions {1, 1, 1, 3} have become
  // the single {3}. Without this, the death below could have another cause.
  ASSERT_EQ(ConvertTensorBack(converter, inst->inputs[0], CHANNEL_VECTOR)->shape, (Dims{3}));
  EXPECT_DEATH(converter.BuildRoiResize(*inst), "internal error: roi resize input resize_in is not a feature map");
}

// ---- ROI align ----

RoiAlignAttr AlignAttr() {
  // One filled-in record shared by the ROI align tests, each of which changes the few fields it is
  // about. Height and width values differ throughout, and the comments at the ends of lines mark
  // fields whose values must not show up in the layer.
  RoiAlignAttr a;
  a.area_index = 3;
  a.base_image_scale = 512;
  a.box_augmentation_params = {1.5f, 0.25f, -0.5f, 2.0f, 3.0f};
  a.clip_box = 1;
  a.roi_shift = 2;
  a.step_shift = 4;
  a.use_box_scale = 1;  // not carried back
  // Less than the five strides stored below, so the last pair, 64 and 65, must be left out of the
  // layer.
  a.feature_level_count = 4;
  a.feature_stride_h = {4, 8, 16, 32, 64};
  a.feature_stride_w = {5, 9, 17, 33, 65};
  a.num_pooling = 100;
  a.max_num_pooling = 200;
  a.middle_layer_id = 2;
  a.output_shape = {7, 9};
  a.padding_mode = 2;
  a.pool_method = 1;
  a.box_augmentation = 1;
  a.light_inter_linear = 1;
  a.roi_flags = RoiAlignAttr::kAligned | RoiAlignAttr::kCorrectRoi;  // not carried back
  a.is_fpn_roiresize = 1;
  // Has to equal the 300 boxes of the tensor made in `RoiAlign`; the builder stops when the two
  // differ.
  a.box_count = 300;
  a.box_scale_params = {1.0f, 2.0f, 3.0f, 4.0f};  // not carried back
  return a;
}

// The boxes come last, after `features` feature maps. Zero features therefore leaves the boxes
// alone, which is the shortest list the death test needs.
std::shared_ptr<RoiAlignInst> RoiAlign(const RoiAlignAttr& attr, uint32_t features = 2) {
  std::vector<std::shared_ptr<Tensor>> ins;
  for (uint32_t i = 0; i < features; ++i) ins.push_back(InstFeature("f" + std::to_string(i), {1, 32, 32, 16}));
  ins.push_back(InstFeature("rois", {1, 1, 300, 6}));
  return std::make_shared<RoiAlignInst>(
      "align", std::move(ins), std::vector<std::shared_ptr<Tensor>>{InstFeature("pooled", {300, 7, 9, 16})}, attr);
}

// Three groups of values are checked: those carried over from the record, those cut or translated,
// and those the layer must hold although the record says otherwise or says nothing.
TEST(ReverseRoiAlignBuilderTest, EveryAttribute) {
  const auto layer = Only<qxir::ROIAlignLayer>(BuildOne(&ConvertIR::BuildRoiAlign, RoiAlign(AlignAttr())));
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->name, "align");
  ASSERT_EQ(layer->input_tensors.size(), 3u);
  EXPECT_EQ(layer->input_tensors[0]->shape, (Dims{1, 32, 32, 16}));
  EXPECT_EQ(layer->input_tensors[1]->shape, (Dims{1, 32, 32, 16}));
  EXPECT_EQ(layer->input_tensors[2]->shape, (Dims{1, 300, 6}));  // the boxes, as a box list
  EXPECT_EQ(layer->output_tensors[0]->shape, (Dims{300, 7, 9, 16}));
  const qxir::RoiAlignAttr& a = layer->attr;
  EXPECT_EQ(a.output_shape, (qxir::SpatialPair{7, 9}));
  // Four entries, as `feature_level_count` is 4, and narrower than in the record: 16 bits per
  // stride.
  EXPECT_EQ(a.feature_stride_h, (std::vector<uint16_t>{4, 8, 16, 32}));
  EXPECT_EQ(a.feature_stride_w, (std::vector<uint16_t>{5, 9, 17, 33}));
  EXPECT_EQ(a.base_image_scale, 512);
  EXPECT_EQ(a.middle_layer_id, 2);
  // The record filled in by `AlignAttr` sets no such value, so this one is a constant or a default
  // on the layer's side. The same goes for `legacy_roi` below.
  EXPECT_EQ(a.ignore_score_value, -128.0f);
  EXPECT_EQ(a.num_pooling, 100);
  EXPECT_EQ(a.max_num_pooling, 200);
  EXPECT_EQ(a.pool_method, qxir::RoiAlignAttr::MAX);
  EXPECT_EQ(a.padding_mode, qxir::RoiAlignAttr::NEAREST);
  EXPECT_EQ(a.area_index, 3);
  EXPECT_TRUE(a.clip_box);
  EXPECT_TRUE(a.box_augmentation);
  EXPECT_EQ(a.box_augmentation_params, (std::vector<float>{1.5f, 0.25f, -0.5f, 2.0f, 3.0f}));
  // The record sets this flag to 1 and gives four scale factors, yet the layer must show false and
  // zeros. `aligned` and `correct_roi` below are false too, despite the two bits set in
  // `roi_flags`.
  EXPECT_FALSE(a.use_box_scale);
  EXPECT_EQ(a.box_scale_params, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_TRUE(a.is_fpn_roiresize);
  EXPECT_TRUE(a.legacy_roi);
  EXPECT_TRUE(a.light_inter_linear);
  EXPECT_FALSE(a.aligned);
  EXPECT_EQ(a.step_shift, 4);
  EXPECT_EQ(a.roi_shift, 2);
  EXPECT_FALSE(a.correct_roi);
}

// The counterpart of the previous test: the flags that were all on are now off, which shows that
// they follow the record and are not simply true.
TEST(ReverseRoiAlignBuilderTest, FlagsAndBoxAugmentationOff) {
  RoiAlignAttr attr = AlignAttr();
  attr.clip_box = 0;
  attr.box_augmentation = 0;
  attr.is_fpn_roiresize = 0;
  attr.light_inter_linear = 0;
  // An empty initialiser makes all five parameters zero. They must be copied as they are, even
  // though the augmentation is switched off.
  attr.box_augmentation_params = {};
  attr.step_shift = 0xFF;  // stored unsigned, read back as a signed shift
  const auto layer = Only<qxir::ROIAlignLayer>(BuildOne(&ConvertIR::BuildRoiAlign, RoiAlign(attr)));
  ASSERT_NE(layer, nullptr);
  EXPECT_FALSE(layer->attr.clip_box);
  EXPECT_FALSE(layer->attr.box_augmentation);
  EXPECT_FALSE(layer->attr.is_fpn_roiresize);
  EXPECT_FALSE(layer->attr.light_inter_linear);
  // Five zeros, not the class default that starts with 1.
  EXPECT_EQ(layer->attr.box_augmentation_params, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(layer->attr.step_shift, -1);
}

// The number of strides is the smaller of the level count and the five stored ones. Nothing is
// reported when the count is too large.
TEST(ReverseRoiAlignBuilderTest, FeatureLevelCountCapsTheStrides) {
  struct Case {
    int32_t level_count;
    std::vector<uint16_t> want_h, want_w;
  };
  // A count of 7 is cut to 5. For -1 the unsigned reading is 4294967295, which is cut to 5 as well
  // instead of giving an empty list.
  const Case kCases[] = {
      {0, {}, {}},
      {1, {4}, {5}},
      {5, {4, 8, 16, 32, 64}, {5, 9, 17, 33, 65}},
      {7, {4, 8, 16, 32, 64}, {5, 9, 17, 33, 65}},
      {-1, {4, 8, 16, 32, 64}, {5, 9, 17, 33, 65}},  // read unsigned
  };
  for (const auto& c : kCases) {
    RoiAlignAttr attr = AlignAttr();
    attr.feature_level_count = c.level_count;
    attr.feature_stride_h[4] = 0x10040;  // narrowed to 16 bits: 64
    const auto layer = Only<qxir::ROIAlignLayer>(BuildOne(&ConvertIR::BuildRoiAlign, RoiAlign(attr)));
    ASSERT_NE(layer, nullptr);
    // The fifth height stride is 0x10040 = 65600, and 65600 - 65536 = 64. It is visible just in
    // the rows with five levels; the shorter rows stop before it.
    EXPECT_EQ(layer->attr.feature_stride_h, c.want_h) << "level count " << c.level_count;
    EXPECT_EQ(layer->attr.feature_stride_w, c.want_w) << "level count " << c.level_count;
  }
}

// Unknown codes are mapped to a default rather than refused. A maximum is chosen for pool method 1
// alone, anything else being an average, and padding codes outside 0 to 3 become SHRINK.
TEST(ReverseRoiAlignBuilderTest, PoolMethodAndPaddingModeCoercions) {
  struct Case {
    int32_t pool_method, padding_mode;
    qxir::RoiAlignAttr::pool_method_t want_pool;
    qxir::RoiAlignAttr::padding_mode_t want_padding;
  };
  // Padding code 2 is not in this table because `EveryAttribute` already expects it as NEAREST.
  // Negative codes are included for both columns.
  const Case kCases[] = {
      {0, 0, qxir::RoiAlignAttr::AVG, qxir::RoiAlignAttr::SHRINK},
      {1, 1, qxir::RoiAlignAttr::MAX, qxir::RoiAlignAttr::ZERO},
      {2, 3, qxir::RoiAlignAttr::AVG, qxir::RoiAlignAttr::BORDER},
      {-1, 4, qxir::RoiAlignAttr::AVG, qxir::RoiAlignAttr::SHRINK},
      {1, 9, qxir::RoiAlignAttr::MAX, qxir::RoiAlignAttr::SHRINK},
      {1, -1, qxir::RoiAlignAttr::MAX, qxir::RoiAlignAttr::SHRINK},
  };
  for (const auto& c : kCases) {
    RoiAlignAttr attr = AlignAttr();
    attr.pool_method = c.pool_method;
    attr.padding_mode = c.padding_mode;
    const auto layer = Only<qxir::ROIAlignLayer>(BuildOne(&ConvertIR::BuildRoiAlign, RoiAlign(attr)));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->attr.pool_method, c.want_pool) << "pool method " << c.pool_method;
    EXPECT_EQ(layer->attr.padding_mode, c.want_padding) << "padding mode " << c.padding_mode;
  }
}

// Covers a missing feature map, an extra output and two disagreeing box counts. The expected texts
// contain square brackets, which is why they go through `ErrorLine` and its escaping.
TEST(ReverseRoiAlignBuilderDeathTest, CountsAndBoxCount) {
  auto one_input = RoiAlign(AlignAttr(), 0);
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildRoiAlign, one_input), ::testing::ExitedWithCode(2),
              ErrorLine("align has 1 inputs, should greater than 1"));
  auto two_outputs = RoiAlign(AlignAttr());
  two_outputs->outputs.push_back(InstFeature("extra", {300, 7, 9, 16}));
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildRoiAlign, two_outputs), ::testing::ExitedWithCode(2),
              ErrorLine("align has 2 outputs, should be 1"));

  RoiAlignAttr attr = AlignAttr();
  attr.box_count = 200;
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildRoiAlign, RoiAlign(attr)), ::testing::ExitedWithCode(2),
              ErrorLine("align input max box num 200 should equal to bbox tensor shape[1] 300"));
  // The count is compared and printed unsigned, so -1 shows as 4294967295 and does not pass as a
  // wildcard.
  attr.box_count = -1;
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildRoiAlign, RoiAlign(attr)), ::testing::ExitedWithCode(2),
              ErrorLine("align input max box num 4294967295 should equal to bbox tensor shape[1] 300"));
}

// A box tensor converted first in a form without a box dimension has no count to compare: the
// builder stops with an internal error instead of reading past the shape.
TEST(ReverseRoiAlignBuilderDeathTest, BoxTensorWithoutBoxDimension) {
  RoiAlignAttr attr = AlignAttr();
  // Agrees with the single box of the {1, 1, 1, 6} tensor below, so a difference in counts is not
  // what stops the builder.
  attr.box_count = 1;
  auto inst = RoiAlign(attr);
  inst->inputs.back() = InstFeature("rois", {1, 1, 1, 6});
  const std::vector<std::shared_ptr<Inst>> insts = {inst};
  ConvertIR converter(insts);
  // This must come before the build: it fixes the boxes as the plain vector {6}, which has no
  // second dimension to compare with the box count. A converter of its own is needed, as
  // `BuildOne` would start a new one.
  ASSERT_EQ(ConvertTensorBack(converter, inst->inputs.back(), CHANNEL_VECTOR)->shape, (Dims{6}));
  EXPECT_DEATH(converter.BuildRoiAlign(*inst), "internal error: box tensor rois has no box dimension");
}

// ---- RCNN post-process ----

RcnnPostProcessParams RcnnParams(bool image_size_fixed) {
  // The parameters fit the tensors made in `Rcnn`: 300 boxes come in and 100 are kept, which
  // matches outputs of {1, 1, 100, 6}. The caller chooses just whether the image size is fixed,
  // and has to pass the matching number of inputs.
  RcnnPostProcessParams p;
  p.bbox_delta_mean = {0.0f, 0.5f, -0.5f, 1.0f};
  p.bbox_delta_std = {0.1f, 0.1f, 0.2f, 0.2f};
  p.nms_threshold = 0.3f;
  p.score_threshold = 0.05f;
  p.image_h = 720;
  p.image_w = 1280;
  p.num_classes = 21;
  p.max_box_num = 100;          // boxes kept after the suppression
  p.nms_output_bbox_num = 300;  // boxes coming in
  p.image_size_fixed = image_size_fixed ? 1 : 0;
  return p;
}

std::shared_ptr<RCNNPostProcessInst> Rcnn(const RcnnPostProcessParams& params, uint32_t input_count) {
  // The scores have 22 channels, one more than the 21 classes, and the deltas have 4 * 22 = 88.
  std::vector<std::shared_ptr<Tensor>> ins = {InstFeature("boxes", {1, 1, 300, 4}),
                                              InstFeature("scores", {300, 1, 1, 22}),
                                              InstFeature("deltas", {300, 1, 1, 88})};
  // `input_count` is independent of the parameters, so the death test can combine a fixed image
  // size with four inputs, or a free one with three.
  if (input_count > 3) ins.push_back(InstFeature("im_info", {1, 1, 1, 2}));
  ins.resize(input_count);
  return std::make_shared<RCNNPostProcessInst>(
      "rcnn", std::move(ins),
      std::vector<std::shared_ptr<Tensor>>{InstFeature("out0", {1, 1, 100, 6}), InstFeature("out1", {1, 1, 100, 6})},
      params);
}

// Three instruction inputs become four layer inputs, the last one null, so the layer has the same
// number of slots whether or not the image size is an input.
TEST(ReverseRcnnPostProcessBuilderTest, FixedImageSizeLeavesTheFourthSlotEmpty) {
  const auto layer =
      Only<qxir::RcnnPostProcessLayer>(BuildOne(&ConvertIR::BuildRCNNPostProcess, Rcnn(RcnnParams(true), 3)));
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->name, "rcnn");
  ASSERT_EQ(layer->input_tensors.size(), 4u);
  EXPECT_EQ(layer->input_tensors[0]->shape, (Dims{1, 300, 4}));  // the boxes, as a box list
  EXPECT_EQ(layer->input_tensors[1]->shape, (Dims{300, 1, 1, 22}));
  EXPECT_EQ(layer->input_tensors[2]->shape, (Dims{300, 1, 1, 88}));
  EXPECT_EQ(layer->input_tensors[3], nullptr);
  ASSERT_EQ(layer->output_tensors.size(), 2u);
  EXPECT_EQ(layer->output_tensors[0]->shape, (Dims{1, 100, 6}));
  EXPECT_EQ(layer->output_tensors[1]->shape, (Dims{1, 100, 6}));
  const qxir::RcnnPostProcessAttr& a = layer->attr;
  EXPECT_EQ(a.original_img_h, 720u);
  EXPECT_EQ(a.original_img_w, 1280u);
  EXPECT_EQ(a.nms_threshold, 0.3f);
  EXPECT_EQ(a.class_number, 21u);
  // Comes from `max_box_num`, the boxes kept, and not from `nms_output_bbox_num`, which is
  // compared with the tensor; 100 against 300 tells them apart.
  EXPECT_EQ(a.nms_top_n, 100u);
  EXPECT_EQ(a.score_threshold, 0.05f);
  EXPECT_EQ(a.bbox_delta_mean, (std::vector<float>{0.0f, 0.5f, -0.5f, 1.0f}));
  EXPECT_EQ(a.bbox_delta_std, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f}));
  EXPECT_TRUE(a.image_size_fixed);
}

// With the size not fixed, the fourth slot holds the image information and keeps its four
// dimensions, while the boxes and outputs are turned into lists.
TEST(ReverseRcnnPostProcessBuilderTest, ImageSizeInputTakesTheFourthSlot) {
  const auto layer =
      Only<qxir::RcnnPostProcessLayer>(BuildOne(&ConvertIR::BuildRCNNPostProcess, Rcnn(RcnnParams(false), 4)));
  ASSERT_NE(layer, nullptr);
  ASSERT_EQ(layer->input_tensors.size(), 4u);
  ASSERT_NE(layer->input_tensors[3], nullptr);
  EXPECT_EQ(layer->input_tensors[3]->name, "im_info");
  EXPECT_EQ(layer->input_tensors[3]->shape, (Dims{1, 1, 1, 2}));
  EXPECT_FALSE(layer->attr.image_size_fixed);
}

TEST(ReverseRcnnPostProcessBuilderDeathTest, CountsAndBoxCount) {
  const std::string inputs_text = " inputs, should be 3, (or 4 if image size not fixed)";
  // The right number of inputs depends on the image size flag, so a count that is valid for one
  // setting is tried with the other, here and in the next check.
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildRCNNPostProcess, Rcnn(RcnnParams(true), 4)), ::testing::ExitedWithCode(2),
              ErrorLine("rcnn has 4" + inputs_text));
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildRCNNPostProcess, Rcnn(RcnnParams(false), 3)), ::testing::ExitedWithCode(2),
              ErrorLine("rcnn has 3" + inputs_text));
  auto one_output = Rcnn(RcnnParams(true), 3);
  one_output->outputs.pop_back();
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildRCNNPostProcess, one_output), ::testing::ExitedWithCode(2),
              ErrorLine("rcnn has 1 outputs, should be 2"));

  RcnnPostProcessParams params = RcnnParams(true);
  // The boxes tensor still has 300 entries, so the two counts disagree while the numbers of inputs
  // and outputs are right.
  params.nms_output_bbox_num = 200;
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildRCNNPostProcess, Rcnn(params, 3)), ::testing::ExitedWithCode(2),
              ErrorLine("rcnn input max box num 200 should equal to bbox tensor shape[1] 300"));
}

// ---- Filter ----

std::shared_ptr<FilterInst> Filter(uint32_t post_process_mode) {
  // Builds a valid filter apart from the mode, which is stored as given, so a test can pass an
  // unknown one. The channel range 4 to 30 lies inside the 36 input channels, and the output has
  // room for the 100 results allowed.
  auto inst = MakeFilterInst("filter", InstFeature("filter_in", {1, 16, 16, 36}),
                             InstFeature("filter_out", {1, 1, 100, 8}), false);
  inst->anchor_dim = 6;
  inst->threshold = -20;
  inst->max_output_num = 100;
  inst->channel_begin = 4;
  inst->channel_end = 30;
  inst->post_process_mode = post_process_mode;
  return inst;
}

// The modes 0 to 3 keep their number when turned into the layer's enum, which the cast back to an
// integer checks. Some attributes change names: `max_output_num` becomes `max_box_num`, and the
// channel limits become start and end.
TEST(ReverseFilterBuilderTest, EveryAttributeAndTheKnownModes) {
  for (uint32_t mode = 0; mode <= 3; ++mode) {
    const auto layer = Only<qxir::FilterLayer>(BuildOne(&ConvertIR::BuildFilter, Filter(mode)));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->name, "filter");
    EXPECT_EQ(layer->input_tensors[0]->shape, (Dims{1, 16, 16, 36}));
    EXPECT_EQ(layer->output_tensors[0]->shape, (Dims{1, 1, 100, 8}));
    EXPECT_EQ(layer->anchor_dim, 6);
    // A negative threshold, so reading it as unsigned would be caught.
    EXPECT_EQ(layer->threshold, -20);
    EXPECT_EQ(layer->max_box_num, 100u);
    EXPECT_EQ(layer->start_channel, 4u);
    EXPECT_EQ(layer->end_channel, 30u);
    EXPECT_EQ(static_cast<uint32_t>(layer->post_process_mode), mode);
  }
}

TEST(ReverseFilterBuilderDeathTest, UnknownModeAndCounts) {
  // The first number past the known modes, with counts that are correct.
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildFilter, Filter(4)), ::testing::ExitedWithCode(2),
              ErrorLine("Unknown filter post process mode"));
  // Mode 3 is the highest valid one, so here and below the count is the sole thing wrong.
  auto two_inputs = Filter(3);
  two_inputs->inputs.push_back(InstFeature("extra", {1, 16, 16, 1}));
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildFilter, two_inputs), ::testing::ExitedWithCode(2),
              ErrorLine("filter has 2 inputs, should be 1"));
  auto no_output = Filter(3);
  no_output->outputs.clear();
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildFilter, no_output), ::testing::ExitedWithCode(2),
              ErrorLine("filter has 0 outputs, should be 1"));
}

// ---- Channel maximum ----

TEST(ReverseChannelMaxBuilderTest, EveryAttributeAndTheOutputMode) {
  struct Case {
    int32_t output_mode;
    bool want_score, want_index;
  };
  // Code 1 keeps the index, 2 the score and 3 both. The codes are compared as whole numbers and
  // not as bits: 7 has both low bits set and still keeps neither.
  const Case kCases[] = {{1, false, true}, {2, true, false}, {3, true, true}, {0, false, false}, {7, false, false}};
  for (const auto& c : kCases) {
    auto inst =
        MakeChannelMaxInst("cmax", InstFeature("cmax_in", {1, 8, 8, 32}), InstFeature("cmax_out", {1, 8, 8, 4}));
    // The instruction's `return_choice` is what the layer splits into its two flags; the other
    // three fields are the same in all rows and must be copied regardless of the choice.
    inst->return_choice = c.output_mode;
    inst->run_length_encoding = 1;
    inst->class_offset = -3;
    inst->group_number = 2;
    const auto layer = Only<qxir::ChannelMaxLayer>(BuildOne(&ConvertIR::BuildChannelMax, inst));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->name, "cmax");
    EXPECT_EQ(layer->input_tensors[0]->shape, (Dims{1, 8, 8, 32}));
    EXPECT_EQ(layer->output_tensors[0]->shape, (Dims{1, 8, 8, 4}));
    EXPECT_TRUE(layer->run_length_encoding);
    EXPECT_EQ(layer->class_offset, -3);
    EXPECT_EQ(layer->group_number, 2);
    EXPECT_EQ(layer->keep_score, c.want_score) << "output mode " << c.output_mode;
    EXPECT_EQ(layer->keep_index, c.want_index) << "output mode " << c.output_mode;
  }
  auto plain = MakeChannelMaxInst("cmax", InstFeature("cmax_in", {1, 8, 8, 32}), InstFeature("cmax_out", {1, 8, 8, 4}));
  // The loop above sets this to 1 throughout, so a separate instruction shows that 0 gives false.
  plain->run_length_encoding = 0;
  const auto layer = Only<qxir::ChannelMaxLayer>(BuildOne(&ConvertIR::BuildChannelMax, plain));
  ASSERT_NE(layer, nullptr);
  EXPECT_FALSE(layer->run_length_encoding);
}

TEST(ReverseChannelMaxBuilderDeathTest, Counts) {
  auto no_input = MakeChannelMaxInst("cmax", InstFeature("in", {1, 8, 8, 32}), InstFeature("out", {1, 8, 8, 2}));
  // Removing the input and adding an output are tried on separate instructions, so each error is
  // reported for its own reason.
  no_input->inputs.clear();
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildChannelMax, no_input), ::testing::ExitedWithCode(2),
              ErrorLine("cmax has 0 inputs, should be 1"));
  auto two_outputs = MakeChannelMaxInst("cmax", InstFeature("in", {1, 8, 8, 32}), InstFeature("out", {1, 8, 8, 2}));
  two_outputs->outputs.push_back(InstFeature("extra", {1, 8, 8, 2}));
  EXPECT_EXIT(BuildOne(&ConvertIR::BuildChannelMax, two_outputs), ::testing::ExitedWithCode(2),
              ErrorLine("cmax has 2 outputs, should be 1"));
}

// ---- A whole graph ----

// Two model inputs (features and boxes), a ROI align, a global maximum over each pooled box and
// a channel maximum: one layer per instruction, in order, each reader holding its writer's tensor.
TEST(ReversePoolingRoiBuildersTest, GraphConvertsWithSharedTensors) {
  // Tensors are created once and passed to both writer and reader. This shared identity is what
  // links the instructions, and the layer tensors must be linked in the same way.
  auto raw_f = InstFeature("raw_f", {1, 32, 32, 16});
  auto f = InstFeature("f", {1, 32, 32, 16});
  auto raw_r = InstFeature("raw_r", {1, 1, 300, 6});
  auto r = InstFeature("r", {1, 1, 300, 6});
  auto pooled = InstFeature("pooled", {300, 7, 7, 16});
  auto maxed = InstFeature("maxed", {300, 1, 1, 16});
  auto best = InstFeature("best", {300, 1, 1, 2});
  RoiAlignAttr attr = AlignAttr();
  // Changed from 7x9 so that it fits the `pooled` tensor, whose 7x7 maps the pooling window then
  // covers completely.
  attr.output_shape = {7, 7};
  // Listed in execution order, each writer before its readers. The pooling has mode 0 with zero
  // padding and stride, which is the form that becomes a global maximum.
  const std::vector<std::shared_ptr<Inst>> insts = {
      std::make_shared<QuantiInputInst>("in_f", std::vector<std::shared_ptr<Tensor>>{raw_f},
                                        std::vector<std::shared_ptr<Tensor>>{f}),
      std::make_shared<QuantiInputInst>("in_r", std::vector<std::shared_ptr<Tensor>>{raw_r},
                                        std::vector<std::shared_ptr<Tensor>>{r}),
      std::make_shared<RoiAlignInst>("align", std::vector<std::shared_ptr<Tensor>>{f, r},
                                     std::vector<std::shared_ptr<Tensor>>{pooled}, attr),
      std::make_shared<PoolingInst>("gmax", pooled, maxed, HwPair<uint32_t>{7, 7}, HwPair<int32_t>{0, 0},
                                    HwPair<uint32_t>{0, 0}, 0),
      MakeChannelMaxInst("cmax", maxed, best)};
  // Goes through the public `Convert` for the entire list instead of calling one builder, so the
  // choice of builder per instruction is tested too.
  ConvertIR back(insts);
  const LayerList layers = back.Convert();
  ASSERT_EQ(layers.size(), 5u);
  const std::vector<qxir::Layer::layer_type_t> want = {qxir::Layer::QuantiInput, qxir::Layer::QuantiInput,
                                                       qxir::Layer::RoiAlign, qxir::Layer::GlobalMaxPooling,
                                                       qxir::Layer::ChannelMax};
  for (size_t i = 0; i < layers.size(); ++i) {
    EXPECT_EQ(layers[i]->name, insts[i]->name);
    EXPECT_EQ(layers[i]->GetLayerType(), want[i]) << layers[i]->name;
  }
  // Pointers are compared, not shapes: a separate but equal tensor would leave the rebuilt graph
  // without a connection between these layers.
  EXPECT_EQ(layers[2]->input_tensors[0], layers[0]->output_tensors[0]);
  EXPECT_EQ(layers[2]->input_tensors[1], layers[1]->output_tensors[0]);
  // The input layer writing this tensor comes first, yet the tensor has to be in box-list form
  // already, because the ROI align shares it and needs the second dimension to compare with its
  // box count.
  EXPECT_EQ(layers[2]->input_tensors[1]->shape, (Dims{1, 300, 6}));
  EXPECT_EQ(layers[3]->input_tensors[0], layers[2]->output_tensors[0]);
  EXPECT_EQ(layers[4]->input_tensors[0], layers[3]->output_tensors[0]);
  EXPECT_EQ(layers[4]->output_tensors[0]->shape, (Dims{300, 1, 1, 2}));
}

}  // namespace
}  // namespace qxdk
