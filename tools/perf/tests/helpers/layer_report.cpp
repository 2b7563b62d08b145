// Writes the report files of a doraq model whose summary has every group the page shows: three
// segments, 25 intervals of 10 us, five layers (one named like markup and script), two inputs.
// Usage: tools_perf_layer_report <output base>; the files are <base>.json and <base>.html.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "tools/perf/perf_report.h"
#include "tools/perf/perf_summary.h"

namespace {

qxdk::LayerPerfInfo Layer(const char* name, int64_t order, uint64_t ops, uint64_t computing, uint64_t load_store,
                          uint64_t start, uint64_t end) {
  qxdk::LayerPerfInfo layer;
  layer.name = name;
  layer.extra = order;
  layer.first_value = ops;
  layer.original_output_shape = {1, 56, 56, 64};
  layer.aligned_output_shape = {1, 56, 56, 64};
  layer.computing_cycles = computing;
  layer.load_store_cycles = load_store;
  layer.first_issue_start = start;
  layer.last_issue_end = end;
  return layer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output base>\n", argv[0]);
    return 2;
  }
  qxdk::ModelPerfInfo info;
  info.march = qxdk::kMarchV31;
  info.total_cycles = 250000;
  info.completion_cycles = 262000;
  info.segment_starts = {0, 100000, 180000};
  info.segment_ends = {90000, 175000, 250000};
  info.loaded_bytes = 3500000;
  info.stored_bytes = 1200000;
  info.interval_us = 10;
  info.interval_cycles = 10000;
  info.interval_count = 25;
  for (uint64_t i = 0; i < info.interval_count; ++i) {
    info.histograms[qxdk::kHistogramLoad].push_back(20000 + 7000 * (i % 5));
    info.histograms[qxdk::kHistogramStore].push_back(i < 20 ? 3000 * (i % 4) : 16000);
    info.histograms[qxdk::kHistogramComputing].push_back(i == 3 ? 0 : 1500 * (i % 7) + 2000);
  }
  info.layers = {Layer("conv1", 0, 118013952, 60000, 9000, 0, 90000),
                 Layer("</script><img src=x onerror=alert(1)>", 1, 1204224, 3000, 20000, 90500, 99500),
                 Layer("pool1", 2, 200704, 400, 0, 100000, 100300),
                 Layer("fc", 3, 2048000, 50000, 25000, 100000, 175000),
                 Layer("softmax", 4, 1000, 0, 0, 180000, 250000)};
  info.core_number = 2;
  info.pe_number = 4;
  info.compiling_options = "--march doraq -O3 --name '<b>net</b>'";
  info.model_name = "net <b>&</b>";
  info.model_json_file = "net.qxir";
  info.model_json_crc = "8677e1b2";
  info.model_param_file = "net.param";
  info.model_param_crc = "00000000";
  info.effective_ops_per_run = 121467904;
  info.input_feature_rows = {{"data", "1x224x224x3"}, {"im_info", "1x1x1x4"}};
  info.frames_per_run = 1;
  qxdk::WritePerfReports(argv[1], {{"summary", qxdk::BuildPerfSummary(info, qxdk::kLayerOrderByKey)}});
  return 0;
}
