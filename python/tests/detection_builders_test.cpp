// The correlation, detection post-process and selection constructors, with the layers they
// register read back from the context.
#include "python/detection_builders.h"

#include <gtest/gtest.h>

#include "python/model_context.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/conv_layers.h"
#include "qxir/detection_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using Shape = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;
using TensorPtr = std::shared_ptr<qxir::Tensor>;

// Calls the correlation, detection, filter and selection constructors and compares the registered
// layers and output tensors with shapes worked out by hand. A test registers its inputs, calls a
// constructor, then fetches the layer by name and casts it to its concrete class. The context is
// shared by all calls within a test, so a standing table or output is reused, and a repeated layer
// name gets a suffix. Refusal tests also look up the output name, which must still be unknown
// after the failed call. Some refusals throw and others end the process, and the two need
// different checks.
class DetectionBuildersTest : public testing_support::BuilderTest {};

TEST_F(DetectionBuildersTest, CorrelationShapes) {
  T("a", {1, 48, 64, 32});
  T("b", {1, 48, 64, 32});
  struct Case {
    int k, d, s1, s2, p;
    Shape shape;
  };
  // The border is d plus k / 2, and each size is (size + 2p - 2 * border) / s1. The channels are
  // (2 * (d / s2) + 1) squared, with d / s2 rounded down first. In the third row the height is 48
  // + 8 - 6 = 50 and 3 / 2 = 1 gives 3 * 3 = 9 channels. In the last row the border is 5, so (48 -
  // 10) / 2 = 19 and (64 - 10) / 2 = 27.
  const Case cases[] = {
      {1, 4, 1, 1, 4, {1, 48, 64, 81}},
      {1, 4, 1, 2, 4, {1, 48, 64, 25}},
      {1, 3, 1, 2, 4, {1, 50, 66, 9}},  // the border shrinks with d
      {3, 4, 2, 1, 0, {1, 19, 27, 81}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The same string names the layer and its output tensor, which are looked up separately. "c3"
    // below is therefore the last row.
    const std::string name = "c" + std::to_string(n++);
    EXPECT_EQ(ShapeOf(CreateCorrelationLayer("a", "b", name, c.k, c.d, c.s1, c.s2, c.p, false, "int16", name)),
              c.shape);
  }
  auto layer = LayerAs<qxir::Correlation>("c3");
  EXPECT_EQ(layer->kernel_size, 3u);
  EXPECT_EQ(layer->stride1, 2u);
  EXPECT_FALSE(layer->is_multiply);
  EXPECT_EQ(LookupTensorByName("c3")->element_type, qxir::Tensor::INT16);
}

TEST_F(DetectionBuildersTest, CorrelationRefusals) {
  T("a", {1, 48, 64, 32});
  T("half", {1, 48, 64, 16});
  // With d = 4 and no padding the border takes 8 in all, so a height of 6 leaves -2. The height of
  // 9 below leaves 1, which stride 2 rounds down to 0, and that is refused too.
  T("h6", {1, 6, 64, 32});
  T("h9", {1, 9, 64, 32});
  // The height is large enough here, (48 - 8) / 2 = 20, so the width check is the one reached.
  T("w6", {1, 48, 6, 32});
  T("flat", {48, 64, 32});
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // The first row breaks several arguments at once and names unregistered tensors, which pins the
  // kernel check ahead of the others and of the lookup. In the row with the largest displacement
  // an equal padding cancels the border, so height and width stay valid and the channel count is
  // what overflows. The last rows show that the scale-quantised variant puts its own name in the
  // messages.
  const Case cases[] = {
      {[] { CreateCorrelationLayer("missing", "x", "c", 0, -1, 0, 0, -1, true, "int8", "o"); },
       "Correlation kernel_size should greater than 0"},
      {[] { CreateCorrelationLayer("a", "a", "c", 1, -1, 1, 1, 0, true, "int8", "o"); },
       "Correlation max_displacement should greater than or equal to 0"},
      {[] { CreateCorrelationLayer("a", "a", "c", 1, 1, 0, 1, 0, true, "int8", "o"); },
       "Correlation stride1 should greater than 0"},
      {[] { CreateCorrelationLayer("a", "a", "c", 1, 1, 1, 0, 0, true, "int8", "o"); },
       "Correlation stride2 should greater than 0"},
      {[] { CreateCorrelationLayer("a", "a", "c", 1, 1, 1, 1, -1, true, "int8", "o"); },
       "Correlation pad_size should greater than or equal to 0"},
      {[] { CreateCorrelationLayer("a", "half", "c", 1, 1, 1, 1, 0, true, "int8", "o"); },
       "Correlation 2 inputs shape should be same"},
      {[] { CreateCorrelationLayer("flat", "half", "c", 1, 1, 1, 1, 0, true, "int8", "o"); },
       "Correlation 2 inputs shape should be same"},  // shapes before rank
      {[] { CreateCorrelationLayer("flat", "flat", "c", 1, 1, 1, 1, 0, true, "int8", "o"); },
       "Only support 4-dimensional input for CorrelationLayer!"},
      {[] { CreateCorrelationLayer("h6", "h6", "c", 1, 4, 2, 1, 0, true, "int8", "o"); },
       "Correlation infer shape error (h-dim)"},
      {[] { CreateCorrelationLayer("h9", "h9", "c", 1, 4, 2, 1, 0, true, "int8", "o"); },
       "Correlation infer shape error (h-dim)"},
      {[] { CreateCorrelationLayer("w6", "w6", "c", 1, 4, 2, 1, 0, true, "int8", "o"); },
       "Correlation infer shape error (w-dim)"},
      {[] { CreateCorrelationLayer("a", "a", "c", 1, 2147483647, 1, 1, 2147483647, true, "int8", "o"); },
       "Correlation infer shape error (c-dim)"},
      {[] { CreateSCorrelationLayer("flat", "flat", "c", 1, 1, 1, 1, 0, true, "int8", "o", 0, {}, {}, {}); },
       "Only support 4-dimensional input for SCorrelationLayer!"},
      {[] { CreateSCorrelationLayer("a", "a", "c", 1, 1, 1, 0, 0, true, "int8", "o", 0, {}, {}, {}); },
       "SCorrelation stride2 should greater than 0"},
      {[] { CreateSCorrelationLayer("h6", "h6", "c", 1, 4, 2, 1, 0, true, "int8", "o", 0, {}, {}, {}); },
       "SCorrelation infer shape error (h-dim)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf(c.call), c.message);
    // A refused call must leave no output tensor that a later call with the same name would reuse.
    EXPECT_THROW(LookupTensorByName("o"), std::runtime_error) << c.message;
  }
}

TEST_F(DetectionBuildersTest, ScaleQuantisedCorrelationNarrowsItsShifts) {
  T("a", {1, 8, 8, 4});
  CreateSCorrelationLayer("a", "a", "s", 1, 1, 1, 1, 1, true, "int8", "o", 7, {3, 260, -1}, {5, 6}, {300});
  auto layer = LayerAs<qxir::SCorrelation>("s");
  // Shifts keep their low 8 bits: 260 becomes 4, 300 becomes 44, and -1 is unchanged. The scales
  // stay 32-bit and are stored as given.
  EXPECT_EQ(layer->accu_right_shift, (qxir::ShiftVector{3, 4, -1}));
  EXPECT_EQ(layer->output_scale, (std::vector<std::int32_t>{5, 6}));
  EXPECT_EQ(layer->output_right_shift, qxir::ShiftVector{44});
  EXPECT_EQ(layer->inter_right_shift, 7u);
  // Padding 1 cancels the border of 1, so 8x8 stays, and a displacement of 1 gives 3 * 3 = 9
  // channels.
  EXPECT_EQ(ShapeOf("o"), (Shape{1, 8, 8, 9}));
}

// Fills in the long argument list with distinct values, so that a swapped pair shows up in the
// attribute checks. The parameters are the ones the tests vary: features, anchors, the fixed-size
// flag, score shifts, and the names of the image info and the output.
std::string Detection(const Names& features, const std::vector<std::int32_t>& anchors, bool fixed,
                      const std::vector<std::int32_t>& score_shift = {5, 9}, const std::string& info = "info",
                      const std::string& output = "boxes") {
  return CreateDetectionPostProcessLayer(features, "det", "anchors", "exp", info, anchors, {1, 2, 3}, {3, 3, 3},
                                         {80, 80, 80}, score_shift, {4, 4}, {8}, {0, 0, 0}, {0, 3, 6}, {8, 16, 32},
                                         {8, 16, 32}, true, fixed, true, 512, 640, -4, 10, 7, 100, 2, 300, output);
}

TEST_F(DetectionBuildersTest, DetectionPostProcess) {
  for (const char* f : {"f0", "f1", "f2"}) T(f, {2, 16, 16, 255});
  // Ten anchor values do not make whole rows of 4. That check comes before the feature lookup,
  // since "missing" is not what is reported, and it carries no message.
  EXPECT_EQ(MessageOf([] { Detection({"missing"}, std::vector<std::int32_t>(10, 1), true); }), "");
  EXPECT_THROW(LookupTensorByName("anchors"), std::runtime_error);
  // The first score shift is read even when the list is empty, which throws. It happens before the
  // anchor table is registered, as the next check shows.
  EXPECT_THROW(Detection({"f0"}, {}, true, {}), std::out_of_range);
  EXPECT_THROW(LookupTensorByName("anchors"), std::runtime_error);

  // The builder reshapes this existing tensor in place from 2,2 to 2,1,1,2.
  T("info", {2, 2});
  Detection({"f0", "f1", "f2"}, std::vector<std::int32_t>(12, 1), false);
  auto layer = LayerAs<qxir::DetectionPostProcessLayer>("det");
  // Three feature maps are followed by the anchor table, the exponent table and the image info, so
  // the fixed inputs sit at positions counted from the number of features.
  ASSERT_EQ(layer->input_tensors.size(), 6u);
  // Twelve anchor values make 3 rows of 4.
  EXPECT_EQ(layer->input_tensors[3]->shape, (Shape{3, 4}));
  EXPECT_EQ(layer->input_tensors[4]->shift, std::vector<std::int32_t>{-4});
  EXPECT_EQ(ShapeOf("info"), (Shape{2, 1, 1, 2}));
  // The batch of 2 comes from the first feature map, and 300 is the box limit passed in.
  EXPECT_EQ(ShapeOf("boxes"), (Shape{2, 300, 6}));
  EXPECT_EQ(LookupTensorByName("boxes")->element_type, qxir::Tensor::INT32);
  const auto& attr = layer->attr;
  // The single flag is repeated once for each feature map.
  EXPECT_EQ(attr.use_clipping_list, (std::vector<std::uint8_t>{1, 1, 1}));
  // Two shifts were passed, 5 and 9, and the layer takes the first.
  EXPECT_EQ(attr.score_shift, 5);
  EXPECT_EQ(attr.__h_block_size_list__, (std::vector<std::int32_t>{4, 4}));
  EXPECT_EQ(attr.__w_block_size_list__, std::vector<std::int32_t>{8});
  EXPECT_EQ(attr.anchor_start_addr, (std::vector<std::int32_t>{0, 3, 6}));
  EXPECT_EQ(attr.nms_threshold, 100);
  EXPECT_EQ(attr.nms_margin, 2);
  EXPECT_EQ(attr.nms_output_bbox_num, 300);
  EXPECT_EQ(attr.image_h, 512);
  EXPECT_EQ(attr.image_w, 640);
  EXPECT_EQ(attr.box_filter_threshold, 10);
  EXPECT_EQ(attr.initial_seed, 7);
  EXPECT_FALSE(attr.image_size_fixed);
  EXPECT_TRUE(attr.stable_sort);
  // The values from here on are not passed by the helper, so these checks pin what the constructor
  // sets by itself.
  EXPECT_EQ(attr.padding_value, -1);
  EXPECT_TRUE(attr.class_threshold_indexes.empty() && attr.class_threshold_values.empty());
  EXPECT_FALSE(attr.skip_nms || attr.use_special_sort);

  // Fixed size: the image-info name is not even looked up; the tables are reused, the shift replaced.
  CleanUpContext();
  T("f0", {1, 16, 16, 255});
  Detection({"f0"}, {}, true, {5}, "never registered");
  layer = LayerAs<qxir::DetectionPostProcessLayer>("det");
  EXPECT_EQ(layer->input_tensors.back(), nullptr);
  // An empty anchor list is accepted and gives a table with zero rows.
  EXPECT_EQ(layer->input_tensors[1]->shape, (Shape{0, 4}));
  // No feature maps: the anchor table gives the batch.
  Detection({}, std::vector<std::int32_t>(8, 1), true, {5}, "info", "boxes2");
  // The name "det" is still taken by the previous call, so the new layer is registered with a
  // suffix.
  layer = LayerAs<qxir::DetectionPostProcessLayer>("det.1");
  // With no features, the inputs are the two tables and the null image-info slot.
  EXPECT_EQ(layer->input_tensors.size(), 3u);
  EXPECT_TRUE(layer->attr.use_clipping_list.empty());
  EXPECT_EQ(layer->input_tensors[0]->shape, (Shape{0, 4}));  // the existing table, unchanged
  // Eight anchor values would make 2 rows, but the standing table has 0, and that 0 becomes the
  // batch.
  EXPECT_EQ(ShapeOf("boxes2"), (Shape{0, 300, 6}));
}

TEST_F(DetectionBuildersTest, DetectionPostProcessRefusesAbsentFirstInputs) {
  T("scalar", {});
  T("f1", {1, 4, 4, 8});
  // The batch is read from input 0, so it must exist and have at least one dimension.
  EXPECT_EQ(MessageOf([] { Detection({"null", "f1"}, {}, true); }), "det: input 0 must not be \"null\"");
  EXPECT_EQ(MessageOf([] { Detection({"scalar"}, {}, true); }), "det: input 0 has no dimensions");
  // A "null" second feature map is let through. The refusal falls on input 4, the image info,
  // which is required when the size is not fixed: two features and two tables come before it.
  EXPECT_EQ(MessageOf([] { Detection({"f1", "null"}, {}, false, {1}, "null"); }), "det: input 4 must not be \"null\"");
}

TEST_F(DetectionBuildersTest, RcnnPostProcess) {
  T("box", {2, 100, 6});
  // "score" and "delta" are not registered beforehand, so the constructor creates them from the
  // box shape. "unused" names the image info, which the fixed-size flag makes irrelevant.
  const auto names = CreateRcnnPostPorcessLayer("rcnn", "box", "score", "delta", "unused", 600, 800, 0.5f, 80, 50,
                                                0.05f, {0, 0, 0, 0}, {0.1f, 0.1f, 0.2f, 0.2f}, true, "o0", "o1");
  EXPECT_EQ(names, (Names{"o0", "o1"}));
  // The first size is batch times boxes, 2 * 100 = 200. The channels are 80 classes plus one, 81,
  // and the deltas need 4 values for each of those, 324.
  EXPECT_EQ(ShapeOf("score"), (Shape{200, 1, 1, 81}));
  EXPECT_EQ(ShapeOf("delta"), (Shape{200, 1, 1, 324}));
  EXPECT_EQ(LookupTensorByName("delta")->element_type, qxir::Tensor::F32);
  // The box limit of 50 replaces the 100 input boxes.
  EXPECT_EQ(ShapeOf("o0"), (Shape{2, 50, 6}));
  EXPECT_EQ(LookupTensorByName("o0")->element_type, qxir::Tensor::INT16);
  EXPECT_EQ(LookupTensorByName("o1")->element_type, qxir::Tensor::F32);
  auto layer = LayerAs<qxir::RcnnPostProcessLayer>("rcnn");
  EXPECT_EQ(layer->input_tensors.size(), 4u);
  EXPECT_EQ(layer->input_tensors[3], nullptr);
  EXPECT_EQ(layer->attr.class_number, 80u);
  EXPECT_EQ(layer->attr.original_img_w, 800u);
  EXPECT_FLOAT_EQ(layer->attr.score_threshold, 0.05f);
  EXPECT_EQ(layer->attr.bbox_delta_std.size(), 4u);

  // 65536 * 65536 is 2 to the power 32, one more than an unsigned 32-bit size can hold.
  T("big", {65536, 65536, 6});
  EXPECT_EQ(MessageOf([] {
              CreateRcnnPostPorcessLayer("r", "big", "s2", "d2", "i", 1, 1, 0, 1, 1, 0, {}, {}, true, "p0", "p1");
            }),
            "math overflow detected");
  EXPECT_EQ(MessageOf([] {
              // The box count is harmless here. It is the class count that overflows: (2 to the
              // power 30, plus 1) * 4 exceeds 32 bits.
              CreateRcnnPostPorcessLayer("r", "box", "s2", "d2", "i", 1, 1, 0, 0x40000000u, 1, 0, {}, {}, true, "p0",
                                         "p1");
            }),
            "math overflow detected");
  EXPECT_EQ(MessageOf([] {
              // With the fixed-size flag off, the image info becomes a required input.
              CreateRcnnPostPorcessLayer("r", "box", "s3", "d3", "null", 1, 1, 0, 1, 1, 0, {}, {}, false, "p0", "p1");
            }),
            "r: input 3 must not be \"null\"");
  T("rank2", {2, 6});
  EXPECT_EXIT(CreateRcnnPostPorcessLayer("r", "rank2", "s", "d", "i", 1, 1, 0, 1, 1, 0, {}, {}, true, "p0", "p1"),
              ::testing::ExitedWithCode(2),
              "ERROR: rcnn post process input bbox tensor shape rank should be 3, but get 2\n");
}

TEST_F(DetectionBuildersTest, Filter) {
  T("x8", {1, 32, 32, 36});
  T("x16", {1, 32, 32, 36}, "int16");
  CreateFilterLayer({"x8"}, "f8", 3, -5, 100, 0, 36, "yolov3", "o8");
  auto layer = LayerAs<qxir::FilterLayer>("f8");
  // The 36 channels are split among 3 anchors, 12 each.
  EXPECT_EQ(layer->anchor_dim, 12);
  EXPECT_EQ(layer->threshold, -5);
  EXPECT_EQ(layer->post_process_mode, qxir::FilterLayer::YOLOV3);
  // An int8 last input adds 8 channels, 36 + 8 = 44. In the two-input call below the last input is
  // int16 and adds 4, giving 40.
  EXPECT_EQ(ShapeOf("o8"), (Shape{1, 32, 32, 44}));
  CreateFilterLayer({"x8", "x16"}, "f16", 3, 0, 1, 2, 3, "densebox", "o16");
  EXPECT_EQ(ShapeOf("o16"), (Shape{1, 32, 32, 40}));  // the growth of the last input, the type of the first
  EXPECT_EQ(LookupTensorByName("o16")->element_type, qxir::Tensor::INT8);
  EXPECT_EQ(LayerAs<qxir::FilterLayer>("f16")->input_tensors.size(), 2u);

  T("x32", {1, 32, 32, 36}, "int32");
  T("flat", {32, 36});
  T("scalar", {});
  // More than two inputs, and int32 data in the next call, are refused with an empty message.
  EXPECT_EQ(MessageOf([] { CreateFilterLayer({"x8", "x8", "x8"}, "f", 3, 0, 0, 0, 0, "none", "o"); }), "");
  EXPECT_EQ(MessageOf([] { CreateFilterLayer({"x32"}, "f", 3, 0, 0, 0, 0, "none", "o"); }), "");
  EXPECT_EQ(MessageOf([] { CreateFilterLayer({"flat"}, "f", 3, 0, 0, 0, 0, "none", "o"); }),
            "Only support 4-dimensional output for FilterLayer");
  // 36 leaves a remainder of 1 when divided by 5. The expected text is the failed condition
  // itself.
  EXPECT_EQ(MessageOf([] { CreateFilterLayer({"x8"}, "f", 5, 0, 0, 0, 0, "none", "o"); }),
            "(input->shape.back() % static_cast<uint32_t>(anchor_num)) == 0");
  // A count of zero has to be stopped before the remainder is taken.
  EXPECT_EQ(testing_support::UserErrorOf([] { CreateFilterLayer({"x8"}, "f", 0, 0, 0, 0, 0, "none", "o"); }),
            "ERROR: CreateFilterLayer: anchor_num must be a positive count, got 0");
  // Converted to unsigned, -3 would be a huge count, so the sign is checked before the conversion.
  EXPECT_EQ(testing_support::UserErrorOf([] { CreateFilterLayer({"x8"}, "f", -3, 0, 0, 0, 0, "none", "o"); }),
            "ERROR: CreateFilterLayer: anchor_num must be a positive count, got -3");
  EXPECT_EQ(MessageOf([] {
              CreateFilterLayer({"scalar", "x8"}, "f", 3, 0, 0, 0, 0, "none", "o");
            }),
            "f: input 0 has no dimensions");
  EXPECT_EQ(MessageOf([] { CreateFilterLayer({"null"}, "f", 3, 0, 0, 0, 0, "none", "o"); }),
            "f: input 0 must not be \"null\"");
  EXPECT_THROW(LookupTensorByName("o"), std::runtime_error);
  EXPECT_EQ(testing_support::UserErrorOf([] { CreateFilterLayer({"x8"}, "f", 3, 0, 0, 0, 0, "SSD", "o"); }),
            "ERROR: unsupported postprocess mode SSD");
  EXPECT_FALSE(Registered("o"));
}

TEST_F(DetectionBuildersTest, TopKElements) {
  T("x", {1, 10}, "int16");
  // Keeping 10 of 10 elements is the upper limit and is accepted; 11 ends the process below. The
  // second output's name is derived by putting "index_" in front of the first.
  EXPECT_EQ(CreateTopKElementsLayer("x", "top", 10, 1, false, true, true, "int32", "v"), (Names{"v", "index_v"}));
  auto layer = LayerAs<qxir::TopKElementsLayer>("top");
  EXPECT_EQ(layer->k, 10u);
  EXPECT_EQ(layer->dim, 1u);
  EXPECT_FALSE(layer->largest);
  EXPECT_TRUE(layer->sorted);
  // The values keep the input's type, while the indexes take the type passed as an argument.
  EXPECT_EQ(LookupTensorByName("v")->element_type, qxir::Tensor::INT16);
  EXPECT_EQ(LookupTensorByName("index_v")->element_type, qxir::Tensor::INT32);
  // No elements to keep, or an index type without a name, would make outputs no layer can fill.
  EXPECT_EQ(testing_support::UserErrorOf(
                [] { CreateTopKElementsLayer("x", "top0", 0, 0, true, false, false, "int32", "w"); }),
            "ERROR: CreateTopKElementsLayer: k must be a positive count, got 0");
  EXPECT_EQ(testing_support::UserErrorOf([] {
              // A match at position 0 makes this a prefix test, so the list of type names can grow
              // without breaking it.
              CreateTopKElementsLayer("x", "top0", 1, 0, true, false, false, "int9", "w");
            }).rfind("ERROR: CreateTopKElementsLayer: index_type must name an element type (int8, ", 0),
            0u);
  EXPECT_FALSE(Registered("w"));
  EXPECT_FALSE(Registered("index_w"));
  EXPECT_EXIT(CreateTopKElementsLayer("x", "t", 11, 1, true, true, true, "int32", "u"), ::testing::ExitedWithCode(2),
              "ERROR: t: The given k should less than the size in dimension 1\n");
  // Dimensions count from 0, so a rank-2 input has none numbered 2.
  EXPECT_EXIT(CreateTopKElementsLayer("x", "t", 1, 2, true, true, true, "int32", "u"), ::testing::ExitedWithCode(2),
              "ERROR: t: The given dim should less than the size of the input shape\n");
}

TEST_F(DetectionBuildersTest, ChannelMax) {
  T("x", {1, 8, 8, 80}, "int16");
  T("flat", {8, 80});
  CreateChannelMax("x", "both", true, true, true, -1, 4, "o2");
  // Each of the 4 groups yields a score and an index, 4 * 2 = 8 channels. With one of the two
  // kept, as in the next call, it is 4.
  EXPECT_EQ(ShapeOf("o2"), (Shape{1, 8, 8, 8}));
  EXPECT_EQ(LookupTensorByName("o2")->element_type, qxir::Tensor::INT16);
  CreateChannelMax("x", "index", false, true, false, 3, 4, "o1");
  EXPECT_EQ(ShapeOf("o1"), (Shape{1, 8, 8, 4}));
  auto layer = LayerAs<qxir::ChannelMaxLayer>("index");
  EXPECT_FALSE(layer->keep_score);
  EXPECT_TRUE(layer->keep_index);
  EXPECT_FALSE(layer->run_length_encoding);
  EXPECT_EQ(layer->class_offset, 3);
  EXPECT_EQ(layer->group_number, 4);
  EXPECT_TRUE(LayerAs<qxir::ChannelMaxLayer>("both")->run_length_encoding);
  // The flags are checked before the lookup, since the unregistered input is not what is reported.
  EXPECT_EQ(MessageOf([] { CreateChannelMax("missing", "c", false, false, false, 0, 1, "o"); }),
            "need keep index or score or both");
  EXPECT_EQ(testing_support::UserErrorOf([] { CreateChannelMax("x", "c", true, false, false, 0, 0, "o"); }),
            "ERROR: CreateChannelMax: group_number must be a positive count, got 0");
  // A rank-2 input fails with a range error when its sizes are read, and the output is not
  // registered.
  EXPECT_THROW(CreateChannelMax("flat", "c", true, false, false, 0, 1, "o"), std::out_of_range);
  EXPECT_THROW(LookupTensorByName("o"), std::runtime_error);
}

}  // namespace
}  // namespace qxir_helper
