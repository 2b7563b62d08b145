// The second-generation analyzer over a function call of 1,000 instructions (loads, element-wise
// additions, their register words and checks) against a loop that makes 1,000 timing records and
// advances the cursors as the analyzer does.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "bench/ratio_main.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_perf_analyzer.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using isa::module_selector_t;
using isa::tensor_selector_t;

// Each turn of the loop in MakeFunctionCall pushes ten words, so 100 turns give the 1,000
// instructions that the label in main quotes; changing either count makes that label wrong.
constexpr size_t kGroups = 100;  // of ten instructions

std::shared_ptr<BInst> Repeat(module_selector_t m) {
  auto word = std::make_shared<isa::V31Repeat>();
  word->SetModule(m);
  word->SetRepeatRegister(15);
  word->SetRepeatStart(0);
  word->SetRepeatSize(1);
  return word;
}
std::shared_ptr<BInst> Size(module_selector_t m, tensor_selector_t t) {
  auto word = std::make_shared<isa::V31TensorSize>();
  word->SetModule(m);
  word->SetTensorSelector(t);
  // The size fields hold the extent minus one: 15, 31 and 63 describe a tensor of 16 x 32 x 64.
  word->SetSizeH(15);
  word->SetSizeW(31);
  word->SetSizeC(63);
  return word;
}
std::shared_ptr<BInst> Range(module_selector_t m, tensor_selector_t t) {
  auto word = std::make_shared<isa::V31TensorRange>();
  word->SetModule(m);
  word->SetTensorSelector(t);
  word->SetElementType(isa::element_type_t::BITS_8);
  return word;
}

BInstList MakeFunctionCall() {
  BInstList list;
  // Within a group, the words that set up a unit come before the word that carries its go bit:
  // four for the load, then four for the addition, then two checks. Each turn allocates its own
  // words, so no instruction object appears twice in the list.
  for (size_t g = 0; g < kGroups; ++g) {
    list.push_back(Repeat(module_selector_t::LOAD));
    auto ddr_size = std::make_shared<isa::V31LoadStoreDdrSize>();
    ddr_size->SetModule(module_selector_t::LOAD);
    ddr_size->SetDdrSize0(31);
    ddr_size->SetDdrSize1(0);
    ddr_size->SetDdrSize2(63);
    list.push_back(ddr_size);
    auto ddr_stride = std::make_shared<isa::V31LoadStoreDdrStride>();
    ddr_stride->SetModule(module_selector_t::LOAD);
    ddr_stride->SetDdrStride0(64);
    ddr_stride->SetDdrStride1(0);
    list.push_back(ddr_stride);
    auto load = std::make_shared<isa::V31Load>();
    load->SetLoadMode(isa::load_mode_t::PLAIN);
    load->SetGo(true);
    list.push_back(load);
    list.push_back(Repeat(module_selector_t::ELTWISE));
    list.push_back(Size(module_selector_t::ELTWISE, tensor_selector_t::INPUT_1));
    list.push_back(Range(module_selector_t::ELTWISE, tensor_selector_t::INPUT_1));
    auto add = std::make_shared<isa::V31Eltwise>();
    add->SetBroadcastFuncOp(2, 0);
    add->SetGo(true);
    list.push_back(add);
    auto wait = std::make_shared<isa::V31Check>();
    wait->SetWaitLoad(true);
    wait->SetWaitEltwise(true);
    wait->SetGo(true);
    list.push_back(wait);
    // This check sets neither a wait nor go; it brings the group to ten words.
    list.push_back(std::make_shared<isa::V31Check>());
  }
  return list;
}

void BM_V31PerfAnalyzerRun(benchmark::State& state) {
  const BInstList list = MakeFunctionCall();
  // Built once outside the loop, so its construction is not timed and each iteration runs the same
  // analyzer again.
  V31PerfAnalyzer analyzer(MakeMarchConfig(kMarchV31));
  for (auto _ : state) {
    analyzer.Run(list, "", false);
    benchmark::DoNotOptimize(analyzer.records.back()->cost);
  }
}
BENCHMARK(BM_V31PerfAnalyzerRun)->Unit(benchmark::kMicrosecond);

void BM_MakeRecordsAndAdvance(benchmark::State& state) {
  const BInstList list = MakeFunctionCall();
  // Declared outside the loop so that clear() keeps the vector's capacity for later iterations.
  // Freeing the previous iteration's records still falls in the timed part.
  std::vector<std::unique_ptr<TQFBase>> records;
  for (auto _ : state) {
    records.clear();
    // One cursor per core, back at zero in each iteration. The at() calls below throw for a core
    // id above 1.
    std::array<uint64_t, 2> issue{};
    std::array<uint64_t, 2> completion{};
    for (const std::shared_ptr<BInst>& inst : list) {
      const size_t core = std::as_const(*inst).GetDebugInfo().core_id;
      records.push_back(MakeTQFForPerf(inst));
      // The reference is to the record itself, not to the vector's slot, so it would survive a
      // reallocation.
      TQFBase& record = *records.back();
      record.cost = 4;
      // The offsets are taken before the cursors advance, so a core's first record starts at 0,
      // its second at 4 and its third at 8.
      record.SetFirstOffset(issue.at(core));
      record.SetSecondOffset(completion.at(core));
      record.SetMark(static_cast<int32_t>(core));
      issue.at(core) += record.cost;
      completion.at(core) += record.cost;
    }
    benchmark::DoNotOptimize(records.back()->cost);
  }
}
BENCHMARK(BM_MakeRecordsAndAdvance)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  // The two names must match the functions registered with BENCHMARK above, so a rename has to be
  // repeated here.
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"second-generation analysis of 1,000 instructions against making their 1,000 records", "BM_V31PerfAnalyzerRun",
        "BM_MakeRecordsAndAdvance", 4}});
}
