// The second generation's lowering rules: which Inst goes to which lowering function, and what a
// replacement takes from the Inst it replaces.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/pool_insts.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using march_test::KindInst;
using march_test::MakeFeature;

// The Inst has the given type number and a plain 1x2x2x8 input and output, with no type-specific
// parameters. That is enough where a rule is chosen by type, but a lowering function that needs
// more than the type has to be given a real Inst class, as the sum and pooling cases are.
std::shared_ptr<Inst> MakeKind(int32_t type) {
  return std::make_shared<KindInst>(type, std::vector<std::shared_ptr<Tensor>>{MakeFeature("in", {1, 2, 2, 8})},
                                    std::vector<std::shared_ptr<Tensor>>{MakeFeature("out", {1, 2, 2, 8})});
}

// The element type goes on both the input and the output, and the mode is passed straight through,
// so a test can vary one while holding the other. The shapes agree with a 2x2 window moved by 2
// without padding: (4 - 2) / 2 + 1 = 2 rows and columns.
std::shared_ptr<Inst> MakePooling(uint32_t element_type, int32_t mode) {
  return std::make_shared<PoolingInst>("pool", MakeFeature("in", {1, 4, 4, 8}, element_type),
                                       MakeFeature("out", {1, 2, 2, 8}, element_type), HwPair<uint32_t>{2, 2},
                                       HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, mode);
}

TEST(V31TransformRegistryTest, RulesByInstType) {
  struct Row {
    int32_t type;
    const char* function;
  };
  const Row kRows[] = {
      {PAD_TENSOR, "V31Config::TransformPadTensor"},
      {CONCAT_SPLIT, "V31Config::TransformConcatSplit"},
      {CHANGE_VIEW, "TransformChangeView"},
      {MOVE_TENSOR, "V31Config::TransformMoveTensor"},
      {TRANSPOSE, "V31Config::TransformTranspose"},
      {FETCH_ROI, "V31Config::TransformFetchRoi"},
      {COMPOSITE, "V31Config::TransformComposite"},
      {CORRELATION, "V31Config::TransformCorrelation"},
      {MATRIX_MULTIPLY, "V31Config::TransformMatrixMultiply"},
      {CONV3D, "V31Config::TransformConv3d"},
      {SHUFFLE, "V31Config::TransformShuffle"},
      {LOAD, "V31Config::TransformLoadStoreAlignment"},
      {STORE, "V31Config::TransformLoadStoreAlignment"},
      {RESHAPE, "V31Config::TransformReshape"},
      {SPACE_TO_BATCH, "V31Config::TransformSpaceToBatch"},
      {BATCH_TO_SPACE, "V31Config::TransformBatchToSpace"},
      {SUM, "TransformSumN"},
      {CHANNEL_MAX, "V31Config::TransformChannelMax"},
  };
  for (const Row& row : kRows) {
    // The temporary Inst is gone after this statement, so the returned rule must not depend on its
    // lifetime.
    const V31TransformRule* rule = SelectV31Transform(*MakeKind(row.type));
    // Fatal on null because the next line dereferences the rule.
    ASSERT_NE(rule, nullptr) << row.function;
    EXPECT_STREQ(rule->function, row.function) << "type " << row.type;
  }
  // Every other type is kept.
  for (int32_t type = 0; type < INST_TYPE_NUM; ++type) {
    // A type added to the registry without a row in kRows fails here, so the two lists have to
    // change together.
    bool listed = false;
    for (const Row& row : kRows) listed = listed || row.type == type;
    if (!listed) {
      EXPECT_EQ(SelectV31Transform(*MakeKind(type)), nullptr) << "type " << type;
    }
  }
}

TEST(V31TransformRegistryTest, TableOrderAndTests) {
  const std::vector<V31TransformRule>& rules = GetV31TransformRules();
  // The 18 rows of kRows need only 17 rules, since LOAD and STORE share one; the int16 pooling
  // rule makes 18. The check is fatal because the fixed indices below rely on the size.
  ASSERT_EQ(rules.size(), 18u);
  for (size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(rules[i].order, i + 1) << rules[i].function;
    EXPECT_NE(rules[i].transform, nullptr) << rules[i].function;
    // A rule matches either by a type number or by a named predicate: a negative type requires a
    // predicate, and a type of zero or more forbids one.
    EXPECT_EQ(rules[i].type < 0, rules[i].predicate != nullptr) << rules[i].function;
  }
  // Indices count from 0 and orders from 1, so index 11 is the rule of order 12 and index 16 that
  // of order 17.
  EXPECT_STREQ(rules[11].predicate, "IsLoadStore");
  EXPECT_STREQ(rules[16].predicate, "IsInt16PoolingMode");
}

TEST(V31TransformRegistryTest, OnlyInt16MaximumPoolingIsLowered) {
  const V31TransformRule* rule = SelectV31Transform(*MakePooling(ELEMENT_TYPE_INT16, 0));
  ASSERT_NE(rule, nullptr);
  EXPECT_STREQ(rule->function, "V31Config::TransformInt16MaxPooling");
  // Changing either the mode or the element type alone is enough to lose the rule, so both
  // conditions must hold.
  EXPECT_EQ(SelectV31Transform(*MakePooling(ELEMENT_TYPE_INT16, 1)), nullptr);
  EXPECT_EQ(SelectV31Transform(*MakePooling(ELEMENT_TYPE_INT8, 0)), nullptr);
}

TEST(V31TransformRegistryTest, KeptInstsComeBackInOrder) {
  const V31Config config(kMarchV31);
  EXPECT_TRUE(config.TransformInsts({}).empty());
  const std::vector<std::shared_ptr<Inst>> insts = {MakeKind(CONV), MakeKind(ELEMENTWISE),
                                                    MakePooling(ELEMENT_TYPE_INT8, 0)};
  // The elements are shared pointers, so equality means the very same Insts in the same order, not
  // equal copies.
  EXPECT_EQ(config.TransformInsts(insts), insts);
}

TEST(V31TransformRegistryTest, SelectedInstReachesItsLoweringFunction) {
  const V31Config config(kMarchV31);
  // CONV has no rule and is passed over, so the message shows that the later TRANSPOSE was
  // dispatched. The call runs in a death-test child process, which leaves this one intact.
  EXPECT_DEATH(config.TransformInsts({MakeKind(CONV), MakeKind(TRANSPOSE)}), "unexpected transpose in transform");
  // A sum along h reaches the batch-sum lowering, which refuses it.
  auto sum = std::make_shared<SumInst>("sum", std::vector<std::shared_ptr<Tensor>>{MakeFeature("in", {1, 2, 2, 8})},
                                       std::vector<std::shared_ptr<Tensor>>{MakeFeature("out", {1, 1, 2, 8})});
  // Selection still succeeds with this direction; the refusal comes from inside the lowering
  // function.
  sum->reduce_direction = 1;
  EXPECT_DEATH(config.TransformInsts({sum}), "Only SumN can get in here");
}

// A stand-in lowering for the merge: two fresh Insts, the first with a PE count of its own.
std::vector<std::shared_ptr<Inst>> TwoReplacements(const V31Config&, const std::shared_ptr<Inst>&) {
  std::shared_ptr<Inst> a = MakeKind(CONV);
  // Only the first replacement sets a count; the second keeps the default, which the merge test
  // expects to be 255.
  a->pe_number = 4;
  return {a, MakeKind(CONV)};
}

// Returning nothing is how a lowering function leaves its Inst in place.
std::vector<std::shared_ptr<Inst>> NoReplacement(const V31Config&, const std::shared_ptr<Inst>&) { return {}; }

TEST(V31TransformRegistryTest, ReplacementsTakePlacementButKeepTheirPeCount) {
  const V31Config config(kMarchV31);
  std::shared_ptr<Inst> origin = MakeKind(PAD_TENSOR);
  std::shared_ptr<Inst> inst = MakeKind(PAD_TENSOR);
  inst->SetOriginalInst(origin.get());
  // The placement values differ from one another, so a field copied into the wrong place would
  // show up.
  inst->core_id = 1;
  inst->segment_id = 3;
  inst->layer_group_id = 7;
  inst->pe_number = 16;
  std::vector<std::shared_ptr<Inst>> result;
  config.ApplyInstTransform(&TwoReplacements, inst, &result);
  ASSERT_EQ(result.size(), 2u);
  // Neither replacement takes the 16 of the replaced Inst: 4 was set by the lowering and 255 is
  // the untouched default.
  EXPECT_EQ(result[0]->pe_number, 4);
  EXPECT_EQ(result[1]->pe_number, 255);
  for (const auto& p : result) {
    EXPECT_EQ(p->core_id, 1);
    EXPECT_EQ(p->segment_id, 3);
    EXPECT_EQ(p->layer_group_id, 7);
    EXPECT_EQ(p->original_inst, origin) << "linked to the first Inst of the chain";
  }

  // Without an origin of its own the replaced Inst is the origin.
  std::shared_ptr<Inst> plain = MakeKind(PAD_TENSOR);
  // Cleared so that result[0] below can only come from this call.
  result.clear();
  config.ApplyInstTransform(&TwoReplacements, plain, &result);
  EXPECT_EQ(result[0]->original_inst, plain);

  // An empty result keeps the Inst itself, untouched.
  result.clear();
  config.ApplyInstTransform(&NoReplacement, inst, &result);
  ASSERT_EQ(result.size(), 1u);
  // This is the same object, still with its count of 16, rather than a copy.
  EXPECT_EQ(result[0], inst);
  EXPECT_EQ(result[0]->pe_number, 16);
}

}  // namespace
}  // namespace qxdk
