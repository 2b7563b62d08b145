// The directed graph that both dependence-graph families are built on: a set-vector, the node
// base with its out-edges and predecessors, the graph that owns its nodes and their edges, and the
// post-order walk from the graph's root.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qxdk {

/// A list that holds each value once: the set answers membership, the vector keeps the order of
/// first insertion. Every walk reads the vector, so no order follows the values' addresses.
template <typename T>
class SetVector {
 public:
  /// Appends `value` unless it is already held; true when it was new.
  bool Insert(T value) {
    if (Contains(value)) return false;
    vector_.push_back(value);
    if (!set_.empty()) {
      set_.insert(value);
    } else if (vector_.size() > kLinearLimit) {
      set_.insert(vector_.begin(), vector_.end());
    }
    return true;
  }
  bool Contains(T value) const {
    if (set_.empty()) return std::find(vector_.begin(), vector_.end(), value) != vector_.end();
    return set_.count(value) != 0;
  }

  /// Appends `value`, which the caller knows is not held yet.
  void InsertNew(T value) {
    vector_.push_back(value);
    if (!set_.empty()) {
      set_.insert(value);
    } else if (vector_.size() > kLinearLimit) {
      set_.insert(vector_.begin(), vector_.end());
    }
  }
  /// Room for `count` values without growing the vector.
  void Reserve(size_t count) { vector_.reserve(count); }
  size_t size() const { return vector_.size(); }
  bool empty() const { return vector_.empty(); }
  T operator[](size_t index) const { return vector_[index]; }
  typename std::vector<T>::const_iterator begin() const { return vector_.begin(); }
  typename std::vector<T>::const_iterator end() const { return vector_.end(); }
  /// The values in insertion order.
  const std::vector<T>& vector() const { return vector_; }

 private:
  // Up to this many values a search of the vector answers membership; beyond it the set does.
  static constexpr size_t kLinearLimit = 32;
  std::set<T> set_;
  std::vector<T> vector_;
};

/// The part every node of a dependence graph shares: its out-edges, the nodes that have an edge to
/// it, and its kind. The node owns neither its edges nor its neighbours; the graph frees both.
template <typename NodeT, typename EdgeT>
class DGNode {
 public:
  static constexpr int32_t kSingleInstruction = 1;
  static constexpr int32_t kRoot = 2;

  SetVector<EdgeT*> edges;         ///< out-edges, in the order they were added
  SetVector<NodeT*> predecessors;  ///< sources of the edges to this node, each once
  int32_t kind = 0;                ///< kSingleInstruction or kRoot; 0 is a kind never set

  /// The graph the node was added to (null before), and its place in the order of addition, which
  /// the graph's walks use to mark the nodes they have visited.
  const void* owner_graph = nullptr;
  uint32_t added_index = 0;

 protected:
  explicit DGNode(int32_t node_kind) : kind(node_kind) {}
  ~DGNode() = default;
  DGNode(const DGNode&) = delete;
  DGNode& operator=(const DGNode&) = delete;
};

/// A graph of nodes and edges entered through its one root. The graph owns its nodes and,
/// through their out-edges, every edge attached to them; it frees them when it is destroyed.
template <typename NodeT, typename EdgeT>
class DirectedGraph {
 public:
  using NodeType = NodeT;
  using EdgeType = EdgeT;

  class PostOrderIterator;
  /// A post-order walk: begin and end, usable in a range-based for loop.
  struct PostOrderRange {
    PostOrderIterator first;
    PostOrderIterator last;
    PostOrderIterator begin() const { return first; }
    PostOrderIterator end() const { return last; }
  };

  DirectedGraph() = default;
  DirectedGraph(const DirectedGraph&) = delete;
  DirectedGraph& operator=(const DirectedGraph&) = delete;
  /// Frees, node by node in list order, the node's out-edges and then the node.
  ~DirectedGraph();

  /// The root, null until a root node has been added.
  NodeT* root() const { return root_; }
  /// The nodes in the order they were added.
  const std::vector<NodeT*>& nodes() const { return nodes_; }
  /// Whether `node` is in the node list.
  bool Contains(const NodeT* node) const;

  /// Appends `node` unless it is already in the list (false then). A root node becomes the
  /// graph's root; a second root is an internal error, raised after it has been appended.
  bool AddNode(NodeT* node);

  /// Attaches `edge`, which the caller made with `target` as its target, as an out-edge of
  /// `source`. Both nodes must be in the graph. `source` becomes a predecessor of `target` once
  /// however many edges join them; false when `edge` already was an out-edge of `source`.
  bool AddEdge(NodeT* source, NodeT* target, EdgeT* edge);

  /// The nodes reachable from the root in post-order: each node after every node first reached
  /// through its out-edges, out-edges in insertion order; a node already listed is not entered
  /// again, so cycles end. A graph without a root is an internal error.
  PostOrderRange GetPostOrderRange() const;

  /// A new edge to `target` of `kind`, kept in the graph's own store and freed with the graph
  /// whether it is attached or not.
  EdgeT* NewEdge(NodeT* target, int32_t kind);
  /// AddEdge for an edge of NewEdge that was never attached: the same checks, without the
  /// search of `source`'s out-edges for it.
  void AddNewEdge(NodeT* source, NodeT* target, EdgeT* edge);

  /// Replaces the node list by `order`, which must hold the same nodes (a sort of them).
  void ReorderNodes(std::vector<NodeT*> order) { nodes_ = std::move(order); }

  /// The post-order of GetPostOrderRange as one list, walked with marks by order of addition.
  std::vector<NodeT*> PostOrder() const;

 private:
  NodeT* root_ = nullptr;
  std::vector<NodeT*> nodes_;
  uint32_t added_count_ = 0;  // the nodes ever added, which number their marks
  // The edges of NewEdge, in blocks that keep their addresses.
  static constexpr size_t kEdgeBlock = 256;
  std::vector<std::unique_ptr<EdgeT[]>> edge_blocks_;
  size_t edges_in_last_block_ = kEdgeBlock;
};

template <typename NodeT, typename EdgeT>
class DirectedGraph<NodeT, EdgeT>::PostOrderIterator {
 public:
  /// The end of every walk.
  PostOrderIterator() = default;
  /// The first node of the walk from `root`.
  explicit PostOrderIterator(NodeT* root) {
    visited_.insert(root);
    stack_.push_back({root, 0});
    Descend();
  }

  NodeT* operator*() const { return stack_.back().node; }
  PostOrderIterator& operator++() {
    stack_.pop_back();
    if (!stack_.empty()) Descend();
    return *this;
  }
  /// Two positions of a walk are equal when their stacks hold the same nodes at the same edges;
  /// the visited sets are not compared.
  bool operator==(const PostOrderIterator& other) const {
    if (stack_.size() != other.stack_.size()) return false;
    for (size_t i = 0; i < stack_.size(); ++i) {
      if (stack_[i].node != other.stack_[i].node || stack_[i].next_edge != other.stack_[i].next_edge) return false;
    }
    return true;
  }

 private:
  struct Frame {
    NodeT* node;
    size_t next_edge;  // an index, so that edges added during the walk do not invalidate it
  };

  // Follows the top node's next unvisited targets until it reaches a node whose edges are done.
  void Descend() {
    while (stack_.back().next_edge < stack_.back().node->edges.size()) {
      Frame& top = stack_.back();
      NodeT* target = top.node->edges[top.next_edge]->target;
      ++top.next_edge;
      if (visited_.insert(target).second) stack_.push_back({target, 0});
    }
  }

  std::unordered_set<NodeT*> visited_;  // membership only
  std::vector<Frame> stack_;
};

/// A depth-first walk in pre-order from one node over out-edges in insertion order, sharing the
/// caller's visited set with other walks: each node is produced once over all walks on the set,
/// and a start node visited before gives an empty walk.
template <typename NodeT>
class DepthFirstRange {
 public:
  class Iterator {
   public:
    /// The end of every walk.
    Iterator() = default;
    Iterator(NodeT* start, std::unordered_set<NodeT*>* visited) : visited_(visited) {
      if (visited_->insert(start).second) stack_.push_back({start, 0});
    }

    NodeT* operator*() const { return stack_.back().node; }
    Iterator& operator++() {
      while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.next_edge < top.node->edges.size()) {
          NodeT* target = top.node->edges[top.next_edge++]->target;
          if (visited_->insert(target).second) {
            stack_.push_back({target, 0});
            return *this;
          }
          continue;
        }
        stack_.pop_back();
      }
      return *this;
    }
    /// Positions are equal when their stacks hold the same nodes at the same edges.
    bool operator==(const Iterator& other) const {
      if (stack_.size() != other.stack_.size()) return false;
      for (size_t i = 0; i < stack_.size(); ++i) {
        if (stack_[i].node != other.stack_[i].node || stack_[i].next_edge != other.stack_[i].next_edge) return false;
      }
      return true;
    }

   private:
    struct Frame {
      NodeT* node;
      size_t next_edge;
    };
    std::unordered_set<NodeT*>* visited_ = nullptr;
    std::vector<Frame> stack_;
  };

  DepthFirstRange(NodeT* start, std::unordered_set<NodeT*>& visited) : first_(start, &visited) {}
  Iterator begin() const { return first_; }
  Iterator end() const { return Iterator(); }

 private:
  Iterator first_;
};

}  // namespace qxdk
