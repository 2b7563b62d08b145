// The builders through which the dependence graphs are filled: the two builder interfaces and
// their implementations DepGBuilder and DataDepGBuilder.
#pragma once

#include <map>
#include <memory>
#include <sstream>

#include "backend/depgraph/dep_graph.h"

namespace qxdk {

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
  /// The builder's instruction map, compared by pointer: for lookups only, never walked.
  using InstNodeMap = std::map<std::shared_ptr<Inst>, DepGNode*>;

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
  /// The builder's instruction map, compared by pointer: for lookups only, never walked.
  using InstNodeMap = std::map<std::shared_ptr<Inst>, DataDepGNode*>;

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
