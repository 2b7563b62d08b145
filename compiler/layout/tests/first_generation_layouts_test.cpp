// First-generation layout selection: candidate gathering, narrowing, conversions and assignment.
#include "compiler/layout/first_generation_layouts.h"

#include <gtest/gtest.h>

#include <functional>

#include "compiler/layout/layout_search_state.h"
#include "compiler/layout/tests/table_marches.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/view_insts.h"

namespace qxdk {
namespace {

using testing::MakeFeature;

// A first-generation march whose candidate layouts come from a table by Inst and tensor name;
// an Inst missing from the table accepts layouts 0 to 10 for all its tensors. Its conversion
// puts one reorder between the tensor and the Inst and records the call.
class TableQ7 : public Q7Q7AConfig {
 public:
  TableQ7() : Q7Q7AConfig(false) {}

  // Keyed by Inst name, then tensor name. A tensor left out of a listed Inst's row also falls back
  // to layouts 0 to 10, so a test names only the tensors it wants to restrict.
  std::map<std::string, std::map<std::string, std::set<uint32_t>>> candidates;
  // Left unset, it makes GetConditionalLayouts return an empty map, so the march states no rule
  // between tensors.
  std::function<TensorLayoutMap(const Inst&, const TensorLayoutMap&)> conditional;
  std::map<std::string, std::set<uint32_t>> io_layouts;
  // The arguments of one InsertLayoutConversion call; index is the Inst's position before the
  // reorder goes in.
  struct Conversion {
    uint32_t index;
    bool before;
    std::string tensor;
    std::set<uint32_t> old_layouts, new_layouts;
  };
  // Mutable because the overridden method that records into it is const.
  mutable std::vector<Conversion> conversions;

  TensorLayoutMap GetCandidateLayouts(const Inst& inst, uint8_t, const TensorLayoutMap&,
                                      const std::vector<std::shared_ptr<Inst>>&) const override {
    TensorLayoutMap map;
    auto rows = candidates.find(inst.name);
    for (uint32_t k = 0; k < inst.GetInputOutputNumber(); ++k) {
      const Tensor* t = inst.GetInputOutput(k);
      if (rows != candidates.end() && rows->second.count(t->name) != 0) {
        map[t] = rows->second.at(t->name);
      } else {
        map[t] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      }
    }
    return map;
  }
  TensorLayoutMap GetConditionalLayouts(const Inst& inst, const TensorLayoutMap& fixed) const override {
    return conditional ? conditional(inst, fixed) : TensorLayoutMap{};
  }
  std::set<uint32_t> DetermineModelIOLayouts(const Tensor& tensor, const CompilerOptions&,
                                             const std::vector<std::shared_ptr<Inst>>&) const override {
    auto it = io_layouts.find(tensor.name);
    return it == io_layouts.end() ? std::set<uint32_t>{} : it->second;
  }
  // Relinks the Inst to a new tensor named with the suffix "_conv", which tests can list in the
  // candidate table in advance. Before the Inst, the reorder reads the original and the Inst reads
  // the copy, which gets new_layouts. After it, the Inst writes the copy, which gets old_layouts,
  // and the reorder writes the original, so other readers of the original need no change.
  void InsertLayoutConversion(std::vector<std::shared_ptr<Inst>>* insts, size_t index, bool before,
                              const std::shared_ptr<Tensor>& tensor, const std::set<uint32_t>& old_layouts,
                              const std::set<uint32_t>& new_layouts, TensorLayoutMap* layout_map) const override {
    conversions.push_back({static_cast<uint32_t>(index), before, tensor->name, old_layouts, new_layouts});
    auto other = MakeFeature(tensor->name + "_conv", tensor->GetRealDim());
    // Bound before the insertion, because inserting in front moves the Inst to index + 1.
    Inst& inst = *(*insts)[index];
    if (before) {
      for (auto& in : inst.inputs) {
        if (in == tensor) in = other;
      }
      insts->insert(insts->begin() + index, MakeReorderInst("conversion", tensor, other));
      (*layout_map)[other.get()] = new_layouts;
    } else {
      for (auto& out : inst.outputs) {
        if (out == tensor) out = other;
      }
      insts->insert(insts->begin() + index + 1, MakeReorderInst("conversion", other, tensor));
      (*layout_map)[other.get()] = old_layouts;
    }
  }
};

// Builds a plain Inst with one input and one output; its name is the key into the candidate table.
std::shared_ptr<Inst> Copy(const std::string& name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) {
  return MakeReorderInst(name, std::move(in), std::move(out));
}

// The producer can write t in 3 or 4, but a reads only 3 and b only 4, so no single layout of t
// serves both. The expected result keeps t in 3 and gives b a converted copy in 4.
TEST(SelectFirstGenerationLayouts, DisjointReadersGetAConversionAndTheNarrowingRestarts) {
  TableQ7 march;
  auto src = MakeFeature("src");
  auto t = MakeFeature("t");
  auto a_out = MakeFeature("a_out");
  auto b_out = MakeFeature("b_out");
  auto producer = Copy("producer", src, t);
  auto a = Copy("a", t, a_out);
  auto b = Copy("b", t, b_out);
  std::vector<std::shared_ptr<Inst>> insts = {producer, a, b};
  march.candidates["producer"] = {{"t", {3, 4}}};
  march.candidates["a"] = {{"t", {3}}};
  march.candidates["b"] = {{"t", {4}}, {"t_conv", {4}}};
  SelectFirstGenerationLayouts(march, CompilerOptions{}, insts);
  ASSERT_EQ(march.conversions.size(), 1u);
  // Index 2 is b's place at the time of the call; afterwards the conversion sits there and b has
  // moved to 3.
  EXPECT_EQ(march.conversions[0].index, 2u);
  EXPECT_TRUE(march.conversions[0].before);
  EXPECT_EQ(march.conversions[0].tensor, "t");
  EXPECT_EQ(march.conversions[0].old_layouts, std::set<uint32_t>{3});
  EXPECT_EQ(march.conversions[0].new_layouts, std::set<uint32_t>{4});
  ASSERT_EQ(insts.size(), 4u);
  EXPECT_EQ(insts[2]->name, "conversion");
  EXPECT_EQ(t->GetLayout(), 3u);
  EXPECT_EQ(b->inputs[0]->GetLayout(), 4u);
  for (const auto& inst : insts) {
    for (uint32_t k = 0; k < inst->GetInputOutputNumber(); ++k) EXPECT_TRUE(IsLayoutSet(*inst->GetInputOutput(k)));
  }
}

TEST(SelectFirstGenerationLayouts, OpenSetsTakeTheirSmallestLayoutOneByOneInIdOrder) {
  TableQ7 march;
  // y is made before x, so it is fixed first; the rule then keeps x off y's layout.
  auto y = MakeFeature("y");
  auto x = MakeFeature("x");
  auto join = MakeReorderInst("join", x, y);
  std::vector<std::shared_ptr<Inst>> insts = {join};
  march.candidates["join"] = {{"x", {3, 7}}, {"y", {3, 7}}};
  march.conditional = [&](const Inst&, const TensorLayoutMap& fixed) {
    TensorLayoutMap allowed;
    const auto& ys = fixed.at(y.get());
    // The rule stays silent while y is still open. Once y is fixed to 3, it leaves x only 7,
    // although 3 is the smallest layout x is offered.
    if (ys.size() == 1) allowed[x.get()] = {*ys.begin() == 3 ? 7u : 3u};
    return allowed;
  };
  SelectFirstGenerationLayouts(march, CompilerOptions{}, insts);
  EXPECT_EQ(y->GetLayout(), 3u);
  EXPECT_EQ(x->GetLayout(), 7u);
}

// A chain of copies m0 .. m5 whose rule passes each copy's set from one side to the other: a set narrowed at
// one end must reach every copy, also the ones that had nothing left to narrow before it.
TEST(SelectFirstGenerationLayouts, ChainRulesCarryANarrowingBackAndForth) {
  struct Case {
    const char* name;
    std::set<uint32_t> last_output;  ///< what the last copy offers for its output
    int32_t pinned;                  ///< the copy whose rule also pins its input to 3; -1: none
    std::vector<uint32_t> want;      ///< the layout of x0 .. x6
    std::vector<std::pair<uint32_t, std::string>> conversions;  ///< (Inst index, tensor)
  } const kCases[] = {
      {"narrowed at the end, carried back to the start", {4}, -1, {4, 4, 4, 4, 4, 4, 4}, {}},
      {"nothing narrowed at the end: the first open set is fixed", {3, 4}, -1, {3, 3, 3, 3, 3, 3, 3}, {}},
      {"pinned in the middle, carried both ways", {3, 4}, 3, {3, 3, 3, 3, 3, 3, 3}, {}},
      {"pinned in the middle against the end: one conversion", {4}, 3, {3, 3, 3, 3, 3, 3, 4}, {{5, "x5"}}},
  };
  for (const Case& c : kCases) {
    TableQ7 march;
    std::vector<std::shared_ptr<Tensor>> x;
    for (int i = 0; i <= 6; ++i) x.push_back(MakeFeature("x" + std::to_string(i)));
    std::vector<std::shared_ptr<Inst>> insts;
    for (int i = 0; i < 6; ++i) insts.push_back(Copy("m" + std::to_string(i), x[i], x[i + 1]));
    // Only the two ends of the chain are restricted by the table. The tensors between them start
    // with 0 to 10, so their narrowing has to come from the rule. In the last case x3 is pinned to
    // 3 and x6 can only be 4, so the two demands meet at m5, the Inst at index 5, and x5 is the
    // tensor converted.
    march.candidates["m0"] = {{"x0", {3, 4}}};
    march.candidates["m5"] = {{"x6", c.last_output}, {"x6_conv", {3, 4}}};
    march.conditional = [&](const Inst& inst, const TensorLayoutMap& fixed) {
      TensorLayoutMap allowed;
      const Tensor* in = inst.inputs.at(0).get();
      const Tensor* out = inst.outputs.at(0).get();
      if (inst.name[0] != 'm') return allowed;  // the conversions have no rule
      // Each side is allowed what the other side currently has, so a narrowing travels one copy
      // further each time the rule is applied. The at() calls need both tensors to be present in
      // fixed.
      allowed[out] = fixed.at(in);
      allowed[in] = fixed.at(out);
      // Must follow the assignment above, which it overrides. A pinned value of -1 builds the name
      // "m-1", which matches no Inst.
      if (inst.name == "m" + std::to_string(c.pinned)) allowed[in] = {3};
      return allowed;
    };
    SelectFirstGenerationLayouts(march, CompilerOptions{}, insts);
    for (int i = 0; i <= 6; ++i) EXPECT_EQ(x[i]->GetLayout(), c.want[i]) << c.name << ": x" << i;
    ASSERT_EQ(march.conversions.size(), c.conversions.size()) << c.name;
    for (size_t k = 0; k < c.conversions.size(); ++k) {
      EXPECT_EQ(march.conversions[k].index, c.conversions[k].first) << c.name;
      EXPECT_EQ(march.conversions[k].tensor, c.conversions[k].second) << c.name;
    }
  }
}

// Presets t to layout 9, which its producer does not offer. With a plain reader the preset gives
// way and t takes 3, the smallest of the producer's {3, 4}. With a CHANGE_VIEW reader t stays at
// 9, and the producer writes t_conv, from which a reorder fills t.
TEST(SelectFirstGenerationLayouts, PresetLayouts) {
  struct Case {
    const char* name;
    bool change_view_reader;
    uint32_t want;
    size_t conversions;
  } const kCases[] = {
      {"not offered by the definer: dropped", false, 3, 0},
      {"read by a CHANGE_VIEW: stands, converted after the definer", true, 9, 1},
  };
  for (const Case& c : kCases) {
    TableQ7 march;
    auto src = MakeFeature("src");
    auto t = MakeFeature("t");
    auto out = MakeFeature("out");
    auto producer = Copy("producer", src, t);
    std::shared_ptr<Inst> reader;
    if (c.change_view_reader) {
      reader = std::make_shared<ChangeViewInst>("view", t, out, 0);
    } else {
      reader = Copy("reader", t, out);
    }
    std::vector<std::shared_ptr<Inst>> insts = {producer, reader};
    // The reader has no row and so accepts 9 too; in the first case it is the producer alone that
    // rules the preset out. The t_conv row keeps the producer limited to {3, 4} after it has been
    // relinked.
    march.candidates["producer"] = {{"t", {3, 4}}, {"t_conv", {3, 4}}};
    SetLayoutOfRoot(*t, 9);
    SelectFirstGenerationLayouts(march, CompilerOptions{}, insts);
    EXPECT_EQ(t->GetLayout(), c.want) << c.name;
    EXPECT_TRUE(IsLayoutSet(*t)) << c.name;
    EXPECT_EQ(march.conversions.size(), c.conversions) << c.name;
    if (c.conversions == 1) {
      EXPECT_FALSE(march.conversions[0].before) << c.name;
      EXPECT_EQ(march.conversions[0].old_layouts, (std::set<uint32_t>{3, 4})) << c.name;
      EXPECT_EQ(march.conversions[0].new_layouts, std::set<uint32_t>{9}) << c.name;
    }
  }
}

// The output is offered 3, which its input cannot take, so picking the smallest layout for each
// tensor alone would give 5 for in and 3 for out. The expected 5 for both shows that the output
// follows its input.
TEST(SelectFirstGenerationLayouts, StepwiseFitOutputInItsInputLayout) {
  TableQ7 march;
  auto in = MakeFeature("in");
  auto out = MakeFeature("out");
  out->attributes->cpu_op_code = 10;
  auto fit = MakeStepwiseFitInst("fit", {in}, {out});
  auto after = Copy("after", out, MakeFeature("end"));
  std::vector<std::shared_ptr<Inst>> insts = {fit, after};
  march.candidates["fit"] = {{"in", {5, 6}}, {"out", {3, 5, 6}}};
  march.candidates["after"] = {{"out", {3, 5, 6}}};
  // The march ties the output of the fit to its input's set.
  march.conditional = [&](const Inst& inst, const TensorLayoutMap& fixed) {
    TensorLayoutMap allowed;
    if (inst.name == "fit") allowed[out.get()] = fixed.at(in.get());
    return allowed;
  };
  SelectFirstGenerationLayouts(march, CompilerOptions{}, insts);
  EXPECT_EQ(in->GetLayout(), 5u);
  EXPECT_EQ(out->GetLayout(), 5u);
}

// The input can only be 5 and the output only 3 or 4, so the two sets share no layout and
// selection must abort with the stepwise fit message. No conditional rule is set here, so the
// failure does not depend on one.
TEST(SelectFirstGenerationLayoutsDeathTest, StepwiseFitOutputWithoutItsInputLayout) {
  TableQ7 march;
  auto in = MakeFeature("in");
  auto out = MakeFeature("out");
  out->attributes->cpu_op_code = 10;
  std::vector<std::shared_ptr<Inst>> insts = {MakeStepwiseFitInst("fit", {in}, {out})};
  march.candidates["fit"] = {{"in", {5}}, {"out", {3, 4}}};
  EXPECT_DEATH(SelectFirstGenerationLayouts(march, CompilerOptions{}, insts),
               "stepwise fit layer output available layouts does not include input layout\\?");
}

// The table offers 4, 5 and 6 for the model input and the resizer list holds 5 and 6. The expected
// 5 is the smallest layout in both; the table alone would allow 4.
TEST(SelectFirstGenerationLayouts, ModelInputsByInputSourceAndBatchMarks) {
  TableQ7 march;
  march.resizer_input_layouts = {5, 6};
  auto in = MakeFeature("in", {2, 4, 4, 8});
  in->attributes->region = kFeatureModelInput;
  in->SetInputSource(kInputFromResizer);
  auto mid = MakeFeature("mid");
  auto out = MakeFeature("out");
  auto first = Copy("first", in, mid);
  auto second = Copy("second", mid, out);
  std::vector<std::shared_ptr<Inst>> insts = {first, second};
  march.candidates["first"] = {{"in", {4, 5, 6}}};
  SelectFirstGenerationLayouts(march, CompilerOptions{}, insts);
  EXPECT_EQ(in->GetLayout(), 5u);
  // The batched model input marks its reader and the readers of every later tensor.
  EXPECT_TRUE(first->is_batched);
  EXPECT_TRUE(second->is_batched);
}

// Only mid has a batch of 2 here. The mark goes to the Inst that reads a batched tensor, not to
// the one that writes it, so first stays unmarked. Unlike in the test above, the model input is
// not batched and marks nothing.
TEST(SelectFirstGenerationLayouts, UnbatchedModelMarksNothing) {
  TableQ7 march;
  auto in = MakeFeature("in");
  in->attributes->region = kFeatureModelInput;
  auto mid = MakeFeature("mid", {2, 4, 4, 8});
  auto out = MakeFeature("out");
  auto first = Copy("first", in, mid);
  auto second = Copy("second", mid, out);
  std::vector<std::shared_ptr<Inst>> insts = {first, second};
  SelectFirstGenerationLayouts(march, CompilerOptions{}, insts);
  EXPECT_FALSE(first->is_batched);
  EXPECT_TRUE(second->is_batched);  // reads the batched intermediate
}

TEST(SelectFirstGenerationLayoutsDeathTest, UnexpectedInputSource) {
  TableQ7 march;
  auto in = MakeFeature("in");
  in->attributes->region = kFeatureModelInput;
  // Written straight into the attributes, so the value reaches the selection as it is.
  in->attributes->input_source = 3;
  std::vector<std::shared_ptr<Inst>> insts = {Copy("first", in, MakeFeature("out"))};
  // Expects an ordinary exit with status 2 and the message on stderr; an abort by signal, as
  // EXPECT_DEATH would also accept, does not pass.
  EXPECT_EXIT(SelectFirstGenerationLayouts(march, CompilerOptions{}, insts), ::testing::ExitedWithCode(2),
              "ERROR: unexpected input source 3");
}

}  // namespace
}  // namespace qxdk

namespace qxdk {
namespace {

TEST(SelectFirstGenerationLayoutsDeathTest, EmptySetAtAssignment) {
  TableQ7 march;
  auto t = MakeFeature("lonely");
  std::vector<std::shared_ptr<Inst>> insts = {Copy("x", t, MakeFeature("out"))};
  // An explicit empty set differs from a missing row: the tensor is found in the table, so the
  // fallback to 0 to 10 does not apply and no layout is left to assign. The expected message names
  // the tensor.
  march.candidates["x"] = {{"lonely", {}}};
  EXPECT_DEATH(SelectFirstGenerationLayouts(march, CompilerOptions{}, insts), "lonely should have candidate layouts");
}

}  // namespace
}  // namespace qxdk
