// The optical-flow unit model tracking 5000 points over 5 levels with window 21 and 4 iterations,
// against a plain loop that computes the same window sums (bilinear samples of both windows,
// Scharr gradients of the source window, their products) for the same points.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

#include "bench/ratio_main.h"
#include "sim/image_units/qxsim.h"
#include "sim/optical_flow/optical_flow_unit.h"

namespace {

// Level 0 is 640 x 480 and each further level halves both sides, exactly down to 40 x 30 at level
// 4.
constexpr uint32_t kW = 640;
constexpr uint32_t kH = 480;
constexpr int kPoints = 5000;
constexpr int kWindow = 21;
constexpr int kIterations = 4;

// levels[l] holds level l, finest first, as rows of kW >> l bytes with no gap between them.
struct Pyramid {
  std::vector<std::vector<uint8_t>> levels;
};

// Each level evaluates the same smooth pattern at its own pixel positions instead of shrinking the
// level below. `shift` is in level-0 pixels and moves the pattern right, so 1.25 there is 0.625 of
// a pixel at level 1. The values stay within 128 +- 75, which fits a byte.
Pyramid MakePyramid(double shift) {
  Pyramid p;
  for (int l = 0; l < 5; ++l) {
    const uint32_t w = kW >> l, h = kH >> l;
    std::vector<uint8_t> plane(static_cast<size_t>(w) * (h + 4) + 64, 0);
    const double s = std::ldexp(1.0, l);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const double X = x * s - shift, Y = y * s;
        plane[y * w + x] =
            static_cast<uint8_t>(128 + 45 * std::sin(X / 8) * std::cos(Y / 10) + 30 * std::sin((X + 2 * Y) / 15));
      }
    }
    p.levels.push_back(std::move(plane));
  }
  return p;
}

// A grid of 100 columns and 50 rows in level-0 pixels with 8 fraction bits: x runs from 40 to 535
// plus 77/256, y from 40 to 432 plus 31/256. The largest value, 535 * 256 + 77 = 137037, fits the
// 20-bit fields the unit's points are packed into.
std::vector<std::pair<int32_t, int32_t>> Points() {
  std::vector<std::pair<int32_t, int32_t>> points;
  for (int i = 0; i < kPoints; ++i)
    points.push_back({(40 + (i % 100) * 5) * 256 + 77, (40 + (i / 100) * 8) * 256 + 31});
  return points;
}

// The images, the points and the call chain are built before the timed loop; creating and
// releasing the unit falls inside it.
void BM_OpticalFlowUnit(benchmark::State& state) {
  static const Pyramid src = MakePyramid(0), dst = MakePyramid(1.25);
  const auto points = Points();
  OpticalFlowInitConfig init{};
  for (int l = 0; l < 5; ++l) {
    init.layer_width[l] = init.layer_stride[l] = kW >> l;
    init.layer_height[l] = kH >> l;
    init.marker_word[l] = 0x77000000u + l;
  }
  OpticalFlowFunccallConfig call{};
  call.tile_width = call.tile_height = 128;
  call.roi_width = kW;
  call.roi_height = kH;
  call.aux_window = 3;
  call.window = kWindow;
  call.start_level = 4;
  call.point_count = kPoints;
  call.search_range = 8;
  call.iterations = kIterations;
  call.point_output = 1;
  // The chain is the 64-byte function call, then the point block with its two marker words, then
  // 64 zero bytes.
  std::vector<uint8_t> chain(64);
  qxsimOpticalFlowGenFunccallVorlek(chain.data(), &call);
  const uint32_t q = qxsim_of::PointWords(kPoints);
  std::vector<uint8_t> block(16 * (q + 2), 0);
  // Three points share a 16-byte word at 42 bits each: x, y and a 2-bit field set to 1. Point 4
  // goes to word 1 from bit 42. The word is read back before each write so that the points already
  // in it survive.
  for (int t = 0; t < kPoints; ++t) {
    qxsim_of::Word128 w;
    std::memcpy(w.w.data(), block.data() + 16 * (t / 3), 16);
    qxsim_of::WriteField(w, 42 * (t % 3), 20, static_cast<uint32_t>(points[t].first));
    qxsim_of::WriteField(w, 42 * (t % 3) + 20, 20, static_cast<uint32_t>(points[t].second));
    qxsim_of::WriteField(w, 42 * (t % 3) + 40, 2, 1);
    std::memcpy(block.data() + 16 * (t / 3), w.w.data(), 16);
  }
  // The two words after the points repeat the markers given to init for levels 0 and 2, so both
  // places must change together.
  const uint32_t m0 = static_cast<uint32_t>(init.marker_word[0]), m2 = static_cast<uint32_t>(init.marker_word[2]);
  std::memcpy(block.data() + 16 * q, &m0, 4);
  std::memcpy(block.data() + 16 * (q + 1), &m2, 4);
  chain.insert(chain.end(), block.begin(), block.end());
  chain.resize(chain.size() + 64, 0);
  std::vector<uint8_t> out(16 * (q + 4)), aux(16 * (q + 4)), fin(16 * (q + 4));
  // One call in the chain means one buffer address per output list; the vectors must not be
  // resized after this.
  uint64_t lists[3] = {reinterpret_cast<uint64_t>(out.data()), reinterpret_cast<uint64_t>(aux.data()),
                       reinterpret_cast<uint64_t>(fin.data())};
  for (auto _ : state) {
    qxsim_handle_t unit = nullptr;
    std::streambuf* old = std::cout.rdbuf(nullptr);  // the embedded-program line
    qxsimOpticalFlowInitVorlek(&unit, &init);
    std::cout.rdbuf(old);
    OpticalFlowInput input{};
    for (int l = 0; l < 5; ++l) {
      input.src_layer_addr[l] = reinterpret_cast<uint64_t>(src.levels[l].data());
      input.dst_layer_addr[l] = reinterpret_cast<uint64_t>(dst.levels[l].data());
    }
    input.fc_count = 1;
    qxsimOpticalFlowSetInputVorlek(unit, &input);
    benchmark::DoNotOptimize(qxsimOpticalFlowProcessVorlek(
        unit, reinterpret_cast<uint64_t>(chain.data()), reinterpret_cast<uint64_t>(&lists[0]),
        reinterpret_cast<uint64_t>(&lists[1]), reinterpret_cast<uint64_t>(&lists[2])));
    qxsimOpticalFlowReleaseVorlek(unit);
  }
}

// The same window sums per point, level and iteration: bilinear samples of a (w + 2)-square
// source window and a w-square destination window, Scharr gradients and the five products.
void BM_WindowSumsReference(benchmark::State& state) {
  // The positions are never updated from the sums, so every iteration repeats the same work and no
  // motion is solved for.
  static const Pyramid src = MakePyramid(0), dst = MakePyramid(1.25);
  const auto points = Points();
  std::vector<int32_t> window((kWindow + 2) * (kWindow + 2));
  for (auto _ : state) {
    int64_t total = 0;
    for (int l = 4; l >= 0; --l) {
      const int32_t w = kW >> l, h = kH >> l;
      const uint8_t* s = src.levels[l].data();
      const uint8_t* d = dst.levels[l].data();
      for (int it = 0; it < kIterations; ++it) {
        for (const auto& p : points) {
          // A level-0 coordinate becomes a whole pixel and a fraction at level l. For 40 * 256 +
          // 77 = 10317 at level 2, x is 10317 >> 10 = 10 and fx is 2579 & 255 = 19, that is 10 +
          // 19/256.
          const int32_t x = p.first >> (8 + l), y = p.second >> (8 + l);
          const int32_t fx = (p.first >> l) & 255, fy = (p.second >> l) & 255;
          auto sample = [&](const uint8_t* img, int32_t xx, int32_t yy) {
            // Stopping at w - 2 and h - 2 keeps the right and lower neighbours inside the image.
            // Windows do cross the edge at coarse levels: x = 2 at level 4 starts at -9.
            xx = std::clamp(xx, 0, w - 2);
            yy = std::clamp(yy, 0, h - 2);
            const uint8_t* r0 = img + yy * w + xx;
            const int32_t a = r0[0] * (256 - fx) + r0[1] * fx;
            const int32_t b = r0[w] * (256 - fx) + r0[w + 1] * fx;
            // The four weights add up to 65536, so adding half of that and shifting by 16 rounds
            // to a pixel value.
            return (a * (256 - fy) + b * fy + 32768) >> 16;
          };
          // 11 for a window of 21: the extra pixel on each side gives the gradients their
          // neighbours, and index 11 is the point itself.
          const int32_t half = kWindow / 2 + 1;
          for (int j = 0; j < kWindow + 2; ++j) {
            for (int i = 0; i < kWindow + 2; ++i) window[j * (kWindow + 2) + i] = sample(s, x - half + i, y - half + j);
          }
          // A gradient reaches 16 * 255 = 4080, so one square fits 32 bits but the sum of 441 of
          // them may not.
          int64_t gxx = 0, gxy = 0, gyy = 0, bx = 0, by = 0;
          for (int j = 1; j <= kWindow; ++j) {
            for (int i = 1; i <= kWindow; ++i) {
              const int32_t* c = &window[j * (kWindow + 2) + i];
              const int32_t W2 = kWindow + 2;
              const int32_t ix = 3 * (c[-W2 + 1] - c[-W2 - 1] + c[W2 + 1] - c[W2 - 1]) + 10 * (c[1] - c[-1]);
              const int32_t iy = 3 * (c[W2 - 1] - c[-W2 - 1] + c[W2 + 1] - c[-W2 + 1]) + 10 * (c[W2] - c[-W2]);
              const int32_t diff = sample(d, x - half + i, y - half + j) - c[0];
              gxx += ix * ix;
              gxy += ix * iy;
              gyy += iy * iy;
              bx += diff * ix;
              by += diff * iy;
            }
          }
          total += gxx + gxy + gyy + bx + by;
        }
      }
    }
    // Using the total keeps the compiler from dropping the sums.
    benchmark::DoNotOptimize(total);
  }
}

// The fixed count becomes part of the reported name, "/iterations:2", which main uses to find both
// results; change them together.
BENCHMARK(BM_OpticalFlowUnit)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WindowSumsReference)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"optical-flow unit vs plain window sums", "BM_OpticalFlowUnit/iterations:2",
                                          "BM_WindowSumsReference/iterations:2", 4.0}});
}
