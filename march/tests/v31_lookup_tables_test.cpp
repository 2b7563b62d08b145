// The second generation's lookup tables: the attribute InitLut builds, its encoding as the
// LutInst's last input, and the decoding back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/lut_attr.h"
#include "inst/lut_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;

std::shared_ptr<LutInst> MakeLut(uint32_t in_type, uint32_t out_type, std::shared_ptr<lut::LutAttrForTnx> attr) {
  auto in = MakeFeature("x", {1, 2, 16, 8}, in_type);
  auto out = MakeFeature("y", {1, 2, 16, 8}, out_type);
  in->SetShift(0);
  out->SetShift(0);
  return std::make_shared<LutInst>("act", in, out, std::move(attr));
}

// Piecewise parameters of the identity on int8: a one-entry dense zone at 0 and lines of slope
// 256 (the output's 8 extra bits) on both sides.
LutParams IdentityParams() {
  LutParams p;
  p.dense_table = {0};
  p.sparse_table = {0};
  p.x_min = -128;
  p.x_max = 127;
  p.left_scale = 256;
  p.left_shift = 8;
  p.right_scale = 256;
  p.right_shift = 8;
  return p;
}

struct MarchRow {
  const char* name;
  uint32_t code;
  uint32_t entries;
  uint32_t parameter_block;
  std::vector<uint32_t> dims;
};

const MarchRow kSecondGeneration[] = {
    {"doraq", kMarchV31, 512, 448, {8, 16, 4}},
    {"doraq-e", kMarchV3E, 448, 416, {14, 8, 4}},
    {"doraq-k317-03", kMarchV3S, 512, 448, {8, 16, 4}},
};

TEST(V31LookupTableTest, Int8IdentityTable) {
  for (const MarchRow& row : kSecondGeneration) {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(row.code);
    auto lut = MakeLut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, nullptr);
    lut->params = IdentityParams();
    config->InitLut(*lut);
    auto* int8 = dynamic_cast<lut::LutAttrV31ForInt8*>(lut->lut_attr.get());
    ASSERT_NE(int8, nullptr) << row.name;
    for (int v = -128; v <= 127; ++v) {
      const auto i = static_cast<uint8_t>(v);
      ASSERT_EQ(int8->even_channel_table[i], v) << row.name << " v " << v;
      ASSERT_EQ(int8->odd_channel_table[i], v) << row.name << " v " << v;
    }
    ASSERT_EQ(lut->inputs.size(), 2u);
    const Tensor& table = *lut->inputs[1];
    EXPECT_EQ(table.name, "act_lut");
    EXPECT_TRUE(table.IsEncoded());
    EXPECT_EQ(table.GetRealDimVector(), row.dims) << row.name;
    EXPECT_EQ(table.GetShifts(), std::vector<int8_t>(4, 0));
    const std::vector<int16_t>& e = table.GetData<int16_t>();
    ASSERT_EQ(e.size(), row.entries) << row.name;
    for (uint32_t i = 0; i < row.entries; ++i) {
      const uint16_t want = i < 256 ? static_cast<uint16_t>(i | (i << 8)) : 0;
      ASSERT_EQ(static_cast<uint16_t>(e[i]), want) << row.name << " entry " << i;
    }
    EXPECT_DEATH(config->InitLut(*lut), "internal error") << row.name << ": a second initialisation";
  }
}

// Mirrored tables: a negative input takes the zones of its magnitude, and the layer's factor and
// offset make the table odd (y(-x) = symmetry_b - y(x), here the identity and the identity plus 2
// below 0) or even (y(-x) = y(x), whatever the offset: here the magnitude).
TEST(V31LookupTableTest, MirroredTables) {
  const struct {
    const char* name;
    int32_t k;
    int32_t b;
    int (*want)(int);
  } kCases[] = {
      {"odd", -1, 0, [](int v) { return v; }},
      {"odd with an offset", -1, 512, [](int v) { return v < 0 ? v + 2 : v; }},
      {"even", 1, 512, [](int v) { return v < 0 ? -v : v; }},
  };
  std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchV31);
  for (const auto& c : kCases) {
    auto lut = MakeLut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, nullptr);
    lut->params = IdentityParams();
    lut->params.x_min = 0;
    lut->params.enable_symmetry = 1;
    lut->params.lut_kind = c.k;
    lut->params.symmetry_value = c.b;
    config->InitLut(*lut);
    const auto& table = dynamic_cast<const lut::LutAttrV31ForInt8&>(*lut->lut_attr);
    for (int v = -128; v <= 127; ++v) {
      // -128 lies beyond -x_max and takes the value at -127.
      const int want = std::min(c.want(std::max(v, -127)), 127);
      ASSERT_EQ(table.even_channel_table[static_cast<uint8_t>(v)], want) << c.name << " v " << v;
    }
  }
}

TEST(V31LookupTableTest, FirstGenerationHasNoTables) {
  for (uint32_t code : {kMarchQ7, kMarchQ7A}) {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(code);
    auto lut = MakeLut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, nullptr);
    EXPECT_DEATH(config->InitLut(*lut), "Should not reach here, need specializatoin");
  }
}

TEST(V31LookupTableTest, Int16AttributeEncoding) {
  for (const MarchRow& row : kSecondGeneration) {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(row.code);
    auto attr = lut::LutAttrV31ForInt16::Create();
    for (size_t z = 0; z < 6; ++z) {
      for (size_t i = 0; i < 64; ++i) attr->tables[z][i] = static_cast<int16_t>(1000 * z + i);
    }
    attr->left_line_range = {-7, 2, 3, 4, -100};
    attr->table_zone_ranges[5] = {1, 2, 5, 6, 300};
    attr->right_line_range = {9, 8, 7, 6, 32000};
    auto lut = MakeLut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, attr);
    config->InitLut(*lut);
    const std::vector<int16_t>& e = lut->inputs.back()->GetData<int16_t>();
    ASSERT_EQ(e.size(), row.entries) << row.name;
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(e[64 * 5 + 63], 5063) << row.name;
    const uint32_t p = row.parameter_block;
    EXPECT_EQ(std::vector<int16_t>(e.begin() + p, e.begin() + p + 4), (std::vector<int16_t>{-7, 2, 3 | (4 << 8), -100}))
        << row.name;
    EXPECT_EQ(e[p + 24], 1) << row.name << ": the sixth zone's group";
    EXPECT_EQ(e[p + 31], 32000) << row.name;
    EXPECT_EQ(e[p - 1], 0) << row.name;
    const auto& v31 = static_cast<const V31Config&>(*config);
    const std::shared_ptr<lut::LutAttrForTnx> back = v31.DecodeLutEntries(e, *lut::LutAttrV31ForInt16::Create());
    EXPECT_TRUE(static_cast<const lut::LutAttrV31ForInt16&>(*back) == *attr) << row.name;
    EXPECT_DEATH(v31.DecodeLutEntries(std::vector<int16_t>(e.begin(), e.end() - 1), *attr), "internal error");
  }
}

TEST(V31LookupTableTest, FusedTableEncoding) {
  std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchV3E);
  const auto& v31 = static_cast<const V31Config&>(*config);
  auto attr = lut::LutAttrV31ConvLut::Create();
  attr->boundary_left = -50;
  attr->boundary_right = 60;
  attr->left_ploy_k = 3;
  attr->left_ploy_b = 0x12345678;
  attr->left_ploy_shift = 7;
  attr->mapping_k = -4;
  attr->mapping_b = -2;
  attr->mapping_shift = 15;
  attr->right_ploy_k = 5;
  attr->right_ploy_b = 70000;
  attr->right_ploy_shift = 3;
  for (size_t i = 0; i < 64; ++i) attr->params_list[i] = static_cast<int16_t>(i * 3);
  auto lut = MakeLut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, attr);
  config->InitLut(*lut);
  const Tensor& table = *lut->inputs.back();
  EXPECT_EQ(table.GetRealDimVector(), std::vector<uint32_t>{76});
  EXPECT_EQ(table.GetShifts(), std::vector<int8_t>(76, 0));
  const std::vector<int16_t>& e = table.GetData<int16_t>();
  ASSERT_EQ(e.size(), 76u);
  EXPECT_EQ(e[63], 189);
  EXPECT_EQ(static_cast<uint16_t>(e[64]), 0x5678);
  EXPECT_EQ(static_cast<uint16_t>(e[65]), 0x1234);
  EXPECT_EQ(e[66], 3);
  EXPECT_EQ(e[67], -50);
  EXPECT_EQ(e[71], 60);
  EXPECT_EQ(e[75], 1 | (3 << 2) | (0 << 4));
  const auto back = v31.DecodeLutEntries(e, *lut::LutAttrV31ConvLut::Create());
  EXPECT_TRUE(static_cast<const lut::LutAttrV31ConvLut&>(*back) == *attr);
  EXPECT_DEATH(v31.DecodeLutEntries(std::vector<int16_t>(75), *attr), "internal error");

  auto crossed = lut::LutAttrV31ConvLut::Create();
  crossed->boundary_left = 9;
  crossed->boundary_right = 8;
  crossed->left_ploy_shift = crossed->mapping_shift = crossed->right_ploy_shift = 3;
  EXPECT_EXIT(config->InitLut(*MakeLut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, crossed)), ::testing::ExitedWithCode(1),
              "^unsupported model: Bad Lut attribute, boundary_left\\(9\\) should be <= boundary_right\\(8\\)\n$");
  auto odd_shift = lut::LutAttrV31ConvLut::Create();
  odd_shift->left_ploy_shift = 5;
  EXPECT_DEATH(config->InitLut(*MakeLut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, odd_shift)), "unreachable code");
}

TEST(V31LookupTableTest, Int8TableRoundTrip) {
  std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchV31);
  const auto& v31 = static_cast<const V31Config&>(*config);
  auto attr = lut::LutAttrV31ForInt8::Create();
  for (int i = 0; i < 256; ++i) {
    attr->even_channel_table[static_cast<size_t>(i)] = static_cast<int8_t>(i * 7);
    attr->odd_channel_table[static_cast<size_t>(i)] = static_cast<int8_t>(255 - i);
  }
  const std::vector<int16_t> e = v31.EncodeLutAttr(*attr);
  EXPECT_EQ(static_cast<uint16_t>(e[1]), (254u << 8) | 7u);
  const auto back = v31.DecodeLutEntries(e, *lut::LutAttrV31ForInt8::Create());
  EXPECT_TRUE(static_cast<const lut::LutAttrV31ForInt8&>(*back) == *attr);
}

TEST(V31LookupTableTest, Refusals) {
  std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchV31);
  EXPECT_DEATH(config->InitLut(*MakeLut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, nullptr)),
               "For int8 input, currently only support int8 output");
  auto wide = MakeLut(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8, nullptr);
  wide->params = IdentityParams();
  wide->params.dense_table = {40000};
  EXPECT_EXIT(config->InitLut(*wide), ::testing::ExitedWithCode(2),
              "^ERROR: Dense table value 40000 is out of int16 range\n$");
}

TEST(V31LookupTableTest, PseudoRandomInt16Tables) {
  // In a fresh process: the generator starts at its seed there.
  const ChildResult child = RunInChild([] {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchV31);
    auto first = MakeLut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, nullptr);
    auto second = MakeLut(ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16, nullptr);
    config->InitLut(*first);
    config->InitLut(*second);
    const auto& a = static_cast<const lut::LutAttrV31ForInt16&>(*first->lut_attr);
    const auto& b = static_cast<const lut::LutAttrV31ForInt16&>(*second->lut_attr);
    const bool ok = a.tables[0][0] == static_cast<int16_t>(1697507 & 0xFFFF) &&
                    a.tables[0][1] == static_cast<int16_t>(uint64_t{1697507} * 16807 % 2147483647) &&
                    !(a.tables == b.tables) && a.enable_saturate && a.left_line_range.max == -10000 &&
                    a.right_line_range.k == 3 && a.table_zone_ranges[2].b == 5 &&
                    a.table_zone_ranges[2].max == static_cast<int16_t>(58869) &&
                    first->inputs.back()->GetData<int16_t>()[0] == a.tables[0][0];
    std::exit(ok ? 0 : 7);
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(CountOccurrences(child.output,
                             "WARNING: TNX2.5 currently does not actually support TNX 2.2. Just a hack "
                             "to make it compilable for power/performance analysis purpose. Will not "
                             "give correct result. Pseudo-random LUT parameter used currently\n"),
            1);
}

}  // namespace
}  // namespace qxdk
