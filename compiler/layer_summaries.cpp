// Compiler::CollectLayerSummary: a performance snapshot of the instruction graph, kept by name.
#include <string>

#include "compiler/compiler.h"
#include "hwmodel/layer_summary.h"

namespace qxdk {

void Compiler::CollectLayerSummary(const std::string& label) {
  // The first snapshot is the reference of every later one.
  const LayerSummary* reference = summaries.empty() ? nullptr : &summaries.front();
  LayerSummary summary;
  std::string summary_text;
  std::string layer_text;
  ReportLayerSummary(&summary, *march_config, label, insts, options.core_num, options.pe_num, input_graph_copy,
                     reference, &summary_text, &layer_text);
  summaries.push_back(std::move(summary));
}

}  // namespace qxdk
