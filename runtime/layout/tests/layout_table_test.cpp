// The layout table checked against the layouts' names: every row's fields are derived here from
// its name by the naming rule, independently of how the table was written.
#include "runtime/layout/layout_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace {

struct Derived {
  uint32_t order_type = 0;
  uint32_t block[4] = {1, 1, 1, 1};  // n, h, w, c
  bool s2d = false;
  bool zigzag = false;
  uint32_t pe_count = 1;
  uint32_t pe_dim = 0;
};

// The order names in order-type order.
const char* const kOrderNames[] = {"NHWC", "NHCW", "NCHW", "NCWH", "HCNW", "NWCH", "CNHW", "HNWC",
                                   "WHNC", "NWHC", "HNCW", "WNHC", "WNCH", "CNWH", "HWNC"};

int DirectionOfLetter(char letter) {
  switch (letter) {
    case 'N':
      return 0;
    case 'H':
      return 1;
    case 'W':
    case 'G':
      return 2;  // G counts into the w block
    case 'C':
      return 3;
    default:
      return -1;
  }
}

std::vector<std::string> SplitOnUnderscore(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '_') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Parses NAME = ORDER "_" (NATIVE | [ZHW_] BLOCKS) [_S2D] [_<count>PE<letter>]; ADD_FAILUREs on
// anything else.
Derived DeriveFromName(const std::string& name) {
  Derived d;
  const std::vector<std::string> parts = SplitOnUnderscore(name);
  EXPECT_GE(parts.size(), 2u) << name;
  bool order_found = false;
  for (uint32_t t = 0; t < 15; ++t) {
    if (parts[0] == kOrderNames[t]) {
      d.order_type = t;
      order_found = true;
    }
  }
  EXPECT_TRUE(order_found) << name;
  size_t i = 1;
  if (parts[i] == "NATIVE") {
    ++i;
  } else {
    if (parts[i] == "ZHW") {
      d.zigzag = true;
      ++i;
    }
    // The block part: count-letter pairs.
    const std::string& blocks = parts.at(i++);
    size_t pos = 0;
    EXPECT_FALSE(blocks.empty()) << name;
    while (pos < blocks.size()) {
      size_t digits = pos;
      while (digits < blocks.size() && std::isdigit(static_cast<unsigned char>(blocks[digits]))) ++digits;
      EXPECT_GT(digits, pos) << name << ": a block letter without a count";
      EXPECT_LT(digits, blocks.size()) << name << ": a count without a letter";
      if (digits <= pos || digits >= blocks.size()) return d;
      const int direction = DirectionOfLetter(blocks[digits]);
      EXPECT_GE(direction, 0) << name;
      if (direction < 0) return d;
      d.block[direction] = static_cast<uint32_t>(std::stoul(blocks.substr(pos, digits - pos)));
      pos = digits + 1;
    }
  }
  if (i < parts.size() && parts[i] == "S2D") {
    d.s2d = true;
    ++i;
  }
  if (i < parts.size()) {
    const std::string& pe = parts[i++];
    const size_t at = pe.find("PE");
    EXPECT_NE(at, std::string::npos) << name;
    EXPECT_EQ(at + 3, pe.size()) << name;
    if (at == std::string::npos || at + 3 != pe.size()) return d;
    d.pe_count = static_cast<uint32_t>(std::stoul(pe.substr(0, at)));
    d.pe_dim = static_cast<uint32_t>(DirectionOfLetter(pe[at + 2]));
  }
  EXPECT_EQ(i, parts.size()) << name << ": unexpected trailing part";
  return d;
}

TEST(LayoutTableTest, EveryRowFollowsFromItsName) {
  // The only rows allowed to depart from their names.
  const std::map<std::string, uint32_t> kWBlockExceptions = {{"NHWC_16W2C", 32}};
  const std::set<std::string> kPeDimWithoutPe = {"NHCW_2H4W", "NHCW_2H2W2C", "NHCW_4W8C", "NHCW_8W8C"};

  std::set<std::string> names;
  for (uint32_t id = 0; id < LAYOUT_NUM; ++id) {
    const qxrt_layout_info_t* row = nullptr;
    ASSERT_EQ(qxrtInternalGetLayoutInfo(&row, id), qxrtSuccess) << id;
    ASSERT_NE(row, nullptr);
    const std::string name = row->name;
    SCOPED_TRACE(std::to_string(id) + " " + name);
    EXPECT_TRUE(names.insert(name).second) << "duplicate name";
    EXPECT_EQ(row->id, id);

    Derived want = DeriveFromName(name);
    if (auto it = kWBlockExceptions.find(name); it != kWBlockExceptions.end()) want.block[2] = it->second;
    const uint32_t want_pe_dim = kPeDimWithoutPe.count(name) ? 2 : want.pe_dim;

    EXPECT_EQ(row->order_type, want.order_type);
    EXPECT_EQ(row->block_n, want.block[0]);
    EXPECT_EQ(row->block_h, want.block[1]);
    EXPECT_EQ(row->block_w, want.block[2]);
    EXPECT_EQ(row->block_c, want.block[3]);
    EXPECT_EQ(row->s2d_factor, want.s2d ? 2u : 1u);
    EXPECT_EQ(row->s2d_flag, want.s2d ? 1u : 0u);
    EXPECT_EQ(row->pe_count, want.pe_count);
    EXPECT_EQ(row->pe_dim, want_pe_dim);
    EXPECT_EQ(row->zigzag_dim[0], want.zigzag ? 1 : 255);
    EXPECT_EQ(row->zigzag_dim[1], want.zigzag ? 2 : 255);
    EXPECT_EQ(row->reserved, 0);
  }
}

TEST(LayoutTableTest, CountsPerOrderAndPe) {
  // Totals of the whole table, which a row typed with the wrong order or PE part would change.
  const uint32_t kRowsPerOrder[15] = {55, 140, 49, 52, 18, 22, 25, 24, 13, 23, 22, 22, 22, 22, 22};
  uint32_t per_order[15] = {};
  std::map<uint32_t, uint32_t> per_pe_count;
  uint32_t pe_w = 0, pe_c = 0, zigzag = 0;
  for (uint32_t id = 0; id < LAYOUT_NUM; ++id) {
    const qxrt_layout_info_t* row = nullptr;
    ASSERT_EQ(qxrtInternalGetLayoutInfo(&row, id), qxrtSuccess);
    ASSERT_LT(row->order_type, 15u);
    ++per_order[row->order_type];
    ++per_pe_count[row->pe_count];
    pe_w += row->pe_dim == 2 ? 1 : 0;
    pe_c += row->pe_dim == 3 ? 1 : 0;
    if (row->zigzag_dim[0] != 255) {
      ++zigzag;
      EXPECT_EQ(row->order_type, 3u) << row->name;
      EXPECT_EQ(row->block_h, 1u) << row->name;
      EXPECT_EQ(row->block_w, 1u) << row->name;
    }
  }
  for (uint32_t t = 0; t < 15; ++t) EXPECT_EQ(per_order[t], kRowsPerOrder[t]) << kOrderNames[t];
  EXPECT_EQ(per_pe_count, (std::map<uint32_t, uint32_t>{{1, 390}, {2, 54}, {4, 47}, {8, 40}}));
  EXPECT_EQ(pe_w, 37u);
  EXPECT_EQ(pe_c, 30u);
  EXPECT_EQ(zigzag, 22u);
}

TEST(LayoutTableTest, EnumeratorsAndTellingRows) {
  EXPECT_EQ(LAYOUT_NHWC_NATIVE, 0u);
  EXPECT_EQ(LAYOUT_NCHW_NATIVE, 2u);
  EXPECT_EQ(LAYOUT_NHCW_8W4C, 14u);
  EXPECT_EQ(LAYOUT_NHCW_8W4C_S2D, 15u);
  EXPECT_EQ(LAYOUT_NHWC_32C, 136u);
  EXPECT_EQ(LAYOUT_NCHW_8C, 18u);
  EXPECT_EQ(LAYOUT_NHWC_16W2C, 184u);
  EXPECT_EQ(LAYOUT_NHWC_64W2C, 530u);
  EXPECT_EQ(LAYOUT_NUM, 531u);

  struct Case {
    uint32_t id;
    const char* name;
    uint32_t order, bn, bh, bw, bc, factor, flag, pe_count, pe_dim;
  };
  const Case kCases[] = {
      {0, "NHWC_NATIVE", 0, 1, 1, 1, 1, 1, 0, 1, 0},       {5, "NCHW_2N32C_4PEN", 2, 2, 1, 1, 32, 1, 0, 4, 0},
      {6, "NHWC_4W4C_2PEC", 0, 1, 1, 4, 4, 1, 0, 2, 3},    {17, "NHCW_16W16C_S2D", 1, 1, 1, 16, 16, 2, 1, 1, 0},
      {22, "NCHW_8N8W4C", 2, 8, 1, 8, 4, 1, 0, 1, 0},      {33, "NHCW_2H4W_2PEW", 1, 1, 2, 4, 1, 1, 0, 2, 2},
      {82, "NCWH_ZHW_8C_8PEN", 3, 1, 1, 1, 8, 1, 0, 8, 0}, {224, "NCWH_8G4N", 3, 4, 1, 8, 1, 1, 0, 1, 0},
      {528, "HWNC_2H2W8C", 14, 1, 2, 2, 8, 1, 0, 1, 0},    {529, "NHWC_128W2C", 0, 1, 1, 128, 2, 1, 0, 1, 0},
  };
  for (const auto& c : kCases) {
    const qxrt_layout_info_t* row = nullptr;
    ASSERT_EQ(qxrtInternalGetLayoutInfo(&row, c.id), qxrtSuccess);
    EXPECT_STREQ(row->name, c.name);
    EXPECT_EQ((std::vector<uint32_t>{row->order_type, row->block_n, row->block_h, row->block_w, row->block_c,
                                     row->s2d_factor, row->s2d_flag, row->pe_count, row->pe_dim}),
              (std::vector<uint32_t>{c.order, c.bn, c.bh, c.bw, c.bc, c.factor, c.flag, c.pe_count, c.pe_dim}))
        << c.name;
  }
}

TEST(LayoutTableTest, LookupRefusesIdsPastTheTable) {
  const qxrt_layout_info_t* row = nullptr;
  EXPECT_EQ(qxrtInternalGetLayoutInfo(&row, 530), qxrtSuccess);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->name, "NHWC_64W2C");

  const qxrt_layout_info_t* untouched = row;
  for (uint32_t id : {531u, 532u, 0xFFFFFFFFu}) {
    EXPECT_EQ(qxrtInternalGetLayoutInfo(&untouched, id), qxrtErrorIllegalLayout) << id;
    EXPECT_EQ(untouched, row) << "a refused look-up must not hand out a pointer";
  }
  EXPECT_EQ(qxrtInternalGetLayoutInfo(nullptr, 0), qxrtErrorMemoryOverflow);
  EXPECT_EQ(sizeof(qxrt_layout_info_t), 48u);
}

TEST(LayoutTableTest, LayoutNames) {
  struct Case {
    uint32_t layout;
    int32_t status;
    const char* want;
    bool trace;
  };
  const Case kCases[] = {
      {0, qxrtSuccess, "NHWC_NATIVE", false},           {184, qxrtSuccess, "NHWC_16W2C", false},
      {530, qxrtSuccess, "NHWC_64W2C", false},          {531, qxrtSuccess, "LAYOUT_NUM", false},
      {532, qxrtErrorIllegalLayout, "untouched", true}, {0xFFFFFFFFu, qxrtErrorIllegalLayout, "untouched", true},
  };
  for (const auto& c : kCases) {
    const char* name = "untouched";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtGetLayoutName(&name, c.layout), c.status) << c.layout;
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_STREQ(name, c.want) << c.layout;
    EXPECT_EQ(std::regex_match(text, std::regex("qxrtErrorIllegalLayout\nfile=[0-9a-f]{40}\n[0-9]+\n")), c.trace)
        << c.layout << ": " << text;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtGetLayoutName(nullptr, 0), qxrtErrorMemoryOverflow);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("qxrtErrorMemoryOverflow\nfile=", 0), 0u);
}

TEST(LayoutVariantTest, FindsTheVariantForAPeCount) {
  struct Case {
    const char* name;
    uint32_t layout, pe_count, want;
  };
  const Case kCases[] = {
      {"2PEN", LAYOUT_NCHW_2N32C, 2, LAYOUT_NCHW_2N32C_2PEN},
      {"4PEN", LAYOUT_NCHW_2N32C, 4, LAYOUT_NCHW_2N32C_4PEN},
      {"back to one PE", LAYOUT_NCHW_2N32C_4PEN, 1, LAYOUT_NCHW_2N32C},
      {"between two PE counts", LAYOUT_NCHW_2N32C_2PEN, 4, LAYOUT_NCHW_2N32C_4PEN},
      {"its own count", LAYOUT_NCHW_2N32C_2PEN, 2, LAYOUT_NCHW_2N32C_2PEN},
      {"the same direction only", LAYOUT_NHCW_2H4W_2PEW, 4, LAYOUT_NHCW_2H4W_4PEW},
      {"the other direction's variant", LAYOUT_NHCW_2H4W_2PEN, 1, LAYOUT_NHCW_2H4W_2PEN - 4},
  };
  for (const auto& c : kCases) EXPECT_EQ(qxrtInternalGetLayoutVariant(c.layout, c.pe_count), c.want) << c.name;
  // The one-PE form of both NHCW_2H4W spreads is the same row, whatever the direction.
  EXPECT_EQ(qxrtInternalGetLayoutVariant(LAYOUT_NHCW_2H4W_2PEW, 1),
            qxrtInternalGetLayoutVariant(LAYOUT_NHCW_2H4W_2PEN, 1));
  const qxrt_layout_info_t* row = nullptr;
  ASSERT_EQ(qxrtInternalGetLayoutInfo(&row, qxrtInternalGetLayoutVariant(LAYOUT_NHCW_2H4W_2PEW, 1)), qxrtSuccess);
  EXPECT_EQ(row->pe_count, 1u);
}

TEST(LayoutVariantTest, AnIllegalIdIsReported) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalGetLayoutVariant(LAYOUT_NUM, 2), static_cast<uint32_t>(LAYOUT_NUM));
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.rfind("qxrtErrorIllegalLayout 3.15.55 ", 0), 0u) << text;
}

TEST(LayoutVariantTest, NoVariantLogsAndGivesNoLayout) {
  setenv("QXRT_LOG_LEVEL", "1", 1);
  ::testing::internal::CaptureStdout();
  qxrtSetLogLevel();
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStderr();
  const uint32_t got = qxrtInternalGetLayoutVariant(LAYOUT_NCHW_2N32C, 8);
  const std::string text = ::testing::internal::GetCapturedStderr();
  unsetenv("QXRT_LOG_LEVEL");
  ::testing::internal::CaptureStdout();
  qxrtSetLogLevel();
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(got, static_cast<uint32_t>(LAYOUT_NUM)) << "0 would name NHWC_NATIVE";
  EXPECT_NE(text.find("in qxrtInternalGetLayoutVariant from file="), std::string::npos) << text;
  const std::string tail = "no variant for 8 PE (change_block=false) for NCHW_2N32C\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
