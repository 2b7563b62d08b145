// The performance analysis of one model of a packed model file: its instruction stream joined from
// its function calls, decoded with its debug stream, attributed to segments and cores, analysed by
// the march's analyzer, and reported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"
#include "tools/perf/perf_summary.h"

namespace qxdk {

/// The names of the models of the packed model file `file` (magic included), in name-table order.
std::vector<std::string> ListModelNames(const std::vector<uint8_t>& file);

/// The index of the first model whose name-table entry is `name`, or -1.
int64_t FindModelRecord(const std::vector<uint8_t>& file, const std::string& name);

/// The completed analysis of model `model_name` of `file`, and the layer order mode for its
/// summary.
struct ModelAnalysis {
  ModelPerfInfo info;
  int layer_order_mode = kLayerOrderByKey;
};
ModelAnalysis AnalyzeModel(const std::vector<uint8_t>& file, const std::string& model_name);

/// A layer-IR model and the file it was read from.
struct LayerModel {
  std::string path;
  std::vector<std::shared_ptr<qxir::Layer>> layers;
};

/// Analyses model `model_name` of `file`, writes `<output_base>.json` and `.html` and prints the
/// model's "  FPS=" line. With `model` (the layer-IR model it was compiled from), the summary and
/// the line also give the network's bound on the packed model's march and the latency's ratio to
/// it; a model whose input sizes are not the packed model's is refused. Returns false when the
/// reports could not be written as JSON (the failure is reported, the caller goes on with the next
/// model).
bool AnalyzeModelPerformance(const std::vector<uint8_t>& file, const std::string& model_name,
                             const std::string& output_base, const LayerModel* model = nullptr);

}  // namespace qxdk
