// ROI inference as the layer-group search runs it, once per tile: a group of 100 convolution,
// element-wise and concat instructions over 1,000 output tiles on a second-generation march. The
// reference is a plain loop of math ROIs over the same tiles; the aligned ROIs and the bloating
// with its flag clear should stay within 3x of it, and with the flag set on tiles that are already
// aligned within 4x. The widening case, where every tile is moved to its alignment, is reported.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/roi_inference.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/v31_config.h"
#include "runtime/element_type.h"
#include "runtime/layout_table.h"

namespace qxdk {
namespace {

// A second-generation march whose block size in words is fixed; the ROI rules read its code only.
class BenchMarch : public V31Config {
 public:
  BenchMarch() : V31Config(kMarchV31) {}
  uint32_t GetBlockSizeInWords(uint32_t, uint32_t) const override { return 1; }
};

constexpr uint32_t kTiles = 1000;
constexpr uint32_t kInsts = 100;

std::shared_ptr<Tensor> Make(const std::string& name, int32_t kind, const T4<uint32_t>& dims, uint32_t w_align) {
  auto t = Tensor::Create(name, kind, kind == kTensorBias ? ELEMENT_TYPE_INT32 : ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = LAYOUT_NHWC_NATIVE;
  t->attributes->min_sram_layout_alignment = {1, 1, 1, 1};
  t->attributes->min_loadstore_alignment = {1, 1, w_align, 1};
  return t;
}

// The group: convolutions, element-wise additions and channel concatenations in turn, each over
// tensors of its own. `w_align` is every tensor's w alignment; `with_windows` leaves out the
// convolutions, whose padded windows never start on a w alignment above 1.
std::vector<std::shared_ptr<Inst>> MakeGroup(uint32_t w_align, bool with_windows) {
  const T4<uint32_t> dims(1, 64, 64, 32);
  std::vector<std::shared_ptr<Inst>> group;
  for (uint32_t i = 0; group.size() < kInsts; ++i) {
    const std::string n = std::to_string(i);
    auto out = Make("out" + n, kTensorFeature, dims, w_align);
    switch (i % 3) {
      case 0:
        if (!with_windows) continue;
        group.push_back(MakeConvInst(
            "conv" + n, Make("in" + n, kTensorFeature, dims, w_align), Make("w" + n, kTensorWeight, {32, 3, 3, 32}, 1),
            Make("b" + n, kTensorBias, {1, 1, 1, 32}, 1), nullptr, out, {3, 3}, {1, 1}, {1, 1}, 1));
        break;
      case 1:
        group.push_back(MakeElementwiseInst(
            "add" + n, ElementwiseInst::ADD,
            {Make("a" + n, kTensorFeature, dims, w_align), Make("b" + n, kTensorFeature, dims, w_align)}, out));
        break;
      default:
        group.push_back(MakeConcatSplitInst("concat" + n, 3,
                                            {Make("l" + n, kTensorFeature, {1, 64, 64, 16}, w_align),
                                             Make("r" + n, kTensorFeature, {1, 64, 64, 16}, w_align)},
                                            {out}, {32}));
        break;
    }
  }
  return group;
}

// 1,000 tiles of 8 rows and 16 columns over the 64 x 64 outputs; `shift` moves each off the
// 16-column grid.
std::vector<Roi> MakeTiles(int32_t shift) {
  std::vector<Roi> tiles;
  for (uint32_t i = 0; i < kTiles; ++i) {
    const int32_t h = static_cast<int32_t>(i % 8) * 8;
    const int32_t w = static_cast<int32_t>((i / 8) % 3) * 16 + shift;
    tiles.emplace_back(T4<int32_t>(0, h, w, 0), T4<uint32_t>(1, 8, 16, 32));
  }
  return tiles;
}

struct Setup {
  Setup(uint32_t w_align, bool with_windows, int32_t shift)
      : group(MakeGroup(w_align, with_windows)), tiles(MakeTiles(shift)) {
    options.march_config = &march;
  }
  BenchMarch march;
  std::vector<std::shared_ptr<Inst>> group;
  std::vector<Roi> tiles;
  RoiInferOptions options;
};

template <typename Op>
void RunOverTiles(benchmark::State& state, Setup& setup, Op op) {
  for (auto _ : state) {
    size_t total = 0;
    for (const Roi& tile : setup.tiles) {
      const std::vector<Roi> output{tile};
      for (const auto& inst : setup.group) total += op(*inst, output).size();
    }
    benchmark::DoNotOptimize(total);
  }
}

Setup& Plain() {
  static Setup setup(1, true, 0);
  return setup;
}

void BM_MathReference(benchmark::State& state) {
  Setup& s = Plain();
  RunOverTiles(state, s,
               [&](const Inst& i, const std::vector<Roi>& o) { return i.InferMathRoiBackward(o, s.options); });
}
BENCHMARK(BM_MathReference)->Unit(benchmark::kMillisecond);

void BM_Aligned(benchmark::State& state) {
  Setup& s = Plain();
  RunOverTiles(state, s,
               [&](const Inst& i, const std::vector<Roi>& o) { return i.InferAlignedRoiBackward(o, s.options); });
}
BENCHMARK(BM_Aligned)->Unit(benchmark::kMillisecond);

void BM_BloatFlagClear(benchmark::State& state) {
  Setup& s = Plain();
  RunOverTiles(state, s,
               [&](const Inst& i, const std::vector<Roi>& o) { return BloatRoisToAlignment(i, o, s.options); });
}
BENCHMARK(BM_BloatFlagClear)->Unit(benchmark::kMillisecond);

void BM_BloatFlagSetAligned(benchmark::State& state) {
  Setup& s = Plain();
  RoiInferOptions bloat = s.options;
  bloat.bloat_to_alignment = true;
  RunOverTiles(state, s, [&](const Inst& i, const std::vector<Roi>& o) { return BloatRoisToAlignment(i, o, bloat); });
}
BENCHMARK(BM_BloatFlagSetAligned)->Unit(benchmark::kMillisecond);

// Element-wise and concat instructions whose tensors are aligned to 8 columns, over tiles that
// start 4 columns past the grid: every tile is widened once.
Setup& Widening() {
  static Setup setup(8, false, 4);
  return setup;
}

void BM_MathReferenceWideningGroup(benchmark::State& state) {
  Setup& s = Widening();
  RunOverTiles(state, s,
               [&](const Inst& i, const std::vector<Roi>& o) { return i.InferMathRoiBackward(o, s.options); });
}
BENCHMARK(BM_MathReferenceWideningGroup)->Unit(benchmark::kMillisecond);

void BM_BloatWidening(benchmark::State& state) {
  Setup& s = Widening();
  RoiInferOptions bloat = s.options;
  bloat.bloat_to_alignment = true;
  RunOverTiles(state, s, [&](const Inst& i, const std::vector<Roi>& o) { return BloatRoisToAlignment(i, o, bloat); });
}
BENCHMARK(BM_BloatWidening)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"aligned ROIs vs math ROIs", "BM_Aligned", "BM_MathReference", 3.0},
       {"bloating, flag clear, vs math ROIs", "BM_BloatFlagClear", "BM_MathReference", 3.0},
       {"bloating, flag set, aligned tiles, vs math ROIs", "BM_BloatFlagSetAligned", "BM_MathReference", 4.0},
       {"bloating that widens every tile vs math ROIs (reported)", "BM_BloatWidening", "BM_MathReferenceWideningGroup",
        8.0}});
}
