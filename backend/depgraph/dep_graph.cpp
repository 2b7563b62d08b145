// The dependence-graph nodes' instruction accessors, the graph operations of both families and
// the graphs' serial numbers.
#include "backend/depgraph/dep_graph.h"

#include <algorithm>
#include <mutex>

#include "common/report.h"
#include "inst/inst.h"

namespace qxdk {
namespace {

// One counter per graph class, each under its own mutex.
struct SerialCounter {
  std::mutex mutex;
  int32_t last = 0;

  int32_t Next() {
    std::lock_guard<std::mutex> lock(mutex);
    return ++last;
  }
};

SerialCounter& DepGraphSerials() {
  static SerialCounter counter;
  return counter;
}

SerialCounter& DataDepGraphSerials() {
  static SerialCounter counter;
  return counter;
}

std::shared_ptr<Inst> HeldInst(const std::shared_ptr<Inst>& inst) {
  if (!inst) QXDK_INTERNAL_ERROR("Instruction is not be initailized.");
  return inst;
}

}  // namespace

// ---- Nodes ----

std::shared_ptr<Inst> DepGNode::GetInst() const { QXDK_INTERNAL_ERROR("Invalid node type to get inst."); }
std::shared_ptr<Inst> DepGNode::GetInstPtr() const { QXDK_INTERNAL_ERROR("Invalid node type to get inst."); }

SimpleDepGNode::SimpleDepGNode(std::shared_ptr<Inst> inst) : DepGNode(kSingleInstruction), inst_(std::move(inst)) {}
SimpleDepGNode::~SimpleDepGNode() = default;
std::shared_ptr<Inst> SimpleDepGNode::GetInst() const { return HeldInst(inst_); }
std::shared_ptr<Inst> SimpleDepGNode::GetInstPtr() const { return HeldInst(inst_); }

std::shared_ptr<Inst> DataDepGNode::GetInst() const { QXDK_INTERNAL_ERROR("Invalid node type to get inst."); }
std::shared_ptr<Inst> DataDepGNode::GetInstPtr() const { QXDK_INTERNAL_ERROR("Invalid node type to get inst."); }

SimpleDataDepGNode::SimpleDataDepGNode(std::shared_ptr<Inst> inst)
    : DataDepGNode(kSingleInstruction), inst_(std::move(inst)) {}
SimpleDataDepGNode::~SimpleDataDepGNode() = default;
std::shared_ptr<Inst> SimpleDataDepGNode::GetInst() const { return HeldInst(inst_); }
std::shared_ptr<Inst> SimpleDataDepGNode::GetInstPtr() const { return HeldInst(inst_); }

// ---- Graph operations ----

template <typename NodeT, typename EdgeT>
DirectedGraph<NodeT, EdgeT>::~DirectedGraph() {
  for (NodeT* node : nodes_) {
    for (EdgeT* edge : node->edges) delete edge;
    delete node;
  }
}

template <typename NodeT, typename EdgeT>
bool DirectedGraph<NodeT, EdgeT>::Contains(const NodeT* node) const {
  return members_.count(node) != 0;
}

template <typename NodeT, typename EdgeT>
bool DirectedGraph<NodeT, EdgeT>::AddNode(NodeT* node) {
  if (!members_.insert(node).second) return false;
  nodes_.push_back(node);
  if (node->kind == NodeT::kRoot) {
    // Both graph classes report with the same text.
    if (root_ != nullptr) QXDK_INTERNAL_ERROR("Expected only one root node in DepGraph.");
    root_ = node;
  }
  return true;
}

template <typename NodeT, typename EdgeT>
bool DirectedGraph<NodeT, EdgeT>::AddEdge(NodeT* source, NodeT* target, EdgeT* edge) {
  if (!Contains(source)) QXDK_INTERNAL_ERROR("src node should be present.");
  if (!Contains(target)) QXDK_INTERNAL_ERROR("dst node should be present.");
  // A missing edge has no target and so cannot point to `target`.
  if (edge == nullptr || edge->target != target) QXDK_INTERNAL_ERROR("Target of the given edge does not match dst.");
  target->predecessors.Insert(source);
  return source->edges.Insert(edge);
}

template <typename NodeT, typename EdgeT>
typename DirectedGraph<NodeT, EdgeT>::PostOrderRange DirectedGraph<NodeT, EdgeT>::GetPostOrderRange() const {
  if (root_ == nullptr) {
    QXDK_INTERNAL_ERROR("Root node is not available yet. Graph construction may still be in progress.");
  }
  return {PostOrderIterator(root_), PostOrderIterator()};
}

template class DirectedGraph<DepGNode, DepGEdge>;
template class DirectedGraph<DataDepGNode, DataDepGEdge>;

// ---- Graphs ----

DepGraph::DepGraph(std::string graph_name)
    : DependenceGraphInfo<DepGNode>(std::move(graph_name)), serial_number_(DepGraphSerials().Next()) {}

DataDepGraph::DataDepGraph(std::string graph_name)
    : DataDependenceGraphInfo<DataDepGNode>(std::move(graph_name)), serial_number_(DataDepGraphSerials().Next()) {}

}  // namespace qxdk
