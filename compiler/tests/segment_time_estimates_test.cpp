// The run times of the function calls from the performance analysis, and the N partitions of the
// segments whose batch size is set at run time.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "compiler/codegen/funccall_steps.h"
#include "compiler/tests/funccall_test_support.h"

namespace qxdk {
namespace {

using testing::TestBInst;

// A hardware instruction that works from batch index `n_offset` of dynamic input 0 (or on no
// input when `n_offset` is negative) and takes `cycles` in the analysis.
std::shared_ptr<BInst> Timed(uint32_t cycles, int32_t n_offset = -1) {
  auto binst = std::make_shared<TestBInst>(9, cycles);
  binst->dynamic_n_index = n_offset < 0 ? -1 : 0;
  binst->dynamic_n_offset = n_offset < 0 ? 0 : n_offset;
  return binst;
}

// Every list takes the sum of its instructions' tags; the worst case takes twice as long.
struct Analysis {
  PerfCycles operator()(const BInstList& binsts) const {
    uint64_t cycles = 0;
    for (const auto& binst : binsts) cycles += static_cast<const TestBInst&>(*binst).tag();
    ++*runs;
    return {cycles, 2 * cycles};
  }
  int* runs;
};

struct EstimateFixture : testing::FunccallFixture {
  explicit EstimateFixture(uint32_t code = kMarchQ7) : FunccallFixture(code, code == kMarchV31) {
    march->frequency_mhz = code == kMarchQ7 ? 800 : 1000;
    compiler.options.detailed_optimizations[kPartitionSegment].enabled = 1;
    compiler.options.dynamic_segment_threshold_us = 100;
    services.debug_record_size = [](const BInst&, uint32_t, uint32_t) { return 0u; };
    services.analyze = Analysis{&runs};
  }
  CodegenState& Dynamic(uint32_t max_n) {
    CodegenState& segment = AddSegment({});
    segment.dynamic_batch = 1;
    segment.dynamic_n_resolved = 1;
    segment.max_dynamic_n = max_n;
    return segment;
  }
  // References to the calls stay valid: a segment holds at most eight.
  FunccallRecord& AddCall(CodegenState& segment, BInstList binsts, bool dynamic) {
    if (segment.funccalls.capacity() < 8) segment.funccalls.reserve(8);
    FunccallRecord& call = segment.funccalls.emplace_back();
    call.binsts = std::move(binsts);
    call.dynamic_batch = dynamic ? 1 : 0;
    return call;
  }
  void Run() { ComputeSegmentRecords(compiler, services); }

  int runs = 0;
  EmissionServices services;
};

TEST(ComputeSegmentRecordsTest, TimesAreTruncatedDoubleQuotientsOfTheAnalysedCycles) {
  EstimateFixture f;
  CodegenState& segment = f.AddSegment({});
  FunccallRecord& a = f.AddCall(segment, {Timed(5600)}, false);
  FunccallRecord& b = f.AddCall(segment, {Timed(4000)}, false);
  a.info.estimated_time_us = 99;
  f.Run();
  EXPECT_EQ(a.info.estimated_time_us, 6u);
  EXPECT_EQ(a.info_extend.worst_estimated_time_us, 13u);  // 11200 cycles: just below 14 as well
  EXPECT_EQ(b.info.estimated_time_us, 5u);
  EXPECT_EQ(b.info_extend.worst_estimated_time_us, 10u);
  EXPECT_TRUE(segment.args.empty());
}

TEST(ComputeSegmentRecordsTest, WithoutPartitioningNothingChanges) {
  EstimateFixture f;
  f.compiler.options.detailed_optimizations[kPartitionSegment].enabled = 0;
  CodegenState& segment = f.Dynamic(8);
  FunccallRecord& call = f.AddCall(segment, {Timed(800'000, 0), Timed(800'000, 1)}, true);
  call.info.estimated_time_us = 42;
  f.Run();
  EXPECT_EQ(call.info.estimated_time_us, 42u);
  EXPECT_EQ(segment.dynamic_batch, 1);
  EXPECT_EQ(f.runs, 0);
}

// A call whose batch-of-one part takes `single` cycles and the rest `rest` more, at 800 MHz.
TEST(ComputeSegmentRecordsTest, TheNDependentTimeDecidesThePartitions) {
  struct Case {
    uint32_t max_n;
    uint32_t rest_us;  // the time above a batch of one
    uint32_t parts;
    uint32_t unit;
  } cases[] = {{8, 250, 3, 3}, {4, 1000, 4, 1}, {8, 80, 1, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest_us);
    EstimateFixture f;
    CodegenState& segment = f.Dynamic(c.max_n);
    // Batch index 0 costs 8000 cycles (10 us); the rest is spread over indexes 1 .. max_n - 1.
    BInstList binsts{Timed(8000, 0), Timed(16, -1)};
    const uint32_t rest_cycles = c.rest_us * 800;
    for (uint32_t n = 1; n < c.max_n; ++n)
      binsts.push_back(Timed(rest_cycles / (c.max_n - 1), static_cast<int32_t>(n)));
    FunccallRecord& call = f.AddCall(segment, binsts, true);
    f.AddCall(segment, {Timed(800)}, false);
    f.Run();
    EXPECT_EQ(segment.dynamic_n_unit, c.unit);
    ASSERT_EQ(segment.args.size(), 1 + (c.parts - 1) + 2 * (c.parts - 1));
    EXPECT_EQ(segment.args[0], c.parts - 1);
    uint32_t count = 0;
    std::memcpy(&count, call.info_extend.reserved_12, 4);
    EXPECT_EQ(count, 2u);
    for (uint32_t k = 1; k < c.parts; ++k) {
      const uint32_t t = c.unit * k;
      // Call 0 runs 2 + min(t, max_n) - 1 instructions, rounded to the bus; call 1 one instruction.
      const uint32_t insts0 = 2 + std::min(t, c.max_n) - 1;
      EXPECT_EQ(segment.args[k], (insts0 * 8 + 15) / 16 * 16 + 16);
      const uint64_t cycles0 = 8016 + uint64_t{rest_cycles / (c.max_n - 1)} * (std::min(t, c.max_n) - 1);
      EXPECT_EQ(segment.args[c.parts + 2 * (k - 1)], cycles0 / 800);
      EXPECT_EQ(segment.args[c.parts + 2 * (k - 1) + 1], 1u);
    }
    EXPECT_EQ(segment.dynamic_batch, 1);
  }
}

TEST(ComputeSegmentRecordsTest, ABatchOfOneThatIsTheWholeCallLeavesTheSegmentStatic) {
  // 5600 cycles at 800 MHz: the call's time is 6 (a truncated double quotient), the subset's 7.
  EstimateFixture f;
  CodegenState& segment = f.Dynamic(4);
  FunccallRecord& call = f.AddCall(segment, {Timed(5600, 0)}, true);
  f.Run();
  EXPECT_EQ(call.info.estimated_time_us, 6u);
  EXPECT_EQ(segment.dynamic_batch, 0);
  EXPECT_EQ(segment.dynamic_n_resolved, 0);
  EXPECT_EQ(call.dynamic_batch, 0);
  EXPECT_TRUE(segment.args.empty());
}

void PartitionWithThreshold(uint32_t threshold) {
  EstimateFixture f;
  f.compiler.options.dynamic_segment_threshold_us = threshold;
  CodegenState& segment = f.Dynamic(4);
  f.AddCall(segment, {Timed(800, 0), Timed(800'000, 1)}, true);
  f.Run();
  EXPECT_EQ(segment.args[0], 3u);
}

TEST(ComputeSegmentRecordsTest, AThresholdOfZeroIsRefusedOnlyWhenASegmentIsPartitioned) {
  PartitionWithThreshold(1);
  EXPECT_EXIT(PartitionWithThreshold(0), ::testing::ExitedWithCode(2),
              "ERROR: --dev-dynamic-segment-time-threshold must be at least 1");
}

}  // namespace
}  // namespace qxdk
