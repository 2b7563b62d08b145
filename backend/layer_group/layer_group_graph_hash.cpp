// The computation-graph hash of a layer group: its data dependence graph and the depth-first fold
// of its instructions' hashes.
#include "backend/layer_group/layer_group_graph_hash.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/depgraph/dep_graph.h"
#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_trial.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// Reduces a layer group to one 64-bit value that reflects both its instructions and how they feed
// each other. A pass in program order links the last writer of each root tensor to its later
// readers, then the graph built from those links is walked depth first and each instruction's hash
// is mixed in. The result depends on the order of that walk.
const Tensor* RootOf(const Tensor& tensor) {
  const Tensor* parent = tensor.GetParent();
  return parent != nullptr ? parent : &tensor;
}

// "lg_007_012computation_graph" for instructions 7 to 12.
std::string GraphName(const LayerGroup& group) {
  // Two 32-bit numbers of up to 10 digits need at most 25 bytes here, terminator included.
  char text[64];
  std::snprintf(text, sizeof(text), "lg_%03u_%03u", group.first_index_, group.last_index_);
  return std::string(text) + "computation_graph";
}

}  // namespace

uint64_t ComputeGraphHash(const LayerGroup& group) {
  const bool debug = IsDebugLayerGroup(group);
  const std::vector<std::shared_ptr<Inst>> insts = group.insts_;

  // The last writer of every root, by address: a lookup only, never walked.
  std::map<const Tensor*, std::shared_ptr<Inst>> definer;
  InstDependenceMap def_use;
  for (const std::shared_ptr<Inst>& inst : insts) {
    for (const std::shared_ptr<Tensor>& input : inst->inputs) {
      const Tensor* root = RootOf(*input);
      // Buffers and tensors that need no SRAM make no edge, so such a dependence does not shape
      // the walk.
      if (root->GetTensorType() == kTensorSramBuffer || !root->attributes->is_sram_needed) continue;
      const auto it = definer.find(root);
      // No earlier instruction of the group wrote this root, so it comes from outside and has no
      // edge.
      if (it == definer.end()) continue;
      if (!it->second) QXDK_INTERNAL_ERROR("Tensor is used before being defined?");
      def_use[it->second].insert(inst);
    }
    if (inst->outputs.empty()) QXDK_INTERNAL_ERROR("Invalid output number.");
    if (inst->outputs.size() > 1) QXDK_INTERNAL_ERROR("Expected one output");
    // Recorded after the inputs are looked up, so an instruction that reads and writes the same
    // root depends on the previous writer and not on itself.
    definer[RootOf(*inst->outputs[0])] = inst;
  }

  const DataDepGraph graph(GraphName(group), group.march_config_, insts, def_use, debug);
  if (graph.root() == nullptr) {
    QXDK_INTERNAL_ERROR("Root node is not available yet. Graph construction may still be in progress.");
  }
  uint64_t hash = 0xdeadbeef;
  std::unordered_set<DataDepGNode*> visited;
  for (const DataDepGNode* node : DepthFirstRange<DataDepGNode>(graph.root(), visited)) {
    if (node->kind == DataDepGNode::kRoot) continue;
    if (node->kind != DataDepGNode::kSingleInstruction) {
      QXDK_UNREACHABLE("There should be no nodes other than root or simple in the data dependency graph.");
    }
    const uint64_t value = node->GetInst()->Hash();
    // The shifts of the running hash make the fold sensitive to order, so the same instructions
    // visited in another order normally give another value.
    hash ^= value + 0x9e3779b9 + (hash << 6) + (hash >> 2);
  }
  return hash;
}

}  // namespace qxdk
