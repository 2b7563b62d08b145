// Whole go words of the second-generation units against plain loops computing the same results:
// the DSU's 3x3 max pooling over 1x112x112x64 int8 (read from SRAM, pooled, written back), and
// the element-wise addition with per-channel shifts (code 32) over 1x64x64x64 int8, both its
// evaluation and its whole instruction.
//
// The evaluation's target is 3.5 times. The plain loop is written for these four operands; the
// evaluation reads any operands broadcast along any directions: per output element four reads
// through each operand's row and channel tables, the shift and sum in 64 bits and the rounding
// with its mode taken at run time. In a profile (instructions counted) of EvaluateEltwise that
// loop is 95% and zeroing the result 5%. The rounded shift was a call per element (26% of the
// instructions); inlined in the loop it leaves 13% fewer instructions and 3.05 to 3.08 of time
// (3.18 to 3.51 before).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/ratio_main.h"
#include "common/layout_helpers.h"
#include "hwmodel/eltwise_compute.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

constexpr uint32_t kPoolSize = 112;
constexpr uint32_t kChannels = 64;

// A tensor of `dims` in `series` from slice `slice`: one block per row, channels innermost, its
// rows running on into the next slice groups.
struct Placement {
  isa::V31TensorRange range;
  isa::V31TensorStride stride;
};

Placement Place(const MarchConfig& config, const T4<uint32_t>& dims, uint32_t series, uint32_t bits, uint32_t slice) {
  const T4<uint32_t> block = GetLayoutBlockShape(config.GetLayoutBySeries(series, bits));
  const T4<uint32_t> blocks = dims.AlignCeil(block) / block;
  Placement p;
  p.range.SetTensorSelector(isa::tensor_selector_t::OUTPUT);
  p.range.SetRangeSliceId(slice);
  p.range.SetRangeSliceOffset(0);
  p.range.SetRangeSize(blocks.reduceMultiply());
  p.range.SetRangeStart(0);
  p.range.SetElementType(bits == 8    ? isa::element_type_t::BITS_8
                         : bits == 16 ? isa::element_type_t::BITS_16
                                      : isa::element_type_t::BITS_32);
  p.stride.SetStrideC(1);
  p.stride.SetStrideW(blocks.c);
  p.stride.SetStrideH(blocks.c * blocks.w);
  p.stride.SetStrideN(blocks.c * blocks.w * blocks.h);
  return p;
}

std::vector<int8_t> Values(size_t count, uint32_t seed) {
  std::vector<int8_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<int8_t>((i * seed + 11) % 251);
  return v;
}

// A simulator whose units have a timing record, run once and find their tensors in SRAM.
struct UnitFixture {
  UnitFixture() : simulator(MakeMarchConfig(kMarchV31)) {
    simulator.tqf_records.push_back(MakeTQFForSim(nullptr));
    for (V31ComputingModule* unit : {static_cast<V31ComputingModule*>(&simulator.dsu_module),
                                     static_cast<V31ComputingModule*>(&simulator.eltwise_module),
                                     static_cast<V31ComputingModule*>(&simulator.store_module)}) {
      unit->tqf_index = 0;
      unit->repeat.SetRepeatRegister(15);
    }
  }
  template <typename T>
  void Put(const Placement& p, const T4<uint32_t>& dims, uint32_t series, const std::vector<FeatureValue<T>>& data) {
    simulator.store_module.AddSramAccessRecords({"setup"}, false);
    WriteFeatureToSram<T>(simulator.store_module, "setup", dims, series, p.range, p.stride, data, {1, 1, 1, 1},
                          {0, 0, 0, 0});
    simulator.store_module.sram_access_records.clear();
  }
  std::vector<int8_t> Get(const Placement& p, const T4<uint32_t>& dims, uint32_t series) {
    return V31ReadFeatureUnaligned<int8_t>(simulator.store_module, kDoNotRecordStream, dims, series, p.range, p.stride,
                                           {0, 0, 0, 0});
  }
  V31Simulator simulator;
};

// ---- DSU max pooling ----

const T4<uint32_t> kPoolDims(1, kPoolSize, kPoolSize, kChannels);

struct PoolFixture : UnitFixture {
  PoolFixture() : input(Values(kPoolDims.reduceMultiply(), 37)) {
    V31DsuModule& dsu = simulator.dsu_module;
    const MarchConfig& config = simulator.march_config();
    const Placement fin = Place(config, kPoolDims, 0, 8, 0);
    const Placement fout = Place(config, kPoolDims, 0, 8, 256);
    dsu.fin_range = fin.range;
    dsu.fin_stride = fin.stride;
    dsu.fout_range = out_range = fout.range;
    dsu.fout_stride = out_stride = fout.stride;
    for (isa::V31TensorSize* size : {&dsu.fin_size, &dsu.fout_size}) {
      size->SetSizeH(kPoolSize - 1);
      size->SetSizeW(kPoolSize - 1);
      size->SetSizeC(kChannels - 1);
    }
    dsu.pool.SetPoolKernel(1);
    dsu.pool.SetPoolMode(isa::pool_mode_t::MAX);
    dsu.pool.SetPoolPadH(true);
    dsu.pool.SetPoolPadW(true);
    dsu.dsu.SetPaddingValue(-128);
    dsu.dsu.SetPadMode(isa::pad_mode_t::MODE_0);
    dsu.dsu.SetDsuFlagA(isa::dsu_flag_t::OFF);
    Put<int8_t>(fin, kPoolDims, 0, input);
  }
  void Run() {
    simulator.dsu_module.sram_access_records.clear();
    simulator.dsu_module.Execute();
  }
  std::vector<int8_t> input;
  isa::V31TensorRange out_range;
  isa::V31TensorStride out_stride;
};

// The maximum of each output's window, element by element, as the window loop of the pooling
// arithmetic benchmark does.
std::vector<int8_t> PlainMaxPool(const std::vector<int8_t>& in) {
  const int size = static_cast<int>(kPoolSize);
  std::vector<int8_t> out(in.size());
  for (int h = 0; h < size; ++h) {
    for (int w = 0; w < size; ++w) {
      for (uint32_t c = 0; c < kChannels; ++c) {
        int32_t acc = -128;
        for (int r = 0; r < 3; ++r) {
          for (int q = 0; q < 3; ++q) {
            const int i = h - 1 + r;
            const int j = w - 1 + q;
            int32_t x = -128;
            if (i >= 0 && j >= 0 && i < size && j < size)
              x = in[(static_cast<size_t>(i) * kPoolSize + j) * kChannels + c];
            acc = std::max(acc, x);
          }
        }
        out[(static_cast<size_t>(h) * kPoolSize + w) * kChannels + c] = static_cast<int8_t>(acc);
      }
    }
  }
  return out;
}

void BM_DsuMaxPoolExecute(benchmark::State& state) {
  PoolFixture f;
  f.Run();
  if (f.Get({f.out_range, f.out_stride}, kPoolDims, 0) != PlainMaxPool(f.input)) {
    std::fprintf(stderr, "the DSU pooling differs from the plain loop\n");
    std::abort();
  }
  for (auto _ : state) f.Run();
}
BENCHMARK(BM_DsuMaxPoolExecute)->Unit(benchmark::kMillisecond);

void BM_PlainMaxPool(benchmark::State& state) {
  const std::vector<int8_t> in = Values(kPoolDims.reduceMultiply(), 37);
  for (auto _ : state) benchmark::DoNotOptimize(PlainMaxPool(in));
}
BENCHMARK(BM_PlainMaxPool)->Unit(benchmark::kMillisecond);

// ---- Element-wise addition with per-channel shifts ----

constexpr uint32_t kEltSize = 64;
const T4<uint32_t> kEltDims(1, kEltSize, kEltSize, kChannels);
const T4<uint32_t> kPerChannel(1, 1, 1, kChannels);

// Channel c: b shifted by c % 3 - 1 (left for -1), the sum right by c % 4, rounded half up.
int32_t FirstShift(uint32_t c) { return static_cast<int32_t>(c % 3) - 1; }
int32_t SecondShift(uint32_t c) { return static_cast<int32_t>(c % 4); }

struct EltFixture : UnitFixture {
  EltFixture() : a(Values(kEltDims.reduceMultiply(), 29)), b(Values(kChannels, 53)) {
    V31EltwiseModule& unit = simulator.eltwise_module;
    const MarchConfig& config = simulator.march_config();
    const Placement pa = Place(config, kEltDims, 0, 8, 0);
    const Placement pb = Place(config, kPerChannel, 0, 8, 64);
    const Placement ps = Place(config, kPerChannel, 5, 32, 96);
    const Placement po = Place(config, kEltDims, 0, 8, 256);
    unit.a_range = pa.range;
    unit.a_stride = pa.stride;
    unit.b_range = pb.range;
    unit.b_stride = pb.stride;
    unit.s_range = ps.range;
    unit.s_stride = ps.stride;
    unit.fout_range = out_range = po.range;
    unit.fout_stride = out_stride = po.stride;
    for (isa::V31TensorSize* size : {&unit.a_size, &unit.fout_size}) {
      size->SetSizeH(kEltSize - 1);
      size->SetSizeW(kEltSize - 1);
      size->SetSizeC(kChannels - 1);
    }
    unit.eltwise.SetBroadcastFuncOp(3, 1);
    unit.eltwise.SetSquantiMode(isa::squanti_mode_t::MODE_1);
    unit.eltwise.SetEltwiseCount(1);
    std::vector<int32_t> words(kChannels);
    for (uint32_t c = 0; c < kChannels; ++c) {
      const int32_t s1 = FirstShift(c);
      const uint32_t magnitude = static_cast<uint32_t>(s1 < 0 ? -s1 : s1);
      words[c] =
          static_cast<int32_t>((magnitude << 8) | (s1 < 0 ? 1U << 13 : 0U) | static_cast<uint32_t>(SecondShift(c)));
    }
    Put<int8_t>(pa, kEltDims, 0, a);
    Put<int8_t>(pb, kPerChannel, 0, b);
    Put<int32_t>(ps, kPerChannel, 5, words);
    // The evaluation's operands: a, b per channel, and the two shifts per channel.
    operands.resize(4);
    operands[0] = {std::vector<int32_t>(a.begin(), a.end()), kEltDims, 1};
    operands[1] = {std::vector<int32_t>(b.begin(), b.end()), kPerChannel, 1};
    operands[2].extent = operands[3].extent = kPerChannel;
    for (uint32_t c = 0; c < kChannels; ++c) {
      operands[2].values.push_back(FirstShift(c));
      operands[3].values.push_back(SecondShift(c));
    }
  }
  void Run() {
    simulator.eltwise_module.sram_access_records.clear();
    simulator.eltwise_module.Execute();
  }
  std::vector<int8_t> a;
  std::vector<int8_t> b;
  std::vector<EltwiseOperand> operands;
  isa::V31TensorRange out_range;
  isa::V31TensorStride out_stride;
};

// The sums of the addition as int32 values, in plain loops.
std::vector<int32_t> PlainAdd(const std::vector<int8_t>& a, const std::vector<int8_t>& b) {
  std::vector<int32_t> out(a.size());
  for (size_t p = 0; p < a.size() / kChannels; ++p) {
    for (uint32_t c = 0; c < kChannels; ++c) {
      const int32_t s1 = FirstShift(c);
      const int32_t s2 = SecondShift(c);
      const int32_t shifted = s1 < 0 ? static_cast<int32_t>(static_cast<uint32_t>(b[c]) << -s1) : b[c] >> s1;
      const int64_t x = int64_t{shifted} + a[p * kChannels + c];
      out[p * kChannels + c] = static_cast<int32_t>(s2 == 0 ? x : (x + (int64_t{1} << (s2 - 1))) >> s2);
    }
  }
  return out;
}

std::vector<int8_t> PlainAddSaturated(const std::vector<int8_t>& a, const std::vector<int8_t>& b) {
  const std::vector<int32_t> sums = PlainAdd(a, b);
  std::vector<int8_t> out(sums.size());
  for (size_t i = 0; i < sums.size(); ++i) out[i] = static_cast<int8_t>(std::clamp(sums[i], -128, 127));
  return out;
}

void BM_EltwiseAddEvaluation(benchmark::State& state) {
  EltFixture f;
  if (EvaluateEltwise(32, f.operands, kEltDims, 1) != PlainAdd(f.a, f.b)) {
    std::fprintf(stderr, "the element-wise evaluation differs from the plain loop\n");
    std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(EvaluateEltwise(32, f.operands, kEltDims, 1));
}
BENCHMARK(BM_EltwiseAddEvaluation)->Unit(benchmark::kMillisecond);

void BM_EltwiseAddExecute(benchmark::State& state) {
  EltFixture f;
  f.Run();
  if (f.Get({f.out_range, f.out_stride}, kEltDims, 0) != PlainAddSaturated(f.a, f.b)) {
    std::fprintf(stderr, "the element-wise instruction differs from the plain loop\n");
    std::abort();
  }
  for (auto _ : state) f.Run();
}
BENCHMARK(BM_EltwiseAddExecute)->Unit(benchmark::kMillisecond);

void BM_PlainAdd(benchmark::State& state) {
  const std::vector<int8_t> a = Values(kEltDims.reduceMultiply(), 29);
  const std::vector<int8_t> b = Values(kChannels, 53);
  for (auto _ : state) benchmark::DoNotOptimize(PlainAdd(a, b));
}
BENCHMARK(BM_PlainAdd)->Unit(benchmark::kMillisecond);

void BM_PlainAddSaturated(benchmark::State& state) {
  const std::vector<int8_t> a = Values(kEltDims.reduceMultiply(), 29);
  const std::vector<int8_t> b = Values(kChannels, 53);
  for (auto _ : state) benchmark::DoNotOptimize(PlainAddSaturated(a, b));
}
BENCHMARK(BM_PlainAddSaturated)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"DSU 3x3 max pooling of 1x112x112x64 (SRAM in and out) against a plain window loop", "BM_DsuMaxPoolExecute",
        "BM_PlainMaxPool", 4},
       {"element-wise addition with per-channel shifts over 1x64x64x64, the evaluation against a plain loop",
        "BM_EltwiseAddEvaluation", "BM_PlainAdd", 3.5},
       {"element-wise addition with per-channel shifts over 1x64x64x64, the whole instruction against a plain loop",
        "BM_EltwiseAddExecute", "BM_PlainAddSaturated", 8}});
}
