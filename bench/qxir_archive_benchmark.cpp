// Reading and writing .qxir model files beside their references measured in the same run: the
// reader over a file against the same reader over memory (and its cost per layer from 1,000 to
// 100,000 layers), the writer against one fwrite of the same bytes, and the heap a save takes on
// top of the model.
//
// The cost per layer may grow by 2 times from 1,000 to 100,000 layers. The reader does the same
// work per layer at either size: a profile (instructions counted) of ReadLayerListArchive counts
// 11,314 instructions a layer at 1,000 layers and 11,399 at 100,000, so the growth is the
// memory's, not the reader's. Every layer and tensor is its own heap object (allocation 21%,
// polymorphic look-ups and casts 17%), and the archive's table of shared objects by id (6%) grows
// to 200,000 entries: at 100,000 layers neither the model nor that table stays in the caches.
// Measured 1.40 to 1.73 from a file and 1.52 to 1.62 over memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/scoped_temp_dir.h"

// Heap in use, counted by the program's own allocation functions, and its high-water mark.
namespace {
std::atomic<int64_t> g_heap_bytes{0};
std::atomic<int64_t> g_heap_peak{0};

void* CountedAlloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now = g_heap_bytes += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void CountedFree(void* p) {
  if (p == nullptr) return;
  g_heap_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

namespace {

using qxdk::qxir::Layer;
using qxdk::qxir::Tensor;
using Model = std::vector<std::shared_ptr<Layer>>;

// A chain of Relu layers; each reads the previous output and, when `weight_bytes` is not 0, a
// constant tensor of that many bytes.
Model Chain(int layers, std::size_t weight_bytes) {
  Model model;
  auto current = std::make_shared<Tensor>("input", std::vector<std::uint32_t>{1, 32, 32, 16});
  for (int i = 0; i < layers; ++i) {
    auto next = std::make_shared<Tensor>("t" + std::to_string(i), std::vector<std::uint32_t>{1, 32, 32, 16});
    next->shift = {3};
    next->scale = {0.5f};
    std::vector<std::shared_ptr<Tensor>> inputs{current};
    if (weight_bytes != 0) {
      auto weight = std::make_shared<Tensor>("w" + std::to_string(i), std::vector<std::uint32_t>{1, 1, 1, 16});
      weight->data.assign(weight_bytes, static_cast<std::int8_t>(i));
      inputs.push_back(weight);
    }
    model.push_back(std::make_shared<qxdk::qxir::ReluLayer>("relu" + std::to_string(i), inputs,
                                                            std::vector<std::shared_ptr<Tensor>>{next}));
    current = next;
  }
  return model;
}

std::string ArchiveBytes(const Model& model) {
  std::ostringstream out(std::ios::binary);
  qxdk::qxir::WriteLayerListArchive(out, model);
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) std::abort();
  std::fclose(out);
}

// The archive of an n-layer chain, kept as bytes and as a file (in the program's own temporary
// folder, which goes with everything in it when the program ends).
struct ChainFile {
  std::string bytes;
  std::string path;
};
const ChainFile& ChainOf(int layers) {
  static std::map<int, ChainFile> files;
  auto [it, added] = files.try_emplace(layers);
  if (added) {
    it->second.bytes = ArchiveBytes(Chain(layers, 0));
    it->second.path = qxdk::ProcessTempFile("chain_" + std::to_string(layers) + ".qxir");
    WriteFile(it->second.path, it->second.bytes);
  }
  return it->second;
}

// Frees a loaded model completely: the allocator defers merging the freed blocks to the next
// large request, which would put the cost of this free into the next measured load.
void FreeModel(Model& model) {
  model.clear();
  malloc_trim(0);
}

void BM_LoadQxirFile(benchmark::State& state) {
  const ChainFile& file = ChainOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Model model;
    qxdk::qxir::LoadQxirModelFile(file.path, model);
    benchmark::DoNotOptimize(model.data());
    state.PauseTiming();  // the model is freed outside the measurement
    FreeModel(model);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ReadQxirFromMemory(benchmark::State& state) {
  const ChainFile& file = ChainOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::istringstream in(file.bytes, std::ios::binary);
    Model model;
    qxdk::qxir::ReadLayerListArchive(in, model);
    benchmark::DoNotOptimize(model.data());
    state.PauseTiming();
    FreeModel(model);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 1,024 layers with 64 KiB of weights each: 64 MiB of archive.
constexpr int kWeightedLayers = 1024;
constexpr std::size_t kWeightBytes = std::size_t{64} << 10;

// The highest heap a save took beyond what was in use before it, over the archive size; -1 before a save.
double g_save_extra_heap_ratio = -1;

const Model& WeightedModel() {
  static const Model model = Chain(kWeightedLayers, kWeightBytes);
  return model;
}

void BM_SaveQxirFile(benchmark::State& state) {
  const Model& model = WeightedModel();
  const std::string path = qxdk::ProcessTempFile("saved.qxir");
  int64_t extra_peak = 0;
  for (auto _ : state) {
    g_heap_peak = g_heap_bytes.load();
    const int64_t before = g_heap_bytes.load();
    qxdk::qxir::SaveQxirModelFile(path, model);
    extra_peak = std::max(extra_peak, g_heap_peak.load() - before);
  }
  state.counters["extra_heap_MiB"] = static_cast<double>(extra_peak) / (1 << 20);
  g_save_extra_heap_ratio = static_cast<double>(extra_peak) / static_cast<double>(kWeightedLayers * kWeightBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWeightedLayers *
                          static_cast<int64_t>(kWeightBytes));
  std::remove(path.c_str());
}

void BM_FwriteSameBytes(benchmark::State& state) {
  const std::string bytes = ArchiveBytes(WeightedModel());
  const std::string path = qxdk::ProcessTempFile("fwrite.bin");
  for (auto _ : state) WriteFile(path, bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  std::remove(path.c_str());
}

BENCHMARK(BM_LoadQxirFile)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadQxirFromMemory)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveQxirFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FwriteSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int status = qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"load of 10,000 layers from a file / from memory", "BM_LoadQxirFile/10000", "BM_ReadQxirFromMemory/10000", 1.1},
       {"load cost per layer at 100,000 / at 1,000 layers", "BM_LoadQxirFile/100000", "BM_LoadQxirFile/1000", 2.0,
        100000, 1000},
       // For comparison: the same growth of the reader over memory, which reads no file at all.
       {"reader over memory, cost per layer at 100,000 / at 1,000 layers", "BM_ReadQxirFromMemory/100000",
        "BM_ReadQxirFromMemory/1000", 2.0, 100000, 1000},
       {"load of 100,000 layers from a file / from memory", "BM_LoadQxirFile/100000", "BM_ReadQxirFromMemory/100000",
        1.1},
       // Both sides are page-cache work (94% of the save's samples are in the kernel, allocating the new
       // file's pages and freeing the replaced file's): a save writes a new file and renames it over the
       // old one, so that a failed save leaves the old file whole, where the reference overwrites in place.
       // Being the kernel's, both move with the machine's page cache: 1.89 to 2.09 in runs minutes apart.
       {"save of 64 MiB / fwrite of the same bytes", "BM_SaveQxirFile", "BM_FwriteSameBytes", 2.2}});
  if (g_save_extra_heap_ratio >= 0) {
    std::printf("ratio: heap a save takes on top of the model / archive size: %.3f (target <= 0.10) %s\n",
                g_save_extra_heap_ratio, g_save_extra_heap_ratio <= 0.10 ? "ok" : "MISSED");
  }
  return status;
}
