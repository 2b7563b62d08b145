// First-generation constant data: the SRAM initialisation loads and the encoded detection
// post-process table with its decoding.
#include "march/q7_tables.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "common/detection_post_process_attr.h"
#include "inst/detection_insts.h"
#include "inst/movement_insts.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::MakeFeature;
using ::qxdk::march_test::MakeTensor;
using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

TEST(CreateInitInstsTest, LoadsOfEachSramPartAndTheTableBlock) {
  struct Case {
    const char* name;
    bool second_revision;
    std::vector<uint16_t> part_slices;
    uint32_t part_rows;
  };
  const Case kCases[] = {
      {"velna: two parts of 10 groups of 1024 rows", false, {0, 80}, 10 * 1024},
      {"velna2: four parts of 5 groups of 2048 rows", true, {0, 40, 80, 120}, 5 * 2048},
  };
  for (const auto& c : kCases) {
    const Q7Q7AConfig march(c.second_revision);
    const auto insts = march.CreateInitInsts({0xab, 0x01}, 1);
    const size_t parts = c.part_slices.size();
    ASSERT_EQ(insts.size(), 2 * parts + 1) << c.name;
    std::vector<std::string> names;
    for (size_t i = 0; i < parts; ++i) names.push_back("load_init_inst_all_zero" + std::to_string(i));
    names.push_back("load_init_inst_dpp_ab01");
    for (size_t i = 0; i < parts; ++i) names.push_back("load_init_inst_ab01" + std::to_string(i));
    for (size_t i = 0; i < insts.size(); ++i) {
      EXPECT_EQ(insts[i]->name, names[i]) << c.name;
      EXPECT_EQ(insts[i]->GetType(), LOAD) << c.name;
      EXPECT_EQ(insts[i]->pe_number, 1) << c.name;
      EXPECT_EQ(insts[i]->original_inst, nullptr) << c.name;
    }
    for (size_t i = 0; i < parts; ++i) {
      for (const size_t index : {i, parts + 1 + i}) {
        const Tensor& part = *insts[index]->outputs.at(0);
        EXPECT_EQ(part.sram_range.slice_id, c.part_slices[i]) << c.name << " part " << index;
        EXPECT_EQ(part.sram_range.slice_offset, 0) << c.name;
        EXPECT_EQ(part.sram_range.slice_width, 8) << c.name;
        EXPECT_EQ(part.sram_range.size, c.part_rows) << c.name;
        EXPECT_EQ(part.sram_position, SramPosition(c.part_slices[i], 0)) << c.name;
        EXPECT_EQ(part.GetLayout(), LAYOUT_NHCW_8W4C) << c.name;
        EXPECT_EQ(part.attributes->located_region, 6) << c.name;
        EXPECT_EQ(part.GetRealDim(), T4<uint32_t>(1, 327680 / 32, 8, 4)) << c.name;
        EXPECT_EQ(part.GetData<int8_t>().size(), 327680u) << c.name;
        EXPECT_EQ(insts[index]->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, part.GetRealDim())) << c.name;
      }
      const std::vector<int8_t>& zeros = insts[i]->outputs.at(0)->GetData<int8_t>();
      EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](int8_t b) { return b == 0; })) << c.name;
    }
    const Tensor& block = *insts[parts]->outputs.at(0);
    EXPECT_EQ(block.GetElementType(), ELEMENT_TYPE_INT16) << c.name;
    EXPECT_EQ(block.GetLayout(), LAYOUT_NHWC_32C) << c.name;
    EXPECT_EQ(block.GetRealDim(), T4<uint32_t>(1, 1, 1, 520)) << c.name;
    EXPECT_EQ(block.GetAlignedDim(), T4<uint32_t>(1, 1, 1, 544)) << c.name;
    EXPECT_FALSE(block.IsSramNeeded()) << c.name;
    const std::vector<int16_t>& values = block.GetData<int16_t>();
    ASSERT_EQ(values.size(), 520u) << c.name;
    uint8_t first[2];
    std::memcpy(first, values.data(), 2);
    EXPECT_EQ(first[0], 0xab) << c.name;
    EXPECT_EQ(first[1], 0x01) << c.name;
  }
}

TEST(CreateInitInstsTest, PatternRepeatsAndIsCutAtThePartEnd) {
  const Q7Q7AConfig velna(false);
  const auto insts = velna.CreateInitInsts({1, 2, 3}, 1);
  const std::vector<int8_t>& bytes = insts.back()->outputs.at(0)->GetData<int8_t>();
  ASSERT_EQ(bytes.size(), 327680u);
  // 327680 = 3 x 109226 + 2: whole copies, then the first two bytes of one more.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(bytes[i], static_cast<int8_t>(1 + i % 3)) << i;
  EXPECT_EQ(bytes[327677], 3);
  EXPECT_EQ(bytes[327678], 1);
  EXPECT_EQ(bytes[327679], 2);
  EXPECT_EQ(insts[2]->name, "load_init_inst_dpp_010203");
}

TEST(CreateInitInstsDeathTest, RefusedArguments) {
  const Q7Q7AConfig velna(false);
  EXPECT_EXIT(velna.CreateInitInsts({}, 1), KilledBySignal(SIGABRT), "internal error");
  EXPECT_EXIT(velna.CreateInitInsts({7}, 2), KilledBySignal(SIGABRT), "internal error");
}

std::shared_ptr<Tensor> Table(const std::string& name, const std::vector<int32_t>& values, int8_t shift) {
  auto t = MakeTensor(name, kTensorLiteral, {1, 1, 1, static_cast<uint32_t>(values.size())}, ELEMENT_TYPE_INT32);
  t->SetData(values);
  t->SetShift(shift);
  return t;
}

std::shared_ptr<DetectionPostProcessInst> Dpp(const std::vector<int32_t>& anchors, const std::vector<int32_t>& exps) {
  DetectionPostProcessAttr attr;
  attr.image_h = 300;
  attr.image_w = 200;
  attr.nms_margin = 5;
  attr.nms_threshold = 100;
  attr.score_shift = 3;
  attr.box_filter_threshold = 7;
  return std::make_shared<DetectionPostProcessInst>(
      "dpp",
      std::vector<std::shared_ptr<Tensor>>{MakeFeature("f", {1, 4, 4, 16}), Table("anchors", anchors, 0),
                                           Table("exps", exps, -2)},
      std::vector<std::shared_ptr<Tensor>>{MakeFeature("out", {1, 1, 300, 8})}, attr);
}

TEST(DppTableTest, EncodeThenDecodeGivesTheValuesBack) {
  const Q7Q7AConfig velna(false);
  const std::vector<int32_t> anchors{1, 2, 3, 4, 10, 20, 30, 65535};
  const std::vector<int32_t> exps{7, 0, 9, 11};
  auto dpp = Dpp(anchors, exps);
  auto feature = dpp->inputs[0];
  velna.EncodeDppTable(*dpp);
  EXPECT_NE(dpp->flag_d, 0);
  ASSERT_EQ(dpp->inputs.size(), 2u);
  EXPECT_EQ(dpp->inputs[0], feature);
  const Tensor& encoded = *dpp->inputs[1];
  EXPECT_EQ(encoded.name, "dpp_encoded_table");
  EXPECT_EQ(encoded.GetElementType(), ELEMENT_TYPE_UINT16);
  const std::vector<uint16_t>& table = encoded.GetData<uint16_t>();
  ASSERT_EQ(table.size(), 520u);
  EXPECT_EQ(table[7], 65535);
  EXPECT_EQ(table[8], 0) << "entries after the anchors stay zero";
  EXPECT_EQ(table[256], 7);
  EXPECT_EQ(table[259], 11);
  const std::vector<uint16_t> tail(table.end() - 8, table.end());
  EXPECT_EQ(tail, (std::vector<uint16_t>{299, 199, 5, 100, 0xfffe, 3, 7, 0}));

  DetectionPostProcessAttr decoded;
  std::vector<int32_t> image_size;
  const auto [anchor_part, exp_part] = velna.DecodeDppTable(table, {1, 1, 2, 4}, {1, 1, 1, 4}, &decoded, &image_size);
  EXPECT_EQ(anchor_part.dims, T4<uint32_t>(1, 1, 2, 4));
  EXPECT_EQ(anchor_part.values, anchors);
  EXPECT_EQ(exp_part.values, exps);
  EXPECT_EQ(decoded.image_h, 300);
  EXPECT_EQ(decoded.image_w, 200);
  EXPECT_EQ(decoded.nms_margin, 5);
  EXPECT_EQ(decoded.nms_threshold, 100);
  EXPECT_EQ(decoded.score_shift, 3);
  EXPECT_EQ(image_size, (std::vector<int32_t>{300, 200}));
}

TEST(DppTableDeathTest, ValuesThatDoNotFitAndParametersOutOfRange) {
  const Q7Q7AConfig velna(false);
  EXPECT_DEATH(CheckedCastToU16(65536), "Equal");
  EXPECT_DEATH(CheckedCastToU16(-1), "Equal");
  EXPECT_EQ(CheckedCastToU16(65535), 65535);
  auto negative = Dpp({1, 2, 3, -4}, {1});
  EXPECT_DEATH(velna.EncodeDppTable(*negative), "Equal");

  struct Case {
    const char* name;
    uint32_t from_end;
    uint16_t value;
    const char* message;
  };
  const Case kCases[] = {
      {"margin", 6, 300, "^ERROR: Invalid nms margin 300 which is not within \\[0, 255\\]\n$"},
      {"threshold", 5, 256, "^ERROR: Invalid nms threshold 256 which is not within \\[0, 255\\]\n$"},
      {"score shift", 3, 8, "^ERROR: Invalid score shift 8 which is not within \\[0, 7\\]\n$"},
  };
  for (const auto& c : kCases) {
    std::vector<uint16_t> table(520, 0);
    table[520 - c.from_end] = c.value;
    DetectionPostProcessAttr attr;
    EXPECT_EXIT(velna.DecodeDppTable(table, {1, 1, 1, 4}, {1, 1, 1, 1}, &attr, nullptr), ExitedWithCode(2), c.message)
        << c.name;
  }
  EXPECT_EXIT(velna.DecodeDppTable(std::vector<uint16_t>(519), {1, 1, 1, 4}, {1, 1, 1, 1}, nullptr, nullptr),
              KilledBySignal(SIGABRT), "internal error");
  EXPECT_EXIT(TableData({1, 1, 1, 3}, {1, 2}), KilledBySignal(SIGABRT), "The data size and dimension does not match");
}

}  // namespace
}  // namespace qxdk
