// The dependence-graph builders: node creation, the three edge kinds and the release of nodes and
// edges that were never added.
#include "backend/depgraph/dep_graph_builder.h"

#include <algorithm>
#include <utility>

#include "common/report.h"

namespace qxdk {
namespace {

template <typename GraphT, typename NodeT>
NodeT* AddNewNode(GraphT& graph, NodeT* node) {
  graph.AddNode(node);
  return node;
}

// The graph owns the edge once it is attached, whatever AddEdge answers.
template <typename GraphT>
typename GraphT::EdgeType* AttachNewEdge(GraphT& graph, typename GraphT::NodeType* source,
                                         typename GraphT::NodeType* target, int32_t kind) {
  auto* edge = graph.NewEdge(target, kind);
  graph.AddNewEdge(source, target, edge);
  return edge;
}

template <typename GraphT>
typename GraphT::EdgeType* AttachNewRootedEdge(GraphT& graph, typename GraphT::NodeType* source,
                                               typename GraphT::NodeType* target, int32_t kind) {
  if (source == nullptr || source->kind != GraphT::NodeType::kRoot) QXDK_INTERNAL_ERROR("Expected root node.");
  return AttachNewEdge(graph, source, target, kind);
}

// An edge or node the graph holds is freed with the graph; freeing it here as well would free it
// twice.
template <typename GraphT>
void FreeUnattachedEdge(const GraphT& graph, typename GraphT::EdgeType* edge) {
  const auto& nodes = graph.nodes();
  if (edge != nullptr &&
      std::any_of(nodes.begin(), nodes.end(), [edge](const auto* node) { return node->edges.Contains(edge); })) {
    QXDK_INTERNAL_ERROR("released edge is still in the graph.");
  }
  // An edge of the graph's own store goes with the graph.
  if (edge != nullptr && !edge->in_graph_store) delete edge;
}

template <typename GraphT>
void FreeUnaddedNode(const GraphT& graph, typename GraphT::NodeType* node) {
  if (node != nullptr && graph.Contains(node)) QXDK_INTERNAL_ERROR("released node is still in the graph.");
  delete node;
}

}  // namespace

DepGBuilder::~DepGBuilder() = default;

DepGNode* DepGBuilder::CreateRootNode() { return AddNewNode(graph_, new RootDepGNode()); }

DepGNode* DepGBuilder::CreateInstNode(std::shared_ptr<Inst> inst) {
  return AddNewNode(graph_, new SimpleDepGNode(std::move(inst)));
}

DepGEdge* DepGBuilder::AddDefUseEdge(DepGNode* source, DepGNode* target) {
  return AttachNewEdge(graph_, source, target, DepGEdge::kDefUse);
}

DepGEdge* DepGBuilder::AddRootedEdge(DepGNode* source, DepGNode* target) {
  return AttachNewRootedEdge(graph_, source, target, DepGEdge::kRooted);
}

DepGEdge* DepGBuilder::AddAntiDepEdge(DepGNode* source, DepGNode* target) {
  return AttachNewEdge(graph_, source, target, DepGEdge::kAntiDep);
}

void DepGBuilder::ReleaseEdge(DepGEdge* edge) { FreeUnattachedEdge(graph_, edge); }

void DepGBuilder::ReleaseNode(DepGNode* node) { FreeUnaddedNode(graph_, node); }

DataDepGBuilder::~DataDepGBuilder() = default;

DataDepGNode* DataDepGBuilder::CreateRootNode() { return AddNewNode(graph_, new RootDataDepGNode()); }

DataDepGNode* DataDepGBuilder::CreateInstNode(std::shared_ptr<Inst> inst) {
  return AddNewNode(graph_, new SimpleDataDepGNode(std::move(inst)));
}

DataDepGEdge* DataDepGBuilder::AddDefUseEdge(DataDepGNode* source, DataDepGNode* target) {
  return AttachNewEdge(graph_, source, target, DataDepGEdge::kDefUse);
}

DataDepGEdge* DataDepGBuilder::AddRootedEdge(DataDepGNode* source, DataDepGNode* target) {
  return AttachNewRootedEdge(graph_, source, target, DataDepGEdge::kRooted);
}

void DataDepGBuilder::ReleaseEdge(DataDepGEdge* edge) { FreeUnattachedEdge(graph_, edge); }

void DataDepGBuilder::ReleaseNode(DataDepGNode* node) { FreeUnaddedNode(graph_, node); }

}  // namespace qxdk
