// The reference evaluation of a zoned lookup table beside a plain 16-bit table lookup over the
// same million int16 inputs: the zoned evaluation should stay within 8 times the plain lookup.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/ratio_main.h"
#include "common/lut_attr.h"
#include "common/t4.h"
#include "march/zone_lut.h"
#include "runtime/base/element_type.h"

namespace {

constexpr uint32_t kCount = 1u << 20;

const std::vector<int32_t>& Inputs() {
  static const std::vector<int32_t> inputs = [] {
    std::vector<int32_t> values(kCount);
    std::mt19937 gen(7);
    std::uniform_int_distribution<int32_t> pick(-32768, 32767);
    for (auto& v : values) v = pick(gen);
    return values;
  }();
  return inputs;
}

// A dense zone around 0, a sparse zone beside it, lines on both sides and constant ends.
const qxdk::lut::LutAttrForZ9& Attr() {
  static const qxdk::lut::LutAttrForZ9 attr = [] {
    qxdk::lut::LutAttrForZ9 a;
    a.dense_k = 1;
    a.dense_b = 1024;
    a.dense_lsh = 4;
    a.dense_rsh = 0;
    a.dense_min = -1024;
    a.dense_max = 1023;
    a.sparse_k = 1;
    a.sparse_b = -1024;
    a.sparse_lsh = 4;
    a.sparse_rsh = 4;
    a.sparse_min = 1024;
    a.sparse_max = 9999;
    a.left_k = 3;
    a.left_rsh = 2;
    a.left_min = -30000;
    a.left_max = -1025;
    a.right_k = 1;
    a.right_rsh = 1;
    a.right_min = 10000;
    a.right_max = 30000;
    a.xmin_min = -32768;
    a.xmin_max = -30001;
    a.xmax_min = 30001;
    a.xmax_max = 32767;
    a.dense_table.resize(129);
    a.sparse_table.resize(577);
    for (size_t i = 0; i < a.dense_table.size(); ++i) a.dense_table[i] = static_cast<int16_t>(i * 37 - 2000);
    for (size_t i = 0; i < a.sparse_table.size(); ++i) a.sparse_table[i] = static_cast<int16_t>(i * 11);
    return a;
  }();
  return attr;
}

void BM_EvaluateZoneLut(benchmark::State& state) {
  const qxdk::T4<uint32_t> dims{1, 1, 1, kCount};
  const qxdk::Roi whole{{0, 0, 0, 0}, {0, 0, 0, 0}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(qxdk::lut::EvaluateZoneLut(Inputs(), dims, Attr(), ELEMENT_TYPE_INT16, whole));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCount);
}

// The same outputs read from a full 65536-entry table, into a fresh result vector as above.
void BM_PlainTableLookup(benchmark::State& state) {
  static const std::vector<int16_t> table = [] {
    std::vector<int32_t> all(65536);
    for (int32_t i = 0; i < 65536; ++i) all[static_cast<size_t>(i)] = i - 32768;
    const std::vector<int32_t> out =
        qxdk::lut::EvaluateZoneLut(all, {1, 1, 1, 65536}, Attr(), ELEMENT_TYPE_INT16, {{0, 0, 0, 0}, {0, 0, 0, 0}});
    return std::vector<int16_t>(out.begin(), out.end());
  }();
  for (auto _ : state) {
    const std::vector<int32_t>& in = Inputs();
    std::vector<int32_t> out(in.size(), 0);
    for (size_t i = 0; i < in.size(); ++i) out[i] = table[static_cast<uint16_t>(in[i] + 32768)];
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCount);
}

BENCHMARK(BM_EvaluateZoneLut)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTableLookup)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"zoned lookup-table evaluation over a plain 16-bit table lookup",
                                          "BM_EvaluateZoneLut", "BM_PlainTableLookup", 8.0}});
}
