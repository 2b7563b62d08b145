// The construction of both dependence graphs from an instruction list and its dependence maps:
// nodes in list order, the dependence edges, the rooted edges, the topological order and, for the
// instruction dependence graph, the nodes' costs and longest paths.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_set>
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
auto FindNode(const Map& map, const std::shared_ptr<Inst>& inst, const char* prefix) {
  const auto it = map.find(inst);
  if (it == map.end()) ReportErrorAndExit(prefix, inst->name);
  return it->second;
}

// Steps shared by both graphs: instruction nodes, def-use edges, the root and the rooted edges,
// then the nodes in reverse post-order.
template <typename Builder>
void AddInstNodes(Builder& builder, const std::vector<std::shared_ptr<Inst>>& insts) {
  if (!builder.inst_map().empty()) QXDK_INTERNAL_ERROR("Expected empty instruction map at start.");
  for (const std::shared_ptr<Inst>& inst : insts) {
    auto* node = builder.CreateInstNode(inst);
    // A repeated instruction keeps its first node in the map; the later one stays in the graph.
    builder.inst_map().emplace(inst, node);
  }
}

template <typename Builder, typename AddEdge>
void AddDependenceEdges(Builder& builder, const InstDependenceMap& map, const char* missing_prefix,
                        const char* same_node_message, AddEdge add_edge) {
  // The node list grows only by the root later; a copy keeps the walk independent of it.
  const auto nodes = builder.graph().nodes();
  for (auto* node : nodes) {
    const auto entry = map.find(node->GetInst());
    if (entry == map.end()) continue;
    for (const std::shared_ptr<Inst>& dependent : entry->second) {
      auto* target = FindNode(builder.inst_map(), dependent, missing_prefix);
      if (target == node) QXDK_INTERNAL_ERROR(same_node_message);
      add_edge(node, target);
    }
  }
}

template <typename Builder>
void AddRootAndSort(Builder& builder) {
  auto& graph = builder.graph();
  auto* root = builder.CreateRootNode();
  using Node = std::remove_pointer_t<decltype(root)>;
  std::unordered_set<Node*> visited;
  const std::vector<Node*> nodes = graph.nodes();
  for (Node* node : nodes) {
    if (node == root || visited.count(node) != 0) continue;
    builder.AddRootedEdge(root, node);
    for (Node* reached : DepthFirstRange<Node>(node, visited)) static_cast<void>(reached);
  }
  std::vector<Node*> order;
  for (Node* node : graph.GetPostOrderRange()) order.push_back(node);
  if (order.size() != nodes.size()) ReportErrorAndExit("Expected the number of nodes to stay the same after the sort.");
  graph.ReorderNodes(std::vector<Node*>(order.rbegin(), order.rend()));
}

// The cycles of `node`'s instruction; a convolution shared by both units with `share_conv_fin`
// counts the half of its channels, rounded up to the pair of split units, that one unit computes.
uint64_t NodeCost(const MarchConfig& march, const DepGNode& node, bool share_conv_fin) {
  const std::shared_ptr<Inst> inst = node.GetInst();
  const uint64_t cycles = march.EvaluateInstPerformance(*inst)->cost;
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
                   const InstDependenceMap& anti_dep, bool debug, bool share_conv_fin)
    : DepGraph(std::move(graph_name)) {
  march_config_ = march_config;
  static_cast<void>(debug);  // the construction is the same with the debugging flag
  DepGBuilder builder(*this);
  AddInstNodes(builder, insts);
  AddDependenceEdges(builder, def_use, "There is no node contains inst: ", "Definer and user are the same node?",
                     [&](DepGNode* source, DepGNode* target) { builder.AddDefUseEdge(source, target); });
  AddDependenceEdges(builder, anti_dep,
                     "There is no node contains inst:", "Anti-dependence node and source node are same node?",
                     [&](DepGNode* source, DepGNode* target) { builder.AddAntiDepEdge(source, target); });
  AddRootAndSort(builder);

  if (march_config_ == nullptr) QXDK_INTERNAL_ERROR("invalid march config.");
  // The nodes are in reverse post-order now: walked from the last they come in post-order, every
  // node after the targets of its edges.
  for (auto it = nodes().rbegin(); it != nodes().rend(); ++it) {
    DepGNode* node = *it;
    if (node->kind == DepGNode::kRoot) {
      node->cost = 0;
    } else if (node->kind == DepGNode::kSingleInstruction) {
      node->cost = NodeCost(*march_config_, *node, share_conv_fin);
    } else {
      QXDK_UNREACHABLE("invalid node type.");
    }
    uint64_t longest = 0;
    for (const DepGEdge* edge : node->edges) longest = std::max(longest, edge->target->priority);
    node->priority = node->cost + longest;
  }
}

DataDepGraph::DataDepGraph(std::string graph_name, const MarchConfig* march_config,
                           const std::vector<std::shared_ptr<Inst>>& insts, const InstDependenceMap& def_use,
                           bool debug)
    : DataDepGraph(std::move(graph_name)) {
  march_config_ = march_config;
  static_cast<void>(debug);
  DataDepGBuilder builder(*this);
  AddInstNodes(builder, insts);
  AddDependenceEdges(builder, def_use, "There is no node contains inst: ", "Definer and user are the same node?",
                     [&](DataDepGNode* source, DataDepGNode* target) { builder.AddDefUseEdge(source, target); });
  AddRootAndSort(builder);
}

}  // namespace qxdk
