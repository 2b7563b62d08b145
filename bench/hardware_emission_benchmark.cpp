// Emission of 1,000,000 hardware instructions in 1,000 function calls against copying them into
// the segment lists with their sizes summed: the final rewrites should cost a few such copies.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "compiler/codegen/funccall_steps.h"
#include "compiler/compiler.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"

namespace {

// Measures EmitHardwareInstructions on a compiler filled by hand, next to a loop that only copies
// the same instruction pointers and adds up their sizes. Both start from the lists of MakeCalls
// and use the same debug-size service, so the ratio shows what the rewriting adds. The
// instruction, assembler and service classes here do almost no work of their own, which keeps
// their cost out of the result. Main sets the two times against a target of 3.
constexpr uint32_t kCalls = 1000;
constexpr uint32_t kPerCall = 1000;

using qxdk::BInst;

// The kind doubles as the opcode: 1 is the nop, 2 the return, 4 a check and 9 ordinary work. Each
// instruction reports 8 bytes, but Encode leaves the buffer untouched, so these objects serve list
// and size handling, not the reading of encoded words.
class WorkBInst : public BInst {
 public:
  explicit WorkBInst(uint32_t kind) : kind_(kind) {}
  uint32_t GetInstKind() const override { return kind_; }
  uint32_t GetOpcode() const override { return kind_; }
  std::string GetName() const override { return "W"; }
  uint32_t GetEncodedSize() const override { return 8; }
  void Encode(uint8_t*) const override {}
  bool AllFieldsAreSet() const override { return true; }
  std::shared_ptr<BInst> Clone() const override { return std::make_shared<WorkBInst>(*this); }

 private:
  uint32_t kind_;
};

// Assembling is reduced to handing back the list it was given, with no extra instructions and no
// workaround buffers. Nops and returns are new objects on each request, so their allocation counts
// towards the emission time.
class BenchAssembler : public qxdk::Assembler {
 public:
  std::shared_ptr<qxdk::CheckInst> MakeCheck(const std::shared_ptr<qxdk::Inst>&) const override { return nullptr; }
  std::shared_ptr<BInst> MakeNop() const override { return std::make_shared<WorkBInst>(1); }
  std::shared_ptr<BInst> MakeReturn() const override { return std::make_shared<WorkBInst>(2); }
  qxdk::BInstList AssembleInst(const qxdk::MarchConfig&, const qxdk::CompilerOptions&, const qxdk::RegisterIndexMap&,
                               const qxdk::Inst&) const override {
    return {};
  }
  qxdk::BInstList AssembleInsts(const qxdk::MarchConfig&, const qxdk::BInstList& insts, const qxdk::WorkaroundBuffers&,
                                const qxdk::RegisterIndexMap&) const override {
    return insts;
  }
  qxdk::WorkaroundBuffers GetWorkaroundBuffers(const qxdk::MarchConfig&, const qxdk::CompilerOptions&) const override {
    return {};
  }
};

std::shared_ptr<qxdk::Tensor> Feature() {
  auto tensor = qxdk::Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector({1, 4, 4, 16});
  return tensor;
}

// Working instructions with a check after every tenth.
std::vector<qxdk::BInstList> MakeCalls() {
  std::vector<qxdk::BInstList> calls(kCalls);
  for (auto& call : calls) {
    // Nine instructions of kind 9 are followed by one of kind 4, which gives 900 and 100 per call;
    // the last one, k = 999, is a check. Each is its own heap object, 1,000,000 in all.
    for (uint32_t k = 0; k < kPerCall; ++k) call.push_back(std::make_shared<WorkBInst>(k % 10 == 9 ? 4 : 9));
  }
  return calls;
}

std::unique_ptr<qxdk::Compiler> MakeBenchCompiler() {
  qxdk::CompilerOptions options;
  options.parsed = 1;
  options.march = qxdk::kMarchV31;
  options.march_copy = qxdk::kMarchV31;
  options.output_dir = "./";
  options.pe_num = 1;
  auto compiler =
      std::make_unique<qxdk::Compiler>(std::move(options),
                                       std::vector<std::shared_ptr<qxdk::Inst>>{std::make_shared<qxdk::NopInst>(
                                           "nop", std::vector{Feature()}, std::vector{Feature()})},
                                       qxdk::ProductionCompileSteps());
  // Must happen before emission, which is to run with this assembler. The graph of one nop only
  // satisfies the constructor; the instructions to emit are put into the segments later.
  compiler->assembler = std::make_unique<BenchAssembler>();
  return compiler;
}

qxdk::EmissionServices BenchServices() {
  qxdk::EmissionServices services;
  // A fixed size and a plain element count make both callbacks constant-time, so they add little
  // to the loops that call them.
  services.debug_record_size = [](const BInst&, uint32_t, uint32_t) { return 24u; };
  services.analyze = [](const qxdk::BInstList& binsts) { return qxdk::PerfCycles{binsts.size(), binsts.size()}; };
  return services;
}

void BM_EmitHardwareInstructions(benchmark::State& state) {
  const std::vector<qxdk::BInstList> calls = MakeCalls();
  auto compiler = MakeBenchCompiler();
  const qxdk::EmissionServices services = BenchServices();
  for (auto _ : state) {
    state.PauseTiming();
    // Replacing the segment drops the lists of the pass before, and this happens while the clock
    // is stopped. Every pass thus starts from the same 1,000 unemitted lists.
    compiler->segments.assign(1, qxdk::CodegenState{});
    compiler->segments[0].pe_number = 1;
    // Copies pointers, not instructions: the segment shares its objects with calls, so a change
    // made to an instruction itself would carry over to the next pass.
    for (const auto& binsts : calls) compiler->segments[0].funccalls.emplace_back().binsts = binsts;
    state.ResumeTiming();
    qxdk::EmitHardwareInstructions(*compiler, services);
    benchmark::DoNotOptimize(compiler->segments[0].binsts.data());
  }
}

void BM_CopyIntoSegmentLists(benchmark::State& state) {
  const std::vector<qxdk::BInstList> calls = MakeCalls();
  const qxdk::EmissionServices services = BenchServices();
  for (auto _ : state) {
    state.PauseTiming();
    // Nothing is reserved, so the growth of the list to 1,000,000 entries is timed as part of the
    // copy.
    qxdk::BInstList segment;
    state.ResumeTiming();
    uint64_t bytes = 0;
    uint64_t debug = 0;
    for (const auto& binsts : calls) {
      for (const auto& binst : binsts) {
        bytes += binst->GetEncodedSize();
        debug += services.debug_record_size(*binst, 0, 0);
        segment.push_back(binst);
      }
    }
    // Without a use of the sums the compiler could remove the size calls. Each pass reaches
    // 8,000,000 + 24,000,000 bytes.
    benchmark::DoNotOptimize(bytes + debug);
    benchmark::DoNotOptimize(segment.data());
  }
}

BENCHMARK(BM_EmitHardwareInstructions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyIntoSegmentLists)->Unit(benchmark::kMillisecond);

}  // namespace

// The two benchmark names are plain strings and must change together with the functions registered
// above.
int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"EmitHardwareInstructions / copying into the segment lists with sizes",
                                          "BM_EmitHardwareInstructions", "BM_CopyIntoSegmentLists", 3.0}});
}
