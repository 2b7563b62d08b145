// The first-generation instruction front end on calls whose data handlers are test doubles: the
// Return rules, the pairing of asynchronous instructions before anything runs, the clocks, the
// end-of-call rules of both chips and opcodes without a treatment.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <span>
#include <string>

#include "common/tqf_base.h"
#include "isa/q7/q7_decoding.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "sim/q7_funccall.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

constexpr uint32_t kInstAddress = 0x100;
constexpr const char* kFuncallError = "^Funccall error deteced\n$";

// Test handlers: an asynchronous transfer of 100 cycles on its unit that consumes its SetDdrAddr,
// and a conv of 10 cycles.
void TestLoad(Q7Q7ASimulator& s, const std::shared_ptr<const BInst>& inst) {
  s.StartOutstanding(inst, {InstUnit::kLoad});
  s.TakeSetting(1);
  s.tqf_records[s.MakeTQFForSim(inst)]->SetBases(100, 0);
}
void TestStore(Q7Q7ASimulator& s, const std::shared_ptr<const BInst>& inst) {
  s.StartOutstanding(inst, {InstUnit::kStore});
  s.TakeSetting(1);
  s.tqf_records[s.MakeTQFForSim(inst)]->SetBases(100, 0);
}
void TestConv(Q7Q7ASimulator& s, const std::shared_ptr<const BInst>& inst) {
  s.StartOutstanding(inst, {InstUnit::kConv});
  s.tqf_records[s.MakeTQFForSim(inst)]->SetBases(10, 0);
}
class Q7ExecutorTest : public ::testing::TestWithParam<bool> {
 protected:
  Q7ExecutorTest() : simulator_(MakeMarchConfig(GetParam() ? kMarchQ7A : kMarchQ7), 0), memory_(0x1000, 0) {
    simulator_.tnx_memory_base = memory_.data();
    simulator_.tnx_memory_size = static_cast<uint32_t>(memory_.size());
    simulator_.handlers[32] = &TestLoad;
    simulator_.handlers[34] = &TestStore;
    simulator_.handlers[37] = &TestConv;
    call_.Set(Q7Funccall::kResizerDisable, 1);
    context_.funccall = &call_;
    context_.count = 1;
    context_.funccall_index = 0;
  }

  // Instructions of the simulator's chip, by opcode; a Check waits for the listed units.
  std::shared_ptr<BInst> Make(uint32_t opcode) const {
    uint8_t word[8] = {};
    const uint64_t value = uint64_t{opcode} << isa::kQ7OpcodeShift;
    std::memcpy(word, &value, 8);
    if (GetParam()) return std::shared_ptr<BInst>(isa::DecodeQ7AInst(word));
    return std::shared_ptr<BInst>(isa::DecodeQ7Inst(word));
  }
  std::shared_ptr<BInst> Check(std::initializer_list<size_t> flags) const {
    auto check = Make(8);
    for (size_t flag : flags) dynamic_cast<isa::Q7FamilyBInst&>(*check).SetFieldValue(flag, 1);
    return check;
  }

  void Run(const std::vector<std::shared_ptr<BInst>>& insts) {
    for (size_t i = 0; i < insts.size(); ++i) insts[i]->Encode(memory_.data() + kInstAddress + 8 * i);
    call_.SetInstructionAddr(kInstAddress);
    call_.SetInstructionNum(static_cast<uint32_t>(insts.size()));
    simulator_.RunFunccall(context_);
  }

  Q7Q7ASimulator simulator_;
  std::vector<uint8_t> memory_;
  Q7Funccall call_;
  FunccallRunContext context_;
};

TEST_P(Q7ExecutorTest, ReturnOnlyCallTakesFourCycles) {
  simulator_.first_clock = 7;
  simulator_.second_clock = 9;
  simulator_.total_inst_count = 5;
  call_.Set(Q7Funccall::kRegister3, 0x1234);
  Run({Make(9)});
  ASSERT_EQ(simulator_.tqf_records.size(), 1u);
  EXPECT_EQ(simulator_.tqf_records[0]->GetFirstOffset(), 7u);
  EXPECT_EQ(simulator_.tqf_records[0]->GetSecondOffset(), 9u);
  EXPECT_EQ(simulator_.tqf_records[0]->cost, 4u);
  EXPECT_EQ(simulator_.first_clock, 11u);
  EXPECT_EQ(simulator_.second_clock, 13u);
  EXPECT_EQ(simulator_.total_inst_count, 6u);
  EXPECT_EQ(simulator_.registers.at(3), 0x1234u);
  EXPECT_TRUE(simulator_.inst_index.empty());
  EXPECT_EQ(simulator_.current_inst, nullptr);
  EXPECT_EQ(simulator_.current_inst_index, -1);
}

TEST_P(Q7ExecutorTest, ChecksAdvanceTheClocksByTheirOwnRecord) {
  // The setting takes 4 cycles; the load is stamped at 4 and ends at 104; the Check issued at 8
  // therefore takes 96.
  Run({Make(1), Make(32), Check({isa::q7_check::kLoad}), Make(9)});
  ASSERT_EQ(simulator_.tqf_records.size(), 3u);
  EXPECT_EQ(simulator_.tqf_records[0]->GetFirstOffset(), 4u);
  EXPECT_EQ(simulator_.tqf_records[1]->cost, 96u);
  EXPECT_EQ(simulator_.tqf_records[2]->GetFirstOffset(), 104u);
  EXPECT_EQ(simulator_.first_clock, 108u);
  EXPECT_TRUE(simulator_.outstanding.empty());
}

TEST_P(Q7ExecutorTest, TransfersOutstandingTogetherAreOverlapped) {
  Run({Make(1), Make(32), Make(1), Make(34), Check({isa::q7_check::kLoad, isa::q7_check::kStore}), Make(9)});
  EXPECT_EQ(simulator_.async_insts.size(), 2u);
  Run({Make(1), Make(32), Check({isa::q7_check::kLoad}), Make(1), Make(34), Check({isa::q7_check::kStore}), Make(9)});
  EXPECT_TRUE(simulator_.async_insts.empty());
}

TEST_P(Q7ExecutorTest, CallsThatFail) {
  using isa::q7_check::kLoad;
  using isa::q7_check::kStore;
  // Pairing failures end the call before any instruction runs (nothing is printed first).
  const char* kPairing = "^file=[^\n]*, in <[^>]*>, internal error: \nPlease contact QXDK team";
  EXPECT_DEATH(Run({Make(1), Make(32), Make(1), Make(32), Check({kLoad}), Make(9)}), kPairing);
  EXPECT_DEATH(Run({Check({kStore}), Make(9)}), kPairing);
  EXPECT_DEATH(Run({Make(1), Make(32), Make(9)}), kPairing);
  EXPECT_DEATH(Run({Make(9), Make(0)}),
               "internal error: return instruction appears in the middle of a FUNCALL's instructions");
  EXPECT_EXIT(Run({Make(0)}), KilledBySignal(SIGABRT), kFuncallError);
  EXPECT_EXIT(Run({}), KilledBySignal(SIGABRT), kFuncallError);
  EXPECT_DEATH(Run({Make(1), Make(9)}), "internal error: 1 Set_XX instructions are not consumed");
  EXPECT_DEATH(Run({Make(37), Make(9)}), "internal error: 1 asynchronous instructions are not checked");
  // A fetch of a resized image whose width (1) is not a multiple of 16 reaches its handler.
  EXPECT_DEATH(Run({Make(7), Make(9)}), "internal error: load resizer w must be a multiple of 16, but 1");
}

TEST_P(Q7ExecutorTest, PostProcessAndRoiResizeStateAtTheEndOfACall) {
  // An open detection post-process may not end the last call, nor a call that loads the extra area.
  simulator_.pp_sequence_open = true;
  EXPECT_EXIT(Run({Make(9)}), KilledBySignal(SIGABRT), kFuncallError);
  context_.count = 2;
  Run({Make(9)});
  context_.first_call_byte = 1;
  EXPECT_EXIT(Run({Make(9)}), KilledBySignal(SIGABRT), kFuncallError);
  context_.first_call_byte = 0;
  simulator_.pp_sequence_open = false;

  // A ROI resize still pending at the end of the run fails on the second revision only.
  simulator_.roi_resize_pending = 1;
  context_.count = 1;
  if (GetParam()) {
    EXPECT_EXIT(Run({Make(9)}), KilledBySignal(SIGABRT), kFuncallError);
    context_.count = 2;
  }
  Run({Make(9)});
}

// An instruction of an opcode without a treatment.
class UnknownOpcodeInst final : public isa::Q7BInst {
 public:
  uint32_t GetInstKind() const override { return 0; }
  uint32_t GetOpcode() const override { return 39; }
  std::string GetName() const override { return "n"; }
  uint32_t GetEncodedSize() const override { return 8; }
  void Encode(uint8_t*) const override {}
  bool AllFieldsAreSet() const override { return true; }
  std::shared_ptr<BInst> Clone() const override { return std::make_shared<UnknownOpcodeInst>(); }
  std::span<const isa::Q7Field> GetFields() const override { return {}; }
  uint32_t GetFieldValue(size_t) const override { return 0; }
  void SetFieldValue(size_t, uint32_t) override {}
  uint64_t EncodeWord() const override { return uint64_t{39} << isa::kQ7OpcodeShift; }
};

TEST_P(Q7ExecutorTest, OpcodeWithoutTreatmentIsNotImplemented) {
  const BInstList insts = {std::make_shared<UnknownOpcodeInst>(), Make(9)};
  simulator_.run_context = context_;
  simulator_.inst_index[insts[0].get()] = 0;
  simulator_.inst_index[insts[1].get()] = 1;
  EXPECT_DEATH(simulator_.RunDecodedInstructions(insts, GetParam()),
               "not implemented: .*execute machine instruction n");
}

INSTANTIATE_TEST_SUITE_P(BothChips, Q7ExecutorTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Q7A" : "Q7"; });

}  // namespace
}  // namespace qxdk
