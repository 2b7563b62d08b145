// The second-generation analyzer on the marches' own configurations: the records and cursors of
// an instruction list, the checks' waits, the broadcast convolution, the alignment of two cores,
// and the PMU words of a device run taking the place of the estimates.
#include "hwmodel/v31_perf_analyzer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/tqf_base.h"
#include "hwmodel/perf_analyzer.h"
#include "hwmodel/perf_statistics.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_unit_costs.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "march/tests/v31_test_words.h"

namespace qxdk {
namespace {

using isa::element_type_t;
using isa::module_selector_t;
using isa::tensor_selector_t;
using testing::DdrSize;
using testing::DdrStride;
using ::testing::ExitedWithCode;
using testing::Range;
using testing::Repeat;
using testing::Size;

template <class T>
std::shared_ptr<T> Go(std::shared_ptr<T> word) {
  word->SetGo(true);
  return word;
}
std::shared_ptr<isa::V31Check> Wait(module_selector_t unit) {
  auto check = std::make_shared<isa::V31Check>();
  switch (unit) {
    case module_selector_t::CONV_A:
      check->SetWaitConvA(true);
      break;
    case module_selector_t::ELTWISE:
      check->SetWaitEltwise(true);
      break;
    case module_selector_t::LOAD:
      check->SetWaitLoad(true);
      break;
    case module_selector_t::STORE:
      check->SetWaitStore(true);
      break;
    default:
      break;
  }
  check->SetGo(true);
  return check;
}
// A copy on the element-wise unit (45 cycles a run).
std::shared_ptr<isa::V31Eltwise> Copy(bool go = true) {
  auto word = std::make_shared<isa::V31Eltwise>();
  word->SetFuncOp(0);
  word->SetGo(go);
  return word;
}
std::shared_ptr<isa::V31Transform> Transform() {
  auto word = std::make_shared<isa::V31Transform>();
  word->SetTransformMode(isa::transform_mode_t::COPY_2H_16W_8C);
  word->SetGo(true);
  return word;
}
std::shared_ptr<isa::V31Load> LoadGo() {
  auto word = std::make_shared<isa::V31Load>();
  word->SetLoadMode(isa::load_mode_t::PLAIN);
  word->SetGo(true);
  return word;
}
std::shared_ptr<isa::V31Store> StoreGo() {
  auto word = std::make_shared<isa::V31Store>();
  word->SetStoreMode(isa::store_mode_t::PLAIN);
  word->SetGo(true);
  return word;
}
// The lookup-table pass of the broadcast convolution: 12 cycles on each unit.
std::shared_ptr<isa::V31Conv> BroadcastLut() {
  auto word = std::make_shared<isa::V31Conv>();
  word->SetConvSelector(static_cast<isa::conv_selector_t>(9));
  word->SetConvPass(2);
  word->SetGo(true);
  return word;
}

// PMU words of (event, stamp), little-endian.
std::vector<uint8_t> Pmu(const std::vector<std::pair<uint32_t, uint32_t>>& events) {
  std::vector<uint8_t> bytes;
  for (const auto& [event, stamp] : events) {
    const uint32_t word = event << 26 | stamp;
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(word >> (8 * b)));
  }
  return bytes;
}

// What a record holds, for comparing runs.
using RecordFacts = std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, int32_t, int64_t, int32_t,
                               TQFResourceMap>;
std::vector<RecordFacts> Facts(const PerfAnalyzer& analyzer) {
  std::vector<RecordFacts> facts;
  for (const std::unique_ptr<TQFBase>& record : analyzer.records) {
    auto& perf = dynamic_cast<TQFForPerf&>(*record);
    facts.emplace_back(perf.name, perf.cost, perf.second_cost, perf.second_quantity, perf.GetFirstOffset(),
                       perf.GetSecondOffset(), perf.GetMark(), perf.record_id, perf.kind, perf.GetResourceMap());
  }
  return facts;
}

int32_t KindOf(const TQFBase& record) { return dynamic_cast<const TQFForPerf&>(record).kind; }

class V31PerfAnalyzerTest : public ::testing::Test {
 protected:
  V31PerfAnalyzer analyzer_{MakeMarchConfig(kMarchV31)};
};

TEST_F(V31PerfAnalyzerTest, IssueSlotsOfFourCyclesWhereOnlyChecksWait) {
  const BInstList list = {Repeat(module_selector_t::ELTWISE, 0, 2), Copy(false), Copy(),
                          Wait(module_selector_t::ELTWISE), std::make_shared<isa::V31Check>()};
  analyzer_.Run(list, "", false);
  ASSERT_EQ(analyzer_.records.size(), 3u);
  // The repeat and the word without go only move the cursors.
  TQFBase& copy = *analyzer_.records[0];
  EXPECT_EQ(copy.name, "element_wise");
  EXPECT_EQ(copy.cost, 90u);
  EXPECT_EQ(copy.GetFirstOffset(), 8u);
  EXPECT_EQ(KindOf(copy), 1);
  // The check waits from 12 until the copy's end at 98.
  TQFBase& check = *analyzer_.records[1];
  EXPECT_EQ(check.name, "check");
  EXPECT_EQ(check.GetFirstOffset(), 12u);
  EXPECT_EQ(check.cost, 86u);
  EXPECT_EQ(check.second_cost, 86u);
  EXPECT_EQ(KindOf(check), 2);
  // A check that waits for nothing passes in 4 cycles.
  TQFBase& nop = *analyzer_.records[2];
  EXPECT_EQ(nop.name, "nop");
  EXPECT_EQ(nop.GetFirstOffset(), 98u);
  EXPECT_EQ(nop.GetFirstAddress(), 102u);
  EXPECT_EQ(KindOf(nop), 0);
  for (const auto& record : analyzer_.records) {
    EXPECT_EQ(record->GetMark(), 0);
    EXPECT_EQ(record->record_id, 0);
  }

  // A second run starts from nothing and gives the same records; an empty list gives none.
  const std::vector<RecordFacts> first = Facts(analyzer_);
  analyzer_.Run(list, "", false);
  EXPECT_EQ(Facts(analyzer_), first);
  analyzer_.Run({}, "", false);
  EXPECT_TRUE(analyzer_.records.empty());
}

TEST_F(V31PerfAnalyzerTest, ABroadcastConvolutionMakesARecordOnEachUnit) {
  const BInstList list = {Repeat(module_selector_t::CONV_AB, 1, 1), BroadcastLut(), Copy()};
  analyzer_.Run(list, "", false);
  ASSERT_EQ(analyzer_.records.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(analyzer_.records[i]->name, "conv");
    EXPECT_EQ(analyzer_.records[i]->cost, 12u);
    EXPECT_EQ(analyzer_.records[i]->GetFirstOffset(), 4u);
    EXPECT_EQ(KindOf(*analyzer_.records[i]), 1);
  }
  // It takes one issue slot.
  EXPECT_EQ(analyzer_.records[2]->GetFirstOffset(), 8u);

  // Measured, it takes one duration of each convolution slot and keeps the larger.
  analyzer_.RunWithHardwareData(list, Pmu({{1, 100}, {2, 100}, {10, 150}, {11, 170}, {3, 200}, {12, 210}}));
  EXPECT_EQ(analyzer_.records[1]->cost, 70u);
  EXPECT_EQ(analyzer_.records[1]->second_cost, 70u);
  EXPECT_EQ(analyzer_.records[2]->cost, 10u);
  EXPECT_EQ(analyzer_.pmu_consumed, (std::map<int32_t, uint32_t>{{0, 1}, {1, 1}, {2, 1}}));
}

TEST_F(V31PerfAnalyzerTest, MeasuredDurationsReplaceTheEstimates) {
  const BInstList list = {Repeat(module_selector_t::ELTWISE, 1, 1), Copy(), Copy(), Wait(module_selector_t::ELTWISE)};
  // Out of order, with ignored events.
  analyzer_.RunWithHardwareData(list, Pmu({{12, 130}, {19, 1}, {3, 140}, {12, 410}, {3, 100}, {24, 5}, {20, 999}}));
  EXPECT_EQ(analyzer_.pmu_durations, (std::map<int32_t, std::vector<int32_t>>{{2, {30, 270}}}));
  ASSERT_EQ(analyzer_.records.size(), 3u);
  EXPECT_EQ(analyzer_.records[0]->cost, 30u);
  EXPECT_EQ(analyzer_.records[1]->cost, 270u);
  EXPECT_EQ(analyzer_.records[1]->second_cost, 270u);
  // The check waits for the second copy: issued at 8, done at 278.
  EXPECT_EQ(analyzer_.records[2]->GetFirstAddress(), 278u);

  // An end and a start at the same stamp: a duration of 0, no tangling.
  ::testing::internal::CaptureStderr();
  analyzer_.RunWithHardwareData({Copy()}, Pmu({{12, 10}, {3, 10}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(analyzer_.pmu_durations, (std::map<int32_t, std::vector<int32_t>>{{2, {0}}}));
}

TEST_F(V31PerfAnalyzerTest, PmuDataThatDoesNotMatchTheList) {
  struct Case {
    const char* name;
    BInstList list;
    std::vector<uint8_t> data;
    const char* report;
  };
  const Case kCases[] = {
      {"two copies measured, one run",
       {Copy()},
       Pmu({{3, 1}, {12, 2}, {3, 3}, {12, 4}}),
       "internal error: unmatch numbers of instruction 2\n"},
      {"a unit run without events",
       {Copy(), Transform()},
       Pmu({{3, 1}, {12, 2}}),
       "internal error: unmatch total instruction counter, perf number\\(1\\) with binsts counter\\(2\\)\n"},
      {"only call and check events",
       {Copy()},
       Pmu({{19, 1}, {24, 2}, {20, 3}}),
       "internal error: unmatch total instruction counter, perf number\\(0\\) with binsts counter\\(1\\)\n"},
      {"a second start", {Copy()}, Pmu({{3, 1}, {3, 2}}), "internal error: repeated pmu start stamp for 2\n"},
      {"a start without end",
       {Copy()},
       Pmu({{3, 1}}),
       "internal error: there are some instructions started but not end\\.\n"},
  };
  for (const Case& c : kCases) {
    EXPECT_DEATH(analyzer_.RunWithHardwareData(c.list, c.data), c.report) << c.name;
  }
  // Events of a unit the list does not run: the standard out-of-range failure.
  try {
    analyzer_.RunWithHardwareData({Copy()}, Pmu({{3, 1}, {12, 2}, {4, 3}, {13, 4}}));
    ADD_FAILURE() << "no failure";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
  EXPECT_EXIT(analyzer_.RunWithHardwareData({Copy()}, std::vector<uint8_t>(6, 0)), ExitedWithCode(2),
              "^ERROR: hardware performance data size should bee a multiple of 4, but 6\n");
}

TEST_F(V31PerfAnalyzerTest, AnEndBeforeItsStartIsTangled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the warning was not written before
  EXPECT_DEATH(analyzer_.RunWithHardwareData({Copy()}, Pmu({{12, 5}, {3, 9}})),
               "WARNING: Tangling timestamp for PMU end event: 2 cycle: 5\n.*internal error: there are some "
               "instructions started but not end\\.");
}

TEST_F(V31PerfAnalyzerTest, InstructionsTheAnalyzerRefuses) {
  auto unknown_unit = Repeat(static_cast<module_selector_t>(12), 1, 1);
  EXPECT_EXIT(analyzer_.Run({Copy(), unknown_unit}, "", false), ExitedWithCode(2),
              "^ERROR: instruction 1: invalid module id 12\n");
  // A transfer runs under the list's latest repeat, which must exist.
  EXPECT_DEATH(analyzer_.Run({DdrSize(module_selector_t::LOAD, 64), LoadGo()}, "", false),
               "internal error: \nPlease contact");
  V31PerfAnalyzer first_generation(MakeMarchConfig(kMarchQ7));
  EXPECT_DEATH(first_generation.Run({}, "", false), "march_config_->IsV31Family\\(\\)");
}

TEST_F(V31PerfAnalyzerTest, TheLastRecordCarriesTheSynchronisationOfTwoCores) {
  analyzer_.core_count = 2;
  BInstList list = {Repeat(module_selector_t::ELTWISE, 1, 1), Copy(), Copy(), Copy()};
  list[3]->GetDebugInfo().segment_id = 1;
  list[3]->GetDebugInfo().core_id = 1;
  analyzer_.Run(list, "", false);
  ASSERT_EQ(analyzer_.records.size(), 3u);
  const uint64_t k = GetMulticoreSyncCycles(analyzer_.march_config());
  EXPECT_EQ(analyzer_.records[2]->GetResourceMap(),
            (TQFResourceMap{{"total_multicore_sync_cycles", std::to_string(2 * k)}}));
  EXPECT_TRUE(analyzer_.records[1]->GetResourceMap().empty());
  // Core 1 starts after core 0's 12 cycles and the synchronisation.
  EXPECT_EQ(analyzer_.records[2]->GetFirstOffset(), 12 + k);
  EXPECT_EQ(analyzer_.records[2]->GetMark(), 1);
  EXPECT_EQ(analyzer_.records[2]->record_id, 1);
}

// A function call that loads 1 KiB, convolves it, stores 1 KiB and waits for each; `pad` bytes
// are allocated between the words so that a rebuilt list lies at other addresses.
BInstList Segment(size_t pad, std::vector<std::unique_ptr<char[]>>* padding) {
  BInstList list;
  const auto add = [&](std::shared_ptr<BInst> word) {
    list.push_back(std::move(word));
    padding->push_back(std::make_unique<char[]>(pad + 1));
  };
  const module_selector_t load = module_selector_t::LOAD;
  const module_selector_t conv = module_selector_t::CONV_A;
  const module_selector_t store = module_selector_t::STORE;
  add(Repeat(load, 1, 1));
  add(DdrSize(load, 1024));
  add(DdrStride(load, 1024));
  add(LoadGo());
  add(Wait(load));
  add(Repeat(conv, 1, 1));
  add(Size(conv, tensor_selector_t::INPUT_1, 8, 16, 32));
  add(Size(conv, tensor_selector_t::OUTPUT, 8, 16, 32));
  add(Range(conv, tensor_selector_t::INPUT_1, element_type_t::BITS_8));
  add(Range(conv, tensor_selector_t::OUTPUT, element_type_t::BITS_8));
  auto piece = std::make_shared<isa::V31ConvSubKernel>();
  piece->SetConvSelector(isa::conv_selector_t::CONV_A);
  piece->SetSubKernelIndex(0);
  piece->SetKernelHMinus1(2);
  piece->SetKernelWMinus1(2);
  piece->SetOffsetW(1);
  add(piece);
  auto word = std::make_shared<isa::V31Conv>();
  word->SetConvSelector(isa::conv_selector_t::CONV_A);
  word->SetConvPass(0);
  word->SetSubKernelCount(0);
  add(Go(word));
  add(Wait(conv));
  add(Repeat(store, 1, 1));
  add(DdrSize(store, 1024));
  add(DdrStride(store, 1024));
  add(StoreGo());
  add(Wait(store));
  return list;
}

TEST(V31SegmentTest, HandWorkedTotalsOnBothMarches) {
  for (const uint32_t march : {kMarchV31, kMarchV3E}) {
    V31PerfAnalyzer analyzer(MakeMarchConfig(march));
    std::vector<std::unique_ptr<char[]>> padding;
    analyzer.Run(Segment(0, &padding), "", false);
    ASSERT_EQ(analyzer.records.size(), 6u);
    // The convolution's cycles are the march's estimate of a 3 x 3 convolution of 8 x 16 x 32.
    ConvPerfContext conv;
    conv.config = &analyzer.march_config();
    conv.fin = {1, 8, 16, 32};
    conv.fout = {1, 8, 16, 32};
    conv.kernel_pieces = {{3, 3}};
    conv.parities = {1};
    conv.group_input_channel = 32;
    conv.group_output_channel = 32;
    const uint64_t c = analyzer.march_config().EstimateConvCycles(conv).cost;
    ASSERT_GT(c, 8u);
    // 1 KiB at 15 bytes a cycle (the part cycle dropped, as the hardware model drops it) and 260
    // cycles of latency, each way.
    const uint64_t transfer = 1024 / 15 + 260;
    const std::vector<std::tuple<std::string, uint64_t, uint64_t>> want = {
        {"load", 12, transfer},                // after three register words
        {"check", 16, 12 + transfer - 16},     // until the load is done
        {"conv", 12 + transfer + 24, c},       // after the check and six register words
        {"check", 12 + transfer + 28, c - 4},  // until the convolution is done
        {"store", 12 + transfer + 24 + c + 12, transfer},
        {"check", 12 + transfer + 24 + c + 16, transfer - 4},
    };
    for (size_t i = 0; i < want.size(); ++i) {
      TQFBase& record = *analyzer.records[i];
      EXPECT_EQ(record.name, std::get<0>(want[i])) << i;
      EXPECT_EQ(record.GetFirstOffset(), std::get<1>(want[i])) << i;
      EXPECT_EQ(record.cost, std::get<2>(want[i])) << i;
    }
    EXPECT_EQ(analyzer.records[0]->second_quantity, 1024u);
    EXPECT_EQ(analyzer.records[4]->second_quantity, 1024u);
    const uint64_t total = 12 + transfer + 24 + c + 12 + transfer;
    EXPECT_EQ(AnalyzeSegmentPerformance(analyzer).estimated_cycles, total);
    EXPECT_EQ(AnalyzeSegmentPerformance(analyzer).worst_estimated_cycles, total);

    // Rebuilt at other heap addresses, the same records.
    V31PerfAnalyzer again(MakeMarchConfig(march));
    again.Run(Segment(4096, &padding), "", false);
    EXPECT_EQ(Facts(again), Facts(analyzer));
  }
}

}  // namespace
}  // namespace qxdk
