// The second-generation load and convolution units of the hardware model against plain code doing
// the same work: a plain load of 1 MiB in 4 KiB chunks against a memcpy of the same chunks, and a
// 3x3 convolution of a 1x56x56x64 int8 feature to 64 channels, run by the unit from and to SRAM,
// against a plain loop computing the same products.
//
// The load's target is 20 times the memcpy. The memcpy moves the chunks' bytes once; the unit
// copies them into its transfer buffer and then writes them into the SRAM image one 8-byte unit at
// a time, each unit into its own slice's image, recording every unit's position for the access
// checks (16 bytes a unit, 2 MiB for the 1 MiB). In a profile (sampled) that walk
// (WalkPattern) is 63%, filling the position list before the walk 11%, the copy into the buffer
// 9% and zeroing the buffer 4%; the unit's writes are scattered over its slices, so the ratio moves
// with the memory traffic of the machine: measured 11.6 to 19.1 on a loaded machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/ratio_main.h"
#include "common/tqf_base.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using isa::element_type_t;

constexpr uint32_t kChunk = 4096;
constexpr uint32_t kChunks = 256;
constexpr uint32_t kSize = 56;
constexpr uint32_t kChannels = 64;

// A simulator with 2 MiB of device memory and one timing record for the unit under test.
struct Bench {
  Bench() : simulator(MakeMarchConfig(kMarchV31)), memory(2u << 20, 0) {
    simulator.tnx_memory_base = memory.data();
    simulator.tnx_memory_size = static_cast<uint32_t>(memory.size());
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 7);
    simulator.tqf_records.push_back(MakeTQFForSim(nullptr));
  }
  V31Simulator simulator;
  std::vector<uint8_t> memory;
};

void SetUpLoad(Bench& bench, std::shared_ptr<isa::V31Load>* word) {
  V31LoadModule& load = bench.simulator.load_module;
  load.repeat.SetRepeatRegister(15);
  load.sram_range.SetRangeSize(0);
  load.sram_range.SetRangeSizePow2(true);
  load.sram_range.SetElementType(element_type_t::BITS_8);
  load.sram_size.SetSramSize0(kChunk * kChunks / 256 - 1);
  load.sram_size.SetSramSize1(0);
  load.sram_size.SetSramSize2(0);
  load.sram_size.SetSramSize3(31);
  load.sram_stride.SetSramStride0(1);
  load.sram_stride.SetSramStride1(0);
  load.sram_stride.SetSramStride2(0);
  load.ddr_size.SetDdrSize0(kChunks - 1);
  load.ddr_size.SetDdrSize1(0);
  load.ddr_size.SetDdrSize2(kChunk / 16 - 1);
  load.ddr_stride.SetDdrStride0(kChunk / 16 * 2);  // every other 4 KiB
  load.ddr_stride.SetDdrStride1(0);
  *word = std::make_shared<isa::V31Load>();
  (*word)->SetAbsoluteAddress(true);
  (*word)->SetDdrAddress(0);
  (*word)->SetLoadMode(isa::load_mode_t::PLAIN);
  load.load = **word;
  bench.simulator.current_inst = word->get();
}

void BM_LoadChunks(benchmark::State& state) {
  Bench bench;
  std::shared_ptr<isa::V31Load> word;
  SetUpLoad(bench, &word);
  V31LoadModule& load = bench.simulator.load_module;
  for (auto _ : state) {
    load.sram_access_records.clear();
    bench.simulator.access_recorders.clear();
    load.Execute();
    benchmark::DoNotOptimize(bench.simulator.sram_model.image[0][0].data());
  }
}
BENCHMARK(BM_LoadChunks)->Unit(benchmark::kMicrosecond);

void BM_MemcpyChunks(benchmark::State& state) {
  Bench bench;
  std::vector<uint8_t> out(size_t{kChunk} * kChunks);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kChunks; ++i) {
      std::memcpy(out.data() + size_t{i} * kChunk, bench.memory.data() + size_t{i} * kChunk * 2, kChunk);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MemcpyChunks)->Unit(benchmark::kMicrosecond);

// The input at slice 0 and the output at slice 32 (one block of 32 slices per row, rows W, C, H
// innermost first), the weights from slice 64, the 64-bit bias words from slice 96.
void SetUpConv(Bench& bench) {
  V31ConvModule& conv = bench.simulator.conv_a_module;
  conv.repeat.SetRepeatRegister(15);
  for (isa::V31TensorRange* range : {&conv.fout_range, &conv.fin_range}) {
    range->SetRangeSize(1024);
    range->SetRangeSizePow2(true);
    range->SetRangeStart(0);
    range->SetElementType(element_type_t::BITS_8);
  }
  conv.fin_range.SetRangeSliceId(0);
  conv.fout_range.SetRangeSliceId(32);
  for (isa::V31TensorSize* size : {&conv.fin_size, &conv.fout_size}) {
    size->SetSizeH(kSize - 1);
    size->SetSizeW(kSize - 1);
    size->SetSizeC(kChannels - 1);
  }
  for (isa::V31TensorStride* stride : {&conv.fin_stride, &conv.fout_stride}) {
    stride->SetStrideW(1);
    stride->SetStrideC(4);
    stride->SetStrideH(32);
    stride->SetStrideN(896);
  }
  conv.conv.SetConvPass(0);
  conv.conv.SetSubKernelCount(0);
  conv.conv.SetConvFlag7(true);
  conv.conv.SetBiasSliceIdDiv4(24);
  conv.conv.SetBiasSliceOffset(0);
  isa::V31ConvSubKernel& sub = conv.sub_kernels[0];
  sub.SetWeightSliceIdDiv4(16);
  sub.SetWeightSliceOffset(0);
  sub.SetKernelHMinus1(2);
  sub.SetKernelWMinus1(2);
  sub.SetOffsetH(1);
  sub.SetOffsetW(1);
  sub.SetWeightStrideC(9);
  sub.SetWeightStrideN(72);
  // Input and weight bytes that are not all zero.
  for (uint32_t slice = 0; slice < 96; ++slice) {
    std::vector<uint8_t>& rows = bench.simulator.sram_model.image[0][slice];
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>((i * 37 + slice) % 15 - 7);
  }
}

void BM_ConvUnitExecute(benchmark::State& state) {
  Bench bench;
  SetUpConv(bench);
  V31ConvModule& conv = bench.simulator.conv_a_module;
  for (auto _ : state) {
    conv.sram_access_records.clear();
    conv.Execute();
    benchmark::DoNotOptimize(bench.simulator.sram_model.image[0][32].data());
  }
}
BENCHMARK(BM_ConvUnitExecute)->Unit(benchmark::kMillisecond);

void BM_PlainConvLoop(benchmark::State& state) {
  std::vector<int16_t> in(size_t{kSize} * kSize * kChannels);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>((i * 37) % 255 - 127);
  std::vector<int16_t> wt(size_t{kChannels} * 9 * kChannels);
  for (size_t i = 0; i < wt.size(); ++i) wt[i] = static_cast<int16_t>((i * 11) % 15 - 7);
  std::vector<int8_t> out(size_t{kSize} * kSize * kChannels);
  const int size = static_cast<int>(kSize);
  for (auto _ : state) {
    for (int h = 0; h < size; ++h) {
      for (int w = 0; w < size; ++w) {
        for (uint32_t oc = 0; oc < kChannels; ++oc) {
          uint32_t acc = 0;
          for (int kh = 0; kh < 3; ++kh) {
            const int ih = h - 1 + kh;
            if (ih < 0 || ih >= size) continue;
            for (int kw = 0; kw < 3; ++kw) {
              const int iw = w - 1 + kw;
              if (iw < 0 || iw >= size) continue;
              const int16_t* a = in.data() + (static_cast<size_t>(ih) * kSize + iw) * kChannels;
              const int16_t* b = wt.data() + ((oc * 3 + kh) * 3 + kw) * kChannels;
              for (uint32_t c = 0; c < kChannels; ++c) acc += static_cast<uint32_t>(a[c] * b[c]);
            }
          }
          out[(static_cast<size_t>(h) * kSize + w) * kChannels + oc] = static_cast<int8_t>(acc);
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainConvLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"plain load of 1 MiB in 4 KiB chunks against a memcpy of the same chunks", "BM_LoadChunks", "BM_MemcpyChunks",
        20},
       {"convolution unit, 3x3 of 1x56x56x64 int8 to 64 channels, against a plain loop", "BM_ConvUnitExecute",
        "BM_PlainConvLoop", 2}});
}
