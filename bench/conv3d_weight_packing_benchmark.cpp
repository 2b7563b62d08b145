// Window packing of a conv3d weight (256 filters of 3x3x3 over 256 channels, input depth 64)
// beside a plain std::copy of the packed bytes it produces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "bench/ratio_main.h"
#include "inst/conv_insts.h"
#include "pass/lowering/conv3d_tensors.h"
#include "pass/lowering/conv3d_weight_packing.h"

namespace {

using qxdk::Conv3dInst;
using qxdk::T4;
using qxdk::Tensor;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Times PackConv3dWeightWindows on a small conv3d graph against a copy of the bytes it leaves in
// the weight tensor, with a limit of 4.0 on the ratio. The packing replaces the weight's data in
// place, so each timed call needs a Graph of its own with an unpacked weight. The reference runs
// the packing once, untimed, to learn the content and size of what it has to copy.
constexpr uint32_t kChannels = 256;
constexpr uint32_t kFilters = 256;
constexpr uint32_t kKernel = 3;
constexpr uint32_t kDepth = 64;
constexpr uint32_t kAlignment = 16;

// A bias is int32 with one dimension and so takes the one-entry mapper; the other kinds are int8
// with five dimensions and take kConv3dMapper.
std::shared_ptr<Tensor> Make(const char* name, int32_t kind, const std::vector<uint32_t>& dims) {
  auto t = Tensor::Create(name, kind, kind == qxdk::kTensorBias ? ELEMENT_TYPE_INT32 : ELEMENT_TYPE_INT8);
  t->SetDimVectorMapper(kind == qxdk::kTensorBias ? std::vector<int32_t>{0} : qxdk::pass::kConv3dMapper);
  t->SetRealDimVector(dims);
  t->attributes->min_sram_layout_alignment = {1, 1, 1, 1};
  return t;
}

// Generated once from a fixed seed and kept constant, so every Graph starts from the same bytes.
const std::vector<int8_t>& WeightData() {
  static const std::vector<int8_t> data = [] {
    // The first factor is widened to size_t so that the whole product is computed in that type:
    // 256 * 27 * 256 = 1,769,472 bytes.
    std::vector<int8_t> bytes(size_t{kFilters} * kKernel * kKernel * kKernel * kChannels);
    std::mt19937 gen(3);
    for (auto& b : bytes) b = static_cast<int8_t>(gen());
    return bytes;
  }();
  return data;
}

// The convolution with its tensors. x and w are kept as members because the packing takes them
// beside the instruction, and they must be the same tensors the instruction has as inputs.
struct Graph {
  Graph() {
    x = Make("x", qxdk::kTensorFeature, {1, 16, 16, kDepth, kChannels});
    w = Make("w", qxdk::kTensorWeight, {kFilters, kKernel, kKernel, kKernel, kChannels});
    w->SetData(WeightData());
    auto b = Make("b", qxdk::kTensorBias, {kFilters});
    auto y = Make("y", qxdk::kTensorFeature, {1, 16, 16, kDepth, kFilters});
    conv = std::make_shared<Conv3dInst>("c3d", Tensors{x, w, b}, Tensors{y});
    conv->kernel_d_ = conv->kernel_h_ = conv->kernel_w_ = kKernel;
    conv->stride_d_ = conv->stride_h_ = conv->stride_w_ = 1;
    conv->pad_d_ = 1;
    conv->depth_factor_ = 1;
    conv->conv3d_params_ = {1, 1, kDepth, kChannels, kFilters};
    // y is local and lives on only through the instruction, so its dimensions are copied out here
    // for the packing call.
    output_dims = y->GetRealDim();
  }
  std::shared_ptr<Tensor> x, w;
  std::shared_ptr<Conv3dInst> conv;
  T4<uint32_t> output_dims;
};

void BM_PackConv3dWeightWindows(benchmark::State& state) {
  for (auto _ : state) {
    // Building the graph copies the whole weight, which must not count as packing time.
    state.PauseTiming();
    Graph g;
    state.ResumeTiming();
    qxdk::pass::PackConv3dWeightWindows(*g.conv, *g.x, g.output_dims, *g.w, kAlignment);
    benchmark::DoNotOptimize(g.w->GetData<int8_t>().data());
    state.PauseTiming();
    g = Graph();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PackConv3dWeightWindows)->Unit(benchmark::kMicrosecond);

// The reference: copying the bytes the packing writes, into a buffer of that size.
void BM_CopyPackedBytes(benchmark::State& state) {
  Graph g;
  qxdk::pass::PackConv3dWeightWindows(*g.conv, *g.x, g.output_dims, *g.w, kAlignment);
  const std::vector<int8_t> packed = g.w->GetData<int8_t>();
  for (auto _ : state) {
    // The buffer is allocated and zero-filled inside the loop, so the reference time covers that
    // as well as the copy.
    std::vector<int8_t> out(packed.size());
    std::copy(packed.begin(), packed.end(), out.begin());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CopyPackedBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"conv3d window packing / std::copy of the packed bytes",
                                          "BM_PackConv3dWeightWindows", "BM_CopyPackedBytes", 4.0}});
}
