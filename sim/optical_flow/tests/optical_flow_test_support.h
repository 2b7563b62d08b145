// What the optical-flow tests share: a synthetic image pyramid pair, a function-call chain laid
// out in memory the test owns, and the run of a scenario in a child process (the unit's stage
// registers are process-wide).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/image_units/qxsim.h"
#include "sim/optical_flow/optical_flow_unit.h"
#include "testsupport/child_process.h"

namespace qxsim_of::testing {

/// Runs `body` in a child; the child fails when any expectation in it failed.
inline void InChild(const std::function<void()>& body, std::string* output = nullptr) {
  const qxdk::ChildResult result = qxdk::RunInChild([&] {
    // Failures of the parent test before the fork are not the child's.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const int before = info->result()->total_part_count();
    body();
    std::fflush(stdout);
    std::exit(info->result()->total_part_count() > before ? 1 : 0);
  });
  EXPECT_EQ(result.exit_code, 0) << result.output;
  if (output != nullptr) *output = result.output;
}

/// A five-level pyramid of a smooth pattern, optionally shifted by (sx, sy) pixels at level 0.
struct Pyramid {
  std::vector<std::vector<uint8_t>> levels;
  uint32_t width[5], height[5];
};

inline double Pattern(double x, double y) {
  return 128 + 45 * std::sin(x / 8.0) * std::cos(y / 10.0) + 30 * std::sin((x + 2 * y) / 15.0) +
         25 * std::cos((2 * x - y) / 11.0);
}

inline Pyramid MakePyramid(uint32_t w, uint32_t h, double sx, double sy, bool constant = false) {
  Pyramid p;
  for (int l = 0; l < 5; ++l) {
    p.width[l] = w >> l;
    p.height[l] = h >> l;
    // Room past the last row for the readers' whole 16-byte chunks.
    std::vector<uint8_t> plane(static_cast<size_t>(p.width[l]) * (p.height[l] + 4) + 64, 0);
    const double scale = std::ldexp(1.0, l);
    for (uint32_t y = 0; y < p.height[l]; ++y) {
      for (uint32_t x = 0; x < p.width[l]; ++x) {
        const double v = constant ? 90.0 : Pattern(x * scale - sx, y * scale - sy);
        plane[y * p.width[l] + x] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
    p.levels.push_back(std::move(plane));
  }
  return p;
}

inline OpticalFlowInitConfig InitConfig(const Pyramid& p, uint64_t program = 0, uint32_t count = 0) {
  OpticalFlowInitConfig c{};
  for (int l = 0; l < 5; ++l) {
    c.layer_width[l] = p.width[l];
    c.layer_height[l] = p.height[l];
    c.layer_stride[l] = p.width[l];
    c.marker_word[l] = 0x5a5a0000u + l;
  }
  c.inst_base_addr = program;
  c.inst_count = count;
  return c;
}

/// A usual function call: points tracked from level start to level end with window 11.
inline OpticalFlowFunccallConfig CallConfig(int32_t points) {
  OpticalFlowFunccallConfig c{};
  c.tile_width = 64;
  c.tile_height = 64;
  c.roi_x0 = 0;
  c.roi_y0 = 0;
  c.roi_width = 256;
  c.roi_height = 192;
  c.aux_window = 3;
  c.window = 11;
  c.start_level = 2;
  c.end_level = 0;
  c.point_count = points;
  c.search_range = 8;
  c.iterations = 6;
  c.point_output = 1;
  return c;
}

/// A chain in memory: each record's 64 bytes, its point block (and estimate block) with their
/// trailers, and the chain's trailer.
struct Chain {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> record_offsets;
};

inline void PutPoint(uint8_t* words, uint32_t t, int32_t x, int32_t y, uint32_t status) {
  Word128 word;
  std::memcpy(word.w.data(), words + 16 * (t / 3), 16);
  const uint32_t slot = t % 3;
  WriteField(word, 42 * slot, 20, static_cast<uint32_t>(x));
  WriteField(word, 42 * slot + 20, 20, static_cast<uint32_t>(y));
  WriteField(word, 42 * slot + 40, 2, status);
  std::memcpy(words + 16 * (t / 3), word.w.data(), 16);
}

inline void AppendRecord(Chain& chain, const OpticalFlowFunccallConfig& call,
                         const std::vector<std::pair<int32_t, int32_t>>& points, const OpticalFlowInitConfig& init,
                         const std::vector<std::pair<int32_t, int32_t>>* estimates = nullptr) {
  chain.record_offsets.push_back(chain.bytes.size());
  uint8_t words[64];
  qxsimOpticalFlowGenFunccallVorlek(words, &call);
  chain.bytes.insert(chain.bytes.end(), words, words + 64);
  if (call.grid_points) return;
  const uint32_t q = PointWords(static_cast<uint32_t>(call.point_count));
  auto block = [&](const std::vector<std::pair<int32_t, int32_t>>& list, uint32_t marker) {
    std::vector<uint8_t> b(16 * (q + 1), 0);
    for (uint32_t t = 0; t < list.size(); ++t) PutPoint(b.data(), t, list[t].first, list[t].second, 1);
    std::memcpy(b.data() + 16 * q, &marker, 4);
    chain.bytes.insert(chain.bytes.end(), b.begin(), b.end());
  };
  block(points, static_cast<uint32_t>(init.marker_word[0]));
  if (call.has_estimates) block(estimates != nullptr ? *estimates : points, static_cast<uint32_t>(init.marker_word[1]));
}

inline void CloseChain(Chain& chain, const OpticalFlowInitConfig& init) {
  std::vector<uint8_t> trailer(16, 0);
  const uint32_t marker = static_cast<uint32_t>(init.marker_word[2]);
  std::memcpy(trailer.data(), &marker, 4);
  chain.bytes.insert(chain.bytes.end(), trailer.begin(), trailer.end());
  chain.bytes.resize(chain.bytes.size() + 64, 0);
}

}  // namespace qxsim_of::testing
