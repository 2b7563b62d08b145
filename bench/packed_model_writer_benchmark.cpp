// Compiler::WritePackedModel of a model with 64 MiB of parameters beside one CRC-32 and one copy
// of those parameters: the writer checksums, assembles and writes them a few times over at most.
// The file goes to /dev/shm, so that the figure is the writer's and not the disk's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_allocation.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "isa/binst.h"
#include "qxm/debug_record.h"
#include "runtime/base/crc32.h"

namespace {

// Times the packed-model writer against the least work it could do on the same bytes. Both
// benchmarks read the one vector behind Params(), and the writer's side runs on a Compiler whose
// tensors, segment and function call MakeWriterCompiler fills in by hand, since no compile step is
// run here. BM_WritePackedModel writes net.qxm into the folder of OutputDir() on each iteration.
// main then pairs the two results by name with a limit of 3.0, so names, iteration counts and main
// have to change together.
constexpr size_t kParamBytes = size_t{64} << 20;

// Filled once, on the first call. BM_WritePackedModel is registered first and makes that call
// while its timer is paused. The fixed seed gives the same bytes in each run.
const std::vector<uint8_t>& Params() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kParamBytes);
    std::mt19937 gen(7);
    for (auto& v : b) v = static_cast<uint8_t>(gen());
    return b;
  }();
  return bytes;
}

class ByteInst : public qxdk::BInst {
 public:
  uint32_t GetInstKind() const override { return 1; }
  uint32_t GetOpcode() const override { return 0; }
  std::string GetName() const override { return "byte"; }
  uint32_t GetEncodedSize() const override { return 8; }
  // Writes exactly the 8 bytes that GetEncodedSize reports, so out needs room for 8;
  // MakeWriterCompiler counts on the same size in its 8 * 64.
  void Encode(uint8_t* out) const override { std::memset(out, 0x5A, 8); }
  bool AllFieldsAreSet() const override { return true; }
  std::shared_ptr<qxdk::BInst> Clone() const override { return std::make_shared<ByteInst>(*this); }
};

// The real and aligned shapes are equal, so there is no padding: 1 * 4 * 4 * 8 one-byte elements
// make the 128 of sram_byte_size. A new shape has to change both, and the Roi in
// MakeWriterCompiler too.
std::shared_ptr<qxdk::Tensor> ModelTensor(const std::string& name, int32_t role, int32_t region) {
  auto t = qxdk::Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  const qxdk::T4<uint32_t> dims(1, 4, 4, 8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim(dims);
  t->SetAlignedDim(dims);
  t->attributes->ddr_dim = dims;
  t->SetFeatureType(role);
  t->attributes->located_region = region;
  t->attributes->ddr_index = 0;
  t->attributes->sram_byte_size = 128;
  return t;
}

// The folder of the written model, in memory so that no disk time enters the measure; it goes with
// everything in it when the program ends. (A clean-up registered with atexit while its path was
// being made would run after the path's own destructor, and find it gone.)
class OutputFolder {
 public:
  OutputFolder() {
    // A local array and not a pointer to a literal, because mkdtemp writes the chosen name over
    // the X's.
    char name[] = "/dev/shm/qxdk_qxm_bench_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    path_ = name;
  }
  ~OutputFolder() {
    // The overload with an error code reports failure without throwing; an exception leaving this
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would hold the same path, and the first of the two destroyed would delete the folder
  // under the other.
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& OutputDir() {
  static const OutputFolder folder;
  return folder.path();
}

std::unique_ptr<qxdk::Compiler> MakeWriterCompiler() {
  qxdk::CompilerOptions options;
  options.parsed = 1;
  options.march = qxdk::kMarchV31;
  options.march_copy = qxdk::kMarchV31;
  options.output_dir = OutputDir() + "/";
  options.output_file = OutputDir() + "/net.qxm";
  options.model_name = "net";
  options.pe_num = 1;
  auto in = ModelTensor("in", qxdk::kFeatureModelInput, qxdk::kInputRegions);
  auto out = ModelTensor("out", qxdk::kFeatureModelOutput, qxdk::kOutputRegions);
  std::vector<std::shared_ptr<qxdk::Inst>> graph = {
      std::make_shared<qxdk::NopInst>("nop", std::vector{in}, std::vector{out})};
  auto compiler =
      std::make_unique<qxdk::Compiler>(std::move(options), std::move(graph), qxdk::ProductionCompileSteps());
  compiler->ddr_tensors = {in, out};
  qxdk::CodegenState segment;
  // The segment takes raw pointers; the tensors outlive this function through the shared pointers
  // in ddr_tensors.
  segment.inputs = {in.get()};
  segment.outputs = {out.get()};
  segment.input_regions = {{in.get(), qxdk::Roi(qxdk::T4<int32_t>(0, 0, 0, 0), qxdk::T4<uint32_t>(1, 4, 4, 8))}};
  qxdk::FunccallRecord call;
  for (int i = 0; i < 64; ++i) {
    auto inst = std::make_shared<ByteInst>();
    segment.segment_info.debug_bytes +=
        qxdk::DebugRecordSize(qxdk::MakeInstDebugInfo(*inst, 0, 0), qxdk::DebugRecordForm::kPublic);
    call.binsts.push_back(inst);
    segment.binsts.push_back(inst);
  }
  // Must agree with the loop above: 64 instructions of 8 bytes are 512 bytes, and with a single
  // call the segment's total is the same.
  call.info.inst_count = 64;
  call.info.inst_bytes = 8 * 64;
  segment.segment_info.inst_bytes = call.info.inst_bytes;
  segment.funccalls.push_back(call);
  compiler->segments.push_back(std::move(segment));
  return compiler;
}

void BM_WritePackedModel(benchmark::State& state) {
  std::unique_ptr<qxdk::Compiler> compiler = MakeWriterCompiler();
  for (auto _ : state) {
    state.PauseTiming();
    // The writer is handed its parameters as an rvalue, so each iteration needs a fresh vector,
    // copied while the clock is stopped.
    std::vector<uint8_t> params = Params();
    state.ResumeTiming();
    compiler->WritePackedModel(std::move(params));
  }
}

void BM_Crc32AndCopy(benchmark::State& state) {
  // Allocated and zeroed before the loop, so the timed copy writes to memory already touched.
  std::vector<uint8_t> copy(kParamBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qxdk::Crc32(Params().data(), Params().size()));
    std::memcpy(copy.data(), Params().data(), Params().size());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_WritePackedModel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Crc32AndCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"WritePackedModel / (Crc32 + copy) of 64 MiB",
                                          "BM_WritePackedModel/iterations:5", "BM_Crc32AndCopy/iterations:5", 3.0}});
}
