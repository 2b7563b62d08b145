// The list helpers of code generation: the model-input tensors of an instruction list, the order
// of nine-field keys, the load-or-broadcast test and the three failure reports.
#include "backend/codegen_list_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/input_kind_tensors.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

class TypedInst : public Inst {
 public:
  TypedInst(int32_t type, std::vector<std::shared_ptr<Tensor>> in, std::vector<std::shared_ptr<Tensor>> out)
      : Inst("inst", std::move(in), std::move(out)), type_(type) {}
  TypedInst(const TypedInst&) = default;
  std::shared_ptr<Inst> Clone() const override { return CloneAs<TypedInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type_; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst& other) const override { return other.GetType() == type_; }
  // A constant keeps the rule that equal instructions have equal hashes: IsEqual looks at the type
  // alone, and the tensors count for neither.
  uint64_t Hash() const override { return 0; }

 private:
  int32_t type_;
};

std::shared_ptr<Inst> I(int32_t type, std::vector<std::shared_ptr<Tensor>> in = {},
                        std::vector<std::shared_ptr<Tensor>> out = {}) {
  return std::make_shared<TypedInst>(type, std::move(in), std::move(out));
}

std::shared_ptr<Tensor> F(const std::string& name, int32_t region = kFeatureNormal) {
  auto tensor = Tensor::CreateDefaultFeature(name);
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector({1, 4, 4, 8});
  // A normal feature keeps the region CreateDefaultFeature gave it; the call is made for the other
  // regions.
  if (region != kFeatureNormal) tensor->SetFeatureType(region);
  return tensor;
}

std::vector<std::string> Names(const std::vector<Tensor*>& tensors) {
  std::vector<std::string> names;
  for (const Tensor* tensor : tensors) names.push_back(tensor->name);
  return names;
}

TEST(CodegenListHelpersTest, ModelInputTensorsInOrderOfFirstAppearance) {
  auto a = F("a", kFeatureModelInput), b = F("b", kFeatureModelInput), out = F("out", kFeatureModelOutput);
  auto mid = F("mid");
  auto view = a->CreateChild(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 2, 4, 8)));
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Inst>> insts;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"an empty list", {}, {}},
      {"no model input", {I(CONV, {mid}, {out})}, {}},
      // b is written first and read later: listed once, where it first appears.
      {"an output then an input", {I(LOAD, {}, {b}), I(CONV, {mid, a}, {out}), I(POOLING, {b}, {mid})}, {"b", "a"}},
      // The root and its view are different tensors: both are listed.
      {"a root and its view", {I(CONV, {view}, {mid}), I(POOLING, {a, view}, {out})}, {"a_clone", "a"}},
  };
  // The cases hold this same view object, so a name given after the table is built still reaches
  // the comparison, and the expected text does not depend on the name CreateChild picks.
  view->name = "a_clone";
  for (const Case& c : cases) EXPECT_EQ(Names(CollectInputKindTensors(c.insts)), c.want) << c.name;
}

TEST(CodegenListHelpersTest, NineFieldKeysOrderLexicographicallyTheFirstFieldSigned) {
  const NineFieldKey zero{0, {}};
  NineFieldKey last_differs = zero;
  // values holds fields 2 to 9, so index 7 is the ninth field.
  last_differs.values[7] = 1;
  NineFieldKey top_bit = zero;
  // Read as signed this would be -1 and sort before zero; the table expects it after zero.
  top_bit.values[0] = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    NineFieldKey left, right;
    bool less, greater;
  };
  const Case cases[] = {
      {"equal keys", zero, zero, false, false},
      {"only field 9 differs", zero, last_differs, true, false},
      {"a negative field 1 goes first", NineFieldKey{-1, {9, 9, 9, 9, 9, 9, 9, 9}}, zero, true, false},
      {"field 2 is unsigned", zero, top_bit, true, false},
      {"field 1 decides before the others", NineFieldKey{1, {}}, NineFieldKey{0, {5}}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NineFieldKeyLess(c.left, c.right), c.less) << c.name;
    // The swapped call checks the other direction: equal keys must give false both ways, or a set
    // would keep both of them.
    EXPECT_EQ(NineFieldKeyLess(c.right, c.left), c.greater) << c.name;
  }
  // The second zero is dropped as equivalent, which leaves three keys. Zero comes first because
  // each of the other two exceeds it in one field.
  const std::set<NineFieldKey, NineFieldKeyOrder> keys = {last_differs, zero, top_bit, zero};
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(*keys.begin(), zero);
}

TEST(CodegenListHelpersTest, OnlyLoadsAndBroadcastsAreLoadOrBroadcast) {
  // Runs through the type numbers below INST_TYPE_NUM, so a type that is wrongly accepted or
  // refused is reported by its name.
  for (int32_t type = 0; type < INST_TYPE_NUM; ++type) {
    EXPECT_EQ(IsLoadOrBroadcast(*I(type)), type == LOAD || type == BROADCAST) << GetInstTypeName(type);
  }
}

TEST(CodegenListHelpersTest, TheFailureReportsEndTheProcessWithTheirTexts) {
  struct Case {
    const char* name;
    void (*report)();
    const char* text;
  };
  const Case cases[] = {
      {"attributes through a child", &FailAttributesFromRootInCodegen,
       ", in <>, internal error: attributes must be set from root tensors"},
      {"real dims without a mapper", &FailRealDimNotSetInCodegen,
       ", in <>, internal error: should SetRealDimVectorAndMapper first"},
      {"a narrowing that loses the value", &FailCheckedNarrowing, "Equal(static_cast<from_int_type>(r), v)"},
  };
  for (const Case& c : cases) {
    // The child takes the end of the process on itself and the loop goes on to the next case. The
    // text is looked for anywhere in the output, so what stands before it does not matter.
    const ChildResult result = RunInChild([&] { c.report(); });
    EXPECT_NE(result.signal, 0) << c.name;
    EXPECT_NE(result.output.find(c.text), std::string::npos) << c.name << "\n" << result.output;
  }
}

}  // namespace
}  // namespace qxdk
