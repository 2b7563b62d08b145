// Timing of the inner geometry helpers (rounding, exact division, narrowing, T4 and Roi
// arithmetic, SRAM advancing) and of the layout-table look-ups.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/sram_range.h"
#include "common/t4.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// Calls one helper per loop pass and hands the result to DoNotOptimize, so the compiler cannot
// drop the call. Inputs change between passes through cheap arithmetic or by feeding a result back
// in, and that step is part of the reported time. The benchmarks share no state: BENCHMARK
// registers them at start-up and the main at the end runs what was registered.
void BM_AlignCeil(benchmark::State& state) {
  uint32_t v = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AlignCeil<uint32_t>(v, 16));
    // The multiply and add wrap modulo 2^32 and the shift leaves a value below 2^28, so rounding
    // up to 16 cannot overflow.
    v = (v * 1664525u + 1013904223u) >> 4;
  }
}
BENCHMARK(BM_AlignCeil);

void BM_AlignFloorSigned(benchmark::State& state) {
  int32_t v = -1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AlignFloor<int32_t>(v, 8));
    // The remainder takes the sign of its left side, so v stays negative: -1000, -43081, -85162
    // and so on, but not below -149999.
    v = (v + 7919) % 100000 - 50000;
  }
}
BENCHMARK(BM_AlignFloorSigned);

void BM_DivExactly(benchmark::State& state) {
  uint32_t v = 64;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DivExactly<uint32_t>(v, 16));
    // The mask clears the low four bits, so v stays a multiple of 16 and divides without
    // remainder; after 0xFFFFF0 it returns to 0.
    v = (v + 16) & 0xFFFFF0u;
  }
}
BENCHMARK(BM_DivExactly);

void BM_CheckedCast(benchmark::State& state) {
  uint32_t v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CheckedCast<uint16_t, uint32_t>(v));
    v = (v + 1) & 0xFFFFu;
  }
}
BENCHMARK(BM_CheckedCast);

void BM_ShiftRightRounded(benchmark::State& state) {
  int32_t v = -123456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ShiftRightRounded(v, 7, 1));
    v += 977;
  }
}
BENCHMARK(BM_ShiftRightRounded);

void BM_T4AlignCeil(benchmark::State& state) {
  T4<uint32_t> dims(1, 17, 33, 3);
  const T4<uint32_t> block(1, 8, 8, 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(dims.AlignCeil(block));
    dims.w = (dims.w + 1) & 0xFFFu;
  }
}
BENCHMARK(BM_T4AlignCeil);

void BM_T4LinearIndexRoundTrip(benchmark::State& state) {
  const T4<uint32_t> extent(2, 64, 64, 32);
  uint32_t index = 0;
  for (auto _ : state) {
    const T4<uint32_t> coord = T4<uint32_t>::GetCoordFromIndex(extent, index);
    benchmark::DoNotOptimize(T4<uint32_t>::GetLinearIndex(extent, coord));
    // 4099 is odd and the extent holds 2^18 = 262,144 positions, so index stays in range and
    // visits each position once before repeating.
    index = (index + 4099) % (2 * 64 * 64 * 32);
  }
}
BENCHMARK(BM_T4LinearIndexRoundTrip);

void BM_RoiIntersectAndAlign(benchmark::State& state) {
  Roi a({0, -3, 5, 0}, {1, 40, 40, 32});
  const Roi b({0, 0, 0, 0}, {1, 64, 64, 32});
  const T4<uint32_t> block(1, 4, 8, 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.Intersect(b).AlignOutward(block));
    a.coord.w = (a.coord.w + 1) % 32;
  }
}
BENCHMARK(BM_RoiIntersectAndAlign);

struct BenchMarchConfig {
  uint32_t slice_num = 160;
  uint32_t slice_height = 1024;
  uint32_t slice_word = 4;
  uint32_t pe_num = 2;
  std::map<uint32_t, uint32_t> slice_group_map = {{1, 4}, {2, 4}, {4, 4}, {8, 4}};
};

void BM_SramAdvance(benchmark::State& state) {
  const BenchMarchConfig config;
  const SramRange range(2, 1024, 4, 1000, 3000);
  SramPosition position(4, 1000);
  int32_t wraps = 0;
  for (auto _ : state) {
    // The result is the next call's input, so the calls form a dependent chain and cannot overlap
    // freely.
    position = position.Advance(&config, 37, range, &wraps);
    benchmark::DoNotOptimize(position);
  }
}
BENCHMARK(BM_SramAdvance);

void BM_LayoutBlockShape(benchmark::State& state) {
  uint32_t layout = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetLayoutBlockShape(layout));
    layout = (layout + 7) % LAYOUT_NUM;
  }
}
BENCHMARK(BM_LayoutBlockShape);

void BM_IsSameLayoutBlock(benchmark::State& state) {
  uint32_t a = 0;
  // The first call uses 265 before any modulo, so the table needs more than 265 layouts.
  uint32_t b = 265;
  for (auto _ : state) {
    benchmark::DoNotOptimize(IsSameLayoutBlock(a, b));
    a = (a + 3) % LAYOUT_NUM;
    b = (b + 5) % LAYOUT_NUM;
  }
}
BENCHMARK(BM_IsSameLayoutBlock);

void BM_LayoutByteStrides(benchmark::State& state) {
  const T4<uint32_t> block(1, 1, 8, 4);
  const T4<uint32_t> aligned(1, 64, 64, 32);
  uint32_t order = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetLayoutByteStrides(order, block, aligned, 8));
    order = (order + 1) % 15;
  }
}
BENCHMARK(BM_LayoutByteStrides);

}  // namespace
}  // namespace qxdk

BENCHMARK_MAIN();
