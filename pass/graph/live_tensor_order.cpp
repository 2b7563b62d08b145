// An execution order that keeps the live feature data small: partial schedules grow from the
// model inputs, and where two meet at an instruction the one that keeps less alive runs first.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/report.h"
#include "pass/graph/inst_graph_dump.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

bool IsFeature(const Tensor& t) { return t.GetTensorType() == kTensorFeature; }

uint64_t SizeOf(const Tensor& t) {
  if (t.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  return t.GetRealDim().reduceMultiply();
}

// One step of a partial schedule. The chains of steps form a forest through `prev`; the live
// set is only tested and summed, never walked for an order.
struct Node {
  uint64_t peak = 0;
  uint64_t step_size = 0;
  Inst* inst = nullptr;  // null for the closing node
  std::shared_ptr<Node> prev;
  std::unordered_set<const Tensor*> live;
  uint64_t live_size = 0;
};

using NodePtr = std::shared_ptr<Node>;

// The part of a chain from `head`'s previous node back to `stop` (excluded): its oldest node and
// the largest step size on it. An empty part has no oldest node.
struct ChainPart {
  Node* oldest = nullptr;
  uint64_t max_step = 0;
};

ChainPart PartUntil(const Node& head, const Node* stop) {
  ChainPart part;
  for (Node* n = head.prev.get(); n != stop; n = n->prev.get()) {
    part.oldest = n;
    part.max_step = std::max(part.max_step, n->step_size);
  }
  return part;
}

// The last node two chains share, or null when they start from different first nodes. Both
// chains are walked back in turns, so that a near meeting point is found without walking to the
// first nodes.
const Node* LastSharedNode(const Node& a, const Node& b) {
  std::unordered_set<const Node*> seen_a;
  std::unordered_set<const Node*> seen_b;
  const Node* x = a.prev.get();
  const Node* y = b.prev.get();
  while (x != nullptr || y != nullptr) {
    if (x != nullptr) {
      if (seen_b.count(x) != 0) return x;
      seen_a.insert(x);
      x = x->prev.get();
    }
    if (y != nullptr) {
      if (seen_a.count(y) != 0) return y;
      seen_b.insert(y);
      y = y->prev.get();
    }
  }
  return nullptr;
}

class LiveTensorScheduler {
 public:
  explicit LiveTensorScheduler(const std::vector<std::shared_ptr<Inst>>& insts) : insts_(insts) {}

  ~LiveTensorScheduler() {
    // Chains can be as long as the list: unlinked one by one, not by nested destructors.
    for (const NodePtr& n : nodes_) n->prev.reset();
  }

  std::vector<Inst*> Run() {
    for (const auto& inst : insts_) {
      if (inst->GetOutputNumber() != 1) QXDK_INTERNAL_ERROR("one definer");
      for (const auto& in : inst->inputs) {
        if (!IsFeature(*in)) continue;
        std::vector<Inst*>& readers = consumers_[in.get()];
        if (std::find(readers.begin(), readers.end(), inst.get()) == readers.end()) readers.push_back(inst.get());
        if (in->IsModelInput()) Submit(MakeNode(inst.get(), nullptr));
      }
    }
    while (!ready_.empty()) {
      NodePtr top = std::move(ready_.back());
      ready_.pop_back();
      Expand(top);
    }
    return Result();
  }

 private:
  NodePtr MakeNode(Inst* inst, const NodePtr& prev) {
    if (inst == nullptr && prev == nullptr) QXDK_INTERNAL_ERROR("bad node");
    auto node = std::make_shared<Node>();
    node->inst = inst;
    node->prev = prev;
    if (prev != nullptr) {
      node->peak = prev->peak;
      node->live = prev->live;
      node->live_size = prev->live_size;
    } else {
      for (const auto& in : inst->inputs) {
        if (IsFeature(*in) && in->IsModelInput()) node->live.insert(in.get());
      }
    }
    nodes_.push_back(node);
    return node;
  }

  static uint64_t LiveSize(const Node& n) {
    uint64_t total = 0;
    for (const Tensor* t : n.live) total += SizeOf(*t);
    return total;
  }

  void Expand(const NodePtr& node) {
    const Tensor* out = node->inst->OutputAt(0);
    auto found = consumers_.find(out);
    if (found == consumers_.end() || found->second.empty()) {
      Submit(MakeNode(nullptr, node));
      return;
    }
    std::vector<Inst*> readers = found->second;
    std::sort(readers.begin(), readers.end(),
              [](const Inst* a, const Inst* b) { return static_cast<uint32_t>(a->id) > static_cast<uint32_t>(b->id); });
    for (Inst* reader : readers) Submit(MakeNode(reader, node));
  }

  // Joins the chain of `waiting` into `node`, deciding which of the two runs first.
  static void Merge(Node& node, Node& waiting) {
    const Node* shared = LastSharedNode(node, waiting);
    const ChainPart mine = PartUntil(node, shared);
    const ChainPart theirs = PartUntil(waiting, shared);
    bool waiting_first;
    if (shared != nullptr) {
      waiting_first = node.inst == nullptr || mine.max_step + waiting.live_size < theirs.max_step + node.live_size;
      node.peak = waiting_first ? std::max(waiting.peak, mine.max_step + waiting.live_size)
                                : std::max(node.peak, theirs.max_step + node.live_size);
    } else {
      waiting_first = node.inst == nullptr || waiting.peak > node.peak;
      node.peak = std::max(node.peak, waiting.peak);
    }
    if (waiting_first) {
      // shared -> theirs -> mine -> node
      if (mine.oldest != nullptr) {
        mine.oldest->prev = waiting.prev;
      } else {
        node.prev = waiting.prev;
      }
    } else if (theirs.oldest != nullptr) {
      // shared -> mine -> theirs -> node
      theirs.oldest->prev = node.prev;
      node.prev = waiting.prev;
    }
    node.live.insert(waiting.live.begin(), waiting.live.end());
    node.live_size = LiveSize(node);
  }

  void Submit(const NodePtr& node) {
    Inst* inst = node->inst;
    auto entry = pending_.find(inst);
    if (entry != pending_.end()) {
      if (entry->second == nullptr) return;
      NodePtr waiting = std::move(entry->second);
      if (waiting->inst != inst) QXDK_INTERNAL_ERROR("has same inst");
      Merge(*node, *waiting);
      pending_.erase(entry);
    }
    if (inst == nullptr) {
      pending_[nullptr] = node;
      return;
    }
    for (const auto& in : inst->inputs) {
      if (IsFeature(*in) && node->live.count(in.get()) == 0) {
        pending_[inst] = node;
        return;
      }
    }
    uint64_t step = node->live_size;
    for (const auto& in : inst->inputs) {
      if (!IsFeature(*in)) step += SizeOf(*in);
    }
    const Tensor* out = inst->OutputAt(0);
    if (!out->IsModelOutput()) step += SizeOf(*out);
    for (const auto& in : inst->inputs) {
      if (IsFeature(*in)) node->live.erase(in.get());
    }
    if (!out->IsModelOutput()) node->live.insert(out);
    node->step_size = step;
    node->peak = std::max(node->peak, step);
    node->live_size = LiveSize(*node);
    pending_[inst] = nullptr;
    ready_.push_back(node);
  }

  std::vector<Inst*> Result() {
    if (pending_.size() != insts_.size() + 1) QXDK_INTERNAL_ERROR("all layers should be executed");
    // Checked in list order, so that the same graph always fails on the same Inst.
    for (const auto& inst : insts_) {
      auto entry = pending_.find(inst.get());
      if (entry == pending_.end()) QXDK_INTERNAL_ERROR("all layers should be executed");
      if (entry->second != nullptr) QXDK_INTERNAL_ERROR("this inst should already executed");
    }
    auto closing_entry = pending_.find(nullptr);
    if (closing_entry == pending_.end() || closing_entry->second == nullptr) {
      QXDK_INTERNAL_ERROR("virtual inst node must be pending");
    }
    const NodePtr& closing = closing_entry->second;
    if (closing->prev == nullptr) QXDK_INTERNAL_ERROR("virtual inst node must have a pre-node");
    std::vector<Inst*> order;
    for (const Node* n = closing.get(); n != nullptr; n = n->prev.get()) {
      if (n->inst != nullptr) order.push_back(n->inst);
    }
    if (order.size() != insts_.size()) QXDK_INTERNAL_ERROR("missing some layers");
    std::reverse(order.begin(), order.end());
    return order;
  }

  const std::vector<std::shared_ptr<Inst>>& insts_;
  std::unordered_map<const Tensor*, std::vector<Inst*>> consumers_;
  std::unordered_map<const Inst*, NodePtr> pending_;  // a null node: the Inst has executed
  std::vector<NodePtr> ready_;
  std::vector<NodePtr> nodes_;
};

}  // namespace

void PassSortLayerByTotalSizeOfLiveTensor::Run(PassManager& pm) {
  std::vector<Inst*> order = LiveTensorScheduler(pm.insts_).Run();
  std::unordered_map<const Inst*, std::shared_ptr<Inst>> owners;
  for (const auto& inst : pm.insts_) owners.emplace(inst.get(), inst);
  std::vector<std::shared_ptr<Inst>> sorted;
  sorted.reserve(order.size());
  for (Inst* inst : order) {
    auto owner = owners.find(inst);
    if (owner == owners.end() || owner->second == nullptr) QXDK_INTERNAL_ERROR("missing some layers");
    sorted.push_back(std::move(owner->second));
  }
  pm.insts_ = std::move(sorted);
  if (pm.compiler_options_ != nullptr && pm.compiler_options_->dev_dump_graph != 0) {
    DumpInstGraphToDot(pm.insts_, pm.compiler_options_->output_dir + "after_sort_layer.dot", *pm.march_config_);
  }
}

}  // namespace qxdk::pass
