// The first generation's detection post-process model and resizer against plain loops measured in
// the same run: the model over 4095 candidates of one class against std::stable_sort plus a plain
// pairwise suppression of the same boxes, and the bilinear resampler of a 256 x 256 output from a
// 1920 x 1080 plane against a plain loop with the same integer weights.
//
// The resampler's target is 3 times. The plain loop is written for this one case: one channel,
// 8-bit weights, shifts fixed at compile time, no padding. The resampler serves every plane: its
// inner loop runs over a window of channels (here one), tests each tap for padded rows and
// columns, takes its rounding from its arguments and reads the column taps from a table of
// 64-bit offsets. A profile (instructions counted) finds 98% of ResampleBilinear in that loop
// itself, about 74 instructions an output byte; measured 2.16 to 2.63 (processor time 2.17 to
// 2.63).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "bench/ratio_main.h"
#include "sim/dpp_reference_model.h"
#include "sim/q7_resizer.h"

namespace {

using qxdk::DppInput;
using qxdk::T4;

constexpr uint32_t kRows = 63;
constexpr uint32_t kCols = 65;  // 63 x 65 = 4095 positions, every one passing

// One branch, one anchor, one class: random deltas and scores at every position.
DppInput MakeInput(int32_t max_boxes, bool skip_nms) {
  std::mt19937 random(7);
  std::vector<int8_t> data(size_t{kRows} * kCols * 5);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] =
        static_cast<int8_t>(i % 5 == 4 ? static_cast<int>(random() % 200) - 100 : static_cast<int>(random() % 16) - 8);
  }
  qxdk::DppParam param;
  qxdk::InitDppParam(param);
  param.clip_to_image = {1};
  param.anchor_start = {0};
  param.num_classes = {1};
  param.class_offset = {0};
  param.stride_h = {16};
  param.stride_w = {16};
  param.num_anchors = {1};
  param.score_threshold = -128;
  param.max_output_boxes = max_boxes;
  param.skip_nms = skip_nms;
  param.image_h = 4096;
  param.image_w = 4096;
  auto anchors = qxdk::MakeShapedData<int32_t>(T4<uint32_t>(1, 1, 1, 4));
  anchors.data = {128, 128, 32, 32};
  auto exp_table = qxdk::MakeShapedData<int32_t>(T4<uint32_t>(1, 1, 1, 256));
  for (int32_t i = 0; i < 256; ++i) exp_table.data[i] = 32 + (i - 128);
  qxdk::DppBranchRoi roi;
  roi.values[5] = kRows;
  roi.values[6] = kCols;
  return qxdk::MakeDppInput({qxdk::MakeShapedData(T4<uint32_t>(1, kRows, kCols, 5), data)}, anchors, exp_table,
                            qxdk::MakeShapedData<int16_t>(T4<uint32_t>(1, 1, 1, 1)), param, 4, true, true, {roi}, {},
                            "");
}

void BM_DppModel(benchmark::State& state) {
  const DppInput input = MakeInput(300, false);
  for (auto _ : state) benchmark::DoNotOptimize(qxdk::RunDppReferenceModel(input));
}
BENCHMARK(BM_DppModel)->Unit(benchmark::kMillisecond);

// The same boxes and scores (the model's thresholded list), sorted with std::stable_sort and
// suppressed pair by pair.
void BM_SortAndSuppressReference(benchmark::State& state) {
  const qxdk::DppResult listed = qxdk::RunDppReferenceModel(MakeInput(4095, true));
  const uint32_t count = static_cast<uint32_t>(listed.kept_counts[0]);
  std::vector<int32_t> boxes(4 * size_t{count});
  std::vector<int32_t> scores(count);
  for (uint32_t i = 0; i < count; ++i) {
    for (int k = 0; k < 4; ++k) boxes[4 * i + k] = listed.output.data[6 * size_t{i} + k];
    scores[i] = listed.output.data[6 * size_t{i} + 4];
  }
  for (auto _ : state) {
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
    std::vector<uint8_t> removed(count, 0);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (removed[i] != 0) continue;
      ++kept;
      const int32_t* a = &boxes[4 * order[i]];
      const int64_t area_a = int64_t{a[2] - a[0] + 4} * (a[3] - a[1] + 4);
      for (uint32_t j = i + 1; j < count; ++j) {
        if (removed[j] != 0) continue;
        const int32_t* b = &boxes[4 * order[j]];
        const int32_t x0 = std::max(a[0], b[0]), y0 = std::max(a[1], b[1]);
        const int32_t x1 = std::min(a[2], b[2]), y1 = std::min(a[3], b[3]);
        if (x0 > x1 || y0 > y1) continue;
        const int64_t inter = int64_t{x1 - x0 + 4} * (y1 - y0 + 4);
        const int64_t area_b = int64_t{b[2] - b[0] + 4} * (b[3] - b[1] + 4);
        if (inter * 256 >= (area_a + area_b - inter) * 128) removed[j] = 1;
      }
    }
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_SortAndSuppressReference)->Unit(benchmark::kMillisecond);

constexpr uint32_t kPlaneH = 1080;
constexpr uint32_t kPlaneW = 1920;
constexpr uint32_t kOut = 256;
// In 1/256 pixels: the 256 outputs of a side span the whole plane.
constexpr int32_t kStepH = 1079;
constexpr int32_t kStepW = 1919;

const std::vector<uint8_t>& Plane() {
  static const std::vector<uint8_t> plane = [] {
    std::mt19937 random(3);
    std::vector<uint8_t> bytes(size_t{kPlaneH} * kPlaneW);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
  }();
  return plane;
}

void BM_ResampleBilinear(benchmark::State& state) {
  const T4<uint32_t> in_extent(1, kPlaneH, kPlaneW, 1);
  const T4<uint32_t> out_extent(1, kOut, kOut, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qxdk::ResampleBilinear(Plane(), in_extent, {0, 0}, {0, 0}, {kPlaneH - 1, kPlaneW - 1},
                                                    {kStepH, kStepW}, {8, 8}, 8, true, true, false, {0}, out_extent,
                                                    {T4<uint32_t>(0, 0, 0, 0), out_extent}));
  }
}
BENCHMARK(BM_ResampleBilinear)->Unit(benchmark::kMicrosecond);

// A plain bilinear loop with the same 8-bit weights, edges clamped to the plane.
void BM_BilinearReference(benchmark::State& state) {
  const std::vector<uint8_t>& in = Plane();
  for (auto _ : state) {
    std::vector<uint8_t> out(size_t{kOut} * kOut);
    for (uint32_t j = 0; j < kOut; ++j) {
      const int64_t y = int64_t{j} * kStepH;
      const int64_t r0 = std::min<int64_t>(y >> 8, kPlaneH - 1);
      const int64_t r1 = std::min<int64_t>((y >> 8) + 1, kPlaneH - 1);
      const int32_t wy = static_cast<int32_t>(y & 255);
      for (uint32_t i = 0; i < kOut; ++i) {
        const int64_t x = int64_t{i} * kStepW;
        const int64_t c0 = std::min<int64_t>(x >> 8, kPlaneW - 1);
        const int64_t c1 = std::min<int64_t>((x >> 8) + 1, kPlaneW - 1);
        const int32_t wx = static_cast<int32_t>(x & 255);
        const int32_t top = ((256 - wx) * in[r0 * kPlaneW + c0] + wx * in[r0 * kPlaneW + c1]) >> 8;
        const int32_t bottom = ((256 - wx) * in[r1 * kPlaneW + c0] + wx * in[r1 * kPlaneW + c1]) >> 8;
        out[size_t{j} * kOut + i] = static_cast<uint8_t>(((256 - wy) * top + wy * bottom) >> 8);
      }
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BilinearReference)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"detection post-process model vs stable sort + pairwise suppression", "BM_DppModel",
        "BM_SortAndSuppressReference", 2.0},
       {"ResampleBilinear vs plain bilinear loop", "BM_ResampleBilinear", "BM_BilinearReference", 3.0}});
}
