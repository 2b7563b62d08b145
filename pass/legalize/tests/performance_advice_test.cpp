// The slowed-down layer advice: the rounding to whole microseconds, the threshold and the line.
#include "pass/legalize/performance_advice.h"

#include <gtest/gtest.h>

#include "common/tqf_base.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using testing::MakeTestInst;

// Answers every estimate with the cycle count the test sets.
template <typename Base>
class EstimatedMarch : public Base {
 public:
  using Base::Base;
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst&) const override {
    auto record = std::make_shared<TQFBase>();
    record->cost = cycles;
    return record;
  }
  // The cost after the change. The cost before it reaches PrintPerformanceAdvice as old_cycles,
  // never through the march.
  uint64_t cycles = 0;
};

std::string Advice(MarchConfig& march, uint64_t threshold, const Inst& inst, uint64_t old_cycles) {
  CompilerOptions options;
  options.advice_us = threshold;
  ::testing::internal::CaptureStdout();
  // The reason is printed as given, so the fixed "because." closes each expected line.
  PrintPerformanceAdvice(march, options, inst, old_cycles, "because.");
  return ::testing::internal::GetCapturedStdout();
}

TEST(PerformanceAdviceTest, ThresholdAfterRoundingToMicroseconds) {
  struct Case {
    const char* name;
    bool second_revision;
    uint64_t old_cycles;
    uint64_t new_cycles;
    uint64_t threshold;
    std::string want;
  };
  // Q7A counts 1000 cycles per us and the threshold is inclusive: 2010000 - 2000000 gives 10 us
  // and prints, 2009000 gives 9 and does not. On Q7, 1056000 cycles are 1000 us and 2100000 round
  // to 1989, so the gap of 989 stays below 1000.
  const Case kCases[] = {
      {"Q7A slower by 500 us", true, 2000000, 2500000, 10,
       "advice: Layer \"conv\" becomes slow (2ms -> 2.5ms). because.\n"},
      {"faster", true, 2500000, 2000000, 10, ""},
      {"slower by exactly the threshold", true, 2000000, 2010000, 10,
       "advice: Layer \"conv\" becomes slow (2ms -> 2.01ms). because.\n"},
      {"slower by less than the threshold", true, 2000000, 2009000, 10, ""},
      // 10499 cycles round to 10 us and 10500 to 11 us: one microsecond apart after rounding.
      {"rounding half up", true, 10499, 10500, 1,
       "advice: Layer \"conv\" becomes slow (0.01ms -> 0.011ms). because.\n"},
      {"Q7 counts 1056 cycles per us", false, 1056000, 2112000, 1000,
       "advice: Layer \"conv\" becomes slow (1ms -> 2ms). because.\n"},
      {"Q7 below the threshold", false, 1056000, 2100000, 1000, ""},
      {"counts beyond 32 bits", true, 5000000000, 6000000000, 1,
       "advice: Layer \"conv\" becomes slow (5000ms -> 6000ms). because.\n"},
  };
  auto conv = MakeTestInst(CONV, "conv", {}, {});
  for (const Case& c : kCases) {
    // The flag selects the revision and with it the clock: true for Q7A, false for Q7.
    EstimatedMarch<Q7Q7AConfig> march(c.second_revision);
    march.cycles = c.new_cycles;
    EXPECT_EQ(Advice(march, c.threshold, *conv, c.old_cycles), c.want) << c.name;
  }
}

TEST(PerformanceAdviceTest, NamesTheOriginalLayer) {
  EstimatedMarch<Q7Q7AConfig> march(true);
  march.cycles = 3000000;
  auto layer = MakeTestInst(CONV, "layer1", {}, {});
  auto piece = MakeTestInst(CONV, "layer1_piece", {}, {});
  // The link is made from a raw pointer, so layer has to stay alive while the advice is printed.
  piece->SetOriginalInst(layer.get());
  EXPECT_EQ(Advice(march, 1, *piece, 1000000), "advice: Layer \"layer1\" becomes slow (1ms -> 3ms). because.\n");
}

TEST(PerformanceAdviceTest, SecondGenerationUsesItsClock) {
  EstimatedMarch<V31Config> march(kMarchV31);
  // The expected text depends on this clock: 360000 / 600 = 600 us, or 0.6 ms, and 1200000 / 600 =
  // 2000 us, or 2 ms. ASSERT stops the test if the clock differs, as the line below could not
  // match.
  ASSERT_EQ(AdviceCyclesPerMicrosecond(march), 600u);
  march.cycles = 1200000;
  EXPECT_EQ(Advice(march, 1, *MakeTestInst(CONV, "c", {}, {}), 360000),
            "advice: Layer \"c\" becomes slow (0.6ms -> 2ms). because.\n");
}

}  // namespace
}  // namespace qxdk::pass
