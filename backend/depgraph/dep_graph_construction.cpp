// The construction of both dependence graphs from an instruction list and its dependence maps:
// nodes in list order, the dependence edges, the rooted edges, the topological order and, for the
// instruction dependence graph, the nodes' costs and longest paths.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/depgraph/dep_graph.h"
#include "backend/depgraph/dep_graph_builder.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

// Looks `inst` up in the builder's map (by pointer); a dependent instruction that is not in the
// list is a user-facing stop, with the blank after the colon or without it as `prefix` says.
template <typename Map>
auto FindNode(Map& map, const std::shared_ptr<Inst>& inst, const char* prefix) {
  auto* node = map.find(inst.get());
  if (node == nullptr) ReportErrorAndExit(prefix, inst->name);
  return node;
}

// Steps shared by both graphs: instruction nodes, def-use edges, the root and the rooted edges,
// then the nodes in reverse post-order.
template <typename Builder>
void AddInstNodes(Builder& builder, const std::vector<std::shared_ptr<Inst>>& insts) {
  if (!builder.inst_map().empty()) QXDK_INTERNAL_ERROR("Expected empty instruction map at start.");
  builder.inst_map().reserve(insts.size());
  for (const std::shared_ptr<Inst>& inst : insts) {
    auto* node = builder.CreateInstNode(inst);
    // A repeated instruction keeps its first node in the map; the later one stays in the graph.
    builder.inst_map().emplace(inst.get(), node);
  }
}

// The (source, target) node pairs of `map`'s dependences: nodes in list order, each node's
// dependents in the map's order. A dependent outside the list stops the compiler with
// `missing_prefix` and its name. The builder's nodes are those of `insts`, in the same order; a
// node's entry is the one of its instruction's id, as the map's order compares ids.
template <typename Builder>
auto CollectDependences(Builder& builder, const std::vector<std::shared_ptr<Inst>>& insts, const InstDependenceMap& map,
                        const char* missing_prefix, const char* same_node_message) {
  using Node = std::remove_pointer_t<typename std::remove_reference_t<decltype(builder.graph())>::NodeType*>;
  const std::vector<Node*>& nodes = builder.graph().nodes();
  if (nodes.size() != insts.size()) QXDK_INTERNAL_ERROR("Expected one node per instruction.");
  // The map's entries by id, the largest first as the map keeps them, searched by halves: no
  // copy of an instruction's owner and no call per comparison.
  std::vector<std::pair<int64_t, const InstDependenceSet*>> entries;
  entries.reserve(map.size());
  size_t dependences = 0;
  for (const auto& [inst, dependents] : map) {
    entries.emplace_back(inst->id, &dependents);
    dependences += dependents.size();
  }
  std::vector<std::pair<Node*, Node*>> pairs;
  pairs.reserve(dependences);
  for (size_t i = 0; i < nodes.size(); ++i) {
    Node* node = nodes[i];
    // A node without an instruction is reported as its accessor reports it.
    const int64_t id = insts[i] != nullptr ? insts[i]->id : node->GetInst()->id;
    const auto entry = std::lower_bound(entries.begin(), entries.end(), id,
                                        [](const auto& held, int64_t wanted) { return held.first > wanted; });
    if (entry == entries.end() || entry->first != id) continue;
    const InstDependenceSet& dependents = *entry->second;
    for (const std::shared_ptr<Inst>& dependent : dependents) {
      Node* target = FindNode(builder.inst_map(), dependent, missing_prefix);
      if (target == node) QXDK_INTERNAL_ERROR(same_node_message);
      pairs.emplace_back(node, target);
    }
  }
  return pairs;
}

// Room in every node's edge and predecessor lists for the edges `lists` bring from and to it,
// taken once for all the lists.
template <typename Node, typename... Lists>
void ReserveNeighbours(const std::vector<Node*>& nodes, const Lists&... lists) {
  std::vector<uint32_t> incoming(nodes.size() + 1, 0);
  std::vector<uint32_t> outgoing(nodes.size() + 1, 0);
  const auto count = [&](const auto& pairs) {
    for (const auto& [source, target] : pairs) {
      ++incoming.at(target->added_index);
      ++outgoing.at(source->added_index);
    }
  };
  (count(lists), ...);
  for (Node* node : nodes) {
    node->predecessors.Reserve(incoming.at(node->added_index));
    node->edges.Reserve(node->edges.size() + outgoing.at(node->added_index));
  }
}

template <typename Builder>
void AddRootAndSort(Builder& builder) {
  auto& graph = builder.graph();
  auto* root = builder.CreateRootNode();
  using Node = std::remove_pointer_t<decltype(root)>;
  // Every node that no walk from an earlier node reached gets an edge from the root. The walks
  // mark the nodes by their order of addition.
  const std::vector<Node*> nodes = graph.nodes();
  std::vector<char> visited(nodes.size(), 0);
  std::vector<Node*> stack;
  const auto mark = [&](Node* node) {
    char& seen = visited.at(node->added_index);
    if (seen != 0) return false;
    seen = 1;
    return true;
  };
  mark(root);
  for (Node* node : nodes) {
    if (node == root || !mark(node)) continue;
    builder.AddRootedEdge(root, node);
    stack.push_back(node);
    while (!stack.empty()) {
      Node* top = stack.back();
      stack.pop_back();
      for (const auto* edge : top->edges) {
        if (mark(edge->target)) stack.push_back(edge->target);
      }
    }
  }
  std::vector<Node*> order = graph.PostOrder();
  if (order.size() != nodes.size()) ReportErrorAndExit("Expected the number of nodes to stay the same after the sort.");
  std::reverse(order.begin(), order.end());
  graph.ReorderNodes(std::move(order));
}

// The cycles of `node`'s instruction, kept with the estimate they come from; a convolution
// shared by both units with `share_conv_fin` counts the half of its channels, rounded up to the
// pair of split units, that one unit computes.
uint64_t NodeCost(const MarchConfig& march, DepGNode& node, bool share_conv_fin, const DepGNodeEstimate* known) {
  const std::shared_ptr<Inst> inst = node.GetInst();
  if (known != nullptr) {
    node.estimate = known->estimate;
    node.estimate_overlaps = known->overlaps;
  } else {
    node.estimate = march.EvaluateInstPerformance(*inst);
    node.estimate_overlaps = inst->GetSramOverlapPairs();
  }
  const uint64_t cycles = node.estimate->cost;
  if (!share_conv_fin || inst->GetType() != CONV) return cycles;
  const uint32_t channels = inst->GetOutputWrittenRoi().size.c;
  // A convolution that writes no channel computes nothing on either unit.
  if (channels == 0) return 0;
  const uint32_t unit = 2 * inst->outputs.at(0)->attributes->stage_dim_a.c;
  const uint64_t half = AlignCeil<uint32_t>(channels, unit) / 2;
  return half * cycles / channels;
}

}  // namespace

bool InstIdDescending::operator()(const std::shared_ptr<Inst>& lhs, const std::shared_ptr<Inst>& rhs) const {
  return lhs->id > rhs->id;
}

DepGraph::DepGraph(std::string graph_name, const MarchConfig* march_config,
                   const std::vector<std::shared_ptr<Inst>>& insts, const InstDependenceMap& def_use,
                   const InstDependenceMap& anti_dep, bool debug, bool share_conv_fin,
                   const std::vector<DepGNodeEstimate>* estimates)
    : DepGraph(std::move(graph_name)) {
  if (estimates != nullptr && estimates->size() != insts.size()) {
    QXDK_INTERNAL_ERROR("Expected one estimate per instruction.");
  }
  march_config_ = march_config;
  static_cast<void>(debug);  // the construction is the same with the debugging flag
  DepGBuilder builder(*this);
  AddInstNodes(builder, insts);
  const auto uses = CollectDependences(builder, insts, def_use,
                                       "There is no node contains inst: ", "Definer and user are the same node?");
  const auto antis =
      CollectDependences(builder, insts, anti_dep,
                         "There is no node contains inst:", "Anti-dependence node and source node are same node?");
  ReserveNeighbours(nodes(), uses, antis);
  for (const auto& [source, target] : uses) builder.AddDefUseEdge(source, target);
  for (const auto& [source, target] : antis) builder.AddAntiDepEdge(source, target);
  AddRootAndSort(builder);

  if (march_config_ == nullptr) QXDK_INTERNAL_ERROR("invalid march config.");
  // The nodes are in reverse post-order now: walked from the last they come in post-order, every
  // node after the targets of its edges.
  for (auto it = nodes().rbegin(); it != nodes().rend(); ++it) {
    DepGNode* node = *it;
    if (node->kind == DepGNode::kRoot) {
      node->cost = 0;
    } else if (node->kind == DepGNode::kSingleInstruction) {
      node->cost = NodeCost(*march_config_, *node, share_conv_fin,
                            estimates != nullptr ? &estimates->at(node->added_index) : nullptr);
    } else {
      QXDK_UNREACHABLE("invalid node type.");
    }
    uint64_t longest = 0;
    for (const DepGEdge* edge : node->edges) longest = std::max(longest, edge->target->priority);
    node->priority = node->cost + longest;
  }
}

std::vector<DepGNodeEstimate> DepGraph::InstEstimates() const {
  std::vector<DepGNodeEstimate> estimates;
  for (const DepGNode* node : nodes()) {
    if (node->kind != DepGNode::kSingleInstruction) continue;
    if (node->added_index >= estimates.size()) estimates.resize(node->added_index + 1);
    estimates[node->added_index] = {node->estimate, node->estimate_overlaps};
  }
  return estimates;
}

DataDepGraph::DataDepGraph(std::string graph_name, const MarchConfig* march_config,
                           const std::vector<std::shared_ptr<Inst>>& insts, const InstDependenceMap& def_use,
                           bool debug)
    : DataDepGraph(std::move(graph_name)) {
  march_config_ = march_config;
  static_cast<void>(debug);
  DataDepGBuilder builder(*this);
  AddInstNodes(builder, insts);
  const auto uses = CollectDependences(builder, insts, def_use,
                                       "There is no node contains inst: ", "Definer and user are the same node?");
  ReserveNeighbours(nodes(), uses);
  for (const auto& [source, target] : uses) builder.AddDefUseEdge(source, target);
  AddRootAndSort(builder);
}

}  // namespace qxdk
