// Loading a 100 MB packed model by name beside what it cannot avoid: reading the file and computing
// the CRC-32 of its bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "runtime/base/crc32.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "testsupport/scoped_temp_dir.h"

namespace {

// A packed model of one model with 100 MB of parameters, written once to the program's own
// temporary folder, which goes with everything in it when the program ends.
const std::string& ModelFile() {
  static const std::string path = [] {
    qxdk::testing_qxm::FixtureFile file;
    file.models = {qxdk::testing_qxm::SimpleModel("big")};
    file.models[0].param_bytes = 100u << 20;
    const std::vector<uint8_t> bytes = qxdk::testing_qxm::BuildFixture(file);
    std::string name = qxdk::ProcessTempFile("big.qxm");
    FILE* out = std::fopen(name.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) std::abort();
    std::fclose(out);
    return name;
  }();
  return path;
}

void BM_LoadQxmFromFile(benchmark::State& state) {
  const std::string& path = ModelFile();
  for (auto _ : state) {
    qxrt_qxm_handle_t handle = 0;
    if (qxrtLoadQXMFromFile(&handle, path.c_str()) != 0) {
      state.SkipWithError("the load failed");
      break;
    }
    state.PauseTiming();
    qxrtOffloadQXM(handle);
    state.ResumeTiming();
  }
}

void BM_ReadFileAndCrc32(benchmark::State& state) {
  const std::string& path = ModelFile();
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    FILE* in = std::fopen(path.c_str(), "rb");
    std::fseek(in, 0, SEEK_END);
    buffer.resize(static_cast<size_t>(std::ftell(in)));
    std::fseek(in, 0, SEEK_SET);
    if (std::fread(buffer.data(), 1, buffer.size(), in) != buffer.size()) std::abort();
    std::fclose(in);
    benchmark::DoNotOptimize(qxdk::Crc32(buffer.data(), buffer.size()));
  }
}

BENCHMARK(BM_LoadQxmFromFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileAndCrc32)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The runtime's own messages of the load stay out of the figures.
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"load of a 100 MB packed model / read and CRC-32", "BM_LoadQxmFromFile", "BM_ReadFileAndCrc32", 1.5}});
}
