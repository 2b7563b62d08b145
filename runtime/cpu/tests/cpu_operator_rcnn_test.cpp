// The RCNN post-process operator against a straight-loop reference on random proposals, with the
// edge cases of its scan, sort and suppression, its refusals and its allocation failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/global_config.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_detection_operators.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

namespace qxdk {
namespace {

// Coordinates are in quarter pixels: Reference divides them by 4, so a stored 36 is pixel 9. The
// eight bytes are copied raw into the first half of a 16-byte list record, so field order and
// width are part of the input format.
struct Box {
  int16_t l, t, r, b;
};

// One RCNN segment: its parameters and its inputs.
struct RcnnCase {
  float mean[4] = {0, 0, 0, 0};
  float std_[4] = {1, 1, 1, 1};
  float nms = 0.5f;
  float score_threshold = 0.0f;
  // Read only when fixed is 1; with any other value the height and width come from im_info.
  int32_t img_h = 100, img_w = 100;
  uint32_t classes = 2;  // foreground classes
  uint32_t top_n = 4;
  // Caps the list positions scanned, not the boxes kept: a proposal dropped for its score still
  // uses up one of them.
  uint32_t box_limit = 1000;
  uint8_t fixed = 1;
  uint8_t agnostic = 0;
  std::vector<Box> boxes;
  uint32_t list_count = 0xFFFFFFFF;  // boxes announced by word 0; all of them when unset
  std::vector<float> scores;         // (classes + 1) per box
  std::vector<float> deltas;         // 4 (classes + 1) per box
  int32_t im_info[2] = {100, 100};
  // Fixture shapes: rows of inputs 1 and 2 (0: one per box), output element types.
  uint32_t rows = 0;
  uint32_t score_c = 0;  // 0: classes + 1
  uint32_t list_type = 2;
  uint32_t boxes_type = 2;
  uint32_t inputs = 0;  // 0: 3 when fixed, else 4
};

// Lays the parameters out as sixteen 32-bit words. Floats are copied bit by bit, since assigning
// them to a uint32_t would convert their value instead.
std::vector<uint32_t> Params(const RcnnCase& c) {
  std::vector<uint32_t> w(16, 0);
  std::memcpy(&w[0], c.mean, 16);
  std::memcpy(&w[4], c.std_, 16);
  std::memcpy(&w[8], &c.nms, 4);
  std::memcpy(&w[9], &c.score_threshold, 4);
  std::memcpy(&w[10], &c.img_h, 4);
  std::memcpy(&w[11], &c.img_w, 4);
  w[12] = c.classes;
  w[13] = c.top_n;
  w[14] = c.box_limit;
  // Two flags share the last word, fixed in its low byte and agnostic in the next: 1 and 1 give
  // 0x101.
  w[15] = c.fixed | (c.agnostic << 8);
  return w;
}

template <typename T>
std::vector<uint8_t> AsBytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// The straight loop: the two outputs' written bytes, (top_n + 1) x 16 and (top_n + 1) x 24.
struct Expected {
  std::vector<uint8_t> boxes, floats;
};

// Works in three passes: decode the proposals into candidates, sort them by score, then keep the
// best and drop later ones that overlap it. The results are compared byte for byte, so the float
// type and the order of the arithmetic matter to the last bit. Needs at least one foreground
// class, since ex[1] is read without a check.
Expected Reference(const RcnnCase& c) {
  const uint32_t k1 = c.classes + 1;
  Expected e;
  // Slots that get no detection keep 0xFF, which reads back as -1 in each 16-bit coordinate; the
  // float rows use -1.0 for the same purpose.
  e.boxes.assign((c.top_n + 1) * 16, 0xFF);
  e.floats.assign((c.top_n + 1) * 24, 0);
  std::vector<float> fl((c.top_n + 1) * 6, -1.0f);
  struct Cand {
    float box[4];
    float score;
    int cls;
    int index;
  };
  std::vector<Cand> cands;
  const uint32_t announced = c.list_count == 0xFFFFFFFF ? static_cast<uint32_t>(c.boxes.size()) : c.list_count;
  const uint32_t n = std::min(announced, c.box_limit);
  const int32_t ih = c.fixed == 1 ? c.img_h : c.im_info[0];
  const int32_t iw = c.fixed == 1 ? c.img_w : c.im_info[1];
  for (uint32_t k = 0; k < n && k < c.boxes.size(); ++k) {
    const Box& bx = c.boxes[k];
    if (bx.l < 0 && bx.t < 0 && bx.r < 0 && bx.b < 0) break;
    const float* s = &c.scores[k * k1];
    float m = s[0];
    // Subtracting the largest logit makes the largest exponent 0, so expf can't overflow. Logits
    // {0, 5, -1000} become e^-5, 1 and 0.
    for (uint32_t j = 0; j < k1; ++j) m = std::max(m, s[j]);
    std::vector<float> ex(k1);
    for (uint32_t j = 0; j < k1; ++j) ex[j] = expf(s[j] - m);
    float sum = ex[1] + ex[0];
    for (uint32_t j = 2; j < k1; ++j) sum += ex[j];
    // Starts at class 1, so class 0 can't be picked even when it is the most probable; the strict
    // comparison leaves a tie with the lower class.
    int best = 1;
    for (uint32_t j = 2; j < k1; ++j) {
      if (ex[j] > ex[best]) best = static_cast<int>(j);
    }
    const float score = ex[best] / sum;
    // Skips just this proposal, and comes before the inversion check, so an inverted box with a
    // low score doesn't end the scan.
    if (score < c.score_threshold) continue;
    const float l = bx.l / 4.0f, t = bx.t / 4.0f, r = bx.r / 4.0f, b = bx.b / 4.0f;
    if (r < l || b < t) break;
    // Both edges belong to the box, hence the + 1: pixels 0 to 9 are 10 wide, and r equal to l is
    // a valid width of 1.
    const float w = r - l + 1, h = b - t + 1;
    const float cx = l + 0.5f * (w - 1), cy = t + 0.5f * (h - 1);
    // A row holds four deltas per class. With two foreground classes it is 12 floats long, so
    // class 2 of proposal 1 starts at 12 + 8 = 20; the agnostic case reads the four at 12 instead.
    const float* d = &c.deltas[k * 4 * k1 + (c.agnostic != 0 ? 0 : 4 * best)];
    const float px = (d[0] * c.std_[0] + c.mean[0]) * w + cx;
    const float py = (d[1] * c.std_[1] + c.mean[1]) * h + cy;
    // Half the distance between the edges, so the 1 is taken off again. For l = 0, r = 9 and zero
    // deltas with the default mean and std_: w = 10, cx = 4.5, hw = (10 * 1 - 1) * 0.5 = 4.5, and
    // the edges come back as 0 and 9.
    const float hw = (w * expf(d[2] * c.std_[2] + c.mean[2]) - 1) * 0.5f;
    const float hh = (h * expf(d[3] * c.std_[3] + c.mean[3]) - 1) * 0.5f;
    // With a bound of 99, -3 gives 0 and 120 gives 99. A bound of 0 or less gives 0 for every v,
    // and so does a NaN, for which each comparison is false.
    auto clip = [](float v, int32_t bound) {
      const auto bf = static_cast<float>(bound);
      if (v > 0 && v < bf) return v;
      return v >= bf && bf > 0 ? bf : 0.0f;
    };
    cands.push_back({{clip(px - hw, iw - 1), clip(py - hh, ih - 1), clip(px + hw, iw - 1), clip(py + hh, ih - 1)},
                     score,
                     best,
                     static_cast<int>(k)});
  }
  // Equal scores keep their list order, so of two tied boxes that overlap too much the earlier
  // proposal survives.
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.score > b.score; });
  std::vector<bool> gone(cands.size(), false);
  uint32_t d = 0;
  for (size_t i = 0; i < cands.size() && d < c.top_n; ++i) {
    if (gone[i]) continue;
    const Cand& a = cands[i];
    ++d;
    for (int q = 0; q < 4; ++q) {
      // The cast cuts toward zero to a quarter pixel: 10.3 * 4 = 41.2 is stored as 41.
      const auto v = static_cast<int16_t>(static_cast<int32_t>(a.box[q] * 4));
      std::memcpy(&e.boxes[d * 16 + 2 * q], &v, 2);
    }
    // Seven fractional bits, truncated: 0.5 gives 64 and 1.0 gives 128, which still fits the
    // unsigned byte. Bytes 10 to 15 of the slot stay 0xFF.
    e.boxes[d * 16 + 8] = static_cast<uint8_t>(static_cast<int32_t>(a.score * 128));
    e.boxes[d * 16 + 9] = static_cast<uint8_t>(a.cls);
    const float row[6] = {a.box[0], a.box[1], a.box[2], a.box[3], a.score, static_cast<float>(a.cls)};
    std::copy(row, row + 6, &fl[d * 6]);
    const float area_a = (a.box[2] - a.box[0] + 1) * (a.box[3] - a.box[1] + 1);
    for (size_t j = i + 1; j < cands.size(); ++j) {
      const Cand& o = cands[j];
      if (gone[j] || o.cls != a.cls) continue;
      const float area_o = (o.box[2] - o.box[0] + 1) * (o.box[3] - o.box[1] + 1);
      // Without the max, two boxes apart on both axes would multiply two negative lengths into a
      // positive overlap: for 0 to 9 against 20 to 29 each length is 9 - 20 + 1 = -10, a product
      // of 100.
      const float w = std::max(0.0f, std::min(a.box[2], o.box[2]) - std::max(a.box[0], o.box[0]) + 1);
      const float h = std::max(0.0f, std::min(a.box[3], o.box[3]) - std::max(a.box[1], o.box[1]) + 1);
      if (w * h / (area_a + area_o - w * h) > c.nms) gone[j] = true;
    }
  }
  // The header slot is cleared of its 0xFF fill before its first two bytes take the size of the
  // detections in bytes: two detections give 32 here and 48.0 in the float output.
  std::fill(e.boxes.begin(), e.boxes.begin() + 16, 0);
  const auto count16 = static_cast<int16_t>(d * 16);
  std::memcpy(e.boxes.data(), &count16, 2);
  std::fill(fl.begin(), fl.begin() + 6, 0.0f);
  fl[0] = static_cast<float>(d * 24);
  std::memcpy(e.floats.data(), fl.data(), e.floats.size());
  return e;
}

// Run builds a one-segment model from a case and executes it; ExpectReference then checks what the
// outputs hold. Tests that loop over several cases call Restart after each.
class RcnnTest : public CpuSegmentTest {
 protected:
  // Runs the case; `errors` gets the error stream.
  int32_t Run(const RcnnCase& c, std::string* errors = nullptr, std::string* output = nullptr, int log_level = 0) {
    const uint32_t k1 = c.classes + 1;
    const auto count = static_cast<uint32_t>(c.boxes.size());
    const uint32_t rows = c.rows != 0 ? c.rows : std::max(count, 1u);
    using testing_qxm::FixtureFeature;
    std::vector<FixtureFeature> f = {
        Tensor("list", c.list_type, {1, 1, count + 1, 8}, 1),
        Tensor("scores", 5, {rows, 1, 1, c.score_c != 0 ? c.score_c : k1}, 1),
        Tensor("deltas", 5, {rows, 1, 1, 4 * k1}, 1),
        Tensor("im_info", 3, {1, 1, 1, 2}, 1),
        Tensor("boxes", c.boxes_type, {1, 1, c.top_n + 1, 8}, 2),
        Tensor("floats", 5, {1, 1, c.top_n + 1, 6}, 2),
    };
    const uint32_t inputs = c.inputs != 0 ? c.inputs : (c.fixed == 1 ? 3 : 4);
    std::vector<uint32_t> in = {0, 1, 2, 3};
    in.resize(inputs);
    // Record 0 is a header whose first word is the byte size of the records after it; the boxes
    // follow 16 bytes apart. Two boxes give 48 bytes, a word of 32 and boxes at offsets 16 and 32.
    // Setting list_count changes the word alone, not the data.
    std::vector<uint8_t> list((count + 1) * 16, 0);
    const uint32_t word = (c.list_count == 0xFFFFFFFF ? count : c.list_count) * 16;
    std::memcpy(list.data(), &word, 4);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(&list[16 + 16 * i], &c.boxes[i], 8);
    // Stored rows of the score input hold its aligned C (a multiple of four floats).
    const uint32_t score_c = c.score_c != 0 ? c.score_c : k1;
    const uint32_t stride = (score_c + 3) / 4 * 4;
    f[1].aligned[3] = stride;
    std::vector<float> scores(rows * stride, 0), deltas = c.deltas;
    for (uint32_t k = 0; k < rows; ++k) {
      for (uint32_t j = 0; j < score_c; ++j) {
        // The case keeps its scores packed while the input pads each row: 3 columns are stored 4
        // apart. Scores that a case doesn't give stay 0.
        if (k * score_c + j < c.scores.size()) scores[k * stride + j] = c.scores[k * score_c + j];
      }
    }
    deltas.resize(rows * 4 * k1, 0);
    const auto m = CpuSegmentModel(f, in, {4, 5}, 6, Params(c));
    const uint8_t* segment = StartAtCpuSegment(
        m, {list, AsBytes(scores), AsBytes(deltas), AsBytes(std::vector<int32_t>{c.im_info[0], c.im_info[1]})});
    std::optional<ScopedLogLevel> level;
    if (log_level != 0) level.emplace(log_level);
    return Quietly([&] { return qxrtRunCpuSegmentRCNNPostProcess(kRiId, segment); }, errors, output);
  }

  // Compares as many bytes as the reference wrote, although the output buffer may be longer.
  // Floats are compared as bytes, so -0.0 and 0.0 would differ.
  void ExpectReference(const RcnnCase& c) {
    const Expected e = Reference(c);
    EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + e.boxes.size()), e.boxes);
    EXPECT_EQ(std::vector<uint8_t>(Output(1), Output(1) + e.floats.size()), e.floats);
  }
};

// Draws only boxes with r >= l and no negative coordinate, so the two early exits of the scan are
// left to other tests. Coordinates reach 498 quarter pixels, or 124.5, beyond the largest image
// side of 119, so clipping is exercised.
RcnnCase RandomCase(std::mt19937& rng) {
  RcnnCase c;
  auto uniform = [&rng](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  c.classes = 1 + rng() % 4;
  c.top_n = rng() % 8;
  c.fixed = static_cast<uint8_t>(rng() % 2);
  c.agnostic = static_cast<uint8_t>(rng() % 2);
  c.nms = uniform(0.1f, 0.8f);
  c.score_threshold = rng() % 3 == 0 ? 0.0f : uniform(0.2f, 0.6f);
  c.img_h = 40 + static_cast<int32_t>(rng() % 80);
  c.img_w = 40 + static_cast<int32_t>(rng() % 80);
  c.im_info[0] = 30 + static_cast<int32_t>(rng() % 90);
  c.im_info[1] = 30 + static_cast<int32_t>(rng() % 90);
  for (int q = 0; q < 4; ++q) {
    c.mean[q] = uniform(-0.1f, 0.1f);
    c.std_[q] = uniform(0.05f, 0.3f);
  }
  const uint32_t count = 1 + rng() % 30;
  c.box_limit = rng() % 4 == 0 ? rng() % count : 1000;
  for (uint32_t i = 0; i < count; ++i) {
    const auto l = static_cast<int16_t>(rng() % 300);
    const auto t = static_cast<int16_t>(rng() % 300);
    c.boxes.push_back({l, t, static_cast<int16_t>(l + rng() % 200), static_cast<int16_t>(t + rng() % 200)});
    // Scores in steps of 0.5 make ties between classes and between proposals common.
    for (uint32_t j = 0; j <= c.classes; ++j) c.scores.push_back(static_cast<float>(rng() % 7) * 0.5f - 1.0f);
    for (uint32_t j = 0; j < 4 * (c.classes + 1); ++j) c.deltas.push_back(uniform(-2, 2));
  }
  return c;
}

TEST_F(RcnnTest, MatchesTheReferenceOnRandomProposals) {
  std::mt19937 rng(99);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const RcnnCase c = RandomCase(rng);
    std::string errors;
    ASSERT_EQ(Run(c, &errors), qxrtSuccess) << errors;
    ExpectReference(c);
    Restart();
  }
}

// Boxes that refine to themselves: zero deltas, mean 0 and std 1, coordinates in quarter pixels.
Box Px(int16_t l, int16_t t, int16_t r, int16_t b) {
  return {static_cast<int16_t>(4 * l), static_cast<int16_t>(4 * t), static_cast<int16_t>(4 * r),
          static_cast<int16_t>(4 * b)};
}

// The detections are stated by hand, so an error shared by operator and reference would still show
// in the count.
struct EdgeCase {
  const char* name;
  RcnnCase c;
  uint32_t detections;
};

std::vector<EdgeCase> EdgeCases() {
  std::vector<EdgeCase> cases;
  auto two_boxes = [](Box a, Box b, std::vector<float> scores) {
    RcnnCase c;
    c.boxes = {a, b};
    c.scores = std::move(scores);
    c.deltas.assign(2 * 12, 0.0f);
    return c;
  };
  {
    // The second box is a good one, so a scan that went past the first would report one detection.
    RcnnCase c = two_boxes({-1, -1, -1, -1}, Px(0, 0, 9, 9), {0, 1, 0, 0, 1, 0});
    cases.push_back({"a first box of four negative coordinates ends the list", c, 0});
  }
  {
    RcnnCase c = two_boxes(Px(0, 0, 9, 9), Px(20, 20, 29, 29), {0, 1, 0, 0, 1, 0});
    c.top_n = 0;
    cases.push_back({"no output slots", c, 0});
  }
  {
    // Equal probabilities for classes 1 and 2: class 1.
    RcnnCase c = two_boxes(Px(0, 0, 9, 9), Px(20, 20, 29, 29), {0, 2, 2, 0, 1, 3});
    cases.push_back({"tied classes take the lower class", c, 2});
  }
  {
    // Same box, different classes: both kept.
    RcnnCase c = two_boxes(Px(0, 0, 9, 9), Px(0, 0, 9, 9), {0, 3, 0, 0, 0, 3});
    cases.push_back({"different classes never suppress each other", c, 2});
  }
  {
    // [0,9]x[0,9] (area 100) and [0,9]x[0,4] (area 50): IoU 50 / 100 = 0.5 exactly.
    RcnnCase c = two_boxes(Px(0, 0, 9, 9), Px(0, 0, 9, 4), {0, 3, 0, 0, 2, 0});
    cases.push_back({"an IoU equal to the threshold is kept", c, 2});
    c.nms = 0.49f;
    cases.push_back({"an IoU above the threshold is suppressed", c, 1});
  }
  {
    // Two logits of 0: 0.5 each.
    RcnnCase c = two_boxes(Px(0, 0, 9, 9), Px(20, 20, 29, 29), {0, 0, -1000, 0, 5, -1000});
    // The -1000 logit vanishes in expf, leaving exactly 1 / (1 + 1) for the first box; the second
    // scores about 0.993.
    c.score_threshold = 0.5f;
    cases.push_back({"a score equal to the threshold is kept", c, 2});
  }
  {
    // e^-200 is below the smallest float and becomes 0, so the sum is exactly 1 and the score
    // times 128 is exactly 128.
    RcnnCase c = two_boxes(Px(0, 0, 9, 9), Px(20, 20, 29, 29), {-200, 0, -200, -200, 0, -200});
    cases.push_back({"a score of 1.0 writes 0x80", c, 2});
  }
  {
    // Class 2 wins, but the deltas of class 0 (a shift of one box width right) refine it.
    RcnnCase c = two_boxes(Px(0, 0, 9, 9), Px(30, 30, 39, 39), {0, 0, 3, 0, 0, 3});
    c.agnostic = 1;
    c.deltas[0] = 1.0f;
    c.deltas[12] = 1.0f;
    cases.push_back({"class-agnostic deltas", c, 2});
  }
  {
    RcnnCase c = two_boxes(Px(0, 0, 9, 9), Px(20, 20, 29, 29), {0, 1, 0, 0, 1, 0});
    c.box_limit = 1;
    cases.push_back({"the box limit cuts the list", c, 1});
  }
  {
    // Word 0 announces more proposals than the score rows hold: the scan stops at the rows.
    RcnnCase c = two_boxes(Px(0, 0, 9, 9), Px(20, 20, 29, 29), {0, 1, 0, 0, 1, 0});
    c.list_count = 500;
    cases.push_back({"a list longer than its score rows", c, 2});
  }
  {
    RcnnCase c = two_boxes(Px(0, 0, 9, 9), Px(20, 20, 29, 29), {0, 1, 0, 0, 1, 0});
    c.img_h = 1;
    cases.push_back({"an image of one row clips every top and bottom to 0", c, 2});
  }
  return cases;
}

TEST_F(RcnnTest, EdgeCasesAgainstTheReference) {
  for (const EdgeCase& e : EdgeCases()) {
    SCOPED_TRACE(e.name);
    std::string errors;
    ASSERT_EQ(Run(e.c, &errors), qxrtSuccess) << errors;
    ExpectReference(e.c);
    int16_t header = 0;
    std::memcpy(&header, Output(0), 2);
    EXPECT_EQ(header, static_cast<int16_t>(16 * e.detections));
    float float_header = 0;
    std::memcpy(&float_header, Output(1), 4);
    EXPECT_EQ(float_header, 24.0f * static_cast<float>(e.detections));
    // The extra checks are picked by case name; a name changed in EdgeCases has to change here
    // too.
    if (std::string(e.name) == "no output slots") {
      // Only the headers are written: output 1 past its 24 bytes is untouched.
      EXPECT_EQ(OutputSize(1), 32u);
      EXPECT_EQ(Output(1)[24], 0xAB);
    }
    if (std::string(e.name) == "a score of 1.0 writes 0x80") {
      EXPECT_EQ(Output(0)[16 + 8], 0x80);
    }
    if (std::string(e.name) == "class-agnostic deltas") {
      float left = 0;
      std::memcpy(&left, Output(1) + 24, 4);
      // The center moves from 4.5 to 1 * 10 + 4.5 = 14.5, and 14.5 - 4.5 = 10.
      EXPECT_EQ(left, 10.0f);
    }
    Restart();
  }
}

TEST_F(RcnnTest, AnInvertedProposalEndsTheScanAndIsOnlyReported) {
  RcnnCase c;
  // The middle box has l = 9 and r = 0. The third is valid and would be counted if the scan went
  // on.
  c.boxes = {Px(0, 0, 9, 9), Px(9, 0, 0, 9), Px(20, 20, 29, 29)};
  c.scores = {0, 1, 0, 0, 1, 0, 0, 1, 0};
  c.deltas.assign(3 * 12, 0.0f);
  std::string errors;
  EXPECT_EQ(Run(c, &errors), qxrtSuccess);
  EXPECT_THAT(errors, ::testing::ContainsRegex(OneLineTracePattern("qxrtErrorInvalidRoi")));
  ExpectReference(c);
  EXPECT_EQ(Output(0)[0], 16) << "only the box before the inverted one";
}

TEST_F(RcnnTest, ANonPositiveImageInfoWarnsAndZeroesItsCoordinates) {
  RcnnCase c;
  c.fixed = 0;
  c.im_info[0] = 0;
  c.im_info[1] = 50;
  c.boxes = {Px(5, 5, 9, 9)};
  c.scores = {0, 1, 0};
  c.deltas.assign(12, 0.0f);
  std::string errors;
  EXPECT_EQ(Run(c, &errors), qxrtSuccess);
  EXPECT_THAT(errors, ::testing::ContainsRegex(
                          "\\[QXRT WARN\\] \\(LINE [0-9]+ in qxrtCalculateRCNNPostProcess from [^)]+\\) "
                          "RCNN POST PROCESS image_size_fixed = false, im_info\\[0\\] = 0, im_info\\[1\\] = 50, all "
                          "box coordinates will goes to zero!\n"));
  ExpectReference(c);
  // Height 0 gives a bound of -1, which clips top and bottom to 0; the width of 50 gives a bound
  // of 49, so left 5 and right 9 pass unchanged.
  const float want[4] = {5, 0, 9, 0};
  float got[4];
  std::memcpy(got, Output(1) + 24, 16);
  EXPECT_EQ(std::vector<float>(got, got + 4), std::vector<float>(want, want + 4));
}

// The log prints the stored quarter pixels, so pixels 1, 2, 3 and 4 show as 4, 8, 12 and 16, and
// the empty second slot shows its 0xFF fill as -1. Entry 0 of the log is slot 1 of the output.
TEST_F(RcnnTest, LogsEverySlotAtLevelFour) {
  RcnnCase c;
  c.top_n = 2;
  c.boxes = {Px(1, 2, 3, 4)};
  c.scores = {0, 1, 0};
  c.deltas.assign(12, 0.0f);
  std::string output;
  EXPECT_EQ(Run(c, nullptr, &output, 4), qxrtSuccess);
  EXPECT_THAT(output, ::testing::ContainsRegex("in qxrtRunCpuSegmentRCNNPostProcess from [^)]*\\) rpp_out\\[0\\]: "
                                               "l4, t8, r12, b16\n"));
  EXPECT_THAT(output, ::testing::HasSubstr("rpp_out[1]: l-1, t-1, r-1, b-1\n"));
}

struct RefusalCase {
  const char* name;
  RcnnCase c;
  int32_t status;
  bool written;  // output 0 all 0xFF and written back
};

// The written flag splits the refusals: where it is false output 0 must keep its initial 0xAB, and
// where it is true it must hold 0xFF in every byte, header included.
TEST_F(RcnnTest, Refusals) {
  RcnnCase ok;
  ok.boxes = {Px(0, 0, 9, 9)};
  ok.scores = {0, 1, 0};
  ok.deltas.assign(12, 0.0f);
  std::vector<RefusalCase> cases;
  auto with = [&ok](auto change) {
    RcnnCase c = ok;
    change(c);
    return c;
  };
  cases.push_back({"three inputs without a fixed image size", with([](RcnnCase& c) {
                     c.fixed = 0;
                     c.inputs = 3;
                   }),
                   qxrtErrorIllegalCPUOperator, false});
  cases.push_back({"four inputs with a fixed image size", with([](RcnnCase& c) { c.inputs = 4; }),
                   qxrtErrorIllegalCPUOperator, false});
  cases.push_back(
      {"an int8 box output", with([](RcnnCase& c) { c.boxes_type = 1; }), qxrtErrorIllegalCPUOperator, false});
  cases.push_back({"a zero image width", with([](RcnnCase& c) { c.img_w = 0; }), qxrtErrorIllegalCPUOperator, true});
  cases.push_back(
      {"a score row of the wrong length", with([](RcnnCase& c) { c.score_c = 2; }), qxrtErrorIllegalCPUOperator, true});
  cases.push_back(
      {"an int8 box list", with([](RcnnCase& c) { c.list_type = 1; }), qxrtErrorFunctionNotImplemented, true});
  // One column is left per box, so the scores shrink to one value and the deltas to four.
  cases.push_back({"no foreground class", with([](RcnnCase& c) {
                     c.classes = 0;
                     c.scores = {0};
                     c.deltas.assign(4, 0.0f);
                   }),
                   qxrtErrorIllegalCPUOperator, true});
  for (const RefusalCase& r : cases) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Run(r.c), r.status);
    const uint8_t want = r.written ? 0xFF : 0xAB;
    EXPECT_EQ(std::count(Output(0), Output(0) + OutputSize(0), want), OutputSize(0));
    EXPECT_EQ(Output(1)[0], 0xAB) << "output 1 is never touched";
    Restart();
  }
}

// The host allocation hooks, failing one request: the malloc of `fail_size` bytes.
size_t g_fail_size = 0;
void* FailingMalloc(size_t size) { return size == g_fail_size ? nullptr : std::malloc(size); }

TEST_F(RcnnTest, AllocationFailures) {
  RcnnCase c;
  c.top_n = 3;
  c.boxes = {Px(0, 0, 9, 9), Px(20, 20, 29, 29), Px(40, 40, 49, 49)};
  c.scores = {0, 1, 0, 0, 1, 0, 0, 1, 0};
  c.deltas.assign(3 * 12, 0.0f);
  const auto saved = g_qxrt_memory_hook.malloc_hook;
  struct Failure {
    const char* name;
    size_t size;
  };
  // The candidate array holds three records; the area array three floats.
  for (const Failure& f : {Failure{"candidates", 3 * 28}, Failure{"areas", 3 * sizeof(float)}}) {
    SCOPED_TRACE(f.name);
    g_fail_size = f.size;
    g_qxrt_memory_hook.malloc_hook = FailingMalloc;
    std::string errors;
    // An EXPECT rather than an ASSERT, so that a mismatch can't leave the function before the hook
    // is put back.
    EXPECT_EQ(Run(c, &errors), qxrtErrorMemoryAllocationFail);
    g_qxrt_memory_hook.malloc_hook = saved;
    EXPECT_THAT(errors, ::testing::ContainsRegex(OneLineTracePattern("qxrtErrorMemoryAllocationFail")));
    if (f.size == 3 * 28) {
      // As they stand: every slot 0xFF, output 1's header included.
      EXPECT_EQ(std::count(Output(0), Output(0) + 64, 0xFF), 64);
      EXPECT_EQ(std::count(Output(1), Output(1) + 72, 0xFF), 72);
    } else {
      // Zero detections: both headers 0 and every slot empty.
      c.boxes = {{-1, -1, -1, -1}};
      ExpectReference(c);
      c.boxes = {Px(0, 0, 9, 9), Px(20, 20, 29, 29), Px(40, 40, 49, 49)};
    }
    Restart();
  }
}

}  // namespace
}  // namespace qxdk
