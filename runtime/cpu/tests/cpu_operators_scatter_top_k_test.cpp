// The scatter and top-k operators against plain references (the record rules walked one by one;
// a stable sort of every line) on random and edge inputs, with their refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

// Runs scatter segments (type 15) and top-k segments (type 20) and compares what they write with
// simple references. In scatter, records of four int32 values steer rows of the data into a
// 2x3x6x4 output, whose first batch is cleared while the second keeps what it held;
// ScatterReference repeats this on a buffer of 0xAB. For top-k the tests take the input apart into
// lines along the axis, sort each with TopKReference, and read the operator's values from output 0
// and positions from output 1. Loops over cases call Restart() before the next model is started.
extern "C" int32_t qxrtRunCpuSegmentScatter(uint32_t ri_id, const uint8_t* segment);
extern "C" int32_t qxrtRunCpuSegmentTopK(uint32_t ri_id, const uint8_t* segment);

namespace qxdk {
namespace {

using testing_qxm::FixtureModel;
using namespace testing_cpu;

class ScatterTest : public CpuSegmentTest {};

// One batch is 3 * 6 * 4 = 72 bytes and the whole output 144. The scatter tests use one-byte
// elements, so element and byte offsets are the same, and a data row is kC = 4 bytes.
constexpr uint32_t kN = 2, kH = 3, kW = 6, kC = 4;  // the output

// The rules written out: batch 0 cleared; records (n, k, h, w) skipped, remembered for (0, 0, 0)
// or placed, each placed or remembered one consuming the next data row.
std::vector<uint8_t> ScatterReference(std::vector<uint8_t> out, const std::vector<uint8_t>& data,
                                      const std::vector<int32_t>& records) {
  // Only the first batch is cleared. The other keeps its incoming bytes wherever no record lands.
  std::fill(out.begin(), out.begin() + kH * kW * kC, 0);
  // Counts the data rows consumed, not the records seen. A skipped record leaves it alone, so the
  // next placed record takes the row the skipped one would have had.
  size_t cursor = 0;
  int zero = -1;
  // Values left over after the last whole group of four are ignored. The second value of a record,
  // k, is never read.
  for (size_t s = 0; s + 4 <= records.size(); s += 4) {
    const int32_t n = records[s], h = records[s + 2], w = records[s + 3];
    if (n < 0 || h < 0) continue;
    if (n == 0 && h == 0 && w == 0) {
      // A later (0, 0, 0) record replaces the remembered row, yet each one consumes a row. Three
      // such records consume rows 0, 1 and 2, and row 2 is the one that ends up in the output.
      zero = static_cast<int>(cursor++);
      continue;
    }
    // The bounds matter beyond memory safety: w = 6 would otherwise land at w = 0 of the next h.
    // The constants are cast because comparing a signed value with an unsigned one would convert
    // it.
    if (w < 0 || n >= static_cast<int>(kN) || h >= static_cast<int>(kH) || w >= static_cast<int>(kW)) continue;
    // The row is taken and the cursor moved in one step. Record (1, 2, 3) goes to byte ((1 * 3 +
    // 2) * 6 + 3) * 4 = 132.
    std::copy_n(data.begin() + cursor++ * kC, kC, out.begin() + ((n * kH + h) * kW + w) * kC);
  }
  // Position (0, 0, 0) is written here alone, since the loop catches its records before placing
  // them. Without such a record it stays cleared.
  if (zero >= 0) std::copy_n(data.begin() + zero * kC, kC, out.begin());
  return out;
}

struct ScatterCase {
  const char* name;
  std::vector<int32_t> records;
};

TEST_F(ScatterTest, PlacesRowsAsTheRulesSay) {
  std::mt19937 random(144);
  std::vector<int32_t> mixed;
  for (int k = 0; k < 12; ++k) {
    // n runs from -1 to 2, h from -1 to 3 and w from -1 to 6, so each can fall one step outside
    // the output at either end. The constant 7 in the second place must have no effect on the
    // result.
    mixed.insert(mixed.end(), {static_cast<int32_t>(random() % 4) - 1, 7, static_cast<int32_t>(random() % 5) - 1,
                               static_cast<int32_t>(random() % 8) - 1});
  }
  const std::vector<ScatterCase> cases = {
      {"random records", mixed},
      {"all-zero records: the last gives (0, 0, 0)", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"(0, 0, 5) then (1, 2, 3)", {0, 0, 0, 5, 1, 0, 2, 3}},
      {"h -1 consumes no row", {0, 0, -1, 2, 0, 0, 1, 1}},
      {"w equal to aW consumes no row", {0, 0, 1, 6, 1, 0, 1, 1}},
  };
  for (const ScatterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // There are far more rows than the twelve that the longest case can consume. Those twelve hold
    // the bytes 1 to 48, all different and distinct from the cleared 0 and the untouched 0xAB.
    std::vector<uint8_t> data(64 * kC);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k + 1);
    const auto values = static_cast<uint32_t>(c.records.size());
    const FixtureModel m =
        CpuSegmentModel({Feature("data", 1, {1, 1, 64, kC}, 1), Feature("index", 3, {1, 1, 1, values}, 1)},
                        {Feature("out", 1, {kN, kH, kW, kC}, 2)}, 15, {});
    const uint8_t* segment = StartAtCpuSegment(m, {data, Bytes(c.records)});
    ASSERT_EQ(qxrtRunCpuSegmentScatter(kRiId, segment), qxrtSuccess);
    // The reference starts from the bytes the output holds before the run, so the comparison also
    // covers what must not be written.
    const std::vector<uint8_t> before(kN * kH * kW * kC, 0xAB);
    const std::vector<uint8_t> want = ScatterReference(before, data, c.records);
    EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + want.size()), want);
    Restart();
  }
  // The worked cases in numbers: rows 0 and 1 at (0, 0, 5) and (1, 2, 3); the second batch keeps
  // its bytes elsewhere.
  const FixtureModel m = CpuSegmentModel({Feature("data", 1, {1, 1, 4, kC}, 1), Feature("index", 3, {1, 1, 1, 8}, 1)},
                                         {Feature("out", 1, {kN, kH, kW, kC}, 2)}, 15, {});
  std::vector<uint8_t> data(4 * kC);
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k + 1);
  const uint8_t* segment = StartAtCpuSegment(m, {data, Bytes(std::vector<int32_t>{0, 0, 0, 5, 1, 0, 2, 3})});
  ASSERT_EQ(qxrtRunCpuSegmentScatter(kRiId, segment), qxrtSuccess);
  EXPECT_EQ(std::vector<uint8_t>(Output(0) + 5 * kC, Output(0) + 6 * kC), (std::vector<uint8_t>{1, 2, 3, 4}));
  // Byte 132, which must receive the second data row, 5 to 8.
  const uint32_t at = ((1 * kH + 2) * kW + 3) * kC;
  EXPECT_EQ(std::vector<uint8_t>(Output(0) + at, Output(0) + at + kC), (std::vector<uint8_t>{5, 6, 7, 8}));
  // No record named (0, 0, 0), so the start of the first batch is still cleared. Byte 72, checked
  // next, is the first of the second batch and was never touched.
  EXPECT_EQ(Output(0)[0], 0);
  EXPECT_EQ(Output(0)[kH * kW * kC], 0xAB);
}

// An index of three records, one a position, stored in channels padded to 16 values as the second
// generation lays it out: the padding after each record's four values holds no records, and the
// records place rows 0, 1 and 2.
TEST_F(ScatterTest, PaddedIndexChannelsHoldNoRecords) {
  const FixtureModel m =
      CpuSegmentModel({Feature("data", 1, {1, 1, 4, kC}, 1), Feature("index", 3, {1, 1, 3, 4}, 1, {1, 1, 3, 16})},
                      {Feature("out", 1, {kN, kH, kW, kC}, 2)}, 15, {});
  // The padding is zero on purpose: read as records, it would be three (0, 0, 0) records after
  // each real one. They would consume rows 1 to 3, leaving none for the second real record, and
  // would put data at the start of the output.
  std::vector<int32_t> index(3 * 16, 0);
  const int32_t records[3][4] = {{0, 0, 0, 5}, {1, 0, 2, 3}, {0, 0, 1, 1}};
  for (int p = 0; p < 3; ++p) std::copy_n(records[p], 4, index.begin() + 16 * p);
  std::vector<uint8_t> data(4 * kC);
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k + 1);
  const uint8_t* segment = StartAtCpuSegment(m, {data, Bytes(index)});
  ASSERT_EQ(qxrtRunCpuSegmentScatter(kRiId, segment), qxrtSuccess);
  std::vector<uint8_t> want(kN * kH * kW * kC, 0xAB);
  std::fill(want.begin(), want.begin() + kH * kW * kC, 0);
  for (uint32_t r = 0; r < 3; ++r) {
    // The records land at bytes 20, 132 and 28. Everything else in the first batch must be 0,
    // including (0, 0, 0).
    const uint32_t at = ((records[r][0] * kH + records[r][2]) * kW + records[r][3]) * kC;
    std::copy_n(data.begin() + r * kC, kC, want.begin() + at);
  }
  EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + want.size()), want);
}

TEST_F(ScatterTest, DataWithoutTheRowsARecordTakes) {
  // Data of 16 stored bytes (four rows of the output's C), five records that take one row each:
  // the fifth is refused rather than read past the data.
  const FixtureModel m = CpuSegmentModel({Feature("data", 1, {1, 1, 4, kC}, 1), Feature("index", 3, {1, 1, 1, 20}, 1)},
                                         {Feature("out", 1, {kN, kH, kW, kC}, 2)}, 15, {});
  std::vector<int32_t> records;
  // w starts at 1, so each record is placed at once and none is of the remembered (0, 0, 0) kind.
  for (int32_t w = 1; w <= 5; ++w) records.insert(records.end(), {0, 0, 0, w});
  const uint8_t* segment = StartAtCpuSegment(m, {std::vector<uint8_t>(4 * kC, 9), Bytes(records)});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRunCpuSegmentScatter(kRiId, segment), qxrtErrorIllegalCPUOperator);
  ::testing::internal::GetCapturedStderr();
  // The refusal does not undo earlier work: w = 4 holds the fourth row, while w = 5 has only been
  // cleared.
  EXPECT_EQ(Output(0)[4 * kC], 9);
  EXPECT_EQ(Output(0)[5 * kC], 0);
}

class TopKTest : public CpuSegmentTest {
 protected:
  void SetUp() override {
    CpuSegmentTest::SetUp();
    built_ = OperatorBuilt(qxrtRunCpuSegmentTopK);
  }
  bool built_ = true;
};

TEST_F(TopKTest, NotBuiltForTheFirstGenerationDevice) {
  if (built_) GTEST_SKIP() << "built for this target";
  const std::vector<uint8_t> segment(72, 0);
  const ScopedLogLevel level(1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRunCpuSegmentTopK(kRiId, segment.data()), qxrtErrorFunctionNotImplemented);
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find("CPU segment top k runtime code is not compiled on this target.\n"),
      std::string::npos);
}

// Each line sorted stably, best first, cut to K.
struct Line {
  // The two vectors run in parallel: values[k] was found at positions[k] of the line.
  std::vector<int32_t> values;
  std::vector<int32_t> positions;
};

// K must not exceed the line's length, because the pairs are read without a check. The line {3, 1,
// 3, 2} with K 2 and largest gives values {3, 3} at positions {0, 2}.
Line TopKReference(const std::vector<int32_t>& line, uint32_t K, bool largest) {
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (size_t p = 0; p < line.size(); ++p) pairs.emplace_back(line[p], static_cast<int32_t>(p));
  // Only the values are compared, so the stable sort leaves equal ones in order of position. This
  // fixes the tie rule in both directions: the lower position comes first.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [largest](const auto& a, const auto& b) { return largest ? a.first > b.first : a.first < b.first; });
  Line out;
  for (uint32_t k = 0; k < K; ++k) {
    out.values.push_back(pairs[k].first);
    out.positions.push_back(pairs[k].second);
  }
  return out;
}

// Sign-extends a stored value of one or two bytes; any other size is read as four. Copying with
// memcpy avoids unaligned access.
int32_t Read(const uint8_t* p, uint32_t size) {
  if (size == 1) return static_cast<int8_t>(p[0]);
  if (size == 2) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint32_t SizeOf(uint32_t type) { return type == 1 ? 1 : type == 2 ? 2 : 4; }

TEST_F(TopKTest, EveryLineAsAStableSortGivesIt) {
  if (!built_) GTEST_SKIP() << "not built for this target";
  std::mt19937 random(145);
  const uint32_t dims[4] = {2, 3, 4, 5};
  int round = 0;
  for (uint32_t axis = 0; axis < 4; ++axis) {
    for (const uint32_t xt : {1u, 2u, 3u}) {
      // The increment happens here, so the next line sees the raised count. Positions alternate
      // between int16 and int32 from round to round, and the third round of each axis, the one
      // with type 3, asks for the smallest.
      const uint32_t it = (round++ % 2 == 0) ? 2u : 3u;
      const bool largest = round % 3 != 0;
      const uint32_t L = dims[axis];
      // From 1 to the full length of the line, never 0.
      const uint32_t K = 1 + random() % L;
      SCOPED_TRACE("axis " + std::to_string(axis) + ", type " + std::to_string(xt) + ", K " + std::to_string(K) +
                   (largest ? ", largest" : ", smallest"));
      const uint32_t xs = SizeOf(xt), is = SizeOf(it);
      // Few distinct values, so that equal values are common.
      std::vector<int32_t> x(2 * 3 * 4 * 5);
      // The seven values lie around 0 for int8, -300 for int16 and 70000 for int32. The two wider
      // types thus hold values that do not fit the next narrower one, and a kernel reading too few
      // bytes would return wrong values.
      for (int32_t& v : x) v = static_cast<int32_t>(random() % 7) - 3 + (xt == 3 ? 70000 : xt == 2 ? -300 : 0);
      std::vector<uint8_t> stored(x.size() * xs);
      for (size_t k = 0; k < x.size(); ++k) std::memcpy(stored.data() + k * xs, &x[k], xs);
      uint32_t out_dims[4] = {dims[0], dims[1], dims[2], dims[3]};
      out_dims[axis] = K;
      // Both outputs have K along the axis and the input's size elsewhere. The parameter block
      // starts with K, the axis position and 1 for largest or 0 for smallest; its last two words
      // are 0 here.
      const FixtureModel m =
          CpuSegmentModel({Feature("x", xt, {2, 3, 4, 5}, 1)},
                          {Feature("v", xt, {out_dims[0], out_dims[1], out_dims[2], out_dims[3]}, 2),
                           Feature("i", it, {out_dims[0], out_dims[1], out_dims[2], out_dims[3]}, 2)},
                          20, {K, axis, largest ? 1u : 0u, 0, 0});
      const uint8_t* segment = StartAtCpuSegment(m, {stored});
      ASSERT_EQ(qxrtRunCpuSegmentTopK(kRiId, segment), qxrtSuccess);
      uint32_t c[4];
      uint32_t extent[4] = {dims[0], dims[1], dims[2], dims[3]};
      // With extent 1 along the axis, the loops below visit each line once, by its first element.
      // For axis 3 that makes 2 * 3 * 4 = 24 lines.
      extent[axis] = 1;
      auto at = [](const uint32_t* d, const uint32_t* p) { return ((p[0] * d[1] + p[1]) * d[2] + p[2]) * d[3] + p[3]; };
      for (c[0] = 0; c[0] < extent[0]; ++c[0]) {
        for (c[1] = 0; c[1] < extent[1]; ++c[1]) {
          for (c[2] = 0; c[2] < extent[2]; ++c[2]) {
            for (c[3] = 0; c[3] < extent[3]; ++c[3]) {
              uint32_t p[4] = {c[0], c[1], c[2], c[3]};
              std::vector<int32_t> line;
              for (p[axis] = 0; p[axis] < L; ++p[axis]) line.push_back(x[at(dims, p)]);
              const Line want = TopKReference(line, K, largest);
              Line got;
              // The same position is resolved against out_dims here and against dims above: once
              // the axis is cut to K, the strides of the dimensions outside it differ.
              for (p[axis] = 0; p[axis] < K; ++p[axis]) {
                got.values.push_back(Read(Output(0) + at(out_dims, p) * xs, xs));
                got.positions.push_back(Read(Output(1) + at(out_dims, p) * is, is));
              }
              ASSERT_EQ(got.values, want.values);
              ASSERT_EQ(got.positions, want.positions);
            }
          }
        }
      }
      Restart();
    }
  }
}

TEST_F(TopKTest, TheWorkedLinesAndTheRefusals) {
  if (!built_) GTEST_SKIP() << "not built for this target";
  struct Case {
    const char* name;
    uint32_t index_type;
    uint32_t K;
    bool largest;
    std::vector<int16_t> values, positions;
    int32_t status;
  };
  // The input line is {3, 1, 3, 2}, and its two 3s show the tie rule at positions 0 and 2. Sorted
  // whole, largest first, it reads 3, 3, 2, 1 from positions 0, 2, 3, 1.
  const std::vector<Case> cases = {
      {"K 2, largest", 2, 2, true, {3, 3}, {0, 2}, qxrtSuccess},
      {"K 2, smallest", 3, 2, false, {1, 2}, {1, 3}, qxrtSuccess},
      {"K equal to the line", 2, 4, true, {3, 3, 2, 1}, {0, 2, 3, 1}, qxrtSuccess},
      {"int8 positions refused", 1, 2, true, {}, {}, qxrtErrorIllegalCPUOperator},
      {"K above the line", 2, 5, true, {}, {}, qxrtErrorIllegalCPUOperator},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the refused K of 5 the outputs stay at the line's 4 values; only the parameter block
    // asks for more.
    const FixtureModel m = CpuSegmentModel(
        {Feature("x", 2, {1, 1, 1, 4}, 1)},
        {Feature("v", 2, {1, 1, 1, std::min(c.K, 4u)}, 2), Feature("i", c.index_type, {1, 1, 1, std::min(c.K, 4u)}, 2)},
        20, {c.K, 3, c.largest ? 1u : 0u, 0, 0});
    const uint8_t* segment = StartAtCpuSegment(m, {Bytes(std::vector<int16_t>{3, 1, 3, 2})});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtRunCpuSegmentTopK(kRiId, segment), c.status);
    ::testing::internal::GetCapturedStderr();
    if (c.status != qxrtSuccess) {
      // A refusal must come before either output is written.
      EXPECT_EQ(Output(0)[0], 0xAB);
      EXPECT_EQ(Output(1)[0], 0xAB);
    } else {
      std::vector<int16_t> values(c.K), positions(c.K);
      // The values have the int16 type of the input. The positions may be stored in two or four
      // bytes, so they go through Read and are narrowed for the comparison.
      std::memcpy(values.data(), Output(0), 2 * c.K);
      for (uint32_t k = 0; k < c.K; ++k)
        positions[k] = static_cast<int16_t>(Read(Output(1) + k * SizeOf(c.index_type), SizeOf(c.index_type)));
      EXPECT_EQ(values, c.values);
      EXPECT_EQ(positions, c.positions);
    }
    Restart();
  }
}

}  // namespace
}  // namespace qxdk
