// RoiAlign on the CPU over a one-level fixture model: sampling at the box and map edges by padding
// mode, the skipped boxes, the pooling stages and their limits, and the partial computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/resize/roi_align.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

namespace qxdk {
namespace {

namespace p = roi_align_param;

constexpr uint32_t kSlots = 4;
constexpr uint32_t kC = 4;
constexpr uint32_t kMap = 8;  // aligned H and W of the level (and valid unless a case says)

struct Params {
  uint8_t bytes[p::kSize] = {};
  void Set(uint32_t offset, int32_t v) { std::memcpy(bytes + offset, &v, 4); }
  Params(int32_t num_pooling, int32_t max_num_pooling, int32_t padding_mode, int32_t pool_method) {
    Set(p::kLevelCount, 1);
    Set(p::kFeatureStrideH, 8);  // 5 fraction bits: 32 units a cell
    Set(p::kFeatureStrideW, 8);
    Set(p::kNumPooling, num_pooling);
    Set(p::kMaxNumPooling, max_num_pooling);
    Set(p::kPaddingMode, padding_mode);
    Set(p::kPoolMethod, pool_method);
  }
};

int8_t Ramp(uint32_t y, uint32_t x, uint32_t c) { return static_cast<int8_t>(((y * 8 + x) * 7 + c * 3) % 41 - 20); }

class RoiAlignCpuTest : public CpuSegmentTest {
 protected:
  // A level of kMap x kMap x kC (valid H and W `valid`, the rest storage beyond the valid area),
  // the ROI tensor and an output of kSlots slots of PH x PW x kC.
  const uint8_t* Start(bool ramp, uint32_t ph = 2, uint32_t pw = 2, uint32_t valid = kMap) {
    testing_qxm::FixtureFeature out = Tensor("out", 1, {kSlots, ph, pw, kC}, 2);
    if (ph == 0) {
      out.aligned[0] = kSlots;
      out.aligned[1] = 2;
      out.aligned[2] = pw;
      out.aligned[3] = kC;
    }
    const auto m = CpuSegmentModel({testing_cpu::Feature("p2", 1, {1, valid, valid, kC}, 1, {1, kMap, kMap, kC}),
                                    Tensor("rois", 2, {1, 1, 8, 8}, 1), out},
                                   {0, 1}, {2}, 4, {});
    std::vector<uint8_t> level(kMap * kMap * kC);
    for (uint32_t y = 0; y < kMap; ++y) {
      for (uint32_t x = 0; x < kMap; ++x) {
        for (uint32_t c = 0; c < kC; ++c) {
          level[(y * kMap + x) * kC + c] = static_cast<uint8_t>(ramp ? Ramp(y, x, c) : 10);
        }
      }
    }
    return StartAtCpuSegment(m, {level, std::vector<uint8_t>(256, 0)});
  }
  int8_t Value(uint32_t slot, uint32_t r, uint32_t q, uint32_t c, uint32_t ph = 2, uint32_t pw = 2) const {
    return static_cast<int8_t>(Output(0)[((slot * ph + r) * pw + q) * kC + c]);
  }
};

qxrt_decorated_roi_t Box(int32_t l, int32_t t, int32_t r, int32_t b, int32_t status = 0) {
  return {l, t, r, b, 0, 0, status};
}

struct EdgeCase {
  const char* name;
  qxrt_decorated_roi_t box;
  int32_t padding_mode;
  int want[4];            // pooled cells, row-major; every channel alike on the constant map
  uint32_t valid = kMap;  // valid H and W of the level
};

TEST_F(RoiAlignCpuTest, SamplesTheEdgesByPaddingMode) {
  const std::vector<EdgeCase> cases = {
      // Steps of 16 units from 0: all samples in the first cell of a constant map.
      {"inside", Box(0, 0, 0, 0), 1, {10, 10, 10, 10}},
      {"height -3 is still computed", Box(0, 0, 32, -3), 1, {10, 10, 10, 10}},
      {"height -4 is skipped: zero slot", Box(0, 0, 32, -4), 1, {0, 0, 0, 0}},
      {"width -4 is skipped: zero slot", Box(0, 0, -4, 0), 1, {0, 0, 0, 0}},
      // x = 260 and 276 lie beyond W << 5 = 256: zero padding reads no neighbour outside the map,
      // border padding extrapolates from the last column (fx 36 and 52 against a zero column 8).
      {"beyond the right edge, zero padding", Box(260, 0, 260, 0), 1, {0, 0, 0, 0}},
      {"beyond the right edge, border padding", Box(260, 0, 260, 0), 3, {-2, -7, -2, -7}},
      // y = 240 lies between the last row and H << 5: half of row 7, half of the row after it
      // (no storage there, so 0); y = 256 is in range and takes the row after it alone.
      {"between the last row and the edge, border padding", Box(0, 240, 0, 240), 3, {5, 5, 0, 0}},
      // A level of 7 x 7 valid in 8 x 8 of storage: x = 224 = Ws << 5 is in range and takes the
      // clamped path, all weight on storage column 7; x = 240 is beyond and reads no neighbour.
      {"exactly at the valid edge, zero padding", Box(224, 0, 224, 0), 1, {10, 0, 10, 0}, 7},
      // y = 208 and 224 lie between the last valid row 6 and Hs << 5: they interpolate between
      // row 6 and storage row 7.
      {"between the last valid row and the edge, border padding", Box(0, 208, 0, 208), 3, {10, 10, 10, 10}, 7},
  };
  for (const EdgeCase& c : cases) {
    const uint8_t* segment = Start(false, 2, 2, c.valid);
    Params params(0, 0, c.padding_mode, 0);
    qxrt_decorated_roi_t rois[1] = {c.box};
    EXPECT_EQ(
        Quietly([&] { return qxrtInternalCalculateASingleRoiAlignCPU(kRiId, segment, rois, 1, 1, params.bytes); }),
        qxrtSuccess)
        << c.name;
    for (uint32_t cell = 0; cell < 4; ++cell) {
      for (uint32_t ch = 0; ch < kC; ++ch) {
        EXPECT_EQ(Value(0, cell / 2, cell % 2, ch), c.want[cell]) << c.name << " cell " << cell << " channel " << ch;
      }
    }
    // Slots past the ROI count are written zero.
    EXPECT_EQ(Value(3, 1, 1, 3), 0) << c.name;
    Restart();
  }
}

TEST_F(RoiAlignCpuTest, ComputesOnlyTheFailedRegionsAndMarksAllDone) {
  const uint8_t* segment = Start(false);
  Params params(0, 0, 1, 0);
  qxrt_decorated_roi_t rois[3] = {Box(0, 0, 0, 0, 3), Box(0, 0, 0, 0, 4), Box(0, 0, 0, 0, 0)};
  ASSERT_EQ(Quietly([&] { return qxrtInternalCalculateASingleRoiAlignCPU(kRiId, segment, rois, 3, 0, params.bytes); }),
            qxrtSuccess);
  for (uint32_t ch = 0; ch < kC; ++ch) {
    EXPECT_EQ(Value(0, 0, 0, ch), 0);
    EXPECT_EQ(Value(1, 1, 1, ch), 10);
    EXPECT_EQ(Value(2, 0, 1, ch), 0);
  }
  for (const auto& r : rois) EXPECT_EQ(r.status, 1);
}

// The preparation skips a box of no positive size (status 2) or clears one (status 1): computing
// every region leaves their slots zero, however the box would have sampled the map.
TEST_F(RoiAlignCpuTest, ComputingEveryRegionLeavesTheSkippedOnesZero) {
  const uint8_t* segment = Start(false);
  Params params(0, 0, 1, 0);
  qxrt_decorated_roi_t rois[3] = {Box(0, 0, 0, 0, 2), Box(0, 0, 0, 0, 0), Box(0, 0, 0, 0, 1)};
  ASSERT_EQ(Quietly([&] { return qxrtInternalCalculateASingleRoiAlignCPU(kRiId, segment, rois, 3, 1, params.bytes); }),
            qxrtSuccess);
  for (uint32_t ch = 0; ch < kC; ++ch) {
    EXPECT_EQ(Value(0, 1, 1, ch), 0);
    EXPECT_EQ(Value(1, 1, 1, ch), 10);
    EXPECT_EQ(Value(2, 1, 1, ch), 0);
  }
}

struct PoolCase {
  const char* name;
  int32_t num_pooling, max_num_pooling, pool_method;
  int32_t stride_cells;  // cells between the samples that reach one pooled cell's corner
  int32_t stages;
};

TEST_F(RoiAlignCpuTest, PoolsTheSampleGridInStages) {
  // The box covers cells 0..7 in both directions, so every sample falls on a cell of the map.
  const std::vector<PoolCase> cases = {
      {"two average stages: floor of the mean of the floors of 2 x 2 means", 2, 2, 0, 1, 2},
      {"two maximum stages", 2, 2, 1, 1, 2},
      {"chosen count 2 capped at 1 by max_num_pooling", -1, 1, 0, 2, 1},
  };
  for (const PoolCase& c : cases) {
    const uint8_t* segment = Start(true);
    Params params(c.num_pooling, c.max_num_pooling, 1, c.pool_method);
    qxrt_decorated_roi_t rois[1] = {Box(0, 0, 224, 224)};
    ASSERT_EQ(
        Quietly([&] { return qxrtInternalCalculateASingleRoiAlignCPU(kRiId, segment, rois, 1, 1, params.bytes); }),
        qxrtSuccess)
        << c.name;
    for (uint32_t r = 0; r < 2; ++r) {
      for (uint32_t q = 0; q < 2; ++q) {
        for (uint32_t ch = 0; ch < kC; ++ch) {
          // The samples of this pooled cell: (1 << stages) x (1 << stages) cells of the ramp.
          const uint32_t n = 1u << c.stages;
          auto sample = [&](uint32_t j, uint32_t k) {
            return static_cast<int>(Ramp((r * n + j) * c.stride_cells, (q * n + k) * c.stride_cells, ch));
          };
          int want = 0;
          if (c.pool_method == 1) {
            want = -128;
            for (uint32_t j = 0; j < n; ++j) {
              for (uint32_t k = 0; k < n; ++k) want = std::max(want, sample(j, k));
            }
          } else if (c.stages == 1) {
            want = (sample(0, 0) + sample(0, 1) + sample(1, 0) + sample(1, 1)) >> 2;
          } else {
            auto mean = [&](uint32_t j, uint32_t k) {
              return (sample(j, k) + sample(j, k + 1) + sample(j + 1, k) + sample(j + 1, k + 1)) >> 2;
            };
            want = (mean(0, 0) + mean(0, 2) + mean(2, 0) + mean(2, 2)) >> 2;
          }
          EXPECT_EQ(Value(0, r, q, ch), want) << c.name << " cell " << r << "," << q << " channel " << ch;
        }
      }
    }
    Restart();
  }
}

TEST_F(RoiAlignCpuTest, StagesThatDoNotFitLeaveTheOutputUntouched) {
  struct Case {
    const char* name;
    uint32_t ph;
    int32_t num_pooling, max_num_pooling;
  };
  const std::vector<Case> cases = {
      {"more stages than the work buffers hold", 2, 2, 1},
      {"a pooled height of 0 gives a stage of no rows", 0, 1, 1},
  };
  for (const Case& c : cases) {
    const uint8_t* segment = Start(true, c.ph);
    Params params(c.num_pooling, c.max_num_pooling, 1, 0);
    qxrt_decorated_roi_t rois[2] = {Box(0, 0, 224, 224, 4), Box(0, 0, 32, 32, 4)};
    std::string errors;
    EXPECT_EQ(Quietly([&] { return qxrtInternalCalculateASingleRoiAlignCPU(kRiId, segment, rois, 2, 0, params.bytes); },
                      &errors),
              qxrtErrorIllegalCPUOperator)
        << c.name;
    EXPECT_NE(errors.find("qxrtErrorIllegalCPUOperator\n"), std::string::npos) << c.name << errors;
    for (uint32_t i = 0; i < OutputSize(0); ++i) ASSERT_EQ(Output(0)[i], 0xAB) << c.name << " byte " << i;
    EXPECT_EQ(rois[0].status, 4) << c.name;
    EXPECT_EQ(rois[1].status, 4) << c.name;
    Restart();
  }
}

TEST_F(RoiAlignCpuTest, RefusesASegmentWithoutOneInputPerLevelAndTheRois) {
  const uint8_t* segment = Start(false);
  Params params(0, 0, 1, 0);
  params.Set(p::kLevelCount, 2);
  qxrt_decorated_roi_t rois[1] = {Box(0, 0, 0, 0)};
  EXPECT_EQ(Quietly([&] { return qxrtInternalCalculateASingleRoiAlignCPU(kRiId, segment, rois, 1, 1, params.bytes); }),
            qxrtErrorIllegalCPUOperator);
  EXPECT_EQ(Output(0)[0], 0xAB);
}

}  // namespace
}  // namespace qxdk
