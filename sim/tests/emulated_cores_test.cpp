// The emulated cores on second-generation streams of a Check and an Interrupt word, run by
// simulators that only record their calls: core masks and the records they rewrite, interrupt
// numbers, the completion queues and their waits, the per-core step's checks and descriptors,
// failed cores, the drain, and the DSP remote calls.
#include "sim/emulated_cores.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "isa/v31/v31_binst.h"
#include "isa/v31/v31_funccall.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "sim/dsp_rpc.h"
#include "sim/emulated_driver.h"
#include "sim/emulated_memory.h"
#include "sim/q7_funccall.h"
#include "sim/q7q7a_simulator.h"
#include "sim/simulate_funccalls.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// What the recording simulators saw, in call order.
struct SeenCall {
  int32_t core = 0;
  uint32_t instruction_address = 0;
  uint8_t* memory_base = nullptr;
  /// The allocation number of the descriptor block: blocks are numbered in allocation order.
  uint32_t block_id = 0;
  uint8_t call_byte = 0;
  uint64_t first_address = 0;
};
std::mutex g_seen_mutex;
std::vector<SeenCall> g_seen;
// Run by the simulators inside each call, when set.
std::function<void()> g_during_run;

class RecordingSimulator final : public Simulator {
 public:
  explicit RecordingSimulator(int32_t core)
      : Simulator(std::make_unique<testing::FakeMarchConfig>(kMarchV31, 8, 1), core) {}
  void RunFunccall(const FunccallRunContext& context) override {
    if (g_during_run) g_during_run();
    const uint32_t block =
        ProcessTnxMemory().GetBlockByTnxAddr(reinterpret_cast<uintptr_t>(context.descriptors), false).id;
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_seen.push_back({core_index, context.funccall->GetInstructionAddr(), tnx_memory_base, block,
                      context.second_call_byte, context.first_address});
  }
};

// A first-generation simulator whose calls only record the call's registers.
class RecordingQ7Simulator final : public Q7Q7ASimulator {
 public:
  RecordingQ7Simulator() : Q7Q7ASimulator(MakeMarchConfig(kMarchQ7), 0) {}
  void RunFunccall(const FunccallRunContext& context) override {
    const auto* call = dynamic_cast<const Q7Funccall*>(context.funccall);
    for (uint32_t i = 0; i < 6; ++i) registers_seen.push_back(call->GetRegister(i));
    flags_seen = call->Get(Q7Funccall::kResizerDisable);
  }
  std::vector<uint32_t> registers_seen;
  uint32_t flags_seen = 0;
};

constexpr size_t kRecordBytes = 1080;

// Records of the second generation: each (core, interrupt number), all running the same stream.
class CoresTest : public ::testing::Test {
 protected:
  CoresTest() {
    for (uint32_t core : {0u, 1u}) InstallCachedSimulator(core, std::make_shared<RecordingSimulator>(core));
    {
      std::lock_guard<std::mutex> lock(g_seen_mutex);
      g_seen.clear();
    }
    stream_ = tnx_mem_alloc(64, 0);
    isa::V31Check check;
    check.SetGo(true);
    isa::V31Interrupt interrupt;
    interrupt.SetGo(true);
    const uint64_t words[] = {check.EncodeWord(), interrupt.EncodeWord()};
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(stream_)), words, sizeof(words));
  }
  ~CoresTest() override {
    tnx_mem_free(stream_);
    InstallCachedSimulator(0, nullptr);
    InstallCachedSimulator(1, nullptr);
  }

  std::vector<uint8_t> Records(const std::vector<std::pair<uint32_t, uint32_t>>& calls, uint32_t march = kMarchV31) {
    std::vector<uint8_t> bytes(kRecordBytes * calls.size(), 0);
    for (size_t i = 0; i < calls.size(); ++i) {
      uint8_t* record = bytes.data() + kRecordBytes * i;
      Put<uint64_t>(record, 0, 2);
      Put<uint32_t>(record, 8, march);
      Put<uint64_t>(record, 16, stream_);
      Put<uint32_t>(record, 24, 2);
      Put<uint32_t>(record, 28, calls[i].second);
      Put<uint32_t>(record, 32, calls[i].first);
      for (size_t r = 0; r < 12; ++r) Put<int32_t>(record, 136 + 4 * r, 255);
    }
    return bytes;
  }
  template <typename T>
  static void Put(uint8_t* record, size_t offset, T value) {
    std::memcpy(record + offset, &value, sizeof(T));
  }
  static uint32_t CoreOf(const std::vector<uint8_t>& records, size_t index) {
    uint32_t core = 0;
    std::memcpy(&core, records.data() + kRecordBytes * index + 32, 4);
    return core;
  }
  static std::vector<int32_t> SeenCores() {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    std::vector<int32_t> cores;
    for (const SeenCall& call : g_seen) cores.push_back(call.core);
    return cores;
  }

  uint64_t stream_ = 0;
};

TEST_F(CoresTest, MasksChooseTheQueueAndTheRecordsCores) {
  struct Case {
    uint32_t mask;
    uint32_t collect_mask;
    uint32_t number;
    uint32_t core;
  };
  // Only the two low bits count: 5 acts as 1, 6 as 2.
  const Case kCases[] = {{1, 1, 101, 0}, {5, 1, 102, 0}, {2, 2, 103, 1}, {6, 2, 104, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mask);
    std::vector<uint8_t> records = Records({{1 - c.core, 0}, {1 - c.core, c.number}});
    ASSERT_EQ(cnn_core_set_fc(records.data(), 2, c.mask, 0), 0);
    EXPECT_EQ(CoreOf(records, 0), c.core);
    EXPECT_EQ(CoreOf(records, 1), c.core);
    EXPECT_EQ(cnn_core_check_fc_done(c.collect_mask, static_cast<int32_t>(c.number), 1),
              static_cast<int32_t>(c.number));
  }
  EXPECT_EQ(SeenCores(), (std::vector<int32_t>{0, 0, 0, 0, 1, 1, 1, 1}));
  // Masks 0 and 4 are refused and change nothing.
  for (uint32_t mask : {0u, 4u}) {
    std::vector<uint8_t> records = Records({{1, 105}});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cnn_core_set_fc(records.data(), 1, mask, 0), -1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("in cnn_core_set_fc)set fc core mask invalid!\n"),
              std::string::npos);
    EXPECT_EQ(CoreOf(records, 0), 1u);
  }
  std::vector<uint8_t> records = Records({{0, 106}});
  EXPECT_EQ(cnn_core_set_fc(records.data(), 0, 1, 0), -1);
  EXPECT_EQ(SeenCores().size(), 8u);
}

TEST_F(CoresTest, BothCoresPostTheNumberOnceToTheirQueue) {
  std::vector<uint8_t> records = Records({{1, 0}, {1, 111}, {0, 0}, {0, 111}});
  ASSERT_EQ(cnn_core_set_fc(records.data(), 4, 3, 0), 0);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(CoreOf(records, i), i < 2 ? 1u : 0u);
  // Core 0's step, which starts its worker, comes first: its descriptor block is the earlier
  // one. The two workers then run side by side.
  {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    ASSERT_EQ(g_seen.size(), 4u);
    std::map<int32_t, std::set<uint32_t>> blocks;
    for (const SeenCall& call : g_seen) blocks[call.core].insert(call.block_id);
    ASSERT_EQ(blocks[0].size(), 1u);
    ASSERT_EQ(blocks[1].size(), 1u);
    EXPECT_LT(*blocks[0].begin(), *blocks[1].begin());
  }
  std::vector<uint8_t> next = Records({{0, 112}});
  ASSERT_EQ(cnn_core_set_fc(next.data(), 1, 3, 0), 0);
  EXPECT_EQ(cnn_core_wait_fc_done(3, 1), 111);
  EXPECT_EQ(cnn_core_wait_fc_done(3, 1), 112);
}

TEST_F(CoresTest, CompletedNumbersWaitToBeCollected) {
  // An uncollected number may be submitted again: it is then queued twice.
  std::vector<uint8_t> records = Records({{0, 121}});
  ASSERT_EQ(cnn_core_set_fc(records.data(), 1, 1, 0), 0);
  ASSERT_EQ(cnn_core_set_fc(records.data(), 1, 1, 0), 0);
  // A time-out of 0 gives -1 even with the number queued.
  EXPECT_EQ(cnn_core_check_fc_done(1, 121, 0), -1);
  EXPECT_EQ(cnn_core_check_fc_done(1, 121, 1), 121);
  EXPECT_EQ(cnn_core_check_fc_done(1, 121, 1), 121);
  // The any-core queue holds only what was submitted to it.
  std::vector<uint8_t> both = Records({{0, 122}});
  std::vector<uint8_t> any = Records({{0, 123}});
  ASSERT_EQ(cnn_core_set_fc(both.data(), 1, 3, 0), 0);
  ASSERT_EQ(cnn_core_set_fc(any.data(), 1, 0xFFFFFFFF, 0), 0);
  EXPECT_EQ(cnn_core_wait_fc_done(0xFFFFFFFF, 1), 123);
  EXPECT_EQ(qx_tnx_core_check_fc_done(3, 122, 1), 122);
  // Refused waits.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cnn_core_check_fc_done(1, 0, 1), -1);
  EXPECT_EQ(cnn_core_check_fc_done(4, 121, 1), -1);
  EXPECT_EQ(cnn_core_wait_fc_done(0, 1), -1);
  EXPECT_EQ(cnn_core_wait_fc_done(1, 0), -1);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find(")check_fc_done api should not be called with interrupt 0. 0 means no interrupt will be "
                         "raised.\n"),
            std::string::npos);
  EXPECT_EQ(CountOccurrences(printed, ")wait fc done core mask invalid!\n"), 2);
}

TEST_F(CoresTest, AFailedCoreCountsAsItsCompletion) {
  // Core 1's record has a register the host cannot place: the submission returns 51 and its
  // number is posted as failed.
  std::vector<uint8_t> records = Records({{0, 131}, {1, 131}});
  Put<int32_t>(records.data() + kRecordBytes + 136, 0, 258);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cnn_core_set_fc(records.data(), 2, 3, 0), 51);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().substr(0, 32), "qxrtErrorFunctionNotImplemented\n");
  EXPECT_EQ(cnn_core_check_fc_done(3, 131, 1), -1);
  EXPECT_EQ(SeenCores(), (std::vector<int32_t>{0}));
  // The number is free again, and both cores run.
  Put<int32_t>(records.data() + kRecordBytes + 136, 0, 255);
  ASSERT_EQ(cnn_core_set_fc(records.data(), 2, 3, 0), 0);
  EXPECT_EQ(cnn_core_check_fc_done(3, 131, 1), 131);
  // A march without descriptors cannot allocate its empty block.
  std::vector<uint8_t> unknown = Records({{0, 132}}, MakeMarchCode("ZZZ"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cnn_core_set_fc(unknown.data(), 1, 1, 0), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: generating funccalls for unknown march is not implemented\n"
            "WARNING: alloc 0 for tnx fc failed.\n");
  EXPECT_EQ(cnn_core_check_fc_done(1, 132, 1), -1);
}

TEST_F(CoresTest, RecordOrderChecksEndTheProcess) {
  std::vector<uint8_t> switching = Records({{0, 0}, {1, 0}, {0, 141}});
  EXPECT_EXIT(cnn_core_set_fc(switching.data(), 3, 3, 0), ExitedWithCode(2),
              "^ERROR: tnx functioncall is not sorted properly. core switch occurs more than 1 time.\n$");
  std::vector<uint8_t> twice = Records({{0, 142}, {0, 143}});
  EXPECT_EXIT(cnn_core_set_fc(twice.data(), 2, 3, 0), ExitedWithCode(2),
              "^ERROR: tnx functioncall interrupt is not configured properly.\n$");
  // Core 0 carries no interrupt number: its completion names none in flight. (The wait keeps the
  // submission's number from ending the statement before core 0's worker reports.)
  std::vector<uint8_t> silent = Records({{0, 0}, {1, 144}});
  EXPECT_DEATH(
      {
        cnn_core_set_fc(silent.data(), 2, 3, 0);
        cnn_core_check_fc_done(3, 144, 1);
      },
      "internal error: \n");
}

TEST_F(CoresTest, DdrBaseShiftsTheSimulatorsMemory) {
  std::vector<uint8_t> records = Records({{0, 151}});
  ASSERT_EQ(cnn_core_set_fc(records.data(), 1, 1, 0), 0);
  ASSERT_EQ(cnn_core_check_fc_done(1, 151, 1), 151);
  ASSERT_EQ(setenv("QXDK_SIM_DDR_BASE", "80000000", 1), 0);
  const int32_t shifted = cnn_core_set_fc(records.data(), 1, 1, 0);
  unsetenv("QXDK_SIM_DDR_BASE");
  ASSERT_EQ(shifted, 0);
  ASSERT_EQ(cnn_core_check_fc_done(1, 151, 1), 151);
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  ASSERT_EQ(g_seen.size(), 2u);
  // The physical addresses grow by the base and the host base shrinks by it, so host addresses
  // stay where they were.
  EXPECT_EQ(g_seen[1].instruction_address, g_seen[0].instruction_address + 0x80000000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(g_seen[0].memory_base) - reinterpret_cast<uintptr_t>(g_seen[1].memory_base),
            0x80000000u);
}

TEST_F(CoresTest, DrainReleasesBusyCoresAndDebugRecords) {
  SimulationControl& control = ProcessSimulationControl();
  const uint64_t block = tnx_mem_alloc(64, 0);
  qxrt_tnx_execute_debug_info_t record = MakeDefaultExecuteDebugInfo();
  record.statistics[kStatCycles] = 40;
  record.statistics[kStatReadDdrBytes] = 3;
  InstallDriverDebugRecords(&record);
  control.core_busy[0] = block;
  const uint64_t cycles_before = control.totals[kStatCycles];
  cnn_wait_for_all_interrupts();
  EXPECT_EQ(control.core_busy[0], 0u);
  EXPECT_EQ(ProcessTnxMemory().GetBlockByTnxAddr(block, true).in_use, 0);
  EXPECT_TRUE(control.debug_records.empty());
  EXPECT_TRUE(control.call_attributes.empty());
  EXPECT_EQ(control.debug_template, nullptr);
  // Both cores' records were added.
  EXPECT_EQ(control.totals[kStatCycles], cycles_before + 80);
  // Nothing in flight and nothing busy: nothing to do.
  cnn_wait_for_all_interrupts();
  EXPECT_EQ(control.core_busy[1], 0u);
}

TEST_F(CoresTest, DrainAddsTheSlowestCoreToTheRunTime) {
  SimulationControl& control = ProcessSimulationControl();
  // Per core: cycles, microseconds, extra cycles and extra microseconds; the model's core count.
  const struct {
    uint64_t core0[4];
    uint64_t core1[4];
    uint32_t model_cores;
    uint64_t cycles;
    uint64_t microseconds;
  } cases[] = {
      {{300, 1, 0, 0}, {900, 2, 0, 0}, 1, 900, 2},
      // The extra cycles count only for a model of more than one core.
      {{300, 1, 50, 4}, {900, 2, 0, 0}, 1, 900, 2},
      {{300, 1, 50, 4}, {900, 2, 0, 0}, 2, 950, 6},
  };
  for (const auto& c : cases) {
    qxrt_tnx_execute_debug_info_t record = MakeDefaultExecuteDebugInfo();
    record.count = c.model_cores;
    InstallDriverDebugRecords(&record);
    for (int core = 0; core < 2; ++core) {
      const uint64_t* figures = core == 0 ? c.core0 : c.core1;
      control.debug_records[core].statistics[kStatCycles] = figures[0];
      control.debug_records[core].statistics[kStatMicroseconds] = figures[1];
      control.debug_records[core].statistics[kStatExtraCycles] = figures[2];
      control.debug_records[core].statistics[kStatExtraMicroseconds] = figures[3];
    }
    const uint64_t cycles_before = control.totals[kStatTotalCycles];
    const uint64_t time_before = control.totals[kStatTotalMicroseconds];
    cnn_wait_for_all_interrupts();
    EXPECT_EQ(control.totals[kStatTotalCycles] - cycles_before, c.cycles) << c.model_cores;
    EXPECT_EQ(control.totals[kStatTotalMicroseconds] - time_before, c.microseconds) << c.model_cores;
  }
}

TEST_F(CoresTest, FirstGenerationCallsReachTheirSimulatorDecoded) {
  auto simulator = std::make_shared<RecordingQ7Simulator>();
  InstallCachedSimulator(0, simulator);
  std::vector<uint8_t> records = Records({{0, 181}}, kMarchQ7);
  for (uint64_t i = 0; i < 6; ++i) Put<uint64_t>(records.data(), 40 + 8 * i, stream_ + 8 * i);
  ASSERT_EQ(cnn_core_set_fc(records.data(), 1, 1, 0), 0);
  EXPECT_EQ(cnn_core_check_fc_done(1, 181, 1), 181);
  ASSERT_EQ(simulator->registers_seen.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(simulator->registers_seen[i], tnx_mem_phyaddr(stream_ + 8 * i)) << i;
  EXPECT_EQ(simulator->flags_seen, 1u);
}

TEST_F(CoresTest, ANumberInFlightIsRefused) {
  std::vector<uint8_t> records = Records({{0, 171}});
  std::vector<uint8_t> again = Records({{1, 171}});
  int32_t nested = 0;
  g_during_run = [&] { nested = cnn_core_set_fc(again.data(), 1, 2, 0); };
  ::testing::internal::CaptureStdout();
  const int32_t result = cnn_core_set_fc(records.data(), 1, 1, 0);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  g_during_run = nullptr;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(nested, -2);
  EXPECT_NE(printed.find(")The interrupt number has been used, please choose another number from 1 to 4095.\n"),
            std::string::npos);
  // The refused records were rewritten all the same; nothing of them ran.
  EXPECT_EQ(CoreOf(again, 0), 1u);
  EXPECT_EQ(SeenCores(), (std::vector<int32_t>{0}));
  EXPECT_EQ(cnn_core_check_fc_done(1, 171, 1), 171);
}

TEST_F(CoresTest, InstalledDebugRecordsReceiveThePerCallTables) {
  qxrt_tnx_execute_debug_info_t record = MakeDefaultExecuteDebugInfo();
  InstallDriverDebugRecords(&record);
  std::vector<uint8_t> records = Records({{0, 0}, {0, 161}});
  records[12] = 5;
  records[kRecordBytes + 12] = 6;
  const uint64_t debug_address = stream_ + 32;
  Put<uint64_t>(records.data() + kRecordBytes, 1064, debug_address);
  ASSERT_EQ(cnn_core_set_fc(records.data(), 2, 1, 0), 0);
  EXPECT_EQ(cnn_core_check_fc_done(1, 161, 1), 161);
  {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].call_byte, 5);
    EXPECT_EQ(g_seen[1].call_byte, 6);
    // A debug address of 0 resolves to none; the other to its host address again.
    EXPECT_EQ(g_seen[0].first_address, 0u);
    EXPECT_EQ(g_seen[1].first_address, debug_address);
  }
  SimulationControl& control = ProcessSimulationControl();
  EXPECT_EQ(control.call_attributes[0], (std::vector<uint8_t>{5, 6}));
  EXPECT_EQ(control.debug_records[0].second_call_bytes, control.call_attributes[0].data());
  EXPECT_EQ(control.debug_addresses_a[0].size(), 2u);
  EXPECT_EQ(control.debug_records[1].first_call_addresses, nullptr);
  cnn_wait_for_all_interrupts();
  EXPECT_TRUE(control.debug_records.empty());
}

TEST(CoreNumbersTest, ReservationsRunOutAt4095) {
  const ChildResult child = RunInChild([] {
    for (int32_t expected = 1; expected <= 4095; ++expected) {
      if (cnn_core_fc_avl_id(0) != expected) std::_Exit(3);
    }
    if (qx_tnx_core_fc_avl_id(0) != -1) std::_Exit(4);
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(qx_tnx_core_open(1), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "core[1] open!\n");
  EXPECT_EQ(qx_tnx_core_num(0), 2);
}

// Stands for tnx_mem_phyaddr: host addresses from 0x7f0000000000 map to physical 0x80000000 on.
uint64_t FakePhys(uint64_t address) { return address == 0 ? 0 : address - 0x7f0000000000u + 0x80000000u; }

uint32_t Word32(const uint8_t* bytes, size_t offset) {
  uint32_t word = 0;
  std::memcpy(&word, bytes + offset, 4);
  return word;
}

TEST(DeviceDescriptorTest, FirstGenerationWords) {
  std::vector<uint8_t> record(kRecordBytes, 0);
  const auto put64 = [&](size_t offset, uint64_t value) { std::memcpy(record.data() + offset, &value, 8); };
  put64(16, 0x7f0000000100u);
  record[24] = 12;
  record[28] = 0x34;
  record[29] = 0x12;
  record[30] = 0x01;  // interrupt 0x11234: its low 16 bits
  for (uint64_t i = 0; i < 6; ++i) put64(40 + 8 * i, 0x7f0000001000u + 0x10 * i);
  uint8_t out[64];
  EncodeQ7DeviceFunccall(record.data(), 0, &FakePhys, out);
  EXPECT_EQ(Word32(out, 56), 0x80001000u);  // register 0
  EXPECT_EQ(Word32(out, 52), 0x80001010u);
  EXPECT_EQ(Word32(out, 48), 0x80001020u);
  EXPECT_EQ(Word32(out, 44), 0x80001030u);
  EXPECT_EQ(Word32(out, 4), 0x80001040u);
  EXPECT_EQ(Word32(out, 0), 0x80001050u);  // register 5
  EXPECT_EQ(Word32(out, 60), 0x80000100u);
  EXPECT_EQ(Word32(out, 40), 12u);
  EXPECT_EQ(out[30] | out[31] << 8, 0x1234);
  EXPECT_EQ(out[8], 0x04);
  for (size_t at = 9; at < 30; ++at) EXPECT_EQ(out[at], 0) << at;

  // A heap register on core 1 holds an offset from that core's heap base; the descriptor flag.
  put64(96, 0x7f0000020000u);
  put64(40 + 8 * 2, 0x123400000040u);
  record[104] = 2;
  record[113] = 1;
  record[112] = 9;
  EncodeQ7DeviceFunccall(record.data(), 1, &FakePhys, out);
  EXPECT_EQ(Word32(out, 48), 0x80020040u);
  EXPECT_EQ(out[8], 0x14);

  // The resizer: region top -2, left 4 starts at the Y address (row 0, column 4 rounded down).
  put64(120, 0x7f0000004000u);
  const auto put16 = [&](size_t offset, int16_t value) { std::memcpy(record.data() + offset, &value, 2); };
  put16(136, 10);
  put16(138, 64);
  put16(140, 64);
  put16(142, -2);
  put16(144, 7);
  put16(146, 4);
  put16(148, 63);
  put16(152, 200);
  put16(154, 300);
  record[156] = 3;
  put16(158, 32);
  put16(160, 48);
  EncodeQ7DeviceFunccall(record.data(), 1, &FakePhys, out);
  EXPECT_EQ(Word32(out, 36), 0x80004000u);
  EXPECT_EQ(Word32(out, 32), 0u);
  EXPECT_EQ(out[8], 0x11);  // nearest padding, the descriptor flag, no UV
  EXPECT_EQ(out[20] | out[21] << 8, 0xFFFE);
  EXPECT_EQ(out[22], 4);
  EXPECT_EQ(out[16], 7);
  EXPECT_EQ(out[26], 9);
  EXPECT_EQ(out[28], 63);
  EXPECT_EQ(out[24], 64);
  EXPECT_EQ(out[12] | out[13] << 8, 200);
  EXPECT_EQ(out[14] | out[15] << 8, 300);
  EXPECT_EQ(out[10], 31);
  EXPECT_EQ(out[11], 47);
  put16(142, 1);
  EXPECT_EXIT(EncodeQ7DeviceFunccall(record.data(), 1, &FakePhys, out), KilledBySignal(SIGABRT),
              "^ERROR! TNX RESIZER ROI t1 l4 r63 b7 IS ILLEGAL.\n$");
  record[114] = 1;
  EXPECT_DEATH(EncodeQ7DeviceFunccall(record.data(), 1, &FakePhys, out), "internal error: ram not implemented");
}

TEST(DeviceDescriptorTest, SecondGenerationWords) {
  std::vector<uint8_t> record(kRecordBytes, 0);
  const auto put64 = [&](size_t offset, uint64_t value) { std::memcpy(record.data() + offset, &value, 8); };
  const auto put32 = [&](size_t offset, uint32_t value) { std::memcpy(record.data() + offset, &value, 4); };
  put64(16, 0x7f0000000100u);
  put32(24, 4);
  put32(28, 7);
  for (size_t r = 0; r < 12; ++r) put32(136 + 4 * r, 255);
  put32(136, 257);
  put64(40, 0x30);
  put64(184, 0x7f0000010000u);
  put64(192, 0x7f0000020000u);
  record[200] = 1;
  record[201] = 1;
  put32(204, 5);
  uint8_t out[64];
  ASSERT_TRUE(EncodeV31DeviceFunccall(record.data(), 1, &FakePhys, out));
  EXPECT_EQ(Word32(out, 0), 0x80000100u);
  EXPECT_EQ(Word32(out, 4), 4u);
  EXPECT_EQ(Word32(out, 8), 7u);
  EXPECT_EQ(Word32(out, 12), 0xC0000005u);
  EXPECT_EQ(Word32(out, 16), 0x80020030u);  // core 1's heap base, at 192
  ASSERT_TRUE(EncodeV31DeviceFunccall(record.data(), 0, &FakePhys, out));
  EXPECT_EQ(Word32(out, 16), 0x80010030u);
  put32(204, 0x40000000);
  EXPECT_DEATH(EncodeV31DeviceFunccall(record.data(), 0, &FakePhys, out), "internal error: numeric overflow");
}

TEST(DeviceDescriptorTest, DdrBaseShiftsEveryAddress) {
  const uint64_t block = tnx_mem_alloc(256, 0);
  std::vector<uint8_t> record(kRecordBytes, 0);
  std::memcpy(record.data() + 16, &block, 8);
  const uint64_t register0 = block + 16;
  std::memcpy(record.data() + 40, &register0, 8);
  uint8_t plain[64], shifted[64];
  EncodeQ7DeviceFunccall(record.data(), 0, &tnx_mem_phyaddr, plain);
  ASSERT_EQ(setenv("QXDK_SIM_DDR_BASE", "80000000", 1), 0);
  EncodeQ7DeviceFunccall(record.data(), 0, &tnx_mem_phyaddr, shifted);
  unsetenv("QXDK_SIM_DDR_BASE");
  EXPECT_EQ(Word32(shifted, 60), Word32(plain, 60) + 0x80000000u);
  EXPECT_EQ(Word32(shifted, 56), Word32(plain, 56) + 0x80000000u);
  EXPECT_EQ(Word32(plain, 56), Word32(plain, 60) + 16);
  tnx_mem_free(block);
}

TEST(DspRpcTest, TasksRunOnThreadsAndHandBackTheirStatus) {
  const ChildResult child = RunInChild([] {
    const int32_t control[3] = {0, 66, 1};
    const int32_t refused[3] = {0, 65, 1};
    // A task of no nodes succeeds; one of an unknown node type fails with 51.
    std::vector<uint8_t> nodes(48, 0);
    nodes[4] = 1;
    nodes[16] = 99;
    qxrt_dsp_task_t empty{0, 0, 0};
    qxrt_dsp_task_t unknown{reinterpret_cast<uintptr_t>(nodes.data()) + kDspAddressBias, 0, 48};
    void* first = nullptr;
    void* second = nullptr;
    void* third = nullptr;
    if (qxDSPRpc(&first, &empty, nullptr, control) != 0) std::_Exit(3);
    if (qxDSPRpc(&second, &unknown, nullptr, control) != 0) std::_Exit(4);
    if (qxDSPRpc(&third, &empty, nullptr, refused) != -1) std::_Exit(5);
    std::fprintf(stderr, "\n");
    if (reinterpret_cast<uintptr_t>(first) != 255 || reinterpret_cast<uintptr_t>(second) != 256) std::_Exit(6);
    if (qxDSPReleaseTask(second) != 0) std::_Exit(7);
    if (qxDSPWaitTaskDone(first) != 0) std::_Exit(8);
    if (qxDSPWaitTaskDone(second) != 51) std::_Exit(9);
    if (qxDSPWaitTaskDone(third) != -1) std::_Exit(10);
    // Collected already, and never handed out.
    if (qxDSPWaitTaskDone(first) != -1) std::_Exit(11);
    if (qxDSPWaitTaskDone(reinterpret_cast<void*>(999)) != -1) std::_Exit(12);
    if (qxDSPRpc(nullptr, &empty, nullptr, nullptr) != -1) std::_Exit(13);
    if (qxDSPRpc(&first, &empty, nullptr, nullptr) != -1) std::_Exit(14);
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("dsp_rpc cmd is unsuppoted: 65\n"), std::string::npos) << child.output;
  EXPECT_EQ(CountOccurrences(child.output, "dsp waiting task is not set yet.\n"), 2) << child.output;
  EXPECT_NE(child.output.find("dsp_rpc task is null\n"), std::string::npos);
  EXPECT_NE(child.output.find("dsp_rpc ctrl param is null\n"), std::string::npos);
}

}  // namespace
}  // namespace qxdk
