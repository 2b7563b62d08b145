// The layer summary report: operations, cycles and DDR bytes of every instruction, summed per
// source layer and for the whole model, with the model's runs per second, as a record and as text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qxdk {

class Inst;
class MarchConfig;

/// The summed figures of one source layer.
struct LayerFigures {
  uint64_t cycles = 0;
  uint64_t ops = 0;
  uint64_t ddr_bytes = 0;
};

/// Source layers by identity. The key keeps the source alive, so that no later instruction can
/// take its address and be mistaken for it.
using LayerFiguresMap = std::map<std::shared_ptr<const Inst>, LayerFigures, std::owner_less<>>;

/// One snapshot of the whole instruction list.
struct LayerSummary {
  std::string name;
  uint64_t total_ops = 0;
  uint64_t total_cycles = 0;  ///< per core, at least 1
  uint64_t total_ddr_bytes = 0;
  double rps = 0;          ///< runs per second
  double utilization = 0;  ///< rps relative to the reference; 1 without one
  LayerFiguresMap per_layer;
};

/// What the snapshots are compared with: the unoptimised instructions and the snapshots taken so
/// far, the first of which is the reference.
struct LayerSummaryBaseline {
  std::vector<std::shared_ptr<Inst>> insts;
  std::vector<LayerSummary> summaries;
};

/// The layer an instruction belongs to: the instruction it was cloned from, or itself.
std::shared_ptr<const Inst> GetLayerSource(const Inst& inst);

/// Estimates `insts` on `config`. `m1` divides the total cycles, `m1` and `m2` scale the
/// convolution capacity; both must be non-zero and `insts` non-empty. Without a `reference` every
/// instruction must be its own source. `header_text` gets the totals, `table_text` the per-layer
/// table (per baseline layer, compared with the reference, when there is one).
LayerSummary BuildLayerSummary(const MarchConfig& config, const std::string& model_name,
                               const std::vector<std::shared_ptr<Inst>>& insts, uint32_t m1, uint32_t m2,
                               const LayerSummaryBaseline& baseline, const LayerSummary* reference,
                               std::string* header_text, std::string* table_text);

/// BuildLayerSummary into `out`, over `sources` as the baseline instructions, with the core count
/// as m1 and the PE count as m2.
void ReportLayerSummary(LayerSummary* out, const MarchConfig& config, const std::string& name,
                        const std::vector<std::shared_ptr<Inst>>& insts, uint32_t core_num, uint32_t pe_num,
                        const std::vector<std::shared_ptr<Inst>>& sources, const LayerSummary* reference,
                        std::string* summary_text, std::string* layer_text);

/// `value` in decimal with a comma before every group of three digits from the right.
std::string FormatCount(uint64_t value);
/// The same for a signed value; with `show_sign` a value of 0 or more gets a leading "+".
std::string FormatSignedCount(int64_t value, bool show_sign = false);

}  // namespace qxdk
