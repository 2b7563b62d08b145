// Merging 8 packed models of 2,000 parameter blobs each with parameter reuse (half of every
// model's blobs are the same in all of them), beside what the merge cannot avoid: reading the
// files, computing the CRC-32 of their bytes and writing one file of that size.
//
// The target is 9 times. A profile of the merge shows what the reference leaves out: the 16,000
// blobs are 64 bytes each, so the reference's time is the files' bytes, while the merge's is the
// blobs: each blob becomes a parameter region (its bytes copied, its checksum, its member lists)
// when its model is loaded, again when the model is added to the output, and once more when the
// shared list is checked against the records, and the list is checked whole after each step. That
// bookkeeping, about 2.7 us a blob, is most of the merge's 43-50 ms of processor time (it took
// 80 ms before the sorts of lists that were sorted already, the search for each parameter feature
// among the members and the checksum of the one shared buffer per model were left out).
// A later profile (instructions counted) of MergePackedModels: sharing the parameters
// (QxmBuilder::ShareParams) 73%, of it collecting each model's regions 25%, the whole-list checks
// (CheckParams) 18%, the stable sorts of the regions 10%, the checksums 8%; the decoding of the
// instructions to find their parameter offsets 14% and malloc and free about 20% throughout.
// Measured 7.3 to 8.1 in processor time (the real time of the reference's file writes varies).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "qxm/qxm_builder.h"
#include "runtime/base/crc32.h"
#include "testsupport/qxm/packed_models.h"
#include "testsupport/scoped_temp_dir.h"

namespace {

constexpr int kModels = 8;
constexpr uint32_t kBlobs = 2000;
constexpr uint32_t kBlobBytes = 64;

std::vector<uint8_t> ReadFile(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) std::abort();
  std::fseek(in, 0, SEEK_END);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(in)));
  std::fseek(in, 0, SEEK_SET);
  if (std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size()) std::abort();
  std::fclose(in);
  return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) std::abort();
  std::fclose(out);
}

// The 8 input files and the merged one, in the program's own temporary folder, which goes with
// everything in it when the program ends; the inputs are written once.
std::string InputFile(int i) { return qxdk::ProcessTempFile(std::to_string(i) + ".qxm"); }
const std::string& OutputFile() {
  static const std::string path = qxdk::ProcessTempFile("out.qxm");
  return path;
}

void WriteInputs() {
  static const bool written = [] {
    for (int i = 0; i < kModels; ++i) {
      qxdk::packed_test::Model m;
      m.name = "model_" + std::to_string(i);
      std::vector<uint32_t> offsets;
      for (uint32_t k = 0; k < kBlobs; ++k) {
        // Even blobs are common to every model, odd ones the model's own.
        const std::vector<uint8_t> blob =
            qxdk::packed_test::Blob(kBlobBytes, static_cast<uint8_t>(k % 2 == 0 ? k : k + 31 * i));
        std::vector<uint8_t> salted = blob;
        salted[0] = static_cast<uint8_t>(k);
        salted[1] = static_cast<uint8_t>(k >> 8);
        salted[2] = static_cast<uint8_t>(k % 2 == 0 ? 0 : i + 1);
        m.params.insert(m.params.end(), salted.begin(), salted.end());
        m.param_features.push_back({k * kBlobBytes, kBlobBytes});
        offsets.push_back(k * kBlobBytes);
      }
      m.inst = qxdk::packed_test::FirstGenerationStream(2, offsets);
      m.calls = {{0, static_cast<uint32_t>(m.inst.size() / 8), 2}};
      WriteFile(InputFile(i), qxdk::packed_test::MakeFile({m}));
    }
    return true;
  }();
  (void)written;
}

void BM_MergeWithReuse(benchmark::State& state) {
  WriteInputs();
  for (auto _ : state) {
    std::vector<qxdk::QxmBuilder> inputs(kModels);
    for (int i = 0; i < kModels; ++i) {
      const std::vector<uint8_t> bytes = ReadFile(InputFile(i));
      inputs[i].Load(bytes.data() + qxdk::kQxmMagicBytes, bytes.size() - qxdk::kQxmMagicBytes);
    }
    const qxdk::QxmBuilder out = qxdk::MergePackedModels(inputs, "", true);
    std::vector<uint8_t> file(qxdk::kQxmMagicBytes + out.GetSerializedSize(), 0);
    out.Serialize(file.data() + qxdk::kQxmMagicBytes);
    WriteFile(OutputFile(), file);
  }
}

void BM_ReadCrc32AndWrite(benchmark::State& state) {
  WriteInputs();
  for (auto _ : state) {
    std::vector<uint8_t> all;
    for (int i = 0; i < kModels; ++i) {
      const std::vector<uint8_t> bytes = ReadFile(InputFile(i));
      benchmark::DoNotOptimize(qxdk::Crc32(bytes.data(), bytes.size()));
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    WriteFile(OutputFile(), all);
  }
}

BENCHMARK(BM_MergeWithReuse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCrc32AndWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"merge of 8 models of 2,000 parameter blobs with reuse / read, CRC-32, write",
                                          "BM_MergeWithReuse", "BM_ReadCrc32AndWrite", 9}});
}
