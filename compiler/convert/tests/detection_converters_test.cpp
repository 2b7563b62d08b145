// Filter, RCNNPostProcess, Warping, Correlation, DetectionPostProcess, Split and Concat: the
// fields set, the tensors routed by position, the axes found from shapes and the refusals.
#include <gtest/gtest.h>

#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

// Converts single hand-built layers and checks the instruction that comes out. A test sets the
// fields of a layer, passes it straight to its converter function together with the converter of a
// Model, and inspects the first instruction of the returned list. Wrong tensor counts and illegal
// parameters must end the process with exit code 2 and an ERROR line, while shapes that give no
// usable split or concat axis must end it with an internal error. The layer list in Model stays
// empty, since each layer is handed over directly.
struct Model {
  Layers layers;
  // Initialised from layers and so declared after it, as members are initialised in the order of
  // their declaration.
  ConvertQXIR converter{layers};
};

using Dims = std::vector<uint32_t>;

LayerTensor F(const std::string& name) { return Feature(name, {1, 8, 8, 16}); }
// The RCNN test expects the 100 back as the number of output boxes, which none of the layer fields
// it sets contains.
LayerTensor Boxes(const std::string& name) { return Feature(name, {1, 100, 6}); }

TEST(FilterConverterTest, SecondInputFlagModesAndCounts) {
  struct Case {
    const char* name;
    size_t inputs;
    uint32_t flag;
  };
  // The flag is not set on the layer; the converter derives it from the number of inputs.
  for (const Case& c : {Case{"one input", 1, 0}, Case{"two inputs", 2, 1}}) {
    Model r;
    LayerTensors ins{F("a")};
    if (c.inputs == 2) ins.push_back(F("b"));
    auto layer = MakeLayer<qxir::FilterLayer>("f", ins, {F("o")});
    layer->anchor_dim = 6;
    layer->threshold = -3;
    layer->max_box_num = 50;
    layer->start_channel = 2;
    layer->end_channel = 9;
    layer->post_process_mode = qxir::FilterLayer::SSD;
    // The list must stay in a variable, because the reference taken below points to an instruction
    // it holds.
    const InstList list = ConvertFilter(r.converter, *layer);
    // A cast to a reference throws std::bad_cast for any other class, so this line checks the type
    // of the instruction as well.
    const auto& f = dynamic_cast<const FilterInst&>(*list.at(0));
    EXPECT_EQ(f.multi_input_mode, c.flag) << c.name;
    EXPECT_EQ(f.anchor_dim, 6) << c.name;
    EXPECT_EQ(f.threshold, -3) << c.name;
    EXPECT_EQ(f.max_output_num, 50) << c.name;
    EXPECT_EQ(f.channel_begin, 2) << c.name;
    EXPECT_EQ(f.channel_end, 9) << c.name;
    EXPECT_EQ(f.post_process_mode, 1u) << c.name;
    // Expected to be 1 with one input and with two, so unlike multi_input_mode it does not follow
    // the input count.
    EXPECT_EQ(f.option_b, 1u) << c.name;
  }
  Model r;
  auto three = MakeLayer<qxir::FilterLayer>("f3", {F("a"), F("b"), F("c")}, {F("o")});
  // The call runs in a child process, so r is unchanged here and can serve the next refusal too.
  EXPECT_EXIT(ConvertFilter(r.converter, *three), ::testing::ExitedWithCode(2),
              "^ERROR: f3 has 3 inputs, should be 1\n");
  auto bad_mode = MakeLayer<qxir::FilterLayer>("f4", {F("a")}, {F("o")});
  // The converter knows no mode 4; the cast is needed to get such a value into the enum field.
  bad_mode->post_process_mode = static_cast<qxir::FilterLayer::post_process_mode_t>(4);
  EXPECT_EXIT(ConvertFilter(r.converter, *bad_mode), ::testing::ExitedWithCode(2),
              "^ERROR: Unknown filter post process mode\n");
}

TEST(RcnnPostProcessConverterTest, RecordAndDroppedInput) {
  Model r;
  auto layer = MakeLayer<qxir::RcnnPostProcessLayer>(
      "rcnn", {Boxes("boxes"), Feature("scores", {1, 100, 21}), Feature("deltas", {1, 100, 84}), F("info")},
      {Boxes("ob"), Boxes("os")});
  layer->attr.bbox_delta_mean = {0, 0, 0, 0};
  layer->attr.bbox_delta_std = {0.1f, 0.1f, 0.2f, 0.2f};
  layer->attr.original_img_h = 600;
  layer->attr.original_img_w = 800;
  layer->attr.class_number = 20;
  layer->attr.nms_top_n = 300;
  // With a fixed image size the fourth tensor, the image information, is not passed on: four
  // inputs go in and three reach the instruction.
  layer->attr.image_size_fixed = true;
  const InstList list = ConvertRcnnPostProcess(r.converter, *layer);
  const auto& inst = dynamic_cast<const RCNNPostProcessInst&>(*list.at(0));
  EXPECT_EQ(inst.inputs.size(), 3u);
  // Comparing floats exactly works because the value is carried over without arithmetic.
  EXPECT_EQ(inst.bbox_delta_std_[3], 0.2f);
  EXPECT_EQ(inst.image_h_, 600u);
  EXPECT_EQ(inst.image_w_, 800u);
  EXPECT_EQ(inst.num_classes_, 20u);
  // Two box counts must be kept apart: nms_top_n gives the 300 here, while the 100 on the next
  // line is the second dimension of the box tensors.
  EXPECT_EQ(inst.max_box_num_, 300u);
  EXPECT_EQ(inst.nms_output_bbox_num_, 100u);
  EXPECT_EQ(inst.image_size_fixed_, 1);

  // The mean is checked before the std.
  layer->attr.bbox_delta_mean = {0, 0, 0};
  layer->attr.bbox_delta_std = {1, 1, 1, 1, 1};
  EXPECT_EXIT(ConvertRcnnPostProcess(r.converter, *layer), ::testing::ExitedWithCode(2),
              "^ERROR: Layer rcnn box delta mean params illegal. It must be a 4-element array.\n");
  auto three = MakeLayer<qxir::RcnnPostProcessLayer>("r3", {Boxes("a"), F("b"), F("c")}, {Boxes("o"), Boxes("p")});
  EXPECT_EXIT(ConvertRcnnPostProcess(r.converter, *three), ::testing::ExitedWithCode(2),
              "^ERROR: r3 has 3 inputs, should be 4\n");
}

TEST(WarpingCorrelationConverterTest, FieldsAndCounts) {
  Model r;
  auto warping = MakeLayer<qxir::WarpingLayer>("w", {F("a"), Feature("m", {1, 8, 8, 2})}, {F("o")});
  warping->mode = qxir::WarpingLayer::YUV;
  // The pairs hold height first and width second, so -2 arrives in pad_h_ and 3 in pad_w_. The two
  // values of each pair differ, which makes a swap visible.
  warping->mapping_offset = {-2, 3};
  warping->stride = {2, 4};
  warping->kernel_shape = {3, 5};
  warping->padding_value = 7;
  warping->padding_value_uv = 128;
  // This single flag sets both the input and the output flag of the instruction.
  warping->is_uint8_mode = true;
  warping->interpolation_mode = qxir::WarpingLayer::NEAREST;
  warping->pad_mode = qxir::WarpingLayer::BOUNDARY;
  const InstList warped = ConvertWarping(r.converter, *warping);
  const auto& w = dynamic_cast<const WarpingInst&>(*warped.at(0));
  EXPECT_EQ(w.warping_mode_, 2);
  EXPECT_EQ(w.pad_h_, -2);
  EXPECT_EQ(w.pad_w_, 3);
  EXPECT_EQ(w.stride_w_, 4u);
  EXPECT_EQ(w.kernel_w_, 5u);
  EXPECT_EQ(w.warping_param_a_, 7);
  EXPECT_EQ(w.warping_param_b_, 128);
  EXPECT_TRUE(w.is_input_uint8_);
  EXPECT_TRUE(w.is_output_uint8_);
  EXPECT_EQ(w.warping_param_d_, 1);
  EXPECT_EQ(w.warping_param_e_, 1);
  // A feature map's every channel is padded with the layer's value, the unit's second one too; the
  // planes' modes keep the chroma value of their own.
  struct PadCase {
    qxir::WarpingLayer::warping_mode_t mode;
    std::int32_t second;
  };
  for (const PadCase& c : {PadCase{qxir::WarpingLayer::NORMAL, -128}, PadCase{qxir::WarpingLayer::DFCONV, -128},
                           PadCase{qxir::WarpingLayer::YUV, 0}, PadCase{qxir::WarpingLayer::UV, 0}}) {
    auto padded = MakeLayer<qxir::WarpingLayer>("wp", {F("a"), Feature("m", {1, 8, 8, 2})}, {F("o")});
    padded->mode = c.mode;
    padded->padding_value = -128;
    // Differs from padding_value so that the second parameter shows its source: -128 comes from
    // padding_value, 0 from this field.
    padded->padding_value_uv = 0;
    const InstList insts = ConvertWarping(r.converter, *padded);
    const auto& p = dynamic_cast<const WarpingInst&>(*insts.at(0));
    EXPECT_EQ(p.warping_param_a_, -128) << static_cast<int>(c.mode);
    EXPECT_EQ(p.warping_param_b_, c.second) << static_cast<int>(c.mode);
  }

  auto corr = MakeLayer<qxir::Correlation>("c", {F("a"), F("b")}, {Feature("o", {1, 8, 8, 81})});
  corr->kernel_size = 1;
  corr->max_displacement = 4;
  corr->is_multiply = false;
  const InstList correlated = ConvertCorrelation(r.converter, *corr);
  // The pointer form of the cast yields null for another class, so this checks only which
  // instruction was made.
  EXPECT_NE(dynamic_cast<const CorrelationInst*>(correlated.at(0).get()), nullptr);
  auto one = MakeLayer<qxir::Correlation>("c1", {F("a")}, {F("o")});
  EXPECT_EXIT(ConvertCorrelation(r.converter, *one), ::testing::ExitedWithCode(2),
              "^ERROR: c1 has 1 inputs, should be 2\n");
  // Two inputs are what a warping takes, so the second output is what gets this layer refused.
  auto wone = MakeLayer<qxir::WarpingLayer>("w1", {F("a"), F("b")}, {F("o"), F("p")});
  EXPECT_EXIT(ConvertWarping(r.converter, *wone), ::testing::ExitedWithCode(2),
              "^ERROR: w1 has 2 outputs, should be 1\n");
}

TEST(DetectionPostProcessConverterTest, CountsAndDroppedImageInformation) {
  Model r;
  // Makes a layer with inputs - 3 feature maps, then the anchor table, the exponent table and the
  // image information. The order matters, because the converter tells these tensors apart by
  // position. Tensor names start with the layer's name, so they differ between the layers that
  // share one converter.
  auto make = [](const std::string& name, size_t inputs, size_t outputs) {
    LayerTensors ins;
    // Not written as i < inputs - 3, which would wrap around for an unsigned count below 3. For 8
    // inputs, i runs from 0 to 4.
    for (size_t i = 0; i + 3 < inputs; ++i) ins.push_back(F(name + "_f" + std::to_string(i)));
    ins.push_back(Feature(name + "_anchor", {1, 1, 1, 16}));
    ins.push_back(Feature(name + "_exp", {1, 1, 1, 16}));
    ins.push_back(Feature(name + "_info", {1, 1, 1, 4}));
    LayerTensors outs;
    for (size_t i = 0; i < outputs; ++i) outs.push_back(Boxes(name + "_o" + std::to_string(i)));
    return MakeLayer<qxir::DetectionPostProcessLayer>(name, ins, outs);
  };
  // Five feature maps, the anchor and exponent tables, the image information.
  auto with_info = make("d8", 8, 1);
  with_info->attr.image_size_fixed = false;
  const InstList all = ConvertDetectionPostProcess(r.converter, *with_info);
  const auto& ins = all.at(0)->inputs;
  ASSERT_EQ(ins.size(), 8u);
  for (size_t i = 0; i < ins.size(); ++i) {
    // With 8 inputs the tables sit at 8 - 3 = 5 and 8 - 2 = 6 and must become literals. The image
    // information at 7 remains a feature, as the image size is not fixed here.
    EXPECT_EQ(ins[i]->IsLiteral(), i == 5 || i == 6) << "input " << i;
    EXPECT_EQ(ins[i]->IsFeature(), i != 5 && i != 6) << "input " << i;
  }
  auto fixed = make("d", 8, 1);
  // Now the last input is left out, which turns 8 inputs into 7.
  fixed->attr.image_size_fixed = true;
  EXPECT_EQ(ConvertDetectionPostProcess(r.converter, *fixed).at(0)->inputs.size(), 7u);
  auto special_two = make("s2", 8, 2);
  // Special sort calls for a second output; the layer named s below has just one and is refused.
  special_two->attr.use_special_sort = true;
  EXPECT_EQ(ConvertDetectionPostProcess(r.converter, *special_two).at(0)->outputs.size(), 2u);

  auto special = make("s", 8, 1);
  special->attr.use_special_sort = true;
  EXPECT_EXIT(ConvertDetectionPostProcess(r.converter, *special), ::testing::ExitedWithCode(2),
              "^ERROR: s has 1 outputs, should be 2\n");
  // Three tensors are only the two tables and the image information, with no feature map, so four
  // is the smallest count accepted.
  auto three = MakeLayer<qxir::DetectionPostProcessLayer>("t", {F("a"), F("b"), F("c")}, {Boxes("o")});
  EXPECT_EXIT(ConvertDetectionPostProcess(r.converter, *three), ::testing::ExitedWithCode(2),
              "^ERROR: t has 3 inputs, should greater than 3\n");
}

TEST(SplitConverterTest, AxisAndSizes) {
  struct Case {
    const char* name;
    std::vector<Dims> outs;
    // Expected for both dim_index and direction, which agree for these tensors of rank 4. Not read
    // when the case expects an error.
    int32_t axis;
    std::vector<int32_t> sizes;
    const char* error;  // an internal error's text, or null
  };
  // The input is {1, 32, 32, 96} in each case. The axis is where the outputs differ from it, and
  // the sizes along it must add up: 32 + 64 = 96 for channels, 16 + 16 = 32 for rows. With two
  // directions, the first output differs in dimension 3 but the second in dimension 1 as well. In
  // the short case 32 + 32 gives 64 instead of 96.
  const Case kCases[] = {
      {"channels", {{1, 32, 32, 32}, {1, 32, 32, 64}}, 3, {32, 64}, nullptr},
      {"rows", {{1, 16, 32, 96}, {1, 16, 32, 96}}, 1, {16, 16}, nullptr},
      {"two directions",
       {{1, 32, 32, 32}, {1, 16, 32, 64}},
       0,
       {},
       "Only support split on one direction, but can not determine the direction is 3 or 1 according to the output "
       "size."},
      {"sizes short", {{1, 32, 32, 32}, {1, 32, 32, 32}}, 0, {}, "Invalid split size on 3"},
      {"first output whole", {{1, 32, 32, 96}, {1, 32, 32, 96}}, 0, {}, "input/output dims are the same"},
  };
  for (const auto& c : kCases) {
    Model r;
    LayerTensors outs;
    for (size_t k = 0; k < c.outs.size(); ++k) outs.push_back(Feature("o" + std::to_string(k), c.outs[k]));
    auto layer = MakeLayer<qxir::SplitLayer>("sp", {Feature("a", {1, 32, 32, 96})}, outs);
    if (c.error == nullptr) {
      const InstList list = ConvertSplit(r.converter, *layer);
      const auto& inst = dynamic_cast<const ConcatSplitInst&>(*list.at(0));
      EXPECT_EQ(inst.dim_index, c.axis) << c.name;
      EXPECT_EQ(inst.direction, c.axis) << c.name;
      EXPECT_EQ(inst.split_size_, c.sizes) << c.name;
    } else {
      // The text serves as a regular expression, so brackets or parentheses in a new message would
      // have to be escaped.
      EXPECT_DEATH(ConvertSplit(r.converter, *layer), std::string("internal error: ") + c.error) << c.name;
    }
  }
  Model r;
  // Input and output have the same shape, which would be an internal error in the axis search; the
  // ERROR line shows that the count is checked before it.
  auto one = MakeLayer<qxir::SplitLayer>("s1", {F("a")}, {F("o")});
  EXPECT_EXIT(ConvertSplit(r.converter, *one), ::testing::ExitedWithCode(2),
              "^ERROR: s1 has 1 outputs, should be more than 1\n");
}

TEST(ConcatConverterTest, AxisFromShapes) {
  struct Case {
    const char* name;
    Dims in, out;
    int32_t dim_index, direction, size;
  };
  // dim_index counts in the tensor's own rank, direction in the four-dimensional layout. From {8,
  // 16} to {8, 32} axis 1 grows, which is direction 3 with size 32. At rank 5 axis 1 grows from 2
  // to 4, yet the direction is 3 and the size 8, equal to the output's last dimension and not to
  // the 4.
  const Case kCases[] = {
      {"rank 2", {8, 16}, {8, 32}, 1, 3, 32},
      {"rank 4 rows", {1, 4, 4, 8}, {1, 8, 4, 8}, 1, 1, 8},
      {"rank 5 goes to C", {1, 2, 4, 4, 8}, {1, 4, 4, 4, 8}, 1, 3, 8},
  };
  for (const auto& c : kCases) {
    Model r;
    auto layer = MakeLayer<qxir::ConcatLayer>("cc", {Feature("a", c.in), Feature("b", c.in)}, {Feature("o", c.out)});
    const InstList list = ConvertConcat(r.converter, *layer);
    const auto& inst = dynamic_cast<const ConcatSplitInst&>(*list.at(0));
    EXPECT_EQ(inst.dim_index, c.dim_index) << c.name;
    EXPECT_EQ(inst.direction, c.direction) << c.name;
    // A concat stores a single size, whereas a split stores one for each output.
    EXPECT_EQ(inst.split_size_, std::vector<int32_t>{c.size}) << c.name;
  }
  Model r;
  // Neither output gives one axis: the first equals the inputs in every dimension, the second is
  // larger in dimensions 1 and 2.
  for (const Dims& out : {Dims{1, 4, 4, 8}, Dims{1, 8, 8, 8}}) {
    auto bad = MakeLayer<qxir::ConcatLayer>("cx", {Feature("a", {1, 4, 4, 8}), Feature("b", {1, 4, 4, 8})},
                                            {Feature("o", out)});
    EXPECT_DEATH(ConvertConcat(r.converter, *bad), "internal error");
  }
  // As with the split, equal shapes would fail in the axis search, so the count has to be checked
  // first to give this message.
  auto one = MakeLayer<qxir::ConcatLayer>("c1", {F("a")}, {F("o")});
  EXPECT_EXIT(ConvertConcat(r.converter, *one), ::testing::ExitedWithCode(2),
              "^ERROR: c1 has 1 inputs, should be more than 1\n");
}

}  // namespace
}  // namespace qxdk
