// The argument words of CPU segments: one golden record per operator id, the records whose length
// follows the Inst, and the refusals of Insts the runtime could not read.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/tests/funccall_test_support.h"
#include "inst/detection_insts.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"

namespace qxdk {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;
using Words = std::vector<uint32_t>;
using testing::MakeFeature;

// Expected words hold a float's bit pattern, so records are compared bit for bit with no
// tolerance. F(1.0f) is 0x3F800000, while F(0.0f) is 0 and looks the same as a padding word.
uint32_t F(float v) { return std::bit_cast<uint32_t>(v); }
// The conversion wraps modulo 2^32, so S(-2) is 0xFFFFFFFE, the two's complement word of the
// signed value.
uint32_t S(int32_t v) { return static_cast<uint32_t>(v); }

template <typename Class>
std::shared_ptr<Class> Make(const std::string& name, Tensors ins = {}) {
  // Each Inst gets exactly one output, named after it. Inputs default to none, which suits the
  // records built from the Inst's own fields alone.
  return std::make_shared<Class>(name, std::move(ins), Tensors{MakeFeature(name + "_out")});
}

// The declared DPP-result class with the members every Inst needs.
class DppResult : public PostProcessDppResult {
 public:
  using PostProcessDppResult::PostProcessDppResult;
  std::shared_ptr<Inst> Clone() const override { return CloneAs<DppResult>(); }
  void Accept(InstVisitor&, void*) override {}
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst&) const override { return false; }
  uint64_t Hash() const override { return 0; }
};

// The shift travels in the tensor's attributes, apart from the data. Detection() gives its two
// tables different shifts, 0 and -3, so the S(-3) in its record can only have come from the "exp"
// table.
std::shared_ptr<Tensor> Int32Table(const std::string& name, std::vector<int32_t> data, int8_t shift) {
  auto table = Tensor::CreateLiteral(name, ELEMENT_TYPE_INT32);
  table->SetData<int32_t>(std::move(data));
  table->attributes->shifts = {shift};
  return table;
}

// Parameters b and c are 11 and -12 because two records end with them: the softmax's own, and that
// of a SoftmaxDivSumInst that names this Inst as its original. The latter passes an empty table,
// since its record takes nothing from it.
std::shared_ptr<SoftmaxOutputInst> Softmax(std::vector<int32_t> table) {
  auto softmax = Make<SoftmaxOutputInst>("softmax", {MakeFeature("x")});
  softmax->preserve_shape_ = true;
  softmax->exp_table_ = std::move(table);
  softmax->exp_shift_ = -2;
  softmax->softmax_param_a_ = 99;  // the table mode: not part of the record
  softmax->softmax_param_b_ = 11;
  softmax->softmax_param_c_ = -12;
  return softmax;
}

// For n up to 3 the lists share no value (1, 2, 3 against 4, 5, 6), so each byte of the packed
// record shows which list and which position it came from.
std::shared_ptr<DppStableSortInst> StableSort(int32_t n) {
  auto sort = Make<DppStableSortInst>("sort");
  sort->param_a = 7;
  sort->param_b = -1;
  sort->param_c = n;
  for (int32_t i = 0; i < n; ++i) {
    sort->list_a.push_back(static_cast<int8_t>(i + 1));
    sort->list_b.push_back(static_cast<int8_t>(i + 4));
  }
  sort->flag = 1;
  return sort;
}

// Boundary k is k - 100, so a full table of 255 runs from -100 to 154. The 256 values run from
// -128 to 127 in order, which makes any four neighbours packed into a word easy to predict. The
// boundary count is the caller's, so that accepted and refused lengths can both be built.
std::shared_ptr<StepwiseFitInst> StepwiseFit(size_t boundaries) {
  auto fit = Make<StepwiseFitInst>("fit", {MakeFeature("x")});
  for (size_t k = 0; k < boundaries; ++k) fit->boundary_table_.push_back(static_cast<int32_t>(k) - 100);
  for (int v = 0; v < 256; ++v) fit->stepwise_values_.push_back(static_cast<int8_t>(v - 128));
  return fit;
}

// The caller chooses how many channels are copied: 2 gives a full record of thirteen words, 0
// gives an empty one.
std::shared_ptr<CpuCopyFillInst> CopyFill(uint32_t copied_channels) {
  auto source = MakeFeature("im_info", {2, 1, 1, 4});
  auto target = MakeFeature("table", {1, 1, 1, 8});
  // This offset is taken off the destination coordinate: channel 3 below becomes 3 - 1 = 2 in the
  // record. With a zero offset the golden words could not show the subtraction.
  target->root_offset = {0, 0, 0, 1};
  auto fill =
      std::make_shared<CpuCopyFillInst>("fill", Tensors{source, target}, Tensors{MakeFeature("copy", {1, 1, 1, 8})});
  fill->src_coord = {1, 0, 0, 0};
  fill->dst_coord = {0, 0, 0, 3};
  fill->copy_size = {1, 1, 1, copied_channels};
  fill->fill_value = -1;
  return fill;
}

// Nearly every list has its own length or contents, so a swapped pair shows up in the golden
// words. In the record each list follows its element count: use_clipping_list {1, 0} becomes 2, 1,
// 0. The width block sizes come before the height ones, and the exp table before the anchors, the
// reverse of the order in which they are set here.
std::shared_ptr<DetectionPostProcessInst> Detection() {
  DetectionPostProcessAttr a;
  a.padding_value = -1;
  a.nms_threshold = 128;
  a.nms_output_bbox_num = 300;
  a.nms_margin = 2;
  a.score_shift = 6;
  a.box_filter_threshold = -5;
  a.image_h = 512;
  a.image_w = 640;
  a.initial_seed = 1;
  a.use_clipping_list = {1, 0};
  a.anchor_start_addr = {0, 9};
  a.class_num_list = {3, 4};
  a.class_offset_list = {0, 3};
  a.class_threshold_indexes = {2};
  a.class_threshold_values = {-7};
  a.feature_stride_h = {8, 16};
  a.feature_stride_w = {4, 32};
  a.num_anchors = {3, 5};
  a.__h_block_size_list__ = {4, 8};
  a.__w_block_size_list__ = {-1};
  a.stable_sort = true;
  auto dpp = std::make_shared<DetectionPostProcessInst>(
      "dpp",
      Tensors{MakeFeature("f0"), MakeFeature("f1"), Int32Table("anchors", {1, 2}, 0),
              Int32Table("exp", {10, 20, 30}, -3)},
      Tensors{MakeFeature("boxes")}, a);
  // Only the start coordinates reach the record: the two regions flatten to the count 8 followed
  // by 0, 1, 2, 3, 0, 4, 5, 6. The sizes of 1 are not written.
  dpp->input_regions = {Roi({0, 1, 2, 3}, {1, 1, 1, 1}), Roi({0, 4, 5, 6}, {1, 1, 1, 1})};
  return dpp;
}

// The record is made of floats throughout, counts and integer parameters included, so 32 is
// written as F(32.0f). Three lists carry a count and share the space: extra_norm_dims entries
// here, then 6 and 2 fixed ones. Five leading words, three counts and 22 entries make 30 words, so
// 14 extra entries is the most that fits.
std::shared_ptr<GatherInst> Gather(size_t extra_norm_dims) {
  auto gather = Make<GatherInst>("gather", {MakeFeature("points")});
  gather->gather_values_a_ = {0.5f, 0.25f, 8.0f};
  gather->gather_param_a_ = 32;
  gather->gather_param_b_ = 1000;
  for (size_t k = 0; k < extra_norm_dims; ++k) gather->gather_list_d_.push_back(static_cast<int32_t>(k));
  gather->gather_values_b_ = {0.0f, -40.0f, -3.0f, 70.5f, 40.0f, 1.0f};
  gather->norm_range_ = {1.0f, 2.0f};
  return gather;
}

// The words of a CPU segment of `id` holding `insts`, after the step.
Words ArgsOf(uint32_t id, std::vector<std::shared_ptr<Inst>> insts) {
  // The fixture lives only for this call, so the words are returned as a copy. In the death tests
  // the process is expected to stop inside BuildCpuSegments, before the checks below it run.
  testing::FunccallFixture f;
  f.AddSegment(std::move(insts), id);
  f.compiler.BuildCpuSegments();
  // A finished step enters its number in completed_steps. This expectation doesn't end the call,
  // so the words are still returned and compared when it fails.
  EXPECT_TRUE(f.compiler.completed_steps.contains(33));
  return f.compiler.segments[0].args;
}

// The Insts come from a function rather than being stored, so each case builds its own just before
// its segment is compiled and no case sees an Inst another one has used.
struct GoldenCase {
  std::string name;
  uint32_t id;
  std::function<std::vector<std::shared_ptr<Inst>>()> insts;
  Words words;
};

Words Concat(std::initializer_list<Words> parts) {
  Words all;
  for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(BuildCpuSegmentsTest, EachOperatorGetsItsRecord) {
  RoiAlignAttr roi_attr;
  roi_attr.area_index = 3;
  roi_attr.box_augmentation_params[0] = 1.5f;
  roi_attr.clip_box = 1;
  roi_attr.roi_shift = 2;
  roi_attr.step_shift = 3;
  roi_attr.use_box_scale = 4;
  roi_attr.box_scale_params[3] = 2.0f;
  // Words not set below are expected to be zero, so the attributes left at their defaults are
  // checked too.
  Words roi_words(36, 0);
  roi_words[0] = 3;
  roi_words[2] = F(1.5f);
  // Four small settings share this word, lowest byte first: clip_box 1, roi_shift 2, step_shift 3
  // and use_box_scale 4.
  roi_words[7] = 0x04030201;
  roi_words[32] = F(2.0f);

  RcnnPostProcessParams rcnn;
  rcnn.bbox_delta_mean = {0.0f, 0.5f, 1.0f, 1.5f};
  rcnn.bbox_delta_std = {0.1f, 0.1f, 0.2f, 0.2f};
  rcnn.nms_threshold = 0.7f;
  rcnn.score_threshold = 0.05f;
  rcnn.image_h = 600;
  rcnn.image_w = 800;
  rcnn.num_classes = 21;
  rcnn.max_box_num = 100;
  rcnn.nms_output_bbox_num = 50;
  rcnn.image_size_fixed = 1;
  // The flags are packed as bytes: image_size_fixed gives 0x01 and class_agnostic -1 gives 0xFF
  // above it, hence 0xFF01. The sign must not spread into the upper half of the word.
  rcnn.class_agnostic = -1;

  const std::vector<GoldenCase> cases = {
      {"softmax output",
       1,
       [] {
         // Only the low byte of each entry is packed: 0x101 contributes 0x01 and 0x1FF contributes
         // 0xFF. The size word is 32, which is eight entries of four bytes, counted before
         // packing.
         return std::vector<std::shared_ptr<Inst>>{Softmax({0x101, 2, 3, 4, 5, 6, 7, 0x1FF})};
       },
       {1, 0, 32, S(-2), 0x04030201, 0xFF070605, 11, S(-12)}},
      {"dpp result",
       3,
       [] {
         // The six table entries go in as whole words between the first and second parameters,
         // with no count in front of them.
         auto r = Make<DppResult>("result");
         r->leading_param = 5;
         r->result_table = {1, 2, 3, 4, 5, -6};
         r->second_param = 7;
         r->third_param = 8;
         return std::vector<std::shared_ptr<Inst>>{r};
       },
       {5, 1, 2, 3, 4, 5, S(-6), 7, 8}},
      {"roi align, the first of two", 4,
       [roi_attr] {
         // The second Inst is there to show that this operator accepts a longer segment and takes
         // its record from the first Inst alone.
         Tensors ins{MakeFeature("feature"), MakeFeature("rois")};
         return std::vector<std::shared_ptr<Inst>>{
             std::make_shared<RoiAlignInst>("align", ins, Tensors{MakeFeature("pooled")}, roi_attr),
             testing::MakeKindInst(NOP, "other")};
       },
       roi_words},
      {"filter post-process",
       5,
       [] {
         auto post = Make<FilterPostProcess>("post");
         // The value 3 set just above appears nowhere in the expected words; only the two fields
         // set from here on do.
         post->param = 3;
         post->anchor_dim = 6;
         post->max_output_num = 100;
         return std::vector<std::shared_ptr<Inst>>{post};
       },
       {6, 100}},
      {"rcnn post-process",
       6,
       [rcnn] {
         return std::vector<std::shared_ptr<Inst>>{std::make_shared<RCNNPostProcessInst>(
             "rcnn", Tensors{MakeFeature("boxes")}, Tensors{MakeFeature("a"), MakeFeature("b")}, rcnn)};
       },
       {F(0.0f), F(0.5f), F(1.0f), F(1.5f), F(0.1f), F(0.1f), F(0.2f), F(0.2f), F(0.7f), F(0.05f), 600, 800, 21, 100,
        50, 0xFF01}},
      {"stable sort of three",
       7,
       [] { return std::vector<std::shared_ptr<Inst>>{StableSort(3)}; },
       {7, S(-1), 3, 0x05020401, 0x00000603, 0, 0, 0, 0, 0, 0, 1}},
      {"stable sort of one",
       7,
       [] { return std::vector<std::shared_ptr<Inst>>{StableSort(1)}; },
       {7, S(-1), 1, 0x0401, 0, 0, 0, 1}},
      {"stable sort of two",
       7,
       [] { return std::vector<std::shared_ptr<Inst>>{StableSort(2)}; },
       {7, S(-1), 2, 0x05020401, 0, 0, 0, 1}},
      {"copy-fill",
       8,
       [] { return std::vector<std::shared_ptr<Inst>>{CopyFill(2)}; },
       {1, 0, 0, 0, 0, 0, 0, 2, 1, 1, 1, 2, S(-1)}},
      {"copy-fill of nothing", 8, [] { return std::vector<std::shared_ptr<Inst>>{CopyFill(0)}; }, {}},
      {"channel-max post-process of a split output",
       9,
       [] {
         auto grouped = MakeFeature("grouped");
         // The middle word of the record, 1, comes from this mark on the input tensor, not from a
         // field of the Inst.
         grouped->attributes->channel_max_split_output = true;
         auto post = Make<ChannelMaxPostProcessInst>("post", {grouped});
         post->height_divisor = 4;
         post->second_param = 32;
         return std::vector<std::shared_ptr<Inst>>{post};
       },
       {4, 1, 32}},
      {"softmax div-sum",
       12,
       [] {
         auto softmax = Softmax({});
         auto div = Make<SoftmaxDivSumInst>("div", {MakeFeature("numerator"), MakeFeature("sum")});
         div->max_value_only_ = true;
         div->SetOriginalInst(softmax.get());
         return std::vector<std::shared_ptr<Inst>>{div};
       },
       {1, 11, S(-12)}},
      {"detection post-process",
       16,
       [] { return std::vector<std::shared_ptr<Inst>>{Detection()}; },
       {2, 2,     S(-1), 128,   300, 2,  6, S(-5), 512, 640, 1, S(-3),  // counts, scalars, exp shift
        2, 1,     0,     2,     0,   9,                                 // clipping, anchor starts
        2, 3,     4,     2,     0,   3,                                 // classes, class offsets
        1, 2,     1,     S(-7),                                         // class thresholds
        2, 8,     16,    2,     4,   32,                                // strides h, w
        2, 3,     5,                                                    // anchors
        1, S(-1),                                                       // w block sizes
        2, 4,     8,                                                    // h block sizes
        3, 10,    20,    30,                                            // exp table
        2, 1,     2,                                                    // anchor table
        8, 0,     1,     2,     3,   0,  4, 5,     6,                   // regions
        0, 1,     1,     0}},
      {"gather without norm dims", 17, [] { return std::vector<std::shared_ptr<Inst>>{Gather(0)}; },
       Concat({{F(0.5f), F(0.25f), F(8.0f), F(32.0f), F(1000.0f), F(0.0f)},
               {F(6.0f), F(0.0f), F(-40.0f), F(-3.0f), F(70.5f), F(40.0f), F(1.0f)},
               {F(2.0f), F(1.0f), F(2.0f)},
               Words(14, 0)})},
      {"onnx gather",
       18,
       [] {
         auto gather = Make<OnnxGatherInst>("gather");
         gather->gather_param_a_ = 4;
         gather->gather_param_b_ = 2;
         gather->axis_ = 1;
         return std::vector<std::shared_ptr<Inst>>{gather};
       },
       {4, 2, 1}},
      {"gather elements",
       19,
       [] {
         auto gather = Make<GatherElementsInst>("gather");
         gather->axis_ = 2;
         return std::vector<std::shared_ptr<Inst>>{gather};
       },
       {2}},
      {"top-k",
       20,
       [] {
         auto topk = Make<TopKInst>("topk");
         topk->k_ = 5;
         topk->axis_ = 3;
         topk->largest_ = true;
         topk->topk_flag_ = true;
         return std::vector<std::shared_ptr<Inst>>{topk};
       },
       {5, 3, 1, 0, 1}},
  };
  // The name is printed on a mismatch, and a failed case doesn't keep the later ones from running.
  for (const GoldenCase& c : cases) EXPECT_EQ(ArgsOf(c.id, c.insts()), c.words) << c.name;
}

TEST(BuildCpuSegmentsTest, TableRecordsHaveTheirFixedLengths) {
  std::vector<int32_t> table;
  // Entry i holds i, so word 4 packs 0 to 3 as 0x03020100 and word 67 packs 252 to 255. Four
  // leading words, 64 packed ones and two trailing parameters make 70.
  for (int32_t i = 0; i < 256; ++i) table.push_back(i);
  const Words softmax = ArgsOf(1, {Softmax(table)});
  ASSERT_EQ(softmax.size(), 70u);
  EXPECT_EQ(softmax[2], 1024u);
  EXPECT_EQ(softmax[4], 0x03020100u);
  EXPECT_EQ(softmax[67], 0xFFFEFDFCu);
  EXPECT_EQ(softmax[68], 11u);
  EXPECT_EQ(softmax[69], S(-12));

  const Words empty_fit = ArgsOf(10, {StepwiseFit(0)});
  // The record is 255 boundary words plus 256 / 4 = 64 packed value words. An empty boundary table
  // is accepted and leaves its words zero, so the values still start at word 255.
  ASSERT_EQ(empty_fit.size(), 319u);
  EXPECT_EQ(Words(empty_fit.begin(), empty_fit.begin() + 255), Words(255, 0));
  EXPECT_EQ(empty_fit[255], 0x83828180u);
  EXPECT_EQ(empty_fit[318], 0x7F7E7D7Cu);

  const Words fit = ArgsOf(10, {StepwiseFit(255)});
  ASSERT_EQ(fit.size(), 319u);
  EXPECT_EQ(fit[0], S(-100));
  EXPECT_EQ(fit[254], 154u);
  EXPECT_EQ(fit[255], 0x83828180u);

  // Twenty-two list entries fill the thirty words exactly.
  const Words gather = ArgsOf(17, {Gather(14)});
  ASSERT_EQ(gather.size(), 30u);
  EXPECT_EQ(gather[5], F(14.0f));
  EXPECT_EQ(gather[29], F(2.0f));
}

TEST(BuildCpuSegmentsTest, OtherSegmentsKeepTheirWords) {
  testing::FunccallFixture f;
  f.AddSegment({testing::MakeKindInst(CONV, "conv")});
  for (uint32_t id : {2u, 11u, 13u, 14u, 15u}) f.AddSegment({testing::MakeKindInst(POOLING, "p")}, id);
  // Segment 2 is the one with id 11, as the CONV segment is 0 and id 2 is 1. Its preset word must
  // survive, which shows that the step leaves such segments alone rather than clearing them.
  f.compiler.segments[2].args = {9};
  f.compiler.BuildCpuSegments();
  for (const CodegenState& segment : f.compiler.segments) {
    EXPECT_EQ(segment.args, segment.index == 2 ? Words{9} : Words{}) << segment.index;
  }
  EXPECT_TRUE(f.compiler.completed_steps.contains(33));
}

TEST(BuildCpuSegmentsTest, InstsTheRuntimeCouldNotReadStopTheCompile) {
  const auto two = [](std::shared_ptr<Inst> inst) {
    return std::vector<std::shared_ptr<Inst>>{inst, testing::MakeKindInst(NOP, "n")};
  };
  EXPECT_DEATH(ArgsOf(1, two(Softmax({}))), "internal error: \n");
  EXPECT_DEATH(ArgsOf(12, two(Make<SoftmaxDivSumInst>("div"))), "internal error: cpu segment has 1 inst only");
  EXPECT_DEATH(ArgsOf(16, {testing::MakeKindInst(POOLING, "p")}), "internal error: \n");
  // The kind matches operator 1 here, but the object is a generic test Inst without the softmax's
  // fields, so the kind alone is not enough.
  EXPECT_DEATH(ArgsOf(1, {testing::MakeKindInst(SOFTMAX_OUTPUT, "s")}), "internal error: \n");
  EXPECT_DEATH(ArgsOf(10, {StepwiseFit(254)}),
               "internal error: stepwise fit layer boundary table for cpu op should have 255 elemetns, but 254");
  // With no boundaries the first length check passes, so the missing value is what stops the
  // compile.
  auto short_values = StepwiseFit(0);
  short_values->stepwise_values_.pop_back();
  EXPECT_DEATH(ArgsOf(10, {short_values}),
               "internal error: stepwise fit layer output table for cpu op should have 256 elemetns, but 255");
  auto computed = StepwiseFit(0);
  // Both tables have accepted lengths; the mode is the only difference from the Inst that compiled
  // above.
  computed->fit_mode_ = 1;
  EXPECT_DEATH(ArgsOf(10, {computed}), "internal error: \n");

  auto div = Make<SoftmaxDivSumInst>("div");
  auto not_softmax = testing::MakeKindInst(POOLING, "p");
  div->SetOriginalInst(not_softmax.get());
  EXPECT_DEATH(ArgsOf(12, {div}), "the source layer of SoftmaxDivSumInst should be SoftmaxOutput");

  // Each of the two Insts below differs in one member from the one whose golden record is
  // accepted, so that member causes the refusal.
  auto unfixed = Detection();
  unfixed->attributes.image_size_fixed = false;
  EXPECT_DEATH(ArgsOf(16, {unfixed}), "internal error: \n");
  auto wrong_table = Detection();
  wrong_table->aux_tensor_a = Tensor::CreateLiteral("anchors8", ELEMENT_TYPE_INT8);
  EXPECT_DEATH(ArgsOf(16, {wrong_table}), "internal error: \n");

  // Twenty-three list entries would run past the record's thirty words.
  EXPECT_DEATH(ArgsOf(17, {Gather(15)}), "gather lists hold 23 entries, more than 22");
  auto short_sort = StableSort(3);
  // The count still says 3 and the other list still has three entries, so the last pair would lack
  // its second byte.
  short_sort->list_b.pop_back();
  EXPECT_DEATH(ArgsOf(7, {short_sort}), "internal error: \n");
}

}  // namespace
}  // namespace qxdk
