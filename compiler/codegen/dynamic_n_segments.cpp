// Compiler::BuildDynamicNSegments: every segment whose batch size follows one model input learns
// that input and its compile-time N; a segment whose instructions follow several inputs is split
// into one segment per input when its instructions separate cleanly.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

Tensor* RootOf(const Tensor& tensor) {
  Tensor* parent = tensor.GetParent();
  return parent != nullptr ? parent : const_cast<Tensor*>(&tensor);
}

bool IsPlainFeature(const Tensor& root) { return root.GetTensorType() == kTensorFeature; }

uint32_t BatchOf(const Tensor& root) { return root.GetRealDim().n; }

std::vector<Tensor*> SortedById(const std::unordered_set<Tensor*>& tensors) {
  std::vector<Tensor*> sorted(tensors.begin(), tensors.end());
  std::sort(sorted.begin(), sorted.end(), [](const Tensor* a, const Tensor* b) { return a->id < b->id; });
  return sorted;
}

// The split of one segment by dynamic N index. Groups are kept in creation order; every set is
// a lookup table, and what reaches a record is ordered by instruction order or tensor id.
class DynamicNSplit {
 public:
  explicit DynamicNSplit(const CodegenState& segment) : segment_(segment) {
    segment_inputs_.insert(segment.inputs.begin(), segment.inputs.end());
    segment_outputs_.insert(segment.outputs.begin(), segment.outputs.end());
  }

  /// The new records in creation order, or nothing when the segment must stay whole.
  std::optional<std::vector<CodegenState>> Run() {
    for (const std::shared_ptr<Inst>& inst : segment_.insts) {
      const int32_t index = inst->dynamic_n_index;
      if (index < 0) {
        // A static instruction joins the groups that read what it writes; one that writes
        // nothing could join none and would be lost, so such a segment stays whole.
        if (inst->outputs.empty()) return std::nullopt;
        for (const std::shared_ptr<Tensor>& output : inst->outputs) static_producers_[output.get()].push_back({inst});
        continue;
      }
      Group& group = GroupOf(index);
      if (!Place(*inst, group)) return std::nullopt;
      AppendOnce(group, inst);
      if (group.largest_n.has_value()) records_[group.record].max_dynamic_n = *group.largest_n;
    }
    for (const auto& [tensor, producers] : static_producers_) {
      for (const StaticProducer& producer : producers) {
        if (!producer.claimed) return std::nullopt;
      }
    }
    for (Group& group : groups_) {
      CodegenState& record = records_[group.record];
      if (record.max_dynamic_n == 0) QXDK_INTERNAL_ERROR("unset max dynamic n value?");
      record.inputs = SortedById(group.inputs);
      record.outputs = SortedById(group.outputs);
    }
    return std::move(records_);
  }

 private:
  struct StaticProducer {
    std::shared_ptr<Inst> inst;
    bool claimed = false;
  };
  struct Group {
    int32_t index = -1;
    size_t record = 0;
    std::unordered_set<const Tensor*> available;  ///< what the group's instructions may read
    std::unordered_set<Tensor*> inputs;
    std::unordered_set<Tensor*> outputs;
    std::unordered_set<const Inst*> members;
    std::optional<uint32_t> largest_n;
  };

  Group& GroupOf(int32_t index) {
    for (Group& group : groups_) {
      if (group.index == index) return group;
    }
    CodegenState record = segment_;
    record.insts.clear();
    record.dynamic_n_resolved = 1;
    record.dynamic_n_index = index;
    records_.push_back(std::move(record));
    Group& group = groups_.emplace_back();
    group.index = index;
    group.record = records_.size() - 1;
    return group;
  }

  void AppendOnce(Group& group, const std::shared_ptr<Inst>& inst) {
    if (group.members.insert(inst.get()).second) records_[group.record].insts.push_back(inst);
  }

  bool AvailableToOther(const Tensor* tensor, const Group& group) const {
    for (const Group& other : groups_) {
      if (&other != &group && other.available.count(tensor) != 0) return true;
    }
    return false;
  }

  bool Place(const Inst& inst, Group& group) {
    if (inst.GetType() == LOAD) {
      Tensor* root = RootOf(*inst.outputs.at(0));
      if (!IsPlainFeature(*root)) return true;
      if (AvailableToOther(root, group)) return false;
      if (segment_inputs_.count(root) != 0) {
        group.available.insert(root);
        group.inputs.insert(root);
        return true;
      }
      return group.available.count(root) != 0;
    }
    for (const std::shared_ptr<Tensor>& input : inst.inputs) {
      auto produced = static_producers_.find(input.get());
      if (produced != static_producers_.end() && group.available.count(input.get()) == 0) {
        for (StaticProducer& producer : produced->second) {
          for (const std::shared_ptr<Tensor>& producer_input : producer.inst->inputs) {
            if (AvailableToOther(RootOf(*producer_input), group)) return false;
          }
          // A static producer comes before its first dynamic reader in the group.
          AppendOnce(group, producer.inst);
          producer.claimed = true;
        }
        group.available.insert(input.get());
      }
      const Tensor* root = RootOf(*input);
      if (IsPlainFeature(*root) && group.available.count(root) == 0) return false;
    }
    for (const std::shared_ptr<Tensor>& output : inst.outputs) {
      Tensor* root = RootOf(*output);
      if (!IsPlainFeature(*root)) continue;
      group.available.insert(root);
      const uint32_t n = BatchOf(*root);
      group.largest_n = group.largest_n.has_value() ? std::max(*group.largest_n, n) : n;
      if (segment_outputs_.count(root) != 0) group.outputs.insert(root);
    }
    return true;
  }

  const CodegenState& segment_;
  std::unordered_set<const Tensor*> segment_inputs_;
  std::unordered_set<const Tensor*> segment_outputs_;
  /// Per tensor written by a static instruction (the tensor itself, not its root), its writers.
  std::unordered_map<const Tensor*, std::vector<StaticProducer>> static_producers_;
  std::vector<Group> groups_;
  std::vector<CodegenState> records_;
};

}  // namespace

void Compiler::BuildDynamicNSegments() {
  if (!options.detailed_optimizations[kPartitionSegment].enabled) return;
  // The second generation's runtime has no dynamic segments.
  if (IsSecondGenerationMarch(march_config->march)) return;
  std::vector<CodegenState> rebuilt;
  rebuilt.reserve(segments.size());
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment() || segment.dynamic_batch == 0) {
      rebuilt.push_back(std::move(segment));
      continue;
    }
    int32_t first_index = -1;
    uint32_t first_n = 0;
    bool several = false;
    for (const std::shared_ptr<Inst>& inst : segment.insts) {
      const int32_t index = inst->dynamic_n_index;
      if (index < 0) continue;
      if (first_index < 0) {
        first_index = index;
        first_n = BatchOf(*RootOf(*inst->outputs.at(0)));
      } else if (index != first_index) {
        several = true;
        break;
      }
    }
    if (!several) {
      segment.dynamic_n_resolved = 1;
      segment.dynamic_n_index = first_index;
      segment.max_dynamic_n = first_n;
      rebuilt.push_back(std::move(segment));
      continue;
    }
    std::optional<std::vector<CodegenState>> pieces = DynamicNSplit(segment).Run();
    if (!pieces.has_value()) {
      rebuilt.push_back(std::move(segment));
      continue;
    }
    for (CodegenState& piece : *pieces) rebuilt.push_back(std::move(piece));
  }
  for (size_t i = 0; i < rebuilt.size(); ++i) rebuilt[i].index = static_cast<uint32_t>(i);
  segments = std::move(rebuilt);
}

}  // namespace qxdk
