// Function-call formation and in-order scheduling of 200,000 Insts against one walk that asks the
// march each Inst's registers and cycles: the two steps should cost a few such walks.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "bench/step_inst.h"
#include "common/tqf_base.h"
#include "compiler/compiler.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "testsupport/fake_march_config.h"

namespace {

// A chain of Insts is built once per benchmark and put through two measurements. One resets a
// compiler's single segment, then times AssignFunccalls followed by ScheduleInsts; the other only
// queries BenchMarch for every Inst. The compiler uses the same BenchMarch, so both sides pay the
// same price for an answer, and the ratio shows how much work the two steps add around such
// queries.
constexpr uint32_t kInsts = 200000;

using qxdk::Inst;
using qxdk::Tensor;

// Four registers in turn, and 100 cycles an Inst.
class BenchMarch : public qxdk::testing::FakeMarchConfig {
 public:
  BenchMarch() : FakeMarchConfig(qxdk::kMarchV31, 4, 8) {
    register_num = 12;
    frequency_mhz = 600;
  }
  // One requirement of kind 1 per Inst, its value cycling through 0 to 3 with the id: ids 5 and 9
  // both ask for value 1.
  std::set<qxdk::RegisterRequirement> GetRequiredRegisters(const Inst& inst) const override {
    qxdk::RegisterRequirement r;
    r.kind = 1;
    r.values[0] = static_cast<uint32_t>(inst.id % 4);
    return {r};
  }
  // Allocates a new record on each call, a cost that is therefore part of the baseline walk as
  // well.
  std::shared_ptr<qxdk::TQFBase> EvaluateInstPerformance(const Inst&) const override {
    auto record = std::make_shared<qxdk::TQFBase>();
    record->cost = 100;
    return record;
  }
};

// Stands in for a real assembler with null or empty results, except that AssembleInsts returns its
// list unchanged.
class NoCheckAssembler : public qxdk::Assembler {
 public:
  std::shared_ptr<qxdk::CheckInst> MakeCheck(const std::shared_ptr<Inst>&) const override { return nullptr; }
  std::shared_ptr<qxdk::BInst> MakeNop() const override { return nullptr; }
  std::shared_ptr<qxdk::BInst> MakeReturn() const override { return nullptr; }
  qxdk::BInstList AssembleInst(const qxdk::MarchConfig&, const qxdk::CompilerOptions&, const qxdk::RegisterIndexMap&,
                               const Inst&) const override {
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

std::shared_ptr<Tensor> Feature() {
  auto tensor = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector({1, 4, 4, 16});
  return tensor;
}

// Each Inst reads the tensor its predecessor wrote, so the list is one unbroken dependency chain,
// all on core 0.
std::vector<std::shared_ptr<Inst>> MakeChain() {
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(kInsts);
  auto previous = Feature();
  for (uint32_t i = 0; i < kInsts; ++i) {
    auto out = Feature();
    auto inst = std::make_shared<qxdk::bench::StepInst>(previous, out);
    inst->core_id = 0;
    insts.push_back(inst);
    previous = out;
  }
  return insts;
}

// The compiler is constructed around a single placeholder NopInst, which is cleared again because
// the benchmark puts its Insts straight into a segment.
std::unique_ptr<qxdk::Compiler> MakeBenchCompiler() {
  qxdk::CompilerOptions options;
  options.parsed = 1;
  options.march = qxdk::kMarchV31;
  options.march_copy = qxdk::kMarchV31;
  options.output_dir = "./";
  options.pe_num = 1;
  auto compiler = std::make_unique<qxdk::Compiler>(std::move(options),
                                                   std::vector<std::shared_ptr<Inst>>{std::make_shared<qxdk::NopInst>(
                                                       "nop", std::vector{Feature()}, std::vector{Feature()})},
                                                   qxdk::ProductionCompileSteps());
  // Assigned after construction, so these two replace whatever the constructor left in the fields.
  compiler->march_config = std::make_unique<BenchMarch>();
  compiler->assembler = std::make_unique<NoCheckAssembler>();
  compiler->insts.clear();
  return compiler;
}

void BM_FormAndScheduleFunccalls(benchmark::State& state) {
  const std::vector<std::shared_ptr<Inst>> insts = MakeChain();
  auto compiler = MakeBenchCompiler();
  for (auto _ : state) {
    state.PauseTiming();
    // Starts each iteration from one fresh segment, without the function calls formed in the
    // previous one. The 200,000 shared pointers are copied while the clock is stopped; the Insts
    // themselves are the same objects every time.
    compiler->segments.assign(1, qxdk::CodegenState{});
    compiler->segments[0].insts = insts;
    // Clears the record of finished steps too, so that each iteration begins with none marked as
    // done.
    compiler->completed_steps.clear();
    state.ResumeTiming();
    compiler->AssignFunccalls();
    compiler->ScheduleInsts();
    benchmark::DoNotOptimize(compiler->segments[0].funccalls.data());
  }
}

void BM_AskRegistersAndCycles(benchmark::State& state) {
  const std::vector<std::shared_ptr<Inst>> insts = MakeChain();
  const BenchMarch march;
  for (auto _ : state) {
    uint64_t total = 0;
    for (const auto& inst : insts) {
      // Each Inst adds 1 for its single requirement and 100 for its cost, so a walk totals
      // 20,200,000; using the total keeps the queries from being optimized away.
      total += march.GetRequiredRegisters(*inst).size();
      total += march.EvaluateInstPerformance(*inst)->cost;
    }
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_FormAndScheduleFunccalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AskRegistersAndCycles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"AssignFunccalls + ScheduleInsts / one walk asking registers and cycles",
                                          "BM_FormAndScheduleFunccalls", "BM_AskRegistersAndCycles", 4.0}});
}
