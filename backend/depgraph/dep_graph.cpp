// The dependence-graph nodes' instruction accessors, the graph operations of both families and
// the graphs' serial numbers.
#include "backend/depgraph/dep_graph.h"

#include <algorithm>
#include <atomic>

#include "common/report.h"
#include "inst/inst.h"

namespace qxdk {
namespace {

// One counter per graph class; the search's worker threads draw from them without waiting.
struct SerialCounter {
  std::atomic<int32_t> last{0};

  // fetch_add returns the value before the addition, so the first call gives 0 + 1 = 1. Relaxed
  // order is enough because only the number itself must be unique; no other data is handed between
  // threads through it.
  int32_t Next() { return last.fetch_add(1, std::memory_order_relaxed) + 1; }
};

SerialCounter& DepGraphSerials() {
  static SerialCounter counter;
  return counter;
}

SerialCounter& DataDepGraphSerials() {
  static SerialCounter counter;
  return counter;
}

// The result is a copy of the shared pointer, so the caller shares ownership and the instruction
// may outlive its node.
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
    for (EdgeT* edge : node->edges) {
      // Edges from NewEdge lie inside the arrays of edge_blocks_ and go with them; only an edge
      // made with `new` may be deleted on its own. This must run before the node is deleted, as
      // the node's list is the way to its edges.
      if (!edge->in_graph_store) delete edge;
    }
    delete node;
  }
}

template <typename NodeT, typename EdgeT>
EdgeT* DirectedGraph<NodeT, EdgeT>::NewEdge(NodeT* target, int32_t kind) {
  // A full block is left in place and another is added, so edge pointers already handed out stay
  // valid as the store grows.
  if (edges_in_last_block_ == kEdgeBlock) {
    edge_blocks_.push_back(std::make_unique<EdgeT[]>(kEdgeBlock));
    edges_in_last_block_ = 0;
  }
  EdgeT& edge = edge_blocks_.back()[edges_in_last_block_++];
  edge.target = target;
  edge.kind = kind;
  // The edge is now filled in but in no node's list; AddNewEdge or AddEdge has to link it.
  edge.in_graph_store = true;
  return &edge;
}

template <typename NodeT, typename EdgeT>
void DirectedGraph<NodeT, EdgeT>::AddNewEdge(NodeT* source, NodeT* target, EdgeT* edge) {
  if (!Contains(source)) QXDK_INTERNAL_ERROR("src node should be present.");
  if (!Contains(target)) QXDK_INTERNAL_ERROR("dst node should be present.");
  if (edge == nullptr || edge->target != target) QXDK_INTERNAL_ERROR("Target of the given edge does not match dst.");
  target->predecessors.Insert(source);
  source->edges.InsertNew(edge);
}

template <typename NodeT, typename EdgeT>
bool DirectedGraph<NodeT, EdgeT>::Contains(const NodeT* node) const {
  // Membership is read from the node's back pointer, without a search of nodes_, and null counts
  // as absent.
  return node != nullptr && node->owner_graph == this;
}

template <typename NodeT, typename EdgeT>
bool DirectedGraph<NodeT, EdgeT>::AddNode(NodeT* node) {
  if (Contains(node)) return false;
  if (node->owner_graph != nullptr) QXDK_INTERNAL_ERROR("node already belongs to another graph.");
  node->owner_graph = this;
  // This is the order of addition, not the position in nodes_: PostOrder indexes its marks by it,
  // and the DepGraph construction uses it to find a node's estimate after the nodes were
  // reordered.
  node->added_index = added_count_++;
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
  // The answer comes from the source's edge list alone; the predecessor has been recorded by then
  // whatever the answer is.
  return source->edges.Insert(edge);
}

template <typename NodeT, typename EdgeT>
typename DirectedGraph<NodeT, EdgeT>::PostOrderRange DirectedGraph<NodeT, EdgeT>::GetPostOrderRange() const {
  if (root_ == nullptr) {
    QXDK_INTERNAL_ERROR("Root node is not available yet. Graph construction may still be in progress.");
  }
  return {PostOrderIterator(root_), PostOrderIterator()};
}

// The explicit stack keeps deep graphs from exhausting the call stack. With edges root to A, root
// to B and A to B, the order is B, A, root: B is reached through A, and root's second edge finds
// it marked. Reversed, an acyclic graph has each source before its targets.
template <typename NodeT, typename EdgeT>
std::vector<NodeT*> DirectedGraph<NodeT, EdgeT>::PostOrder() const {
  if (root_ == nullptr) {
    QXDK_INTERNAL_ERROR("Root node is not available yet. Graph construction may still be in progress.");
  }
  // The same walk as PostOrderIterator: a node is marked when it is pushed, its out-edges are
  // followed in insertion order, and it is listed when they are done.
  std::vector<char> visited(added_count_, 0);
  struct Frame {
    NodeT* node;
    size_t next_edge;
  };
  std::vector<Frame> stack;
  std::vector<NodeT*> order;
  order.reserve(nodes_.size());
  visited[root_->added_index] = 1;
  stack.push_back({root_, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_edge < top.node->edges.size()) {
      // The position moves on before the push below, because push_back may reallocate the stack
      // and leave `top` dangling.
      NodeT* target = top.node->edges[top.next_edge++]->target;
      // A node of another graph carries an index counted there, which could lie outside `visited`.
      if (!Contains(target)) QXDK_INTERNAL_ERROR("dst node should be present.");
      char& mark = visited[target->added_index];
      if (mark == 0) {
        // Marking at the push, not at the listing, keeps a node from being stacked twice and ends
        // the walk even on a cycle.
        mark = 1;
        stack.push_back({target, 0});
      }
      continue;
    }
    order.push_back(top.node);
    stack.pop_back();
  }
  return order;
}

// The member templates are defined in this source file, and the header declares both
// instantiations extern, so other files link against the ones made here.
template class DirectedGraph<DepGNode, DepGEdge>;
template class DirectedGraph<DataDepGNode, DataDepGEdge>;

// ---- Graphs ----

DepGraph::DepGraph(std::string graph_name)
    : DependenceGraphInfo<DepGNode>(std::move(graph_name)), serial_number_(DepGraphSerials().Next()) {}

// The counter is separate from DepGraph's, so a graph of each class can carry the same number.
DataDepGraph::DataDepGraph(std::string graph_name)
    : DataDependenceGraphInfo<DataDepGNode>(std::move(graph_name)), serial_number_(DataDepGraphSerials().Next()) {}

}  // namespace qxdk
