// Writes the report files of a doraq model whose summary has every group the page shows: three
// segments, intervals of 40 us, 24 layers run one after the other (one named like markup and
// script, one whose computing outlasts its period), two inputs.
// Usage: tools_perf_layer_report <output base>; the files are <base>.json and <base>.html.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "tools/perf/perf_report.h"
#include "tools/perf/perf_summary.h"

namespace {

// Cycles per microsecond of the doraq clock.
constexpr uint64_t kCyclesPerUs = 600;
// Cycles between one layer's last instruction and the next layer's first.
constexpr uint64_t kGapCycles = 900;

struct LayerCase {
  const char* name;
  uint64_t ops;
  uint64_t computing_cycles;
  uint64_t load_store_cycles;
  // The active period's cycles beyond the larger of the two costs: negative where the two groups of
  // computing units work at once and the computing cost outlasts the period.
  int64_t extra_period_cycles;
};

// The costs in microseconds at 600 MHz, so that the page's sort, its marks and its shares can be
// told from the rows: the six slowest layers (conv1, res5a_branch2b, fc, res4a_branch2b,
// res3a_branch2b, res2a_branch2b) are the fewest that take half of the latency, and res5a_branch2b
// is the one of them that DDR bounds.
const LayerCase kLayers[] = {
    {"data_quant", 150528, 2 * kCyclesPerUs, 30 * kCyclesPerUs, 0},
    {"conv1", 118013952, 100 * kCyclesPerUs, 15 * kCyclesPerUs, 0},
    {"</script><img src=x onerror=alert(1)>", 1204224, 5 * kCyclesPerUs, 33 * kCyclesPerUs, 0},
    {"pool1", 200704, 400, 0, 0},
    {"res2a_branch1", 12845056, 20 * kCyclesPerUs, 12 * kCyclesPerUs, 0},
    {"res2a_branch2a", 3211264, 14 * kCyclesPerUs, 22 * kCyclesPerUs, 0},
    {"res2a_branch2b", 28901376, 48 * kCyclesPerUs, 26 * kCyclesPerUs, 0},
    {"res2a_branch2c", 12845056, 18 * kCyclesPerUs, 24 * kCyclesPerUs, 0},
    {"res2a_add", 802816, 1 * kCyclesPerUs, 36 * kCyclesPerUs, 0},
    {"res3a_branch1", 25690112, 26 * kCyclesPerUs, 10 * kCyclesPerUs, -8 * int64_t{kCyclesPerUs}},
    {"res3a_branch2a", 6422528, 12 * kCyclesPerUs, 16 * kCyclesPerUs, 0},
    {"res3a_branch2b", 57802752, 64 * kCyclesPerUs, 28 * kCyclesPerUs, 0},
    {"res3a_branch2c", 25690112, 23 * kCyclesPerUs, 18 * kCyclesPerUs, 0},
    {"res3a_add", 401408, 1 * kCyclesPerUs, 29 * kCyclesPerUs, 0},
    {"res4a_branch1", 25690112, 31 * kCyclesPerUs, 8 * kCyclesPerUs, 0},
    {"res4a_branch2a", 6422528, 10 * kCyclesPerUs, 40 * kCyclesPerUs, 0},
    {"res4a_branch2b", 57802752, 72 * kCyclesPerUs, 44 * kCyclesPerUs, 0},
    {"res4a_branch2c", 25690112, 16 * kCyclesPerUs, 21 * kCyclesPerUs, 0},
    {"res4a_add", 200704, 1 * kCyclesPerUs, 27 * kCyclesPerUs, 0},
    {"res5a_branch2b", 57802752, 56 * kCyclesPerUs, 90 * kCyclesPerUs, 0},
    {"pool5", 100352, 3 * kCyclesPerUs, 6 * kCyclesPerUs, 0},
    {"fc", 2048000, 83 * kCyclesPerUs, 42 * kCyclesPerUs, 0},
    {"softmax", 1000, 0, 0, 5 * int64_t{kCyclesPerUs}},
    {"output_dequant", 1000, 180, 4 * kCyclesPerUs, 0},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output base>\n", argv[0]);
    return 2;
  }
  qxdk::ModelPerfInfo info;
  info.march = qxdk::kMarchV31;
  uint64_t at = 0;
  int64_t order = 0;
  for (const LayerCase& c : kLayers) {
    qxdk::LayerPerfInfo layer;
    layer.name = c.name;
    layer.extra = order++;
    layer.first_value = c.ops;
    layer.original_output_shape = {1, 56, 56, 64};
    layer.aligned_output_shape = {1, 56, 56, 64};
    layer.computing_cycles = c.computing_cycles;
    layer.load_store_cycles = c.load_store_cycles;
    layer.first_issue_start = at;
    const int64_t busy = static_cast<int64_t>(std::max(c.computing_cycles, c.load_store_cycles));
    layer.last_issue_end = at + static_cast<uint64_t>(busy + c.extra_period_cycles);
    at = layer.last_issue_end + kGapCycles;
    info.layers.push_back(layer);
  }
  info.total_cycles = at;
  info.completion_cycles = at + 12000;
  // Three segments: up to res2a_add, up to res4a_branch2b, and the rest of the run.
  info.segment_starts = {0, info.layers[9].first_issue_start, info.layers[17].first_issue_start};
  info.segment_ends = {info.layers[8].last_issue_end, info.layers[16].last_issue_end, info.total_cycles};
  info.loaded_bytes = 3500000;
  info.stored_bytes = 1200000;
  info.interval_us = 40;
  info.interval_cycles = 40 * kCyclesPerUs;
  info.interval_count = (info.total_cycles + info.interval_cycles - 1) / info.interval_cycles;
  for (uint64_t i = 0; i < info.interval_count; ++i) {
    info.histograms[qxdk::kHistogramLoad].push_back(80000 + 28000 * (i % 5));
    info.histograms[qxdk::kHistogramStore].push_back(i < 18 ? 12000 * (i % 4) : 64000);
    info.histograms[qxdk::kHistogramComputing].push_back(i == 3 ? 0 : 6000 * (i % 7) + 8000);
  }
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
