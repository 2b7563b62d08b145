// The detection post-process model: decoding of one box by hand, thresholds, the overflow register
// of a full candidate list against the standard 16-bit register, both sorts, class-aware
// suppression with a score gap, the list carried between blocks and the packed output.
#include "sim/dpp_reference_model.h"

#include <gtest/gtest.h>

namespace qxdk {
namespace {

// One branch of H x W positions, A anchors and K classes; every delta 0 unless set.
struct Branch {
  uint32_t h, w, a, k;
  std::vector<int8_t> data;

  Branch(uint32_t h_, uint32_t w_, uint32_t a_, uint32_t k_)
      : h(h_), w(w_), a(a_), k(k_), data(size_t{h_} * w_ * a_ * (4 + k_), 0) {}
  int8_t* At(uint32_t row, uint32_t col, uint32_t anchor = 0) {
    return &data[((size_t{row} * w + col) * a + anchor) * (4 + k)];
  }
};

DppParam OneBranchParam(const Branch& b, int32_t stride) {
  DppParam param;
  InitDppParam(param);
  param.clip_to_image = {0};
  param.anchor_start = {0};
  param.num_classes = {static_cast<int32_t>(b.k)};
  param.class_offset = {0};
  param.stride_h = {stride};
  param.stride_w = {stride};
  param.num_anchors = {static_cast<int32_t>(b.a)};
  return param;
}

// Anchors of height and width 1 at offset 0 and an exponent table whose entry 128 is 4: with shift
// 0 and centre exponent 0 every box is the point (4 x stride x column, 4 x stride x row).
DppInput PointInput(const Branch& b, DppParam param, bool first, bool last, const ShapedData<int16_t>& carried) {
  param.center_exponent = 0;
  ShapedData<int32_t> anchors = MakeShapedData<int32_t>(T4<uint32_t>(1, 1, b.a, 4));
  for (uint32_t i = 0; i < b.a; ++i) {
    anchors.data[4 * i] = 1;
    anchors.data[4 * i + 1] = 1;
  }
  ShapedData<int32_t> exp_table = MakeShapedData<int32_t>(T4<uint32_t>(1, 1, 1, 256));
  exp_table.data[128] = 4;
  DppBranchRoi roi;
  roi.values[5] = static_cast<int32_t>(b.h);
  roi.values[6] = static_cast<int32_t>(b.w);
  return MakeDppInput({MakeShapedData(T4<uint32_t>(1, b.h, b.w, b.a * (4 + b.k)), b.data)}, anchors, exp_table, carried,
                      std::move(param), 0, first, last, {roi}, {}, "");
}

ShapedData<int16_t> EmptyList(uint32_t words) { return MakeShapedData<int16_t>(T4<uint32_t>(1, 1, 1, words)); }

std::vector<int16_t> Row(const DppResult& result, uint32_t k) {
  const auto begin = result.output.data.begin() + 6 * k;
  return std::vector<int16_t>(begin, begin + 6);
}

TEST(DppReferenceModelTest, DecodesABoxByTheFormula) {
  Branch b(2, 3, 1, 2);
  int8_t* pos = b.At(1, 2);
  pos[0] = 2;
  pos[1] = -1;
  pos[2] = 0;
  pos[3] = 1;
  pos[4] = 5;
  pos[5] = 20;
  DppParam param = OneBranchParam(b, 8);
  param.score_threshold = 10;
  // Anchor height 64, width 32, centre offsets 8 (rows) and 4 (columns); exponent shift 4.
  ShapedData<int32_t> anchors = MakeShapedData<int32_t>(T4<uint32_t>(1, 1, 1, 4));
  anchors.data = {64, 32, 8, 4};
  ShapedData<int32_t> exp_table = MakeShapedData<int32_t>(T4<uint32_t>(1, 1, 1, 256));
  exp_table.data[128] = 16;
  exp_table.data[129] = 20;
  DppBranchRoi roi;
  roi.values[5] = 2;
  roi.values[6] = 3;
  const DppInput input = MakeDppInput({MakeShapedData(T4<uint32_t>(1, 2, 3, 6), b.data)}, anchors, exp_table,
                                      EmptyList(1), param, 4, true, true, {roi}, {}, "");
  const DppResult result = RunDppReferenceModel(input);
  // yc = 8 + 8*4*1 = 40, xc = 4 + 8*4*2 = 68; X = ((64 + 64*68) << 4) >> 6 = 1104, Y = 624;
  // Wh = (16*32 - 64) >> 1 = 224, Hh = (20*64 - 64) >> 1 = 608; each edge >> 4.
  EXPECT_EQ(Row(result, 0), (std::vector<int16_t>{55, 1, 83, 77, 20, 1}));
  EXPECT_EQ(Row(result, 1), std::vector<int16_t>(6, -1));
  EXPECT_EQ(result.output.shape, T4<uint32_t>(1, 1, 300, 6));
  EXPECT_EQ(result.counts_after_threshold, std::vector<int32_t>{1});
  EXPECT_EQ(result.kept_counts, std::vector<int32_t>{1});
}

TEST(DppReferenceModelTest, ThresholdsAndTies) {
  Branch b(1, 3, 1, 2);
  // Column 0: tie 30/30, class 0 wins; column 1: class 1 with 25; column 2: class 1 with 5.
  b.At(0, 0)[4] = 30;
  b.At(0, 0)[5] = 30;
  b.At(0, 1)[5] = 25;
  b.At(0, 2)[5] = 5;
  DppParam param = OneBranchParam(b, 1);
  param.score_threshold = 10;
  param.skip_nms = true;
  DppResult result = RunDppReferenceModel(PointInput(b, param, true, true, EmptyList(1)));
  EXPECT_EQ(result.kept_counts, std::vector<int32_t>{2});
  EXPECT_EQ(Row(result, 0), (std::vector<int16_t>{0, 0, 0, 0, 30, 0}));
  EXPECT_EQ(Row(result, 1), (std::vector<int16_t>{4, 0, 4, 0, 25, 1}));
  // Class 0 has its own threshold of 40; class 1 one of 3 (the last of two entries).
  param.class_threshold_ids = {0, 1, 1};
  param.class_thresholds = {40, 50, 3};
  result = RunDppReferenceModel(PointInput(b, param, true, true, EmptyList(1)));
  EXPECT_EQ(result.kept_counts, std::vector<int32_t>{2});
  EXPECT_EQ(Row(result, 0)[4], 25);
  EXPECT_EQ(Row(result, 1)[4], 5);
}

// The standard 16-bit Fibonacci register, taps 16, 14, 13 and 11.
uint16_t NextFibonacci(uint16_t lfsr) {
  const uint16_t bit = static_cast<uint16_t>((lfsr ^ (lfsr >> 2) ^ (lfsr >> 3) ^ (lfsr >> 5)) & 1u);
  return static_cast<uint16_t>((lfsr >> 1) | (bit << 15));
}

TEST(DppReferenceModelTest, FullListReplacesSlotsChosenByTheRegister) {
  // 64 x 65 = 4160 passing positions: the first 4095 in visiting order, then 65 by the register.
  Branch b(64, 65, 1, 1);
  for (uint32_t r = 0; r < 64; ++r) {
    for (uint32_t c = 0; c < 65; ++c) b.At(r, c)[4] = 1;
  }
  DppParam param = OneBranchParam(b, 1);
  param.lfsr_seed = 0xACE1;
  std::vector<int32_t> slot_position(4095);
  for (int32_t i = 0; i < 4095; ++i) slot_position[i] = i;
  uint16_t lfsr = 0xACE1;
  for (int32_t position = 4095; position < 4160; ++position) {
    lfsr = NextFibonacci(lfsr);
    const uint32_t loc = (lfsr >> 1) & 0xFFF;
    if (loc <= 4094) slot_position[loc] = position;
  }
  // In one tile, and in tiles of 20 rows (the register runs on across tiles).
  for (int32_t tile_h : {-1, 20}) {
    SCOPED_TRACE(tile_h);
    DppParam tiled = param;
    tiled.tile_h[0] = tile_h;
    const DppResult result = RunDppReferenceModel(PointInput(b, tiled, true, false, EmptyList(2 + 7 * 4095)));
    const std::vector<int16_t>& list = result.output.data;
    EXPECT_EQ(list[0], 4095);
    EXPECT_EQ(static_cast<uint16_t>(list[1]), lfsr);
    EXPECT_EQ(result.counts_after_threshold, std::vector<int32_t>{4095});
    for (uint32_t i = 0; i < 4095; ++i) {
      const int32_t position = slot_position[i];
      const int16_t* words = &list[2 + 7 * i];
      ASSERT_EQ(words[0], 4 * (position % 65)) << i;
      ASSERT_EQ(words[1], 4 * (position / 65)) << i;
      ASSERT_EQ(words[4], 1);
      ASSERT_EQ(words[6], 1);
    }
  }
  // A list that cannot hold 4095 candidates is refused, when made and when written.
  EXPECT_DEATH(PointInput(b, param, true, false, EmptyList(24571)), "internal error: \n");
  EXPECT_DEATH(RunDppReferenceModel(PointInput(b, param, true, false, EmptyList(24572))), "internal error: \n");
}

TEST(DppReferenceModelTest, BucketAndStableSorts) {
  // Scores 5, 7, 5, 7, 6 at columns 0 to 4 (boxes 4 apart, so none overlaps).
  Branch b(1, 5, 1, 1);
  const int8_t scores[] = {5, 7, 5, 7, 6};
  for (uint32_t c = 0; c < 5; ++c) b.At(0, c)[4] = scores[c];
  DppParam param = OneBranchParam(b, 1);
  const auto columns = [&](const DppParam& p) {
    const DppResult result = RunDppReferenceModel(PointInput(b, p, true, true, EmptyList(1)));
    std::vector<int16_t> order;
    for (uint32_t k = 0; k < 5; ++k) order.push_back(static_cast<int16_t>(Row(result, k)[0] / 4));
    return order;
  };
  // The bucket sort's in-place cycles put the second 7 first.
  EXPECT_EQ(columns(param), (std::vector<int16_t>{3, 1, 4, 0, 2}));
  param.use_stable_sort = true;
  EXPECT_EQ(columns(param), (std::vector<int16_t>{1, 3, 4, 0, 2}));
  param.stable_sort_disabled = true;
  EXPECT_EQ(columns(param), (std::vector<int16_t>{3, 1, 4, 0, 2}));
}

TEST(DppReferenceModelTest, SuppressionIsPerClassWithAScoreGap) {
  // Three equal boxes (stride 0): scores 10 (class 0), 8 (class 0), 9 (class 1).
  Branch b(1, 3, 1, 2);
  b.At(0, 0)[4] = 10;
  b.At(0, 1)[4] = 8;
  b.At(0, 2)[5] = 9;
  DppParam param = OneBranchParam(b, 0);
  param.use_stable_sort = true;
  DppResult result = RunDppReferenceModel(PointInput(b, param, true, true, EmptyList(1)));
  EXPECT_EQ(result.kept_counts, std::vector<int32_t>{2});
  EXPECT_EQ(Row(result, 0)[4], 10);
  EXPECT_EQ(Row(result, 1)[4], 9);
  param.nms_score_gap = 3;
  result = RunDppReferenceModel(PointInput(b, param, true, true, EmptyList(1)));
  EXPECT_EQ(result.kept_counts, std::vector<int32_t>{3});
  // More kept boxes than output rows: the count still reports all of them.
  param.max_output_boxes = 2;
  result = RunDppReferenceModel(PointInput(b, param, true, true, EmptyList(1)));
  EXPECT_EQ(result.kept_counts, std::vector<int32_t>{3});
  EXPECT_EQ(result.output.shape, T4<uint32_t>(1, 1, 2, 6));
}

TEST(DppReferenceModelTest, TwoBlocksCarryTheList) {
  Branch first(2, 4, 1, 1);
  for (uint32_t c = 0; c < 4; ++c) first.At(0, c)[4] = static_cast<int8_t>(10 + c);
  Branch second(2, 4, 1, 1);
  second.At(1, 1)[4] = 50;
  DppParam param = OneBranchParam(first, 1);
  param.score_threshold = 1;
  const DppResult carried = RunDppReferenceModel(PointInput(first, param, true, false, EmptyList(24572)));
  EXPECT_EQ(carried.output.data[0], 4);
  const DppResult last = RunDppReferenceModel(PointInput(second, param, false, true, carried.output));
  EXPECT_EQ(last.counts_after_threshold, std::vector<int32_t>{5});
  EXPECT_EQ(Row(last, 0), (std::vector<int16_t>{4, 4, 4, 4, 50, 0}));
  EXPECT_EQ(Row(last, 1)[4], 13);
  EXPECT_EQ(Row(last, 4)[4], 10);
}

TEST(DppReferenceModelTest, PackedOutput) {
  ShapedData<int16_t> boxes = MakeShapedData<int16_t>(T4<uint32_t>(1, 1, 2, 6));
  boxes.data = {0x1234, -2, 3, 4, -5, 200, 7, 8, 9, 10, 300, -1};
  // Four int16 coordinates, an int8 score and a uint8 class: 10 bytes, 5 words per box.
  const ShapedData<int16_t> packed = PackDppOutput(boxes, {1}, {2, 2, 2, 2, 1, 7});
  EXPECT_EQ(packed.shape, T4<uint32_t>(1, 1, 2, 5));
  EXPECT_EQ(packed.data[0], 0x1234);
  EXPECT_EQ(packed.data[1], -2);
  EXPECT_EQ(static_cast<uint16_t>(packed.data[4]), 0xC8FBu);
  // The row at the count is truncated without a check.
  EXPECT_EQ(static_cast<uint16_t>(packed.data[9]), 0xFF2Cu);
  EXPECT_DEATH(PackDppOutput(boxes, {2}, {2, 2, 2, 2, 1, 7}), "Equal\\(static_cast<from_int_type>\\(r\\), v\\)");
  EXPECT_DEATH(PackDppOutput(boxes, {1, 1}, {2, 2, 2, 2, 1, 7}),
               "The count of num of boxes should be equal to the batch size");
  EXPECT_DEATH(PackDppOutput(boxes, {1}, {2, 2, 2, 2, 2, 3}), "Unexpected element_type 3");
}

}  // namespace
}  // namespace qxdk
