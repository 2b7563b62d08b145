// The DPP stable sort against a straight-loop reference on random box lists, with the order of
// equal scores by reference key, the block as the compiler writes it, the suppression rules at
// their edges, and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/cpu/cpu_detection_operators.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

namespace qxdk {
namespace {

// One box of the list: coordinates in quarter pixels, a signed score byte and a class byte.
struct DppBox {
  int16_t l, t, r, b;
  int8_t score;
  uint8_t cls;
};

// One reference box, given by what it encodes: its centre, half sizes (half_w's low byte is the
// branch in the branch form).
struct RefBox {
  int16_t l, t, r, b;
};

RefBox Ref(int32_t cx, int32_t cy, int32_t half_w, int32_t half_h) {
  return {static_cast<int16_t>(cx - half_w), static_cast<int16_t>(cy - half_h), static_cast<int16_t>(cx + half_w),
          static_cast<int16_t>(cy + half_h)};
}

struct SortCase {
  int32_t iou_x256 = 128;
  int32_t score_gap = 0;
  int32_t branch_num = 2;
  std::vector<std::pair<uint8_t, uint8_t>> shifts = {{3, 3}, {4, 4}};  // (row, column)
  int32_t plain_key = 0;
  uint32_t c = 6;
  uint32_t width = 8;
  std::vector<std::vector<DppBox>> batches;
  std::vector<std::vector<RefBox>> refs;
  std::vector<uint32_t> ref_counts;  // announced reference boxes; empty: as many as boxes
  uint32_t ref_type = 2;
  uint32_t block_words = 0;      // 0: up to and with the plain-key word
  std::vector<uint32_t> record;  // the block as given, in place of the one built from the fields
};

std::vector<uint32_t> Params(const SortCase& s) {
  const uint32_t branches = s.branch_num < 0 ? 0 : static_cast<uint32_t>(s.branch_num);
  const uint32_t padded = (2 * branches + 3) / 4 * 4;
  std::vector<uint8_t> block(4 * (12 + padded) + 4, 0);
  std::memcpy(&block[0], &s.iou_x256, 4);
  std::memcpy(&block[4], &s.score_gap, 4);
  std::memcpy(&block[8], &s.branch_num, 4);
  for (size_t j = 0; j < s.shifts.size() && 13 + 2 * j < block.size(); ++j) {
    block[12 + 2 * j] = s.shifts[j].first;
    block[13 + 2 * j] = s.shifts[j].second;
  }
  std::memcpy(&block[4 * (12 + padded)], &s.plain_key, 4);
  std::vector<uint32_t> words(block.size() / 4);
  std::memcpy(words.data(), block.data(), block.size());
  if (s.block_words != 0) words.resize(s.block_words);
  return words;
}

int64_t ReferenceKey(const SortCase& s, const RefBox& r) {
  const int32_t half_w = (r.r - r.l) / 2, half_h = (r.b - r.t) / 2;
  const auto cx = static_cast<uint16_t>(r.l + half_w), cy = static_cast<uint16_t>(r.t + half_h);
  bool coarse = true;
  for (int32_t j = 0; j < s.branch_num; ++j) coarse = coarse && s.shifts[j].first >= 17 && s.shifts[j].second >= 17;
  uint8_t k[8];
  std::memcpy(k, &cx, 2);
  std::memcpy(k + 2, &cy, 2);
  // The plain-key word counts only when the block holds it.
  const uint32_t padded = (2 * static_cast<uint32_t>(std::max(0, s.branch_num)) + 3) / 4 * 4;
  const bool plain_word = s.plain_key != 0 && (s.block_words == 0 || 4 * s.block_words >= 4 * (12 + padded) + 4);
  if (plain_word || coarse) {
    const auto hh = static_cast<uint16_t>(half_h), hw = static_cast<uint16_t>(half_w);
    std::memcpy(k + 4, &hh, 2);
    std::memcpy(k + 6, &hw, 2);
  } else {
    const int branch = static_cast<int8_t>(half_w & 0xFF);
    k[4] = static_cast<uint8_t>(half_h);
    k[5] = static_cast<uint8_t>(cx >> s.shifts[branch].second);
    k[6] = static_cast<uint8_t>(cy >> s.shifts[branch].first);
    k[7] = static_cast<uint8_t>(branch);
  }
  int64_t key;
  std::memcpy(&key, k, 8);
  return key;
}

// The straight loop: the output batch records (header and kept boxes), with element 5 the
// box's position in its list.
std::vector<std::vector<int16_t>> Reference(const SortCase& s) {
  std::vector<std::vector<int16_t>> out;
  for (size_t b = 0; b < s.batches.size(); ++b) {
    const auto& boxes = s.batches[b];
    std::vector<size_t> order(boxes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<int64_t> keys;
    for (size_t i = 0; i < boxes.size(); ++i) keys.push_back(ReferenceKey(s, s.refs[b][i]));
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      if (boxes[x].score != boxes[y].score) return boxes[x].score > boxes[y].score;
      return keys[x] < keys[y];
    });
    std::vector<int16_t> batch(s.c, 0);
    std::vector<bool> gone(boxes.size(), false);
    uint32_t kept = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (gone[i]) continue;
      const DppBox& a = boxes[order[i]];
      ++kept;
      std::vector<int16_t> rec(s.c, 0);
      rec[0] = a.l, rec[1] = a.t, rec[2] = a.r, rec[3] = a.b;
      rec[4] = static_cast<int16_t>(static_cast<uint8_t>(a.score) | a.cls << 8);
      rec[5] = static_cast<int16_t>(order[i]);
      batch.insert(batch.end(), rec.begin(), rec.end());
      const int64_t area_a = int64_t{a.r - a.l + 4} * (a.b - a.t + 4);
      for (size_t j = i + 1; j < order.size(); ++j) {
        const DppBox& o = boxes[order[j]];
        if (gone[j] || o.cls != a.cls || a.score - o.score < s.score_gap) continue;
        const int32_t x1 = std::max(a.l, o.l), y1 = std::max(a.t, o.t);
        const int32_t x2 = std::min(a.r, o.r), y2 = std::min(a.b, o.b);
        if (x1 > x2 || y1 > y2) continue;
        const int64_t inter = int64_t{x2 - x1 + 4} * (y2 - y1 + 4);
        const int64_t area_o = int64_t{o.r - o.l + 4} * (o.b - o.t + 4);
        if (inter * 256 >= s.iou_x256 * (area_a + area_o - inter)) gone[j] = true;
      }
    }
    batch[0] = static_cast<int16_t>(kept * 16);
    out.push_back(batch);
  }
  return out;
}

class DppStableSortTest : public CpuSegmentTest {
 protected:
  int32_t Run(const SortCase& s, std::string* errors = nullptr, std::string* output = nullptr, int log_level = 0) {
    const auto n = static_cast<uint32_t>(s.batches.size());
    const uint32_t elements = s.width * s.c;
    // Room past the last batch for lists that announce more boxes than the width holds.
    std::vector<int16_t> list(n * elements + 64 * s.c, 0), refs(n * elements + 64 * s.c, 0);
    for (uint32_t b = 0; b < n; ++b) {
      list[b * elements] = static_cast<int16_t>(16 * s.batches[b].size());
      // Elements of the header past the count travel with it.
      list[b * elements + 1] = static_cast<int16_t>(0x1200 + b);
      refs[b * elements] = static_cast<int16_t>(16 * (s.ref_counts.empty() ? s.refs[b].size() : s.ref_counts[b]));
      for (size_t i = 0; i < s.batches[b].size(); ++i) {
        const DppBox& x = s.batches[b][i];
        int16_t* rec = &list[b * elements + (i + 1) * s.c];
        rec[0] = x.l, rec[1] = x.t, rec[2] = x.r, rec[3] = x.b;
        rec[4] = static_cast<int16_t>(static_cast<uint8_t>(x.score) | x.cls << 8);
        rec[5] = 0x7777;
      }
      for (size_t i = 0; i < s.refs[b].size(); ++i) {
        const RefBox& r = s.refs[b][i];
        int16_t* rec = &refs[b * elements + (i + 1) * s.c];
        rec[0] = r.l, rec[1] = r.t, rec[2] = r.r, rec[3] = r.b;
      }
    }
    const auto m = CpuSegmentModel(
        {Tensor("list", 2, {n, 1, s.width, s.c}, 1), Tensor("refs", s.ref_type, {n, 1, s.width, s.c}, 1),
         Tensor("out", 2, {n, 1, s.width, s.c}, 2)},
        {0, 1}, {2}, 7, s.record.empty() ? Params(s) : s.record);
    std::vector<uint8_t> a(list.size() * 2), r(refs.size() * 2);
    std::memcpy(a.data(), list.data(), a.size());
    std::memcpy(r.data(), refs.data(), r.size());
    const uint8_t* segment = StartAtCpuSegment(m, {a, r});
    std::optional<ScopedLogLevel> level;
    if (log_level != 0) level.emplace(log_level);
    return Quietly([&] { return qxrtRunCpuSegmentDppStableSort(kRiId, segment); }, errors, output);
  }

  void ExpectReference(const SortCase& s) {
    const auto want = Reference(s);
    const uint32_t elements = s.width * s.c;
    for (size_t b = 0; b < want.size(); ++b) {
      SCOPED_TRACE("batch " + std::to_string(b));
      std::vector<int16_t> got(want[b].size());
      std::memcpy(got.data(), Output(0) + 2 * b * elements, 2 * got.size());
      std::vector<int16_t> expected = want[b];
      expected[1] = static_cast<int16_t>(0x1200 + b);
      EXPECT_EQ(got, expected);
      // Nothing past the kept boxes is written.
      if (got.size() < elements) {
        EXPECT_EQ(Output(0)[2 * b * elements + 2 * got.size()], 0xAB);
      }
    }
  }
};

SortCase RandomCase(std::mt19937& rng) {
  SortCase s;
  s.c = rng() % 2 == 0 ? 6 : 8;
  s.width = 2 + rng() % 40;
  s.iou_x256 = static_cast<int32_t>(rng() % 256);
  s.score_gap = static_cast<int32_t>(rng() % 5) - 1;
  s.branch_num = 1 + static_cast<int32_t>(rng() % 4);
  s.shifts.clear();
  const bool coarse = rng() % 4 == 0;
  for (int32_t j = 0; j < s.branch_num; ++j) {
    s.shifts.emplace_back(static_cast<uint8_t>(coarse ? 17 + rng() % 15 : rng() % 32),
                          static_cast<uint8_t>(coarse ? 17 + rng() % 15 : rng() % 32));
  }
  s.plain_key = rng() % 4 == 0 ? 1 : 0;
  const uint32_t n = 1 + rng() % 3;
  for (uint32_t b = 0; b < n; ++b) {
    const uint32_t count = rng() % s.width;
    std::vector<DppBox> boxes;
    std::vector<RefBox> refs;
    for (uint32_t i = 0; i < count; ++i) {
      const auto l = static_cast<int16_t>(rng() % 400), t = static_cast<int16_t>(rng() % 400);
      // Scores from a few values, so that many boxes tie; classes 0 to 2.
      boxes.push_back({l, t, static_cast<int16_t>(l + rng() % 120), static_cast<int16_t>(t + rng() % 120),
                       static_cast<int8_t>(static_cast<int32_t>(rng() % 5) * 20 - 40),
                       static_cast<uint8_t>(rng() % 3)});
      // Distinct centres keep the keys distinct; half_w's low byte names a valid branch.
      const int32_t branch = static_cast<int32_t>(rng() % static_cast<uint32_t>(s.branch_num));
      refs.push_back(Ref(static_cast<int32_t>(8 * i + 3 + b), static_cast<int32_t>(rng() % 3000),
                         branch + 256 * static_cast<int32_t>(rng() % 3), static_cast<int32_t>(rng() % 200)));
    }
    s.batches.push_back(boxes);
    s.refs.push_back(refs);
  }
  return s;
}

TEST_F(DppStableSortTest, MatchesTheReferenceOnRandomLists) {
  std::mt19937 rng(132);
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    const SortCase s = RandomCase(rng);
    std::string errors;
    ASSERT_EQ(Run(s, &errors), qxrtSuccess) << errors;
    ExpectReference(s);
    Restart();
  }
}

// Two boxes of one class far apart, so that suppression leaves both.
SortCase TwoApart(int8_t s0, int8_t s1) {
  SortCase s;
  s.batches = {{{0, 0, 40, 40, s0, 1}, {200, 200, 240, 240, s1, 1}}};
  // Box 0 on branch 0 with the larger centre x and half width, box 1 on branch 1.
  s.refs = {{Ref(100, 0, 256, 0), Ref(50, 0, 1, 0)}};
  return s;
}

TEST_F(DppStableSortTest, EqualScoresFollowTheReferenceKeys) {
  struct Case {
    const char* name;
    SortCase s;
    std::vector<int16_t> positions;  // element 5 of the kept boxes in output order
  };
  std::vector<Case> cases;
  // Branch form: the branch decides, so box 0 comes first; the plain form compares half widths
  // first, where box 1's is smaller.
  cases.push_back({"branch form", TwoApart(10, 10), {0, 1}});
  {
    // Every shift 17 or more: the plain key.
    SortCase s = TwoApart(10, 10);
    s.shifts = {{17, 20}, {31, 17}};
    cases.push_back({"coarse shifts select the plain key", s, {1, 0}});
  }
  {
    SortCase s = TwoApart(10, 10);
    s.plain_key = 1;
    cases.push_back({"the plain-key word", s, {1, 0}});
  }
  {
    // Three branches: the plain-key word sits at byte 80.
    SortCase s = TwoApart(10, 10);
    s.branch_num = 3;
    s.shifts = {{3, 3}, {4, 4}, {5, 5}};
    s.plain_key = 1;
    cases.push_back({"the plain-key word after three branches", s, {1, 0}});
    s.block_words = 20;
    cases.push_back({"a block that ends before the plain-key word", s, {0, 1}});
  }
  cases.push_back({"a higher score first whatever the keys", TwoApart(-5, 7), {1, 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string errors;
    ASSERT_EQ(Run(c.s, &errors), qxrtSuccess) << errors;
    ExpectReference(c.s);
    std::vector<int16_t> positions;
    for (size_t i = 0; i < c.positions.size(); ++i) {
      int16_t v;
      std::memcpy(&v, Output(0) + 2 * ((i + 1) * c.s.c + 5), 2);
      positions.push_back(v);
    }
    EXPECT_EQ(positions, c.positions);
    Restart();
  }
}

// The block as the compiler writes it for a stable-sort segment: the IoU threshold, the score
// gap, the branch count n, from byte 12 the (row, column) shift pairs, W = 2n rounded up to 4 words
// from word 3 on, and the special-sort flag in word W + 3, where the operator does not look for
// its plain-key word.
std::vector<uint32_t> CompilerRecord(int32_t iou, int32_t gap, const std::vector<std::pair<uint8_t, uint8_t>>& shifts,
                                     uint32_t flag) {
  const auto n = static_cast<uint32_t>(shifts.size());
  const uint32_t w = (2 * n + 3) / 4 * 4;
  std::vector<uint32_t> words = {static_cast<uint32_t>(iou), static_cast<uint32_t>(gap), n};
  words.resize(3 + w + 1, 0);
  for (uint32_t i = 0; i < n; ++i) {
    words[3 + (2 * i) / 4] |= uint32_t{shifts[i].first} << (8 * ((2 * i) % 4));
    words[3 + (2 * i + 1) / 4] |= uint32_t{shifts[i].second} << (8 * ((2 * i + 1) % 4));
  }
  words[3 + w] = flag;
  return words;
}

// Segments in the form the first generation gives them: the compiler's block, and lists of
// 8-element records (the aligned records of the detection unit's output). A map that fits its
// block gives shifts of 31 and the plain key; a map in blocks gives the branch form.
TEST_F(DppStableSortTest, ReadsTheCompilersBlock) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> shifts;
    uint32_t flag;
    std::vector<int16_t> positions;  // element 5 of the kept boxes in output order
  };
  // Box 0 on branch 0 with the larger half width, box 1 on branch 1 (or, with one branch, on
  // branch 0 with the smaller half width): the branch form puts box 0 first, the plain key box 1.
  const Case cases[] = {
      {"one branch that fits its block", {{31, 31}}, 0, {1, 0}},
      {"one branch that fits its block, special sort", {{31, 31}}, 1, {1, 0}},
      {"one branch in blocks", {{7, 31}}, 0, {0, 1}},
      {"one branch in blocks, special sort", {{31, 8}}, 1, {0, 1}},
      {"two branches that fit their blocks", {{31, 31}, {31, 31}}, 1, {1, 0}},
      {"two branches, one in blocks", {{7, 31}, {31, 31}}, 1, {0, 1}},
      {"three branches: a block of 12 words", {{31, 31}, {8, 8}, {31, 31}}, 1, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortCase s = TwoApart(10, 10);
    s.c = 8;
    s.width = 8;
    s.branch_num = static_cast<int32_t>(c.shifts.size());
    s.shifts = c.shifts;
    if (c.shifts.size() == 1) s.refs = {{Ref(50, 0, 256, 0), Ref(100, 0, 0, 0)}};
    s.record = CompilerRecord(s.iou_x256, s.score_gap, c.shifts, c.flag);
    ASSERT_EQ(s.record.size(), c.shifts.size() == 3 ? 12u : 8u);
    std::string errors;
    ASSERT_EQ(Run(s, &errors), qxrtSuccess) << errors;
    ExpectReference(s);
    std::vector<int16_t> positions;
    for (size_t i = 0; i < c.positions.size(); ++i) {
      int16_t v;
      std::memcpy(&v, Output(0) + 2 * ((i + 1) * s.c + 5), 2);
      positions.push_back(v);
    }
    EXPECT_EQ(positions, c.positions);
    Restart();
  }
}

TEST_F(DppStableSortTest, SuppressionEdges) {
  struct Case {
    const char* name;
    SortCase s;
    uint32_t kept;
  };
  std::vector<Case> cases;
  auto three = [](std::vector<DppBox> boxes) {
    SortCase s;
    s.batches = {boxes};
    s.refs = {{}};
    for (size_t i = 0; i < boxes.size(); ++i) s.refs[0].push_back(Ref(static_cast<int32_t>(10 * i), 0, 0, 0));
    return s;
  };
  {
    // Areas 44 x 44 = 1936 and 44 x 24 = 1056, overlap 1056: IoU x 256 is exactly 1056 x 256 /
    // 1936, so a threshold of 1056 x 256 / 1936 scaled to 1056 x 256 = T x 1936 has no integer
    // solution; use equal boxes instead: inter = union, so T = 256 suppresses.
    SortCase s = three({{0, 0, 40, 40, 9, 0}, {0, 0, 40, 40, 5, 0}});
    s.iou_x256 = 256;
    cases.push_back({"an overlap exactly at the threshold suppresses", s, 1});
    s.iou_x256 = 257;
    cases.push_back({"just below the threshold keeps", s, 2});
  }
  {
    SortCase s = three({{0, 0, 40, 40, 9, 0}, {0, 0, 40, 40, 7, 0}});
    s.score_gap = 3;
    cases.push_back({"a score less than the gap below is not suppressed", s, 2});
    s.score_gap = 2;
    cases.push_back({"a score the gap below is", s, 1});
  }
  {
    // A suppresses B, B would have suppressed C; C stays.
    SortCase s = three({{0, 0, 40, 40, 9, 0}, {30, 0, 70, 40, 8, 0}, {60, 0, 100, 40, 7, 0}});
    s.iou_x256 = 40;
    cases.push_back({"a suppressed box suppresses nothing", s, 2});
  }
  {
    SortCase s = three({{0, 0, 40, 40, 9, 0}, {0, 0, 40, 40, 5, 1}});
    s.iou_x256 = 1;
    cases.push_back({"other classes are never suppressed", s, 2});
  }
  {
    SortCase s = three({});
    s.batches.push_back({{0, 0, 4, 4, 1, 0}});
    s.refs.push_back({Ref(0, 0, 0, 0)});
    cases.push_back({"an empty batch gets only its header", s, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string errors, output;
    ASSERT_EQ(Run(c.s, &errors, &output, 4), qxrtSuccess) << errors;
    ExpectReference(c.s);
    EXPECT_EQ(Output(0)[0], 16 * c.kept);
    EXPECT_THAT(output, ::testing::ContainsRegex("in qxrtRunCpuSegmentDppStableSort from [^)]+\\) dpp stable sort "
                                                 "batch 0 \\(valid boxes: " +
                                                 std::to_string(c.kept) + "\\)\n"));
    Restart();
  }
}

TEST_F(DppStableSortTest, Refusals) {
  struct Case {
    const char* name;
    SortCase s;
    int32_t status;
    const char* errors;  // a pattern of the error stream
  };
  std::vector<Case> cases;
  const SortCase ok = TwoApart(3, 4);
  auto with = [&ok](auto change) {
    SortCase s = ok;
    change(s);
    return s;
  };
  cases.push_back({"an int8 reference list", with([](SortCase& s) { s.ref_type = 1; }), qxrtErrorIllegalCPUOperator,
                   "qxrtErrorIllegalCPUOperator 3"});
  cases.push_back({"a block of two words", with([](SortCase& s) { s.block_words = 2; }), qxrtErrorIllegalCPUOperator,
                   "qxrtErrorIllegalCPUOperator 3"});
  cases.push_back({"no branches", with([](SortCase& s) { s.branch_num = 0; }), qxrtErrorIllegalCPUOperator,
                   "qxrtErrorIllegalCPUOperator 3"});
  cases.push_back({"257 branches", with([](SortCase& s) { s.branch_num = 257; }), qxrtErrorIllegalCPUOperator,
                   "qxrtErrorIllegalCPUOperator 3"});
  cases.push_back({"a shift of 32", with([](SortCase& s) { s.shifts[1].second = 32; }), qxrtErrorIllegalCPUOperator,
                   "qxrtErrorIllegalCPUOperator 3"});
  cases.push_back({"five elements per box", with([](SortCase& s) { s.c = 5; }), qxrtErrorIllegalCPUOperator,
                   "qxrtErrorIllegalCPUOperator 3"});
  cases.push_back({"fewer reference boxes than boxes", with([](SortCase& s) { s.ref_counts = {1}; }),
                   qxrtErrorIllegalCPUOperator, "qxrtErrorIllegalCPUOperator 3"});
  cases.push_back({"more boxes than the width holds", with([](SortCase& s) { s.width = 2; }),
                   qxrtErrorIllegalCPUOperator, "qxrtErrorIllegalCPUOperator 3"});
  cases.push_back(
      {"a branch id the block does not know", with([](SortCase& s) { s.refs[0][1] = Ref(50, 0, 2 + 256, 0); }),
       qxrtErrorIllegalCPUOperator,
       "in qxrtCalculateDppStableSort from [^)]+\\) Invalid ref dpp data for dpp stable sort. branch_id in ref data "
       "is 2, max is 1\nqxrtErrorIllegalCPUOperator\nfile="});
  cases.push_back({"an inverted box", with([](SortCase& s) { s.batches[0][0].r = -1; }), qxrtErrorIllegalCPUOperator,
                   "^qxrtErrorIllegalCPUOperator\nfile="});
  cases.push_back({"scores that wrap as signed bytes", with([](SortCase& s) {
                     s.batches[0][0].score = 100;
                     s.batches[0][1].score = -100;
                     s.batches[0].push_back({300, 300, 340, 340, 0, 1});
                     s.refs[0].push_back(Ref(70, 0, 0, 0));
                   }),
                   qxrtErrorIllegalCPUOperator, "^qxrtErrorIllegalCPUOperator\nfile="});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string errors;
    EXPECT_EQ(Run(c.s, &errors), c.status);
    EXPECT_THAT(errors, ::testing::ContainsRegex(c.errors));
    Restart();
  }
}

}  // namespace
}  // namespace qxdk
