// The RoiAlign segment on a march without run-time generation: the ROI count from the tensor's
// header and its limits, the levels the boxes map to, and every ROI computed on the CPU.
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

// Runs the RoiAlign CPU segment handler directly on a small model and checks its status, the ROI
// count it records and the output bytes. Each test packs parameters with ParamWords and boxes with
// RoiTensor, Start builds the model and stops a run instance at the segment, and Run then calls
// the handler. Every level is filled with one constant, so a pooled value tells which level a box
// was read from. Output bytes still at 0xAB mean that the handler wrote nothing there. A test that
// starts several models calls Restart between them.
extern "C" int32_t qxrtRunCpuSegmentRoiAlign(qxrt_funccall_t** records, uint32_t* count, uint32_t ri_id,
                                             const uint8_t* segment);

namespace qxdk {
namespace {

namespace p = roi_align_param;

// More slots than the tensor has entries, so at least three slots stay without an ROI and show
// what the handler leaves in them.
constexpr uint32_t kSlots = 8;
constexpr uint32_t kC = 4;
constexpr uint32_t kEntries = 5;  // the ROI tensor holds 16 header bytes and five 16-byte entries

// Strides for two levels are written whatever `levels` is; only the level count field follows it.
// Fields not set here stay zero, and a test that needs them patches the returned words by byte
// offset.
std::vector<uint32_t> ParamWords(uint32_t levels, int32_t middle, int32_t base, uint32_t max_rois, uint8_t flags) {
  uint8_t b[p::kSize] = {};
  auto set = [&](uint32_t at, int32_t v) { std::memcpy(b + at, &v, 4); };
  set(p::kBaseImageScale, base);
  set(p::kLevelCount, static_cast<int32_t>(levels));
  set(p::kFeatureStrideH, 8);
  set(p::kFeatureStrideW, 8);
  set(p::kFeatureStrideH + 4, 16);
  set(p::kFeatureStrideW + 4, 16);
  set(p::kMiddleLayerId, middle);
  set(p::kPaddingMode, 1);
  set(p::kMaxRoiNum, static_cast<int32_t>(max_rois));
  // Written as a single byte, since `set` would also overwrite the three bytes after it.
  b[p::kRoiFlags] = flags;
  // The size must be a multiple of 4, or the copy below would run past the vector.
  std::vector<uint32_t> words(p::kSize / 4);
  std::memcpy(words.data(), b, p::kSize);
  return words;
}

// Corners are in quarter pixels and the far one is inclusive: 0 to 124 spans 124 / 4 + 1 = 32
// pixels, and four zeros make a box of one pixel.
struct Box {
  int16_t xa, ya, xb, yb;
};

// The ROI tensor: the header's byte-size field, then the entries.
std::vector<uint8_t> RoiTensor(uint16_t header, const std::vector<Box>& boxes) {
  std::vector<uint8_t> t(16 + 16 * kEntries, 0);
  std::memcpy(t.data(), &header, 2);
  // A box fills the first 8 bytes of its 16-byte entry and the rest stays zero. Boxes beyond
  // kEntries are dropped, which keeps the copy inside the tensor.
  for (size_t i = 0; i < boxes.size() && i < kEntries; ++i) std::memcpy(t.data() + 16 + 16 * i, &boxes[i], 8);
  return t;
}

class RoiAlignSegmentTest : public CpuSegmentTest {
 protected:
  // Levels of 8 x 8 x kC filled with 10 (level 0) and 20 (level 1).
  const uint8_t* Start(uint32_t levels, std::vector<uint32_t> params, const std::vector<uint8_t>& rois,
                       uint32_t out_type = 1, int32_t dynamic_n_index = 0) {
    // Features are numbered levels first, then the ROI tensor, then the output, so the output's
    // index is levels + 1. `data` must follow the order of `inputs`.
    std::vector<testing_qxm::FixtureFeature> features;
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint32_t> inputs;
    for (uint32_t l = 0; l < levels; ++l) {
      features.push_back(Tensor(l == 0 ? "p2" : "p3", 1, {1, 8, 8, kC}, 1));
      data.emplace_back(8 * 8 * kC, static_cast<uint8_t>(10 * (l + 1)));
      inputs.push_back(l);
    }
    // 6 x 8 elements of two bytes are the 96 bytes RoiTensor returns: one 16-byte row for the
    // header and five for the entries.
    testing_qxm::FixtureFeature roi = Tensor("rois", 2, {1, 1, kEntries + 1, 8}, 1);
    roi.dynamic_n_index = dynamic_n_index;
    features.push_back(roi);
    data.push_back(rois);
    inputs.push_back(levels);
    features.push_back(Tensor("out", out_type, {kSlots, 2, 2, kC}, 2));
    auto m = CpuSegmentModel(features, inputs, {levels + 1}, 4, std::move(params));
    m.march = QXRT_MARCH_V3S;
    return StartAtCpuSegment(m, data);
  }
  int32_t Run(const uint8_t* segment, std::string* output = nullptr) {
    qxrt_funccall_t* records = nullptr;
    // A nonzero start value, so that a count of 0 afterwards proves the handler stored it.
    count_ = 99;
    return Quietly([&] { return qxrtRunCpuSegmentRoiAlign(&records, &count_, kRiId, segment); }, nullptr, output);
  }
  int32_t DynamicN() const {
    // No test expects -2, so a call that succeeds without storing a value still fails the
    // comparison.
    int32_t v = -2;
    EXPECT_EQ(qxrtInternalGetDynamicN(&v, &g_qxrt_run_instances[kRiId], 0), qxrtSuccess);
    return v;
  }
  // A slot is 2 x 2 cells of kC bytes: slot 1, cell 0, channel 2 is byte (1 * 4 + 0) * 4 + 2 = 18.
  // The result is signed, so an untouched 0xAB reads as -85.
  int8_t Cell(uint32_t slot, uint32_t cell, uint32_t c) const {
    return static_cast<int8_t>(Output(0)[(slot * 4 + cell) * kC + c]);
  }
  uint32_t count_ = 0;
};

struct CountCase {
  const char* name;
  uint16_t header;
  uint32_t max_rois;
  int32_t want;
};

TEST_F(RoiAlignSegmentTest, CountsTheRoisWithinTheLimitAndTheTensor) {
  // The header counts bytes, 16 for each ROI: 5 << 4 is 80 bytes or five ROIs, cut to 3 by the
  // limit, and 0xFFF0 would be 4095 ROIs, cut to the five entries present.
  const std::vector<CountCase> cases = {
      {"four ROIs", 4 << 4, 16, 4},
      {"more than max_roi_num", 5 << 4, 3, 3},
      {"a header larger than the tensor reads only the tensor's entries", 0xFFF0, 100, kEntries},
      {"a header of 0", 0, 16, 0},
  };
  for (const CountCase& c : cases) {
    const std::vector<Box> boxes(kEntries, Box{0, 0, 0, 0});
    const uint8_t* segment = Start(1, ParamWords(1, 0, 224, c.max_rois, 0), RoiTensor(c.header, boxes));
    EXPECT_EQ(Run(segment), qxrtSuccess) << c.name;
    EXPECT_EQ(count_, 0u) << c.name;
    EXPECT_EQ(DynamicN(), c.want) << c.name;
    // Every counted ROI is computed on the CPU; with none the output is left as it was.
    for (int32_t s = 0; s < static_cast<int32_t>(kSlots); ++s) {
      // Slots past the count are zeroed once there is at least one ROI; with a count of 0 even
      // those keep their fill.
      const int want = c.want == 0 ? static_cast<int8_t>(0xAB) : (s < c.want ? 10 : 0);
      EXPECT_EQ(Cell(static_cast<uint32_t>(s), 3, 3), want) << c.name << " slot " << s;
    }
    Restart();
  }
}

TEST_F(RoiAlignSegmentTest, MapsBoxesToLevelsByTheirSize) {
  // Level = floor(1 + log2(sqrt(w h) / 4)), w and h in pixels: a 1-pixel box gives -1 (level 0),
  // a 32-pixel box 4 (the last level, 1).
  const std::vector<Box> boxes = {{0, 0, 0, 0}, {0, 0, 124, 124}, {4, 4, 4, 4}};
  // The 1 and 4 passed here are the formula's added 1 and its divisor.
  const uint8_t* segment = Start(2, ParamWords(2, 1, 4, 16, 0), RoiTensor(3 << 4, boxes));
  std::string output;
  ASSERT_EQ(Run(segment, &output), qxrtSuccess) << output;
  for (uint32_t c = 0; c < kC; ++c) {
    EXPECT_EQ(Cell(0, 0, c), 10);
    EXPECT_EQ(Cell(1, 0, c), 20);
    // The third box returns to level 0 after one on level 1, so this also checks that results are
    // stored by position in the ROI list and not grouped by level.
    EXPECT_EQ(Cell(2, 3, c), 10);
  }
}

TEST_F(RoiAlignSegmentTest, RefusesHardwareFormatRoisWithoutGeneration) {
  struct Case {
    const char* name;
    uint8_t flags;
    uint8_t augmentation;
    int32_t status;
  };
  // Augmentation is refused with its own status when the ROIs are integers, while float ROIs with
  // it get the same status as the other hardware formats.
  const std::vector<Case> cases = {
      {"fixed-point ROIs", 0, 0, qxrtErrorInvalidRoi},
      {"fixed-point corner ROIs", 1, 0, qxrtErrorInvalidRoi},
      {"float ROIs", 2, 0, qxrtErrorInvalidRoi},
      {"float ROIs with augmentation", 2, 1, qxrtErrorInvalidRoi},
      {"augmentation of integer ROIs", 0, 1, qxrtErrorInvalidConfig},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> words = ParamWords(1, 0, 224, 16, c.flags);
    // Patched through a byte view because ParamWords leaves these fields at zero.
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    bytes[p::kHwRoiFormat] = 1;
    bytes[p::kBoxAugmentation] = c.augmentation;
    bytes[p::kOutFracBits] = 8;
    const std::vector<Box> boxes = {{0, 0, 64, 64}, {16, 16, 32, 32}};
    const uint8_t* segment = Start(1, words, RoiTensor(2 << 4, boxes));
    EXPECT_EQ(Run(segment), c.status) << c.name;
    EXPECT_EQ(Output(0)[0], 0xAB) << c.name;
    Restart();
  }
}

TEST_F(RoiAlignSegmentTest, RefusesAnOutputOtherThanInt8) {
  const std::vector<Box> boxes = {{0, 0, 0, 0}};
  // The last argument replaces the default output type 1 that the other tests use.
  const uint8_t* segment = Start(1, ParamWords(1, 0, 224, 16, 0), RoiTensor(1 << 4, boxes), 2);
  EXPECT_EQ(Run(segment), qxrtErrorFunctionNotImplemented);
  EXPECT_EQ(Output(0)[0], 0xAB);
}

TEST_F(RoiAlignSegmentTest, RefusesASegmentWithoutOneInputPerLevelAndTheRois) {
  const std::vector<Box> boxes = {{0, 0, 0, 0}};
  // The parameters announce two levels but the model has one, so the segment has two inputs where
  // three are needed.
  const uint8_t* segment = Start(1, ParamWords(2, 0, 224, 16, 0), RoiTensor(1 << 4, boxes));
  EXPECT_EQ(Run(segment), qxrtErrorIllegalCPUOperator);
}

TEST_F(RoiAlignSegmentTest, RefusesARoiTensorWithoutABatchIndex) {
  const std::vector<Box> boxes = {{0, 0, 0, 0}};
  // The -1 takes the place of index 0, leaving the ROI tensor with no entry through which its
  // count could be recorded.
  const uint8_t* segment = Start(1, ParamWords(1, 0, 224, 16, 0), RoiTensor(1 << 4, boxes), 1, -1);
  EXPECT_EQ(Run(segment), qxrtErrorInvalidBatchCount);
  EXPECT_EQ(Output(0)[0], 0xAB);
}

}  // namespace
}  // namespace qxdk
