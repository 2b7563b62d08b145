// The RoiAlign level generation of the second generation: the size and tiling of one ROI (stage
// count, steps, the start test, the tile rows under the SRAM budget) and the level driver over a
// ROI list, whose code buffer holds exactly the words of the ROIs it could generate.
#include "runtime/resize/roi_align_levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/word_buffer_fixture.h"
#include "runtime/layout/layout_table.h"
#include "runtime/resize/roi_align.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

namespace qxdk {
namespace {

namespace p = roi_align_param;

// One ROI of a level of 64 x 64 pixels at stride 8 (5 fraction bits), pooled to ph x pw x pc.
struct SizeCase {
  const char* name;
  int32_t left, top, right, bottom;
  int32_t max_num_pooling, num_pooling, padding_mode;
  int32_t ph, pw, pc;
  uint32_t budget;
  int32_t status;
  int32_t k;        // with status 0
  int64_t nt;       // with status 0; -1 not checked
  const char* log;  // the line on the output stream, empty: none
};

class RoiSizeTest : public WordBufferTest {};

TEST_F(RoiSizeTest, StagesStepsStartAndTileRows) {
  const std::vector<SizeCase> cases = {
      {"a left edge at the valid width goes to the CPU", 2048, 0, 2100, 64, 0, 0, 1, 7, 7, 4, 768, qxrtErrorInvalidRoi,
       0, 0, "Encounter exceeding start point (64.000, 0.000, 65.625, 2.000), feature h/w=64,64, jit failed!.\n"},
      {"a top edge at the valid height goes to the CPU", 0, 2048, 64, 2048, 0, 0, 1, 7, 7, 4, 768, qxrtErrorInvalidRoi,
       0, 0, "Encounter exceeding start point (0.000, 64.000, 2.000, 64.000), feature h/w=64,64, jit failed!.\n"},
      // Rows or columns before the level's first would be loaded.
      {"a box above the level goes to the CPU", 0, -32, 64, 64, 0, 0, 1, 7, 7, 4, 768, qxrtErrorInvalidRoi, 0, 0, ""},
      {"a box left of the level goes to the CPU", -4, 0, 64, 64, 0, 0, 3, 7, 7, 4, 768, qxrtErrorInvalidRoi, 0, 0, ""},
      {"a left edge on the last column is generated", 2016, 0, 2040, 64, 0, 0, 1, 7, 7, 4, 768, qxrtSuccess, 0, 7, ""},
      {"automatic count 3 capped by max_num_pooling 2", 0, 0, 2048, 2048, 2, -1, 1, 7, 7, 4, 768, qxrtSuccess, 2, 28,
       ""},
      {"automatic count 3 without a cap", 0, 0, 2048, 2048, 0, -1, 1, 7, 7, 4, 768, qxrtSuccess, 3, 56, ""},
      {"max_num_pooling above the automatic count", 0, 0, 2048, 2048, 5, -1, 1, 7, 7, 4, 768, qxrtSuccess, 3, 56, ""},
      {"a given stage count", 0, 0, 2048, 2048, 2, 1, 1, 7, 7, 4, 768, qxrtSuccess, 1, 14, ""},
      // 44 grid rows fit the budget but pool to 11, and a tile stores pooled rows in blocks of 2.
      {"tiles of whole blocks of pooled rows", 0, 0, 2048, 2048, 0, 2, 1, 14, 14, 512, 424, qxrtSuccess, 2, 40, ""},
      {"a grid of 256 x 256 x 128 fits no two rows", 0, 0, 2048, 2048, 0, 0, 1, 256, 256, 128, 768, qxrtErrorInvalidRoi,
       0, 0, "TNX SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n"},
      // The grid takes 640 units and two output rows 32: 24 rows fit a budget of 768, none of 512.
      {"a budget of 768 takes tiles of 24 rows", 0, 0, 2048, 2048, 0, 0, 1, 128, 128, 320, 768, qxrtSuccess, 0, 24, ""},
      {"a budget of 512 takes no two rows", 0, 0, 2048, 2048, 0, 0, 1, 128, 128, 320, 512, qxrtErrorInvalidRoi, 0, 0,
       "TNX SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n"},
  };
  const ScopedLogLevel level(1);
  for (const SizeCase& c : cases) {
    buffer_.count = 0;
    for (uint64_t word : {1, 2, 3, 4, 5}) ASSERT_EQ(qxrtInternalArrayAppend(&buffer_, &word), qxrtSuccess);
    QxrtRoiSizeRecord size;
    std::string output;
    const int32_t status = Quietly(
        [&] {
          return qxrt_calculate_roiresize_input_and_output_size(
              &buffer_, c.left, c.top, c.right, c.bottom, c.max_num_pooling, c.num_pooling, 8, 8, c.padding_mode, 64,
              64, c.ph, c.pw, c.pc, c.pc, 3, c.budget, &size, QXRT_MARCH_V31);
        },
        nullptr, &output);
    ASSERT_EQ(status, c.status) << c.name;
    if (c.log[0] != '\0') {
      EXPECT_NE(output.find(c.log), std::string::npos) << c.name << ": " << output;
    } else {
      EXPECT_EQ(output, "") << c.name;
    }
    if (status == qxrtSuccess) {
      EXPECT_EQ(size.k, c.k) << c.name;
      EXPECT_EQ(size.gh, int64_t{c.ph} << c.k) << c.name;
      if (c.nt >= 0) {
        EXPECT_EQ(size.nt, c.nt) << c.name;
      }
      EXPECT_EQ(buffer_.count, 5u) << c.name;
    } else {
      // Given up: the buffer is back at the rewind position.
      EXPECT_EQ(buffer_.count, 3u) << c.name;
      EXPECT_EQ(static_cast<const uint64_t*>(buffer_.data)[2], 3u) << c.name;
    }
  }
}

TEST_F(RoiSizeTest, StepsFollowThePaddingMode) {
  struct Case {
    const char* name;
    int32_t padding_mode, ph;
    int64_t sh;  // 5 fraction bits
  };
  // A box 64 pixels tall (2048 quarter pixels at stride 8).
  const std::vector<Case> cases = {
      {"padding: (64 + 1) / 8 rows", 1, 8, (2048 + 32) * 32 / (8 * 32)},
      {"no padding: 64 / (8 - 1)", 0, 8, 2048 * 32 / (7 * 32)},
      {"no padding with one row: step 0", 0, 1, 0},
  };
  for (const Case& c : cases) {
    QxrtRoiSizeRecord size;
    ASSERT_EQ(qxrt_calculate_roiresize_input_and_output_size(&buffer_, 0, 0, 2048, 2048, 0, 0, 8, 8, c.padding_mode, 64,
                                                             64, c.ph, 4, 4, 4, 0, 768, &size, QXRT_MARCH_V31),
              qxrtSuccess)
        << c.name;
    EXPECT_EQ(size.sh, c.sh) << c.name;
    EXPECT_EQ(size.sh16, static_cast<uint32_t>(c.sh << 3 << 8)) << c.name;
  }
}

class FpnResizeTest : public WordBufferTest {};

TEST_F(FpnResizeTest, RoisLeftToTheCpuLeaveTheBufferAsItWas) {
  struct Case {
    const char* name;
    int32_t width;      // 16.16
    uint32_t channels;  // aligned channels of the level
    uint32_t layout;    // of the level
    int32_t columns;    // of the output
    int32_t status;
    const char* log;  // on the output stream; empty: none
  };
  const std::vector<Case> cases = {
      {"a 300-pixel box to one column: step 300.0", 300 << 16, 4, 0, 1, qxrtErrorInvalidRoi,
       "RoiResize step absolute value too large.\n"},
      {"four rows of 32 x 65536 bytes exceed the budget", 32 << 16, 65536, 0, 32, qxrtErrorInvalidRoi,
       "TNX SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n"},
      {"a level layout beyond the table", 8 << 16, 4, 531, 8, qxrtErrorIllegalLayout, ""},
      {"a box of 8 pixels", 8 << 16, 4, 0, 8, qxrtSuccess, ""},
  };
  const ScopedLogLevel level(1);
  for (const Case& c : cases) {
    buffer_.count = 0;
    for (uint64_t word : {1, 2, 3}) ASSERT_EQ(qxrtInternalArrayAppend(&buffer_, &word), qxrtSuccess);
    QxrtLevelFeature feature, output;
    feature.valid = {1, 8, 64, static_cast<int32_t>(c.channels)};
    feature.aligned = feature.valid;
    feature.layout = c.layout;
    output.valid = output.aligned = {1, 4, c.columns, 4};
    uint64_t cycles = 0;
    std::string log;
    const int32_t status = Quietly(
        [&] {
          return qxrt_internal_genFPNResizeInstForOneRoiV31(&buffer_, 0, 0, c.width, 4 << 16, feature, 3, output, 1, 0,
                                                            1, &cycles, QXRT_MARCH_V31);
        },
        nullptr, &log);
    EXPECT_EQ(status, c.status) << c.name;
    if (c.log[0] != '\0') {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
    }
    if (status == qxrtSuccess) {
      EXPECT_GT(buffer_.count, 3u) << c.name;
      EXPECT_GT(cycles, 0u) << c.name;
    } else {
      EXPECT_EQ(buffer_.count, 3u) << c.name;
    }
  }
}

TEST_F(FpnResizeTest, TileRowsAreTheRowsBeforeTheLastFittingCandidate) {
  // Five output rows from a level of 1126 x 512 bytes a row in 2 x 2 x 64 blocks, one row per
  // output row:
  // 3 rows fit the budget of 768, and once 3 rows fit the grid of the tried rows takes the room
  // that 4 and 5 need. The search tries 3, 5, 4 and 4: the rows before the last fitting candidate
  // are 0, so the ROI goes to the CPU. With a budget of 4096 every candidate fits up to 6, the last
  // round tries 6 again, and one tile holds the five rows.
  QxrtV31HardwareParams* record = qxrtInternalGetV31HardwareParams(QXRT_MARCH_V31);
  const uint32_t saved = record->words[2];
  struct Case {
    uint32_t budget;
    int32_t status;
    uint32_t resizes;
  };
  const ScopedLogLevel level(1);
  for (const Case& c : {Case{768, qxrtErrorInvalidRoi, 0}, Case{4096, qxrtSuccess, 1}}) {
    record->words[2] = c.budget;
    buffer_.count = 0;
    QxrtLevelFeature feature, output;
    feature.valid = feature.aligned = {1, 16, 1126, 512};
    feature.layout = LAYOUT_NHCW_2H2W64C;
    output.valid = output.aligned = {1, 5, 1126, 8};
    uint64_t cycles = 0;
    std::string log;
    const int32_t status = Quietly(
        [&] {
          return qxrt_internal_genFPNResizeInstForOneRoiV31(&buffer_, 0, 0, 1126 << 16, 5 << 16, feature, 3, output, 1,
                                                            0, 1, &cycles, QXRT_MARCH_V31);
        },
        nullptr, &log);
    EXPECT_EQ(status, c.status) << c.budget;
    EXPECT_EQ(log.find("TNX SRAM is too small") != std::string::npos, c.status != qxrtSuccess) << c.budget << log;
    uint32_t resizes = 0;
    for (uint32_t i = 0; i < buffer_.count; ++i) {
      if ((static_cast<const uint64_t*>(buffer_.data)[i] & 0x7FF) == 0x124) ++resizes;
    }
    EXPECT_EQ(resizes, c.resizes) << c.budget;
  }
  record->words[2] = saved;
}

// The level driver over a run instance stopped at a RoiAlign segment: level 0 of 8 x 8 x 64 at
// stride 8, level 1 at stride 16, an output of kSlots slots of 2 x 2 x 64 (2 x 16 x 64 aligned, the
// blocks of the store).
constexpr uint32_t kSlots = 8;
constexpr uint32_t kC = 64;
constexpr uint32_t kSlotBytes = 2 * 16 * kC;

testing_qxm::FixtureFeature OutputFeature() {
  return testing_cpu::Feature("out", 1, {kSlots, 2, 2, kC}, 2, {kSlots, 2, 16, kC});
}

std::vector<uint32_t> Params(bool hw) {
  uint8_t b[p::kSize] = {};
  auto set = [&](uint32_t at, int32_t v) { std::memcpy(b + at, &v, 4); };
  set(p::kBaseImageScale, 4);
  set(p::kLevelCount, 2);
  set(p::kFeatureStrideH, 8);
  set(p::kFeatureStrideW, 8);
  set(p::kFeatureStrideH + 4, 16);
  set(p::kFeatureStrideW + 4, 16);
  set(p::kMiddleLayerId, 1);
  set(p::kPaddingMode, 1);
  set(p::kMaxRoiNum, kSlots);
  b[p::kHwRoiFormat] = hw ? 1 : 0;
  std::vector<uint32_t> words(p::kSize / 4);
  std::memcpy(words.data(), b, p::kSize);
  return words;
}

class LevelDriverTest : public CpuSegmentTest {
 protected:
  // `output`: the output feature, `num_pooling` the segment's stage count.
  void Start(uint32_t march, bool hw, testing_qxm::FixtureFeature output = OutputFeature(), int32_t num_pooling = 0) {
    params_ = Params(hw);
    std::memcpy(reinterpret_cast<uint8_t*>(params_.data()) + p::kNumPooling, &num_pooling, 4);
    std::vector<testing_qxm::FixtureFeature> features = {Tensor("p2", 1, {1, 8, 8, kC}, 1),
                                                         Tensor("p3", 1, {1, 8, 8, kC}, 1)};
    testing_qxm::FixtureFeature roi = Tensor("rois", 2, {1, 1, 2, 8}, 1);
    roi.dynamic_n_index = 0;
    features.push_back(roi);
    features.push_back(output);
    const uint32_t slot =
        output.dims[1] * (output.aligned[2] != 0 ? output.aligned[2] : output.dims[2]) * output.dims[3];
    auto m = CpuSegmentModel(features, {0, 1, 2}, {3}, 4, params_);
    m.march = march;
    march_ = march;
    segment_ = StartAtCpuSegment(
        m, {std::vector<uint8_t>(64 * kC, 10), std::vector<uint8_t>(64 * kC, 20), std::vector<uint8_t>(32, 0)},
        std::max<uint32_t>(1 << 16, output.dims[0] * slot));
  }
  // Runs the driver for `level` into a fresh buffer; the words appended.
  int32_t Generate(uint32_t level, std::vector<qxrt_decorated_roi_t>& rois, std::vector<uint64_t>* words,
                   std::string* errors = nullptr, std::string* output = nullptr) {
    qxrt_vector_t buffer{};
    EXPECT_EQ(qxrtInternalVectorInit(&buffer, 8, 0), qxrtSuccess);
    const uint8_t* inputs = segment_ + RdI32(segment_ + 40);
    const uint64_t out = Rd64(segment_ + RdI32(segment_ + 44));
    uint32_t scratch = 7;
    uint64_t cycles = 0;
    const int32_t status = Quietly(
        [&] {
          return qxrtInternalGRIGenInst(&buffer, &scratch, Rd64(inputs + 8 * level), 3, level, out, 1, rois.data(),
                                        static_cast<uint32_t>(rois.size()),
                                        reinterpret_cast<const uint8_t*>(params_.data()), kRiId, march_, &cycles);
        },
        errors, output);
    if (status == qxrtSuccess || status == qxrtErrorInvalidRoi) {
      EXPECT_EQ(scratch, 0u);
    }
    const auto* data = static_cast<const uint64_t*>(buffer.data);
    words->assign(data, data + buffer.count);
    qxrtInternalArrayRelease(&buffer);
    return status;
  }
  std::vector<uint32_t> params_;
  const uint8_t* segment_ = nullptr;
  uint32_t march_ = 0;
};

TEST_F(LevelDriverTest, SkippedRoisHaveTheirSlotZeroedAndFailedOnesGoToTheCpu) {
  Start(QXRT_MARCH_V31, false);
  // Quarter pixels at stride 8: ROI 1 starts on column 8, beyond the valid width.
  std::vector<qxrt_decorated_roi_t> rois = {{0, 0, 32, 32, 0, 0, 0},
                                            {256, 0, 288, 32, 0, 1, 0},
                                            {0, 0, 0, 0, 0, 2, 2},
                                            {0, 0, 32, 32, 1, 3, 0},
                                            {0, 0, 32, 32, 0, 4, 3}};
  std::vector<uint64_t> words;
  std::string errors, output;
  const ScopedLogLevel level(1);
  EXPECT_EQ(Generate(0, rois, &words, &errors, &output), qxrtErrorInvalidRoi);
  EXPECT_NE(output.find("Encounter exceeding start point (8.000, 0.000, 9.000, 1.000), feature h/w=8,8, jit "
                        "failed!.\n"),
            std::string::npos)
      << output;
  EXPECT_NE(errors.find("RoiAlign jit-compile for roi[1] [256, 0, 288, 32] failed. cpu calculation may take long "
                        "time!\n"),
            std::string::npos)
      << errors;
  const std::vector<int32_t> statuses = {3, 4, 1, 0, 3};
  for (size_t i = 0; i < rois.size(); ++i) EXPECT_EQ(rois[i].status, statuses[i]) << "ROI " << i;
  // Only the skipped ROI's slot is written: zeros; the others wait for the device or the CPU.
  for (uint32_t s = 0; s < kSlots; ++s) {
    for (uint32_t b = 0; b < kSlotBytes; ++b) {
      ASSERT_EQ(Output(0)[s * kSlotBytes + b], s == 2 ? 0 : 0xAB) << s << " " << b;
    }
  }
  // The stream ends on an even count with the interrupt word.
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.size() % 2, 0u);
  EXPECT_EQ(words.back(), 0xFu);
}

TEST_F(LevelDriverTest, TheBudgetIsTheMarchsSramValue) {
  // An output of 32 x 32 x 256 with 2 stages: a grid of 128 x 128 x 256 takes 512 units, and two
  // output rows 32 more. The same ROI on "V3S" with its record's budget of 512 and of 768.
  Start(QXRT_MARCH_V3S, false, Tensor("out", 1, {1, 32, 32, 256}, 2), 2);
  QxrtV31HardwareParams* record = qxrtInternalGetV31HardwareParams(QXRT_MARCH_V3S);
  const uint32_t saved = record->words[2];
  struct Case {
    uint32_t budget;
    int32_t status;
  };
  for (const Case& c : {Case{512, qxrtErrorInvalidRoi}, Case{768, qxrtSuccess}, Case{0, qxrtErrorInvalidRoi}}) {
    record->words[2] = c.budget;
    std::vector<qxrt_decorated_roi_t> rois = {{0, 0, 224, 224, 0, 0, 0}};
    std::vector<uint64_t> words;
    EXPECT_EQ(Generate(0, rois, &words), c.status) << c.budget;
  }
  record->words[2] = saved;
}

// Random ROI lists of a level, some of them made to fail: the buffer holds exactly the words of
// the same list whose failing ROIs are left out (marked as already generated).
TEST_F(LevelDriverTest, AFailedRoiLeavesNoWordsBehind) {
  struct Case {
    uint32_t march;
    bool hw;
  };
  const std::vector<Case> cases = {{QXRT_MARCH_V31, false}, {QXRT_MARCH_V3E, false}, {QXRT_MARCH_V3S, false},
                                   {QXRT_MARCH_V31, true},  {QXRT_MARCH_V3E, true},  {QXRT_MARCH_V3S, true}};
  std::mt19937 random(101);
  for (const Case& c : cases) {
    Start(c.march, c.hw);
    for (int trial = 0; trial < 30; ++trial) {
      const uint32_t n = 1 + random() % kSlots;
      std::vector<qxrt_decorated_roi_t> rois(n);
      std::vector<bool> fails(n);
      for (uint32_t i = 0; i < n; ++i) {
        fails[i] = random() % 3 == 0;
        if (c.hw) {
          // 16.16 boxes of the level; a failing one is 600 pixels wide: a step of 300.0.
          const int32_t x = static_cast<int32_t>(random() % (6 << 16)), y = static_cast<int32_t>(random() % (6 << 16));
          const int32_t w = fails[i] ? 600 << 16 : static_cast<int32_t>((1 << 16) + random() % (6 << 16));
          rois[i] = {x, y, w, static_cast<int32_t>((1 << 16) + random() % (6 << 16)), 0, static_cast<int32_t>(i), 0};
        } else {
          // Quarter pixels at stride 8; a failing one starts beyond the valid width.
          const int32_t left =
              fails[i] ? static_cast<int32_t>(256 + random() % 64) : static_cast<int32_t>(random() % 224);
          const int32_t top = static_cast<int32_t>(random() % 224);
          rois[i] = {left,
                     top,
                     left + static_cast<int32_t>(random() % 64),
                     top + static_cast<int32_t>(random() % 64),
                     0,
                     static_cast<int32_t>(i),
                     0};
        }
      }
      std::vector<qxrt_decorated_roi_t> without = rois;
      bool any = false;
      for (uint32_t i = 0; i < n; ++i) {
        if (fails[i]) without[i].status = 3;
        any = any || fails[i];
      }
      std::vector<uint64_t> words, expected;
      ASSERT_EQ(Generate(0, rois, &words), any ? qxrtErrorInvalidRoi : qxrtSuccess) << trial;
      ASSERT_EQ(Generate(0, without, &expected), qxrtSuccess) << trial;
      EXPECT_EQ(words, expected) << "march " << c.march << " hw " << c.hw << " trial " << trial;
      // Every ROI that did not fail has its groups in the stream (beyond the two closing words).
      const auto generated = static_cast<size_t>(std::count(fails.begin(), fails.end(), false));
      if (generated != 0) {
        EXPECT_GT(expected.size(), 2 + 20 * generated) << trial;
      }
      for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(rois[i].status, fails[i] ? 4 : 3) << trial << " ROI " << i;
    }
    Restart();
  }
}

// The same property on the first generation, whose hardware-format boxes have 8 fraction bits:
// the failing ROIs start beyond the level's 8 valid columns.
TEST_F(LevelDriverTest, AFailedRoiLeavesNoWordsBehindOnTheFirstGeneration) {
  struct Case {
    uint32_t march;
    bool hw;
  };
  const std::vector<Case> cases = {
      {QXRT_MARCH_Q7, false}, {QXRT_MARCH_Q7A, false}, {QXRT_MARCH_Q7, true}, {QXRT_MARCH_Q7A, true}};
  std::mt19937 random(1010);
  for (const Case& c : cases) {
    Start(c.march, c.hw);
    const int32_t one = c.hw ? 256 : 32;  // one level pixel: 8 fraction bits, or quarter pixels at stride 8
    for (int trial = 0; trial < 30; ++trial) {
      const uint32_t n = 1 + random() % kSlots;
      std::vector<qxrt_decorated_roi_t> rois(n);
      std::vector<bool> fails(n);
      for (uint32_t i = 0; i < n; ++i) {
        fails[i] = random() % 3 == 0;
        const int32_t x = fails[i] ? 8 * one + static_cast<int32_t>(random() % (4 * one))
                                   : static_cast<int32_t>(random() % (6 * one));
        const int32_t y = static_cast<int32_t>(random() % (6 * one));
        const int32_t w = one + static_cast<int32_t>(random() % (2 * one));
        const int32_t h = one + static_cast<int32_t>(random() % (2 * one));
        // Hardware-format boxes are (x, y, width, height); the others (left, top, right, bottom).
        rois[i] = c.hw ? qxrt_decorated_roi_t{x, y, w, h, 0, static_cast<int32_t>(i), 0}
                       : qxrt_decorated_roi_t{x, y, x + w, y + h, 0, static_cast<int32_t>(i), 0};
      }
      std::vector<qxrt_decorated_roi_t> without = rois;
      bool any = false;
      for (uint32_t i = 0; i < n; ++i) {
        if (fails[i]) without[i].status = 3;
        any = any || fails[i];
      }
      std::vector<uint64_t> words, expected;
      ASSERT_EQ(Generate(0, rois, &words), any ? qxrtErrorInvalidRoi : qxrtSuccess) << trial;
      ASSERT_EQ(Generate(0, without, &expected), qxrtSuccess) << trial;
      EXPECT_EQ(words, expected) << "march " << c.march << " hw " << c.hw << " trial " << trial;
      // Each generated ROI has at least its load, resize and store (11 words); the stream ends
      // with a Return on an even count.
      const auto generated = static_cast<size_t>(std::count(fails.begin(), fails.end(), false));
      EXPECT_GE(expected.size(), 11 * generated + 1) << trial;
      EXPECT_EQ(expected.size() % 2, 0u) << trial;
      for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(rois[i].status, fails[i] ? 4 : 3) << trial << " ROI " << i;
    }
    Restart();
  }
}

}  // namespace
}  // namespace qxdk
