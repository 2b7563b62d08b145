// The least-cost conversion search shared by the model converters (layers <-> instructions).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/report.h"

namespace qxdk {

/// One state of the conversion search: the chain of steps that led here and what the last made.
template <typename SrcNode, typename DstNode>
struct NodeT {
  /// Total cost of the steps from the root to this state.
  uint64_t cost = 0;
  /// Position in the source list of the node this step converted, from which the walk resumes.
  uint64_t position = 0;
  /// Source nodes at or after `position` that this path has already converted.
  std::unordered_set<const SrcNode*> covered;
  /// The state this one was made from; empty for the root.
  std::shared_ptr<NodeT> parent;
  /// What the step into this state produced.
  std::vector<std::shared_ptr<DstNode>> produced;
};

/// Whole-model conversion by a best-first search over conversion steps. An instance supplies
/// how one source node converts (ConvertNode, possibly several alternatives, possibly covering
/// several source nodes at once); Convert finds the cheapest sequence of steps that covers every
/// source node in list order and returns the concatenation of what those steps produced.
template <typename SrcNode, typename SrcTensor, typename DstNode, typename DstTensor>
class Converter {
 public:
  using Node = NodeT<SrcNode, DstNode>;
  using NodePtr = std::shared_ptr<Node>;
  using SrcList = std::vector<std::shared_ptr<SrcNode>>;
  using DstList = std::vector<std::shared_ptr<DstNode>>;
  /// Successor callback: takes a new state, or an empty pointer when a rule does not apply.
  using PushFn = std::function<void(NodePtr)>;

  /// The converter refers to `source` (not owned) for its whole life.
  explicit Converter(const SrcList& source) : source_(source) {}
  virtual ~Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  /// Converts the whole source list; an unconvertible model ends the process with status 2.
  DstList Convert();

  /// The tensor cache: every source tensor converted so far and the destination tensor made for
  /// it, so that each source tensor becomes exactly one destination tensor. Keyed by address for
  /// lookups only; nothing walks it to produce output.
  using TensorMap = std::map<std::shared_ptr<SrcTensor>, std::shared_ptr<DstTensor>>;
  TensorMap& tensor_map() { return tensor_map_; }
  const TensorMap& tensor_map() const { return tensor_map_; }

 protected:
  /// Offers, through `push`, every conversion of the source node at `position` from `state`:
  /// cost = state cost + step cost, position = where the walk resumes, covered = the
  /// source nodes the step converted (at least the one at `position`), parent = `state`.
  virtual void ConvertNode(uint64_t position, const NodePtr& state, const PushFn& push) = 0;
  /// The node's own name string, no copy.
  virtual const std::string& GetNodeName(const SrcNode& node) const = 0;
  /// Plain views of the node's tensors, in order, repeats and empty entries kept; valid while the
  /// node keeps its tensors.
  virtual std::vector<SrcTensor*> GetNodeInputs(const SrcNode& node) const = 0;
  virtual std::vector<SrcTensor*> GetNodeOutputs(const SrcNode& node) const = 0;

  /// Fills the consumer, producer and position maps from the source list (once; Convert calls it,
  /// an instance whose constructor needs the maps may call it earlier).
  void BuildMaps();

  const SrcList& source() const { return source_; }
  /// For every input tensor, the nodes that read it, in list order, once per occurrence.
  const std::map<const SrcTensor*, SrcList>& consumers() const { return consumers_; }
  /// For every output tensor, the nodes that write it, in list order.
  const std::map<const SrcTensor*, SrcList>& producers() const { return producers_; }
  /// The position of every source node in the source list.
  const std::map<const SrcNode*, uint64_t>& position_map() const { return position_map_; }

 private:
  void Push(const NodePtr& expanded, NodePtr successor);
  NodePtr PopCheapest();
  DstList Backtrace(const NodePtr& root, const NodePtr& solution) const;

  const SrcList& source_;
  bool maps_built_ = false;
  std::map<const SrcTensor*, SrcList> consumers_;
  std::map<const SrcTensor*, SrcList> producers_;
  std::map<const SrcNode*, uint64_t> position_map_;
  TensorMap tensor_map_;
  // Binary min-heap on cost; ties are broken only by the exact sift moves below, so that the
  // conversion chosen among equal-cost alternatives is the same on every platform.
  std::vector<NodePtr> queue_;
};

template <typename SrcNode, typename SrcTensor, typename DstNode, typename DstTensor>
void Converter<SrcNode, SrcTensor, DstNode, DstTensor>::BuildMaps() {
  if (maps_built_) return;
  maps_built_ = true;
  for (uint64_t i = 0; i < source_.size(); ++i) {
    const std::shared_ptr<SrcNode>& node = source_[i];
    for (SrcTensor* tensor : GetNodeInputs(*node)) consumers_[tensor].push_back(node);
    for (SrcTensor* tensor : GetNodeOutputs(*node)) producers_[tensor].push_back(node);
    position_map_[node.get()] = i;
  }
}

template <typename SrcNode, typename SrcTensor, typename DstNode, typename DstTensor>
void Converter<SrcNode, SrcTensor, DstNode, DstTensor>::Push(const NodePtr& expanded, NodePtr successor) {
  if (!successor) return;
  // Carry over the nodes this path converted beyond the successor's position; the walk never
  // looks behind a position, so nodes at or before it are dropped. A node the position map does not
  // know is entered at position 0 and so never carried.
  for (const SrcNode* node : expanded->covered) {
    if (position_map_[node] > successor->position) successor->covered.insert(node);
  }
  queue_.push_back(nullptr);
  size_t hole = queue_.size() - 1;
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (!(queue_[parent]->cost > successor->cost)) break;
    queue_[hole] = std::move(queue_[parent]);
    hole = parent;
  }
  queue_[hole] = std::move(successor);
}

template <typename SrcNode, typename SrcTensor, typename DstNode, typename DstTensor>
typename Converter<SrcNode, SrcTensor, DstNode, DstTensor>::NodePtr
Converter<SrcNode, SrcTensor, DstNode, DstTensor>::PopCheapest() {
  NodePtr top = std::move(queue_.front());
  NodePtr last = std::move(queue_.back());
  queue_.pop_back();
  if (queue_.empty()) return top;  // the top was the only entry
  const size_t len = queue_.size();
  // The hole left by the top sinks to the bottom, always towards the cheaper child (the right
  // one on a tie); then the former last entry is sifted up from there.
  size_t hole = 0;
  while (2 * hole + 2 < len) {
    const size_t left = 2 * hole + 1;
    const size_t right = left + 1;
    const size_t child = queue_[left]->cost < queue_[right]->cost ? left : right;
    queue_[hole] = std::move(queue_[child]);
    hole = child;
  }
  if (2 * hole + 1 < len) {
    queue_[hole] = std::move(queue_[2 * hole + 1]);
    hole = 2 * hole + 1;
  }
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (!(queue_[parent]->cost > last->cost)) break;
    queue_[hole] = std::move(queue_[parent]);
    hole = parent;
  }
  queue_[hole] = std::move(last);
  return top;
}

template <typename SrcNode, typename SrcTensor, typename DstNode, typename DstTensor>
typename Converter<SrcNode, SrcTensor, DstNode, DstTensor>::DstList
Converter<SrcNode, SrcTensor, DstNode, DstTensor>::Backtrace(const NodePtr& root, const NodePtr& solution) const {
  std::vector<const Node*> chain;
  const Node* state = solution.get();
  while (state->parent) {
    if (state->produced.empty()) QXDK_INTERNAL_ERROR("no empty node in backtrace path");
    chain.push_back(state);
    state = state->parent.get();
  }
  if (state != root.get()) QXDK_INTERNAL_ERROR("backtrace error");
  DstList result;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    result.insert(result.end(), (*it)->produced.begin(), (*it)->produced.end());
  }
  return result;
}

template <typename SrcNode, typename SrcTensor, typename DstNode, typename DstTensor>
typename Converter<SrcNode, SrcTensor, DstNode, DstTensor>::DstList
Converter<SrcNode, SrcTensor, DstNode, DstTensor>::Convert() {
  BuildMaps();
  const uint64_t n = source_.size();
  std::vector<bool> expanded(n, false);
  uint64_t best = 0;
  NodePtr solution;
  const NodePtr root = std::make_shared<Node>();
  queue_.clear();
  queue_.push_back(root);

  while (!queue_.empty() && !solution) {
    NodePtr state = PopCheapest();
    uint64_t k = state->position;
    if (k >= n) {
      best = std::max(best, k);
      solution = state;
      break;
    }
    while (state->covered.count(source_[k].get()) != 0) {
      if (++k == n) break;
    }
    if (k == n) {
      best = n;
      solution = state;
      break;
    }
    best = std::max(best, k);
    // Every frontier position is expanded once, by the cheapest state that reaches it first.
    if (expanded[k]) continue;
    expanded[k] = true;
    const PushFn push = [this, &state](NodePtr successor) { Push(state, std::move(successor)); };
    ConvertNode(k, state, push);
    // Released, not just cleared: the states of the winning path stay alive until the backtrace,
    // and a cleared set would keep its buckets.
    std::unordered_set<const SrcNode*>().swap(state->covered);
  }
  queue_.clear();

  if (!solution) {
    if (best < n) {
      ReportErrorAndExit("parsing qx layers is broken by layer[", best, "] ", GetNodeName(*source_[best]));
    }
    QXDK_INTERNAL_ERROR();
  }
  return Backtrace(root, solution);
}

}  // namespace qxdk
