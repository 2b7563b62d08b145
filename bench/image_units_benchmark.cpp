// The scaler, the chroma conversions and the stitch gain copy against plain loops that compute
// the same bytes: the Q7 scaler 1920 × 1080 → 1280 × 720 against a plain loop of its stages, the
// conversions and stitch mode 3 against per-byte loops.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/ratio_main.h"
#include "sim/image_units/qxsim.h"
#include "sim/image_units/scaler.h"
#include "sim/image_units/stitch.h"

namespace {

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;
constexpr uint32_t kOW = 1280;
constexpr uint32_t kOH = 720;

// Gives both benchmarks of a pair the same pseudo-random input: the seed picks a cache slot and
// also seeds the generator, so equal arguments yield equal bytes. The seed must stay below 8, the
// number of slots. The slot list never grows, so returned references stay valid, but asking for
// another size under a used seed rewrites the buffer that earlier callers still hold.
const std::vector<uint8_t>& Bytes(size_t n, uint32_t seed) {
  static std::vector<std::vector<uint8_t>> cache(8);
  std::vector<uint8_t>& v = cache[seed];
  if (v.size() != n) {
    std::mt19937 random(seed);
    v.resize(n);
    for (auto& b : v) b = static_cast<uint8_t>(random());
  }
  return v;
}

void BM_Q7Scaler(benchmark::State& state) {
  crop_config crop{2, kH, kW, 0, 0, kW, kH, 1};
  scale_config scale{};
  scale.st_w = kW;
  scale.st_h = kH;
  scale.ed_w = kOW;
  scale.ed_h = kOH;
  const auto& y = Bytes(kW * kH, 1);
  // Each chroma plane has half the luma width and full height, 960 × 1080, so u and v are separate
  // 4:2:2 planes.
  const auto& u = Bytes(kW * kH / 2, 2);
  const auto& v = Bytes(kW * kH / 2, 3);
  // The output is 4:2:0: a full luma plane, and one chroma plane of half its size holding both
  // components.
  std::vector<uint8_t> luma(kOW * kOH), chroma(kOW * kOH / 2);
  for (auto _ : state) {
    qxsim_q7_ipu::Q7ScalerModel(luma.data(), chroma.data(), y.data(), u.data(), v.data(), crop, scale);
    benchmark::DoNotOptimize(luma[0]);
  }
}

// The same stages as plain loops over 32-bit planes: widen, x resize, narrow, y resize, store.
void BM_ScalerReference(benchmark::State& state) {
  const auto& y = Bytes(kW * kH, 1);
  const auto& u = Bytes(kW * kH / 2, 2);
  const auto& v = Bytes(kW * kH / 2, 3);
  // Steps are in 1/4096 of a source sample, with end samples matched to end samples: 1919 * 4096 /
  // 1279 = 6145 across and 1079 * 4096 / 719 = 6146 down. Rounding down keeps the last position
  // inside the source.
  const uint32_t sx = (kW - 1) * 4096 / (kOW - 1);
  const uint32_t sy = (kH - 1) * 4096 / (kOH - 1);
  std::vector<uint8_t> luma(kOW * kOH), chroma(kOW * kOH / 2);
  for (auto _ : state) {
    // The work planes are made inside the loop, so their allocation and filling count towards the
    // reference time.
    std::vector<int32_t> planes[3];
    planes[0].assign(y.begin(), y.end());
    for (int c = 1; c <= 2; ++c) {
      const auto& src = c == 1 ? u : v;
      planes[c].resize(kW * kH);
      // Widening repeats each chroma sample twice, bringing 960 columns to 1920 so that all three
      // planes share one x resize.
      for (size_t i = 0; i < src.size(); ++i) planes[c][2 * i] = planes[c][2 * i + 1] = src[i];
    }
    std::vector<int32_t> xr[3];
    for (int c = 0; c < 3; ++c) {
      xr[c].resize(kOW * kH);
      for (uint32_t r = 0; r < kH; ++r) {
        uint32_t p = 0;
        for (uint32_t k = 0; k < kOW; ++k) {
          // The position splits into a whole index and a weight of 0 to 255, the top 8 of the 12
          // fraction bits. For k = 1, p = 6145 gives i = 1 and b = 2049 / 16 = 128, an even mix of
          // samples 1 and 2.
          const uint32_t i = p / 4096, b = (p % 4096) / 16;
          // With a zero weight the neighbour is not read, so a position exactly on the last sample
          // would not reach past the plane.
          const int32_t x1 = b ? planes[c][r * kW + i + 1] : 0;
          xr[c][r * kOW + k] = ((256 - b) * planes[c][r * kW + i] + b * x1) / 256;
          p += sx;
        }
      }
    }
    std::vector<int32_t> narrow[2];
    for (int c = 0; c < 2; ++c) {
      narrow[c].resize(kOW / 2 * kH);
      // This average rounds down, so 10 and 11 give 10, whereas the store stage below rounds
      // halves up. The output width is even, so a pair never straddles two rows.
      for (size_t i = 0; i < narrow[c].size(); ++i) narrow[c][i] = (xr[c + 1][2 * i] + xr[c + 1][2 * i + 1]) >> 1;
    }
    std::vector<int32_t> out[3];
    for (int c = 0; c < 3; ++c) {
      const std::vector<int32_t>& in = c == 0 ? xr[0] : narrow[c - 1];
      const uint32_t l = c == 0 ? kOW : kOW / 2;
      out[c].resize(l * kOH);
      for (uint32_t col = 0; col < l; ++col) {
        uint32_t p = 0;
        for (uint32_t j = 0; j < kOH; ++j) {
          const uint32_t e = p / 4096, b = (p % 4096) / 16;
          const int32_t x1 = b ? in[(e + 1) * l + col] : 0;
          out[c][j * l + col] = ((256 - b) * in[e * l + col] + b * x1) / 256;
          p += sy;
        }
      }
    }
    // The two weights sum to 256, so results stay within 0 to 255 and the cast loses nothing.
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>(out[0][i]);
    for (uint32_t r = 0; r < kOH / 2; ++r) {
      for (uint32_t c = 0; c < kOW / 2; ++c) {
        // Rows 2r and 2r + 1 merge into one, and the components interleave with u at even bytes
        // and v at odd ones.
        chroma[r * kOW + 2 * c] =
            static_cast<uint8_t>((out[1][2 * r * (kOW / 2) + c] + out[1][(2 * r + 1) * (kOW / 2) + c] + 1) >> 1);
        chroma[r * kOW + 2 * c + 1] =
            static_cast<uint8_t>((out[2][2 * r * (kOW / 2) + c] + out[2][(2 * r + 1) * (kOW / 2) + c] + 1) >> 1);
      }
    }
    benchmark::DoNotOptimize(luma[0]);
  }
}

void BM_Convert444To422(benchmark::State& state) {
  const auto& in = Bytes(kW * kH, 4);
  std::vector<uint8_t> u(kW * kH / 2), v(kW * kH / 2);
  for (auto _ : state) {
    // One plane serves as both chroma inputs, and the per-byte loop does likewise.
    qxsimUvConvertYuv444ToYuv422sp(u.data(), v.data(), kH, kW, in.data(), in.data());
    benchmark::DoNotOptimize(u[0]);
  }
}

void BM_Convert444To422PerByte(benchmark::State& state) {
  const auto& in = Bytes(kW * kH, 4);
  std::vector<uint8_t> u(kW * kH / 2), v(kW * kH / 2);
  for (auto _ : state) {
    for (uint32_t r = 0; r < kH; ++r) {
      for (uint32_t c = 0; c < kW / 2; ++c) {
        // The sum is taken in int, so 255 + 255 + 1 does not wrap before the shift; 10 and 11 give
        // 11.
        u[r * (kW / 2) + c] = static_cast<uint8_t>((in[r * kW + 2 * c] + in[r * kW + 2 * c + 1] + 1) >> 1);
        v[r * (kW / 2) + c] = static_cast<uint8_t>((in[r * kW + 2 * c] + in[r * kW + 2 * c + 1] + 1) >> 1);
      }
    }
    benchmark::ClobberMemory();
    benchmark::DoNotOptimize(u[0]);
  }
}

void BM_Convert422To420(benchmark::State& state) {
  const auto& in = Bytes(kW * kH / 2, 5);
  std::vector<uint8_t> u(kW * kH / 4), v(kW * kH / 4);
  for (auto _ : state) {
    qxsimUvConvertYuv422spToYuv420sp(u.data(), v.data(), kH, kW, in.data(), in.data());
    benchmark::DoNotOptimize(u[0]);
  }
}

void BM_Convert422To420PerByte(benchmark::State& state) {
  const auto& in = Bytes(kW * kH / 2, 5);
  std::vector<uint8_t> u(kW * kH / 4), v(kW * kH / 4);
  const uint32_t half = kW / 2;
  for (auto _ : state) {
    for (uint32_t r = 0; r < kH / 2; ++r) {
      for (uint32_t c = 0; c < half; ++c) {
        // Averages vertically: output row r comes from input rows 2r and 2r + 1, each 960 bytes
        // wide.
        u[r * half + c] = static_cast<uint8_t>((in[2 * r * half + c] + in[(2 * r + 1) * half + c] + 1) >> 1);
        v[r * half + c] = static_cast<uint8_t>((in[2 * r * half + c] + in[(2 * r + 1) * half + c] + 1) >> 1);
      }
    }
    benchmark::ClobberMemory();
    benchmark::DoNotOptimize(u[0]);
  }
}

void BM_StitchGainCopy(benchmark::State& state) {
  const auto& in = Bytes(kW * kH, 6);
  std::vector<uint8_t> out(kW * kH);
  for (auto _ : state) {
    // The gain is in 1/256 units, as the per-byte loop's shift shows, so 300 scales by about 1.17.
    for (uint32_t r = 0; r < kH; ++r) qxsim_ipu::GainCopy(in.data() + r * kW, out.data() + r * kW, kW, 300);
    benchmark::DoNotOptimize(out[0]);
  }
}

void BM_StitchGainCopyPerByte(benchmark::State& state) {
  const auto& in = Bytes(kW * kH, 6);
  std::vector<uint8_t> out(kW * kH);
  for (auto _ : state) {
    // The clamp must come before the cast: 219 * 300 >> 8 is 256, which would wrap to 0 as a byte.
    // Inputs from 219 up saturate, while 218 gives 255 unclamped.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::min<uint32_t>(255, (in[i] * 300u) >> 8));
    // Makes the compiler treat the stores as observable, so it cannot drop the loop's work.
    benchmark::ClobberMemory();
    benchmark::DoNotOptimize(out[0]);
  }
}

BENCHMARK(BM_Q7Scaler)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalerReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert444To422)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert444To422PerByte)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert422To420)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert422To420PerByte)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StitchGainCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StitchGainCopyPerByte)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The names must match the registered benchmarks exactly. Each row pairs the library routine
  // with its plain loop and ends with the target for the ratio of their times.
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"Q7 scaler vs plain loop of its stages", "BM_Q7Scaler", "BM_ScalerReference", 1.5},
       {"444 to 422 vs per-byte loop", "BM_Convert444To422", "BM_Convert444To422PerByte", 1.0},
       {"422 to 420 vs per-byte loop", "BM_Convert422To420", "BM_Convert422To420PerByte", 1.0},
       {"stitch gain copy vs per-byte loop", "BM_StitchGainCopy", "BM_StitchGainCopyPerByte", 1.0}});
}
