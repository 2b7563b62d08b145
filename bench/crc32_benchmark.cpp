// Throughput of the runtime's CRC-32 beside zlib's: over a 64 MiB buffer, and over a 64 MiB file
// that zlib's side reads in the same 512-byte chunks through the C library's streams.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "runtime/base/crc32.h"
#include "testsupport/scoped_temp_dir.h"

namespace {

const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> bytes(size_t{64} << 20);
    std::mt19937 gen(1);
    for (auto& b : bytes) b = static_cast<uint8_t>(gen());
    return bytes;
  }();
  return buffer;
}

// The buffer written once to a file in the program's own temporary folder, which goes with
// everything in it when the program ends.
const std::string& BufferFile() {
  static const std::string path = [] {
    std::string file = qxdk::ProcessTempFile("data.bin");
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr || std::fwrite(Buffer().data(), 1, Buffer().size(), out) != Buffer().size()) std::abort();
    std::fclose(out);
    return file;
  }();
  return path;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Buffer().size()));
}

void BM_QxdkCrc32(benchmark::State& state) {
  const auto& buffer = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(qxdk::Crc32(buffer.data(), buffer.size()));
  SetBytes(state);
}

void BM_ZlibCrc32(benchmark::State& state) {
  const auto& buffer = Buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(0L, buffer.data(), static_cast<uInt>(buffer.size())));
  }
  SetBytes(state);
}

void BM_QxdkCrc32ForFile(benchmark::State& state) {
  const std::string& path = BufferFile();
  for (auto _ : state) benchmark::DoNotOptimize(qxdk::qxrtInternalCrc32ForFile(path.c_str()));
  SetBytes(state);
}

void BM_ZlibCrc32OverFileChunks(benchmark::State& state) {
  const std::string& path = BufferFile();
  for (auto _ : state) {
    FILE* in = std::fopen(path.c_str(), "rb");
    unsigned char chunk[512];
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) crc = crc32(crc, chunk, static_cast<uInt>(got));
    std::fclose(in);
    benchmark::DoNotOptimize(crc);
  }
  SetBytes(state);
}

BENCHMARK(BM_QxdkCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QxdkCrc32ForFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32OverFileChunks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"buffer CRC-32 / zlib crc32", "BM_QxdkCrc32", "BM_ZlibCrc32", 1.1},
       {"file CRC-32 / zlib over 512-byte chunks", "BM_QxdkCrc32ForFile", "BM_ZlibCrc32OverFileChunks", 1.5}});
}
