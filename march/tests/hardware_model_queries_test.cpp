// The queries the hardware model's units make of a march through the MarchConfig interface: the
// second generation answers each one as its own operation does; the first generation has none.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

#include "common/tqf_base.h"
#include "march/conv_perf.h"
#include "march/conv_wait_cycles.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "march/v31_config.h"
#include "march/v31_post_process_from_int32.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

// A 3x3 convolution from 16 to 32 channels. The context keeps only a pointer to the config, which
// must outlive it.
ConvPerfContext SmallConv(const MarchConfig& config) {
  ConvPerfContext c;
  c.config = &config;
  c.fin = {1, 8, 16, 16};
  c.fout = {1, 8, 16, 32};
  c.kernel_pieces = {{3, 3}};
  c.parities = {1};
  c.pad_top = 1;
  c.pad_left = 1;
  c.name = "conv";
  return c;
}

// Returned anew for each call, so the interface and the direct function get equal but separate
// inputs.
ConvWaitInput OneSubKernel() {
  ConvWaitInput in;
  in.dws = true;
  in.element_size_first = 3;
  in.sub_kernels_minus_one = {{2, 2}};
  return in;
}

// Eight channels of 32-bit encoded bias: 16 words of 64-bit halves, 8 sum-in words, 8 unused.
std::vector<uint32_t> EncodedBias() {
  std::vector<uint32_t> words;
  // Each channel takes two words, 100 + c and then 0, which makes 16; the 16 zeros added below
  // bring the total to 32.
  for (uint32_t c = 0; c < 8; ++c) {
    words.push_back(100 + c);
    words.push_back(0);
  }
  for (int c = 0; c < 16; ++c) words.push_back(0);
  return words;
}

// Most answers are compared with the direct call to the same operation, and a few are also pinned
// to numbers, so a change on both sides at once can still show.
TEST(HardwareModelQueriesTest, SecondGenerationAnswersThroughTheInterface) {
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    const std::unique_ptr<MarchConfig> made = MakeMarchConfig(march);
    const MarchConfig& config = *made;
    // The cast to a reference throws if the made config is not a V31Config, so it also checks what
    // MakeMarchConfig returns.
    const auto& v31 = dynamic_cast<const V31Config&>(config);
    EXPECT_EQ(config.GetLayoutBySeriesAndElementType(V31Config::L_ALL_C, ELEMENT_TYPE_INT16, 1),
              v31.GetLayoutBySeriesAndElementType(V31Config::L_ALL_C, ELEMENT_TYPE_INT16, 1));
    const std::vector<int32_t> times = {4, 3};
    const std::vector<uint32_t> strides = {64, 1024};
    const auto ddr = config.GetDdrAccessCyclesAndBytes(64, times, strides, 0);
    // 4 times 3 accesses of 64 bytes make 768 bytes.
    EXPECT_EQ(ddr.second, 64u * 12);
    // The inner stride equals the access size, so four accesses join into one run of 256 bytes.
    // The outer stride of 1024 leaves gaps, and the cost is that of 3 such runs.
    EXPECT_EQ(ddr.first, config.EstimateDdrAccessCycles(256, 3, 0));

    const ConvPerfContext context = SmallConv(config);
    const TQFBase through = config.EstimateConvCycles(context);
    const TQFBase direct = EstimateConvCycles(context);
    // Two costs of zero would also be equal, so the cost must first be shown to be real.
    EXPECT_NE(through.cost, 0u);
    EXPECT_EQ(through.cost, direct.cost);
    EXPECT_EQ(through.first_quantity, direct.first_quantity);

    EXPECT_EQ(config.CountConvSubKernels(OneSubKernel()), ConvMinimumWaitCycles(OneSubKernel()));
    EXPECT_EQ(config.CountConvSubKernels(OneSubKernel()), 22u);

    const std::shared_ptr<V31ConvPostProcess> empty = config.MakeEmptyV31PostProcess();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->bias_data.empty());
    EXPECT_TRUE(empty->out_rshift.empty());
    // The limits span the whole int32 range, so an empty record clamps nothing.
    EXPECT_EQ(empty->saturate_min, INT32_MIN);
    EXPECT_EQ(empty->saturate_max, INT32_MAX);
  }
}

// The encoded words must give the same bias through the interface as through the free function.
TEST(HardwareModelQueriesTest, EncodedBiasRecordThroughTheInterface) {
  const std::unique_ptr<MarchConfig> made = MakeMarchConfig(kMarchV31);
  const auto pp = made->BuildV31PostProcessFromInt32Bias(nullptr, EncodedBias(), true);
  ASSERT_NE(pp, nullptr);
  const auto direct =
      BuildV31PostProcessFromInt32Bias(dynamic_cast<const V31Config&>(*made), nullptr, EncodedBias(), true);
  EXPECT_EQ(pp->bias_data, direct->bias_data);
  // One entry per channel: the 32 encoded words hold bias for eight channels.
  EXPECT_EQ(pp->bias_data.size(), 8u);
  EXPECT_FALSE(pp->enable_sumin_scale);
}

// The first generation aborts on each of these queries instead of returning a default. EXPECT_EXIT
// runs each call in a child process and checks both the signal and the message, so one abort does
// not hide the next.
TEST(HardwareModelQueriesDeathTest, FirstGenerationHasNoHardwareModelQueries) {
  const std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  const char* const want = "need implement this in derived MarchConfig\n";
  EXPECT_EXIT(q7->GetLayoutBySeriesAndElementType(0, ELEMENT_TYPE_INT8, 1), KilledBySignal(SIGABRT), want);
  EXPECT_EXIT(q7->GetDdrAccessCyclesAndBytes(16, {1}, {16}, 0), KilledBySignal(SIGABRT), want);
  EXPECT_EXIT(q7->EstimateConvCycles(SmallConv(*q7)), KilledBySignal(SIGABRT), want);
  EXPECT_EXIT(q7->BuildV31PostProcessFromInt32Bias(nullptr, EncodedBias(), false), KilledBySignal(SIGABRT), want);
  EXPECT_EXIT(q7->MakeEmptyV31PostProcess(), KilledBySignal(SIGABRT), want);
  EXPECT_EXIT(q7->CountConvSubKernels(OneSubKernel()), KilledBySignal(SIGABRT), want);
}

}  // namespace
}  // namespace qxdk
