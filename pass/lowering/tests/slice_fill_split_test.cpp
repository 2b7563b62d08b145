// Splitting and removal of slice fills before SRAM allocation, on a march whose answer per slice
// fill the test chooses.
#include "pass/lowering/slice_fill_split.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using qxdk::testing::InstNames;
using qxdk::testing::MakeFeature;
using qxdk::testing::MakeTestInst;
using Insts = std::vector<std::shared_ptr<Inst>>;

// Small hand-built instruction lists go through PassSplitSliceFillBeforeAllocateSram, and the
// tests check the change count, the order of the resulting list and which tensors the neighbours
// read and write. MakeSliceFill builds the fills, Graph owns the pass manager with its march, and
// ScriptedSliceFillMarch answers per instruction name from a map. A test fills that map after
// building the Graph and before calling Run, because the pass asks the march while it runs. Run
// clears the counter first, so a second call shows whether the list has settled.
std::shared_ptr<SliceFillInst> MakeSliceFill(const std::string& name, const std::shared_ptr<Tensor>& in,
                                             const std::shared_ptr<Tensor>& out) {
  // The output's dims serve as the end of both the input range and the output range, so with begin
  // 0 and step 1 the fill is a plain copy. For {1, 4, 4, 8} both ranges run from 0 to (1, 4, 4,
  // 8), and the input must be at least that large on each axis.
  const T4<int32_t> end =
      T4<int32_t>::FromUint64(out->GetRealDim().n, out->GetRealDim().h, out->GetRealDim().w, out->GetRealDim().c);
  return std::make_shared<SliceFillInst>(
      name, std::vector<std::shared_ptr<Tensor>>{in}, std::vector<std::shared_ptr<Tensor>>{out},
      T4<int32_t>(0, 0, 0, 0), end, T4<int32_t>(1, 1, 1, 1), T4<int32_t>(0, 0, 0, 0), end, T4<int32_t>(1, 1, 1, 1));
}

// Each answer maps to a different shape of returned list: empty for keep, one null pointer for
// remove, three instructions for split.
enum class Answer { kKeep, kRemove, kSplitInThree };

// A second-generation march whose slice-fill answer is chosen per slice fill name; every other
// slice fill is kept.
class ScriptedSliceFillMarch : public qxdk::testing::TestV31March {
 public:
  ScriptedSliceFillMarch() : TestV31March(kMarchV31) {}
  std::vector<std::shared_ptr<Inst>> TransformSliceFill(const std::shared_ptr<Inst>& inst) const override {
    auto it = answers.find(inst->name);
    // A name missing from the map counts as kept. The replacements "sf_1" to "sf_3" are missing
    // from it too, which is why splitting "sf" does not repeat on the next run.
    if (it == answers.end() || it->second == Answer::kKeep) return {};
    // One null element means removal. It must stay distinct from the empty list above, which means
    // no change.
    if (it->second == Answer::kRemove) return {nullptr};
    const std::shared_ptr<Tensor>& in = inst->inputs[0];
    const std::shared_ptr<Tensor>& out = inst->outputs[0];
    // The two intermediates take the input's dims and names derived from the fill, so the chain
    // runs in -> a -> b -> out. The first move reads the original input and the last writes the
    // original output, so instructions around the fill need no rewiring.
    auto a = MakeFeature(inst->name + "_a", in->GetRealDim());
    auto b = MakeFeature(inst->name + "_b", in->GetRealDim());
    return {MakeTestInst(MOVE_TENSOR, inst->name + "_1", {in}, {a}),
            MakeTestInst(MOVE_TENSOR, inst->name + "_2", {a}, {b}),
            MakeTestInst(MOVE_TENSOR, inst->name + "_3", {b}, {out})};
  }
  std::map<std::string, Answer> answers;
};

struct Graph {
  explicit Graph(Insts list) {
    auto m = std::make_unique<ScriptedSliceFillMarch>();
    // The raw pointer is taken before the move, since m is null afterwards. It stays valid because
    // moving a unique_ptr does not relocate the object it owns.
    script = m.get();
    march = std::move(m);
    options.pe_num = 1;
    pm = std::make_unique<PassManager>(march.get(), &options, std::move(list), &tensor_map);
  }
  uint64_t Run() {
    // The counter is cleared here so that each call reports its own changes and a repeated run can
    // be expected to return 0.
    pm->num_changes_ = 0;
    PassSplitSliceFillBeforeAllocateSram().Run(*pm);
    return pm->num_changes_;
  }
  // Non-owning view of the object held by march, kept with its concrete type so that tests can
  // reach answers.
  ScriptedSliceFillMarch* script;
  std::unique_ptr<MarchConfig> march;
  CompilerOptions options;
  TensorMap tensor_map;
  // Declared last so that it is destroyed first, before the march, options and tensor map whose
  // addresses it was given.
  std::unique_ptr<PassManager> pm;
};

TEST(SplitSliceFillsTest, KeptSliceFillsChangeNothing) {
  auto x = MakeFeature("x", {1, 4, 4, 8});
  auto y = MakeFeature("y", {1, 4, 4, 8});
  auto z = MakeFeature("z", {1, 4, 4, 8});
  Graph g({MakeTestInst(CONV, "conv", {x}, {y}), MakeSliceFill("sf", y, z)});
  // The list holds shared pointers, so comparing with this copy checks that the very same objects
  // remain in the same order, not just equal names.
  const Insts before = g.pm->insts_;
  EXPECT_EQ(g.Run(), 0U);
  EXPECT_EQ(g.pm->insts_, before);
}

TEST(SplitSliceFillsTest, ASplitSliceFillGivesWayToItsReplacementsInPlace) {
  auto x = MakeFeature("x", {1, 4, 4, 8});
  auto y = MakeFeature("y", {1, 4, 4, 8});
  auto z = MakeFeature("z", {1, 4, 4, 8});
  auto w = MakeFeature("w", {1, 4, 4, 8});
  // This instruction is not part of the list. It serves as an identity that each replacement must
  // carry over from the fill.
  auto origin = MakeTestInst(CONV, "layer", {}, {});
  auto sf = MakeSliceFill("sf", y, z);
  sf->original_inst = origin;
  Graph g({MakeTestInst(CONV, "conv", {x}, {y}), sf, MakeTestInst(CONV, "after", {z}, {w})});
  g.script->answers["sf"] = Answer::kSplitInThree;
  EXPECT_EQ(g.Run(), 2U) << "one for the slice fill, one for the rebuilt list";
  EXPECT_EQ(InstNames(g.pm->insts_), (std::vector<std::string>{"conv", "sf_1", "sf_2", "sf_3", "after"}));
  // Indices 1 to 3 are the replacements, between "conv" at 0 and "after" at 4.
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(g.pm->insts_[i]->original_inst, origin) << g.pm->insts_[i]->name;
  // The replacements are asked again on a later sweep and kept: a fixed point.
  EXPECT_EQ(g.Run(), 0U);
}

TEST(SplitSliceFillsTest, RemovedSliceFillInTheMiddleLetsItsReadersReadItsInput) {
  auto x = MakeFeature("x", {1, 4, 4, 8});
  auto y = MakeFeature("y", {1, 4, 4, 8});
  auto z = MakeFeature("z", {1, 4, 4, 8});
  auto w = MakeFeature("w", {1, 4, 4, 8});
  // The reader takes z twice, so the rewiring has to cover each matching operand and not stop at
  // the first.
  auto after = MakeTestInst(ELEMENTWISE, "after", {z, z}, {w});
  Graph g({MakeTestInst(CONV, "conv", {x}, {y}), MakeSliceFill("sf", y, z), after});
  g.script->answers["sf"] = Answer::kRemove;
  // One change for the removed fill and one for the rebuilt list, the same count as for a split.
  EXPECT_EQ(g.Run(), 2U);
  EXPECT_EQ(InstNames(g.pm->insts_), (std::vector<std::string>{"conv", "after"}));
  EXPECT_EQ(after->inputs, (std::vector<std::shared_ptr<Tensor>>{y, y}));
  EXPECT_EQ(g.Run(), 0U);
}

TEST(SplitSliceFillsTest, RemovedSliceFillBeforeAModelOutputLetsTheProducerWriteIt) {
  auto x = MakeFeature("x", {1, 4, 4, 8});
  auto y = MakeFeature("y", {1, 4, 4, 8});
  auto out = MakeFeature("out", {1, 4, 4, 8});
  // A model output has to survive the removal, so the tensors are joined the other way round: y
  // gives way to out, and the producer of y is redirected.
  out->SetAsModelOutput();
  auto other = MakeFeature("other", {1, 4, 4, 8});
  auto conv = MakeTestInst(CONV, "conv", {x}, {y});
  // A slice fill the march keeps reads the removed one's input: it reads the model output now.
  auto kept = MakeSliceFill("kept", y, other);
  Graph g({conv, MakeSliceFill("sf", y, out), kept});
  g.script->answers["sf"] = Answer::kRemove;
  EXPECT_EQ(g.Run(), 2U);
  EXPECT_EQ(InstNames(g.pm->insts_), (std::vector<std::string>{"conv", "kept"}));
  EXPECT_EQ(conv->outputs, std::vector<std::shared_ptr<Tensor>>{out});
  // Nothing writes y once conv writes out, so a reader left on y would read a tensor without a
  // producer.
  EXPECT_EQ(kept->inputs, std::vector<std::shared_ptr<Tensor>>{out});
}

TEST(SplitSliceFillsTest, AnEarlierReplacedProducerAndReaderFollowTheModelOutput) {
  auto x = MakeFeature("x", {1, 4, 4, 8});
  auto y = MakeFeature("y", {1, 4, 4, 8});
  auto r = MakeFeature("r", {1, 4, 4, 8});
  auto out = MakeFeature("out", {1, 4, 4, 8});
  out->SetAsModelOutput();
  // "first" is split (its last replacement writes y), "reader" is split and reads y, then "sf"
  // is removed in front of the model output.
  Graph g({MakeSliceFill("first", x, y), MakeSliceFill("reader", y, r), MakeSliceFill("sf", y, out)});
  // The map is replaced as a whole, giving all three fills an answer other than keep.
  g.script->answers = {{"first", Answer::kSplitInThree}, {"reader", Answer::kSplitInThree}, {"sf", Answer::kRemove}};
  // Three answered fills and one rebuilt list make 4.
  EXPECT_EQ(g.Run(), 4U);
  EXPECT_EQ(InstNames(g.pm->insts_),
            (std::vector<std::string>{"first_1", "first_2", "first_3", "reader_1", "reader_2", "reader_3"}));
  // Index 2 is "first_3", which was created with y as its output, and index 3 is "reader_1",
  // created with y as its input. Both came into being earlier in the same run, so the redirect has
  // to reach the newly built instructions and not just those of the input list.
  EXPECT_EQ(g.pm->insts_[2]->outputs, std::vector<std::shared_ptr<Tensor>>{out});
  EXPECT_EQ(g.pm->insts_[3]->inputs, std::vector<std::shared_ptr<Tensor>>{out});
}

// A model output that copies what no instruction writes (here a model input) has no producer to
// write it: a move of the same name copies it, and its readers keep reading the model output.
TEST(SplitSliceFillsTest, ARemovedSliceFillOfAnUnwrittenTensorBecomesAMove) {
  auto x = MakeFeature("x", {1, 4, 4, 8});
  auto out = MakeFeature("out", {1, 4, 4, 8});
  out->SetAsModelOutput();
  auto other = MakeFeature("other", {1, 4, 4, 8});
  // The fill stands for this "roll" instruction, and the move that takes its place is expected to
  // name "roll" as its origin, not the fill.
  auto origin = MakeTestInst(ROLL, "roll", {}, {});
  auto sf = MakeSliceFill("sf", x, out);
  sf->SetOriginalInst(origin.get());
  auto reader = MakeTestInst(CONV, "reader", {out}, {other});
  Graph g({sf, reader});
  g.script->answers["sf"] = Answer::kRemove;
  EXPECT_EQ(g.Run(), 2U);
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(InstNames(g.pm->insts_), (std::vector<std::string>{"sf", "reader"}));
  const auto& move = *g.pm->insts_[0];
  EXPECT_EQ(move.GetType(), MOVE_TENSOR);
  EXPECT_EQ(move.inputs, std::vector<std::shared_ptr<Tensor>>{x});
  EXPECT_EQ(move.outputs, std::vector<std::shared_ptr<Tensor>>{out});
  EXPECT_EQ(move.original_inst, origin);
  EXPECT_EQ(reader->inputs, std::vector<std::shared_ptr<Tensor>>{out});
}

// A copy into other shifts moves its bytes, between ordinary tensors and into a model output
// alike: joining the tensors would give the bytes the readers of either the other's shifts.
TEST(SplitSliceFillsTest, ARemovedSliceFillIntoOtherShiftsBecomesAMove) {
  for (const bool model_output : {false, true}) {
    auto x = MakeFeature("x", {1, 4, 4, 8});
    auto y = MakeFeature("y", {1, 4, 4, 8});
    // Shifts 4 and 2 differ while the dims agree, so the shift is what separates this case from
    // the removals above that join the tensors.
    y->SetShift(4);
    auto z = MakeFeature("z", {1, 4, 4, 8});
    z->SetShift(2);
    if (model_output) z->SetAsModelOutput();
    auto w = MakeFeature("w", {1, 4, 4, 8});
    auto conv = MakeTestInst(CONV, "conv", {x}, {y});
    auto after = MakeTestInst(CONV, "after", {z}, {w});
    Graph g({conv, MakeSliceFill("sf", y, z), after});
    g.script->answers["sf"] = Answer::kRemove;
    EXPECT_EQ(g.Run(), 2U) << model_output;
    ASSERT_EQ(InstNames(g.pm->insts_), (std::vector<std::string>{"conv", "sf", "after"})) << model_output;
    const auto& move = *g.pm->insts_[1];
    EXPECT_EQ(move.GetType(), MOVE_TENSOR) << model_output;
    EXPECT_EQ(move.inputs, std::vector<std::shared_ptr<Tensor>>{y}) << model_output;
    EXPECT_EQ(move.outputs, std::vector<std::shared_ptr<Tensor>>{z}) << model_output;
    // Neither neighbour is rewired: the producer still writes y and the reader still reads z, with
    // the move between them.
    EXPECT_EQ(conv->outputs, std::vector<std::shared_ptr<Tensor>>{y}) << model_output;
    EXPECT_EQ(after->inputs, std::vector<std::shared_ptr<Tensor>>{z}) << model_output;
  }
}

TEST(SplitSliceFillsTest, ARemovedSliceFillBeforeAModelOutputNeedsOneProducer) {
  auto x = MakeFeature("x", {1, 4, 4, 8});
  auto y = MakeFeature("y", {1, 4, 4, 8});
  auto out = MakeFeature("out", {1, 4, 4, 8});
  out->SetAsModelOutput();
  // The graph is built inside the death statement, so building it and running the pass both happen
  // in the child process that is expected to die. With "a" and "b" both writing y, there is no
  // single producer to redirect to the model output.
  EXPECT_DEATH(
      {
        Graph g({MakeTestInst(CONV, "a", {x}, {y}), MakeTestInst(CONV, "b", {x}, {y}), MakeSliceFill("sf", y, out)});
        g.script->answers["sf"] = Answer::kRemove;
        g.Run();
      },
      "internal error");
}

}  // namespace
}  // namespace qxdk::pass
