// Per-march values of the configuration fields, the runtime facts, block sizes in words, the
// equivalent-layout search and the stop texts of the default bodies.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "inst/squanti_inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "march/interface/runtime_march_facts.h"
#include "march/make_march_config.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

// Each row names the configuration it builds: through the factory, or "V3S" built directly.
struct Built {
  // The label used in failure traces.
  const char* name;
  std::unique_ptr<MarchConfig> config;
};

// Builds the configurations in a fixed order that the expectation table of
// GeometryAndPerMarchValues relies on by index. kMarchV3S appears twice, through the factory and
// directly, to show that both ways give the same values.
std::vector<Built> BuildAll() {
  // Clearing the variable first gives kMarchV3S its default SRAM size; it has to happen before the
  // first such configuration in the process.
  unsetenv("QXDK_V313_SRAM_CFG");
  std::vector<Built> all;
  all.push_back({"velna", MakeMarchConfig(kMarchQ7)});
  all.push_back({"velna2", MakeMarchConfig(kMarchQ7A)});
  all.push_back({"doraq", MakeMarchConfig(kMarchV31)});
  all.push_back({"doraq-e", MakeMarchConfig(kMarchV3E)});
  all.push_back({"doraq-k317-03", MakeMarchConfig(kMarchV3S)});
  all.push_back({"direct V3S", std::make_unique<V31Config>(kMarchV3S)});
  return all;
}

// Compares each built configuration with the row of the same index.
TEST(MarchConfigValuesTest, GeometryAndPerMarchValues) {
  struct Want {
    uint32_t slice_num, slice_height, slice_word, macs, mhz, module_num;
    bool conv_switch;
    uint32_t elementwise_value_a, dpp_size_a, dpp_table_bytes;
    size_t special_regions;
    // The product of the two numbers of the special region, or 0 where a march has no such region.
    uint32_t special_bytes, sram_index_bytes;
    // The clock rate in units of 10 kHz, a hundred times the MHz value: 800 MHz gives 80000.
    uint64_t frequency_10khz;
    uint32_t eltwise_layout;
  };
  // The rows follow the order of BuildAll. The last two are equal although the factory changes
  // march to kMarchV31 for one of them, so these values depend on the code given to the
  // constructor and not on the final march.
  const Want kWant[] = {
      {160, 1024, 4, 256, 800, 1, false, 1, 65536, 1040, 1, 16384, 4, 80000, LAYOUT_NHCW_8W4C},
      {160, 2048, 4, 256, 1000, 1, false, 1, 131072, 1040, 1, 32768, 4, 100000, LAYOUT_NHCW_8W4C},
      {768, 1024, 8, 8192, 600, 2, true, 16, 65536, 1824, 0, 0, 5, 60000, LAYOUT_NHCW_2H32W4C},
      {256, 1024, 8, 4096, 500, 1, false, 8, 65536, 1824, 0, 0, 4, 50000, LAYOUT_NHCW_2H16W4C},
      // Compiles as doraq, but the constructor ran with the chip's own code.
      {512, 1024, 8, 8192, 600, 2, false, 8, 65536, 1824, 0, 0, 5, 60000, LAYOUT_NHCW_2H16W4C},
      {512, 1024, 8, 8192, 600, 2, false, 8, 65536, 1824, 0, 0, 5, 60000, LAYOUT_NHCW_2H16W4C},
  };
  const std::vector<Built> all = BuildAll();
  // The loop runs over the built configurations and uses the same index for kWant, so adding one
  // to BuildAll requires a row at the same place here.
  for (size_t i = 0; i < all.size(); ++i) {
    const MarchConfig& m = *all[i].config;
    const Want& w = kWant[i];
    SCOPED_TRACE(all[i].name);
    EXPECT_EQ(m.slice_num, w.slice_num);
    EXPECT_EQ(m.slice_height, w.slice_height);
    EXPECT_EQ(m.slice_word, w.slice_word);
    EXPECT_EQ(m.macs_per_cycle, w.macs);
    EXPECT_EQ(m.frequency_mhz, w.mhz);
    EXPECT_EQ(m.frequency_10khz, w.frequency_10khz);
    EXPECT_EQ(m.conv_config.module_num, w.module_num);
    EXPECT_EQ(m.conv_config.conv_switches[0], w.conv_switch);
    EXPECT_EQ(m.elementwise_config.elementwise_value_a, w.elementwise_value_a);
    EXPECT_EQ(m.dpp_config.dpp_size_a, w.dpp_size_a);
    EXPECT_EQ(m.dpp_config.dpp_table_bytes, w.dpp_table_bytes);
    // The count must be right before the region is indexed below.
    ASSERT_EQ(m.special_storage_regions.size(), w.special_regions);
    if (w.special_regions == 1) {
      EXPECT_EQ(m.special_storage_regions[0].first * m.special_storage_regions[0].second, w.special_bytes);
    }
    EXPECT_EQ(m.sram_index_bytes, w.sram_index_bytes);
    // The second generation has a single element-wise layout, which differs by march; the first
    // also accepts the space-to-depth variant.
    if (m.is_second_generation) {
      EXPECT_EQ(m.elementwise_config.elementwise_layouts, std::set<uint32_t>{w.eltwise_layout});
    } else {
      EXPECT_EQ(m.elementwise_config.elementwise_layouts, (std::set<uint32_t>{LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D}));
    }
    // The element-wise layouts are among the layouts equivalent to them.
    EXPECT_TRUE(m.aux_layouts_b.contains(w.eltwise_layout));
    // Every power of two up to the slice count is a group width.
    EXPECT_EQ(m.slice_group_map.rbegin()->first * 2 > m.slice_num, true);
    // The widths start at 1 and end at the last power of two that fits: 768 slices end at 512,
    // since 1024 would exceed them, and 256 slices end at 256 itself.
    EXPECT_EQ(m.slice_group_map.begin()->first, 1u);
  }
}

// These values depend on the generation and not on the single march, so one flag selects the
// expectation. The bias element type is the exception, as the two first-generation marches differ
// in it.
TEST(MarchConfigValuesTest, GenerationValues) {
  const std::vector<Built> all = BuildAll();
  for (const Built& b : all) {
    const MarchConfig& m = *b.config;
    SCOPED_TRACE(b.name);
    const bool second = m.is_second_generation;
    EXPECT_EQ(m.max_split_kernel_size, second ? 9 : 7);
    EXPECT_EQ(m.conv_alignment_factor, second ? 2u : 3u);
    EXPECT_EQ(m.compression_mode, second ? 3u : 0u);
    EXPECT_EQ(m.ddr_stride_limits.size(), second ? 4u : 1u);
    EXPECT_EQ(m.sram_stride_limits.size(), second ? 4u : 0u);
    EXPECT_EQ(m.ddr_stride_limits.front(), second ? 0xFFFFFFFFu : 131072u);
    EXPECT_EQ(m.conv_config.fully_connected_enabled, !second);
    EXPECT_EQ(m.elementwise_config.elements_per_cycle, second ? 256u : 32u);
    EXPECT_EQ(m.lut_elements_per_cycle, second ? 128u : 1u);
    EXPECT_EQ(m.elementwise_config.allowed_bit_sizes_for_abc.size(), second ? 4u : 8u);
    EXPECT_EQ(m.dpp_config.configured_list, (std::vector<uint32_t>{2, 2, 2, 2, 1, 7}));
    // The entry for group width 1 holds 4 on the first generation and 1 on the second.
    EXPECT_EQ(m.slice_group_map.begin()->second, second ? 1u : 4u);
    // Pooling paddings per kernel size: 0 to k / 2 on the second generation.
    ASSERT_EQ(m.pooling_config.padding_by_kernel_height.size(), second ? 16u : 4u);
    // For kernel size 3, k / 2 is 1, so the height allows paddings 0 and 1 on both generations.
    // For the width, the first generation allows only 1.
    EXPECT_EQ(m.pooling_config.padding_by_kernel_height[3], (std::unordered_set<uint32_t>{0, 1}));
    EXPECT_EQ(m.pooling_config.padding_by_kernel_width[3],
              second ? (std::unordered_set<uint32_t>{0, 1}) : (std::unordered_set<uint32_t>{1}));
    EXPECT_EQ(m.pooling_config.layouts_by_stride.at(2), std::unordered_set<uint32_t>{LAYOUT_NHCW_8W4C_S2D});
    // The march is tested before the generation because kMarchQ7A has 4 where the other
    // first-generation march has 3; second-generation marches have 0.
    EXPECT_EQ(m.conv_config.bias_element_type, m.march == kMarchQ7A ? 4u : second ? 0u : 3u);
  }
}

// The sizes fit unbroken ranges that start at -8192 and end at 0, 1 and 2: from -8192 to 0 there
// are 8193 values, and each later set has one more.
TEST(MarchConfigValuesTest, SecondGenerationPaddingSets) {
  V31Config doraq(kMarchV31);
  EXPECT_EQ(doraq.v31_value_set_a.size(), 8193u);
  EXPECT_EQ(doraq.v31_value_set_b.size(), 8194u);
  EXPECT_EQ(doraq.v31_value_set_c.size(), 8195u);
  EXPECT_EQ(*doraq.v31_value_set_a.begin(), -8192);
  EXPECT_EQ(*doraq.v31_value_set_c.rbegin(), 2);
}

// The size is the bytes for the highest slice id, plus the bytes for the highest row, plus one.
// For 768 slices of 1024 rows that is 2 + 2 + 1 = 5.
TEST(MarchConfigValuesTest, SramIndexBytesFollowTheFormula) {
  struct Case {
    const char* name;
    uint32_t slice_num, slice_height, want;
  };
  // The edges are set by the highest index and not by the count: 256 slices end at id 255 and fit
  // one byte, 65536 rows end at 65535 and fit two, and 65537 slices reach id 65536, which needs
  // three bytes and gives 3 + 2 + 1 = 6.
  const Case kCases[] = {
      {"velna", 160, 1024, 4},
      {"doraq", 768, 1024, 5},
      // Slice ids up to 511 need two bytes beside the one the formula always adds.
      {"2M k317", 512, 512, 5},
      {"256 slices fit one byte", 256, 257, 4},
      {"257 rows need two bytes", 160, 257, 4},
      {"full rows", 160, 65536, 4},
      {"65537 slices", 65537, 1024, 6},
  };
  for (const Case& c : kCases) EXPECT_EQ(ComputeSramIndexBytes(c.slice_num, c.slice_height), c.want) << c.name;
}

// The facts are looked up by code alone, without building a configuration. Unlike the factory, the
// lookup does not stop on an unknown code: it answers zeros, with 1 for the two resizer minimums.
TEST(MarchConfigValuesTest, RuntimeFactsPerMarch) {
  struct Case {
    const char* name;
    uint32_t code;
    RuntimeMarchFacts want;
  };
  // The last number of each row is the word size times rows times slices: 4 * 1024 * 160 = 655360
  // for velna, and 8 * 1024 * 768 = 6291456 for doraq.
  const Case kCases[] = {
      {"velna", kMarchQ7, {4, 1024, 160, 1, 32, 32, 6, 16384, true, 655360}},
      {"velna2", kMarchQ7A, {4, 2048, 160, 1, 32, 32, 6, 32768, true, 1310720}},
      {"doraq", kMarchV31, {8, 1024, 768, 1, 32, 2, 12, 0, false, 6291456}},
      {"doraq-e", kMarchV3E, {8, 1024, 256, 1, 32, 2, 12, 0, false, 2097152}},
      {"any other code", kMarchUnset, {0, 0, 0, 0, 1, 1, 0, 0, false, 0}},
  };
  for (const Case& c : kCases) {
    const RuntimeMarchFacts f = GetRuntimeMarchFacts(c.code);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.slice_word, c.want.slice_word);
    EXPECT_EQ(f.slice_height, c.want.slice_height);
    EXPECT_EQ(f.slice_num, c.want.slice_num);
    EXPECT_EQ(f.pe_num, c.want.pe_num);
    EXPECT_EQ(f.resizer_min_width, c.want.resizer_min_width);
    EXPECT_EQ(f.resizer_min_height, c.want.resizer_min_height);
    EXPECT_EQ(f.register_num, c.want.register_num);
    EXPECT_EQ(f.special_storage_bytes, c.want.special_storage_bytes);
    EXPECT_EQ(f.big_endian, c.want.big_endian);
    // The total is compared through its own accessor, so the expected field serves as the
    // reference for GetRuntimeSramBytes.
    EXPECT_EQ(GetRuntimeSramBytes(c.code), c.want.total_sram_bytes);
  }
}

// A word is 4 bytes on the first generation and 8 on the second, so the same 8w4c int8 block of 32
// bytes counts as 8 words on velna and 4 on doraq.
TEST(MarchConfigValuesTest, BlockSizeInWords) {
  std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  std::unique_ptr<MarchConfig> q7a = MakeMarchConfig(kMarchQ7A);
  std::unique_ptr<MarchConfig> v31 = MakeMarchConfig(kMarchV31);
  struct Case {
    const char* name;
    // Borrowed from the unique pointers above, which must stay alive until the loop is done.
    const MarchConfig* config;
    uint32_t layout, bits, want;
  };
  // On velna the 8w4c block stays at 8 words for int16, so the element width does not scale it
  // there. On doraq it does: 2 * 32 * 4 = 256 bytes give 32 words for int8, and int16 doubles that
  // to 64.
  const Case kCases[] = {
      {"8w4c int8", q7.get(), LAYOUT_NHCW_8W4C, 8, 8},
      {"8w4c int16", q7.get(), LAYOUT_NHCW_8W4C, 16, 8},
      {"16w16c", q7.get(), LAYOUT_NHCW_16W16C_S2D, 8, 64},
      {"16n", q7.get(), LAYOUT_NCHW_16N, 8, 4},
      {"32w2c", q7.get(), LAYOUT_NHWC_32W2C, 8, 16},
      {"8c int32", q7.get(), LAYOUT_NCHW_8C, 32, 8},
      {"4n int32 bias on velna", q7.get(), LAYOUT_NHWC_4N, 32, 4},
      {"4n int64 bias on velna2", q7a.get(), LAYOUT_NHWC_4N, 64, 8},
      // Second generation: block bytes (PE spreading left out) over the 8-byte word.
      {"2h32w4c int8", v31.get(), LAYOUT_NHCW_2H32W4C, 8, 32},
      {"2h32w4c int16", v31.get(), LAYOUT_NHCW_2H32W4C, 16, 64},
      {"8w4c int8 on doraq", v31.get(), LAYOUT_NHCW_8W4C, 8, 4},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.config->GetBlockSizeInWords(c.layout, c.bits), c.want) << c.name;
}

// The kind of stop tells the cases apart: a layout the first generation does not take ends with
// exit code 2 and a message naming it, while a broken internal assumption aborts.
TEST(MarchConfigValuesDeathTest, BlockSizeInWordsRefusals) {
  std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  std::unique_ptr<MarchConfig> v31 = MakeMarchConfig(kMarchV31);
  // An 8-byte bias block only exists where the bias words are 64-bit.
  EXPECT_EXIT(q7->GetBlockSizeInWords(LAYOUT_NHWC_4N, 64), KilledBySignal(SIGABRT), "internal error: \n");
  // This layout is refused at 16 bits.
  EXPECT_EXIT(q7->GetBlockSizeInWords(LAYOUT_NHCW_16W16C, 16), KilledBySignal(SIGABRT), "internal error: \n");
  EXPECT_EXIT(q7->GetBlockSizeInWords(LAYOUT_NHWC_NATIVE, 8), ::testing::ExitedWithCode(2),
              "^ERROR: invalid layout NHWC_NATIVE for Q7\n$");
  // LAYOUT_NUM is one past the last id, so the abort comes from the layout check before any size
  // is worked out.
  EXPECT_EXIT(q7->GetBlockSizeInWords(LAYOUT_NUM, 8), KilledBySignal(SIGABRT), "qxrtErrorIllegalLayout");
  // The second generation computes the size instead of refusing the layout by name: one int8
  // element is a block of 1 byte, which is not a whole number of 8-byte words.
  EXPECT_EXIT(v31->GetBlockSizeInWords(LAYOUT_NHWC_NATIVE, 8), KilledBySignal(SIGABRT), "1 cannot be divisible by 8");
}

// Layouts count as equivalent when their blocks agree. The answer is a sorted list of ids that
// includes the layout asked about, so it is not empty for a valid id.
TEST(MarchConfigValuesTest, EquivalentLayouts) {
  const std::vector<uint32_t> found = FindEquivalentLayouts(LAYOUT_NHCW_8W4C);
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
  ASSERT_FALSE(found.empty());
  // Table rows are indexed by layout id, which lets the found ids be used directly.
  const qxrt_layout_info_t* rows = LayoutTableRows();
  for (uint32_t id : found) {
    EXPECT_EQ(rows[id].block_w, 8u) << rows[id].name;
    EXPECT_EQ(rows[id].block_c, 4u) << rows[id].name;
  }
  EXPECT_NE(std::find(found.begin(), found.end(), LAYOUT_NHCW_8W4C), found.end());
  // The space-to-depth variant blocks differently.
  EXPECT_EQ(std::find(found.begin(), found.end(), LAYOUT_NHCW_8W4C_S2D), found.end());
  // A layout whose block nobody shares answers only itself.
  for (uint32_t id = 0; id < LAYOUT_NUM; ++id) {
    // Every id below LAYOUT_NUM must find at least itself, whatever its block.
    const std::vector<uint32_t> same = FindEquivalentLayouts(id);
    ASSERT_FALSE(same.empty());
    EXPECT_NE(std::find(same.begin(), same.end(), id), same.end()) << rows[id].name;
  }
}

TEST(MarchConfigValuesDeathTest, EquivalentLayoutsOfNoLayout) {
  // The first id past the table is refused with an abort, so an empty list is not used to report a
  // bad layout.
  EXPECT_EXIT(FindEquivalentLayouts(LAYOUT_NUM), KilledBySignal(SIGABRT), "qxrtErrorIllegalLayout");
}

// Checks default answers that need no further setup, and where the two generations disagree on
// convolution kinds.
TEST(MarchConfigValuesTest, SimpleDefaults) {
  std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  std::unique_ptr<MarchConfig> v31 = MakeMarchConfig(kMarchV31);
  std::vector<uint32_t> list = q7->GetConfiguredList();
  // The list is a local copy, so writing to it must leave the configuration's own first entry at
  // 2.
  list[0] = 99;
  EXPECT_EQ(q7->GetConfiguredList()[0], 2u);
  // The count is not the length of the configured list: that list has six entries, 2, 2, 2, 2, 1
  // and 7, which add up to 16.
  EXPECT_EQ(q7->GetConfiguredCount(), 16u);
  EXPECT_TRUE(q7->DefaultTrueOp84() && q7->DefaultTrueOp85() && q7->DefaultTrueOp86());
  for (ConvKind kind : {ConvKind::UNKNOWN, ConvKind::NORMAL, ConvKind::FULLY_CONNECTED, ConvKind::DEPTHWISE,
                        ConvKind::GROUP_BY_SW, ConvKind::GROUP_BY_HW}) {
    // The second generation accepts three of the six kinds and refuses fully connected,
    // hardware-grouped and unknown ones. The first accepts all six, the unknown kind included.
    const bool v31_runs = kind == ConvKind::NORMAL || kind == ConvKind::DEPTHWISE || kind == ConvKind::GROUP_BY_SW;
    EXPECT_TRUE(q7->IsConvKindSupported(kind)) << static_cast<int>(kind);
    EXPECT_EQ(v31->IsConvKindSupported(kind), v31_runs) << static_cast<int>(kind);
  }
  EXPECT_TRUE(v31->CanEnablePreemption(1, {}, 0));
}

// The stop texts of the default bodies, with the march's display name where the body names it.
TEST(MarchConfigValuesDeathTest, StopTexts) {
  // The kMarchV3S configurations below need the default SRAM size, so a value set in the
  // environment must not reach them.
  unsetenv("QXDK_V313_SRAM_CFG");
  std::unique_ptr<MarchConfig> v31 = MakeMarchConfig(kMarchV31);
  std::unique_ptr<MarchConfig> k317 = MakeMarchConfig(kMarchV3S);
  // Built without the factory, this one keeps kMarchV3S as its march, while the factory's k317 has
  // it changed to kMarchV31. The same chip therefore names itself differently in the two stop
  // texts below.
  V31Config direct_k317(kMarchV3S);
  std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  // The location is matched only as hex digits and a line number, so moving the code that stops
  // does not break the expectation.
  EXPECT_EXIT(v31->EncodeBiasWords32({}, 0, {}, {}, 0, {}, "conv"), KilledBySignal(SIGABRT),
              "not implemented: file=[0-9a-f]+:[0-9]+: need implement this in DORAQConfig\n");
  // The factory-built chip reports DORAQ, as the text uses march and not requested_march.
  EXPECT_EXIT(k317->EncodeBiasAndShifts64({}, 0, {}, {}, 0, {}, false, "conv"), KilledBySignal(SIGABRT),
              "need implement this in DORAQConfig\n");
  EXPECT_EXIT(direct_k317.PackEncodedBias64({}, kernel::SQuantiParam{}), KilledBySignal(SIGABRT),
              "need implement this in DORAQ-K317-03Config\n");
  std::unique_ptr<MarchConfig> v3e = MakeMarchConfig(kMarchV3E);
  EXPECT_EXIT(v3e->ComputeScaledRoundingBias(kernel::SQuantiParam{}, nullptr, nullptr), KilledBySignal(SIGABRT),
              "need implement this in V31EConfig\n");
  // The bias and output-scale folds that only the first generation has: each second-generation
  // march names itself in the refusal.
  struct Refusal {
    uint32_t code;
    const char* word;
  };
  auto conv = march_test::MakeConv({});
  // The configurations are built directly, so that kMarchV3S appears in the text under its own
  // name.
  for (const Refusal& r :
       {Refusal{kMarchV31, "DORAQ"}, Refusal{kMarchV3E, "V31E"}, Refusal{kMarchV3S, "DORAQ-K317-03"}}) {
    const V31Config config(r.code);
    const std::string want =
        std::string("not implemented: file=[0-9a-f]+:[0-9]+: need implement this in ") + r.word + "Config\n";
    // Real vectors are passed so that the refusal does not depend on null arguments. Each death
    // test runs its statement in a child process, so the vectors and the convolution can serve all
    // four checks.
    std::vector<int32_t> bias = {1};
    std::vector<int8_t> shifts = {0};
    EXPECT_EXIT(config.ComputeOutputScale(kernel::SQuantiParam{}, &bias, &shifts), KilledBySignal(SIGABRT), want)
        << r.word;
    EXPECT_EXIT(config.ComputeRoundingBias({0}, {0}, {0}, &bias, &shifts, nullptr), KilledBySignal(SIGABRT), want)
        << r.word;
    EXPECT_EXIT(config.EncodeIdentityBias(*conv), KilledBySignal(SIGABRT), want) << r.word;
    EXPECT_EXIT(config.EncodeConversionBias(*conv), KilledBySignal(SIGABRT), want) << r.word;
  }
  // These bodies name no march, so the text is the same whichever configuration is used.
  EXPECT_EXIT(v31->UnimplementedOp11(), KilledBySignal(SIGABRT), "need implement this in derived MarchConfig\n");
  EXPECT_EXIT(v31->MakeReorderByDepthwiseConv(nullptr), KilledBySignal(SIGABRT),
              "need implement this in derived MarchConfig\n");
  // The next two differ in the kind of stop: one reports a body that is not implemented, the other
  // a place that must not be reached. Neither adds a message after the location.
  EXPECT_EXIT(v31->UnimplementedOp68(), KilledBySignal(SIGABRT), "not implemented: file=[0-9a-f]+:[0-9]+\n");
  EXPECT_EXIT(v31->UnimplementedOp73(), KilledBySignal(SIGABRT), "unreachable code: file=[0-9a-f]+:[0-9]+\n");
  EXPECT_EXIT(v31->TransformScaleRelu(nullptr), KilledBySignal(SIGABRT),
              "not implemented: .*Not support ScaleReLU \\(Leaky ReLU, PReLU, RReLU\\) for this march\n");
  // The tensor exists only because the parameter is a reference and cannot be null; the body stops
  // without producing any data.
  std::shared_ptr<Tensor> tensor = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
  EXPECT_EXIT(q7->CompressTensorData(nullptr, 0, nullptr, 0, 0, *tensor), KilledBySignal(SIGABRT),
              "unreachable code: .*this function should be override\n");
  // An empty input is enough, since the default body stops in any case and leaves the decoding to
  // a specialization.
  EXPECT_EXIT(q7->DecodeEncodedScaleShift({}, 0), KilledBySignal(SIGABRT),
              "unreachable code: .*Should not reach here, need specialization\n");
  EXPECT_EXIT(q7->UpdateFunccallIndex(nullptr, 0), KilledBySignal(SIGABRT), "update FUNCCALL index\n");
}

}  // namespace
}  // namespace qxdk
