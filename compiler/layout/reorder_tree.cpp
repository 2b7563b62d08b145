// Reorder route search, reorder trees and the per-march direct reorder cost table.
#include "compiler/layout/reorder_tree.h"

#include <limits>
#include <mutex>
#include <utility>

#include "common/report.h"
#include "compiler/layout/layout_search_state.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "runtime/base/element_type.h"

namespace qxdk {

namespace {

// Finds the cheapest way to bring a tensor from its defined layout into a set of wanted layouts.
// BuildReorderGraph recurses over subsets of that set, copies the tree of each smaller subset and
// merges the left-out layout into the copy. A merge runs findOptimalRoute from the nodes of the
// tree and hangs the cheapest route below the node it starts from. The route search takes its edge
// costs from ReorderCostTable, which is filled on first use of a march code and shared across the
// process.
constexpr int64_t kNoCost = std::numeric_limits<int64_t>::max();
// A route settles at most this many layouts, the start included.
constexpr int kRouteIterations = 6;

// Offers the march a throwaway reorder between two pseudo tensors per element type and records the
// layout combinations it accepts. The first entry of a combination is the source layout and the
// last the destination; a pair that is not listed gets no entry and so is no edge for the route
// search.
ReorderCosts BuildCosts(const MarchConfig& march) {
  ReorderCosts costs;
  const uint32_t element_types[] = {ELEMENT_TYPE_INT4, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT32};
  for (uint32_t element_type : element_types) {
    std::shared_ptr<Tensor> a = Tensor::CreateFeature("pseudoa", element_type);
    std::shared_ptr<Tensor> b = Tensor::CreateFeature("pseudob", element_type);
    const uint32_t bits = a->GetElementBitSize();
    std::vector<std::shared_ptr<Inst>> list = {MakeReorderInst("reorder", a, b)};
    auto& by_from = costs[bits];
    for (const std::vector<uint32_t>& c : march.GetValidLayoutCombinations(*list.front(), list)) {
      ReorderCostCallback f = march.QueryReorderMap(c.front(), c.back(), bits);
      by_from[c.front()][c.back()] = [f](const T4<uint32_t>& dims) { return static_cast<int64_t>(f(dims)); };
    }
  }
  return costs;
}

}  // namespace

const ReorderCosts& ReorderCostTable::Get(const MarchConfig& march) {
  struct Entry {
    std::once_flag once;
    ReorderCosts costs;
  };
  static std::mutex mutex;
  static std::map<uint32_t, std::unique_ptr<Entry>> tables;
  Entry* entry = nullptr;
  {
    // The mutex covers just the slot lookup. The costs are built later under the entry's own
    // once_flag, so a slow build for one march does not block callers of another, while callers of
    // the same march wait until its table is complete.
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<Entry>& slot = tables[march.march];
    if (slot == nullptr) slot = std::make_unique<Entry>();
    entry = slot.get();
  }
  std::call_once(entry->once, [&] { entry->costs = BuildCosts(march); });
  return entry->costs;
}

// Dijkstra's search: each round settles the unvisited layout with the lowest total cost from the
// start, which gives the cheapest route as long as no direct cost is negative. If target is this
// node's own layout the loop is skipped, leaving a lone root and a total of 0.
std::shared_ptr<LayoutReorderGraph> LayoutReorderNode::findOptimalRoute(uint32_t target,
                                                                        const T4<uint32_t>& dims) const {
  auto graph = std::make_shared<LayoutReorderGraph>();
  auto root = std::make_shared<LayoutReorderNode>();
  root->march = march;
  root->bitSize = bitSize;
  root->layout = layout;
  graph->definedLayoutNode = root;
  graph->dims = dims;
  const auto& costs = ReorderCostTable::Get(*march).at(bitSize);

  std::set<uint32_t> visited = {layout};
  std::vector<std::shared_ptr<Reorder>> steps = {std::make_shared<Reorder>(Reorder{layout, layout, 0})};
  uint32_t current = layout;
  int iterations_left = kRouteIterations;
  while (current != target) {
    uint32_t best_from = LAYOUT_NUM;
    uint32_t best_to = LAYOUT_NUM;
    int64_t min_cycles = kNoCost;
    for (const auto& step : steps) {
      auto from_it = costs.find(step->to);
      if (from_it == costs.end()) QXDK_INTERNAL_ERROR("reorder from ", LayoutName(step->to), " not supported");
      for (const auto& [to, f] : from_it->second) {
        if (visited.count(to) != 0) continue;
        const int64_t c = f(dims) + step->cycles;
        // The strict comparison keeps the first candidate on a tie: the earlier settled step, then
        // the lower destination layout.
        if (c < min_cycles) {
          best_from = step->to;
          best_to = to;
          min_cycles = c;
        }
      }
    }
    if (!(min_cycles < kNoCost)) {
      ::qxdk::FailAssertion("(minCycles < (9223372036854775807L)) && \"no reorder scheme found!\"", QXDK_SOURCE_ID,
                            __LINE__);
    }
    steps.push_back(std::make_shared<Reorder>(Reorder{best_from, best_to, min_cycles}));
    visited.insert(best_to);
    current = best_to;
    // The budget counts settled layouts, whether or not they end up on the route: five may settle
    // after the start, and the sixth raises the error.
    if (--iterations_left == 0) QXDK_INTERNAL_ERROR("too many reorder, seems infinite loop");
  }

  // Trace the route back from the target, then hang it below the root first hop first.
  std::vector<std::pair<uint32_t, int64_t>> chain;
  uint32_t tracing = current;
  // Walking backwards works because a step's source was settled before it; index 0 is the start's
  // own entry. With steps 1->2 at 5, 1->3 at 7 and 2->4 at 9, target 4 picks 2->4, passes over
  // 1->3 and picks 1->2, giving the route 1, 2, 4 with total 9.
  for (size_t i = steps.size(); i-- > 1;) {
    if (steps[i]->to == tracing) {
      chain.emplace_back(steps[i]->to, steps[i]->cycles);
      tracing = steps[i]->from;
    }
  }
  std::shared_ptr<LayoutReorderNode> previous = root;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto node = std::make_shared<LayoutReorderNode>();
    node->march = march;
    node->bitSize = bitSize;
    node->layout = it->first;
    node->cycles = it->second;
    previous->successors.push_back(node);
    previous = node;
  }
  if (!chain.empty()) graph->total = chain.front().second;
  graph->usedLayouts.push_back(target);
  return graph;
}

// Tries a route from each node and attaches the cheapest only after the walk, since adding
// successors during it would invalidate the iteration. A layout already in the tree is found at
// cost 0 and adds no node, but is still listed in usedLayouts.
void LayoutReorderGraph::merge(uint32_t attendant) {
  int64_t min_cycles = kNoCost;
  std::shared_ptr<LayoutReorderGraph> best;
  LayoutTreeVisit(definedLayoutNode, [&](const std::shared_ptr<LayoutReorderNode>& node) {
    std::shared_ptr<LayoutReorderGraph> route = node->findOptimalRoute(attendant, dims);
    if (!((node->layout == attendant) || (!route->definedLayoutNode->successors.empty()))) {
      ::qxdk::FailAssertion("((node->layout == attendant) || (!graph->definedLayoutNode->successors.empty()))",
                            QXDK_SOURCE_ID, __LINE__);
    }
    if (route->total < min_cycles) {
      best = route;
      min_cycles = route->total;
    }
    return true;
  });
  if (!((best->usedLayouts.size() == 1))) {
    ::qxdk::FailAssertion("(attendant.usedLayouts.size() == 1) && \"only for merging one new used layout\"",
                          QXDK_SOURCE_ID, __LINE__);
  }
  usedLayouts.push_back(best->usedLayouts.front());
  total += best->total;
  if (!(best->dims == dims)) QXDK_INTERNAL_ERROR("merging data suffer from different shape");
  std::shared_ptr<LayoutReorderNode> node = find(best->definedLayoutNode->layout);
  // The attached nodes keep cycles counted from the start of their own route, not from the defined
  // layout; only total sums up the whole tree.
  for (const auto& successor : best->definedLayoutNode->successors) node->successors.push_back(successor);
}

std::shared_ptr<LayoutReorderNode> LayoutReorderGraph::find(uint32_t layout) const {
  std::shared_ptr<LayoutReorderNode> found;
  LayoutTreeVisit(definedLayoutNode, [&](const std::shared_ptr<LayoutReorderNode>& node) {
    if (node->layout != layout) return true;
    found = node;
    return false;
  });
  return found;
}

namespace {
std::shared_ptr<LayoutReorderNode> CopyNode(const LayoutReorderNode& node) {
  auto copy = std::make_shared<LayoutReorderNode>();
  copy->march = node.march;
  copy->bitSize = node.bitSize;
  copy->layout = node.layout;
  copy->cycles = node.cycles;
  for (const auto& successor : node.successors) copy->successors.push_back(CopyNode(*successor));
  return copy;
}
}  // namespace

std::shared_ptr<LayoutReorderGraph> LayoutReorderGraph::DeepCopy() const {
  auto copy = std::make_shared<LayoutReorderGraph>();
  copy->definedLayoutNode = CopyNode(*definedLayoutNode);
  copy->usedLayouts = usedLayouts;
  copy->dims = dims;
  copy->total = total;
  return copy;
}

bool LayoutTreeVisit(const std::shared_ptr<LayoutReorderNode>& node,
                     const std::function<bool(const std::shared_ptr<LayoutReorderNode>&)>& visitor) {
  if (!visitor(node)) return false;
  for (const auto& successor : node->successors) {
    if (!LayoutTreeVisit(successor, visitor)) return false;
  }
  return true;
}

// The memo key is the used set alone, so one memo must serve a single march, bit size, defined
// layout and dims.
std::shared_ptr<LayoutReorderGraph> BuildReorderGraph(const MarchConfig& march, uint32_t bit_size, uint32_t defined,
                                                      const std::set<uint32_t>& used, ReorderGraphMemo& memo,
                                                      const T4<uint32_t>& dims) {
  auto memoised = memo.find(used);
  if (memoised != memo.end()) return memoised->second;
  std::shared_ptr<LayoutReorderGraph> best;
  if (used.empty()) {
    best = std::make_shared<LayoutReorderGraph>();
    best->definedLayoutNode = std::make_shared<LayoutReorderNode>();
    best->definedLayoutNode->march = &march;
    best->definedLayoutNode->bitSize = bit_size;
    best->definedLayoutNode->layout = defined;
    best->dims = dims;
  } else {
    int64_t min_cycles = kNoCost;
    // Each layout takes a turn as the last one merged, because the order changes the cost. With
    // 1->3 at 10, 1->4 at 8, 3->4 at 1 and 4->3 at 5, reaching {3, 4} from 1 costs 13 when 3 comes
    // last but 11 when 4 does.
    for (uint32_t layout : used) {
      std::set<uint32_t> rest = used;
      rest.erase(layout);
      std::shared_ptr<LayoutReorderGraph> candidate =
          BuildReorderGraph(march, bit_size, defined, rest, memo, dims)->DeepCopy();
      candidate->merge(layout);
      if (candidate->total < min_cycles) {
        best = candidate;
        min_cycles = candidate->total;
      }
    }
  }
  // The caller gets the same object the memo holds, so changing it would change later results;
  // DeepCopy it first.
  memo[used] = best;
  return best;
}

}  // namespace qxdk
