// The driver functions without effect on the host: their constants and their once-only warnings,
// through the driver names and the qx_ aliases.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/emulated_driver.h"

namespace qxdk {
namespace {

TEST(DriverNoEffectTest, WarnOnceAndReturnTheirConstants) {
  uint64_t start = 0;
  uint64_t size = 0;
  struct Case {
    const char* warned;  // the name in the warning; empty for the silent ones
    std::function<int64_t()> call;
    int64_t want;
  };
  const Case kCases[] = {
      {"cnn_core_set_fc_with_rsz", [] { return cnn_core_set_fc_with_rsz(nullptr, 1, 1); }, 0},
      {"cnn_core_set_fc_with_rsz_group", [] { return cnn_core_set_fc_with_rsz_group(nullptr, 1, 3, 2); }, 1},
      {"cnn_set_group_proportion", [] { return qx_tnx_set_group_proportion(1, 50); }, 0},
      {"cnn_core_fc_avl_cap", [] { return cnn_core_fc_avl_cap(0); }, 1024},
      {"cnn_core_fc_all_cap", [] { return qx_tnx_core_fc_all_cap(1); }, 1024},
      {"cnn_core_type", [] { return qx_tnx_core_type(7); }, 1024},
      {"cnn_core_close",
       [] {
         qx_tnx_core_close(0);
         return int64_t{0};
       },
       0},
      {"cnn_mem_core_range", [&] { return cnn_mem_core_range(0, &start, &size); }, 0},
      {"qx_tnx_core_estimate_loading", [] { return qx_tnx_core_estimate_loading(0); }, 0},
      {"tnx_cpumem_alloc_with_label", [] { return static_cast<int64_t>(qx_tnx_cpumem_alloc_with_label(64, 1, "a")); },
       0},
      {"tnx_mem_alloc_with_label", [] { return static_cast<int64_t>(qx_tnx_mem_alloc_with_label(64, 0, "b")); }, 0},
      {"tnx_mem_is_cacheable", [] { return tnx_mem_is_cacheable(0x1000); }, 0},
      {"tnx_get_cur_level", [] { return qx_tnx_get_cur_level(0); }, 0},
      {"tnx_set_frq_level", [] { return qx_tnx_set_frq_level(0, 3); }, 0},
      {"tnx_get_total_level", [] { return qx_tnx_get_total_level(0); }, 0},
      {"tnx_mem_cache_flush",
       [] {
         qx_tnx_mem_cache_flush(0x1000, 64);
         return int64_t{0};
       },
       0},
      {"tnx_set_clk", [] { return qx_tnx_set_clk(0, 800); }, 0},
      {"tnx_set_power", [] { return qx_tnx_set_power(1, 0); }, 0},
      {"tnx_mem_register", [] { return qx_tnx_mem_register(0x1000, 64); }, 0},
      {"tnx_mem_unregister",
       [] {
         qx_tnx_mem_unregister(0x1000);
         return int64_t{0};
       },
       0},
      {"", [] { return qx_tnx_core_is_fc_running(nullptr, 0, 0); }, 0},
      {"", [] { return qx_tnx_get_clk(1); }, 0},
  };
  for (const auto& c : kCases) {
    const std::string warning =
        *c.warned == '\0' ? "" : "WARNING: " + std::string(c.warned) + " is ignored in pseudo_firmware\n";
    for (int round = 0; round < 2; ++round) {
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(c.call(), c.want) << c.warned;
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), round == 0 ? warning : "") << c.warned << " " << round;
    }
  }
  // The driver name and its alias share one warning.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cnn_set_group_proportion(2, 10), 0);
  EXPECT_EQ(qx_tnx_core_fc_avl_cap(3), 1024);
  tnx_mem_cache_flush(0, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qxdk
