// The rewrites around the layout search: usage marks, shared model output copies, transposes that
// move C on V31, moves between chained views and copies of a piece two views share or of a model
// output a view reads.
#include "compiler/data_layout_steps.h"

#include <gtest/gtest.h>

#include <set>

#include "compiler/tests/compiler_test_support.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using testing::MakeFeature;

// Softmax outputs, pooling and transposes run on the CPU; everything else on the accelerator.
class CpuKindsMarch : public V31Config {
 public:
  CpuKindsMarch() : V31Config(kMarchV31) {}
  uint32_t GetExecutionTarget(const Inst& inst) const override {
    return std::set<int32_t>{SOFTMAX_OUTPUT, TRANSPOSE}.count(inst.GetType()) ? 2 : 1;
  }
};

std::shared_ptr<Inst> Kind(int32_t type, const std::string& name, std::shared_ptr<Tensor> in,
                           std::shared_ptr<Tensor> out) {
  return std::make_shared<testing::KindInst>(type, name, std::vector<std::shared_ptr<Tensor>>{std::move(in)},
                                             std::vector<std::shared_ptr<Tensor>>{std::move(out)});
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

TEST(DataLayoutStepsTest, UsageMarksByWhereTheInstRuns) {
  CpuKindsMarch march;
  auto x = MakeFeature("x");
  auto y = MakeFeature("y");
  auto z = MakeFeature("z");
  auto w = MakeFeature("w");
  // A CPU transpose has no CPU operator code: its tensors get code 0 rather than stopping the run.
  MarkTensorUsers(march, {Kind(ELEMENTWISE, "add", x, y), Kind(SOFTMAX_OUTPUT, "softmax", y, z),
                          Kind(TRANSPOSE, "transpose", z, w)});
  EXPECT_TRUE(x->attributes->tnx_op_flag);
  EXPECT_TRUE(y->attributes->tnx_op_flag);
  EXPECT_TRUE(y->attributes->cpu_op_flag);
  EXPECT_EQ(y->attributes->cpu_op_code, 1);
  EXPECT_FALSE(z->attributes->cpu_op_flag) << "the later transpose overwrites the softmax's mark";
  EXPECT_EQ(z->attributes->cpu_op_code, 0);
  EXPECT_FALSE(w->attributes->tnx_op_flag);
  EXPECT_EQ(GetCpuOperatorCode(TOP_K), 20);
  EXPECT_EQ(GetCpuOperatorCode(CONV), 0);
}

TEST(DataLayoutStepsTest, SharedModelOutputIsDeliveredThroughACopy) {
  CpuKindsMarch march;
  auto y = MakeFeature("y");
  y->SetAsModelOutput();
  auto producer = Kind(ELEMENTWISE, "add", MakeFeature("x"), y);
  auto softmax = Kind(SOFTMAX_OUTPUT, "softmax", y, MakeFeature("z"));
  std::vector<std::shared_ptr<Inst>> insts = {producer, softmax};
  MarkTensorUsers(march, insts);
  CopySharedModelOutputs(march, insts);
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"add", "COPY_add", "softmax"}));
  const std::shared_ptr<Tensor> delivered = insts[1]->outputs.at(0);
  EXPECT_EQ(insts[1]->inputs.at(0), y);
  EXPECT_EQ(delivered->name, "y");
  EXPECT_TRUE(delivered->IsModelOutput());
  EXPECT_FALSE(delivered->attributes->cpu_op_flag);
  EXPECT_EQ(y->name, "COPY_y");
  EXPECT_FALSE(y->IsModelOutput());
  EXPECT_EQ(softmax->inputs.at(0), y) << "the CPU operator keeps reading the producer's tensor";
  EXPECT_EQ(insts[1]->original_inst, producer);
}

// The layouts are chosen again after a join's channels are aligned; by then the model output the
// CPU wrote is written by an accelerator Inst and read by the accelerator alone. The CPU mark it
// kept from the first marks must not make a copy of it.
TEST(DataLayoutStepsTest, ModelOutputTheCpuNoLongerTouchesIsNotCopied) {
  CpuKindsMarch march;
  auto x = MakeFeature("x");
  auto y = MakeFeature("y");
  y->SetAsModelOutput();
  MarkTensorUsers(march, {Kind(SOFTMAX_OUTPUT, "softmax", x, y), Kind(ELEMENTWISE, "add", y, MakeFeature("z"))});
  ASSERT_TRUE(y->attributes->cpu_op_flag);
  auto w = MakeFeature("w");
  std::vector<std::shared_ptr<Inst>> insts = {Kind(SOFTMAX_OUTPUT, "softmax", x, w), Kind(ELEMENTWISE, "convert", w, y),
                                              Kind(ELEMENTWISE, "add", y, MakeFeature("z"))};
  MarkTensorUsers(march, insts);
  CopySharedModelOutputs(march, insts);
  EXPECT_EQ(Names(insts), (std::vector<std::string>{"softmax", "convert", "add"}));
  EXPECT_EQ(y->name, "y");
  EXPECT_TRUE(y->IsModelOutput());
}

TEST(DataLayoutStepsTest, TransposesThatMoveCBecomeFakeSwaps) {
  struct Case {
    std::vector<uint32_t> perm;
    std::vector<std::string> names;
    std::vector<uint32_t> remaining;  ///< the transpose's new perm; empty when it is gone
  };
  const Case kCases[] = {
      {{0, 1, 2, 3}, {"t"}, {0, 1, 2, 3}},
      {{2, 0, 1, 3}, {"t"}, {2, 0, 1, 3}},
      {{0, 3, 2, 1}, {"FAKE_SWAP_NCWH_FOR_x"}, {}},
      {{1, 2, 3, 0}, {"FAKE_SWAP_CHWN_FOR_x", "t"}, {1, 2, 0, 3}},
      {{0, 2, 3, 1}, {"FAKE_SWAP_NHCW_FOR_x", "t"}, {0, 3, 2, 1}},
  };
  for (const Case& c : kCases) {
    auto x = MakeFeature("x", {2, 3, 4, 5});
    auto out = MakeFeature("out", {2, 3, 4, 5});
    auto transpose = MakeTransposeInst("t", x, out);
    transpose->SetPerm(c.perm);
    std::vector<std::shared_ptr<Inst>> insts = {transpose};
    SplitChannelTransposes(insts);
    const std::string perm = T4<uint32_t>(c.perm[0], c.perm[1], c.perm[2], c.perm[3]).ToShapeString();
    EXPECT_EQ(Names(insts), c.names) << perm;
    // A view made for the transpose belongs to its layer: the layer summaries find it there.
    for (const auto& inst : insts) {
      if (inst != transpose) {
        EXPECT_EQ(inst->original_inst.get(), transpose.get()) << perm << " " << inst->name;
      }
    }
    if (c.remaining.empty()) {
      ASSERT_EQ(insts.size(), 1u) << perm;
      EXPECT_EQ(insts[0]->inputs.at(0), x) << perm;
      EXPECT_EQ(insts[0]->outputs.at(0), out) << perm;
      continue;
    }
    EXPECT_EQ(transpose->GetPerm(), c.remaining) << perm;
    if (insts.size() == 2) {
      EXPECT_EQ(transpose->inputs.at(0), insts[0]->outputs.at(0)) << perm;
    }
  }
}

TEST(DataLayoutStepsTest, ViewFeedingViewsWritesThroughOneMove) {
  auto x = MakeFeature("x");
  auto o = MakeFeature("o");
  auto first = MakeInst<ChangeViewInst>("first", x, o, 7);
  auto a = MakeInst<ChangeViewInst>("a", o, MakeFeature("a_out"), 7);
  auto b = MakeInst<ChangeViewInst>("b", o, MakeFeature("b_out"), 7);
  auto plain = Kind(ELEMENTWISE, "plain", o, MakeFeature("p_out"));
  std::vector<std::shared_ptr<Inst>> insts = {first, a, b, plain};
  InsertMovesBetweenViews(insts);
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"first", "Inserted_Move_first", "a", "b", "plain"}));
  const std::shared_ptr<Tensor> copy = insts[1]->outputs.at(0);
  EXPECT_EQ(copy->name, "o_copy");
  EXPECT_EQ(insts[1]->inputs.at(0), o);
  EXPECT_EQ(a->inputs[0], copy);
  EXPECT_EQ(b->inputs[0], copy);
  EXPECT_EQ(plain->inputs[0], o) << "only view readers read the copy";
}

// A reshape kept as a view of its input in DDR: a view joining its input into its output.
std::shared_ptr<ReshapeInst> ReshapeView(const std::string& name, std::shared_ptr<Tensor> in) {
  auto reshape = MakeInst<ReshapeInst>(name, std::move(in), MakeFeature(name + "_out"));
  reshape->is_ddr_layer_ = true;
  return reshape;
}

// Two reshapes of one tensor, both its views, and a plain reader: the second view reads a copy of
// its own, and each view then binds a piece of its own.
TEST(DataLayoutStepsTest, PieceOfTwoViewsIsCopiedForTheSecond) {
  CpuKindsMarch march;
  auto x = MakeFeature("x");
  auto a = ReshapeView("a", x);
  auto b = ReshapeView("b", x);
  auto plain = Kind(ELEMENTWISE, "plain", x, MakeFeature("p_out"));
  std::vector<std::shared_ptr<Inst>> insts = {a, plain, b};
  CopyPiecesSharedByViews(march, insts);
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"a", "plain", "Inserted_Move_x_copy_for_b", "b"}));
  const std::shared_ptr<Tensor> copy = insts[2]->outputs.at(0);
  EXPECT_EQ(copy->name, "x_copy_for_b");
  EXPECT_EQ(insts[2]->inputs.at(0), x);
  EXPECT_EQ(a->inputs[0], x);
  EXPECT_EQ(b->inputs[0], copy);
  EXPECT_EQ(plain->inputs[0], x) << "only the second view reads the copy";
  a->BindViewTensors(march);
  b->BindViewTensors(march);
  EXPECT_EQ(x->attributes->view_root.lock().get(), a->outputs[0].get());
  EXPECT_EQ(copy->attributes->view_root.lock().get(), b->outputs[0].get());
  // A tensor one view reads keeps it.
  std::vector<std::shared_ptr<Inst>> alone = {ReshapeView("c", MakeFeature("y"))};
  CopyPiecesSharedByViews(march, alone);
  EXPECT_EQ(Names(alone), (std::vector<std::string>{"c"}));
}

// A model output that reshapes read back: on the first generation each reshape joins a copy of
// its own, and the output, which lends its DDR area to no whole, binds to no view; the second
// generation keeps a view that touches a model output apart from its parts, and copies nothing.
TEST(DataLayoutStepsTest, ModelOutputReadByViewsIsCopiedForEachOnTheFirstGeneration) {
  struct Case {
    uint32_t march;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {kMarchQ7, {"plain", "Inserted_Move_x_copy_for_a", "a", "Inserted_Move_x_copy_for_b", "b"}},
      {kMarchQ7A, {"plain", "Inserted_Move_x_copy_for_a", "a", "Inserted_Move_x_copy_for_b", "b"}},
      {kMarchV31, {"plain", "a", "b"}},
  };
  for (const Case& c : kCases) {
    const std::unique_ptr<MarchConfig> march = MakeMarchConfig(c.march);
    auto x = MakeFeature("x");
    x->SetAsModelOutput();
    auto plain = Kind(ELEMENTWISE, "plain", MakeFeature("in"), x);
    auto a = ReshapeView("a", x);
    auto b = ReshapeView("b", x);
    std::vector<std::shared_ptr<Inst>> insts = {plain, a, b};
    CopyPiecesSharedByViews(*march, insts);
    const std::string label = MarchDisplayName(c.march);
    ASSERT_EQ(Names(insts), c.names) << label;
    EXPECT_TRUE(x->IsModelOutput()) << label;
    EXPECT_EQ(plain->outputs.at(0), x) << label << ": the producer keeps writing the model output";
    if (c.names.size() == 3) {
      EXPECT_EQ(a->inputs[0], x) << label;
      EXPECT_EQ(b->inputs[0], x) << label;
      continue;
    }
    for (const size_t move : {size_t{1}, size_t{3}}) {
      const std::shared_ptr<Tensor> copy = insts[move]->outputs.at(0);
      const auto& view = static_cast<ReshapeInst&>(*insts[move + 1]);
      EXPECT_EQ(insts[move]->inputs.at(0), x) << label;
      EXPECT_EQ(view.inputs.at(0), copy) << label;
      EXPECT_FALSE(copy->IsModelOutput()) << label;
      EXPECT_EQ(insts[move]->original_inst.get(), &view) << label;
    }
    a->BindViewTensors(*march);
    b->BindViewTensors(*march);
    EXPECT_TRUE(x->attributes->view_root.expired()) << label;
    EXPECT_EQ(a->inputs[0]->attributes->view_root.lock().get(), a->outputs[0].get()) << label;
    EXPECT_EQ(b->inputs[0]->attributes->view_root.lock().get(), b->outputs[0].get()) << label;
  }
}

}  // namespace
}  // namespace qxdk
