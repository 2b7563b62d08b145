// The two-tap scaling filters: the rows of every factor kind, the output counts, and the closed
// form against both streaming passes over random rows and factors.
#include "sim/image_units/pyramid_filters.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qxsim_ipu {
namespace {

const std::vector<uint8_t> kRow = {0, 64, 128, 192, 255, 100};

std::vector<int> Streamed(const std::vector<uint8_t>& row, int32_t factor, bool up) {
  std::vector<uint8_t> out;
  if (up) {
    HorizontalUpPass(row.data(), row.size(), factor, out);
  } else {
    HorizontalDownPass(row.data(), row.size(), factor, out);
  }
  return std::vector<int>(out.begin(), out.end());
}

std::vector<int> Closed(const std::vector<uint8_t>& row, int32_t factor, bool up) {
  const std::vector<uint8_t> out = PyramidClosedForm(row.data(), row.size(), factor, up);
  return std::vector<int>(out.begin(), out.end());
}

// Feeds the rows of a plane (one sample per row) through a layer filter and collects the single
// column the vertical direction makes: the same rule as the horizontal one.
std::vector<int> VerticalColumn(const std::vector<uint8_t>& column, int32_t factor, bool up) {
  PyramidLayerFilter filter(factor, up, 0, 2);
  std::vector<uint8_t> rows;
  for (uint8_t v : column) rows.insert(rows.end(), {v, v});
  std::vector<int> out;
  for (size_t r = 0; r < column.size(); ++r) {
    const uint8_t* cur = rows.data() + 2 * r;
    const uint8_t* prev = r == 0 ? cur : cur - 2;
    filter.Feed(prev, cur, [&](const uint8_t* row, size_t n) {
      ASSERT_GE(n, 1u);
      out.push_back(row[0]);
    });
  }
  return out;
}

TEST(PyramidFiltersTest, RowsOfEveryFactorKind) {
  struct Case {
    const char* name;
    std::vector<uint8_t> row;
    int32_t factor;
    bool up;
    std::vector<int> want;
  };
  const std::vector<uint8_t> five(kRow.begin(), kRow.begin() + 5);
  const Case kCases[] = {
      {"down 16 (step 80)", kRow, 16, false, {0, 80, 160, 239}},
      {"down 64, pair means", kRow, 64, false, {32, 160, 178}},
      {"down 64, five samples", five, 64, false, {32, 160}},
      {"down 127 (step 191)", kRow, 127, false, {0, 191}},
      {"up 32", kRow, 32, true, {0, 32, 64, 96, 128, 160, 192, 224, 255, 178}},
      {"up 48", kRow, 48, true, {0, 48, 96, 144, 192, 239, 178}},
      {"up 64, sliding means", kRow, 64, true, {32, 96, 160, 224, 178}},
      {"up 100, a shrinking up layer", kRow, 100, true, {0, 100, 200, 148}},
      {"one sample, down", {7}, 16, false, {}},
      {"one sample, up", {7}, 16, true, {}},
      {"two samples 3 and 4, down 64", {3, 4}, 64, false, {4}},
      {"two samples 3 and 4, up 64", {3, 4}, 64, true, {4}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Streamed(c.row, c.factor, c.up), c.want) << c.name << " (streaming)";
    EXPECT_EQ(Closed(c.row, c.factor, c.up), c.want) << c.name << " (closed form)";
    if (c.row.size() > 1) {
      EXPECT_EQ(VerticalColumn(c.row, c.factor, c.up), c.want) << c.name << " (vertical)";
    }
  }
}

TEST(PyramidFiltersTest, OutputCountsAndTheSetUpSizeRule) {
  // 66 samples with factor 1 (step 65): the filters make 64, the set-up's rule gives 65.
  std::vector<uint8_t> row(66, 9);
  EXPECT_EQ(Streamed(row, 1, false).size(), 64u);
  EXPECT_EQ(PyramidOutputCount(66, 1, false), 64u);
  EXPECT_EQ((66 - 1) * 64 / 65 + 1, 65);
  EXPECT_EQ(PyramidOutputCount(99, 64, false), 49u);
  EXPECT_EQ(PyramidOutputCount(100, 64, true), 99u);
  EXPECT_EQ(PyramidOutputCount(1, 64, true), 0u);
}

TEST(PyramidFiltersTest, ClosedFormEqualsBothStreamingFilters) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 3000; ++trial) {
    const bool up = trial % 2 == 1;
    const size_t n = 1 + random() % 90;
    // Up-sampling steps from 16 (four times larger) to 130; down-sampling factors 1 to 300.
    const int32_t factor = up ? 16 + static_cast<int32_t>(random() % 115) : 1 + static_cast<int32_t>(random() % 300);
    std::vector<uint8_t> row(n);
    for (auto& v : row) v = static_cast<uint8_t>(random());
    const std::vector<int> closed = Closed(row, factor, up);
    ASSERT_EQ(Streamed(row, factor, up), closed) << "n " << n << " factor " << factor << " up " << up;
    ASSERT_EQ(VerticalColumn(row, factor, up), closed) << "n " << n << " factor " << factor << " up " << up;
    ASSERT_EQ(closed.size(), PyramidOutputCount(n, factor, up));
  }
}

TEST(PyramidFiltersTest, LayerFilterOverRandomRegions) {
  // A region of a random plane: the layer filter's rows equal the closed form applied vertically
  // (rounded) and then horizontally.
  std::mt19937 random(5);
  for (int trial = 0; trial < 200; ++trial) {
    const bool up = trial % 2 == 0;
    const uint32_t w = 8 + random() % 40;
    const uint32_t h = 4 + random() % 30;
    const int32_t factor = up ? 20 + static_cast<int32_t>(random() % 100) : 1 + static_cast<int32_t>(random() % 130);
    const uint32_t left = random() % (w / 2);
    const uint32_t src_w = 1 + random() % (w - left);
    std::vector<uint8_t> plane(static_cast<size_t>(w) * h);
    for (auto& v : plane) v = static_cast<uint8_t>(random());
    PyramidLayerFilter filter(factor, up, left, src_w);
    std::vector<std::vector<int>> rows;
    for (uint32_t r = 0; r < h; ++r) {
      const uint8_t* cur = plane.data() + static_cast<size_t>(r) * w;
      filter.Feed(r == 0 ? cur : cur - w, cur, [&](const uint8_t* row, size_t n) { rows.emplace_back(row, row + n); });
    }
    // Reference: vertical closed form per column, then horizontal closed form per row.
    std::vector<std::vector<uint8_t>> columns(src_w);
    for (uint32_t x = 0; x < src_w; ++x) {
      std::vector<uint8_t> column(h);
      for (uint32_t r = 0; r < h; ++r) column[r] = plane[static_cast<size_t>(r) * w + left + x];
      columns[x] = PyramidClosedForm(column.data(), h, factor, up);
    }
    const size_t out_rows = PyramidOutputCount(h, factor, up);
    ASSERT_EQ(rows.size(), out_rows);
    for (size_t j = 0; j < out_rows; ++j) {
      std::vector<uint8_t> t(src_w);
      for (uint32_t x = 0; x < src_w; ++x) t[x] = columns[x][j];
      ASSERT_EQ(rows[j], Closed(t, factor, up)) << "trial " << trial << " row " << j;
    }
  }
}

}  // namespace
}  // namespace qxsim_ipu
