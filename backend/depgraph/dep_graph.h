// The two dependence graphs of the layer-group scheduler: DepGraph, the instruction dependence
// graph it schedules over (def-use, anti-dependence and rooted edges), and DataDepGraph, the pure
// data dependence graph (def-use and rooted edges); their nodes, edges and graph records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/depgraph/directed_graph.h"

namespace qxdk {

class Inst;
class MarchConfig;
class TQFBase;
class DepGNode;
class DataDepGNode;

/// An edge of a DepGraph: the node it points to and its kind.
struct DepGEdge {
  static constexpr int32_t kDefUse = 1;
  static constexpr int32_t kAntiDep = 2;
  static constexpr int32_t kRooted = 3;

  DepGNode* target = nullptr;
  int32_t kind = 0;  ///< 0: never set
  /// Set on the edges the graph makes in its own store (DirectedGraph::NewEdge), which it frees
  /// at once; an edge made with `new` is freed on its own.
  bool in_graph_store = false;
};

/// An edge of a DataDepGraph: the node it points to and its kind.
struct DataDepGEdge {
  static constexpr int32_t kDefUse = 1;
  static constexpr int32_t kRooted = 2;

  DataDepGNode* target = nullptr;
  int32_t kind = 0;  ///< 0: never set
  /// Set on the edges the graph makes in its own store (DirectedGraph::NewEdge), which it frees
  /// at once; an edge made with `new` is freed on its own.
  bool in_graph_store = false;
};

/// A node of a DepGraph. `cost` and `priority` are the scheduler's: the node's own cycles and the
/// longest cost path from it to the end of the graph.
class DepGNode : public DGNode<DepGNode, DepGEdge> {
 public:
  virtual ~DepGNode() = default;
  /// The node's instruction; a node that holds none is an internal error.
  virtual std::shared_ptr<Inst> GetInst() const;
  /// The same instruction through the second accessor.
  virtual std::shared_ptr<Inst> GetInstPtr() const;

  uint64_t cost = 0;
  uint64_t priority = 0;
  /// The march's estimate of the node's instruction that `cost` comes from, made when the graph
  /// was built (none for the root), and the pairs of the instruction's operands (by position) that
  /// shared SRAM slices then: the one thing of their SRAM places that an estimate reads.
  std::shared_ptr<TQFBase> estimate;
  std::set<std::pair<uint32_t, uint32_t>> estimate_overlaps;

 protected:
  using DGNode::DGNode;
};

/// The node of one instruction.
class SimpleDepGNode : public DepGNode {
 public:
  explicit SimpleDepGNode(std::shared_ptr<Inst> inst);
  ~SimpleDepGNode() override;
  std::shared_ptr<Inst> GetInst() const override;
  std::shared_ptr<Inst> GetInstPtr() const override;

 private:
  std::shared_ptr<Inst> inst_;
};

/// The root from which the graph is entered; it holds no instruction.
class RootDepGNode : public DepGNode {
 public:
  RootDepGNode() : DepGNode(kRoot) {}
};

/// A node of a DataDepGraph.
class DataDepGNode : public DGNode<DataDepGNode, DataDepGEdge> {
 public:
  virtual ~DataDepGNode() = default;
  /// The node's instruction; a node that holds none is an internal error.
  virtual std::shared_ptr<Inst> GetInst() const;
  /// The same instruction through the second accessor.
  virtual std::shared_ptr<Inst> GetInstPtr() const;

 protected:
  using DGNode::DGNode;
};

/// The node of one instruction.
class SimpleDataDepGNode : public DataDepGNode {
 public:
  explicit SimpleDataDepGNode(std::shared_ptr<Inst> inst);
  ~SimpleDataDepGNode() override;
  std::shared_ptr<Inst> GetInst() const override;
  std::shared_ptr<Inst> GetInstPtr() const override;

 private:
  std::shared_ptr<Inst> inst_;
};

/// The root from which the graph is entered; it holds no instruction.
class RootDataDepGNode : public DataDepGNode {
 public:
  RootDataDepGNode() : DataDepGNode(kRoot) {}
};

/// What a dependence graph says about itself: its name.
template <typename NodeT>
class DependenceGraphInfo {
 public:
  explicit DependenceGraphInfo(std::string graph_name) : name_(std::move(graph_name)) {}
  virtual ~DependenceGraphInfo() = default;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

/// The same record for the data dependence graph.
template <typename NodeT>
using DataDependenceGraphInfo = DependenceGraphInfo<NodeT>;

extern template class DirectedGraph<DepGNode, DepGEdge>;
extern template class DirectedGraph<DataDepGNode, DataDepGEdge>;

/// Orders instructions by id, the largest first.
struct InstIdDescending {
  bool operator()(const std::shared_ptr<Inst>& lhs, const std::shared_ptr<Inst>& rhs) const;
};

/// Instructions by id, the largest first.
using InstDependenceSet = std::set<std::shared_ptr<Inst>, InstIdDescending>;
/// Per instruction the instructions that depend on it, both by id, the largest first: the readers
/// of what it writes (def-use), or those that must not start before it (anti-dependence).
using InstDependenceMap = std::map<std::shared_ptr<Inst>, InstDependenceSet, InstIdDescending>;

/// The march's estimate of one instruction of a DepGraph and the pairs of its operands that
/// shared SRAM slices when it was made (a node's `estimate` and `estimate_overlaps`).
struct DepGNodeEstimate {
  std::shared_ptr<TQFBase> estimate;
  std::set<std::pair<uint32_t, uint32_t>> overlaps;
};

/// The instruction dependence graph. Each graph draws a serial number from a process-wide counter
/// of its class (the first graph gets 1); it tells graphs apart and appears in no output.
class DepGraph : public DependenceGraphInfo<DepGNode>, public DirectedGraph<DepGNode, DepGEdge> {
 public:
  explicit DepGraph(std::string graph_name);
  /// The complete graph of `insts`: one node per instruction (in list order), def-use and
  /// anti-dependence edges from the two maps, the root with a rooted edge to every node no earlier
  /// node reaches; then the nodes in topological order (root first) with their `cost` (the
  /// instruction's cycles, scaled for a convolution split over both units with `share_conv_fin`)
  /// and `priority` (the longest cost path from the node to the end of the graph). A dependent
  /// instruction missing from the list ends the program with "ERROR: " (status 2). `estimates`,
  /// when given, hold one estimate per instruction of `insts` in list order, made of instructions
  /// equal to these in everything an estimate reads, and are the nodes' instead of the march's.
  DepGraph(std::string graph_name, const MarchConfig* march_config, const std::vector<std::shared_ptr<Inst>>& insts,
           const InstDependenceMap& def_use, const InstDependenceMap& anti_dep, bool debug, bool share_conv_fin,
           const std::vector<DepGNodeEstimate>* estimates = nullptr);
  /// The estimates of the instructions' nodes in the order of the list the graph was made of.
  std::vector<DepGNodeEstimate> InstEstimates() const;
  ~DepGraph() override = default;
  int32_t serial_number() const { return serial_number_; }
  const MarchConfig* march_config() const { return march_config_; }

 private:
  int32_t serial_number_;
  const MarchConfig* march_config_ = nullptr;
};

/// The data dependence graph, numbered by a counter of its own.
class DataDepGraph : public DataDependenceGraphInfo<DataDepGNode>, public DirectedGraph<DataDepGNode, DataDepGEdge> {
 public:
  explicit DataDepGraph(std::string graph_name);
  /// The complete graph of `insts` with the def-use edges of `def_use` and the rooted edges, the
  /// nodes in topological order (root first); as the DepGraph construction without
  /// anti-dependences and costs.
  DataDepGraph(std::string graph_name, const MarchConfig* march_config, const std::vector<std::shared_ptr<Inst>>& insts,
               const InstDependenceMap& def_use, bool debug);
  ~DataDepGraph() override = default;
  int32_t serial_number() const { return serial_number_; }
  const MarchConfig* march_config() const { return march_config_; }

 private:
  int32_t serial_number_;
  const MarchConfig* march_config_ = nullptr;
};

}  // namespace qxdk
