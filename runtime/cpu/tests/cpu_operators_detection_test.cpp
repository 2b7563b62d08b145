// The detection post-process operator against a plain walk: candidates filtered by their best
// class, decoded, ordered by score, suppressed per class and packed; with the entry-count,
// parameter-size, version and output checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/global_config.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_kernels.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

extern "C" int32_t qxrtRunCpuSegmentDetectionPostProcess(uint32_t ri_id, const uint8_t* segment);

namespace qxdk {
namespace {

using testing_qxm::FixtureFeature;
using testing_qxm::FixtureModel;
using namespace testing_cpu;

class DetectionTest : public CpuSegmentTest {};

constexpr uint32_t kH = 2, kW = 4, kClasses = 3;
constexpr uint32_t kOutputBytes = 4096 * 8 * 2;

struct DppSetup {
  int32_t fill = -1, iou_num = 128, score_gap = 0, max_boxes = 20, unit_shift = 0, threshold = 0;
  int32_t image_h = 64, image_w = 64, seed = 1, x_shift = 4, delta_shift = 4;
  int32_t clip = 1, first_anchor = 0, class_offset = 1, stride = 8;
  std::vector<int32_t> threshold_classes = {2}, threshold_values = {30};
  std::vector<int32_t> anchors = {8, 8, 2, 2, 16, 8, 4, 4};
  int32_t anchors_per_position = 1;    // the score groups of a record
  int32_t region_h = 0, region_w = 0;  // where the level's region starts
  bool skip_nms = false, image_size_fixed = true;
};

std::vector<int32_t> ExpTable() {
  std::vector<int32_t> t(256);
  for (int d = 0; d < 256; ++d) t[d] = 16 + (d - 128) / 4;
  return t;
}

std::vector<uint32_t> Block(const DppSetup& s, uint32_t extra_words = 0) {
  // The block as the compiler writes it: the level count, the eleven scalars, the fourteen lists, the flags.
  std::vector<int32_t> w = {1,           s.unit_shift, s.fill,    s.iou_num, s.max_boxes, s.score_gap, s.delta_shift,
                            s.threshold, s.image_h,    s.image_w, s.seed,    s.x_shift};
  auto list = [&w](const std::vector<int32_t>& values) {
    w.push_back(static_cast<int32_t>(values.size()));
    w.insert(w.end(), values.begin(), values.end());
  };
  list({s.clip});
  list({s.first_anchor});
  list({static_cast<int32_t>(kClasses)});
  list({s.class_offset});
  list(s.threshold_classes);
  list(s.threshold_values);
  list({s.stride});
  list({s.stride});
  list({s.anchors_per_position});
  list({64});  // block width
  list({64});  // block height
  list(ExpTable());
  list(s.anchors);
  list({0, s.region_h, s.region_w, 0});
  w.insert(w.end(), {s.skip_nms ? 1 : 0, 0, s.image_size_fixed ? 1 : 0, 0});
  for (uint32_t k = 0; k < extra_words; ++k) w.push_back(0);
  return std::vector<uint32_t>(w.begin(), w.end());
}

// One entry, a record of the filter: its two scores, its row and column, the deltas of its one
// anchor and the class scores.
struct Entry {
  int16_t filter_scores[2];
  uint16_t row, column;
  int8_t delta[4];
  int8_t scores[kClasses];
};

std::vector<uint8_t> Candidates(const std::vector<Entry>& entries, uint32_t count_word) {
  std::vector<uint8_t> bytes(16 + kH * kW * 16, 0);
  std::memcpy(bytes.data(), &count_word, 4);
  for (size_t e = 0; e < entries.size(); ++e) {
    uint8_t* r = bytes.data() + 16 + 16 * e;
    std::memcpy(r, entries[e].filter_scores, 4);
    std::memcpy(r + 4, &entries[e].row, 2);
    std::memcpy(r + 6, &entries[e].column, 2);
    std::memcpy(r + 8, entries[e].delta, 4);
    std::memcpy(r + 12, entries[e].scores, kClasses);
  }
  return bytes;
}

// The plain walk, written out: the block of batch 0 as far as it is written.
std::vector<uint8_t> Reference(const std::vector<Entry>& entries, const DppSetup& s) {
  struct Box {
    int32_t b[4];
    int32_t score, cls;
  };
  std::vector<Box> candidates;
  const std::vector<int32_t> table = ExpTable();
  for (const Entry& e : entries) {
    int32_t F = INT32_MIN, G = -1;
    for (uint32_t c = 0; c < kClasses; ++c) {
      if (e.scores[c] > F) F = e.scores[c], G = static_cast<int32_t>(c);
    }
    bool pass = F >= s.threshold;
    for (size_t t = 0; t < s.threshold_classes.size(); ++t) {
      if (s.threshold_classes[t] == G + s.class_offset) pass = F >= s.threshold_values[t];
    }
    if (!pass) continue;
    const int32_t zero[4] = {0, 0, 0, 0}, one[4] = {1, 1, 1, 1};
    const DecodeBoxParams params{zero, one, s.stride, s.stride, s.image_h, s.image_w, 0, 0, 0};
    int32_t delta[4] = {e.delta[0], e.delta[1], e.delta[2], e.delta[3]};
    const int32_t refs[3] = {e.row + s.region_h, e.column + s.region_w, s.first_anchor};
    Box box{};
    qxrtInternalDecodeBoxes(&params, delta, refs, 1, s.anchors.data(), nullptr, table.data(), 1, 1 << s.unit_shift,
                            1 << s.x_shift, 1 << s.delta_shift, box.b);
    if (box.b[2] < box.b[0] || box.b[3] < box.b[1]) continue;
    box.score = F;
    box.cls = G + s.class_offset;
    candidates.push_back(box);
  }
  // Without the suppression the candidates stay in the order they were collected.
  if (!s.skip_nms) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Box& a, const Box& b) { return a.score > b.score; });
  }
  std::vector<Box> kept;
  std::vector<bool> suppressed(candidates.size(), false);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (suppressed[i]) continue;
    const Box& k = candidates[i];
    kept.push_back(k);
    if (s.skip_nms) continue;
    const int64_t area_k = (int64_t{k.b[2]} - k.b[0] + 4) * (int64_t{k.b[3]} - k.b[1] + 4);
    for (size_t t = i + 1; t < candidates.size(); ++t) {
      const Box& o = candidates[t];
      if (suppressed[t] || o.cls != k.cls || k.score - o.score < s.score_gap) continue;
      const int64_t left = std::max(k.b[0], o.b[0]), right = std::min(k.b[2], o.b[2]);
      const int64_t top = std::max(k.b[1], o.b[1]), bottom = std::min(k.b[3], o.b[3]);
      if (left > right || top > bottom) continue;
      const int64_t inter = (right - left + 4) * (bottom - top + 4);
      const int64_t area_o = (int64_t{o.b[2]} - o.b[0] + 4) * (int64_t{o.b[3]} - o.b[1] + 4);
      if (256 * inter >= (area_k + area_o - inter) * s.iou_num) suppressed[t] = true;
    }
  }
  kept.resize(std::min<size_t>(kept.size(), static_cast<size_t>(s.max_boxes)));
  std::vector<uint8_t> block(16 + 16 * kept.size(), 0);
  const auto head = static_cast<int16_t>(16 * kept.size());
  std::memcpy(block.data(), &head, 2);
  for (size_t k = 0; k < kept.size(); ++k) {
    for (int c = 0; c < 4; ++c) {
      const auto v = static_cast<int16_t>(kept[k].b[c]);
      std::memcpy(block.data() + 16 + 16 * k + 2 * c, &v, 2);
    }
    block[16 + 16 * k + 8] = static_cast<uint8_t>(kept[k].score);
    block[16 + 16 * k + 9] = static_cast<uint8_t>(kept[k].cls);
  }
  return block;
}

FixtureModel DetectionModel(const std::vector<uint32_t>& block, uint8_t major = 3, uint8_t minor = 0) {
  // The filter's records: 8 bytes of head, 4 deltas and the class scores, 16 bytes apart.
  FixtureFeature in = Feature("candidates", 1, {1, kH, kW, 8 + 4 + kClasses}, 1, {1, kH, kW, 16});
  in.header_size = 16;
  FixtureFeature out = Feature("boxes", 2, {1, 1, 4096, 5}, 2, {1, 1, 4096, 8});
  return CpuSegmentModel({in}, {out}, 16, block, major, minor);
}

std::vector<Entry> RandomEntries(std::mt19937& random, size_t count) {
  std::vector<Entry> entries(count);
  for (Entry& e : entries) {
    // The filter's own scores are not read: any value must do.
    for (int16_t& f : e.filter_scores) f = static_cast<int16_t>(random());
    for (int8_t& d : e.delta) d = static_cast<int8_t>(static_cast<int>(random() % 41) - 20);
    e.column = static_cast<uint16_t>(random() % kW);
    e.row = static_cast<uint16_t>(random() % kH);
    for (int8_t& c : e.scores) c = static_cast<int8_t>(static_cast<int>(random() % 101) - 50);
  }
  return entries;
}

TEST_F(DetectionTest, BoxesAsThePlainWalkGivesThem) {
  std::mt19937 random(147);
  struct Case {
    const char* name;
    DppSetup setup;
  };
  DppSetup cut, loose, none, keep_all, moved, second_anchor;
  cut.max_boxes = 2;
  loose.iou_num = 16;
  loose.score_gap = 5;
  none.threshold = 127;
  none.threshold_classes.clear();
  none.threshold_values.clear();
  keep_all.skip_nms = true;
  moved.region_h = 3;
  moved.region_w = 5;
  second_anchor.first_anchor = 1;
  // Class 2 listed twice: its last threshold holds, far below the default.
  DppSetup listed_twice;
  listed_twice.threshold = 40;
  listed_twice.threshold_classes = {2, 2};
  listed_twice.threshold_values = {45, -40};
  const std::vector<Case> cases = {
      {"defaults", DppSetup{}},
      {"two boxes at most", cut},
      {"strict overlap and a score gap", loose},
      {"a batch without boxes", none},
      {"no suppression", keep_all},
      {"a region away from the origin", moved},
      {"the level's first anchor is the table's second", second_anchor},
      {"a class listed twice", listed_twice},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(round));
      const std::vector<Entry> entries = RandomEntries(random, kH * kW);
      const uint8_t* segment =
          StartAtCpuSegment(DetectionModel(Block(c.setup)), {Candidates(entries, kH * kW)}, kOutputBytes);
      ASSERT_EQ(qxrtRunCpuSegmentDetectionPostProcess(kRiId, segment), qxrtSuccess);
      const std::vector<uint8_t> want = Reference(entries, c.setup);
      if (c.setup.threshold != 127) {
        EXPECT_GT(want.size(), 16u) << "some boxes pass";
      }
      EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + want.size()), want);
      EXPECT_EQ(Output(0)[want.size()], 0xAB) << "records past the kept ones are not written";
      Restart();
    }
  }
}

// Two levels worked out by hand. The unit is 4 (shift 2, as the compiler writes it), both the
// delta scale and the exponential table's scale are 16 and every table entry is 16 (a factor of
// one), so a box is its anchor's centre, moved by width x dx / 16 and height x dy / 16, with half
// sizes (W - 4) / 2 and (H - 4) / 2, clipped to 0 .. 252. Level 0: stride 8, one anchor (16 x 16
// at offset 0), two classes; level 1: stride 16, two anchors (32 x 32 and 16 high x 64 wide, both
// at offset 8), two classes from class 2 on. Classes 1 and 3 need a score of 9.
struct HandRecord {
  uint16_t row, column;
  std::vector<int8_t> deltas, scores;  // per anchor its four deltas; per anchor its two class scores
};

std::vector<uint8_t> HandLevel(const std::vector<HandRecord>& records, uint32_t pitch, uint32_t capacity) {
  std::vector<uint8_t> bytes(16 + capacity * pitch, 0);
  const auto count = static_cast<uint32_t>(records.size());
  std::memcpy(bytes.data(), &count, 4);
  for (size_t k = 0; k < records.size(); ++k) {
    uint8_t* r = bytes.data() + 16 + k * pitch;
    const int16_t filter_scores[2] = {0x1234, -0x1234};  // not read
    std::memcpy(r, filter_scores, 4);
    std::memcpy(r + 4, &records[k].row, 2);
    std::memcpy(r + 6, &records[k].column, 2);
    std::memcpy(r + 8, records[k].deltas.data(), records[k].deltas.size());
    std::memcpy(r + 8 + records[k].deltas.size(), records[k].scores.data(), records[k].scores.size());
  }
  return bytes;
}

std::vector<uint32_t> HandBlock(int32_t max_boxes, bool skip_nms) {
  std::vector<int32_t> w = {2, 2, -1, 128, max_boxes, 0, 4, 0, 64, 64, 1, 4};
  auto list = [&w](const std::vector<int32_t>& values) {
    w.push_back(static_cast<int32_t>(values.size()));
    w.insert(w.end(), values.begin(), values.end());
  };
  list({1, 1});  // clipping
  list({0, 1});  // first anchors
  list({2, 2});  // classes
  list({0, 2});  // class offsets
  list({1, 3});
  list({9, 9});
  list({8, 16});
  list({8, 16});
  list({1, 2});  // anchors per position
  list({64, 64});
  list({64, 64});
  list(std::vector<int32_t>(256, 16));
  list({16, 16, 0, 0, 32, 32, 8, 8, 16, 64, 8, 8});
  list({0, 0, 0, 0, 0, 0, 0, 0});
  w.insert(w.end(), {skip_nms ? 1 : 0, 1, 1, 0});
  return std::vector<uint32_t>(w.begin(), w.end());
}

TEST_F(DetectionTest, TwoLevelsGiveTheBoxesWorkedOutByHand) {
  const std::vector<HandRecord> level0 = {
      {1, 1, {0, 0, 0, 0}, {10, 3}},   // centre (32, 32): 26, 26, 38, 38, class 0, score 10
      {1, 2, {4, 0, 0, 0}, {8, 1}},    // centre (64, 32), moved right by 4: 62, 26, 74, 38
      {1, 1, {1, 0, 0, 0}, {5, 9}},    // 27, 26, 39, 38, class 1 at its threshold 9
      {1, 1, {0, 1, 0, 0}, {7, -2}},   // 26, 27, 38, 39: overlaps the first by 240 / 272, suppressed
      {0, 0, {0, 0, 0, 0}, {-5, -6}},  // below the threshold 0
      {0, 3, {0, 0, 0, 0}, {3, 8}},    // class 1 below its own threshold
  };
  const std::vector<HandRecord> level1 = {
      // Anchor 1 at (8, 8): -6 clipped to 0, 22; anchor 2: no class passes.
      {0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, {6, 0, -1, -1}},
      // Centre (72, 8). Anchor 1: 58, 0 (from -6), 86, 22, score 4 (class 2, the first of equal
      // scores); anchor 2: 42, 2, 102, 14, score 5. Their overlap 512 / 1344 is below one half.
      {0, 1, {0, 0, 0, 0, 0, 0, 0, 0}, {4, 4, 5, 0}},
      // Class 3 below its own threshold; anchor 2 below the threshold.
      {1, 0, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 8, -3, -4}},
      // Centre (200, 200) moved right by 32 x 20 / 16: 226, 186, 254 clipped to 252, 214.
      {3, 3, {20, 0, 0, 0, 0, 0, 0, 0}, {3, 1, -9, -9}},
  };
  using Box = std::array<int16_t, 6>;
  const Box b0 = {26, 26, 38, 38, 10, 0}, b1 = {27, 26, 39, 38, 9, 1}, b2 = {62, 26, 74, 38, 8, 0},
            suppressed = {26, 27, 38, 39, 7, 0}, b3 = {0, 0, 22, 22, 6, 2}, b4 = {42, 2, 102, 14, 5, 2},
            b5 = {58, 0, 86, 22, 4, 2}, b6 = {226, 186, 252, 214, 3, 2};
  struct Case {
    const char* name;
    int32_t max_boxes;
    bool skip_nms;
    std::vector<Box> want;
  };
  const std::vector<Case> cases = {
      {"suppressed per class", 20, false, {b0, b1, b2, b3, b4, b5, b6}},
      {"three boxes at most", 3, false, {b0, b1, b2}},
      // In the order collected: level 0's records, then level 1's records of anchor 1, of anchor 2.
      {"no suppression", 20, true, {b0, b2, b1, suppressed, b3, b5, b6, b4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Level 0: 8 + 4 + 2 bytes a record, 16 apart; level 1: 8 + 8 + 4, 32 apart.
    FixtureFeature in0 = Feature("level0", 1, {1, 2, 4, 14}, 1, {1, 2, 4, 16});
    FixtureFeature in1 = Feature("level1", 1, {1, 4, 4, 20}, 1, {1, 4, 4, 32});
    in0.header_size = 16;
    in1.header_size = 16;
    FixtureFeature out = Feature("boxes", 2, {1, 1, 4096, 5}, 2, {1, 1, 4096, 8});
    const FixtureModel m = CpuSegmentModel({in0, in1}, {out}, 16, HandBlock(c.max_boxes, c.skip_nms), 3, 0);
    const uint8_t* segment = StartAtCpuSegment(m, {HandLevel(level0, 16, 8), HandLevel(level1, 32, 16)}, kOutputBytes);
    ASSERT_EQ(qxrtRunCpuSegmentDetectionPostProcess(kRiId, segment), qxrtSuccess);
    std::vector<uint8_t> want(16 + 16 * c.want.size(), 0);
    const auto head = static_cast<int16_t>(16 * c.want.size());
    std::memcpy(want.data(), &head, 2);
    for (size_t k = 0; k < c.want.size(); ++k) {
      std::memcpy(want.data() + 16 + 16 * k, c.want[k].data(), 8);
      want[16 + 16 * k + 8] = static_cast<uint8_t>(c.want[k][4]);
      want[16 + 16 * k + 9] = static_cast<uint8_t>(c.want[k][5]);
    }
    EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + want.size()), want);
    Restart();
  }
}

TEST_F(DetectionTest, Checks) {
  struct Case {
    const char* name;
    uint32_t entries;
    uint32_t extra_words;
    uint8_t major, minor;
    int32_t status;
    DppSetup setup = {};
  };
  DppSetup unfixed, two_groups;
  unfixed.image_size_fixed = false;
  two_groups.anchors_per_position = 2;  // 8 + 2 x 4 + 2 x 3 bytes do not fit a 16-byte record
  const std::vector<Case> cases = {
      {"entries equal to H x W", kH * kW, 0, 3, 0, qxrtSuccess},
      {"one entry more", kH * kW + 1, 0, 3, 0, qxrtErrorNumericOverflow},
      {"a block one word longer", kH * kW, 1, 3, 0, qxrtErrorIllegalCPUOperator},
      {"version 3.1", kH * kW, 0, 3, 1, qxrtErrorIncompatibleVersion},
      {"no fixed image size", kH * kW, 0, 3, 0, qxrtErrorIllegalCPUOperator, unfixed},
      {"two anchors per position in a 16-byte record", kH * kW, 0, 3, 0, qxrtErrorIllegalCPUOperator, two_groups},
  };
  std::mt19937 random(1470);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Entry> entries = RandomEntries(random, kH * kW);
    const uint8_t* segment = StartAtCpuSegment(DetectionModel(Block(c.setup, c.extra_words), c.major, c.minor),
                                               {Candidates(entries, c.entries)}, kOutputBytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtRunCpuSegmentDetectionPostProcess(kRiId, segment), c.status);
    ::testing::internal::GetCapturedStderr();
    if (c.status != qxrtSuccess) {
      EXPECT_EQ(Output(0)[0], 0xAB) << "nothing written";
    }
    Restart();
  }
}

void* RefuseTheWorkArea(size_t size) { return size == 8386560 ? nullptr : std::malloc(size); }

TEST_F(DetectionTest, WorkingMemoryNotObtained) {
  // The output is written back unchanged and the status is 7.
  std::mt19937 random(1472);
  const uint8_t* segment =
      StartAtCpuSegment(DetectionModel(Block(DppSetup{})), {Candidates(RandomEntries(random, 4), 4)}, kOutputBytes);
  const qxrt_memory_hook_t saved = g_qxrt_memory_hook;
  g_qxrt_memory_hook.malloc_hook = RefuseTheWorkArea;
  ::testing::internal::CaptureStderr();
  const int32_t status = qxrtRunCpuSegmentDetectionPostProcess(kRiId, segment);
  ::testing::internal::GetCapturedStderr();
  g_qxrt_memory_hook = saved;
  EXPECT_EQ(status, qxrtErrorMemoryAllocationFail);
  EXPECT_EQ(Output(0)[0], 0xAB);
}

TEST_F(DetectionTest, RefusesAnOutputOfAnotherShape) {
  FixtureFeature in = Feature("candidates", 1, {1, kH, kW, 8 + 4 + kClasses}, 1, {1, kH, kW, 16});
  in.header_size = 16;
  const FixtureModel m =
      CpuSegmentModel({in}, {Feature("boxes", 2, {1, 1, 4096, 5}, 2, {1, 1, 4096, 6})}, 16, Block(DppSetup{}), 3, 0);
  std::mt19937 random(1471);
  const uint8_t* segment = StartAtCpuSegment(m, {Candidates(RandomEntries(random, 2), 2)}, kOutputBytes);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRunCpuSegmentDetectionPostProcess(kRiId, segment), qxrtErrorIllegalCPUOperator);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace qxdk
