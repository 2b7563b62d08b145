// Concat and split shapes and offsets, dim-vector legality, SRAM sharing pairs, window records,
// the pass utilities, model root lists and lookup-table record equality.
#include <gtest/gtest.h>

#include "common/lut_attr.h"
#include "inst/all_insts.h"
#include "inst/model_io_tensors.h"
#include "inst/pass_utilities.h"
#include "inst/tests/test_doubles.h"
#include "inst/window_records.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::FakeInst;
using testing::FakeMarchConfig;
using testing::MakeFeature;
using testsupport::RegexEscape;
using Tensors = std::vector<std::shared_ptr<Tensor>>;
using Dims = std::vector<uint32_t>;
using Mapper = std::vector<int32_t>;

// Each test builds an Inst over small hand-made features, asks it one kind of question and
// compares the answer with values worked out by hand. Shape inference writes its results into the
// Inst and its outputs, so InferShape runs before split sizes, output dims and offsets are read.
// Refusals come in kinds the tests keep apart: a wrong model exits with code 1, a user mistake
// exits with code 2, and a broken internal rule dies with an internal error. The two message
// helpers add the matching prefix and escape the text, because the death checks treat it as a
// regular expression. Later tests leave single Insts and check free functions over windows, Inst
// lists, tensor sets and lookup-table records.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }
std::string UserError(const std::string& message) { return "ERROR: " + RegexEscape(message) + "\n"; }

// The mapper holds one entry for each real dim and names its NHWC axis as 0 to 3. A repeated entry
// means that several dims fall on one axis: {0, 1, 2, 3, 3} puts the last two dims on C. This lets
// a test give ranks and groupings that a plain four-dim feature cannot.
std::shared_ptr<Tensor> Feature(const std::string& name, Mapper mapper, Dims dims) {
  auto t = Tensor::CreateDefaultFeature(name);
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}
// The tensor gets no dims here, so a test that reads its shape has to run InferShape first.
std::shared_ptr<Tensor> Out(const std::string& name = "out") { return Tensor::CreateDefaultFeature(name); }

TEST(ConcatSplitShapesTest, SplitAndConcat) {
  // Sizes that are all zero ask for equal parts along the given axis. Here H is 10, which does not
  // divide by 3, so the model is refused instead of one part being made larger.
  auto three = MakeConcatSplitInst("split", 1, {MakeFeature("in", {1, 10, 4, 4})}, {Out(), Out(), Out()}, {0, 0, 0});
  EXPECT_EXIT(
      three->InferShape(), ::testing::ExitedWithCode(1),
      "unsupported model: " + RegexEscape("Layer: split input dim 1x10x4x4 can not split H to 3 parts.") + "\n");
  auto two = MakeConcatSplitInst("split", 1, {MakeFeature("in", {1, 10, 4, 4})}, {Out(), Out()}, {0, 0});
  // 10 / 2 = 5 is written to split_size_ and into both outputs. The second output therefore starts
  // at h = 5, the size of the part before it.
  two->InferShape();
  EXPECT_EQ(two->split_size_, (std::vector<int32_t>{5, 5}));
  EXPECT_EQ(two->GetOutput(1)->GetRealDim(), (T4<uint32_t>(1, 5, 4, 4)));
  EXPECT_TRUE(two->CheckDimConsistency());
  EXPECT_EQ(two->GetSmallTensorOffset(two->GetOutput(1), 1), (T4<int32_t>(0, 5, 0, 0)));
  // A zero means an equal split just when the sizes are all zero. Beside a 4 it counts as a real,
  // empty part and is refused as an internal error.
  auto zero_part = MakeConcatSplitInst("split", 1, {MakeFeature("in", {1, 10, 4, 4})}, {Out(), Out()}, {4, 0});
  EXPECT_DEATH(zero_part->InferShape(),
               InternalError("each size of the specific dim of the output should be larger than zero"));

  auto concat = MakeConcatSplitInst("concat", 3, {MakeFeature("a", {1, 8, 8, 16}), MakeFeature("b", {1, 8, 8, 32})},
                                    {Out()}, {0});
  // The sizes along the joined axis add up, 16 + 32 = 48, and the other axes keep their value.
  concat->InferShape();
  EXPECT_EQ(concat->GetOutput()->GetRealDim(), (T4<uint32_t>(1, 8, 8, 48)));
  // The parts are joined along C but differ in H, 8 against 4. Axes other than the joined one have
  // to agree, and the message names the concat, both inputs and their dims.
  auto uneven = MakeConcatSplitInst("concat", 3, {MakeFeature("a", {1, 8, 8, 16}), MakeFeature("b", {1, 4, 8, 32})},
                                    {Out()}, {0});
  EXPECT_EXIT(uneven->InferShape(), ::testing::ExitedWithCode(1),
              "unsupported model: " +
                  RegexEscape("Concat layer \"concat\" has different input size, a is 1x8x8x16, but b is 1x4x8x32") +
                  "\n");
}

TEST(ConcatSplitShapesTest, PartOffsets) {
  struct Case {
    const char* name;
    bool aligned;
    int32_t want;
  };
  // Part 2 starts after widths 5 and 7. Packed, that is 5 + 7 = 12; with each part rounded up to a
  // multiple of 4 it is 8 + 8 = 16. The widths are not multiples of 4, so the two ways of counting
  // cannot give the same answer.
  const Case kCases[] = {{"aligned to the block of 4", true, 16}, {"packed", false, 12}};
  for (const Case& c : kCases) {
    Tensors ins;
    for (uint32_t w : {5u, 7u, 9u}) {
      auto t = MakeFeature("p", {1, 2, w, 4});
      t->attributes->layout = LAYOUT_NHCW_8W4C;
      ins.push_back(t);
    }
    auto concat = MakeConcatSplitInst("concat", 2, ins, {MakeFeature("out", {1, 2, 21, 4})}, {0});
    concat->aligned_parts = c.aligned;
    if (c.aligned) {
      // A block of width 4 for the test: the parts' layout is not what is being checked.
      for (auto& t : concat->inputs) t->attributes->layout = LAYOUT_NHWC_4W16C;
    }
    const T4<int32_t> offset = concat->GetSmallTensorOffset(concat->GetInput(2), 2);
    EXPECT_EQ(offset.w, c.want) << c.name;
    // The caller passes both the tensor and its index, and the two must name the same part. Input
    // 1 with index 2 dies, so no offset of another part is returned.
    EXPECT_DEATH(concat->GetSmallTensorOffset(concat->GetInput(1), 2), InternalError("Invalid small tensor pointer"));
  }
  auto fixed =
      MakeConcatSplitInst("split", 1, {MakeFeature("in", {1, 10, 4, 4})}, {MakeFeature("o", {1, 4, 4, 4})}, {4});
  // The first part would start at 0 by summing sizes. A set fixed_offset gives h = 3 instead.
  fixed->fixed_offset = 3;
  EXPECT_EQ(fixed->GetSmallTensorOffset(fixed->GetOutput(0), 0), (T4<int32_t>(0, 3, 0, 0)));
  // The mapper {2, 3} has no dim on H, while the split runs along axis 1. There is no dim to cut,
  // and that is reported as a user error with exit code 2.
  auto no_axis = MakeConcatSplitInst("split", 1, {Feature("in", {2, 3}, {4, 4})}, {Feature("o", {2, 3}, {4, 4})}, {4});
  EXPECT_EXIT(no_axis->CheckDimConsistency(), ::testing::ExitedWithCode(2),
              UserError("direction index should not larger than the size of the dimension"));
}

TEST(DimConsistencyTest, DefaultChecksFeatureMappers) {
  // Just the input varies between the cases, so the answer or the failure comes from its mapper
  // and rank.
  auto conv = [](std::shared_ptr<Tensor> feature) {
    return MakeInst<FakeInst>(CONV, "conv", Tensors{std::move(feature)}, Tensors{MakeFeature("o", {1, 4, 4, 8})});
  };
  // Three dims have to map to H, W and C in that order. {0, 2, 3} has the same rank but starts
  // with N and is refused below.
  EXPECT_TRUE(conv(Feature("in", {1, 2, 3}, {4, 4, 8}))->CheckDimConsistency());
  EXPECT_DEATH(conv(Feature("in", {0, 2, 3}, {4, 4, 8}))->CheckDimConsistency(),
               InternalError("Invalid dim vector mapper, the feature rank is 3, and dim vector mapper should be HWC"));
  // Both entries of 3 are legal in a mapper as such; it is the fifth dim that this CONV does not
  // take.
  EXPECT_DEATH(conv(Feature("in", {0, 1, 2, 3, 3}, {1, 4, 4, 2, 8}))->CheckDimConsistency(),
               InternalError("The rank of CONV input and output should be no more than 4."));
}

TEST(DimConsistencyTest, Overrides) {
  // The permutation stays fixed and each dim has size 2, so the answer depends on the mapper
  // alone. C may cover two neighbouring dims, as in {0, 1, 2, 3, 3}, but {0, 3, 1, 3} has H
  // between the two C dims and is inconsistent.
  auto transpose = [](Mapper mapper) {
    Dims dims(mapper.size(), 2);
    auto t = MakeInst<TransposeInst>("t", Feature("in", mapper, dims), Out());
    t->perm_ = {0, 3, 1, 2};
    return t;
  };
  EXPECT_TRUE(transpose({0, 1, 2, 3, 3})->CheckDimConsistency());
  EXPECT_FALSE(transpose({0, 3, 1, 3})->CheckDimConsistency());

  // The input's H is made of two dims, 2 and 3, and both shrink to 1 in the output. The mean is
  // not consistent under that grouping.
  auto mean = MakeInst<MeanInst>("mean", 1, Feature("in", {0, 1, 1, 3}, {1, 2, 3, 4}),
                                 Feature("o", {0, 1, 1, 3}, {1, 1, 1, 4}));
  EXPECT_FALSE(mean->CheckDimConsistency());

  struct FitCase {
    const char* name;
    uint32_t n;
    bool consistent;
    Mapper preferred;
  };
  // The preferred mapper depends on the size of the first dim: 65536 gets the mapper with two dims
  // on C, and 70000 gets one with two dims on H. The answer lists one mapper for the input and one
  // for the output, equal here.
  const FitCase kFits[] = {{"65536", 65536, false, {0, 1, 2, 3, 3}}, {"70000", 70000, false, {0, 1, 1, 2, 3}}};
  for (const FitCase& c : kFits) {
    auto fit = MakeStepwiseFitInst("fit", {Feature("in", {0, 1, 2, 3, 3}, {c.n, 1, 1, 1, 1})},
                                   {Feature("o", {0, 1, 2, 3, 3}, {c.n, 1, 1, 1, 1})});
    EXPECT_EQ(fit->CheckDimConsistency(), c.consistent) << c.name;
    EXPECT_EQ(fit->GetPreferredDimVectorMappers(), (std::vector<Mapper>{c.preferred, c.preferred})) << c.name;
  }

  // Two dims share H. Input a has 4 and 6 there and b has 4 and 1, so b repeats along just a part
  // of H. Folded into one axis they are 24 and 4, which are neither equal nor 1, so the add is not
  // consistent.
  const Mapper hh{1, 1, 2, 3};
  auto add =
      MakeElementwiseInst("add", ElementwiseInst::ADD, {Feature("a", hh, {4, 6, 8, 3}), Feature("b", hh, {4, 1, 8, 3})},
                          Feature("o", hh, {4, 6, 8, 3}));
  EXPECT_FALSE(add->CheckDimConsistency());

  const T4<int32_t> all(-1, -1, -1, -1);
  auto slice = MakeSliceFillInst("slice", {Feature("in", {0, 1, 2, 3, 3}, {2, 2, 2, 2, 2})},
                                 {Feature("o", {0, 1, 2, 3, 3}, {1, 2, 1, 2, 1})}, all, all, all, all, all, all);
  slice->slice_dims_ = {4, 0, 2};
  EXPECT_EXIT(slice->CheckDimConsistency(), ::testing::ExitedWithCode(2),
              UserError("Do not support slice directions more than 3 in one layer!"));
  // A repeated dim is a broken internal rule, so it dies with an internal error, unlike the
  // refusal above, which exits with code 2 as a user error.
  slice->slice_dims_ = {2, 2};
  EXPECT_DEATH(slice->CheckDimConsistency(), "internal error: slice dims of slice should not repeat");
}

TEST(DimConsistencyTest, Tiles) {
  struct Case {
    const char* name;
    Mapper out_mapper;
    Dims out_dims;
    bool consistent;
  };
  const Mapper nhwc{0, 1, 2, 3};
  // The W of 4 becomes 12 in the first case. The last two cases have the same output dims and
  // differ in the mapper alone, which shows that equal dims are not enough: input and output must
  // also map them alike.
  const Case kCases[] = {
      {"three copies along W", nhwc, {1, 4, 12, 8}, true},
      // One copy repeats nothing: it is consistent, and its lowering bypasses it.
      {"one copy", nhwc, {1, 4, 4, 8}, true},
      {"one copy under another mapper", {1, 1, 2, 3}, {1, 4, 4, 8}, false},
  };
  for (const Case& c : kCases) {
    auto tile = MakeInst<TileInst>("tile", Tensors{Feature("in", nhwc, {1, 4, 4, 8})},
                                   Tensors{Feature("o", c.out_mapper, c.out_dims)});
    EXPECT_EQ(tile->CheckDimConsistency(), c.consistent) << c.name;
  }
}

TEST(DimConsistencyTest, GemmPreferredMappers) {
  auto gemm = [](Dims a, Dims b) {
    auto ta = Tensor::CreateDefaultFeature("a");
    ta->SetDefaultDimVectorMapper(static_cast<uint32_t>(a.size()), false);
    ta->SetRealDimVector(a);
    auto tb = Tensor::CreateDefaultFeature("b");
    tb->SetDefaultDimVectorMapper(static_cast<uint32_t>(b.size()), false);
    tb->SetRealDimVector(b);
    // The product of the last two axes: a's W by b's C.
    auto out = Tensor::CreateDefaultFeature("out");
    // The output is given two dims whatever the rank of the operands: for {4, 8} and {6, 8, 5} it
    // is {4, 5}. The preferred mapper expected for it has three entries, so that answer follows
    // the operands and not the rank set here.
    out->SetDefaultDimVectorMapper(2, false);
    out->SetRealDimVector({a[a.size() - 2], b.back()});
    return MakeInst<GemmInst>("gemm", Tensors{ta, tb}, Tensors{out}, 1, 0, false, false);
  };
  // Input a has no batch dim and gets {1, 3}. Input b puts its batch of 6 on N, and the output
  // takes the same three axes as b.
  EXPECT_EQ(gemm({4, 8}, {6, 8, 5})->GetPreferredDimVectorMappers(),
            (std::vector<Mapper>{{1, 3}, {0, 2, 3}, {0, 2, 3}}));
  // Here a has four dims and b three, and the query refuses the broadcast. In the next check both
  // have three, but the batches 2 and 3 differ, which is a different error.
  EXPECT_DEATH(gemm({2, 1, 4, 8}, {3, 8, 5})->GetPreferredDimVectorMappers(),
               InternalError("Unsupported broadcast for bmm"));
  EXPECT_DEATH(gemm({2, 4, 8}, {3, 8, 5})->GetPreferredDimVectorMappers(), InternalError("Invalid bmm shape"));
}

TEST(SramSharingTest, PairsByCategory) {
  const FakeMarchConfig q7(kMarchQ7, 16, 1);
  const FakeMarchConfig v31(kMarchV31, 16, 1);
  auto three =
      MakeInst<FakeInst>(ELEMENTWISE, "e", Tensors{MakeFeature("a", {1, 2, 2, 2}), MakeFeature("b", {1, 2, 2, 2})},
                         Tensors{MakeFeature("o", {1, 2, 2, 2})});
  // Pairs hold tensor indices with the inputs counted first, so 0 and 1 are a and b and 2 is the
  // output. Three tensors give the three pairs listed.
  EXPECT_EQ(three->GetSramSharingPairs(NON_SHARING_SLICES, &v31), (TensorIndexPairs{{0, 1}, {0, 2}, {1, 2}}));
  EXPECT_TRUE(three->GetSramSharingPairs(IN_PLACE, &v31).empty());
  EXPECT_TRUE(three->GetSramSharingPairs(SHARING_SLICES, &v31).empty());
  // The cast makes a value outside the named categories. The query has to die on it, since an
  // empty list would look like a valid answer.
  EXPECT_DEATH(three->GetSramSharingPairs(static_cast<sram_sharing_category_t>(3), &v31),
               "invalid sram_sharing_category_t");

  struct MoveCase {
    const char* name;
    const FakeMarchConfig* march;
    bool sharing;
  };
  // A first-generation move is a FetchROI, which writes in place or into other slices.
  const MoveCase kMoves[] = {{"V31", &v31, false}, {"Q7", &q7, false}};
  // Index 0 is the move's input and 1 its output. On both marches the pair is offered in place and
  // in separate slices, and shared slices give no pair.
  for (const MoveCase& c : kMoves) {
    auto move = MakeMoveTensorInst("move", MakeFeature("a", {1, 2, 2, 2}), MakeFeature("o", {1, 2, 2, 2}));
    EXPECT_EQ(move->GetSramSharingPairs(IN_PLACE, c.march), (TensorIndexPairs{{0, 1}})) << c.name;
    EXPECT_EQ(move->GetSramSharingPairs(NON_SHARING_SLICES, c.march), (TensorIndexPairs{{0, 1}})) << c.name;
    EXPECT_EQ(move->GetSramSharingPairs(SHARING_SLICES, c.march).size(), c.sharing ? 1u : 0u) << c.name;
  }
  // The call names IN_PLACE as the one listed category. This Inst has no handling of its own for
  // that, and the message tells such an Inst to override the call.
  EXPECT_DEATH(three->SetPairSharing(IN_PLACE, &v31, nullptr, {0, 1}, {IN_PLACE}),
               InternalError("this tensor must be in-place, so we should override"));
}

TEST(SramSharingTest, PeRange) {
  auto reorder = MakeReorderInst("reorder", MakeFeature("a", {1, 2, 2, 2}), MakeFeature("o", {1, 2, 2, 2}));
  EXPECT_FALSE(reorder->GetPeRange());
  // The layout is searched by its table row, so the test does not depend on which layout has a
  // pe_count of 2. The first match is enough. If there were none, the input would keep its layout
  // and the last check would fail.
  for (uint32_t layout = 0; layout < 531; ++layout) {
    if (LayoutTableRows()[layout].pe_count == 2) {
      reorder->GetInput(0)->attributes->layout = layout;
      break;
    }
  }
  EXPECT_TRUE(reorder->GetPeRange());
}

TEST(WindowRecordsTest, TextsCandidatesAndSequences) {
  // The arguments run top, left, bottom, right, and sides of zero are left out of the text.
  EXPECT_EQ(PaddingToString(0, 0, 0, 0), "no padding");
  EXPECT_EQ(PaddingToString(0, 2, 0, 1), "left=2, right=1");
  WindowParams w{5, 5, 3, 3, 3, 3, 2, 2, 1, 1, 0, 0};
  EXPECT_EQ(WindowParamsToString(w), "input=5x5, output=3x3, kernel=3x3, stride=2x2, padding=top=1, left=1");
  // Each direction has four choices and they combine freely, 4 x 4 = 16.
  const std::vector<WindowParams> candidates = EnumerateWindowCandidates(w);
  ASSERT_EQ(candidates.size(), 16u);
  // Each row is input, output and top padding. From {5, 3, 1} the padded row either moves into the
  // input, giving {6, 3, 0}, or one more output row makes the input grow by the stride of 2,
  // giving {7, 4, 1}. Doing both gives {8, 4, 0}.
  const int32_t kWant[4][3] = {{5, 3, 1}, {6, 3, 0}, {7, 4, 1}, {8, 4, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(candidates[i].input_h, kWant[i][0]) << i;
    EXPECT_EQ(candidates[i].output_h, kWant[i][1]) << i;
    EXPECT_EQ(candidates[i].pad_top, kWant[i][2]) << i;
    EXPECT_EQ(candidates[4 * i].input_w, kWant[i][0]) << i;  // the width changes slowest
  }
  WindowParams unit{4, 4, 4, 4, 1, 1, 1, 1, 0, 0, 0, 0};
  const std::vector<WindowParams> five = EnumerateWindowCandidates(unit);
  ASSERT_EQ(five.size(), 25u);
  // A 1x1 window with stride 1 also has forms with kernel 2 and stride 2, which makes five choices
  // in each direction. There the input and its padding cover two cells for each output cell: 4
  // needs 8, and 5 needs 10, taken as 9 + 1 or as 10 + 0.
  const int32_t kUnit[5][5] = {{4, 4, 1, 1, 0}, {5, 5, 1, 1, 0}, {8, 4, 2, 2, 0}, {9, 5, 2, 2, 1}, {10, 5, 2, 2, 0}};
  for (int i = 0; i < 5; ++i) {
    const WindowParams& c = five[i];
    EXPECT_EQ((std::vector<int32_t>{c.input_h, c.output_h, c.kernel_h, c.stride_h, c.pad_top}),
              (std::vector<int32_t>(kUnit[i], kUnit[i] + 5)))
        << i;
  }
  // Two stages give the full product of choices, with the first stage changing fastest.
  EXPECT_EQ(EnumerateStageSequences(2, {1, 2}), (std::vector<std::vector<int32_t>>{{1, 1}, {2, 1}, {1, 2}, {2, 2}}));
  // Three stages could give 8 sequences, but just the 4 that never rise from one stage to the next
  // come back. {1, 2}, which does rise, is still allowed for two stages.
  EXPECT_EQ(EnumerateStageSequences(3, {1, 2}),
            (std::vector<std::vector<int32_t>>{{1, 1, 1}, {2, 1, 1}, {2, 2, 1}, {2, 2, 2}}));
  // No stages give one empty sequence and not an empty list, so a caller that loops over the
  // answer still runs once.
  EXPECT_EQ(EnumerateStageSequences(0, {1, 2}), (std::vector<std::vector<int32_t>>{{}}));

  auto pool = [](int32_t pad) {
    return MakeInst<PoolingInst>("p", MakeFeature("in", {1, 4, 4, 4}), Out(), HwPair<uint32_t>{3, 3},
                                 HwPair<int32_t>{pad, 0}, HwPair<uint32_t>{1, 1}, 0);
  };
  // Each call builds a new Inst, so equal hashes must come from the window's values and not from
  // addresses. The sign of the padding has to count as well: 1 and -1 hash apart.
  EXPECT_EQ(pool(1)->HashWindow(), pool(1)->HashWindow());
  EXPECT_NE(pool(1)->HashWindow(), pool(-1)->HashWindow());
}

// Past the short-list search the walk switches to a set: the order must stay first-seen, with
// every repeat (across and within Insts) dropped on both sides of the switch.
TEST(PassUtilitiesTest, CollectUniqueTensorsKeepsFirstSeenOrder) {
  std::vector<std::shared_ptr<Tensor>> chain;
  for (int i = 0; i < 41; ++i) chain.push_back(Out("t" + std::to_string(i)));
  std::vector<std::shared_ptr<Inst>> insts;
  for (int i = 0; i + 1 < 41; ++i) {
    insts.push_back(std::make_shared<MoveTensorInst>("m" + std::to_string(i), chain[i], chain[i + 1]));
    // These extra moves bring only tensors that were seen before. For i = 3, "back" reads t4, just
    // written by m3, and writes t1, so the expected list does not change.
    if (i % 7 == 3) insts.push_back(std::make_shared<MoveTensorInst>("back", chain[i + 1], chain[i / 2]));
  }
  std::vector<Tensor*> want;
  for (const auto& t : chain) want.push_back(t.get());
  EXPECT_EQ(CollectUniqueTensors(insts.begin(), insts.end()), want);
  // The first three Insts are m0, m1 and m2, which touch t0 to t3: four tensors, as each move
  // shares one with the next.
  EXPECT_EQ(CollectUniqueTensors(insts.begin(), insts.begin() + 3),
            std::vector<Tensor*>(want.begin(), want.begin() + 4));
  EXPECT_TRUE(CollectUniqueTensors(insts.begin(), insts.begin()).empty());
}

TEST(PassUtilitiesTest, OperandsShiftsAndSets) {
  struct Case {
    int32_t mode;
    int32_t operands;
  };
  const Case kCases[] = {{4, 3}, {27, 3}, {28, 1}, {42, 1}, {0, 2}, {38, 2}};
  auto add = MakeElementwiseInst("e", ElementwiseInst::ADD,
                                 {MakeFeature("a", {1, 2, 2, 2}), MakeFeature("b", {1, 2, 2, 2})}, Out());
  // The Inst keeps its two inputs throughout while the answer moves between 1, 2 and 3, so the
  // count comes from the mode and not from the input list.
  for (const Case& c : kCases) {
    add->mode = c.mode;
    EXPECT_EQ(add->GetOperandNumber(), c.operands) << c.mode;
  }
  add->mode = 29;
  EXPECT_DEATH(add->GetOperandNumber(), "unreachable");
  add->mode = 9;
  // The size is {2, 4, 5, 6}. With 5 and 6 rounded up to 8, the product 4 x 8 x 8 = 256 appears as
  // the c of config[2] and the n of config[5]. The coordinates {0, 1, 2, 3} do not carry over: the
  // three entries checked start at zero.
  const std::array<Roi, 7> config = add->MakeModeConfig(Roi({0, 1, 2, 3}, {2, 4, 5, 6}));
  EXPECT_EQ(config[2], Roi({0, 0, 0, 0}, {2, 1, 16, 256}));  // k = 4 x 8 x 8
  EXPECT_EQ(config[4], Roi({0, 0, 0, 0}, {1, 144, 8, 4}));
  EXPECT_EQ(config[5], Roi({0, 0, 0, 0}, {256, 1, 1, 1}));

  // With nothing to compare, the answer is the lowest int8 value.
  EXPECT_EQ(MaxShiftDifference({}, {}), -128);
  // The difference is signed, first minus second: -128 - 127 = -255 and 3 - 1 = 2, so 2 wins.
  // Absolute differences would give 255.
  EXPECT_EQ(MaxShiftDifference({-128, 3}, {127, 1}), 2);
  auto a = MakeFeature("a", {1, 1, 1, 1});
  auto b = MakeFeature("b", {1, 1, 1, 1});
  EquivalentTensorSets sets{{a.get()}, {b.get()}};
  EXPECT_EQ(FindEquivalentSet(sets, b.get()), sets.begin() + 1);
  // A tensor may belong to one set at most. Once b is in both, the lookup has no single answer and
  // dies instead of returning the first match.
  sets[0].insert(b.get());
  EXPECT_DEATH(FindEquivalentSet(sets, b.get()), InternalError("in 2 equivalent sets?"));
}

TEST(ModelRootsTest, ViewsCountAsTheirRoot) {
  auto out = MakeFeature("out", {1, 2, 2, 2});
  out->SetAsModelOutput();
  out->SetOutputIndex(0);
  auto view = out->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 2, 2}));
  std::vector<std::shared_ptr<Inst>> insts{
      MakeInst<QuantiInputInst>("a", Tensors{MakeFeature("in", {1, 2, 2, 2})}, Tensors{out}),
      MakeInst<QuantiInputInst>("b", Tensors{view}, Tensors{MakeFeature("x", {1, 1, 2, 2})})};
  // Inst a writes out and Inst b reads a view of its upper half. The view is traced to its root,
  // so the list holds out once and no entry for the view.
  EXPECT_EQ(CollectModelOutputRoots(insts), (std::vector<Tensor*>{out.get()}));
  // No tensor in these Insts is marked as a model input, and an empty list is refused here.
  EXPECT_DEATH(CollectModelInputRoots(insts), InternalError("there should be at least one model input, but 0"));
}

TEST(LutAttrEqualityTest, EveryFieldCounts) {
  auto z9 = lut::LutAttrForZ9::Create();
  auto other = lut::LutAttrForZ9::Create();
  EXPECT_TRUE(*z9 == *other);
  other->symmetry_b = 1;
  EXPECT_FALSE(*z9 == *other);
  // The first difference is taken back, so that the dense table alone makes the next comparison
  // fail.
  other->symmetry_b = 0;
  other->dense_table = {1};
  EXPECT_FALSE(*z9 == *other);

  auto int16 = lut::LutAttrV31ForInt16::Create();
  auto int16_other = lut::LutAttrV31ForInt16::Create();
  // The change is in the entry at index 5, so comparing just the first ranges would miss it.
  int16_other->table_zone_ranges[5].max = 1;
  EXPECT_FALSE(*int16 == *int16_other);

  auto conv = lut::LutAttrV31ConvLut::Create();
  auto conv_other = lut::LutAttrV31ConvLut::Create();
  EXPECT_TRUE(*conv == *conv_other);
  conv_other->right_ploy_shift = 3;
  EXPECT_FALSE(*conv == *conv_other);
}

}  // namespace
}  // namespace qxdk
