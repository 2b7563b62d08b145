// The factory's per-march facts, the "V3S" SRAM choice and the unsupported-march error.
#include <gtest/gtest.h>

#include <cstdlib>

#include "march/make_march_config.h"
#include "runtime/base/march_facts.h"

namespace qxdk {
namespace {

// The first character of a march code sits in its lowest byte: in kMarchQ7, 0x51 is the letter Q,
// 0x37 the digit 7 and 0x20 a space. Display names come from a lookup and can differ from the
// code's own letters, and a code without a name gives a fallback text rather than an error.
TEST(MarchCodeTest, PacksLittleEndianAndNamesMarches) {
  EXPECT_EQ(kMarchUnset, 0x3F3F3Fu);
  EXPECT_EQ(kMarchQ7, 0x20'37'51u);
  EXPECT_STREQ(MarchDisplayName(kMarchV3E), "V31E");
  EXPECT_STREQ(MarchDisplayName(kMarchV3S), "DORAQ-K317-03");
  EXPECT_STREQ(MarchDisplayName(kMarchUnset), "unknown march");
}

TEST(MarchConfigTest, FactsPerMarch) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t want_march;
    // The code passed to the factory, kept in requested_march even where march is set to another
    // one.
    uint32_t want_chip;
    uint32_t want_max_stride;
    // Also the expected answer of IsV31Family, since the two facts coincide on these marches.
    bool want_stride_ignored;
    uint32_t want_slice_num;
    uint32_t want_slice_height;
  };
  const Case kCases[] = {
      {"velna", kMarchQ7, kMarchQ7, kMarchQ7, 4095, false, 160, 1024},
      {"velna2", kMarchQ7A, kMarchQ7A, kMarchQ7A, 4095, false, 160, 2048},
      {"doraq", kMarchV31, kMarchV31, kMarchV31, 0xFFFFFFFFu, true, 768, 1024},
      {"doraq-e", kMarchV3E, kMarchV3E, kMarchV3E, 0xFFFFFFFFu, true, 256, 1024},
      // The k317-03 chip compiles as doraq but keeps its own code as the chip code.
      {"doraq-k317-03", kMarchV3S, kMarchV31, kMarchV3S, 0xFFFFFFFFu, true, 512, 1024},
  };
  // Without the variable, kMarchV3S gets 512 slices of 1024 rows. It must be cleared before the
  // first kMarchV3S configuration is built, because the choice is then kept for the whole process.
  unsetenv("QXDK_V313_SRAM_CFG");
  for (const Case& c : kCases) {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(c.code);
    // A null result has to end the test here, as the lines below dereference the pointer.
    ASSERT_NE(config, nullptr) << c.name;
    EXPECT_EQ(config->march, c.want_march) << c.name;
    EXPECT_EQ(config->requested_march, c.want_chip) << c.name;
    EXPECT_EQ(config->pe_num, 1u) << c.name;
    EXPECT_EQ(config->max_pyramid_stride, c.want_max_stride) << c.name;
    EXPECT_EQ(config->aux_flags_b[0], c.want_stride_ignored) << c.name;
    EXPECT_EQ(config->slice_num, c.want_slice_num) << c.name;
    EXPECT_EQ(config->slice_height, c.want_slice_height) << c.name;
    EXPECT_EQ(config->IsV31Family(), c.want_stride_ignored) << c.name;
  }
}

// The two first-generation marches differ in clock rate, and the second has twice the DPP size of
// the first.
TEST(MarchConfigTest, FirstGenerationSpecialRegionAndDppSize) {
  std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  std::unique_ptr<MarchConfig> q7a = MakeMarchConfig(kMarchQ7A);
  EXPECT_EQ(q7->frequency_mhz, 800u);
  EXPECT_EQ(q7a->frequency_mhz, 1000u);
  EXPECT_EQ(q7->dpp_config.dpp_size_a, 65536u);
  EXPECT_EQ(q7a->dpp_config.dpp_size_a, 131072u);
  ASSERT_EQ(q7a->special_storage_regions.size(), 1u);
  EXPECT_EQ(q7a->special_storage_regions[0].second, 32768u);
  // The widest slice group is the largest power of two within the 160 slices.
  EXPECT_EQ(q7->slice_group_map.rbegin()->first, 128u);
}

TEST(MarchConfigDeathTest, UnsupportedMarchCode) {
  // The anchored pattern covers the whole error output. The word march appears twice because the
  // display name of an unset code is itself "unknown march".
  EXPECT_EXIT(MakeMarchConfig(kMarchUnset), ::testing::ExitedWithCode(2),
              "^ERROR: this compiler does not support march unknown march\n$");
}

// The "V3S" SRAM size is read once per process, so each case runs in a freshly started child.
TEST(MarchConfigDeathTest, SramSizeOfK317) {
  // The threadsafe style starts the test binary anew for the child. A plain fork would inherit a
  // size that an earlier test had already caused to be read, and setenv would then come too late.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* value;
    uint32_t want_num;
    uint32_t want_height;
    uint32_t want_dpp;
    uint32_t want_runtime_bytes;
  };
  // Runtime bytes are slices times rows times the 8-byte word: 512 * 512 * 8 = 2097152 for 2M and
  // 768 * 1024 * 8 = 6291456 for 6M. The DPP size here is 64 per slice, so 512 slices give 32768.
  const Case kCases[] = {
      {"2M", "2M", 512, 512, 32768, 2097152},
      {"4M", "4M", 512, 1024, 32768, 4194304},
      {"6M", "6M", 768, 1024, 49152, 6291456},
  };
  for (const Case& c : kCases) {
    // Expectations made in the child would not reach the parent, so the comparison travels as the
    // exit code, while the pattern checks that the note was written exactly once.
    EXPECT_EXIT(
        {
          setenv("QXDK_V313_SRAM_CFG", c.value, 1);
          std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchV3S);
          const bool ok = config->slice_num == c.want_num && config->slice_height == c.want_height &&
                          config->dpp_config.dpp_size_a == c.want_dpp && config->march == kMarchV31 &&
                          GetRuntimeSramBytes(kMarchV3S) == c.want_runtime_bytes;
          MakeMarchConfig(kMarchV3S);  // the note is written once per process
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), std::string("^INFO: config compile for ") + c.name + " sram\n$")
        << c.name;
  }
}

// The value is matched exactly: lower case, a trailing space and an unlisted size each end the
// process with code 2.
TEST(MarchConfigDeathTest, SramSizeOfK317RejectsOtherSpellings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* value : {"2m", "2M ", "8M"}) {
    EXPECT_EXIT(
        {
          setenv("QXDK_V313_SRAM_CFG", value, 1);
          MakeMarchConfig(kMarchV3S);
        },
        ::testing::ExitedWithCode(2), "^ERROR: QXDK_V313_SRAM_CFG support 2M,4M,6M only\n$")
        << value;
  }
}

}  // namespace
}  // namespace qxdk
