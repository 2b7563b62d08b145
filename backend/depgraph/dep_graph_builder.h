// The builders through which the dependence graphs are filled: the two builder interfaces and
// their implementations DepGBuilder and DataDepGBuilder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "backend/depgraph/dep_graph.h"

namespace qxdk {

/// The instructions of a graph under construction and their nodes, looked up by instruction
/// address: an open-addressing table, for lookups only, never walked. Of two entries for one
/// instruction the first added is kept.
template <typename NodeT>
class InstNodeIndex {
 public:
  bool empty() const { return count_ == 0; }
  /// Room for `count` instructions without growing the table.
  void reserve(size_t count) {
    if (2 * count > slots_.size()) Rehash(2 * count);
  }
  void emplace(const Inst* inst, NodeT* node) {
    if (2 * (count_ + 1) > slots_.size()) Rehash(2 * (count_ + 1));
    Slot& slot = SlotOf(inst);
    if (slot.inst != nullptr) return;
    slot = {inst, node};
    ++count_;
  }
  /// The node of `inst`, or null.
  NodeT* find(const Inst* inst) const {
    if (slots_.empty()) return nullptr;
    return const_cast<InstNodeIndex*>(this)->SlotOf(inst).node;
  }

 private:
  struct Slot {
    const Inst* inst = nullptr;
    NodeT* node = nullptr;
  };
  // The slot that holds `inst`, or the empty slot where it would go.
  Slot& SlotOf(const Inst* inst) {
    const size_t mask = slots_.size() - 1;
    size_t i = (reinterpret_cast<uintptr_t>(inst) >> 4) * 0x9E3779B97F4A7C15ull >> 20 & mask;
    while (slots_[i].inst != nullptr && slots_[i].inst != inst) i = (i + 1) & mask;
    return slots_[i];
  }
  void Rehash(size_t at_least) {
    size_t size = 16;
    while (size < at_least) size *= 2;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    for (const Slot& slot : old) {
      if (slot.inst != nullptr) SlotOf(slot.inst) = slot;
    }
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

/// How a DepGraph is filled: nodes are made and added at once; edges are made and attached.
template <typename GraphT>
class AbstractDependenceGraphBuilder {
 public:
  using Node = typename GraphT::NodeType;
  using Edge = typename GraphT::EdgeType;

  virtual ~AbstractDependenceGraphBuilder() = default;
  /// Makes the graph's root and adds it; a second root is an internal error.
  virtual Node* CreateRootNode() = 0;
  /// Makes the node of `inst` and adds it. Two nodes of one instruction are allowed: callers keep
  /// their own instruction-to-node map.
  virtual Node* CreateInstNode(std::shared_ptr<Inst> inst) = 0;
  virtual bool DefaultTrueOp4() { return true; }
  virtual Edge* AddDefUseEdge(Node* source, Node* target) = 0;
  /// An edge from the root; any other source is an internal error.
  virtual Edge* AddRootedEdge(Node* source, Node* target) = 0;
  virtual bool DefaultTrueOp7() { return true; }
  virtual Edge* AddAntiDepEdge(Node* source, Node* target) = 0;
  /// Frees an edge that was made but never attached.
  virtual void ReleaseEdge(Edge* edge) = 0;
  /// Destroys a node that was made but never added to the graph.
  virtual void ReleaseNode(Node* node) = 0;
};

/// The same operations for a DataDepGraph, which has no anti-dependence edges.
template <typename GraphT>
class AbstractDataDependenceGraphBuilder {
 public:
  using Node = typename GraphT::NodeType;
  using Edge = typename GraphT::EdgeType;

  virtual ~AbstractDataDependenceGraphBuilder() = default;
  virtual Node* CreateRootNode() = 0;
  virtual Node* CreateInstNode(std::shared_ptr<Inst> inst) = 0;
  virtual bool DefaultTrueOp4() { return true; }
  virtual Edge* AddDefUseEdge(Node* source, Node* target) = 0;
  virtual Edge* AddRootedEdge(Node* source, Node* target) = 0;
  virtual void ReleaseEdge(Edge* edge) = 0;
  virtual void ReleaseNode(Node* node) = 0;
};

/// Fills one DepGraph for its whole life; it never destroys the graph. The instruction map and
/// the text stream are for the code that drives the builder.
class DepGBuilder : public AbstractDependenceGraphBuilder<DepGraph> {
 public:
  /// The builder's instruction map.
  using InstNodeMap = InstNodeIndex<DepGNode>;

  explicit DepGBuilder(DepGraph& graph) : graph_(graph) {}
  DepGBuilder(const DepGBuilder&) = delete;
  DepGBuilder& operator=(const DepGBuilder&) = delete;
  ~DepGBuilder() override;

  DepGNode* CreateRootNode() override;
  DepGNode* CreateInstNode(std::shared_ptr<Inst> inst) override;
  DepGEdge* AddDefUseEdge(DepGNode* source, DepGNode* target) override;
  DepGEdge* AddRootedEdge(DepGNode* source, DepGNode* target) override;
  DepGEdge* AddAntiDepEdge(DepGNode* source, DepGNode* target) override;
  void ReleaseEdge(DepGEdge* edge) override;
  void ReleaseNode(DepGNode* node) override;

  DepGraph& graph() const { return graph_; }
  InstNodeMap& inst_map() { return inst_map_; }
  std::ostringstream& stream() { return stream_; }

 private:
  DepGraph& graph_;
  InstNodeMap inst_map_;
  std::ostringstream stream_;
};

/// Fills one DataDepGraph for its whole life; it never destroys the graph.
class DataDepGBuilder : public AbstractDataDependenceGraphBuilder<DataDepGraph> {
 public:
  /// The builder's instruction map.
  using InstNodeMap = InstNodeIndex<DataDepGNode>;

  explicit DataDepGBuilder(DataDepGraph& graph) : graph_(graph) {}
  DataDepGBuilder(const DataDepGBuilder&) = delete;
  DataDepGBuilder& operator=(const DataDepGBuilder&) = delete;
  ~DataDepGBuilder() override;

  DataDepGNode* CreateRootNode() override;
  DataDepGNode* CreateInstNode(std::shared_ptr<Inst> inst) override;
  DataDepGEdge* AddDefUseEdge(DataDepGNode* source, DataDepGNode* target) override;
  DataDepGEdge* AddRootedEdge(DataDepGNode* source, DataDepGNode* target) override;
  void ReleaseEdge(DataDepGEdge* edge) override;
  void ReleaseNode(DataDepGNode* node) override;

  DataDepGraph& graph() const { return graph_; }
  InstNodeMap& inst_map() { return inst_map_; }
  std::ostringstream& stream() { return stream_; }

 private:
  DataDepGraph& graph_;
  InstNodeMap inst_map_;
  std::ostringstream stream_;
};

}  // namespace qxdk
