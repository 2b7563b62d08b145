// A whole qxdk-perf estimate of a model of 60,001 first-generation instructions (joining its
// function call, decoding, the analyzer, the statistics, the summary and both report files),
// beside the performance analyzer's run alone on the same decoded instructions (target: within
// 2.25 times).
//
// The reference is handed the decoded instructions; the estimate decodes them from the packed
// model with their debug records and keeps them, beside the clones the analyzer runs on, for the
// layers' original figures afterwards. In a profile (instructions counted) of AnalyzeModel the
// analyzer's run is 52%, releasing the two lists of 60,001 instructions and the analyzer 20%
// (the reference releases one), cloning 11%, decoding 9% and the statistics 4%; the summary and
// the two report files are under 2%. Twice the instructions live at once also costs the run its
// caches: measured 1.30 to 2.08 (processor time 1.30 to 1.96).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "hwmodel/perf_analyzer.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "testsupport/qxm/packed_models.h"
#include "tools/perf/debug_stream.h"
#include "tools/perf/model_analysis.h"
#include "tools/perf/perf_report.h"

namespace {

constexpr uint32_t kLoads = 20000;

const qxdk::packed_test::Model& TheModel() {
  static const qxdk::packed_test::Model model = [] {
    qxdk::packed_test::Model m;
    m.name = "bench";
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < kLoads; ++i) offsets.push_back(64 * (i % 1024));
    m.inst = qxdk::packed_test::FirstGenerationStream(2, offsets);
    m.calls = {{0, static_cast<uint32_t>(m.inst.size() / 8)}};
    return m;
  }();
  return model;
}

void BM_Estimate(benchmark::State& state) {
  const std::vector<uint8_t> file = qxdk::packed_test::MakeFile({TheModel()});
  const std::string base = "/tmp/qxdk_perf_estimate_benchmark_" + std::to_string(getpid());
  for (auto _ : state) {
    const qxdk::ModelAnalysis analysis = qxdk::AnalyzeModel(file, "bench");
    nlohmann::json result = nlohmann::json::object();
    result["summary"] = qxdk::BuildPerfSummary(analysis.info, analysis.layer_order_mode);
    qxdk::WritePerfReports(base, result);
  }
  unlink((base + ".json").c_str());
  unlink((base + ".html").c_str());
}
BENCHMARK(BM_Estimate)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_AnalyzerAlone(benchmark::State& state) {
  const std::vector<uint8_t>& inst = TheModel().inst;
  const qxdk::DecodedInstructions decoded =
      qxdk::DecodeWithDebugInfo(qxdk::kMarchQ7A, inst.data(), inst.size(), nullptr, 0, true);
  const std::shared_ptr<const qxdk::MarchConfig> config = qxdk::MakeMarchConfig(qxdk::kMarchQ7A);
  for (auto _ : state) {
    qxdk::BInstList clones;
    for (const auto& i : decoded.insts) clones.push_back(i->Clone());
    const std::shared_ptr<qxdk::PerfAnalyzer> analyzer = qxdk::MakePerfAnalyzer(config);
    analyzer->Run(clones, "", true);
    benchmark::DoNotOptimize(analyzer->records.size());
  }
}
BENCHMARK(BM_AnalyzerAlone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"a whole qxdk-perf estimate against the analyzer's run alone",
                                          "BM_Estimate/repeats:5", "BM_AnalyzerAlone/repeats:5", 2.25}});
}
