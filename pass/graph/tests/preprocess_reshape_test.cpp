// PassPreProcessReshape: permuting convolutions for the interleaved modes, slice-fill chains for
// the consecutive modes on the second generation, DDR views on the first.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;
using I4 = T4<int32_t>;

// Holding x and y beside the reshape lets a test compare tensors by identity after the pass has
// rewired or replaced the instruction.
struct ReshapeGraph {
  std::shared_ptr<Tensor> x;
  std::shared_ptr<Tensor> y;
  std::shared_ptr<ReshapeInst> reshape;
};

// The mode picks the direction: 0 and 1 fold fh x fw positions into channels, 2 and 4 unfold
// channels into positions, and 9 only reinterprets the data. With factors 2 x 2, {1, 2, 2, 8}
// unfolds to {1, 4, 4, 2}. Mode and factors are written after construction, so a test can also set
// combinations the pass has to refuse.
ReshapeGraph MakeReshape(int32_t mode, const D& in, const D& out, uint32_t fh = 2, uint32_t fw = 2) {
  ReshapeGraph g;
  g.x = MakeFeature("x", in);
  g.y = MakeFeature("y", out);
  g.reshape = MakeReshapeInst("r", g.x, g.y);
  g.reshape->reshape_mode_ = mode;
  g.reshape->factor_h_ = fh;
  g.reshape->factor_w_ = fw;
  return g;
}

uint64_t RunOnce(PassFixture& f) {
  // The counter adds up over runs, so it is cleared to make the result the changes of this sweep
  // alone; 0 means the graph has settled.
  f.pm->num_changes_ = 0;
  pass::PassPreProcessReshape().Run(*f.pm);
  return f.pm->num_changes_;
}

// A cast to a reference throws std::bad_cast on another type, so a wrong instruction fails the
// test without a null pointer being read.
template <typename T>
T& As(const std::shared_ptr<Inst>& inst) {
  return dynamic_cast<T&>(*inst);
}

// The (o, i) positions of the ones of an n x n weight, in o order.
std::vector<std::pair<uint32_t, uint32_t>> Ones(const Tensor& weight, uint32_t n) {
  std::vector<std::pair<uint32_t, uint32_t>> ones;
  const auto& data = weight.GetData<int8_t>();
  // This check is not fatal, because a function that returns a value cannot use ASSERT_EQ.
  EXPECT_EQ(data.size(), static_cast<size_t>(n) * n);
  for (uint32_t o = 0; o < n; ++o) {
    for (uint32_t i = 0; i < n; ++i) {
      // Rows are output channels and columns are input channels, so a pair (o, i) says that output
      // o copies input i. In a permutation each o and each i turns up once.
      if (data[o * n + i] == 1) ones.emplace_back(o, i);
    }
  }
  return ones;
}

TEST(PassPreProcessReshapeTest, InterleavedFromChannelsBecomesPermutingConvAndModeTwo) {
  ReshapeGraph g = MakeReshape(4, {1, 2, 2, 8}, {1, 4, 4, 2});
  PassFixture f(kMarchQ7, {g.reshape});
  ASSERT_EQ(RunOnce(f), 1u);
  const std::string b = "x_interleaved_reshape_to_consecutive_reshape";
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{b, "r"}));
  auto& conv = As<ConvInst>(f.pm->insts_[0]);
  EXPECT_EQ(conv.inputs[0], g.x);
  EXPECT_EQ(conv.inputs[1]->name, b + "_weight");
  EXPECT_EQ(conv.inputs[1]->GetRealDim(), (D{8, 1, 1, 8}));
  // The interleaved input keeps channel c of block position p at 4c + p, and the consecutive order
  // wants it at 2p + c. For o = 3, p = 1 and c = 1, so the weight takes input 5.
  EXPECT_EQ(Ones(*conv.inputs[1], 8), (std::vector<std::pair<uint32_t, uint32_t>>{
                                          {0, 0}, {1, 4}, {2, 1}, {3, 5}, {4, 2}, {5, 6}, {6, 3}, {7, 7}}));
  const Tensor& bias = *conv.inputs[2];
  EXPECT_EQ(bias.name, b + "_bias");
  EXPECT_TRUE(bias.IsBias());
  EXPECT_EQ(bias.GetElementType(), ELEMENT_TYPE_INT8);
  // Zeros add nothing to the copied channels, so the convolution only reorders them.
  EXPECT_EQ(bias.GetData<int8_t>(), std::vector<int8_t>(8, 0));
  EXPECT_EQ(conv.outputs[0]->name, b + "_output");
  EXPECT_EQ(conv.outputs[0]->GetRealDim(), (D{1, 2, 2, 8}));
  EXPECT_EQ(conv.original_inst, g.reshape);
  // The reshape is reworked in place: it now reads the convolution's output, which already has the
  // consecutive order that mode 2 expects.
  EXPECT_EQ(g.reshape->inputs[0], conv.outputs[0]);
  EXPECT_EQ(g.reshape->reshape_mode_, 2);
  // On the first generation the consecutive reshape then stays.
  EXPECT_EQ(RunOnce(f), 0u);
  EXPECT_EQ(f.pm->insts_.size(), 2u);
}

TEST(PassPreProcessReshapeTest, InterleavedToChannelsBecomesModeZeroAndPermutingConv) {
  ReshapeGraph g = MakeReshape(1, {1, 4, 4, 2}, {1, 2, 2, 8});
  PassFixture f(kMarchQ7A, {g.reshape});
  ASSERT_EQ(RunOnce(f), 1u);
  const std::string b = "x_consecutive_reshape_to_interleaved_reshape";
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"r", b}));
  auto& conv = As<ConvInst>(f.pm->insts_[1]);
  // The order is the reverse of the mode 4 case: the reshape writes a new tensor and the
  // convolution takes over y, so a reader of y keeps the tensor it was built with.
  EXPECT_EQ(conv.outputs[0], g.y);
  EXPECT_EQ(conv.inputs[0], g.reshape->outputs[0]);
  EXPECT_EQ(conv.inputs[0]->name, b + "_output");
  EXPECT_EQ(g.reshape->reshape_mode_, 0);
  // Channel c goes to n = c / 2 + (c mod 2) * 4.
  EXPECT_EQ(Ones(*conv.inputs[1], 8), (std::vector<std::pair<uint32_t, uint32_t>>{
                                          {0, 0}, {1, 2}, {2, 4}, {3, 6}, {4, 1}, {5, 3}, {6, 5}, {7, 7}}));
}

TEST(PassPreProcessReshapeTest, SecondGenerationInterleavedReshapeTakesTwoSweeps) {
  ReshapeGraph g = MakeReshape(4, {1, 2, 3, 8}, {1, 4, 6, 2});
  auto reader = MakeTestInst(CONV, "reader", {g.y}, {MakeFeature("z", {1, 4, 6, 2})});
  PassFixture f(kMarchV31, {g.reshape, reader});
  // The first sweep leaves a mode 2 reshape behind the convolution, and only the next sweep lowers
  // it, so a single run is not enough for mode 4 on this generation.
  EXPECT_EQ(RunOnce(f), 1u) << "the conversion";
  // One reshape turns into four fills but counts as one change: the count does not follow the
  // number of instructions inserted.
  EXPECT_EQ(RunOnce(f), 1u) << "the lowering";
  EXPECT_EQ(RunOnce(f), 0u);
  EXPECT_EQ(InstNames(f.pm->insts_),
            (std::vector<std::string>{"x_interleaved_reshape_to_consecutive_reshape", "FillH0W0_r", "FillH0W1_r",
                                      "FillH1W0_r", "FillH1W1_r", "reader"}));
  // The runner reaches its fixed point over the same graph.
  ReshapeGraph h = MakeReshape(4, {1, 2, 3, 8}, {1, 4, 6, 2});
  PassFixture runner(kMarchV3E, {h.reshape});
  pass::PassList passes{std::make_shared<pass::PassPreProcessReshape>()};
  runner.pm->RunPasses(0, passes, nullptr, nullptr);
  // One convolution and four fills, reached with a single RunPasses call.
  EXPECT_EQ(runner.pm->insts_.size(), 5u);
}

TEST(PassPreProcessReshapeTest, FillChainWritesEachBlockPositionIntoTheBuffer) {
  ReshapeGraph g = MakeReshape(2, {1, 3, 5, 6}, {1, 6, 5, 3}, 2, 1);
  PassFixture f(kMarchV31, {g.reshape});
  pass::PassList passes{std::make_shared<pass::PassPreProcessReshape>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  // Factors 2 x 1 give two block positions and so two fills, named after their height and width
  // offsets.
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"FillH0W0_r", "FillH1W0_r"}));
  auto& first = As<SliceFillInst>(f.pm->insts_[0]);
  auto& second = As<SliceFillInst>(f.pm->insts_[1]);
  const std::shared_ptr<Tensor> buffer = first.inputs.at(1);
  EXPECT_EQ(buffer->name, "TO-BE-FILLED");
  // The buffer and the intermediate result share one name, so the tensor type tells them apart:
  // the first fill starts from an SRAM buffer and produces a feature.
  EXPECT_EQ(buffer->GetTensorType(), kTensorSramBuffer);
  EXPECT_EQ(first.inputs[0], g.x);
  const std::shared_ptr<Tensor> part = first.outputs[0];
  EXPECT_EQ(part->name, "TO-BE-FILLED");
  EXPECT_EQ(part->GetTensorType(), kTensorFeature);
  // The owner is held weakly: the link ties the partly filled tensor to the final output but does
  // not keep y alive.
  EXPECT_EQ(part->attributes->temp_owner.lock(), g.y);
  EXPECT_EQ(first.begin_, (I4{0, 0, 0, 0}));
  // Ends are exclusive. The 6 input channels are split into 3 per block position: 0 to 2 for this
  // fill, 3 to 5 for the second.
  EXPECT_EQ(first.end_, (I4{1, 3, 5, 3}));
  EXPECT_EQ(first.step_, (I4{1, 1, 1, 1}));
  EXPECT_EQ(first.output_begin_, (I4{0, 0, 0, 0}));
  EXPECT_EQ(first.output_end_, (I4{1, 6, 5, 3}));
  // A height step of 2 from row 0 writes rows 0, 2 and 4; the second fill starts at row 1 and
  // writes 1, 3 and 5, which completes the 6 rows of y.
  EXPECT_EQ(first.output_step_, (I4{1, 2, 1, 1}));
  // The second fill reads what the first one wrote, so the two have to stay in this order; y would
  // otherwise lack the rows of the first.
  EXPECT_EQ(second.inputs, (std::vector<std::shared_ptr<Tensor>>{g.x, part}));
  EXPECT_EQ(second.outputs[0], g.y);
  EXPECT_EQ(second.begin_, (I4{0, 0, 0, 3}));
  EXPECT_EQ(second.end_, (I4{1, 3, 5, 6}));
  EXPECT_EQ(second.output_begin_, (I4{0, 1, 0, 0}));
  EXPECT_EQ(second.work_mode_, 0);
  EXPECT_EQ(first.original_inst, g.reshape);
  EXPECT_EQ(second.original_inst, g.reshape);
}

TEST(PassPreProcessReshapeTest, SliceChainReadsEachBlockPosition) {
  ReshapeGraph g = MakeReshape(0, {1, 4, 4, 3}, {1, 2, 2, 12});
  PassFixture f(kMarchV3S, {g.reshape});
  ASSERT_EQ(RunOnce(f), 1u);
  ASSERT_EQ(InstNames(f.pm->insts_),
            (std::vector<std::string>{"SliceH0W0_r", "SliceH0W1_r", "SliceH1W0_r", "SliceH1W1_r"}));
  auto& s = As<SliceFillInst>(f.pm->insts_[2]);
  // The third slice is position H1W0: it starts at row 1, column 0 and takes every second row and
  // column, which gives a 2 x 2 result.
  EXPECT_EQ(s.begin_, (I4{0, 1, 0, 0}));
  EXPECT_EQ(s.end_, (I4{1, 4, 4, 3}));
  EXPECT_EQ(s.step_, (I4{1, 2, 2, 1}));
  // Position 1 x 2 + 0 = 2 with 3 channels per position starts at channel 6 and ends before 9.
  EXPECT_EQ(s.output_begin_, (I4{0, 0, 0, 6}));
  EXPECT_EQ(s.output_end_, (I4{1, 2, 2, 9}));
  EXPECT_EQ(s.output_step_, (I4{1, 1, 1, 1}));
  EXPECT_EQ(f.pm->insts_[3]->outputs[0], g.y);
  EXPECT_EQ(f.pm->insts_[0]->inputs[1]->attributes->temp_owner.lock(), nullptr)
      << "the slices' buffer is not linked to y";
}

TEST(PassPreProcessReshapeTest, FirstGenerationReinterpretBecomesADdrViewOnce) {
  ReshapeGraph g = MakeReshape(9, {1, 2, 2, 8}, {1, 4, 2, 4});
  PassFixture f(kMarchQ7A, {g.reshape});
  pass::PassList passes{std::make_shared<pass::PassPreProcessReshape>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  // The reshape is only flagged and stays the same object, and the next run leaves a flagged one
  // alone.
  EXPECT_TRUE(g.reshape->GetViewMode());
  EXPECT_EQ(RunOnce(f), 0u);
  EXPECT_EQ(f.pm->insts_[0], g.reshape);
}

// The first generation's reinterpretation aliases its input's DDR area, which a model input or
// output owns alone: a reshape or a View layer between the two reads a moved copy of the input and
// writes a copy that is moved into the output; the copies are no model tensors, and other readers
// of the model input keep reading it.
TEST(PassPreProcessReshapeTest, FirstGenerationReinterpretOfModelTensorsWorksOnCopies) {
  // The same reinterpretation can arrive as a ChangeViewInst of kind 7 or as a reshape of mode 9,
  // and both have to end in the same four instructions.
  for (const bool view : {false, true}) {
    auto x = MakeFeature("x", {1, 2, 2, 32});
    x->attributes->region = kFeatureModelInput;
    x->attributes->input_index = 0;
    auto y = MakeFeature("y", {1, 1, 1, 128});
    y->attributes->region = kFeatureModelOutput;
    y->attributes->output_index = 0;
    std::shared_ptr<Inst> layer;
    if (view) {
      layer = std::make_shared<ChangeViewInst>("r", x, y, 7);
    } else {
      auto reshape = MakeReshapeInst("r", x, y);
      reshape->reshape_mode_ = 9;
      reshape->reshape_shape_ = {1, 1, 1, 128};
      layer = reshape;
    }
    auto other = MakeTestInst(ELEMENTWISE, "other", {x}, {MakeFeature("z", {1, 2, 2, 32})});
    PassFixture f(kMarchQ7, {layer, other});
    // Two moves are inserted, yet the layer counts as one change.
    EXPECT_EQ(RunOnce(f), 1u);
    ASSERT_EQ(f.pm->insts_.size(), 4u) << view;
    const Inst& in_move = *f.pm->insts_[0];
    // The cast also has to succeed for the view layer, which shows that the pass puts a
    // ReshapeInst in its place.
    const auto& reshape = As<ReshapeInst>(f.pm->insts_[1]);
    const Inst& out_move = *f.pm->insts_[2];
    EXPECT_EQ(in_move.GetType(), MOVE_TENSOR);
    EXPECT_EQ(out_move.GetType(), MOVE_TENSOR);
    EXPECT_EQ(in_move.inputs, (std::vector<std::shared_ptr<Tensor>>{x}));
    EXPECT_EQ(reshape.inputs, in_move.outputs);
    EXPECT_EQ(out_move.inputs, reshape.outputs);
    EXPECT_EQ(out_move.outputs, (std::vector<std::shared_ptr<Tensor>>{y}));
    EXPECT_TRUE(reshape.GetViewMode());
    EXPECT_EQ(reshape.reshape_mode_, 9);
    for (const Tensor* copy : {reshape.InputAt(0), reshape.OutputAt(0)}) {
      EXPECT_FALSE(copy->IsModelInput() || copy->IsModelOutput()) << copy->name;
      EXPECT_TRUE(copy->IsRoot()) << copy->name;
    }
    EXPECT_EQ(reshape.InputAt(0)->GetRealDim(), (D{1, 2, 2, 32}));
    EXPECT_EQ(reshape.OutputAt(0)->GetRealDim(), (D{1, 1, 1, 128}));
    EXPECT_EQ(in_move.original_inst, layer);
    EXPECT_EQ(out_move.original_inst, layer);
    EXPECT_EQ(f.pm->insts_[3], other);
    EXPECT_EQ(other->inputs, (std::vector<std::shared_ptr<Tensor>>{x}));
    EXPECT_EQ(RunOnce(f), 0u) << "a second run finds nothing to do";
  }
}

TEST(PassPreProcessReshapeTest, ModesKeptAsTheyAre) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t mode;
  };
  // The outcome depends on the march as well as the mode: 0 and 2 stay on the first generation but
  // become slice or fill chains on the second, and mode 3 stays on kMarchQ7 while kMarchV3E
  // refuses it.
  const Case kCases[] = {{"velna mode 3", kMarchQ7, 3},
                         {"velna mode 0", kMarchQ7, 0},
                         {"velna2 mode 2", kMarchQ7A, 2},
                         {"doraq mode 11", kMarchV31, 11},
                         {"doraq-e mode 12", kMarchV3E, 12}};
  for (const Case& c : kCases) {
    ReshapeGraph g = MakeReshape(c.mode, {1, 2, 2, 8}, {1, 4, 4, 2});
    PassFixture f(c.march, {g.reshape});
    EXPECT_EQ(RunOnce(f), 0u) << c.name;
    EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{g.reshape})) << c.name;
    EXPECT_EQ(g.reshape->reshape_mode_, c.mode) << c.name;
  }
}

// On the second generation an NHWC reinterpretation becomes the reinterpreting view of its two
// tensors, which the view splitting then turns into the views the lowering runs.
TEST(PassPreProcessReshapeTest, ReinterpretationBecomesAView) {
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    // Both shapes hold 7 x 9 x 5 = 315 elements, so the view can rename the dimensions without
    // adding or dropping data.
    ReshapeGraph g = MakeReshape(9, {1, 7, 9, 5}, {1, 9, 7, 5});
    g.reshape->reshape_shape_ = {1, 9, 7, 5};
    auto reader = MakeTestInst(ELEMENTWISE, "reader", {g.y}, {MakeFeature("z", {1, 9, 7, 5})});
    PassFixture f(march, {g.reshape, reader});
    EXPECT_EQ(RunOnce(f), 1u);
    ASSERT_EQ(f.pm->insts_.size(), 2u);
    // A pointer cast gives null for another type, so the assertion below reports it and stops the
    // test before the pointer is read.
    const auto* view = dynamic_cast<const ChangeViewInst*>(f.pm->insts_[0].get());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->name, "r");
    EXPECT_EQ(view->change_kind, 7);
    EXPECT_EQ(view->inputs, (std::vector<std::shared_ptr<Tensor>>{g.x}));
    // The view writes the same y, so the reader behind it needs no rewiring.
    EXPECT_EQ(view->outputs, (std::vector<std::shared_ptr<Tensor>>{g.y}));
    EXPECT_EQ(view->original_inst, g.reshape);
    EXPECT_EQ(f.pm->insts_[1], reader);
    EXPECT_EQ(RunOnce(f), 0u) << "a second run finds nothing to do";
  }
}

// Two kinds of refusal are told apart: an unsupported model ends with exit code 1 and a plain
// message, while unimplemented modes and broken invariants are only required to die with the
// matching text.
TEST(PassPreProcessReshapeDeathTest, Refusals) {
  ReshapeGraph unit = MakeReshape(2, {1, 3, 5, 6}, {1, 3, 5, 6}, 1, 1);
  PassFixture f1(kMarchV31, {unit.reshape});
  // The anchors at both ends require this message to be the whole error output, so an additional
  // log line would fail the test.
  EXPECT_EXIT(RunOnce(f1), ::testing::ExitedWithCode(1),
              "^unsupported model: reshape mode C to HW consecutive has bad factor 1x1\n$");
  ReshapeGraph slices = MakeReshape(0, {1, 3, 5, 6}, {1, 3, 5, 6}, 1, 1);
  PassFixture f2(kMarchV31, {slices.reshape});
  EXPECT_EXIT(RunOnce(f2), ::testing::ExitedWithCode(1),
              "^unsupported model: reshape mode FROM_2x2xC_TO_1x1x4C_CONSECUTIVE factor 1x1\n$");
  ReshapeGraph mode3 = MakeReshape(3, {1, 2, 2, 8}, {1, 2, 4, 4});
  PassFixture f3(kMarchV3E, {mode3.reshape});
  EXPECT_DEATH(RunOnce(f3), "not implemented: .*: reshape mode");
  // A mode 1 reshape whose channels are fewer than the block positions: no division by zero.
  ReshapeGraph few = MakeReshape(1, {1, 4, 4, 1}, {1, 2, 2, 3});
  // The 3 output channels spread over 2 x 2 = 4 block positions give 3 / 4 = 0 channels per
  // position in integer arithmetic.
  PassFixture f4(kMarchQ7, {few.reshape});
  EXPECT_DEATH(RunOnce(f4), "internal error");
  ReshapeGraph zero = MakeReshape(1, {1, 4, 4, 1}, {1, 2, 2, 4}, 0, 2);
  // A height factor of 0 makes 0 x 2 = 0 block positions, which is refused in the same way
  // although the 4 output channels would suit a 2 x 2 block.
  PassFixture f5(kMarchQ7, {zero.reshape});
  EXPECT_DEATH(RunOnce(f5), "internal error");
}

}  // namespace
}  // namespace qxdk::testing
