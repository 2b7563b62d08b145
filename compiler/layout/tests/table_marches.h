// March doubles of the layout-selection tests: second- and first-generation configurations whose
// layout combinations, reorder costs and Inst cycles come from small tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/tqf_base.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"

namespace qxdk::testing {

using Combinations = std::set<std::vector<uint32_t>, LCCompare>;
using ReorderTable = std::map<std::pair<uint32_t, uint32_t>, uint64_t>;

/// The direct reorders of each march code: the cost table is kept per code for the whole
/// process, so every double of one code prices reorders alike.
///  - V3E: the route cases (start 10, 20, 30, 40, 50; see the tests).
///  - V31: the search cases: layouts 3, 4, 5 and 6 reorder into each other at cost 5, and the
///    chain 7 -> 8 -> 9 at 1 a hop (7 -> 9 costs 10) is joined to 10 at 1.
/// Layouts of one block (the natives among them) have no reorder: the march's enumeration drops
/// such reorder combinations.
inline const ReorderTable& ReordersOf(uint32_t code) {
  static const ReorderTable kV3E = {
      {{10, 12}, 10}, {{10, 11}, 3}, {{11, 12}, 4}, {{12, 10}, 50},                                // via A is cheaper
      {{20, 22}, 10}, {{20, 21}, 3}, {{21, 22}, 7},                                                // a tie: direct
      {{30, 31}, 1},  {{31, 32}, 1}, {{32, 33}, 1}, {{33, 34}, 1},  {{34, 35}, 1}, {{35, 36}, 1},  // chain
      {{50, 51}, 1},  {{50, 52}, 5},                                                               // 51 leads nowhere
      {{70, 71}, 1},  {{71, 70}, 1},                                                               // a closed pair
      {{60, 61}, 4},  {{60, 62}, 9}, {{60, 63}, 7}, {{61, 62}, 2},  {{61, 63}, 6}, {{62, 63}, 1},
      {{62, 61}, 3},  {{63, 61}, 2}, {{63, 62}, 5}, {{61, 60}, 1},
  };
  static const ReorderTable kV31 = [] {
    ReorderTable t;
    for (uint32_t a = 3; a <= 6; ++a) {
      for (uint32_t b = 3; b <= 6; ++b) {
        if (a != b) t[{a, b}] = 5;
      }
    }
    // A chain: 7 -> 8 -> 9 is cheaper than 7 -> 9.
    t[{7, 8}] = 1;
    t[{8, 9}] = 1;
    t[{7, 9}] = 10;
    t[{8, 7}] = 1;
    t[{9, 8}] = 1;
    t[{10, 7}] = 1;
    t[{7, 10}] = 1;
    return t;
  }();
  static const ReorderTable kNone;
  if (code == kMarchV3E) return kV3E;
  if (code == kMarchV31) return kV31;
  return kNone;
}

/// A second-generation march whose answers come from the tables below.
class TableV31 : public V31Config {
 public:
  explicit TableV31(uint32_t code = kMarchV31) : V31Config(code) {}

  /// Combinations by Inst name; the cost table's pseudo reorder (named "reorder") takes every
  /// pair of the code's reorder table.
  std::map<std::string, Combinations> combinations;
  /// Cycles by Inst name and the layouts of its tensors (inputs then outputs); missing is 1.
  std::map<std::string, std::map<std::vector<uint32_t>, uint64_t>> cycles;
  /// Order combinations by Inst name.
  std::map<std::string, Combinations> order_combinations;
  /// Series of a layout, and the layout of (series, bit size); missing layouts map to themselves.
  std::map<uint32_t, uint32_t> series_of;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> layout_of;
  /// The layouts DetermineModelIOLayouts answers, by tensor name.
  std::map<std::string, std::set<uint32_t>> io_layouts;
  mutable int evaluations = 0;

  /// The table's combinations of the Inst.
  Combinations CombinationsOf(const Inst& inst) const {
    if (inst.GetType() == REORDER && inst.name == "reorder") {
      Combinations all;
      for (const auto& [pair, cost] : ReordersOf(march)) all.insert({pair.first, pair.second});
      return all;
    }
    auto it = combinations.find(inst.name);
    return it == combinations.end() ? Combinations{} : it->second;
  }
  // The enumeration of the march's combinations meets exactly the table: every layout a
  // combination gives a tensor is a candidate, and a complete choice that is no row is refused.
  TensorLayoutMap GetCandidateLayouts(const Inst& inst, uint8_t, const TensorLayoutMap&,
                                      const std::vector<std::shared_ptr<Inst>>&) const override {
    TensorLayoutMap map;
    for (uint32_t k = 0; k < inst.GetInputOutputNumber(); ++k) map[inst.GetInputOutput(k)];
    for (const auto& c : CombinationsOf(inst)) {
      for (uint32_t k = 0; k < c.size(); ++k) map[inst.GetInputOutput(k)].insert(c[k]);
    }
    return map;
  }
  TensorLayoutMap GetConditionalLayouts(const Inst& inst, const TensorLayoutMap& fixed) const override {
    std::vector<uint32_t> chosen;
    for (uint32_t k = 0; k < inst.GetInputOutputNumber(); ++k) {
      auto it = fixed.find(inst.GetInputOutput(k));
      if (it == fixed.end() || it->second.size() != 1) return {};
      chosen.push_back(*it->second.begin());
    }
    if (CombinationsOf(inst).count(chosen) != 0) return {};
    return {{inst.GetInputOutput(0), {}}};
  }
  ReorderCostCallback QueryReorderMap(uint32_t from, uint32_t to, uint32_t) const override {
    const uint64_t cost = ReordersOf(march).at({from, to});
    return [cost](const T4<uint32_t>&) { return cost; };
  }
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    ++evaluations;
    std::vector<uint32_t> layouts;
    for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) layouts.push_back(inst.GetInputOutput(i)->GetLayout());
    auto record = std::make_shared<TQFBase>();
    record->cost = 1;
    auto by_inst = cycles.find(inst.name);
    if (by_inst != cycles.end()) {
      auto found = by_inst->second.find(layouts);
      if (found != by_inst->second.end()) record->cost = found->second;
    }
    return record;
  }
  Combinations GetValidOrderCombinations(const Inst& inst) const override {
    auto it = order_combinations.find(inst.name);
    return it == order_combinations.end() ? Combinations{} : it->second;
  }
  uint32_t GetFeatureLayoutSeries(uint32_t layout) const override {
    auto it = series_of.find(layout);
    return it == series_of.end() ? layout : it->second;
  }
  uint32_t GetLayoutBySeries(uint32_t series, uint32_t bits) const override {
    auto it = layout_of.find({series, bits});
    return it == layout_of.end() ? series : it->second;
  }
  std::set<uint32_t> DetermineModelIOLayouts(const Tensor& tensor, const CompilerOptions&,
                                             const std::vector<std::shared_ptr<Inst>>&) const override {
    auto it = io_layouts.find(tensor.name);
    return it == io_layouts.end() ? std::set<uint32_t>{} : it->second;
  }
};

/// A feature of int8 elements with dims (n, h, w, c) and its dimension mapper.
inline std::shared_ptr<Tensor> MakeFeature(const std::string& name, T4<uint32_t> dims = {1, 4, 4, 8}) {
  std::shared_ptr<Tensor> t = Tensor::CreateDefaultFeature(name);
  t->SetDefaultDimVectorMapper(true);
  t->SetRealDim(dims);
  return t;
}

}  // namespace qxdk::testing
