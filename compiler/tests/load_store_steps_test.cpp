// The load/store cutting step on hand-built segments: its stage checks, what it leaves alone, and
// the layout rules of model tensors that stay native in DDR.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Runs the step that cuts loads and stores into pieces over segments built by hand, and compares
// the instruction lists it leaves behind. Tensors from Transposed meet the rules for model inputs
// and outputs that stay native in DDR, while the pyramid-fed tensor goes to the splitter. Load and
// Store wrap a tensor in an instruction, AddSegment hands the list to the compiler, and Pieces
// reduces the result to names and regions. The stage set completed_steps matters as well: the
// fixture seeds stage 1, and the step adds stage 30. A refusal ends the process, so the refusals
// run as death tests.
struct Fixture {
  explicit Fixture(uint32_t march = kMarchQ7)
      : compiler(testing::OptionsFor(march), testing::MakeChain({POOLING}), testing::RecordingSteps(log)) {
    // Stage 1 stands for loads and stores having been generated. With an empty set the step stops,
    // which the first case of Refusals relies on.
    compiler.completed_steps = {1};
  }
  // With cpu_operator 0 the step works on the segment; a nonzero value, such as the 7 used further
  // down, makes it pass the segment by.
  void AddSegment(InstList insts, uint32_t cpu_operator = 0) {
    CodegenState segment;
    segment.insts = std::move(insts);
    segment.cpu_operator = cpu_operator;
    compiler.segments.push_back(std::move(segment));
  }
  // Must stay declared above compiler: members are constructed in declaration order, and the
  // compiler's initializer already uses the log.
  std::vector<std::string> log;
  Compiler compiler;
};

// A model input or output of `layout` kept in the native layout in DDR, with `ddr_c` channels
// there. Outside SRAM, so that the splitter leaves every piece as it is.
std::shared_ptr<Tensor> Transposed(uint32_t layout, const T4<uint32_t>& dims, uint32_t ddr_c,
                                   uint32_t element_type = ELEMENT_TYPE_INT8, int32_t region = kFeatureModelInput) {
  auto t = Tensor::CreateFeature("x", element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim(dims);
  t->attributes->layout = layout;
  t->attributes->min_loadstore_alignment = GetLayoutBlockShape(layout);
  // The DDR channel count is given apart from dims, so a test can make it differ from the real
  // one, as the 8 against 16 in Refusals does.
  t->attributes->ddr_dim = {dims.n, dims.h, dims.w, ddr_c};
  t->SetFeatureType(region);
  // This mark, together with the region set just before, is what makes the tensor count as
  // transposed; the pyramid test leaves it out and so reaches the splitter.
  t->SetReducedAlignment(LAYOUT_NHWC_NATIVE);
  return t;
}

// The written region is set by hand because the pieces are cut from it, and it may cover just a
// part of the tensor, such as rows 3 to 8 of 12 in the pyramid test.
std::shared_ptr<Inst> Load(const std::shared_ptr<Tensor>& t, const Roi& written) {
  auto load = MakeLoadInst("ld", t);
  load->SetOutputWrittenRoi(written);
  return load;
}

std::shared_ptr<Inst> Store(const std::shared_ptr<Tensor>& t) { return std::make_shared<StoreInst>("st", t); }

// A Roi is a start and a size, not a start and an end, so the real dimensions serve directly as
// the second argument.
Roi Whole(const Tensor& t) { return Roi({0, 0, 0, 0}, t.real_dim); }

// Keeps the list order, so one comparison checks the numbering, the regions and the sequence of
// the pieces together.
std::vector<std::pair<std::string, Roi>> Pieces(const InstList& insts) {
  std::vector<std::pair<std::string, Roi>> pieces;
  for (const auto& i : insts) pieces.emplace_back(i->name, i->GetOutputWrittenRoi());
  return pieces;
}

// The same shape on kMarchQ7 would be cut into 2 rows x 2 channel blocks = 4 pieces. Here the
// stage is recorded but the list must still hold the very same instruction, since shared pointers
// compare by address.
TEST(SplitLoadStoresTest, SecondGenerationOnlyRecordsTheStage) {
  Fixture f(kMarchV31);
  auto load = Load(Transposed(LAYOUT_NHCW_16W16C, {1, 2, 16, 32}, 32), Roi({0, 0, 0, 0}, {1, 2, 16, 32}));
  f.AddSegment({load});
  f.compiler.SplitLoadStores();
  EXPECT_EQ(f.compiler.segments[0].insts, InstList{load});
  EXPECT_EQ(f.compiler.completed_steps, (std::set<int>{1, 30}));
}

TEST(SplitLoadStoresTest, CutsATransposedInputPerBatchRowAndChannelBlockInPlace) {
  Fixture f;
  auto x = Transposed(LAYOUT_NHCW_16W16C, {2, 2, 16, 32}, 32);
  auto before = testing::MakeKindInst(POOLING, "before");
  auto after = testing::MakeKindInst(POOLING, "after");
  f.AddSegment({before, Load(x, Whole(*x)), after});
  // Enters through DecideLoadStoreCompression instead of SplitLoadStores; this one call is
  // expected to deliver the cut pieces and to record stage 30.
  f.compiler.DecideLoadStoreCompression();

  const InstList& insts = f.compiler.segments[0].insts;
  // 2 batches x 2 rows x 2 blocks of 16 channels give 8 loads, plus the two neighbours. It is an
  // ASSERT because the iterator arithmetic below needs both ends to exist.
  ASSERT_EQ(insts.size(), 10u);
  EXPECT_EQ(insts.front(), before);
  EXPECT_EQ(insts.back(), after);
  std::vector<std::pair<std::string, Roi>> want;
  // The number runs on through all three loops, with channels innermost. For n = 1, h = 0, c = 16
  // it is 4 + 0 + 1 = 5, so ld_p5 starts at {1, 0, 0, 16}.
  int i = 0;
  for (int32_t n = 0; n < 2; ++n) {
    for (int32_t h = 0; h < 2; ++h) {
      for (int32_t c = 0; c < 32; c += 16) {
        want.emplace_back("ld_p" + std::to_string(i++), Roi({n, h, 0, c}, {1, 1, 16, 16}));
      }
    }
  }
  EXPECT_EQ(Pieces(InstList(insts.begin() + 1, insts.end() - 1)), want);
  for (size_t k = 1; k + 1 < insts.size(); ++k) EXPECT_EQ(insts[k]->GetType(), LOAD);
  EXPECT_EQ(f.compiler.completed_steps, (std::set<int>{1, 30}));
}

// Here the channel block is the outer loop: ld_p1 is row 1 of channels 0 to 7, and only ld_p2
// moves on to channels 8 to 15. In NHCW_16W16C the second piece is the next channel block of the
// same row.
TEST(SplitLoadStoresTest, EightChannelBlocksKeepRowsInnermost) {
  Fixture f(kMarchQ7A);
  auto x = Transposed(LAYOUT_NCHW_8C, {1, 2, 3, 16}, 16, ELEMENT_TYPE_INT32);
  f.AddSegment({Load(x, Whole(*x))});
  f.compiler.SplitLoadStores();
  EXPECT_EQ(Pieces(f.compiler.segments[0].insts), (std::vector<std::pair<std::string, Roi>>{
                                                      {"ld_p0", Roi({0, 0, 0, 0}, {1, 1, 3, 8})},
                                                      {"ld_p1", Roi({0, 1, 0, 0}, {1, 1, 3, 8})},
                                                      {"ld_p2", Roi({0, 0, 0, 8}, {1, 1, 3, 8})},
                                                      {"ld_p3", Roi({0, 1, 0, 8}, {1, 1, 3, 8})},
                                                  }));
}

TEST(SplitLoadStoresTest, TransfersThatStayOnePiece) {
  struct Case {
    const char* name;
    uint32_t layout;
    T4<uint32_t> dims;
    uint32_t ddr_c;
    uint32_t element_type;
  };
  // The NHCW_16W16C row has two batches and two rows yet stays whole, so it takes a second channel
  // block to start the cutting. NHWC_32C stays whole even with 64 channels, which are two of its
  // blocks.
  const Case kCases[] = {
      {"NHWC_32C", LAYOUT_NHWC_32C, {1, 2, 3, 64}, 64, ELEMENT_TYPE_INT8},
      {"NHCW_8W4C", LAYOUT_NHCW_8W4C, {1, 2, 8, 4}, 4, ELEMENT_TYPE_INT8},
      {"NHCW_16W16C, one channel block", LAYOUT_NHCW_16W16C, {2, 2, 16, 16}, 16, ELEMENT_TYPE_INT8},
      {"NHCW_16W32C, one channel block", LAYOUT_NHCW_16W32C, {1, 2, 16, 32}, 32, ELEMENT_TYPE_INT8},
      {"NCHW_8C, one channel block", LAYOUT_NCHW_8C, {1, 2, 3, 8}, 8, ELEMENT_TYPE_INT32},
      {"NHWC_32W2C", LAYOUT_NHWC_32W2C, {1, 2, 32, 2}, 2, ELEMENT_TYPE_INT8},
      {"NHWC_16W2C", LAYOUT_NHWC_16W2C, {1, 2, 32, 2}, 2, ELEMENT_TYPE_INT8},
      {"NHCW_32W", LAYOUT_NHCW_32W, {1, 2, 32, 2}, 2, ELEMENT_TYPE_INT8},
      {"NHWC_4W8C", LAYOUT_NHWC_4W8C, {1, 2, 4, 8}, 8, ELEMENT_TYPE_INT16},
  };
  for (const auto& c : kCases) {
    Fixture f;
    auto x = Transposed(c.layout, c.dims, c.ddr_c, c.element_type);
    auto load = Load(x, Whole(*x));
    f.AddSegment({load});
    f.compiler.SplitLoadStores();
    // Comparing pointers shows that the original load is kept, not replaced by a single renamed
    // piece.
    EXPECT_EQ(f.compiler.segments[0].insts, InstList{load}) << c.name;
  }
}

TEST(SplitLoadStoresTest, HandsOtherFeatureTransfersToTheSplitter) {
  // A pyramid-fed model input in SRAM: the splitter gives its odd first and last rows pieces of
  // their own, and the pieces stand where the load stood.
  Fixture f;
  auto x = Tensor::CreateFeature("in", ELEMENT_TYPE_INT8);
  x->SetDefaultDimVectorMapper(false);
  x->SetRealDim({1, 12, 8, 4});
  x->attributes->layout = LAYOUT_NHCW_8W4C;
  x->attributes->min_loadstore_alignment = GetLayoutBlockShape(LAYOUT_NHCW_8W4C);
  x->attributes->ddr_dim = {1, 12, 8, 4};
  x->SetFeatureType(kFeatureModelInput);
  x->SetInputSource(kInputFromPyramid);
  // Covers rows 3 to 8. Row 3 is odd and stands alone, rows 4 to 7 are whole pairs, and row 8 is
  // left over because the end, 3 + 6 = 9, is odd.
  auto load = Load(x, Roi({0, 3, 0, 0}, {1, 6, 8, 4}));
  auto after = testing::MakeKindInst(POOLING, "after");
  f.AddSegment({load, after});
  f.compiler.SplitLoadStores();
  const InstList& insts = f.compiler.segments[0].insts;
  ASSERT_EQ(insts.size(), 4u);
  EXPECT_EQ(Pieces(InstList(insts.begin(), insts.begin() + 3)), (std::vector<std::pair<std::string, Roi>>{
                                                                    {"ld_p0", Roi({0, 3, 0, 0}, {1, 1, 8, 4})},
                                                                    {"ld_p1", Roi({0, 4, 0, 0}, {1, 4, 8, 4})},
                                                                    {"ld_p2", Roi({0, 8, 0, 0}, {1, 1, 8, 4})},
                                                                }));
  EXPECT_EQ(insts[3], after);
}

TEST(SplitLoadStoresTest, LeavesParametersCpuSegmentsAndOtherInstsAlone) {
  Fixture f;
  // A weight marked like a transposed tensor would fail the transposed rules if it reached them.
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim({1, 1, 16, 32});
  weight->attributes->reduced_alignment_set = true;
  weight->attributes->layout = LAYOUT_NHCW_16W16C;
  auto weight_load = Load(weight, Whole(*weight));
  auto other = testing::MakeKindInst(POOLING, "pool");
  f.AddSegment({weight_load, other});
  auto x = Transposed(LAYOUT_NHCW_16W16C, {1, 2, 16, 32}, 32);
  auto cpu_load = Load(x, Whole(*x));
  // On a segment with cpu_operator 0 this load would become 4 pieces, so its survival shows that
  // the segment's kind alone protects it.
  f.AddSegment({cpu_load}, 7);
  f.compiler.SplitLoadStores();
  EXPECT_EQ(f.compiler.segments[0].insts, (InstList{weight_load, other}));
  EXPECT_EQ(f.compiler.segments[1].insts, InstList{cpu_load});
}

TEST(SplitLoadStoresDeathTest, Refusals) {
  struct Case {
    const char* name;
    uint32_t march;
    std::function<void(Fixture&)> build;
    // Matched as a regular expression against the error stream, hence the escaped question mark in
    // one of the messages.
    const char* message;
  };
  const Case kCases[] = {
      {"no loads and stores yet", kMarchQ7, [](Fixture& f) { f.compiler.completed_steps = {}; },
       "load/store must have been generated"},
      {"compression decided", kMarchV31,
       [](Fixture& f) {
         // Stage 1 is kept so that the check for generated loads and stores passes and the one on
         // stage 35 is reached. The march is kMarchV31, so the stage checks apply there too,
         // although nothing is cut.
         f.compiler.completed_steps = {1, 35};
       },
       "should split load/store before determining compression"},
      {"wide NHCW_16W16C store", kMarchQ7,
       [](Fixture& f) {
         f.AddSegment(
             {Store(Transposed(LAYOUT_NHCW_16W16C, {1, 2, 16, 32}, 32, ELEMENT_TYPE_INT8, kFeatureModelOutput))});
       },
       "should not come here because 16-byte stride store has defect"},
      {"resizer input in pieces", kMarchQ7,
       [](Fixture& f) {
         // Two channel blocks are needed here: this shape would be cut into 4 pieces, and a
         // resizer-fed load may not be.
         auto x = Transposed(LAYOUT_NHCW_16W16C, {1, 2, 16, 32}, 32);
         x->SetInputSource(kInputFromResizer);
         f.AddSegment({Load(x, Whole(*x))});
       },
       "load_resizer should not be split"},
      {"more DDR channels than aligned", kMarchQ7,
       [](Fixture& f) {
         auto x = Transposed(LAYOUT_NCHW_8C, {1, 2, 3, 16}, 8, ELEMENT_TYPE_INT32);
         f.AddSegment({Load(x, Whole(*x))});
       },
       "allocate more C than aligned C\\?"},
      {"start inside a w block", kMarchQ7,
       [](Fixture& f) {
         auto x = Transposed(LAYOUT_NHCW_8W4C, {1, 2, 16, 4}, 4);
         // The blocks of this layout are 8 wide, and a start at w = 3 is not a multiple of 8. The
         // size of 8 is whole, so the start is what fails.
         f.AddSegment({Load(x, Roi({0, 0, 3, 0}, {1, 2, 8, 4}))});
       },
       "internal error: \n"},
      {"wrong element type", kMarchQ7,
       [](Fixture& f) {
         auto x = Transposed(LAYOUT_NHWC_32C, {1, 2, 3, 32}, 32, ELEMENT_TYPE_INT16);
         f.AddSegment({Load(x, Whole(*x))});
       },
       "internal error: \n"},
      {"not a model tensor", kMarchQ7,
       [](Fixture& f) {
         auto x = Transposed(LAYOUT_NHWC_32C, {1, 2, 3, 32}, 32);
         // Written after Transposed has set a model region, so the tensor keeps its transposed
         // mark while no longer being a model input or output.
         x->attributes->region = kFeatureIntermediate;
         f.AddSegment({Load(x, Whole(*x))});
       },
       "transposed tensor must be model input/output"},
      {"compressed", kMarchQ7,
       [](Fixture& f) {
         auto x = Transposed(LAYOUT_NHWC_32C, {1, 2, 3, 32}, 32);
         auto load = Load(x, Whole(*x));
         static_cast<LoadInst&>(*load).fake_compression = 1;
         f.AddSegment({load});
       },
       "transposed tensor must not be compressed"},
  };
  for (const auto& c : kCases) {
    // The fixture is built inside the statement, so it lives in the child process that dies and
    // each case starts from a fresh compiler.
    EXPECT_DEATH(
        {
          Fixture f(c.march);
          c.build(f);
          f.compiler.SplitLoadStores();
        },
        c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk
