// Splitting transposes into chains of fake-swap views: the chains, their names and modes, the
// marches that keep transposes, the first generation's rows-to-columns form of an exchange of H
// and W, and what the chains compute.
#include <gtest/gtest.h>

#include <algorithm>

#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "pass/views/tests/view_evaluator.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

// Checks how a pass replaces transposes by chains of simpler instructions, on marches that take
// different forms of the rewrite and on one that keeps transposes. MakeGraph builds a producer, a
// transpose and a reader around known tensors; a test runs the pass on the list and follows the
// same tensors through the result. Some tests pin names, modes and order, others compute the moved
// values before and after and compare them. A chain has to start at the transpose's input and end
// in its original output tensor, because the reader is not rebuilt.
const T4<uint32_t> kDims{2, 3, 4, 5};

// Axis i of the result has the size of input axis perm[i]. For the reversal {3, 2, 1, 0}, kDims
// (2, 3, 4, 5) becomes (5, 4, 3, 2).
T4<uint32_t> Permuted(const T4<uint32_t>& dims, const std::vector<uint32_t>& perm) {
  return {dims.dim(perm[0]), dims.dim(perm[1]), dims.dim(perm[2]), dims.dim(perm[3])};
}

// Holds on to the tensors and instructions by shared pointer. The transpose therefore stays alive
// after the pass has taken it off the list, and tests can still compare it with the original_inst
// of its replacements.
struct Graph {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<Inst> producer;
  std::shared_ptr<TransposeInst> transpose;
  std::shared_ptr<Inst> reader;
};

// The suffix is appended to each instruction and tensor name, which keeps two graphs apart in one
// list, where the expected names are built from the tensor names. The caller chooses which of the
// instructions go into the fixture, and in what order.
Graph MakeGraph(const std::vector<uint32_t>& perm, const std::string& suffix = "") {
  Graph g;
  g.in = MakeFeature("x" + suffix, kDims);
  g.out = MakeFeature("y" + suffix, Permuted(kDims, perm));
  g.producer = MakeTestInst(CONV, "producer" + suffix, {MakeFeature("p" + suffix, kDims)}, {g.in});
  g.transpose = MakeTransposeInst("transpose" + suffix, g.in, g.out);
  g.transpose->SetPerm(perm);
  g.reader = MakeTestInst(CONV, "reader" + suffix, {g.out}, {MakeFeature("z" + suffix, Permuted(kDims, perm))});
  return g;
}

// Lists the change_kind of the views in list order and skips other instructions, so producers and
// readers leave no entry. The type test also makes the static_cast valid.
std::vector<int32_t> Modes(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<int32_t> modes;
  for (const auto& inst : insts) {
    if (inst->GetType() == CHANGE_VIEW) modes.push_back(static_cast<const ChangeViewInst&>(*inst).change_kind);
  }
  return modes;
}

// A permutation is built from exchanges of two axes, one view each. Modes 1, 2, 3 and 6 exchange H
// with C, H with W, W with C, and N with C. For {0, 2, 3, 1}, mode 2 turns (2, 3, 4, 5) into (2,
// 4, 3, 5) and mode 3 turns that into (2, 4, 5, 3), the permuted shape. Order matters: the same
// two swaps the other way round give (2, 5, 3, 4), which belongs to the other three-cycle.
TEST(PassSplitTransposeInstTest, ChainsOfSwaps) {
  struct Case {
    const char* name;
    std::vector<uint32_t> perm;
    std::vector<std::string> insts;
    std::vector<int32_t> modes;
  };
  const Case kCases[] = {
      {"one swap of W and C", {0, 1, 3, 2}, {"producer", "FAKE_SWAP_NHCW_FOR_x", "reader"}, {3}},
      {"reversal: N with C, then H with W",
       {3, 2, 1, 0},
       {"producer", "FAKE_SWAP_CHWN_FOR_x", "FAKE_SWAP_NWHC_FOR_ChangeView_x", "reader"},
       {6, 2}},
      {"three-cycle",
       {0, 2, 3, 1},
       {"producer", "FAKE_SWAP_NWHC_FOR_x", "FAKE_SWAP_NHCW_FOR_ChangeView_x", "reader"},
       {2, 3}},
      {"other three-cycle",
       {0, 3, 1, 2},
       {"producer", "FAKE_SWAP_NCWH_FOR_x", "FAKE_SWAP_NHCW_FOR_ChangeView_x", "reader"},
       {1, 3}},
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      // The first generation's exchange of H and W is no view (below).
      const bool first_generation = march == kMarchQ7 || march == kMarchQ7A;
      // Skips the chains that contain mode 2, which are the reversal and the first three-cycle.
      // The single swap and the other three-cycle are still checked on these marches.
      if (first_generation && std::count(c.modes.begin(), c.modes.end(), 2) != 0) continue;
      Graph g = MakeGraph(c.perm);
      PassFixture f(march, {g.producer, g.transpose, g.reader});
      pass::PassSplitTransposeInst().Run(*f.pm);
      const auto& insts = f.pm->insts_;
      EXPECT_EQ(InstNames(insts), c.insts) << c.name;
      EXPECT_EQ(Modes(insts), c.modes) << c.name;
      // One change per transpose, whether it became one view or two.
      EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
      // Stops here on a wrong length, since the indices below assume at least one instruction
      // between producer and reader.
      ASSERT_EQ(insts.size(), c.insts.size()) << c.name;
      EXPECT_EQ(insts[1]->inputs.at(0), g.in) << c.name << ": the first view reads the transpose's input";
      EXPECT_EQ(insts[insts.size() - 2]->outputs.at(0), g.out) << c.name << ": the last view writes its output";
      EXPECT_EQ(g.reader->inputs[0], g.out) << c.name;
      for (size_t i = 1; i + 1 < insts.size(); ++i) {
        EXPECT_EQ(insts[i]->original_inst, g.transpose) << c.name;
        EXPECT_FALSE(insts[i]->GetViewMode()) << c.name;
      }
    }
  }
}

// When the transpose itself stems from another instruction, its replacements point to that earlier
// origin and not to the transpose, so the chain of origins does not grow with each rewrite.
TEST(PassSplitTransposeInstTest, OriginOfTheTransposeIsKept) {
  Graph g = MakeGraph({0, 2, 1, 3});
  auto origin = MakeTestInst(CONV, "origin", {}, {});
  g.transpose->SetOriginalInst(origin.get());
  PassFixture f(kMarchQ7, {g.producer, g.transpose, g.reader});
  pass::PassSplitTransposeInst().Run(*f.pm);
  EXPECT_EQ(f.pm->insts_.at(1)->original_inst, origin);
}

// Uses the reversal, which takes two views on V3E and V3S, to show that it is the march and not
// the permutation that leaves the transpose in place.
TEST(PassSplitTransposeInstTest, V31KeepsItsTransposes) {
  Graph g = MakeGraph({3, 2, 1, 0});
  const std::vector<std::shared_ptr<Inst>> insts{g.producer, g.transpose, g.reader};
  PassFixture f(kMarchV31, insts);
  pass::PassSplitTransposeInst().Run(*f.pm);
  EXPECT_EQ(f.pm->insts_, insts);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(g.transpose->outputs[0], g.out);
}

// Each chain is inserted where its transpose stood. The reader of the first graph must stay
// between the two chains, after the view that writes its input and before the second graph's view.
TEST(PassSplitTransposeInstTest, EachTransposeCountsAndOthersKeepTheirPlace) {
  Graph a = MakeGraph({0, 2, 3, 1}, "a");
  Graph b = MakeGraph({2, 1, 0, 3}, "b");
  PassFixture f(kMarchV3S, {a.producer, b.producer, a.transpose, a.reader, b.transpose, b.reader});
  pass::PassSplitTransposeInst().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producera", "producerb", "FAKE_SWAP_NWHC_FOR_xa",
                                                               "FAKE_SWAP_NHCW_FOR_ChangeView_xa", "readera",
                                                               "FAKE_SWAP_WHNC_FOR_xb", "readerb"}));
  // Two transposes were replaced, though three views were inserted.
  EXPECT_EQ(f.pm->num_changes_, 2u);
}

// On the first generation each row of the input is cut out, read again in NHWC order as a column
// and the columns are joined along W: output (n, a, b, c) is input (n, b, a, c).
TEST(PassSplitTransposeInstTest, FirstGenerationJoinsTheRowsAsColumns) {
  // H is 3, which 2 x 2 blocks do not divide, so this input is exchanged row by row. Each row (2,
  // 1, 4, 5) is read again as a column (2, 4, 1, 5), and three of them joined along axis 2 give
  // (2, 4, 3, 5). The second shape can reuse the first one's data unchanged: with an axis of size
  // 1 on either side of W, the elements follow each other in the same order.
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    Graph g = MakeGraph({0, 2, 1, 3});
    PassFixture f(march, {g.producer, g.transpose, g.reader});
    pass::PassSplitTransposeInst().Run(*f.pm);
    const auto& insts = f.pm->insts_;
    EXPECT_EQ(InstNames(insts),
              (std::vector<std::string>{"producer", "Row0_of_transpose", "Column0_of_transpose", "Row1_of_transpose",
                                        "Column1_of_transpose", "Row2_of_transpose", "Column2_of_transpose",
                                        "Columns_of_transpose", "reader"}));
    EXPECT_EQ(f.pm->num_changes_, 1u);
    // Producer, three pairs of row and column, the join and the reader. Row h stands at 1 + 2h,
    // its column at 2 + 2h and the join at 7.
    ASSERT_EQ(insts.size(), 9u);
    for (uint32_t h = 0; h < 3; ++h) {
      const auto& row = dynamic_cast<const SliceFillInst&>(*insts[1 + 2 * h]);
      EXPECT_EQ(row.inputs, (std::vector<std::shared_ptr<Tensor>>{g.in}));
      EXPECT_EQ(row.begin_, (T4<int32_t>{0, static_cast<int32_t>(h), 0, 0}));
      // The end is exclusive: row 1 covers H from 1 to 2 and the full range of the other axes.
      EXPECT_EQ(row.end_, (T4<int32_t>{2, static_cast<int32_t>(h) + 1, 4, 5}));
      EXPECT_EQ(row.output_begin_, (T4<int32_t>{0, 0, 0, 0}));
      EXPECT_EQ(row.outputs.at(0)->GetRealDim(), (T4<uint32_t>{2, 1, 4, 5}));
      const auto& column = dynamic_cast<const ReshapeInst&>(*insts[2 + 2 * h]);
      EXPECT_EQ(column.inputs, row.outputs);
      EXPECT_EQ(column.reshape_mode_, 9) << "an NHWC reinterpretation";
      EXPECT_TRUE(column.GetViewMode()) << "a view of DDR memory";
      EXPECT_EQ(column.outputs.at(0)->GetRealDim(), (T4<uint32_t>{2, 4, 1, 5}));
      // The columns must enter the join in row order, or the output would have its W positions
      // shuffled while its shape stayed right.
      EXPECT_EQ(insts[7]->inputs.at(h), column.outputs.at(0));
    }
    const auto& join = dynamic_cast<const ConcatSplitInst&>(*insts[7]);
    EXPECT_EQ(join.direction, 2);
    EXPECT_EQ(join.outputs, (std::vector<std::shared_ptr<Tensor>>{g.out}));
    EXPECT_EQ(g.reader->inputs[0], g.out);
    for (size_t i = 1; i < 8; ++i) EXPECT_EQ(insts[i]->original_inst, g.transpose) << insts[i]->name;
  }
}

// On the first generation an exchange of H and W of int8 pixels folds 2 x 2 blocks of pixels into
// the channels (twice at -O3, once below) while both sides stay whole with at least two blocks and
// a folded pixel holds at most 256 channels, exchanges the map of blocks column by column (each
// column of blocks cut, read again as a row and the rows joined along H), permutes each block's
// channels by a 1 x 1 convolution and unfolds the blocks; at -O3 channels of no multiple of 4 are
// widened to one by zeros before and narrowed after, by two more such convolutions. A map not
// folded is exchanged row by row, its columns joined along W. The output holds the transposed
// input.
TEST(PassSplitTransposeInstTest, FirstGenerationExchangesBlocksOfPixels) {
  // Dimensions are those of the input. The fold counts are the expected number of 2 x 2 folds at
  // each level, 0 meaning the row-by-row form. widened matters just where at least one fold is
  // expected, since an unfolded map gets no convolution.
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    uint32_t folds_at_o3, folds_at_o0;
    bool widened = false;
  };
  const Case kCases[] = {
      {"8 x 8 x 4", {1, 8, 8, 4}, 2, 1},
      {"12 x 8 x 16, two images", {2, 12, 8, 16}, 2, 1},
      {"4 x 12 x 4: sides of 2 blocks of 2", {1, 4, 12, 4}, 1, 1},
      {"6 x 8 x 4: 6 rows, no blocks of 4", {1, 6, 8, 4}, 1, 1},
      {"8 x 8 x 20: 320 channels in blocks of 4", {1, 8, 8, 20}, 1, 1},
      {"8 x 8 x 64: 256 channels in blocks of 2", {1, 8, 8, 64}, 1, 1},
      {"8 x 8 x 72: 288 channels in blocks of 2", {1, 8, 8, 72}, 0, 0},
      {"8 x 8 x 6: widened to 8 channels at -O3", {1, 8, 8, 6}, 2, 0, true},
      {"8 x 4 x 17: widened to 20 at -O3, once", {1, 8, 4, 17}, 1, 0, true},
      {"8 x 8 x 65: widened to 68, 272 channels in blocks of 2", {1, 8, 8, 65}, 0, 0},
      {"2 x 8 x 4: one block of rows", {1, 2, 8, 4}, 0, 0},
  };
  for (const Case& c : kCases) {
    for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
      // Level 3 allows a second fold and the widening. For 8 x 8 x 4 it folds to 4 x 4 x 16 and
      // then 2 x 2 x 64, while level 0 stops after the first fold. With 6 channels, level 3 widens
      // to 8 and reaches 2 x 2 x 128, while level 0 does not fold at all.
      for (const uint8_t level : {uint8_t{0}, uint8_t{3}}) {
        const std::string name =
            std::string(c.name) + (march == kMarchQ7 ? ", velna" : ", velna2") + " at -O" + std::to_string(level);
        auto in = MakeFeature("x", c.dims);
        in->SetShift(3);
        auto out = MakeFeature("y", {c.dims.n, c.dims.w, c.dims.h, c.dims.c});
        auto transpose = MakeTransposeInst("transpose", in, out);
        transpose->SetPerm({0, 2, 1, 3});
        TensorValues inputs;
        inputs[in.get()] = DistinctValues(*in, 0);
        // Reference values from the transpose alone, computed before the pass replaces it.
        const TensorValues before = EvaluateDataMoves({transpose}, inputs);
        PassFixture f(march, {transpose});
        // Must be set before Run, since the number of folds depends on it.
        f.options.opt_level = level;
        pass::PassSplitTransposeInst().Run(*f.pm);
        const auto& insts = f.pm->insts_;
        size_t folds = 0, unfolds = 0, convs = 0, cuts = 0;
        std::vector<int32_t> joins;
        for (const auto& inst : insts) {
          EXPECT_EQ(inst->original_inst, transpose) << name << ": " << inst->name;
          if (const auto* reshape = dynamic_cast<const ReshapeInst*>(inst.get())) {
            // Mode 0 is counted as a fold and mode 2 as an unfold. The mode 9 reinterpretations,
            // which turn rows into columns or the reverse, are left out of both counts.
            folds += reshape->reshape_mode_ == 0;
            unfolds += reshape->reshape_mode_ == 2;
          }
          convs += inst->GetType() == CONV;
          cuts += inst->GetType() == SLICE_FILL;
          if (const auto* join = dynamic_cast<const ConcatSplitInst*>(inst.get())) joins.push_back(join->direction);
        }
        const uint32_t want = level >= 3 ? c.folds_at_o3 : c.folds_at_o0;
        EXPECT_EQ(folds, want) << name;
        // Each fold has to be undone, or the output would keep extra channels and a smaller map.
        EXPECT_EQ(unfolds, want) << name;
        // One convolution permutes the channels inside the blocks, even after two folds. Widening
        // adds one before and one after, hence 3.
        EXPECT_EQ(convs, want == 0 ? 0u : c.widened ? 3u : 1u) << name;
        if (want == 0) {
          EXPECT_EQ(cuts, c.dims.h) << name << ": one cut per row";
          EXPECT_EQ(joins, (std::vector<int32_t>{2})) << name << ": the columns joined along W";
        } else {
          // Each fold halves W, so the shift gives the number of block columns: W = 8 leaves 4
          // after one fold and 2 after two.
          EXPECT_EQ(cuts, c.dims.w >> want) << name << ": one cut per column of blocks";
          EXPECT_EQ(joins, (std::vector<int32_t>{1})) << name << ": the rows of blocks joined along H";
        }
        EXPECT_EQ(insts.back()->outputs.at(0), out) << name;
        const TensorValues after = EvaluateDataMoves(insts, inputs);
        // Guards the lookup below, which would throw if the chain never wrote the original output
        // tensor.
        ASSERT_TRUE(after.count(out.get())) << name;
        EXPECT_EQ(after.at(out.get()), before.at(out.get())) << name;
      }
    }
  }
}

// An identity permutation has no swap to write the output: a whole-tensor move does.
TEST(PassSplitTransposeInstTest, IdentityBecomesAMove) {
  // Input and output have the same shape but are separate tensors, and the reader uses the output.
  // Dropping the transpose without a replacement would leave the reader with a tensor that nothing
  // writes.
  Graph g = MakeGraph({0, 1, 2, 3});
  PassFixture f(kMarchQ7, {g.producer, g.transpose, g.reader});
  pass::PassSplitTransposeInst().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "Inserted_Move_x", "reader"}));
  EXPECT_TRUE(std::none_of(f.pm->insts_.begin(), f.pm->insts_.end(),
                           [](const auto& inst) { return inst->GetType() == TRANSPOSE; }));
  const auto& move = dynamic_cast<const SliceFillInst&>(*f.pm->insts_.at(1));
  EXPECT_EQ(move.inputs, (std::vector<std::shared_ptr<Tensor>>{g.in}));
  EXPECT_EQ(move.outputs, (std::vector<std::shared_ptr<Tensor>>{g.out}));
  // Together with the output end below, this shows that the move reaches the full extent of both
  // tensors.
  EXPECT_EQ(move.end_, (T4<int32_t>{2, 3, 4, 5}));
  EXPECT_EQ(move.output_end_, (T4<int32_t>{2, 3, 4, 5}));
  EXPECT_EQ(move.original_inst, g.transpose);
  EXPECT_EQ(f.pm->num_changes_, 1u);
}

TEST(PassSplitTransposeInstTest, EveryPermutationKeepsTheElementOrder) {
  // Has to start in ascending order, because next_permutation returns false after the last
  // ordering; from here the loop visits all 24.
  std::vector<uint32_t> perm{0, 1, 2, 3};
  do {
    Graph g = MakeGraph(perm);
    TensorValues inputs;
    inputs[g.in.get()] = DistinctValues(*g.in, 0);
    const TensorValues before = EvaluateDataMoves({g.transpose}, inputs);
    PassFixture f(kMarchV3E, {g.transpose});
    pass::PassSplitTransposeInst().Run(*f.pm);
    const std::string name = ::testing::PrintToString(perm);
    // Computes the least number of swaps without using the pass: a cycle of n axes takes n - 1
    // exchanges, so the total is the number of moved axes minus the number of cycles. The reversal
    // {3, 2, 1, 0} moves 4 axes in 2 cycles and needs 2 views; {1, 2, 3, 0} is one cycle of 4 and
    // needs 3.
    size_t moved = 0;
    for (size_t i = 0; i < 4; ++i) moved += perm[i] != i;
    size_t cycles = 0;
    std::vector<bool> seen(4, false);
    for (uint32_t i = 0; i < 4; ++i) {
      if (seen[i] || perm[i] == i) continue;
      ++cycles;
      // Follows one cycle from i and marks its axes, so the outer loop does not count the same
      // cycle again from another of its members.
      for (uint32_t k = i; !seen[k]; k = perm[k]) seen[k] = true;
    }
    // The identity is left out because it yields a move, not an empty list.
    if (moved > 0) {
      EXPECT_EQ(f.pm->insts_.size(), moved - cycles) << name << ": one view per swap";
    }
    const TensorValues after = EvaluateDataMoves(f.pm->insts_, inputs);
    ASSERT_TRUE(after.count(g.out.get())) << name;
    EXPECT_EQ(after.at(g.out.get()), before.at(g.out.get())) << name;
    // The first generation's rows-to-columns form of an exchange of H and W keeps it too.
    Graph q = MakeGraph(perm, "_q7");
    TensorValues q_inputs;
    q_inputs[q.in.get()] = DistinctValues(*q.in, 0);
    PassFixture q7(kMarchQ7, {q.transpose});
    pass::PassSplitTransposeInst().Run(*q7.pm);
    const TensorValues q_after = EvaluateDataMoves(q7.pm->insts_, q_inputs);
    ASSERT_TRUE(q_after.count(q.out.get())) << name << " on the first generation";
    // The expected values come from the first graph. That is valid because both inputs have the
    // same shape and are filled from the same start, although the tensors are different objects.
    EXPECT_EQ(q_after.at(q.out.get()), before.at(g.out.get())) << name << " on the first generation";
  } while (std::next_permutation(perm.begin(), perm.end()));
}

TEST(PassSplitTransposeInstDeathTest, Failures) {
  {
    Graph g = MakeGraph({0, 2, 1, 3});
    // Both forms of the permutation have to be emptied to reach the message that names the two
    // setters.
    g.transpose->perm_.clear();
    g.transpose->perm_vector_.clear();
    PassFixture f(kMarchQ7, {g.transpose});
    EXPECT_DEATH(pass::PassSplitTransposeInst().Run(*f.pm),
                 "internal error: " + testsupport::RegexEscape("SetPermVector or SetPerm first"));
  }
  {
    // Three axes cannot be swapped through the four-axis views.
    auto in = MakeFeature("x", kDims);
    auto t = MakeTransposeInst("t", in, MakeFeature("y", kDims));
    // Written to the field directly, past SetPerm, to give the pass a permutation of three
    // entries.
    t->perm_ = {1, 0, 2};
    PassFixture f(kMarchQ7, {t});
    // This failure ends the process with exit code 2 and an error text for the user, unlike the
    // internal error of the block above, so the exit code is checked as well.
    EXPECT_EXIT(pass::PassSplitTransposeInst().Run(*f.pm), ::testing::ExitedWithCode(2), "ERROR: unsupport mode!");
  }
}

}  // namespace
}  // namespace qxdk::testing
