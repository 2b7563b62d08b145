// The pyramid unit models against plain loops that compute the same layers: the Q7A and Q7
// first-generation pyramids of a 1920 × 1080 image with 24 + 6 layers against a loop of the
// filters' closed form, and the Q8 five-level Gaussian chain against a plain 5 × 5 loop with the
// same mirrored border. Before the runs it prints the working-memory peak of one Q7 run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/ratio_main.h"
#include "sim/image_units/pyramid_q8.h"
#include "sim/image_units/qxsim.h"

namespace {

// Times the pyramid models against plain loops over the same random 1920 x 1080 image. BM_Pyramid
// drives the Q7A and Q7 models through the handle calls in the order init, set input, process,
// release, with only processing timed. ClosedFormLayer computes one bilinear layer, and
// BM_ClosedFormReference calls it for the layers MakeConfig describes, in luma and both chroma
// planes. The Gaussian pair feeds each of five layers into the next with shared coefficients. The
// memory figure is taken before any benchmark runs, because the process peak never falls.
constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;

// down and up start zeroed, so a layer that MakeConfig leaves out keeps a zero size and factor.
struct Config {
  qxsim_pym_ctrl_config_t control{kW, kH, 23, 0, 6, 0};
  qxsim_pym_ds_config_t down{};
  qxsim_pym_us_config_t up{};
};

// Every ROI layer over most of its base layer with its own factor; six up-sampling regions.
Config MakeConfig() {
  Config c;
  for (uint32_t k = 0; k < 18; ++k) {
    const uint32_t g = k / 3;
    // Group g reads the image halved g times and rounded down to an even size: for g = 3 that is
    // 240 x 134, since 1080 >> 4 = 67.
    const uint32_t bw = g == 0 ? kW : 2 * (kW >> (g + 1));
    const uint32_t bh = g == 0 ? kH : 2 * (kH >> (g + 1));
    // The 32-row base layer of group 5 is too low for any ROI layer the check accepts.
    if (g == 5) continue;
    // The region starts a sixteenth in and spans seven eighths: 120, 67, 1680, 945 for g = 0. The
    // factors within a group are 4, 13 and 22.
    c.down.roi[k] = {bw / 16, bh / 16, bw - bw / 8, bh - bh / 8, 4 + 9 * (k % 3)};
  }
  // The factors run from 32 to 72 in steps of 8; i = 4 gives 64, which takes the separate branch
  // in ClosedFormLayer.
  for (uint32_t i = 0; i < 6; ++i) c.up.roi[i] = {40 * i, 30 * i, 500, 300, 32 + 8 * i};
  return c;
}

struct Input {
  std::vector<uint8_t> y, uv;
};

const Input& TheInput() {
  // The fixed seed gives the same bytes in every run. The static keeps the buffers alive for the
  // whole process, so the pointers handed to the models stay valid.
  static const Input input = [] {
    Input in;
    std::mt19937 random(1);
    in.y.resize(kW * kH);
    in.uv.resize(kW * kH / 2);
    for (auto& v : in.y) v = static_cast<uint8_t>(random());
    for (auto& v : in.uv) v = static_cast<uint8_t>(random());
    return in;
  }();
  return input;
}

void BM_Pyramid(benchmark::State& state, uint32_t march) {
  const Config c = MakeConfig();
  qxsim_handle_t handle = nullptr;
  if (qxsimPyramidInit(&handle, march, c.control, c.down, c.up) != 0) {
    state.SkipWithError("configuration refused");
    return;
  }
  qxsimPyramidSetInput(handle, TheInput().y.data(), TheInput().uv.data());
  for (auto _ : state) qxsimPyramidProcess(handle);
  qxsimPyramidRelease(handle);
}
void BM_Q7APyramid(benchmark::State& state) { BM_Pyramid(state, QXSIM_MARCH_Q7A); }
void BM_Q7Pyramid(benchmark::State& state) { BM_Pyramid(state, QXSIM_MARCH_Q7); }

// One layer by the closed form: output (j, x) blends the vertically blended rows i and i + 1.
std::vector<uint8_t> ClosedFormLayer(const std::vector<uint8_t>& src, uint32_t pitch, uint32_t rows, uint32_t left,
                                     uint32_t top, uint32_t w, uint32_t h, int32_t factor, bool up, uint32_t& ow,
                                     uint32_t& oh) {
  // Distance between output samples in 64ths of a source pixel: a down factor of 4 gives 68, an up
  // factor of 32 gives 32, which doubles the density.
  const uint32_t step = static_cast<uint32_t>(factor) + (up ? 0 : 64);
  auto count = [&](uint32_t n) -> uint32_t {
    if (n < 2) return 0;
    if (factor == 64) return up ? n - 1 : n / 2;
    // Rounds up, counting the positions that lie before the last source sample, so sample i + 1
    // exists for each. With n = 1680 and step 68 this is 1581; the last position, 1580 * 68 >> 6 =
    // 1678, blends samples 1678 and 1679.
    return ((n - 1) * 64 + step - 1) / step;
  };
  // Limits the region to the rows below top, so r1 stays inside the plane; a top past the end
  // gives height 0 and an empty layer.
  h = std::min(h, rows > top ? rows - top : 0);
  ow = count(w);
  oh = count(h);
  std::vector<uint8_t> out(static_cast<size_t>(ow) * oh);
  std::vector<uint8_t> t(w);
  for (uint32_t j = 0; j < oh; ++j) {
    uint32_t i = 0;
    uint32_t b = 0;
    if (factor == 64) {
      i = up ? j : 2 * j;
      b = 32;
    } else {
      // Splits the position into a row and a weight in 64ths: j = 3 with step 68 gives 204, so row
      // 3 and weight 12.
      i = j * step >> 6;
      b = j * step & 63;
    }
    const uint8_t* r0 = src.data() + static_cast<size_t>(top + i) * pitch + left;
    const uint8_t* r1 = r0 + pitch;
    // The vertical blend is rounded to 8 bits before the horizontal one reads it; swapping the two
    // passes could change the rounded results. Adding 32 rounds to nearest.
    for (uint32_t x = 0; x < w; ++x) t[x] = static_cast<uint8_t>(((64 - b) * r0[x] + b * r1[x] + 32) >> 6);
    uint8_t* o = out.data() + static_cast<size_t>(j) * ow;
    for (uint32_t x = 0; x < ow; ++x) {
      uint32_t c = 0;
      uint32_t a = 0;
      if (factor == 64) {
        c = up ? x : 2 * x;
        a = 32;
      } else {
        c = x * step >> 6;
        a = x * step & 63;
      }
      o[x] = static_cast<uint8_t>(((64 - a) * t[c] + a * t[c + 1] + 32) >> 6);
    }
  }
  return out;
}

void BM_ClosedFormReference(benchmark::State& state) {
  const Config c = MakeConfig();
  std::vector<uint8_t> u(kW * kH / 4), v(kW * kH / 4);
  // The chroma bytes alternate between the two planes; they are separated here, outside the timed
  // loop.
  for (size_t k = 0; k < u.size(); ++k) {
    u[k] = TheInput().uv[2 * k];
    v[k] = TheInput().uv[2 * k + 1];
  }
  for (auto _ : state) {
    for (int pass = 0; pass < 3; ++pass) {
      // Chroma planes have half the size in both directions, so every coordinate and size is
      // shifted by s while the factors stay the same.
      const uint32_t s = pass == 0 ? 0 : 1;
      // A copy, because base is replaced by its halved version as the groups advance.
      std::vector<uint8_t> base = pass == 0 ? TheInput().y : pass == 1 ? u : v;
      uint32_t bw = kW >> s;
      uint32_t bh = kH >> s;
      for (uint32_t i = 0; i < 6; ++i) {
        const qxsim_pym_roi_config_t& r = c.up.roi[i];
        uint32_t ow = 0;
        uint32_t oh = 0;
        benchmark::DoNotOptimize(ClosedFormLayer(base, bw, bh, r.roi_l >> s, r.roi_t >> s, r.src_w >> s, r.src_h >> s,
                                                 static_cast<int32_t>(r.factor), true, ow, oh));
      }
      for (uint32_t g = 0; g < 6; ++g) {
        // The three regions must read base before it is halved below for the next group. In group
        // 5 they have zero size and yield empty layers.
        for (uint32_t k = 3 * g; k < 3 * g + 3; ++k) {
          const qxsim_pym_roi_config_t& r = c.down.roi[k];
          uint32_t ow = 0;
          uint32_t oh = 0;
          benchmark::DoNotOptimize(ClosedFormLayer(base, bw, bh, r.roi_l >> s, r.roi_t >> s, r.src_w >> s, r.src_h >> s,
                                                   static_cast<int32_t>(r.factor), false, ow, oh));
        }
        if (g == 5) break;
        uint32_t ow = 0;
        uint32_t oh = 0;
        base = ClosedFormLayer(base, bw, bh, 0, 0, bw, bh, 64, false, ow, oh);
        bw = ow;
        bh = oh;
      }
    }
  }
}

// Each row of weights sums to 16, so a 5 x 5 window weighs 256 in total, which the shift by 8
// divides out.
qxsim_pym_filter_coef_t Coefficients() { return {{1, 4, 6, 4, 1}, {1, 4, 6, 4, 1}, 8}; }

void BM_Q8GaussianChain(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> layers(5, std::vector<uint8_t>(kW * kH / 2));
  uint8_t* out[5];
  for (int k = 0; k < 5; ++k) out[k] = layers[k].data();
  for (auto _ : state) {
    qxsim_q8_ipu::GaussianChain(TheInput().y.data(), kW, kH, 5, 0, 0, Coefficients(), out);
    benchmark::DoNotOptimize(layers[4][0]);
  }
}

// The same five layers, each output sample a plain sum over its 5 × 5 window with mirrored
// positions.
void BM_GaussianReference(benchmark::State& state) {
  const qxsim_pym_filter_coef_t coef = Coefficients();
  std::vector<std::vector<uint8_t>> layers(5, std::vector<uint8_t>(kW * kH / 2));
  // Reflects around the edge sample without repeating it: -2 becomes 2 and n becomes n - 2. The
  // final clamp covers sizes too small for one reflection.
  auto mirror = [](int64_t i, int64_t n) {
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
    return std::clamp<int64_t>(i, 0, n - 1);
  };
  for (auto _ : state) {
    const uint8_t* in = TheInput().y.data();
    int64_t w = kW;
    int64_t h = kH;
    for (int k = 0; k < 5; ++k) {
      // Odd sizes round up: the heights run 540, 270, 135, 68, 34.
      const int64_t ow = (w + 1) / 2;
      const int64_t oh = (h + 1) / 2;
      uint8_t* o = layers[k].data();
      for (int64_t y = 0; y < oh; ++y) {
        for (int64_t x = 0; x < ow; ++x) {
          int32_t sum = 0;
          for (int a = 0; a < 5; ++a) {
            const uint8_t* row = in + mirror(2 * y + a - 2, h) * w;
            for (int b = 0; b < 5; ++b) sum += coef.vertical[a] * coef.horizon[b] * row[mirror(2 * x + b - 2, w)];
          }
          o[y * ow + x] = static_cast<uint8_t>(std::clamp((sum + 128) >> 8, 0, 255));
        }
      }
      in = o;
      w = ow;
      h = oh;
    }
    benchmark::DoNotOptimize(layers[4][0]);
  }
}

BENCHMARK(BM_Q7APyramid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Q7Pyramid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClosedFormReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Q8GaussianChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GaussianReference)->Unit(benchmark::kMillisecond);

long PeakKilobytes() {
  // ru_maxrss is a high-water mark, counted in kilobytes on Linux, so a difference of two readings
  // shows only growth beyond the earlier peak.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The peak the Q7 processing adds above the model's own input and output buffers.
void PrintQ7WorkingPeak() {
  const Config c = MakeConfig();
  qxsim_handle_t handle = nullptr;
  if (qxsimPyramidInit(&handle, QXSIM_MARCH_Q7, c.control, c.down, c.up) != 0) return;
  qxsimPyramidSetInput(handle, TheInput().y.data(), TheInput().uv.data());
  // Read after the input is set, so that memory already resident by then is not charged to
  // processing.
  const long before = PeakKilobytes();
  qxsimPyramidProcess(handle);
  const double mib = static_cast<double>(PeakKilobytes() - before) / 1024.0;
  std::printf("memory: Q7 pyramid 1920x1080 working peak %.1f MiB (target < 128) %s\n", mib,
              mib < 128 ? "ok" : "MISSED");
  qxsimPyramidRelease(handle);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmarks: their larger footprint would raise the peak first and hide
  // what this run adds.
  PrintQ7WorkingPeak();
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"Q7A pyramid vs closed-form loop", "BM_Q7APyramid", "BM_ClosedFormReference", 1.5},
       {"Q7 pyramid vs closed-form loop", "BM_Q7Pyramid", "BM_ClosedFormReference", 2.0},
       {"Q8 Gaussian chain vs plain 5x5 loop", "BM_Q8GaussianChain", "BM_GaussianReference", 1.5}});
}
