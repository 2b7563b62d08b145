// The RoiAlign segment on marches with run-time generation: one function-call record per level
// that holds ROIs, its registers, the skipped ROIs' slots cleared and the ROIs the generator gives
// up on computed on the CPU exactly as a march without generation computes them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/current_march.h"
#include "runtime/base/funccall.h"
#include "runtime/base/status.h"
#include "runtime/resize/roi_align.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

extern "C" int32_t qxrtRunCpuSegmentRoiAlign(qxrt_funccall_t** records, uint32_t* count, uint32_t ri_id,
                                             const uint8_t* segment);

namespace qxdk {
namespace {

namespace p = roi_align_param;

constexpr uint32_t kSlots = 4;
constexpr uint32_t kC = 64;
constexpr uint32_t kSlotBytes = 2 * 16 * kC;  // 2 x 2 valid, 2 x 16 aligned

struct Box {
  int16_t xa, ya, xb, yb;
};

std::vector<uint32_t> Params(uint8_t flags, int32_t padding_mode = 0) {
  uint8_t b[p::kSize] = {};
  auto set = [&](uint32_t at, int32_t v) { std::memcpy(b + at, &v, 4); };
  set(p::kBaseImageScale, 4);
  set(p::kLevelCount, 2);
  set(p::kFeatureStrideH, 8);
  set(p::kFeatureStrideW, 8);
  set(p::kFeatureStrideH + 4, 16);
  set(p::kFeatureStrideW + 4, 16);
  set(p::kMiddleLayerId, 1);
  set(p::kPaddingMode, padding_mode);
  set(p::kMaxRoiNum, kSlots);
  b[p::kRoiFlags] = flags;
  std::vector<uint32_t> words(p::kSize / 4);
  std::memcpy(words.data(), b, p::kSize);
  return words;
}

// Level 0: 8 x 7 valid (8 x 8 aligned) of 10s at stride 8; level 1: 8 x 8 of 20s at stride 16.
class RoiAlignGenerationTest : public CpuSegmentTest {
 protected:
  const uint8_t* Start(uint32_t march, uint8_t flags, const std::vector<Box>& boxes, int32_t padding_mode = 0) {
    std::vector<testing_qxm::FixtureFeature> features = {testing_cpu::Feature("p2", 1, {1, 8, 7, kC}, 1, {1, 8, 8, kC}),
                                                         Tensor("p3", 1, {1, 8, 8, kC}, 1)};
    testing_qxm::FixtureFeature roi = Tensor("rois", 2, {1, 1, kSlots + 1, 8}, 1);
    roi.dynamic_n_index = 0;
    features.push_back(roi);
    features.push_back(testing_cpu::Feature("out", 1, {kSlots, 2, 2, kC}, 2, {kSlots, 2, 16, kC}));
    std::vector<uint8_t> rois(16 + 16 * kSlots, 0);
    const auto header = static_cast<uint16_t>(boxes.size() << 4);
    std::memcpy(rois.data(), &header, 2);
    for (size_t i = 0; i < boxes.size(); ++i) std::memcpy(rois.data() + 16 + 16 * i, &boxes[i], 8);
    auto m = CpuSegmentModel(features, {0, 1, 2}, {3}, 4, Params(flags, padding_mode));
    m.march = march;
    return StartAtCpuSegment(m, {std::vector<uint8_t>(64 * kC, 10), std::vector<uint8_t>(64 * kC, 20), rois});
  }
  std::vector<uint8_t> Slots() const { return std::vector<uint8_t>(Output(0), Output(0) + kSlots * kSlotBytes); }
};

TEST_F(RoiAlignGenerationTest, OneRecordPerLevelAndTheFailedRoisOnTheCpu) {
  struct Case {
    const char* name;
    uint8_t flags;
    std::vector<Box> boxes;
    // Per slot: 'c' computed on the CPU as "V3S" computes it, 'z' zeroed, 'u' left as it was (for
    // the device). The CPU's write of the failed ROIs clears the slots it does not compute, before
    // the device runs the records.
    const char* slots;
    const char* levels;  // the levels that get a record, in record order
  };
  const std::vector<Case> cases = {
      // ROI 2 starts on the last valid column of level 0, which the clamping of padding mode 0
      // moves to the last aligned one, beyond the valid width: the CPU computes it.
      {"a ROI beyond the valid width",
       0,
       {{0, 0, 0, 0}, {0, 0, 124, 124}, {192, 0, 224, 0}, {4, 4, 8, 8}},
       "zzcz",
       "01"},
      // With roi_flags bit 3 a ROI of no width is skipped, counts for level 0, and level 0's
      // record clears its slot.
      {"a ROI of no width", 8, {{0, 0, 0, 8}, {0, 0, 124, 124}}, "zuuu", "01"},
      // Level 0 holds no ROI: only level 1 gets a record.
      {"a level without ROIs", 0, {{0, 0, 124, 124}}, "uuuu", "1"},
  };
  for (const Case& c : cases) {
    // The reference: "V3S" computes every ROI on the CPU and makes no record.
    qxrt_funccall_t* records = nullptr;
    uint32_t count = 99;
    const uint8_t* segment = Start(QXRT_MARCH_V3S, c.flags, c.boxes);
    std::string errors;
    ASSERT_EQ(Quietly([&] { return qxrtRunCpuSegmentRoiAlign(&records, &count, kRiId, segment); }, &errors),
              qxrtSuccess)
        << c.name << errors;
    EXPECT_EQ(count, 0u) << c.name;
    const std::vector<uint8_t> reference = Slots();
    for (uint32_t s = 0; s < kSlots; ++s) {
      // The CPU's result of a failed ROI is the level's data.
      if (c.slots[s] == 'c') {
        EXPECT_EQ(reference[s * kSlotBytes], 10) << c.name << " slot " << s;
      }
    }
    Restart();
    for (const uint32_t march : {QXRT_MARCH_Q7, QXRT_MARCH_Q7A, QXRT_MARCH_V31, QXRT_MARCH_V3E}) {
      const bool first_generation = march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A;
      segment = Start(march, c.flags, c.boxes);
      count = 99;
      ASSERT_EQ(Quietly([&] { return qxrtRunCpuSegmentRoiAlign(&records, &count, kRiId, segment); }, &errors),
                qxrtSuccess)
          << c.name << " " << march << errors;
      ASSERT_EQ(count, std::strlen(c.levels)) << c.name << " " << march;
      for (uint32_t l = 0; l < count; ++l) {
        const qxrt_funccall_t& r = records[l];
        const auto level = static_cast<uint32_t>(c.levels[l] - '0');
        EXPECT_EQ(r.format_word, kQxrtFunccallFormatWord);
        EXPECT_EQ(r.march, march);
        EXPECT_NE(r.instruction_address, 0u);
        EXPECT_GE(r.instruction_length, 2u);
        EXPECT_EQ(r.interrupt_number, 0u);
        EXPECT_EQ(r.core_index, 0u);
        if (first_generation) {
          EXPECT_EQ(r.q7.reg[1], reinterpret_cast<uintptr_t>(Output(0)));
          EXPECT_EQ(r.q7.reg[3], reinterpret_cast<uintptr_t>(Input(level)));
          EXPECT_EQ(r.q7.heap_register_index, 2u);
          EXPECT_EQ(r.q7.heap_register_index_valid, 1u);
        } else {
          // The stream ends on an even count with the interrupt word.
          EXPECT_EQ(r.instruction_length % 2, 0u);
          const auto* words = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(r.instruction_address));
          EXPECT_EQ(words[r.instruction_length - 1], 0xFu);
          EXPECT_EQ(r.reg[1], reinterpret_cast<uintptr_t>(Output(0)));
          EXPECT_EQ(r.reg[3], reinterpret_cast<uintptr_t>(Input(level)));
          for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(r.reg_type[i], i == 1 || i == 3 ? 256 : 255) << i;
        }
      }
      const std::vector<uint8_t> slots = Slots();
      for (uint32_t s = 0; s < kSlots; ++s) {
        for (uint32_t b = 0; b < kSlotBytes; ++b) {
          const size_t at = size_t{s} * kSlotBytes + b;
          const char kind = c.slots[s];
          const int want = kind == 'c' ? reference[at] : kind == 'z' ? 0 : 0xAB;
          ASSERT_EQ(slots[at], want) << c.name << " march " << march << " slot " << s << " byte " << b;
        }
      }
      Restart();
    }
  }
}

TEST_F(RoiAlignGenerationTest, AHeaderOfNoRoisGivesNoRecords) {
  for (const uint32_t march : {QXRT_MARCH_Q7, QXRT_MARCH_Q7A, QXRT_MARCH_V31, QXRT_MARCH_V3E}) {
    const uint8_t* segment = Start(march, 0, {});
    qxrt_funccall_t* records = nullptr;
    uint32_t count = 99;
    std::string errors;
    ASSERT_EQ(Quietly([&] { return qxrtRunCpuSegmentRoiAlign(&records, &count, kRiId, segment); }, &errors),
              qxrtSuccess)
        << march << errors;
    EXPECT_EQ(count, 0u) << march;
    int32_t n = -2;
    ASSERT_EQ(qxrtInternalGetDynamicN(&n, &g_qxrt_run_instances[kRiId], 0), qxrtSuccess);
    EXPECT_EQ(n, 0) << march;
    for (uint32_t b = 0; b < kSlots * kSlotBytes; ++b) ASSERT_EQ(Output(0)[b], 0xAB) << march << " byte " << b;
    Restart();
  }
}

TEST_F(RoiAlignGenerationTest, PaddingModeZeroMovesEdgesOnTheLastColumnsToTheLastAlignedOnes) {
  // Boxes of level 0 (8 rows and 7 columns valid, 8 x 8 aligned, 32 quarter pixels a cell): an
  // edge on the last valid column or row, or beyond the last aligned one, moves to the last
  // aligned one; other left and top edges are kept at 0 or more.
  struct Case {
    const char* name;
    int32_t padding_mode;
    Box box;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a left edge on the last valid column",
       0,
       {192, 0, 200, 8},
       "decorated roi[0]: letf=224 top=0 right=200 bottom=8 feature_id=0\n"},
      {"a left edge before it",
       0,
       {160, 0, 168, 8},
       "decorated roi[0]: letf=160 top=0 right=168 bottom=8 feature_id=0\n"},
      {"edges before the level", 0, {-8, -8, 0, 0}, "decorated roi[0]: letf=0 top=0 right=0 bottom=0 feature_id=0\n"},
      {"every edge in the last aligned column and row",
       0,
       {220, 232, 228, 236},
       "decorated roi[0]: letf=224 top=224 right=224 bottom=224 feature_id=0\n"},
      {"padding mode 1 keeps the box",
       1,
       {192, 0, 200, 8},
       "decorated roi[0]: letf=192 top=0 right=200 bottom=8 feature_id=0\n"},
  };
  for (const Case& c : cases) {
    const uint8_t* segment = Start(QXRT_MARCH_V3S, 0, {c.box}, c.padding_mode);
    qxrt_funccall_t* records = nullptr;
    uint32_t count = 99;
    std::string output;
    {
      const ScopedLogLevel level(4);
      ASSERT_EQ(Quietly([&] { return qxrtRunCpuSegmentRoiAlign(&records, &count, kRiId, segment); }, nullptr, &output),
                qxrtSuccess)
          << c.name;
    }
    EXPECT_NE(output.find(c.line), std::string::npos) << c.name << ": " << output;
    Restart();
  }
}

TEST_F(RoiAlignGenerationTest, HardwareFormatRoisAreResizedOnTheSecondGeneration) {
  // Fixed-point (x, y, w, h) ROIs in image pixels, boxes kept as they are (factors 1): both map to
  // the last level, and the FPN resize generates them, leaving the output to the device.
  struct Case {
    const char* name;
    uint32_t march;
    uint8_t extra;
    int32_t status;
    uint32_t records;
  };
  const std::vector<Case> cases = {
      {"V31", QXRT_MARCH_V31, 0, qxrtSuccess, 1},
      {"V3E", QXRT_MARCH_V3E, 0, qxrtSuccess, 1},
      {"hw_roi_extra on V31", QXRT_MARCH_V31, 1, qxrtErrorInvalidRoi, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> words = Params(0);
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    bytes[p::kHwRoiFormat] = 1;
    bytes[p::kHwRoiExtra] = c.extra;
    bytes[p::kOutFracBits] = 8;
    const float one = 1.0f;
    std::memcpy(bytes + p::kBoxScaleParams + 8, &one, 4);
    std::memcpy(bytes + p::kBoxScaleParams + 12, &one, 4);
    std::vector<testing_qxm::FixtureFeature> features = {testing_cpu::Feature("p2", 1, {1, 8, 7, kC}, 1, {1, 8, 8, kC}),
                                                         Tensor("p3", 1, {1, 8, 8, kC}, 1)};
    testing_qxm::FixtureFeature roi = Tensor("rois", 2, {1, 1, kSlots + 1, 8}, 1);
    roi.dynamic_n_index = 0;
    features.push_back(roi);
    features.push_back(testing_cpu::Feature("out", 1, {kSlots, 2, 2, kC}, 2, {kSlots, 2, 16, kC}));
    std::vector<uint8_t> rois(16 + 16 * kSlots, 0);
    const uint16_t header = 2 << 4;
    std::memcpy(rois.data(), &header, 2);
    const int32_t boxes[2][4] = {{0, 0, 8, 8}, {0, 0, 4, 4}};
    std::memcpy(rois.data() + 16, boxes[0], 16);
    std::memcpy(rois.data() + 32, boxes[1], 16);
    auto m = CpuSegmentModel(features, {0, 1, 2}, {3}, 4, words);
    m.march = c.march;
    const uint8_t* segment =
        StartAtCpuSegment(m, {std::vector<uint8_t>(64 * kC, 10), std::vector<uint8_t>(64 * kC, 20), rois});
    qxrt_funccall_t* records = nullptr;
    uint32_t count = 99;
    std::string errors;
    EXPECT_EQ(Quietly([&] { return qxrtRunCpuSegmentRoiAlign(&records, &count, kRiId, segment); }, &errors), c.status)
        << c.name << errors;
    if (c.status == qxrtSuccess) {
      EXPECT_EQ(count, c.records) << c.name;
      EXPECT_EQ(records[0].reg[3], reinterpret_cast<uintptr_t>(Input(1))) << c.name;
      EXPECT_GT(records[0].instruction_length, 70u) << c.name << ": the groups of both ROIs";
    }
    for (uint32_t b = 0; b < kSlots * kSlotBytes; ++b) ASSERT_EQ(Output(0)[b], 0xAB) << c.name << " byte " << b;
    Restart();
  }
}

TEST_F(RoiAlignGenerationTest, AHardwareFormatRoiLeftToTheCpuFailsTheSegment) {
  // Float ROIs in 16.16 level pixels: a box of 8 x 1 pixels is generated; one 65536 pixels wide
  // has a step of 2048.0 and cannot be, and hardware-format ROIs have no CPU computation.
  struct Case {
    const char* name;
    float xb;
    int32_t status;
  };
  for (const Case& c :
       {Case{"a box of 8 pixels", 128.0f, qxrtSuccess}, Case{"a box of 65536 pixels", 65536.0f, qxrtErrorInvalidRoi}}) {
    std::vector<uint32_t> words = Params(2);
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    bytes[p::kHwRoiFormat] = 1;
    bytes[p::kOutFracBits] = 16;
    std::vector<testing_qxm::FixtureFeature> features = {testing_cpu::Feature("p2", 1, {1, 8, 7, kC}, 1, {1, 8, 8, kC}),
                                                         Tensor("p3", 1, {1, 8, 8, kC}, 1)};
    testing_qxm::FixtureFeature roi = Tensor("rois", 2, {1, 1, kSlots + 1, 8}, 1);
    roi.dynamic_n_index = 0;
    features.push_back(roi);
    features.push_back(testing_cpu::Feature("out", 1, {kSlots, 2, 2, kC}, 2, {kSlots, 2, 16, kC}));
    std::vector<uint8_t> rois(16 + 16 * kSlots, 0);
    const uint16_t header = 1 << 4;
    std::memcpy(rois.data(), &header, 2);
    const float box[4] = {0.0f, 0.0f, c.xb, 16.0f};
    std::memcpy(rois.data() + 16, box, 16);
    auto m = CpuSegmentModel(features, {0, 1, 2}, {3}, 4, words);
    m.march = QXRT_MARCH_V31;
    const uint8_t* segment =
        StartAtCpuSegment(m, {std::vector<uint8_t>(64 * kC, 10), std::vector<uint8_t>(64 * kC, 20), rois});
    qxrt_funccall_t* records = nullptr;
    uint32_t count = 99;
    std::string errors;
    int32_t status = 0;
    {
      const ScopedLogLevel level(1);
      status = Quietly([&] { return qxrtRunCpuSegmentRoiAlign(&records, &count, kRiId, segment); }, &errors);
    }
    EXPECT_EQ(status, c.status) << c.name << errors;
    if (c.status == qxrtSuccess) {
      EXPECT_EQ(count, 1u) << c.name;
    } else {
      EXPECT_NE(errors.find("RoiAlign jit-compile for roi[0]"), std::string::npos) << c.name << errors;
    }
    for (uint32_t b = 0; b < kSlots * kSlotBytes; ++b) ASSERT_EQ(Output(0)[b], 0xAB) << c.name << " byte " << b;
    Restart();
  }
}

}  // namespace
}  // namespace qxdk
