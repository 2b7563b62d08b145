// The cutting of instructions by output region and SRAM stride (Compiler::SplitBundleInsts and
// SplitInstToRoiLimit) on moves between tensors whose SRAM steps and march limits the tests set.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "compiler/compiler.h"
#include "compiler/splitting/region_limits.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/conv_insts.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/structure_insts.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
// The largest uint32_t, used in an extent or stride limit to leave that direction unrestricted.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// A march whose largest output region and SRAM stride limits the test chooses.
class LimitMarch : public testing::FakeMarchConfig {
 public:
  explicit LimitMarch(uint32_t march) : FakeMarchConfig(march, 1, 1) {}
  // The same limit answers for every instruction, and it is read at the time of the call, so a
  // test can change max_output after the fixture is built.
  Roi DetermineMaxOutputRoi(const Inst&) const override { return Roi(T4<int32_t>(0, 0, 0, 0), max_output); }
  // Slots 1 to 4 of aux_limits hold the input extents and slots 5 to 8 the strides, each in the
  // order n, h, w, c. The two setters touch separate slots and can be combined.
  void SetMaxInputDims(const T4<uint32_t>& dims) {
    aux_limits[1] = dims.n;
    aux_limits[2] = dims.h;
    aux_limits[3] = dims.w;
    aux_limits[4] = dims.c;
  }
  void SetMaxStrides(const T4<uint32_t>& strides) {
    aux_limits[5] = strides.n;
    aux_limits[6] = strides.h;
    aux_limits[7] = strides.w;
    aux_limits[8] = strides.c;
  }
  T4<uint32_t> max_output{kAll, kAll, kAll, kAll};
};

std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims,
                                uint32_t layout = LAYOUT_NHWC_NATIVE) {
  auto tensor = testing::MakeFeature(name, dims);
  tensor->attributes->layout = layout;
  // The aligned size follows from the layout, so it is set after it: each extent is rounded up to
  // whole blocks. With 4W8C blocks, 1x2x10x8 becomes 1x2x12x8.
  tensor->SetAlignedDim(dims.AlignCeil(GetLayoutBlockShape(layout)));
  return tensor;
}

std::shared_ptr<Inst> Move(const std::string& name, const T4<uint32_t>& dims, uint32_t layout = LAYOUT_NHWC_NATIVE) {
  return MakeMoveTensorInst(name, Feature(name + "_in", dims, layout), Feature(name + "_out", dims, layout));
}

std::vector<Roi> Regions(const InstList& insts) {
  std::vector<Roi> regions;
  for (const auto& inst : insts) regions.push_back(inst->GetOutputWrittenRoi());
  return regions;
}

// A convolution of one filter over `in`, `kernel` at `stride` with `padding`, writing `out`.
std::shared_ptr<Inst> StridedConv(const T4<uint32_t>& in, const T4<uint32_t>& out, const HwPair<uint32_t>& kernel,
                                  const HwPair<int32_t>& padding, const HwPair<uint32_t>& stride) {
  // One filter spans all input channels, so `out` must have one channel, and the bias has a single
  // value. kernel[0] counts rows and kernel[1] columns.
  auto weight = Tensor::Create("w", kTensorWeight, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({1, kernel[0], kernel[1], in.c});
  auto bias = Tensor::Create("b", kTensorBias, ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({1, 1, 1, 1});
  return MakeConvInst("conv", Feature("conv_in", in), std::move(weight), std::move(bias), nullptr,
                      Feature("conv_out", out), kernel, padding, stride, 1);
}

// The first four numbers are the start and the last four the size, not the end: R(0, 0, 8, 0, 1,
// 2, 2, 8) covers columns 8 and 9.
Roi R(int32_t n, int32_t h, int32_t w, int32_t c, uint32_t sn, uint32_t sh, uint32_t sw, uint32_t sc) {
  return Roi(T4<int32_t>(n, h, w, c), T4<uint32_t>(sn, sh, sw, sc));
}

// Puts a LimitMarch into a compiler so that a test can set limits through `march` and then run a
// step on segments it adds.
struct Fixture {
  explicit Fixture(uint32_t march = kMarchV31)
      : compiler(testing::OptionsFor(march == kMarchV31 ? kMarchV31 : kMarchQ7), testing::MakeChain({POOLING}),
                 testing::RecordingSteps(log)) {
    // The compiler takes ownership, so the plain pointer is taken before the move. It is valid as
    // long as march_config is not replaced.
    auto owned = std::make_unique<LimitMarch>(march);
    this->march = owned.get();
    compiler.march_config = std::move(owned);
  }
  CodegenState& Segment(InstList insts, uint32_t cpu_operator = 0) {
    CodegenState segment;
    segment.insts = std::move(insts);
    segment.cpu_operator = cpu_operator;
    compiler.segments.push_back(std::move(segment));
    return compiler.segments.back();
  }
  // Declared before `compiler`, whose initializer uses it.
  std::vector<std::string> log;
  Compiler compiler;
  LimitMarch* march;
};

TEST(SplitBundleInstsTest, AnOutputWiderThanTheLimitIsCutIntoClonesOfTheLimit) {
  Fixture f;
  // Ten columns at a limit of 4 give pieces of 4, 4 and 2 columns; the last takes what remains and
  // is not padded to the limit.
  f.march->max_output = {kAll, kAll, 4, kAll};
  auto wide = Move("wide", {1, 2, 10, 8});
  auto fits = Move("fits", {1, 2, 4, 8});
  auto on_cpu = Move("on_cpu", {1, 2, 10, 8});
  f.Segment({wide, fits});
  // Just as wide as `wide`, but a non-zero cpu_operator exempts the segment from cutting.
  f.Segment({on_cpu}, 5);
  f.compiler.SplitBundleInsts(false);

  const InstList& insts = f.compiler.segments[0].insts;
  ASSERT_EQ(insts.size(), 4u);
  EXPECT_EQ(Regions({insts[0], insts[1], insts[2]}),
            (std::vector<Roi>{R(0, 0, 0, 0, 1, 2, 4, 8), R(0, 0, 4, 0, 1, 2, 4, 8), R(0, 0, 8, 0, 1, 2, 2, 8)}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(insts[i], wide) << i;
    EXPECT_EQ(insts[i]->original_inst, wide) << i;
    EXPECT_EQ(insts[i]->GetOutput(), wide->GetOutput()) << i;  // the pieces share the tensors
  }
  EXPECT_EQ(insts[3], fits);  // not a clone
  EXPECT_EQ(f.compiler.segments[1].insts, InstList{on_cpu});
  EXPECT_EQ(f.compiler.completed_steps, std::set<int>{29});
}

TEST(SplitBundleInstsTest, ALimitBelowTheBlockIsAnUnsupportedModel) {
  Fixture f;
  f.march->max_output = {kAll, kAll, 3, kAll};  // the layout's blocks are 4 wide
  f.Segment({Move("wide", {1, 2, 10, 8}, LAYOUT_NHWC_4W8C)});
  // A cut may not go through a block, so no piece of 3 columns is possible. This counts as a fault
  // of the model: exit code 1 and one message, which the anchors require to be all of the standard
  // error output.
  EXPECT_EXIT(f.compiler.SplitBundleInsts(false), ::testing::ExitedWithCode(1),
              "^unsupported model: the output size is too large and can not be split on direction W, the size is "
              "10\n$");
}

TEST(SplitBundleInstsTest, ABundleIsCutIntoBundlesOfMatchingPieces) {
  Fixture f;
  f.march->max_output = {kAll, kAll, 4, kAll};
  // Both members have the same shape, so they are cut alike, into 4, 4 and 2 columns, and piece i
  // of one can be paired with piece i of the other.
  auto first = Move("first", {1, 2, 10, 8});
  auto second = Move("second", {1, 2, 10, 8});
  auto bundle = std::make_shared<BundleInst>("pair", InstList{first, second}, 1);
  bundle->pe_number = 1;
  // Its first member fits: the bundle stays as it is, whatever the second would need.
  auto kept =
      std::make_shared<BundleInst>("kept", InstList{Move("small", {1, 2, 4, 8}), Move("big", {1, 2, 10, 8})}, 0);
  f.Segment({bundle, kept});
  f.compiler.SplitBundleInsts(false);

  const InstList& insts = f.compiler.segments[0].insts;
  ASSERT_EQ(insts.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& piece = static_cast<const BundleInst&>(*insts[i]);
    EXPECT_EQ(piece.GetType(), BUNDLE) << i;
    // The index counts from 0 and the total follows the slash, so the pieces are pairsplit_0/3 to
    // pairsplit_2/3.
    EXPECT_EQ(piece.name, "pairsplit_" + std::to_string(i) + "/3") << i;
    EXPECT_EQ(piece.bundle_mode_, 1) << i;
    EXPECT_EQ(piece.pe_number, 1) << i;
    ASSERT_EQ(piece.inner_insts.size(), 2u) << i;
    EXPECT_EQ(piece.inner_insts[0]->original_inst, first) << i;
    EXPECT_EQ(piece.inner_insts[1]->original_inst, second) << i;
    // The two halves of a bundle must write the same region of their own outputs; a mismatch would
    // pair unrelated pieces.
    EXPECT_EQ(piece.inner_insts[0]->written_roi, piece.inner_insts[1]->written_roi) << i;
    // The bundle's own tensor lists are rebuilt from its members, the first member's tensor before
    // the second's.
    EXPECT_EQ(piece.inputs, (std::vector{first->inputs[0], second->inputs[0]})) << i;
    EXPECT_EQ(piece.outputs, (std::vector{first->outputs[0], second->outputs[0]})) << i;
  }
  // Pieces are separate instructions, so each needs an id of its own.
  EXPECT_NE(insts[0]->id, insts[1]->id);
  EXPECT_EQ(insts[3], kept);
}

TEST(SplitBundleInstsTest, BrokenBundlesAreRefused) {
  struct Case {
    const char* name;
    // Applied to a bundle that was built valid, so the fault is met by the splitting step and not
    // by the constructor.
    std::function<void(BundleInst&)> break_it;
    const char* text;
  };
  const Case cases[] = {
      {"bundle type 2", [](BundleInst& b) { b.bundle_mode_ = 2; }, "unreachable code: "},
      {"three members",
       [](BundleInst& b) {
         b.inner_insts.push_back(Move("third", {1, 2, 10, 8}));
       },
       "internal error: Invalid sub inst number."},
      {"a bundle inside",
       [](BundleInst& b) {
         b.inner_insts[1] =
             std::make_shared<BundleInst>("inner", InstList{Move("x", {1, 2, 10, 8}), Move("y", {1, 2, 10, 8})}, 0);
       },
       "internal error: not support nested bundle inst now."},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The members are 10 wide, so the bundle cannot pass through uncut as one whose first member
    // fits does.
    f.march->max_output = {kAll, kAll, 4, kAll};
    auto bundle = std::make_shared<BundleInst>("pair", InstList{Move("a", {1, 2, 10, 8}), Move("b", {1, 2, 10, 8})}, 0);
    c.break_it(*bundle);
    f.Segment({bundle});
    // These errors end the process, so the step runs in a child and its output is searched for the
    // message.
    const ChildResult result = RunInChild([&] { f.compiler.SplitBundleInsts(false); });
    EXPECT_NE(result.output.find(c.text), std::string::npos) << c.name << "\n" << result.output;
  }
}

TEST(SplitBundleInstsTest, TheFirstPassCutsOnlyTheStepwiseFitsOfTheFirstGeneration) {
  for (const uint32_t march : {kMarchQ7, kMarchV31}) {
    Fixture f(march);
    f.march->max_output = {kAll, kAll, 4, kAll};
    auto move = Move("move", {1, 2, 10, 8});
    auto fit = MakeStepwiseFitInst("fit", {Feature("fit_in", {1, 2, 10, 8})}, {Feature("fit_out", {1, 2, 10, 8})});
    // The values must number exactly kValueCount here; the returned flag is checked so that a
    // refused table does not pass for a splitting result.
    ASSERT_TRUE(fit->SetStepwiseValues(std::vector<int8_t>(StepwiseFitInst::kValueCount, 1)));
    f.Segment({move, fit});
    f.compiler.SplitBundleInsts(true);
    const InstList& insts = f.compiler.segments[0].insts;
    // On kMarchQ7 the fit becomes three pieces beside the untouched move, 4 in all. On kMarchV31
    // both instructions stay whole, although they exceed the limit too.
    EXPECT_EQ(insts.size(), march == kMarchQ7 ? 4u : 2u) << march;
    EXPECT_EQ(insts[0], move) << march;
    // The step is recorded even when the pass cut nothing.
    EXPECT_EQ(f.compiler.completed_steps, std::set<int>{29}) << march;
  }
}

TEST(SplitBundleInstsTest, APieceWhoseInputTheHardwareCannotStepIsCutLaterOrReported) {
  {
    // The input's step between channel blocks is beyond the limit, and the output may be at most
    // one block (8) deep: the piece fails in N, H and W, where nothing is cut, and is cut in C
    // into two runnable halves instead of being dropped.
    Fixture f;
    f.march->max_output = {kAll, kAll, kAll, 8};
    f.march->SetMaxStrides({kAll, kAll, kAll, 64});
    auto move = Move("move", {1, 2, 4, 16}, LAYOUT_NHWC_4W8C);
    // Sixteen channels are two blocks of 8, so the whole move has to step by 100 from one to the
    // other, over the limit of 64. A piece of 8 channels holds one block and never takes that
    // step.
    move->GetInput(0)->sram_step = T4<uint32_t>(1, 1, 1, 100);
    f.Segment({move});
    f.compiler.SplitBundleInsts(false);
    EXPECT_EQ(Regions(f.compiler.segments[0].insts),
              (std::vector<Roi>{R(0, 0, 0, 0, 1, 2, 4, 8), R(0, 0, 0, 8, 1, 2, 4, 8)}));
  }
  {
    // The same input stepping badly along H, which nothing cuts: no piece can run.
    Fixture f;
    f.march->SetMaxStrides({kAll, 64, kAll, kAll});
    auto move = Move("move", {1, 2, 4, 16}, LAYOUT_NHWC_4W8C);
    // The move has two rows, so it needs the step of 100 against a limit of 64. max_output is
    // unrestricted, so nothing brings a piece down to one row, and the model is reported as
    // unsupported.
    move->GetInput(0)->sram_step = T4<uint32_t>(1, 100, 1, 1);
    f.Segment({move});
    EXPECT_EXIT(f.compiler.SplitBundleInsts(false), ::testing::ExitedWithCode(1),
                "^unsupported model: move cannot be split into pieces the hardware can run\n$");
  }
}

TEST(SplitBundleInstsTest, AStridedConvolutionIsCutSoThatEveryPieceReadsWithinTheInputExtents) {
  // The march reads at most 8 rows or columns of an input at once and writes any output: a
  // convolution at stride 2 reads 2n + 1 rows for n output rows (a 3-row kernel), so its pieces
  // write 3 rows (reading 7) where one piece of all the output would read the whole input. The
  // first generation's instructions take their own input limits and are not cut here.
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> in;
    T4<uint32_t> out;
    HwPair<uint32_t> kernel;
    HwPair<int32_t> padding;
    HwPair<uint32_t> stride;
    // The regions in the order the splitter returns them, since the vectors are compared element
    // by element.
    std::vector<Roi> pieces;
  };
  // For n output rows a piece reads stride * (n - 1) + kernel rows. With kernel 3 and stride 2, n
  // = 3 reads 7, and n = 4 would read 9, over the limit of 8; ten rows become 3 + 3 + 3 + 1. With
  // kernel 5 and stride 3, n = 2 reads exactly 8, which is still allowed. In the padded case the
  // first piece also stays at 3 rows: the padded row is not deducted to make room for a fourth.
  const Case cases[] = {
      {"3 x 1 at stride 2 over 21 rows",
       kMarchV31,
       {1, 21, 1, 4},
       {1, 10, 1, 1},
       {3, 1},
       {0, 0},
       {2, 2},
       {R(0, 0, 0, 0, 1, 3, 1, 1), R(0, 3, 0, 0, 1, 3, 1, 1), R(0, 6, 0, 0, 1, 3, 1, 1), R(0, 9, 0, 0, 1, 1, 1, 1)}},
      {"3 x 1 at stride 2 over 21 rows, padded by 1",
       kMarchV31,
       {1, 21, 1, 4},
       {1, 11, 1, 1},
       {3, 1},
       {1, 0},
       {2, 2},
       {R(0, 0, 0, 0, 1, 3, 1, 1), R(0, 3, 0, 0, 1, 3, 1, 1), R(0, 6, 0, 0, 1, 3, 1, 1), R(0, 9, 0, 0, 1, 2, 1, 1)}},
      {"5 x 1 at stride 3 over 20 rows",
       kMarchV31,
       {1, 20, 1, 4},
       {1, 6, 1, 1},
       {5, 1},
       {0, 0},
       {3, 3},
       {R(0, 0, 0, 0, 1, 2, 1, 1), R(0, 2, 0, 0, 1, 2, 1, 1), R(0, 4, 0, 0, 1, 2, 1, 1)}},
      {"1 x 3 at stride 2 over 21 columns",
       kMarchV31,
       {1, 1, 21, 4},
       {1, 1, 10, 1},
       {1, 3},
       {0, 0},
       {2, 2},
       {R(0, 0, 0, 0, 1, 1, 3, 1), R(0, 0, 3, 0, 1, 1, 3, 1), R(0, 0, 6, 0, 1, 1, 3, 1), R(0, 0, 9, 0, 1, 1, 1, 1)}},
      {"3 x 1 at stride 2 over 7 rows: one piece",
       kMarchV31,
       {1, 7, 1, 4},
       {1, 3, 1, 1},
       {3, 1},
       {0, 0},
       {2, 2},
       {R(0, 0, 0, 0, 1, 3, 1, 1)}},
      {"3 x 1 at stride 2 over 21 rows on the first generation",
       kMarchQ7,
       {1, 21, 1, 4},
       {1, 10, 1, 1},
       {3, 1},
       {0, 0},
       {2, 2},
       {R(0, 0, 0, 0, 1, 10, 1, 1)}},
  };
  for (const Case& c : cases) {
    Fixture f(c.march);
    // Rows and columns get the same limit, so one setting serves both the 3 x 1 and the 1 x 3
    // kernels.
    f.march->SetMaxInputDims({kAll, 8, 8, kAll});
    auto conv = StridedConv(c.in, c.out, c.kernel, c.padding, c.stride);
    // Calls the splitter directly, without a segment. The largest region has to be computed for
    // the same march and convolution, because it is what carries the limits into the cut.
    const InstList pieces = SplitInstToRoiLimit(*f.march, conv, LargestWrittenRegion(*f.march, *conv));
    std::vector<Roi> regions;
    for (const auto& piece : pieces) regions.push_back(WrittenRegionOf(*piece));
    EXPECT_EQ(regions, c.pieces) << c.name;
  }
}

TEST(SplitBundleInstsTest, AnOutputThatMustBeCutBelowItsAlignmentIsAnInternalError) {
  Fixture f;
  // A stride limit of 1 along W asks for pieces one block wide, which is 4 columns in this layout.
  f.march->SetMaxStrides({kAll, kAll, 1, kAll});
  auto move = Move("move", {1, 2, 16, 8}, LAYOUT_NHWC_4W8C);
  // The output may not be loaded or stored in less than 8 columns, two blocks, so the cut that the
  // stride needs is not allowed. Unlike a limit below the block size, this ends as an internal
  // error.
  move->GetOutput()->attributes->min_loadstore_alignment = T4<uint32_t>(1, 1, 8, 8);
  f.Segment({move});
  const ChildResult result = RunInChild([&] { f.compiler.SplitBundleInsts(false); });
  EXPECT_NE(result.output.find("internal error: move: Unsupported because the sram stride is too large and the dim "
                               "can't be less than the block dim, the tensor alignment is 1x1x8x8, and the block dim "
                               "is 1x1x4x8"),
            std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace qxdk
