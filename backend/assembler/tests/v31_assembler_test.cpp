// The second-generation assembler: the `go` rules, no-operation and return words, the generator
// table's failures, views, the choice of checks and the check words.
#include "backend/assembler/v31_assembler.h"

#include <gtest/gtest.h>

#include "backend/assembler/v31_generators.h"
#include "inst/all_insts.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using isa::module_selector_t;
using isa::tensor_selector_t;
using isa::V31BInst;
using isa::V31BInstList;

// A complete word of `module` that is not a check.
std::shared_ptr<isa::V31TensorSize> Word(module_selector_t module) {
  // Leaves `go` unset on purpose: v31::FinishAssembly decides that flag for words that are not
  // checks and dies on one that arrives with it already set. The word type is the same for every
  // module, so a list can mix modules freely.
  auto w = std::make_shared<isa::V31TensorSize>();
  w->SetModule(module);
  w->SetTensorSelector(tensor_selector_t::OUTPUT);
  w->SetSizeH(0);
  w->SetSizeW(0);
  w->SetSizeC(0);
  return w;
}

// A complete check word that waits for the load unit alone. Unlike the words from Word(), it
// arrives with `go` set, because FinishAssembly requires that of a check.
std::shared_ptr<isa::V31Check> Check() {
  auto c = std::make_shared<isa::V31Check>();
  c->SetWaitConvA(false);
  c->SetWaitEltwise(false);
  c->SetWaitTransform(false);
  c->SetWaitDsu(false);
  c->SetWaitLoad(true);
  c->SetWaitStore(false);
  c->SetWaitConvB(false);
  c->SetExtTnx(false);
  c->SetState0(false);
  c->SetState1(false);
  c->SetCheckCount(0);
  c->SetGo(true);
  return c;
}

// Dereferences each entry and casts it without a check, so the list must hold V31 words and no
// null entries. The output of FinishAssembly fits, since nulls are dropped there.
std::vector<bool> GoFlags(const BInstList& list) {
  std::vector<bool> flags;
  for (const auto& b : list) flags.push_back(static_cast<const V31BInst&>(*b).GetGo());
  return flags;
}

std::shared_ptr<Tensor> Feature(const std::string& name) {
  auto t = Tensor::CreateDefaultFeature(name);
  t->SetDefaultDimVectorMapper(true);
  t->SetRealDim({1, 4, 4, 8});
  return t;
}

std::shared_ptr<Inst> Nop() {
  return MakeInst<NopInst>("nop", std::vector<std::shared_ptr<Tensor>>{}, std::vector<std::shared_ptr<Tensor>>{});
}

std::shared_ptr<Inst> Load() { return MakeLoadInst("load", Feature("x")); }

// A 1 x 1 convolution without a sumin tensor. The tests here use it for its selector, which
// decides the unit a check waits for; its own words are not assembled.
std::shared_ptr<ConvInst> Conv(conv_selector_t selector) {
  auto conv = MakeInst<ConvInst>("conv", Feature("in"), Tensor::CreateWeight("w", ELEMENT_TYPE_INT8),
                                 Tensor::CreateBias("b", ELEMENT_TYPE_INT32), nullptr, Feature("out"),
                                 HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 1);
  conv->conv_selector = selector;
  return conv;
}

// Gives each test a march with two convolution units (`doraq`) and one where CONV_B is disabled
// (`doraq_e`), so the same list can be accepted on one and refused on the other.
class V31AssemblerTest : public ::testing::Test {
 protected:
  V31Config doraq{kMarchV31};
  V31Config doraq_e{kMarchV3E};
  V31Assembler assembler;
  CompilerOptions options;
};

TEST_F(V31AssemblerTest, NopAndReturn) {
  // The bare no-operation word has `go` but not its other fields, so it is a template to complete.
  // Assembling a NopInst below yields the completed form.
  const auto nop = std::static_pointer_cast<V31BInst>(assembler.MakeNop());
  EXPECT_EQ(nop->GetName(), "V31Check");
  EXPECT_TRUE(nop->GetGo());
  EXPECT_FALSE(nop->IsFieldSet(0));
  const auto ret = std::static_pointer_cast<isa::V31Interrupt>(assembler.MakeReturn());
  EXPECT_FALSE(ret->GetGo());
  EXPECT_EQ(ret->GetInterruptValue(), isa::interrupt_value_t::INVALID);
  // The return word comes back unfinished and without `go`; the caller still has fields to fill in
  // before it can be encoded as a complete word.
  EXPECT_FALSE(ret->AllFieldsAreSet());

  const BInstList assembled = assembler.AssembleInst(doraq, options, {}, *Nop());
  ASSERT_EQ(assembled.size(), 1u);
  const auto& word = static_cast<const V31BInst&>(*assembled[0]);
  EXPECT_EQ(word.GetName(), "V31Check");
  EXPECT_TRUE(word.AllFieldsAreSet());
  // `go` is bit 11, so the whole word is 2048 (0x800) and any other field that became non-zero
  // would change it.
  EXPECT_EQ(word.EncodeWord(), uint64_t{1} << 11) << "every field zero, go set";
}

TEST_F(V31AssemblerTest, GoOnTheLastWordAndBeforeEachCheck) {
  const auto load = Load();
  const BInstList one = v31::FinishAssembly(doraq, *load, {Word(module_selector_t::LOAD)});
  EXPECT_EQ(GoFlags(one), (std::vector<bool>{true}));

  // Word 0 gets no `go` because another load word follows. Word 1 gets it because a check comes
  // next, the check brings its own, and word 3 gets it as the last of the list.
  const V31BInstList four = {Word(module_selector_t::LOAD), Word(module_selector_t::LOAD), Check(),
                             Word(module_selector_t::LOAD)};
  EXPECT_EQ(GoFlags(v31::FinishAssembly(doraq, *load, four)), (std::vector<bool>{false, true, true, true}));

  // Null entries stand for empty slots. They must be gone before the last word is chosen, or the
  // trailing null would take the place of the second load word and its `go` would be lost.
  const V31BInstList with_nulls = {nullptr, Word(module_selector_t::LOAD), nullptr, Word(module_selector_t::LOAD),
                                   nullptr};
  const BInstList dropped = v31::FinishAssembly(doraq, *load, with_nulls);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(GoFlags(dropped), (std::vector<bool>{false, true}));
}

TEST_F(V31AssemblerTest, EachConvolutionUnitEndsItsShareWithGo) {
  // A check inst is passed because these lists mix modules; with a load inst, a word of another
  // module is refused, as RefusedLists shows.
  const auto check = MakeInst<CheckInst>("c", Load());
  const V31BInstList split = {Word(module_selector_t::CONV_A), Word(module_selector_t::CONV_A),
                              Word(module_selector_t::CONV_B), Word(module_selector_t::CONV_B),
                              Word(module_selector_t::CHECK)};
  // Index 1 is the last CONV_A word and index 3 the last CONV_B word, so each unit's share is
  // closed separately. Index 4 has `go` as the end of the list.
  EXPECT_EQ(GoFlags(v31::FinishAssembly(doraq, *check, split)), (std::vector<bool>{false, true, false, true, true}));
  // With a word for both units the shares are one.
  const V31BInstList shared = {Word(module_selector_t::CONV_A), Word(module_selector_t::CONV_B),
                               Word(module_selector_t::CONV_AB)};
  EXPECT_EQ(GoFlags(v31::FinishAssembly(doraq, *check, shared)), (std::vector<bool>{false, false, true}));
  // On the single-unit march a word for both units is refused just like one for CONV_B, since it
  // needs the second unit too.
  EXPECT_DEATH(v31::FinishAssembly(doraq_e, *check, {Word(module_selector_t::CONV_B)}),
               "internal error: CONV_B disabled");
  EXPECT_DEATH(v31::FinishAssembly(doraq_e, *check, {Word(module_selector_t::CONV_AB)}),
               "internal error: CONV_B disabled");
}

TEST_F(V31AssemblerTest, RefusedLists) {
  const auto load = Load();
  auto unchecked = Check();
  unchecked->SetGo(false);
  // The two `go` rules mirror each other: a check must come in with the flag set, any other word
  // without it. EXPECT_DEATH runs its statement in a child process, so these failures leave the
  // objects here untouched.
  EXPECT_DEATH(v31::FinishAssembly(doraq, *load, {unchecked}), "internal error: must set \"go\" manually");
  auto early = Word(module_selector_t::LOAD);
  early->SetGo(true);
  EXPECT_DEATH(v31::FinishAssembly(doraq, *load, {early}), "internal error: should not set \"go\" manually");
  EXPECT_DEATH(v31::FinishAssembly(doraq, *load, {Word(module_selector_t::STORE)}),
               "internal error: inconsistent module, update V31Config::GetTnxModuleId");
  // The load word is fresh with no field set, which is how a generator that forgets a setter shows
  // up.
  EXPECT_DEATH(v31::FinishAssembly(doraq, *load, {std::make_shared<isa::V31Load>()}),
               "internal error: some field is not set, check the assemble_xx function");
  const auto transpose = MakeInst<TransposeInst>("t", Feature("a"), Feature("b"));
  // Fails in the generator lookup by inst type, before there are words to finish.
  EXPECT_DEATH(assembler.AssembleInst(doraq, options, {}, *transpose),
               "internal error: invalid inst type for assembling: TRANSPOSE");
}

TEST_F(V31AssemblerTest, Views) {
  const auto change_view = MakeInst<ChangeViewInst>("cv", Feature("a"), Feature("b"), 0);
  EXPECT_TRUE(assembler.AssembleInst(doraq, options, {}, *change_view).empty());
  auto concat = MakeInst<ConcatSplitInst>("cs", 3, std::vector<std::shared_ptr<Tensor>>{Feature("a"), Feature("b")});
  // With the view mode it was built with, the concat takes the path that demands a DDR layout,
  // which these plain features do not have. Mode 1 below skips that demand and yields no words.
  EXPECT_DEATH(v31::assemble_view(doraq, *concat, {}), "internal error: must be a ddr layout here");
  concat->view_mode = 1;
  EXPECT_TRUE(v31::assemble_view(doraq, *concat, {}).empty());
}

TEST_F(V31AssemblerTest, MakeCheck) {
  const auto load = Load();
  const auto check = assembler.MakeCheck(load);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->name, "load_check");
  EXPECT_EQ(check->checked_insts.count(load), 1u);
  // Null means there is nothing to wait for, so callers must test the result before using it.
  EXPECT_EQ(assembler.MakeCheck(MakeInst<ReshapeInst>("r", Feature("a"), Feature("b"))), nullptr);
  auto concat = MakeInst<ConcatSplitInst>("cs", 3, std::vector<std::shared_ptr<Tensor>>{Feature("a"), Feature("b")});
  EXPECT_NE(assembler.MakeCheck(concat), nullptr);
  // The answer depends on the state of the inst and not just on its type: the same concat needs a
  // check until its view mode becomes 1.
  concat->view_mode = 1;
  EXPECT_EQ(assembler.MakeCheck(concat), nullptr);
  const auto quanti_input = MakeInst<QuantiInputInst>("q", std::vector<std::shared_ptr<Tensor>>{},
                                                      std::vector<std::shared_ptr<Tensor>>{Feature("a")});
  // This error ends the process with exit code 2 and an ERROR line, unlike the internal errors
  // above, so both the code and the start of the message are matched.
  EXPECT_EXIT(assembler.MakeCheck(quanti_input), ::testing::ExitedWithCode(2),
              "^ERROR: Operator should not appear here, QUANTI_INPUT\n");
}

TEST_F(V31AssemblerTest, CheckWordsWaitForTheUnitsOfTheirInsts) {
  auto eltwise = MakeInst<ChannelSumInst>("sum", Feature("a"), Feature("b"));
  auto check = MakeInst<CheckInst>("c", eltwise);
  // Two insts on different units share one check word, each adding its own wait flag.
  check->checked_insts.insert(Load());
  const BInstList words = assembler.AssembleInst(doraq, options, {}, *check);
  ASSERT_EQ(words.size(), 1u);
  const auto& word = static_cast<const isa::V31Check&>(*words[0]);
  EXPECT_TRUE(word.AllFieldsAreSet());
  EXPECT_TRUE(word.GetGo());
  // Bit 11 is `go`, bits 14 and 17 are the two waits: 2048 + 16384 + 131072 = 149504 (0x24800).
  EXPECT_EQ(word.EncodeWord(), (uint64_t{1} << 11) | (uint64_t{1} << 14) | (uint64_t{1} << 17))
      << "wait_eltwise and wait_load";

  const auto bundle = MakeInst<BundleInst>("bundle", std::vector<std::shared_ptr<Inst>>{Conv(CONV_A), Conv(CONV_B)}, 0);
  // `both` is a copy of the word. The list returned by assemble_check is a temporary that dies at
  // the end of this statement, so a reference into it would dangle.
  const auto both =
      static_cast<const isa::V31Check&>(*v31::assemble_check(doraq, *MakeInst<CheckInst>("c", bundle), {})[0]);
  EXPECT_TRUE(both.GetWaitConvA());
  EXPECT_TRUE(both.GetWaitConvB());
  EXPECT_FALSE(both.GetWaitLoad());

  // A bundle and a convolution on the second unit wait twice for it, in either order.
  for (bool conv_first : {true, false}) {
    auto conv = Conv(CONV_B);
    auto b = MakeInst<BundleInst>("bundle", std::vector<std::shared_ptr<Inst>>{Conv(CONV_A), Conv(CONV_B)}, 0);
    // The cast to a pointer to Inst gives both branches of the conditional a common type; the
    // convolution and bundle pointers have none by themselves.
    auto twice = MakeInst<CheckInst>("c", conv_first ? std::shared_ptr<Inst>(conv) : b);
    twice->checked_insts.insert(conv_first ? std::shared_ptr<Inst>(b) : conv);
    EXPECT_DEATH(v31::assemble_check(doraq, *twice, {}), "internal error: the module is checked twice");
  }
  EXPECT_DEATH(v31::assemble_check(doraq_e, *MakeInst<CheckInst>("c", Conv(CONV_B)), {}),
               "internal error: CONV_B disabled");
  // A no-operation has no wait flag, so its module is absent from the table of setters. The
  // pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(v31::assemble_check(doraq, *MakeInst<CheckInst>("c", Nop()), {}),
               "setters_and_getters.count\\(module\\)");
  EXPECT_DEATH(v31::assemble_check(doraq, *Load(), {}), "check_inst");
}

}  // namespace
}  // namespace qxdk
