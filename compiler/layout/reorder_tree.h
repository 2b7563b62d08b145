// Reorder routes and reorder trees: the cheapest chain of direct reorders between two layouts,
// the tree that makes one tensor available in every layout its readers need, and the
// per-march table of direct reorder costs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/t4.h"
#include "march/interface/march_config.h"

namespace qxdk {

/// One settled step of a route search.
struct Reorder {
  uint32_t from = 0;
  uint32_t to = 0;
  /// Cycles from the start of the search up to and including this step.
  int64_t cycles = 0;
};

struct LayoutReorderGraph;

struct LayoutReorderNode {
  const MarchConfig* march = nullptr;
  uint32_t bitSize = 0;
  uint32_t layout = 0;
  /// One child per direct reorder out of this layout, in attaching order.
  std::vector<std::shared_ptr<LayoutReorderNode>> successors;
  /// Cycles of the route from its start up to this node; 0 for a root.
  int64_t cycles = 0;

  /// The cheapest chain of at most five direct reorders from this layout to `target`.
  std::shared_ptr<LayoutReorderGraph> findOptimalRoute(uint32_t target, const T4<uint32_t>& dims) const;
};

struct LayoutReorderGraph {
  std::shared_ptr<LayoutReorderNode> definedLayoutNode;
  /// The layouts the tree was built to reach, in adding order.
  std::vector<uint32_t> usedLayouts;
  T4<uint32_t> dims;
  int64_t total = 0;

  /// Extends the tree by the cheapest route from any node to `attendant`.
  void merge(uint32_t attendant);
  /// The first node in pre-order with `layout`; null when none.
  std::shared_ptr<LayoutReorderNode> find(uint32_t layout) const;
  /// A copy with its own nodes.
  std::shared_ptr<LayoutReorderGraph> DeepCopy() const;
};

/// Pre-order walk; false as soon as the visitor answers false.
bool LayoutTreeVisit(const std::shared_ptr<LayoutReorderNode>& node,
                     const std::function<bool(const std::shared_ptr<LayoutReorderNode>&)>& visitor);

/// Cycles of one direct reorder of a tensor of given dims.
using ReorderCostFunction = std::function<int64_t(const T4<uint32_t>&)>;
/// Element bit size -> from-layout -> to-layout -> cost.
using ReorderCosts = std::map<uint32_t, std::map<uint32_t, std::map<uint32_t, ReorderCostFunction>>>;

/// The direct reorder costs of a march, asked once per march code and kept for the process.
class ReorderCostTable {
 public:
  static const ReorderCosts& Get(const MarchConfig& march);
};

/// Memo of reorder trees by set of used layouts; one per analysis.
using ReorderGraphMemo = std::map<std::set<uint32_t>, std::shared_ptr<LayoutReorderGraph>>;

/// The cheapest reorder tree from `defined` to every layout of `used` (dynamic programming over
/// subsets, memoised).
std::shared_ptr<LayoutReorderGraph> BuildReorderGraph(const MarchConfig& march, uint32_t bit_size, uint32_t defined,
                                                      const std::set<uint32_t>& used, ReorderGraphMemo& memo,
                                                      const T4<uint32_t>& dims);

}  // namespace qxdk
