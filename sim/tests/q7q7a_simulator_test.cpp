// The first-generation simulator's protocol on hand-filled outstanding instructions: the Check's
// waits and timing, the hazard test, settings, the handler table, and the resizer limits of a
// function call.
#include "sim/q7q7a_simulator.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "hwmodel/tqf_records.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "sim/q7_funccall.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

// Field indexes of the Check's wait flags.
constexpr size_t kWaitStage2 = 0, kWaitStage1 = 1, kWaitConv = 4, kWaitReorder = 6, kWaitLoad = 9;

// The two clocks start at different values, 10 and 20, so an expected time shows which clock it
// was built from.
class Q7ProtocolTest : public ::testing::Test {
 protected:
  Q7ProtocolTest() : simulator_(MakeMarchConfig(kMarchQ7), 0) {
    simulator_.first_clock = 10;
    simulator_.second_clock = 20;
  }

  // An issued instruction with its timing record finishing at (first, second).
  template <typename T>
  std::shared_ptr<const BInst> Issue(std::vector<InstUnit> units, uint64_t first, uint64_t second,
                                     int32_t last_flag = -1) {
    // Registers the instruction with the simulator as outstanding, then ties it to a new timing
    // record through tqf_index, so that a later RunCheck can find when it ends. The units listed
    // are the ones the hazard test compares.
    auto inst = std::make_shared<T>();
    AccessRecord& record = simulator_.StartOutstanding(inst, units);
    record.tqf_index = simulator_.MakeTQFForSim(inst);
    // The first clock's time goes in as a base, the second's as a cost over a base of 0.
    simulator_.tqf_records[record.tqf_index]->SetBases(first, 0);
    simulator_.tqf_records[record.tqf_index]->second_cost = second;
    // The default of -1 leaves the attribute absent, which differs from storing 0: the
    // post-process test passes 0 and 1 and expects different waits.
    if (last_flag >= 0) record.attributes["block_last_flag"] = last_flag;
    // From C++17 the right side of an assignment is evaluated before the subscript on the left
    // inserts its key, so the instructions are numbered 0, 1, 2 in the order they are issued.
    simulator_.inst_index[inst.get()] = static_cast<uint32_t>(simulator_.inst_index.size());
    return inst;
  }

  // Flags not listed keep the value a new Check has, so Check({}) is one that waits for nothing
  // but still runs the hazard test.
  std::shared_ptr<const BInst> Check(std::initializer_list<size_t> flags) {
    auto check = std::make_shared<isa::Q7Check>();
    for (size_t flag : flags) check->SetFieldValue(flag, 1);
    return check;
  }

  // Builds a mask of pe_num rows by slice_num columns and marks slices in row 0 alone, so two
  // masks from here collide exactly when they share a slice number. The numbers index the row
  // unchecked and must be below slice_num.
  SramUsageMask Slices(std::initializer_list<uint32_t> used) {
    const MarchConfig& config = simulator_.march_config();
    SramUsageMask mask;
    mask.slices.assign(config.pe_num, std::vector<uint8_t>(config.slice_num, 0));
    mask.values.assign(config.pe_num, 0);
    for (uint32_t slice : used) mask.slices[0][slice] = 1;
    return mask;
  }

  Q7Q7ASimulator simulator_;
};

// With nothing to wait for, the Check ends its own cost of 4 after the current clocks: 10 + 4 = 14
// and 20 + 4 = 24.
TEST_F(Q7ProtocolTest, CheckWithoutFlagsTakesFourCyclesOnBothClocks) {
  simulator_.RunCheck(Check({}));
  ASSERT_EQ(simulator_.tqf_records.size(), 1u);
  TQFBase& record = *simulator_.tqf_records[0];
  EXPECT_EQ(record.GetFirstAddress(), 14u);
  EXPECT_EQ(record.GetSecondAddress(), 24u);
  EXPECT_EQ(record.cost, 4u);
  EXPECT_EQ(record.second_cost, 4u);
  EXPECT_EQ(record.GetSimValue(), 2);
}

// The maximum is taken for each clock separately. The load ends at (100, 30) and the convolution
// at (50, 300), so the Check ends at (100, 300), a pair that belongs to neither. The reorder at
// 5000 would raise both numbers if it were counted by mistake.
TEST_F(Q7ProtocolTest, CheckFinishesWithTheLatestWaitedInstruction) {
  Issue<isa::Q7Load>({InstUnit::kLoad}, 100, 30);
  Issue<isa::Q7Conv>({InstUnit::kConv}, 50, 300);
  const auto reorder = Issue<isa::Q7Reorder>({InstUnit::kReorder}, 5000, 5000);
  simulator_.RunCheck(Check({kWaitLoad, kWaitConv}));
  // The reorder is not waited for and stays.
  ASSERT_EQ(simulator_.outstanding.size(), 1u);
  EXPECT_EQ(simulator_.outstanding[0].first, reorder);
  TQFBase& record = *simulator_.tqf_records.back();
  EXPECT_EQ(record.GetFirstAddress(), 100u);
  EXPECT_EQ(record.GetSecondAddress(), 300u);
  // The reorder survived the first Check with its record intact, so a second Check that names it
  // can still retire it.
  simulator_.RunCheck(Check({kWaitReorder}));
  EXPECT_TRUE(simulator_.outstanding.empty());
}

// block_last_flag decides which waits retire a post-process instruction: with 0 the stage 1 flag
// is enough, with 1 both flags must be set in the same Check, and either one alone aborts.
TEST_F(Q7ProtocolTest, PostProcessStagesWaitForTheirBlocks) {
  Issue<isa::Q7PostProcess>({InstUnit::kPostProcessStage1, InstUnit::kPostProcessStage2}, 40, 40, 0);
  simulator_.RunCheck(Check({kWaitStage1}));
  EXPECT_TRUE(simulator_.outstanding.empty());
  Issue<isa::Q7PostProcess>({InstUnit::kPostProcessStage1, InstUnit::kPostProcessStage2}, 40, 40, 1);
  // EXPECT_EXIT runs its statement in a child process, so the aborting Checks leave the parent's
  // outstanding list as it was and the last Check here still finds the instruction.
  EXPECT_EXIT(simulator_.RunCheck(Check({kWaitStage2})), KilledBySignal(SIGABRT), "^Instruction error detected\n$");
  EXPECT_EXIT(simulator_.RunCheck(Check({kWaitStage1})), KilledBySignal(SIGABRT), "^Instruction error detected\n$");
  simulator_.RunCheck(Check({kWaitStage1, kWaitStage2}));
  EXPECT_TRUE(simulator_.outstanding.empty());
}

TEST_F(Q7ProtocolTest, WaitsAndHazardsThatAbort) {
  // A flag with nothing outstanding, and a flag that two instructions match.
  EXPECT_EXIT(simulator_.RunCheck(Check({kWaitConv})), KilledBySignal(SIGABRT), "^Instruction error detected\n$");
  // The second convolution claims no unit, so the two do not compete for one. What aborts is the
  // single flag matching two instructions, and the text says "error", where the hazard test says
  // "errors".
  Issue<isa::Q7Conv>({InstUnit::kConv}, 1, 1);
  Issue<isa::Q7Conv>({}, 1, 1);
  EXPECT_EXIT(simulator_.RunCheck(Check({kWaitConv})), KilledBySignal(SIGABRT), "^Instruction error detected\n$");
  // The abort happened in a child, so the parent still holds both convolutions and has to drop
  // them before the next case.
  simulator_.outstanding.clear();
  // Load and LoadPyramid share the load unit.
  Issue<isa::Q7Load>({InstUnit::kLoad}, 1, 1);
  Issue<isa::Q7LoadPyramid>({InstUnit::kLoad}, 1, 1);
  EXPECT_EXIT(simulator_.RunCheck(Check({})), KilledBySignal(SIGABRT), "^Instruction errors detected\n$");
  simulator_.outstanding.clear();
  // Different units, one common slice.
  Issue<isa::Q7Load>({InstUnit::kLoad}, 1, 1);
  Issue<isa::Q7Store>({InstUnit::kStore}, 1, 1);
  // The load uses slices 3 and 4 and the store slice 5, which do not overlap, so the first Check
  // must pass. It has no flags and retires nothing, which is why outstanding[1] is still the store
  // when slice 4 is added to it and makes the overlap.
  simulator_.outstanding[0].second.accesses.push_back(Slices({3, 4}));
  simulator_.outstanding[1].second.accesses.push_back(Slices({5}));
  simulator_.RunCheck(Check({}));
  simulator_.outstanding[1].second.accesses.push_back(Slices({4}));
  EXPECT_EXIT(simulator_.RunCheck(Check({})), KilledBySignal(SIGABRT), "^Instruction errors detected\n$");
}

// TakeSetting removes the setting it returns. After opcode 3 is taken, a second request for it
// finds none and aborts; once two settings with opcode 5 are pending, a request for 5 aborts as
// well.
TEST_F(Q7ProtocolTest, TakeSettingNeedsExactlyOne) {
  simulator_.pending_settings = {std::make_shared<isa::Q7SetFeature>(), std::make_shared<isa::Q7SetOutput>()};
  const auto taken = simulator_.TakeSetting(static_cast<uint32_t>(isa::Q7Opcode::kSetFeature));
  EXPECT_EQ(taken->GetOpcode(), 3u);
  ASSERT_EQ(simulator_.pending_settings.size(), 1u);
  EXPECT_EQ(simulator_.pending_settings[0]->GetOpcode(), 5u);
  EXPECT_EXIT(simulator_.TakeSetting(3), KilledBySignal(SIGABRT), "^Instruction error detected\n$");
  simulator_.pending_settings.push_back(std::make_shared<isa::Q7SetOutput>());
  EXPECT_EXIT(simulator_.TakeSetting(5), KilledBySignal(SIGABRT), "^Instruction error detected\n$");
}

TEST(Q7HandlerTableTest, DataOpcodesOfBothTables) {
  for (bool second : {false, true}) {
    const auto& table = Q7HandlerTable(second);
    // Ten opcodes found together with a size of 10 mean that the table holds these and no others;
    // adding a handler requires changing both checks.
    for (uint32_t opcode : {7u, 32u, 33u, 34u, 35u, 36u, 37u, 38u, 40u, 41u}) EXPECT_EQ(table.count(opcode), 1u);
    EXPECT_EQ(table.size(), 10u);
    EXPECT_EQ(table.count(8), 0u);
  }
  // The convolution and pooling handlers are the chip's own; the others are shared.
  EXPECT_NE(Q7HandlerTable(false).at(37), Q7HandlerTable(true).at(37));
  EXPECT_NE(Q7HandlerTable(false).at(38), Q7HandlerTable(true).at(38));
  EXPECT_EQ(Q7HandlerTable(false).at(35), Q7HandlerTable(true).at(35));
}

// The same 64 bytes are decoded by both simulators, so the difference in the resulting type comes
// from the march configuration and not from the record. The 6 at byte 40 comes back as the
// instruction count.
TEST(Q7SimulatorTest, DecodesTheCallOfItsMarch) {
  uint8_t record[64] = {};
  record[40] = 6;
  Q7Q7ASimulator second(MakeMarchConfig(kMarchQ7A), 1);
  const auto call = second.DecodeFunccall(record);
  EXPECT_NE(dynamic_cast<const Q7AFunccall*>(call.get()), nullptr);
  EXPECT_EQ(call->GetInstructionNum(), 6u);
  Q7Q7ASimulator first(MakeMarchConfig(kMarchQ7), 0);
  EXPECT_EQ(dynamic_cast<const Q7AFunccall*>(first.DecodeFunccall(record).get()), nullptr);
  EXPECT_NE(first.config, nullptr);
  EXPECT_EQ(first.march_config().slice_num, 160u);
}

// Keeps the request of a resizer fill; takes the buffer unless told not to.
class CapturingQ7Simulator final : public Q7Q7ASimulator {
 public:
  CapturingQ7Simulator() : Q7Q7ASimulator(MakeMarchConfig(kMarchQ7), 0) {}
  // Replaces the real fill, so the image pointers are recorded but never read. The request is
  // copied, while its pointers still refer to the test's memory. Clearing resizer_buffer_free
  // imitates the effect the caller checks for afterwards.
  void FillResizerBuffer(const ResizerFillRequest& request) override {
    requests.push_back(request);
    if (take_buffer) resizer_buffer_free = 0;
  }
  std::vector<ResizerFillRequest> requests;
  bool take_buffer = true;
};

class ResizerLimitsTest : public ::testing::Test {
 protected:
  // The base call is valid, so a test can break one rule at a time. The Y plane takes 256 x 256 =
  // 0x10000 bytes from 0x100 and ends at 0x10100, inside the 0x20000 bytes of memory.
  ResizerLimitsTest() : simulator_(MakeMarchConfig(kMarchQ7), 0), memory_(0x20000, 0) {
    simulator_.tnx_memory_base = memory_.data();
    simulator_.tnx_memory_size = static_cast<uint32_t>(memory_.size());
    // A 256 x 256 image whose region (0, 0)-(127, 143) becomes 128 x 144.
    call_.Set(Q7Funccall::kYAddress, 0x100);
    call_.Set(Q7Funccall::kResizerImgStride, 256);
    call_.Set(Q7Funccall::kResizerImgHeightM1, 255);
    call_.Set(Q7Funccall::kResizerImgWidthM1, 255);
    call_.Set(Q7Funccall::kDestHeightM1, 127);
    call_.Set(Q7Funccall::kDestWidthM1, 143);
    // Positions are counted in 256ths of a pixel, so a step of 256 moves one source pixel per
    // output pixel and rows 0 to 127 give 128 output rows.
    call_.Set(Q7Funccall::kStepH, 256);
    call_.Set(Q7Funccall::kStepW, 256);
    call_.SetSigned(Q7Funccall::kRoiBottom, 127);
    call_.SetSigned(Q7Funccall::kRoiRight, 143);
  }
  // The context is new on each call, but the buffer state lives in the simulator, so a second Fill
  // sees what the first one left.
  void Fill() {
    FunccallRunContext context;
    context.funccall = &call_;
    simulator_.FillResizerBufferForFunccall(context);
  }

  Q7Q7ASimulator simulator_;
  std::vector<uint8_t> memory_;
  Q7Funccall call_;
};

TEST_F(ResizerLimitsTest, ValidFieldsReachTheResizer) {
  // 128 x 144 is exactly the pixel budget.
  Fill();
  EXPECT_EQ(simulator_.resizer_buffer_free, 0);
  EXPECT_EQ(simulator_.resizer_y.size(), 128u * 144u);
  // The odd top would abort an enabled call, so passing here shows that the disable bit is tested
  // before the limits. Setting the buffer free first makes the unchanged 1 prove that no fill took
  // place.
  simulator_.resizer_buffer_free = 1;
  call_.Set(Q7Funccall::kResizerDisable, 1);
  call_.SetSigned(Q7Funccall::kRoiTop, 1);
  Fill();
  EXPECT_EQ(simulator_.resizer_buffer_free, 1);
}

// The call's addresses point at the region, while the request needs the start of each plane. For Y
// the step back is 32 + 6 x 112 = 704 bytes. The UV plane has half the rows, so its step is 32 + 3
// x 112 = 368 bytes. Column 36 counts as its block start, 32.
TEST(ResizerFillTest, PlaneOriginsStepBackFromTheRegionAddresses) {
  CapturingQ7Simulator simulator;
  std::vector<uint8_t> memory(0x40000, 0);
  simulator.tnx_memory_base = memory.data();
  simulator.tnx_memory_size = static_cast<uint32_t>(memory.size());
  Q7Funccall call;
  // A 64 x 100 image with a UV plane; the region starts at row 6, column 36 (block 32).
  call.Set(Q7Funccall::kYAddress, 0x10000);
  call.Set(Q7Funccall::kUvAddress, 0x20000);
  call.Set(Q7Funccall::kUvEnable, 1);
  call.Set(Q7Funccall::kNearestPadding, 1);
  call.Set(Q7Funccall::kResizerImgStride, 112);
  call.Set(Q7Funccall::kResizerImgHeightM1, 63);
  call.Set(Q7Funccall::kResizerImgWidthM1, 99);
  call.Set(Q7Funccall::kDestHeightM1, 31);
  call.Set(Q7Funccall::kDestWidthM1, 31);
  call.Set(Q7Funccall::kStepH, 200);
  call.Set(Q7Funccall::kStepW, 300);
  call.SetSigned(Q7Funccall::kRoiTop, 6);
  call.SetSigned(Q7Funccall::kRoiLeft, 36);
  call.SetSigned(Q7Funccall::kRoiBottom, 37);
  call.SetSigned(Q7Funccall::kRoiRight, 73);
  FunccallRunContext context;
  context.funccall = &call;
  simulator.FillResizerBufferForFunccall(context);
  ASSERT_EQ(simulator.requests.size(), 1u);
  const ResizerFillRequest& request = simulator.requests[0];
  EXPECT_EQ(request.image, memory.data() + 0x10000 - (32 + 6 * 112));
  EXPECT_EQ(request.chroma, memory.data() + 0x20000 - (32 + 3 * 112));
  // Fields ending in M1 hold the size less one: 63 becomes 64 rows, 99 becomes 100 columns, and
  // the output's 31 becomes 32.
  EXPECT_EQ(request.height, 64u);
  EXPECT_EQ(request.width, 100u);
  EXPECT_EQ(request.stride, 112u);
  // Start positions are scaled to 256ths of a pixel, 6 to 1536 and 36 to 9216, while the ends stay
  // whole, inclusive pixel numbers.
  EXPECT_EQ(request.start_y, 6 * 256);
  EXPECT_EQ(request.start_x, 36 * 256);
  EXPECT_EQ(request.end_y, 37);
  EXPECT_EQ(request.end_x, 73);
  EXPECT_EQ(request.step_h, 200u);
  EXPECT_EQ(request.step_w, 300u);
  EXPECT_EQ(request.dst_height, 32u);
  EXPECT_EQ(request.dst_width, 32u);
  EXPECT_TRUE(request.nearest_padding);
  EXPECT_EQ(request.padding_value, 128);
  // A negative top counts as row 0 of both planes.
  simulator.resizer_buffer_free = 1;
  call.SetSigned(Q7Funccall::kRoiTop, -2);
  // Moving the bottom along with the top keeps the region 32 rows high, from -2 to 29 as from 6 to
  // 37. With the row term gone, just the 32 bytes of the column are subtracted from both
  // addresses.
  call.SetSigned(Q7Funccall::kRoiBottom, 29);
  simulator.FillResizerBufferForFunccall(context);
  EXPECT_EQ(simulator.requests[1].image, memory.data() + 0x10000 - 32);
  EXPECT_EQ(simulator.requests[1].chroma, memory.data() + 0x20000 - 32);
  // A fill that leaves the buffer free is an internal error.
  simulator.resizer_buffer_free = 1;
  simulator.take_buffer = false;
  EXPECT_DEATH(simulator.FillResizerBufferForFunccall(context), "internal error: should not be read now");
}

TEST_F(ResizerLimitsTest, FieldsOutsideTheLimitsFailTheCall) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must work
    // on the call they are given.
    void (*change)(Q7Funccall& call);
  };
  using F = Q7Funccall;
  const Case kCases[] = {
      {"odd top", [](F& c) { c.SetSigned(F::kRoiTop, 1); }},
      {"256 x 256 is beyond the pixel budget",
       [](F& c) {
         // 256 x 256 is 65536 pixels, against the 128 x 144 = 18432 that just fit.
         c.Set(F::kDestHeightM1, 255);
         c.Set(F::kDestWidthM1, 255);
       }},
      {"width not a multiple of 16", [](F& c) { c.Set(F::kDestWidthM1, 135); }},
      {"narrower than 32", [](F& c) { c.Set(F::kDestWidthM1, 15); }},
      {"stride below the width", [](F& c) { c.Set(F::kResizerImgStride, 240); }},
      {"unaligned Y address", [](F& c) { c.Set(F::kYAddress, 0x108); }},
      {"bottom above top", [](F& c) { c.SetSigned(F::kRoiBottom, -2); }},
      {"even bottom with a UV plane",
       [](F& c) {
         c.Set(F::kUvAddress, 0x8000);
         c.SetSigned(F::kRoiBottom, 126);
       }},
      {"too few rows reached", [](F& c) { c.Set(F::kStepH, 16); }},
      {"Y plane past device memory", [](F& c) { c.Set(F::kYAddress, 0x1FF00); }},
      {"UV plane past device memory",
       [](F& c) {
         c.Set(F::kUvEnable, 1);
         // The UV plane has 128 rows of 256 bytes, so from 0x1C000 it would end at 0x24000, beyond
         // the 0x20000 bytes of memory.
         c.Set(F::kUvAddress, 0x1C000);
         c.SetSigned(F::kRoiBottom, 127);
         c.SetSigned(F::kRoiRight, 143);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The change is made in the parent and has to be undone after the case. Fill runs in the
    // child, so the parent's resizer buffer stays free and a case cannot fail merely because an
    // earlier one took it.
    const Q7Funccall saved = call_;
    c.change(call_);
    EXPECT_EXIT(Fill(), KilledBySignal(SIGABRT), "^Funccall error deteced\n$");
    call_ = saved;
  }
  // A UV plane with odd bottom and right passes.
  call_.Set(F::kUvAddress, 0x8000);
  call_.Set(F::kUvEnable, 1);
  Fill();
  EXPECT_EQ(simulator_.resizer_buffer_free, 0);
  // Chroma is halved in both directions, so 128 x 144 output pixels give 64 x 72 U values.
  EXPECT_EQ(simulator_.resizer_u.size(), 64u * 72u);
  // The same valid call now fails because the fill before it still holds the resizer buffer.
  EXPECT_EXIT(Fill(), KilledBySignal(SIGABRT), "^Funccall error deteced\n$");
}

}  // namespace
}  // namespace qxdk
