// The first-generation assembler's per-instruction dispatch, its check choice, its no-operation
// and return words, and the work buffers of the Vmin workaround.
#include "backend/assembler/q7_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/assembler/tests/q7_generator_fixture.h"
#include "inst/all_insts.h"
#include "isa/q7/q7_instructions.h"
#include "march/q7q7a_config.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Builds a new assembler for each call, with default options and an empty register map, so the
// result depends on the chip and the instruction alone.
BInstList Assemble(bool q7a, const Inst& inst) {
  Q7Assembler assembler;
  return assembler.AssembleInst(Q7March(q7a), CompilerOptions{}, RegisterIndexMap{}, inst);
}

// Makes an instruction without inputs or outputs. view_mode is a parameter because the dispatch
// branches on it: a RESHAPE with it set assembles to nothing, while one without it is an internal
// error.
std::shared_ptr<TestInst> Plain(int32_t type, bool view_mode = false) {
  auto inst = MakeTestInst(type, "x", {}, {});
  inst->view_mode = view_mode;
  return inst;
}

TEST(Q7AssemblerDispatchTest, NopReturnAndViewsOnBothChips) {
  for (const bool q7a : {false, true}) {
    const BInstList nop = Assemble(q7a, *Plain(NOP));
    ASSERT_EQ(Opcodes(nop), (std::vector<uint32_t>{0})) << q7a;
    ExpectComplete(nop, q7a);
    const BInstList ret = Assemble(q7a, *Plain(RETURN));
    ASSERT_EQ(Opcodes(ret), (std::vector<uint32_t>{9})) << q7a;
    ExpectComplete(ret, q7a);
    // A view gives an empty list, not a no-operation word. The next test feeds the same three
    // kinds with view_mode off and expects the process to end.
    for (const int32_t view : {CONCAT_SPLIT, RESHAPE, CHANGE_VIEW}) {
      EXPECT_TRUE(Assemble(q7a, *Plain(view, true)).empty()) << GetInstTypeName(view);
    }
  }
}

TEST(Q7AssemblerDispatchDeathTest, KindsThatNeverReachTheAssembler) {
  struct Case {
    int32_t type;
    bool view_mode;
    const char* message;
  };
  // The messages are regular expressions searched for in stderr, so a fragment of the text is
  // enough.
  const Case cases[] = {
      {RESHAPE, false, "internal error: Come here, the instruction should be ddr layer"},
      {CONCAT_SPLIT, false, "internal error: Come here, the instruction should be ddr layer"},
      {CHANGE_VIEW, false, "internal error: \nPlease contact QXDK team"},
      {QUANTI_INPUT, false, "cannot assemble INST_CPU"},
      {SOFTMAX_OUTPUT, false, "cannot assemble INST_CPU"},
      {PAD_TENSOR, false, "should be converted to other instructions in Q7Q7AConfig::TransformInsts"},
      {SHUFFLE, false, "should be converted to other instructions in Q7Q7AConfig::TransformInsts"},
      {ELEMENTWISE, false, "inst type ELEMENTWISE"},
  };
  // A death test runs its statement in a child process, so the loop goes on after the expected end
  // and tries both chips for each kind.
  for (const Case& c : cases) {
    for (const bool q7a : {false, true}) {
      EXPECT_DEATH(Assemble(q7a, *Plain(c.type, c.view_mode)), c.message) << GetInstTypeName(c.type) << " " << q7a;
    }
  }
}

TEST(Q7AssemblerDispatchDeathTest, AnIncompleteInstructionFailsTheCheck) {
  auto complete = std::make_shared<isa::Q7ANop>();
  // Only field 0 gets a value, which leaves other fields of SetDdrAddr unset. The Nop beside it
  // passes without a single setter call.
  auto partial = std::make_shared<isa::Q7ASetDdrAddr>();
  partial->SetParam0(0);
  EXPECT_EQ(RequireCompleteInsts({complete}, 1).size(), 1u);
  // The number given as second argument comes back in the message as ":1234", so a caller that
  // passes its own line can be found from the report.
  EXPECT_DEATH(RequireCompleteInsts({complete, partial}, 1234), ":1234, in <>, internal error: ");
}

TEST(Q7AssemblerDispatchDeathTest, MarchOfAnotherGeneration) {
  Q7Assembler assembler;
  // A Nop has no operands that could be at fault, so the refusal comes from the march alone.
  auto march = MakeTestMarch(kMarchV31);
  EXPECT_DEATH(assembler.AssembleInst(*march, CompilerOptions{}, RegisterIndexMap{}, *Plain(NOP)),
               "internal error: \nPlease contact QXDK team");
}

// Neither maker takes a march, so neither can choose a class by chip: the Q7 class is returned,
// not its Q7A counterpart, and it must already be complete.
TEST(Q7AssemblerTest, NopAndReturnWordsAreTheFirstChipsForBoth) {
  Q7Assembler assembler;
  const std::shared_ptr<BInst> nop = assembler.MakeNop();
  const std::shared_ptr<BInst> ret = assembler.MakeReturn();
  EXPECT_NE(dynamic_cast<const isa::Q7Nop*>(nop.get()), nullptr);
  EXPECT_NE(dynamic_cast<const isa::Q7Return*>(ret.get()), nullptr);
  EXPECT_TRUE(nop->AllFieldsAreSet());
  EXPECT_TRUE(ret->AllFieldsAreSet());
}

TEST(Q7AssemblerTest, MakeCheckByInstType) {
  Q7Assembler assembler;
  for (const int32_t type : {CONV, POOLING, ROI_RESIZE, DETECTION_POST_PROCESS, STORE, FETCH_ROI, REORDER, CHANNEL_MAX,
                             MOVE_TENSOR, SLICE_FILL}) {
    auto inst = MakeTestInst(type, "st", {}, {});
    const std::shared_ptr<CheckInst> check = assembler.MakeCheck(inst);
    ASSERT_NE(check, nullptr) << GetInstTypeName(type);
    // The check takes the name of the instruction it waits for, with "_check" appended.
    EXPECT_EQ(check->name, "st_check");
    ASSERT_EQ(check->checked_insts.size(), 1u);
    // Compares pointers: the check must refer to this very instruction, not to an equal one.
    EXPECT_EQ(*check->checked_insts.begin(), inst);
  }
  // For these kinds a null pointer is the normal answer, so a caller has to test the result before
  // using it.
  for (const int32_t type : {NOP, RETURN, CHECK, CONCAT_SPLIT, RESHAPE, CHANGE_VIEW, ELEMENTWISE, QUANTI_INPUT}) {
    EXPECT_EQ(assembler.MakeCheck(MakeTestInst(type, "x", {}, {})), nullptr) << GetInstTypeName(type);
  }
  // A load from DDR or the pyramid is waited for; one the resizer feeds is not.
  for (const int32_t source : {kInputFromDdr, kInputFromPyramid, kInputFromResizer}) {
    // The source is an attribute of the loaded tensor, so MakeCheck has to look at the output of
    // the Load, not just at the instruction type.
    auto out = MakeFeature("out");
    out->attributes->input_source = source;
    const std::shared_ptr<CheckInst> check = assembler.MakeCheck(MakeTestInst(LOAD, "ld", {}, {out}));
    EXPECT_EQ(check != nullptr, source != kInputFromResizer) << source;
  }
}

TEST(Q7AssemblerTest, WorkaroundBuffersOnlyOnTheSecondRevisionWithTheFlag) {
  Q7Assembler assembler;
  CompilerOptions on;
  on.vmin_workaround = 1;
  // The chip and the flag are both needed; these two lines leave out one of them at a time.
  EXPECT_TRUE(assembler.GetWorkaroundBuffers(Q7March(true), CompilerOptions{}).empty());
  EXPECT_TRUE(assembler.GetWorkaroundBuffers(Q7March(false), on).empty());
  const WorkaroundBuffers buffers = assembler.GetWorkaroundBuffers(Q7March(true), on);
  ASSERT_EQ(buffers.size(), 2u);
  // The order matters: the position in the list must equal workaround_buffer_index, which is
  // checked for each buffer below.
  const std::string names[] = {"vmin_reorder_buffer", "vmin_conv_sumin_inplace_buffer"};
  const uint32_t bytes[] = {25600, 1048576};
  for (size_t i = 0; i < 2; ++i) {
    const Tensor& b = *buffers[i];
    EXPECT_EQ(b.name, names[i]);
    EXPECT_EQ(b.attributes->tensor_type, kTensorAssemblerBuffer);
    EXPECT_EQ(b.attributes->element_type, ELEMENT_TYPE_INT8);
    EXPECT_EQ(b.attributes->workaround_buffer_index, static_cast<int32_t>(i));
    EXPECT_EQ(b.attributes->located_region, 4);
    EXPECT_EQ(b.attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3}));
    // With one byte per int8 element, the channel dimension is the byte count. The aligned and DDR
    // dims equal it, so no padding is added and the SRAM size is the same number.
    EXPECT_EQ(b.GetRealDim(), (T4<uint32_t>{1, 1, 1, bytes[i]}));
    EXPECT_EQ(b.GetAlignedDim(), b.GetRealDim());
    EXPECT_EQ(b.attributes->ddr_dim, b.GetRealDim());
    EXPECT_EQ(Q7March(true).GetTensorSramByteSize(b, true), bytes[i]);
  }
}

}  // namespace
}  // namespace qxdk::testing
