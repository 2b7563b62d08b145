// The first chip's convolution handler against a plain loop measured in the same run: RunConv of
// a 56 x 56 x 32 feature with a 3 x 3 kernel into 32 int8 channels (gathering the operands from
// SRAM, computing, writing back) against a plain C++ loop over the same native data computing the
// same products, sums, shifts and clamps.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/ratio_main.h"
#include "common/tqf_base.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_conv_handler.h"
#include "sim/q7_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace {

using qxdk::T4;

// Runs one convolution through the Q7 simulator's handler and through a plain loop, with operands
// from the same formulas. ConvSetUp converts the feature, weights and bias words to their SRAM
// layouts, writes them to separate slices, and prepares the convolution with its four setting
// instructions. Its Run method resets the simulator's lists and calls RunConv, so each iteration
// repeats the same work. The plain loop reads native data and applies the same bias shift, output
// shift and clamp.
constexpr uint32_t kSide = 56;
constexpr uint32_t kChannels = 32;
constexpr uint32_t kKernel = 3;
constexpr uint32_t kBiasShift = 2;
constexpr uint32_t kOutShift = 6;

// The values lie in -11 to 11 here and in -4 to 4 for the weights, so a sum of 288 products stays
// within 12,672 either way.
int8_t FeatureAt(size_t i) { return static_cast<int8_t>(static_cast<int>(i * 37 % 23) - 11); }
int8_t WeightAt(size_t i) { return static_cast<int8_t>(static_cast<int>(i * 13 % 9) - 4); }
// Runs from -40 to 53 over the 32 channels; it has to fit int8 because the packed bias word keeps
// only its low byte.
int32_t BiasAt(uint32_t c) { return 3 * static_cast<int32_t>(c) - 40; }

// Makes an instruction and sets just the listed pairs of field index and value; other fields keep
// what the constructor gave them.
template <typename T>
std::shared_ptr<T> With(std::initializer_list<std::pair<size_t, uint32_t>> fields) {
  auto inst = std::make_shared<T>();
  for (const auto& [index, value] : fields) inst->SetFieldValue(index, value);
  return inst;
}

// Writes `laid` from row 0 of slice `slice` on, over `columns` columns of `step` slices.
void WriteRun(qxdk::Q7Q7ASimulator& simulator, const std::vector<uint8_t>& laid, uint32_t step, uint32_t slice,
              uint32_t columns) {
  const qxdk::MarchConfig& config = simulator.march_config();
  simulator.sram_model.Write(laid.data(), qxdk::MakeQ7SramRange(step, config.slice_height, slice, columns),
                             qxdk::SramPosition(static_cast<int32_t>(slice), 0), static_cast<uint32_t>(laid.size()),
                             {1}, {0}, 1);
}

// Feature at slices 0-31, output at 32-63, weights at 64, bias words at 96.
struct ConvSetUp {
  ConvSetUp() : simulator(qxdk::MakeMarchConfig(qxdk::kMarchQ7), 0) {
    const qxdk::MarchConfig& config = simulator.march_config();
    std::vector<int8_t> feature(size_t{kSide} * kSide * kChannels);
    for (size_t i = 0; i < feature.size(); ++i) feature[i] = FeatureAt(i);
    // The native size is enough because 56 is a multiple of 8 and 32 a multiple of 4, so the
    // layout adds no padding.
    std::vector<uint8_t> laid(feature.size());
    qxdk::SimConvertLayout(laid.data(), LAYOUT_NHCW_8W4C, feature.data(), ELEMENT_TYPE_INT8,
                           T4<uint32_t>(1, kSide, kSide, kChannels));
    // Four columns of 8 slices cover slices 0 to 31.
    WriteRun(simulator, laid, 8, 0, 4);

    std::vector<int8_t> weight(size_t{kChannels} * kKernel * kKernel * kChannels);
    for (size_t i = 0; i < weight.size(); ++i) weight[i] = WeightAt(i);
    laid.resize(weight.size());
    qxdk::SimConvertLayout(laid.data(), LAYOUT_NCHW_8N4C, weight.data(), ELEMENT_TYPE_INT8,
                           T4<uint32_t>(kChannels, kKernel, kKernel, kChannels));
    WriteRun(simulator, laid, 8, 64, 1);

    std::vector<int32_t> words(kChannels);
    for (uint32_t c = 0; c < kChannels; ++c) {
      // Packs the bias into bits 0 to 7, its shift from bit 8 and the output shift from bit 13.
      // Channel 0 gives 0xD8 | 0x200 | 0xC000 = 0xC2D8. Without the cast to uint8_t, the sign bits
      // of a negative bias would overwrite both shifts.
      words[c] = static_cast<int32_t>(static_cast<uint8_t>(BiasAt(c)) | kBiasShift << 8 | kOutShift << 13);
    }
    laid.resize(words.size() * 4);
    qxdk::SimConvertLayout(laid.data(), LAYOUT_NHWC_4N, words.data(), ELEMENT_TYPE_INT32,
                           T4<uint32_t>(kChannels, 1, 1, 1));
    // Reverses the bytes of each word, so on a little-endian host 0xC2D8 is stored as 00 00 C2 D8.
    for (size_t at = 0; at < laid.size(); at += 4) std::reverse(laid.begin() + at, laid.begin() + at + 4);
    WriteRun(simulator, laid, config.GetBlockSizeInWords(LAYOUT_NHWC_4N, 32) & 0xFF, 96, 1);

    // A row of one channel block is 56 x 4 bytes: 7 rows of the 8-slice column.
    const uint32_t rows = kSide * 4 / 32;
    const uint32_t blocks = kChannels / 4;
    // The sizes follow from the constants above: field 3 is 9 x 8 = 72 and field 7 is 32 / 8 - 1 =
    // 3, a count less one.
    conv = With<qxdk::isa::Q7Conv>({{3, kKernel * kKernel * blocks},
                                    {4, kKernel * kKernel},
                                    {5, kKernel - 1},
                                    {6, kKernel},
                                    {7, kChannels / 8 - 1},
                                    {8, 1},
                                    {9, 1}});
    feature_addr = With<qxdk::isa::Q7SetFeatureAddr>({{2, 3}, {3, 3}, {4, 8}, {6, 0}});
    conv_addr = With<qxdk::isa::Q7SetConvAddr>({{0, 24}, {2, 16}});
    // Here rows is 7 and blocks is 8, so one feature line with all its channels takes 56 rows. The
    // side and block counts are given less one, as 55 and 7.
    set_feature =
        With<qxdk::isa::Q7SetFeature>({{0, rows}, {1, rows * blocks}, {2, kSide - 1}, {3, kSide - 1}, {4, blocks - 1}});
    set_output = With<qxdk::isa::Q7SetOutput>(
        {{1, 1}, {2, 1}, {6, rows * blocks}, {7, rows}, {8, kSide - 1}, {9, kSide / 8 - 1}});
  }

  // Clears what the previous run may have left in the two lists and installs the four settings
  // again. The instruction objects are reused, so little besides RunConv is timed.
  void Run() {
    simulator.outstanding.clear();
    simulator.tqf_records.clear();
    simulator.pending_settings = {feature_addr, conv_addr, set_feature, set_output};
    qxdk::RunConv(simulator, conv);
  }

  qxdk::Q7Q7ASimulator simulator;
  std::shared_ptr<qxdk::isa::Q7Conv> conv;
  std::shared_ptr<const qxdk::BInst> feature_addr, conv_addr, set_feature, set_output;
};

void BM_Q7RunConv(benchmark::State& state) {
  ConvSetUp set_up;
  for (auto _ : state) {
    set_up.Run();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Q7RunConv)->Unit(benchmark::kMillisecond);

// The same convolution over native NHWC data: products and sums over the 3 x 3 window (zero
// outside the feature), the shifted bias, the output shift and the int8 clamp.
void BM_PlainConvLoop(benchmark::State& state) {
  // Filled by the same index formulas as the simulator's operands before their layout conversion,
  // so both sides compute on equal data.
  std::vector<int8_t> feature(size_t{kSide} * kSide * kChannels);
  for (size_t i = 0; i < feature.size(); ++i) feature[i] = FeatureAt(i);
  std::vector<int8_t> weight(size_t{kChannels} * kKernel * kKernel * kChannels);
  for (size_t i = 0; i < weight.size(); ++i) weight[i] = WeightAt(i);
  std::vector<int8_t> out(size_t{kSide} * kSide * kChannels);
  for (auto _ : state) {
    for (uint32_t y = 0; y < kSide; ++y) {
      for (uint32_t x = 0; x < kSide; ++x) {
        for (uint32_t o = 0; o < kChannels; ++o) {
          int32_t sum = 0;
          for (uint32_t ky = 0; ky < kKernel; ++ky) {
            // The 1 subtracted is the padding that keeps the output at 56 x 56. At y = 0 and ky =
            // 0 the row is -1, which is skipped and so counts as zeros.
            const int32_t fy = static_cast<int32_t>(y + ky) - 1;
            if (fy < 0 || fy >= static_cast<int32_t>(kSide)) continue;
            for (uint32_t kx = 0; kx < kKernel; ++kx) {
              const int32_t fx = static_cast<int32_t>(x + kx) - 1;
              if (fx < 0 || fx >= static_cast<int32_t>(kSide)) continue;
              const int8_t* f = &feature[(size_t(fy) * kSide + size_t(fx)) * kChannels];
              const int8_t* w = &weight[((size_t{o} * kKernel + ky) * kKernel + kx) * kChannels];
              for (uint32_t i = 0; i < kChannels; ++i) sum += f[i] * w[i];
            }
          }
          // Multiplying by 4 stands in for the left shift, as the bias can be negative. The right
          // shift rounds down with no rounding term: for o = 0 and a sum of 1000, (1000 - 160) >>
          // 6 = 13.
          const int32_t v = (sum + BiasAt(o) * (1 << kBiasShift)) >> kOutShift;
          out[(size_t{y} * kSide + x) * kChannels + o] = static_cast<int8_t>(std::clamp(v, -128, 127));
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainConvLoop)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv, {{"Q7 RunConv 56x56x32 -> 32, 3x3 vs plain loop", "BM_Q7RunConv", "BM_PlainConvLoop", 2.0}});
}
