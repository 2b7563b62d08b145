// The layer summary report.
#include "hwmodel/layer_summary.h"

#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

bool IsConvLike(const Inst& inst) {
  const int32_t type = inst.GetType();
  return type == CONV || type == DECONV || type == GEMM || type == MATRIX_MULTIPLY || type == CONV3D;
}

// The sums the first snapshot adds to its header.
struct FirstSnapshotSums {
  uint64_t output_bytes = 0;
  uint64_t weight_bytes = 0;
  uint64_t depthwise_ops = 0;
  uint64_t fully_connected_ops = 0;
  uint64_t elementwise_output_bytes = 0;
  uint64_t lut_output_bytes = 0;
  uint64_t global_pooling_input_bytes = 0;
  uint64_t other_pooling_output_bytes = 0;
};

void AddFirstSnapshotSums(const MarchConfig& config, const Inst& inst, uint64_t ops, FirstSnapshotSums& sums) {
  for (const auto& out : inst.outputs) {
    if (out->IsModelOutput()) sums.output_bytes += out->GetBypeSizeInSram();
  }
  if (IsConvLike(inst)) sums.weight_bytes += inst.inputs.at(1)->GetBypeSizeInSram();
  const int32_t type = inst.GetType();
  if (type == CONV) {
    const ConvKind kind = config.GetConvKind(inst, true, true);
    if (kind == DEPTHWISE) sums.depthwise_ops += ops;
    if (kind == FULLY_CONNECTED) sums.fully_connected_ops += ops;
  }
  if (type == ELEMENTWISE) sums.elementwise_output_bytes += inst.outputs.at(0)->GetBypeSizeInSram();
  if (type == LUT || type == STEPWISE_FIT) sums.lut_output_bytes += inst.outputs.at(0)->GetBypeSizeInSram();
  if (type == POOLING) {
    if (inst.IsGlobalPooling()) {
      sums.global_pooling_input_bytes += inst.inputs.at(0)->GetBypeSizeInSram();
    } else {
      sums.other_pooling_output_bytes += inst.outputs.at(0)->GetBypeSizeInSram();
    }
  }
}

uint64_t OutputSize(const Inst& inst) {
  if (inst.outputs.empty()) return 0;
  const Tensor& out = *inst.outputs[0];
  if (out.GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  }
  const T4<uint32_t> dims = out.GetRealDim();
  return uint64_t{dims.n} * dims.h * dims.w * dims.c;
}

std::string Fit(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}

std::string RightAligned(const std::string& text, int width) {
  std::ostringstream out;
  out << std::setw(width) << text;
  return out.str();
}

// A compared figure: the value right-aligned in `width`, the change against the reference when it
// is large, cut or padded to 35 characters.
std::string ComparedField(uint64_t value, uint64_t reference, int width) {
  std::string text = RightAligned(FormatSignedCount(static_cast<int64_t>(value)), width);
  if (reference != UINT64_MAX) {
    const int64_t d = static_cast<int64_t>(value - reference);
    const int64_t pct = reference != 0 ? d * 100 / static_cast<int64_t>(reference) : 0;
    if (std::llabs(d) > 1048575 || (reference != 0 && pct >= 5)) {
      text += " (" + FormatSignedCount(d, true);
      if (pct != 0) text += " " + std::string(pct > 0 ? "+" : "") + std::to_string(pct) + "%";
      text += ")";
    }
  }
  return Fit(std::move(text), 35);
}

}  // namespace

std::string FormatCount(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string FormatSignedCount(int64_t value, bool show_sign) {
  // The magnitude in unsigned arithmetic, so that the smallest value keeps its digits.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return (value < 0 ? "-" : show_sign ? "+" : "") + FormatCount(magnitude);
}

std::shared_ptr<const Inst> GetLayerSource(const Inst& inst) {
  if (inst.original_inst != nullptr) return inst.original_inst;
  return inst.shared_from_this();
}

LayerSummary BuildLayerSummary(const MarchConfig& config, const std::string& model_name,
                               const std::vector<std::shared_ptr<Inst>>& insts, uint32_t m1, uint32_t m2,
                               const LayerSummaryBaseline& baseline, const LayerSummary* reference,
                               std::string* header_text, std::string* table_text) {
  if (insts.empty() || m1 == 0 || m2 == 0) QXDK_INTERNAL_ERROR();
  if (reference != nullptr && reference->rps < 0) QXDK_INTERNAL_ERROR();
  if (reference == nullptr) {
    for (const auto& inst : insts) {
      if (inst->original_inst != nullptr) QXDK_INTERNAL_ERROR("all layers should be its source at the first time");
    }
  }

  LayerSummary summary;
  summary.name = model_name;
  FirstSnapshotSums sums;
  // The records of each layer's current instructions, in list order.
  std::map<std::shared_ptr<const Inst>, std::vector<std::pair<const Inst*, LayerFigures>>, std::owner_less<>>
      layer_insts;
  for (const auto& inst : insts) {
    const std::shared_ptr<TQFBase> record = config.EvaluateInstPerformance(*inst);
    LayerFigures figures{record->cost, IsConvLike(*inst) ? record->first_quantity : 0, record->second_quantity};
    if (reference == nullptr) AddFirstSnapshotSums(config, *inst, figures.ops, sums);
    summary.total_ops += figures.ops;
    summary.total_cycles += figures.cycles;
    summary.total_ddr_bytes += figures.ddr_bytes;
    const std::shared_ptr<const Inst> source = GetLayerSource(*inst);
    LayerFigures& layer = summary.per_layer[source];
    layer.cycles += figures.cycles;
    layer.ops += figures.ops;
    layer.ddr_bytes += figures.ddr_bytes;
    layer_insts[source].emplace_back(inst.get(), figures);
  }
  summary.total_cycles /= m1;
  if (summary.total_cycles == 0) summary.total_cycles = 1;
  const double clock = static_cast<double>(config.frequency_mhz) * 1000000;
  summary.rps = clock / static_cast<double>(summary.total_cycles);
  summary.utilization = reference != nullptr ? summary.rps / reference->rps : 1;

  std::ostringstream header;
  header << model_name << " layer summary:\n";
  header << model_name << ", layer_num = " << insts.size() << "\n";
  header << model_name << ", total_ops = " << summary.total_ops << "\n";
  header << model_name << ", total_cycles = " << summary.total_cycles << "\n";
  header << model_name << ", total_ddr_bytes = " << summary.total_ddr_bytes << "\n";
  header << std::fixed << std::setprecision(2) << model_name << ", rps = " << summary.rps << "\n";
  header << std::setprecision(3) << model_name << ", utilization = " << summary.utilization << "\n";
  if (reference == nullptr) {
    header << model_name << ", output_size_in_bytes = " << sums.output_bytes << "\n";
    header << model_name << ", weight_size_in_bytes = " << sums.weight_bytes << "\n";
    header << model_name << ", total_dws_ops = " << sums.depthwise_ops << "\n";
    header << model_name << ", total_fc_ops = " << sums.fully_connected_ops << "\n";
    header << model_name << ", total_eltwise_output_size = " << sums.elementwise_output_bytes << "\n";
    header << model_name << ", total_lut_output_size = " << sums.lut_output_bytes << "\n";
    header << model_name << ", total_gap_input_size = " << sums.global_pooling_input_bytes << "\n";
    header << model_name << ", total_other_pooling_output_size = " << sums.other_pooling_output_bytes << "\n";
    const uint32_t capacity = config.macs_per_cycle * config.conv_config.module_num * 2 * m2 * m1;
    QXDK_CHECK(capacity != 0, "the march has no convolution capacity");
    const uint64_t conv_cycles = AlignCeil(summary.total_ops, capacity) / capacity;
    header << std::setprecision(2) << model_name << ", rps_conv_only = " << clock / static_cast<double>(conv_cycles)
           << "\n";
  }
  header << "\n";

  size_t width = 1;
  for (const auto& inst : insts) width = std::max(width, inst->name.size());
  for (const auto& inst : baseline.insts) width = std::max(width, inst->name.size());
  const int w = static_cast<int>(width);
  std::ostringstream table;
  if (reference == nullptr) {
    for (size_t i = 0; i < insts.size(); ++i) {
      const Inst& inst = *insts[i];
      const LayerFigures& figures = summary.per_layer.at(GetLayerSource(inst));
      table << "[" << std::setw(3) << i << "] " << std::setw(w) << inst.name << "  size=" << std::setw(10)
            << FormatCount(OutputSize(inst)) << "  op=" << std::setw(14) << FormatCount(figures.ops)
            << "  cycle=" << std::setw(10) << FormatCount(figures.cycles) << "\n";
    }
  } else {
    for (size_t i = 0; i < baseline.insts.size(); ++i) {
      const Inst& layer_inst = *baseline.insts[i];
      const std::shared_ptr<const Inst> source = GetLayerSource(layer_inst);
      LayerFigures now;
      if (auto found = summary.per_layer.find(source); found != summary.per_layer.end()) now = found->second;
      const LayerFigures& before = reference->per_layer.at(source);
      table << "[" << std::setw(3) << i << "] " << std::setw(w) << layer_inst.name << "  size=" << std::setw(10)
            << FormatCount(OutputSize(layer_inst)) << "  op=" << ComparedField(now.ops, before.ops, 14)
            << "  cycle=" << ComparedField(now.cycles, before.cycles, 10) << "\n";
      auto members = layer_insts.find(source);
      if (members == layer_insts.end() || members->second.size() < 2) continue;
      for (const auto& [member, figures] : members->second) {
        table << "    * " << std::setw(w) << member->name << "  size=" << std::setw(10)
              << FormatCount(OutputSize(*member)) << "     " << Fit(RightAligned(FormatCount(figures.ops), 14), 35)
              << "        " << Fit(RightAligned(FormatCount(figures.cycles), 10), 35) << "\n";
      }
    }
  }
  if (header_text != nullptr) *header_text = header.str();
  if (table_text != nullptr) *table_text = table.str();
  return summary;
}

void ReportLayerSummary(LayerSummary* out, const MarchConfig& config, const std::string& name,
                        const std::vector<std::shared_ptr<Inst>>& insts, uint32_t core_num, uint32_t pe_num,
                        const std::vector<std::shared_ptr<Inst>>& sources, const LayerSummary* reference,
                        std::string* summary_text, std::string* layer_text) {
  LayerSummaryBaseline baseline;
  baseline.insts = sources;
  *out = BuildLayerSummary(config, name, insts, core_num, pe_num, baseline, reference, summary_text, layer_text);
}

}  // namespace qxdk
