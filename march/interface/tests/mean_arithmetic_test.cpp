// The arithmetic of a mean on each march: which means a march computes only approximately, the
// values of the approximation for hand-computed sums, and its largest error.
#include "march/interface/mean_arithmetic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "march/interface/march_code.h"

namespace qxdk {
namespace {

TEST(MeanArithmeticTest, WhichMeansAMarchApproximates) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t count;
    int32_t axis;
    uint32_t input_bits;
    uint32_t output_bits;
    bool approximate;
  };
  const Case kCases[] = {
      // No convolution of velna divides every sum of 255 int8 values (the search for one takes a
      // second; 1000 channels, on both marches, are left to the whole road).
      {"velna, 255 channels", kMarchQ7, 255, 3, 8, 8, true},
      // The byte reciprocal, an estimate and a second convolution, or velna2's output scale does.
      {"velna, 16 channels", kMarchQ7, 16, 3, 8, 8, false},
      {"velna, 100 channels", kMarchQ7, 100, 3, 8, 8, false},
      {"velna2, 200 channels", kMarchQ7A, 200, 3, 8, 8, false},
      {"velna, one channel", kMarchQ7, 1, 3, 8, 8, false},
      // Over H or W the first generation's kernels are exact or refused.
      {"velna2, 255 rows", kMarchQ7A, 255, 1, 8, 8, false},
      // The second generation: into int16, a count that is not a power of two.
      {"doraq, int16 over 56 columns", kMarchV31, 56, 2, 16, 16, true},
      {"doraq-e, int16 over 14 rows", kMarchV3E, 14, 1, 16, 16, true},
      {"doraq-k317-03, int8 into int16 over 1000 channels", kMarchV3S, 1000, 3, 8, 16, true},
      {"doraq, int16 over 64 columns", kMarchV31, 64, 2, 16, 16, false},
      {"doraq, int8 over 1000 channels", kMarchV31, 1000, 3, 8, 8, false},
      {"doraq, int16 into int8", kMarchV31, 56, 2, 16, 8, false},
      {"no march", kMarchUnset, 255, 3, 8, 8, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MarchApproximatesMean(c.march, c.count, c.axis, c.input_bits, c.output_bits).has_value(), c.approximate)
        << c.name;
  }
}

TEST(MeanArithmeticTest, ApproximationsOfHandComputedSums) {
  struct Case {
    const char* name;
    ApproximateMean form;
    int64_t sum;
    int64_t want;
    int64_t exact;
  };
  const ApproximateMean velna2_1000 = ByteReciprocalMean(1000);
  const ApproximateMean velna_255 = ByteReciprocalMean(255);
  const ApproximateMean doraq_56 = ChannelSumProductMean(56);
  const Case kCases[] = {
      // 65 / 2^16 for 1 / 1000: 127000 x 65 / 65536 = 125.96.
      {"1000 channels, every entry 127", velna2_1000, 127000, 125, 127},
      {"1000 channels, every entry -128", velna2_1000, -128000, -127, -128},
      {"1000 channels, -1", velna2_1000, -1, -1, -1},
      {"1000 channels, 999", velna2_1000, 999, 0, 0},
      // 64 / 2^14 = 1 / 256 for 1 / 255: 32385 / 256 = 126.5.
      {"255 channels, every entry 127", velna_255, 32385, 126, 127},
      {"255 channels, every entry -128", velna_255, -32640, -128, -128},
      // The sum shifted right by 6, times 18724 / 2^14 for 1 / 56: 504 >> 6 = 7, 7 x 18724 / 16384
      // = 7.9998.
      {"56 columns, 504", doraq_56, 504, 7, 9},
      {"56 columns, every entry 32767", doraq_56, 56 * 32767, 32765, 32767},
      {"56 columns, every entry -32768", doraq_56, 56 * -32768, -32767, -32768},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.form.Of(c.sum), c.want) << c.name;
    EXPECT_EQ(c.form.Exact(c.sum), c.exact) << c.name;
  }
  EXPECT_EQ(velna2_1000.Text(), "the sum times 65 / 2^16");
  EXPECT_EQ(doraq_56.Text(), "the sum shifted right by 6, times 18724 / 2^14");
}

// The error walked over every sum, one by one.
int64_t LargestErrorOfEverySum(const ApproximateMean& form, int64_t low, int64_t high) {
  int64_t largest = 0;
  for (int64_t s = low * form.count; s <= high * form.count; ++s) {
    largest = std::max(largest, std::abs(form.Of(s) - form.Exact(s)));
  }
  return largest;
}

TEST(MeanArithmeticTest, LargestErrorOverTheInputRange) {
  struct Case {
    const char* name;
    ApproximateMean form;
    int64_t low, high;
    int64_t want;
  };
  const Case kCases[] = {
      {"int8, 1000 channels", ByteReciprocalMean(1000), INT8_MIN, INT8_MAX, 2},
      {"int8, 255 channels", ByteReciprocalMean(255), INT8_MIN, INT8_MAX, 1},
      {"int16, 56 entries", ChannelSumProductMean(56), INT16_MIN, INT16_MAX, 2},
      {"int8 into int16, 56 entries", ChannelSumProductMean(56), INT8_MIN, INT8_MAX, 2},
      {"int16, 14 entries", ChannelSumProductMean(14), INT16_MIN, INT16_MAX,
       LargestErrorOfEverySum(ChannelSumProductMean(14), INT16_MIN, INT16_MAX)},
      {"int8, 1000 entries into int16", ChannelSumProductMean(1000), INT8_MIN, INT8_MAX,
       LargestErrorOfEverySum(ChannelSumProductMean(1000), INT8_MIN, INT8_MAX)},
  };
  for (const Case& c : kCases) EXPECT_EQ(LargestMeanError(c.form, c.low, c.high), c.want) << c.name;
}

}  // namespace
}  // namespace qxdk
