// Reading a generated 64 MiB MXNet parameter file (weights of every element type, shifts and
// scales) against reading the same file into one buffer, in the same run: the reader must keep
// at least half the rate of the plain read (a time ratio of at most 2).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "frontend/mxnet/mxnet_params.h"
#include "testsupport/mxnet_param_files.h"
#include "testsupport/scoped_temp_dir.h"

namespace {

using namespace qxdk::testing;

// 60 int8 weights of a little over 1 MiB with a shift and a scale array each, 1 MiB of int32 and
// 1 MiB of float32 values and 2 MiB of uint8 tables: a little over 64 MiB.
std::string GenerateParamFile() {
  std::vector<MxnetParamRecord> records;
  std::vector<std::string> names;
  std::vector<int8_t> weight(size_t{256} * 3 * 3 * 456);
  for (size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<int8_t>(i * 31);
  for (int i = 0; i < 60; ++i) {
    const std::string id = std::to_string(i);
    records.push_back(Int8Record({256, 3, 3, 456}, weight));
    names.push_back("arg:conv" + id + "_weight");
    records.push_back(Int8Record({256}, std::vector<int8_t>(256, 3)));
    names.push_back("aux:conv" + id + "_weight_shift");
    records.push_back(Float32Record({256}, std::vector<float>(256, 0.5f)));
    names.push_back("aux:conv" + id + "_scale");
  }
  records.push_back(Int32Record({1 << 18}, std::vector<int32_t>(1 << 18, -70000)));
  names.push_back("arg:bias");
  records.push_back(Float32Record({512, 512}, std::vector<float>(1 << 18, 1.25f)));
  names.push_back("arg:dense");
  records.push_back(Uint8Record({2, 1 << 20}, std::vector<uint8_t>(size_t{2} << 20, 200)));
  names.push_back("aux:tables");
  return BuildMxnetParamFile(records, names).bytes;
}

// The file written once in the program's own temporary folder, which goes with everything in it
// when the program ends.
const std::string& ParamFile() {
  static const std::string path = [] {
    std::string file = qxdk::ProcessTempFile("model.params");
    const std::string bytes = GenerateParamFile();
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) std::abort();
    std::fclose(out);
    return file;
  }();
  return path;
}

int64_t FileSize() {
  std::ifstream in(ParamFile(), std::ios::binary | std::ios::ate);
  return static_cast<int64_t>(in.tellg());
}

void BM_ReadMxnetParams(benchmark::State& state) {
  const std::string& path = ParamFile();
  for (auto _ : state) {
    std::vector<std::string> names;
    std::vector<qxdk::MxnetParamArray> arrays;
    qxdk::ReadMxnetParams(path, names, arrays);
    benchmark::DoNotOptimize(arrays.data());
  }
  state.SetBytesProcessed(state.iterations() * FileSize());
}

// The reference: the whole file into one buffer of its size, with one read.
void BM_ReadFileIntoOneBuffer(benchmark::State& state) {
  const std::string& path = ParamFile();
  const int64_t size = FileSize();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(static_cast<size_t>(size));
    in.read(buffer.data(), size);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_ReadMxnetParams)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileIntoOneBuffer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"ReadMxnetParams / one-buffer read of the same file", "BM_ReadMxnetParams", "BM_ReadFileIntoOneBuffer", 2.0}});
}
