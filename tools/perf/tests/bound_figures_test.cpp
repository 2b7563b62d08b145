// The figures the network bound takes from each second-generation march, and the convolution
// unit's own rate beside them: a bound whose multiply-accumulates a cycle the unit cannot reach,
// or beats, misjudges every compute-bound network of that march by the same factor.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "common/tqf_base.h"
#include "hwmodel/network_bound.h"
#include "march/conv_perf.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

struct MarchFigures {
  const char* name;
  uint32_t march;
  uint64_t macs_per_cycle;  // of all convolution modules together
  double clock_hz;
  double ddr_bytes_per_second;
  uint64_t sram_bytes;
  uint32_t modules;
};

// doraq-k317-03 at its default SRAM (no QXDK_V313_SRAM_CFG).
const MarchFigures kMarches[] = {
    {"doraq", kMarchV31, 16384, 600e6, 9.0e9, 6291456, 2},
    {"doraq-e", kMarchV3E, 4096, 500e6, 7.5e9, 2097152, 1},
    {"doraq-k317-03", kMarchV3S, 16384, 600e6, 9.0e9, 4194304, 2},
};

TEST(BoundFigures, EachSecondGenerationMarch) {
  for (const MarchFigures& m : kMarches) {
    const std::unique_ptr<MarchConfig> config = MakeMarchConfig(m.march);
    const BoundMarch bound = BoundMarchOf(*config);
    EXPECT_EQ(bound.macs_per_cycle, m.macs_per_cycle) << m.name;
    EXPECT_DOUBLE_EQ(bound.clock_hz, m.clock_hz) << m.name;
    EXPECT_DOUBLE_EQ(bound.ddr_bytes_per_second, m.ddr_bytes_per_second) << m.name;
    EXPECT_EQ(bound.sram_bytes, m.sram_bytes) << m.name;
    EXPECT_EQ(config->conv_config.module_num, m.modules) << m.name;
    EXPECT_TRUE(bound.compresses) << m.name;
  }
}

// A 3 x 3 convolution of 64 channels into 64 over a 56 x 64 map, every extent a whole number of
// the unit's granules, runs on one module at its peak: its multiply-accumulates a cycle come within
// 1% of the bound's share of one module (8,187 of 8,192 on doraq, 4,099 of 4,096 on doraq-e, whose
// pipeline the cost model fills a little early).
TEST(BoundFigures, OneModuleReachesItsShareOfTheBound) {
  for (const MarchFigures& m : kMarches) {
    const std::unique_ptr<MarchConfig> config = MakeMarchConfig(m.march);
    ConvPerfContext c;
    c.config = config.get();
    c.fin = {1, 56, 64, 64};
    c.fout = {1, 56, 64, 64};
    c.kernel_pieces = {{3, 3}};
    c.parities = {1};
    c.pad_top = 1;
    c.pad_left = 1;
    c.name = "conv";
    const TQFBase priced = EstimateConvCycles(c);
    ASSERT_NE(priced.cost, 0u) << m.name;
    const double macs = 56.0 * 64 * 64 * 64 * 9;
    const double per_cycle = macs / static_cast<double>(priced.cost);
    const double share = static_cast<double>(BoundMarchOf(*config).macs_per_cycle) / m.modules;
    EXPECT_NEAR(per_cycle / share, 1.0, 0.01) << m.name << ": " << priced.cost << " cycles";
  }
}

}  // namespace
}  // namespace qxdk
