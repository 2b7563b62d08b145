// The roles of the tensors of a layer group: inputs, outputs, internal tensors, pointwise
// chains, the kept input and the keep candidate, conflicts, fixed tensors and first users.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "common/report.h"
#include "inst/inst.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

bool IsFeatureKind(const Tensor* tensor) {
  const int32_t kind = tensor->GetTensorType();
  return kind == kTensorFeature || kind == kTensorLiteralFeature;
}

bool Reads(const Inst& inst, const Tensor* tensor) {
  for (const auto& input : inst.inputs) {
    if (input.get() == tensor) return true;
  }
  return false;
}

// The members of a tensor set by id, the largest first: the order in which a walk whose outcome
// may depend on it visits them.
std::vector<const Tensor*> SortedById(const LgTensorSet& set) {
  std::vector<const Tensor*> sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end(), TensorIdGreater());
  return sorted;
}

// A table keyed by address, open-addressed in two arrays, for lookups only: its order is never
// read. The walks over the whole model look up every operand of every instruction, too many for a
// hashed node per entry.
template <typename Value>
class AddressTable {
 public:
  explicit AddressTable(size_t expected) {
    size_t size = 16;
    while (size < expected * 2) size *= 2;
    Resize(size);
  }

  // The value of `key`, or null.
  const Value* Find(const void* key) const {
    const size_t i = SlotOf(key);
    return keys_[i] == key ? &values_[i] : nullptr;
  }
  Value* Find(const void* key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }
  // Adds `key` with a value-initialised value; false when it was there already.
  bool Insert(const void* key) {
    if ((count_ + 1) * 2 > keys_.size()) Grow();
    const size_t i = SlotOf(key);
    if (keys_[i] == key) return false;
    keys_[i] = key;
    ++count_;
    return true;
  }

 private:
  // The slot that holds `key`, or the empty one where it would go. The slot is taken from the top
  // bits of the multiplied address: objects made one after another lie at a fixed stride, and the
  // top bits spread such runs over the whole table where lower bits would cluster them.
  size_t SlotOf(const void* key) const {
    const size_t mask = keys_.size() - 1;
    const uint64_t v = reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull;
    for (size_t i = static_cast<size_t>(v >> shift_);; i = (i + 1) & mask) {
      if (keys_[i] == key || keys_[i] == nullptr) return i;
    }
  }
  void Resize(size_t size) {
    keys_.assign(size, nullptr);
    values_.assign(size, Value{});
    shift_ = 64;
    for (size_t s = size; s > 1; s /= 2) --shift_;
  }
  void Grow() {
    std::vector<const void*> keys = std::move(keys_);
    std::vector<Value> values = std::move(values_);
    Resize(keys.size() * 2);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == nullptr) continue;
      const size_t slot = SlotOf(keys[i]);
      keys_[slot] = keys[i];
      values_[slot] = values[i];
    }
  }

  std::vector<const void*> keys_;
  std::vector<Value> values_;
  uint32_t shift_ = 64;  // 64 minus the number of bits of a slot index
  size_t count_ = 0;
};

// What the instructions outside the group do with one of the group's tensors.
struct OutsideUse {
  uint32_t last_read_after = 0;  // position of the last reader after the group; 0 none (no such position is 0)
  bool read_before = false;      // an instruction before the group reads it
};

// What the model's instructions outside the group do with the group's tensors, gathered in one
// walk over the model so that the analysis costs one pass however many tensors the group has.
struct ModelScan {
  explicit ModelScan(size_t group_tensors) : uses(group_tensors) {}

  // Per input and output of the group (and the kept input).
  AddressTable<OutsideUse> uses;
  // The inputs of every view instruction of the model, in program order.
  std::vector<const Tensor*> view_inputs;

  uint32_t LastReadAfter(const Tensor* tensor) const {
    const OutsideUse* use = uses.Find(tensor);
    return use == nullptr ? 0 : use->last_read_after;
  }
  bool ReadBefore(const Tensor* tensor) const {
    const OutsideUse* use = uses.Find(tensor);
    return use != nullptr && use->read_before;
  }
};

using FirstUserMap = std::map<const Tensor*, const Inst*, TensorIdGreater>;

// Walks the model once. With `first_users`, it also records there, for every tensor of the
// instructions from the group's first one on, the first of them that reads or writes it (the
// instruction a clone was made from, for a clone): step 10 of PrepareTensors, done in the same
// walk while each tensor is at hand.
ModelScan ScanModel(const LayerGroup& group, const std::vector<std::shared_ptr<Inst>>& all_insts,
                    FirstUserMap* first_users) {
  size_t operands = 1;
  for (const auto& inst : group.insts_) operands += inst->inputs.size() + inst->outputs.size();
  ModelScan scan(operands);
  for (const auto& inst : group.insts_) {
    for (const auto& t : inst->inputs) scan.uses.Insert(t.get());
    for (const auto& t : inst->outputs) scan.uses.Insert(t.get());
  }
  if (group.kept_input_ != nullptr) scan.uses.Insert(group.kept_input_);
  AddressTable<char> seen(first_users == nullptr ? 0 : all_insts.size() - group.first_index_ + 16);
  const auto first_use = [&](const Inst& inst, const Tensor* t) {
    if (!seen.Insert(t)) return;
    const Inst* user = inst.original_inst != nullptr ? inst.original_inst.get() : &inst;
    // Tensors are mostly made in program order, so a new one usually has the largest id so far
    // and goes first in the map: the hint saves the search. An entry already there stays.
    first_users->emplace_hint(first_users->begin(), t, user);
  };
  for (size_t pos = 0; pos < all_insts.size(); ++pos) {
    const Inst& inst = *all_insts[pos];
    const bool before = pos < group.first_index_;
    const bool after = pos > group.last_index_;
    if (before || after) {
      for (const auto& input : inst.inputs) {
        OutsideUse* use = scan.uses.Find(input.get());
        if (use == nullptr) continue;
        if (before) {
          use->read_before = true;
        } else {
          use->last_read_after = static_cast<uint32_t>(pos);
        }
      }
    }
    if (!before && first_users != nullptr) {
      for (const auto& t : inst.inputs) first_use(inst, t.get());
      for (const auto& t : inst.outputs) first_use(inst, t.get());
    }
    if (inst.GetViewMode()) {
      for (const auto& input : inst.inputs) scan.view_inputs.push_back(input.get());
    }
  }
  return scan;
}

// The body of ClassifyTensors over the uses gathered beforehand.
void Classify(LayerGroup& group, const ModelScan& uses) {
  const MarchConfig& march = *group.march_config_;
  const bool partial_sum_roots = !march.skip_reduction_transform;
  LgTensorSet seen;
  LgTensorSet outputs;
  for (const auto& inst : group.insts_) {
    for (const auto& input : inst->inputs) {
      const Tensor* t = input.get();
      if (!seen.insert(t).second) continue;
      group.tensors_.push_back(t);
      group.input_tensors_.push_back(t);
      if (uses.LastReadAfter(t) != 0) group.live_out_inputs_.insert(t);
    }
    if (partial_sum_roots && inst->IsGlobalPooling()) {
      const Tensor* root = inst->OutputAt()->attributes->temp_tensor.get();
      if (root == nullptr) QXDK_INTERNAL_ERROR("temporary partial sum root tensor should be initialized firstly");
      // Listed once, even when two poolings share their root.
      if (seen.insert(root).second) group.tensors_.push_back(root);
    }
    for (const auto& output : inst->outputs) {
      const Tensor* t = output.get();
      if (!seen.insert(t).second) QXDK_INTERNAL_ERROR(t->name, " must be first appearance");
      group.tensors_.push_back(t);
      if (uses.ReadBefore(t)) {
        QXDK_INTERNAL_ERROR("output tensor used before defined according to the layer index sequence");
      }
      const int32_t region = t->GetFeatureType();
      if (region == kFeatureModelOutput || region == kFeatureIntermediate || uses.LastReadAfter(t) != 0) {
        if (t->GetTensorType() == kTensorSramBuffer)
          QXDK_INTERNAL_ERROR("sram buffer should not be layer group output");
        group.output_tensors_.push_back(t);
        outputs.insert(t);
      } else {
        group.internal_tensors_.push_back(t);
      }
    }
  }
  group.view_inputs_.insert(uses.view_inputs.begin(), uses.view_inputs.end());

  // From the last instruction back: an output no later instruction of the group reads is
  // independent; the regions read are carried back to check every instruction's inference.
  LgRoiMap rois;
  for (auto it = group.insts_.rbegin(); it != group.insts_.rend(); ++it) {
    const Inst& inst = **it;
    if (inst.outputs.empty()) continue;
    const Tensor* t = inst.outputs[0].get();
    const T4<uint32_t>& dims = t->GetRealDim();
    const auto entry = rois.find(t);
    Roi roi;
    if (outputs.count(t) != 0) {
      roi = Roi(T4<int32_t>(), dims);
      if (entry == rois.end()) group.independent_outputs_.push_back(t);
    } else if (entry == rois.end()) {
      continue;
    } else {
      roi = entry->second;
    }
    const std::vector<Roi> inferred = inst.InferInputRoisBackward({roi});
    // The list ends with the output's region; an empty list has no region to compare.
    if (inferred.empty() || !(inferred.back() == roi)) {
      QXDK_INTERNAL_ERROR(inst.name, " last input roi must equal to output roi");
    }
    const size_t count = std::min(inst.inputs.size(), inferred.size());
    for (size_t i = 0; i < count; ++i) {
      if (inferred[i].Empty()) continue;
      const Tensor* input = inst.inputs[i].get();
      const Roi clipped = inferred[i].Intersect(Roi(T4<int32_t>(), input->GetRealDim()));
      const auto [slot, inserted] = rois.try_emplace(input, clipped);
      // A region outside the tensor clips to nothing; uniting two empty regions has no answer.
      if (!inserted && !(clipped.Empty() && slot->second.Empty())) slot->second = clipped.Union(slot->second);
    }
  }
}

// Step 4 of PrepareTensors: the pointwise chains that end at the group's independent outputs.
void BuildPointwiseChains(LayerGroup& group) {
  const LgTensorSet internal(group.internal_tensors_.begin(), group.internal_tensors_.end());
  const LgTensorSet independent(group.independent_outputs_.begin(), group.independent_outputs_.end());
  const size_t n = group.insts_.size();
  for (size_t j = 0; j + 2 <= n; ++j) {
    const Inst& x = *group.insts_[n - 2 - j];
    const Inst& y = *group.insts_[n - 1 - j];
    const Tensor* u = x.OutputAt();
    if (internal.count(u) == 0) continue;
    size_t users = 0;
    const Inst* user = nullptr;
    for (const auto& inst : group.insts_) {
      if (!Reads(*inst, u)) continue;
      ++users;
      user = inst.get();
    }
    if (users == 0) QXDK_INTERNAL_ERROR("internal feature has no user in layer group?");
    if (users > 1 || user != &y) continue;
    const Tensor* out = y.OutputAt();
    const bool independent_output = independent.count(out) != 0;
    const bool pointwise = group.chain_pointwise_.count(out) != 0;
    const bool pointwise_style = group.chain_pointwise_style_.count(out) != 0;
    if (!independent_output && !pointwise && !pointwise_style) continue;
    const auto position = std::find_if(y.inputs.begin(), y.inputs.end(), [u](const auto& t) { return t.get() == u; });
    if (position == y.inputs.end()) QXDK_UNREACHABLE("not this instruction's input?");
    const auto i = static_cast<uint32_t>(position - y.inputs.begin());
    if ((independent_output || pointwise) && y.IsPointwise(i)) group.chain_pointwise_.insert(u);
    if ((independent_output || pointwise_style) && y.IsPointwiseStyleInput(i)) {
      if (!y.IsPointwise(i)) FailAssertion("IsPointwiseStyleInput(i)", QXDK_SOURCE_ID, __LINE__);
      group.chain_pointwise_style_.insert(u);
    }
  }
}

// Step 5 of PrepareTensors: whether the kept input stays needed after the group, and which output
// could stay in SRAM for the groups that follow.
void ChooseKeepCandidate(LayerGroup& group, const std::vector<std::shared_ptr<Inst>>& all_insts,
                         const ModelScan& uses) {
  if (static_cast<size_t>(group.last_index_) + 1 >= all_insts.size()) return;
  if (const Tensor* kept = group.kept_input_; kept != nullptr) {
    if (kept->GetTensorType() != kTensorFeature || kept->GetFeatureType() != kFeatureNormal) {
      QXDK_INTERNAL_ERROR(kept->name, " must be normal feature");
    }
    if (uses.LastReadAfter(kept) != 0) {
      group.flags2_ |= kLgFlag2KeptInputReadAfter;
      return;
    }
    group.flags2_ &= static_cast<uint8_t>(~kLgFlag2KeptInputReadAfter);
  } else if ((group.flags2_ & kLgFlag2KeptInputReadAfter) != 0) {
    return;
  }
  // The window runs from the first instruction after the group up to a view instruction (which
  // it still holds when it comes first) or half the look-ahead count further.
  const uint64_t limit = uint64_t{group.last_index_} + group.march_config_->look_ahead_count / 2;
  size_t window_end = static_cast<size_t>(group.last_index_) + 1;
  for (size_t j = window_end; j < all_insts.size(); ++j) {
    if (all_insts[j]->GetViewMode() || j > limit) break;
    window_end = j;
  }
  uint32_t best = std::numeric_limits<uint32_t>::max();
  const Tensor* candidate = nullptr;
  for (const Tensor* t : group.output_tensors_) {
    if (t->GetTensorType() != kTensorFeature || t->GetFeatureType() != kFeatureNormal) continue;
    if (!t->attributes->shared_data.expired() || t->attributes->external_data != nullptr) continue;
    const uint32_t last = uses.LastReadAfter(t);
    if (last == 0 || last > window_end) continue;
    if (last < best || (last == best && group.march_config_->GetTensorSramByteSize(*t, true) <
                                            group.march_config_->GetTensorSramByteSize(*candidate, true))) {
      best = last;
      candidate = t;
    }
  }
  if (candidate != nullptr) group.keep_candidate_ = candidate;
}

// Step 8 of PrepareTensors: whether a feature tensor that is not held consecutively stays whole in
// SRAM for the whole group.
bool IsHeldWhole(const Tensor* t, const MarchConfig& march) {
  const TensorAttributes& a = *t->attributes;
  if (a.region == kFeatureModelInput) {
    if (a.input_source == kInputFromResizer) return !march.resizer_input_splittable;
    if (a.input_source == kInputFromPyramid) return !march.pyramid_tiling;
    return a.whole_in_sram_hint;
  }
  if (t->HasLinkedTensor()) return !march.pyramid_tiling;
  if (a.q7_whole_in_sram && !IsSecondGenerationMarch(march.march)) return true;
  return a.whole_in_sram_hint;
}

}  // namespace

void LayerGroup::PrepareTensors(const std::vector<std::shared_ptr<Inst>>& all_insts) {
  MarkTensorFields();
  for (const auto& inst : insts_) {
    for (const auto& t : inst->inputs) {
      if (!t->IsSramNeeded()) no_sram_tensors_.insert(t.get());
    }
    for (const auto& t : inst->outputs) {
      if (!t->IsSramNeeded()) no_sram_tensors_.insert(t.get());
    }
  }
  const ModelScan scan = ScanModel(*this, all_insts, &first_user_);
  Classify(*this, scan);
  BuildPointwiseChains(*this);
  ChooseKeepCandidate(*this, all_insts, scan);
  BuildInPlaceGroups();
  BuildConflicts();

  for (const Tensor* t : tensors_) {
    if (!IsFeatureKind(t)) continue;
    if (consecutive_tensors_.count(t) != 0) {
      if (const LgTensorList* group = FindInPlaceTensorGroup(t, in_place_groups_)) {
        for (const Tensor* member : *group) {
          if (consecutive_tensors_.count(member) == 0) {
            QXDK_INTERNAL_ERROR("All in-place tensors of consecutive tensor should also be consecutive");
          }
        }
      }
      fixed_tensors_.insert(t);
    } else if (IsHeldWhole(t, *march_config_)) {
      fixed_tensors_.insert(t);
    }
  }
  // A tensor held whole holds its whole in-place group with it; walked in list order until
  // nothing is added.
  bool changed = true;
  while (changed) {
    changed = false;
    for (const LgTensorList& group : in_place_groups_) {
      const bool any =
          std::any_of(group.begin(), group.end(), [&](const Tensor* t) { return fixed_tensors_.count(t); });
      if (!any) continue;
      for (const Tensor* member : group) changed = fixed_tensors_.insert(member).second || changed;
    }
  }
}

void LayerGroup::ClassifyTensors(const std::vector<std::shared_ptr<Inst>>& all_insts) {
  Classify(*this, ScanModel(*this, all_insts, nullptr));
}

void LayerGroup::BuildConflicts() {
  const auto record = [this](const Tensor* a, const Tensor* b) {
    const bool added = conflicts_[a].insert(b).second;
    return conflicts_[b].insert(a).second || added;
  };
  const bool partial_sum_roots = !march_config_->skip_reduction_transform;
  for (const auto& inst : insts_) {
    const TensorIndexPairs in_place = inst->GetSramSharingPairs(IN_PLACE, march_config_);
    const TensorIndexPairs sharing = inst->GetSramSharingPairs(SHARING_SLICES, march_config_);
    const TensorIndexPairs all = inst->GetSramSharingPairs(NON_SHARING_SLICES, march_config_);
    for (const auto& pair : all) {
      const Tensor* a = inst->GetInputOutput(pair.first);
      const Tensor* b = inst->GetInputOutput(pair.second);
      // Tensors that may share slices still may not inside a pointwise chain, unless they may
      // even sit in place.
      if (sharing.count(pair) == 0 ||
          (chain_pointwise_.count(a) != 0 && chain_pointwise_.count(b) != 0 && in_place.count(pair) == 0)) {
        record(a, b);
      }
      if (partial_sum_roots && inst->IsGlobalPooling()) {
        const Tensor* root = inst->OutputAt()->attributes->temp_tensor.get();
        if (root == nullptr) QXDK_INTERNAL_ERROR("temporary partial sum root tensor should be initialized firstly");
        for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) record(root, inst->GetInputOutput(i));
      }
    }
  }

  // Members of an in-place group share one buffer, so each inherits the others' conflicts.
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Tensor* p : tensors_) {
      const LgTensorList* group = FindInPlaceTensorGroup(p, in_place_groups_);
      if (group == nullptr) continue;
      for (const Tensor* member : *group) {
        const auto it = conflicts_.find(member);
        if (it == conflicts_.end()) continue;
        for (const Tensor* q : SortedById(it->second)) changed = record(p, q) || changed;
      }
    }
  }

  for (const auto& [k, set] : conflicts_) {
    for (const Tensor* q : SortedById(set)) {
      const auto it = conflicts_.find(q);
      if (it == conflicts_.end() || it->second.count(k) == 0) {
        QXDK_INTERNAL_ERROR(k->GetDescription(), " and ", q->GetDescription(), " don't have mutual conflict");
      }
    }
  }
}

bool LayerGroup::IsGroupTensor(const Tensor* tensor, const layer_group_choices_t& choices) const {
  if (!IsFeatureKind(tensor)) return false;
  if (fixed_tensors_.count(tensor) != 0 || tensor == load_buffer_tensor_.get() ||
      tensor == store_buffer_tensor_.get()) {
    return true;
  }
  const bool io = std::find(input_tensors_.begin(), input_tensors_.end(), tensor) != input_tensors_.end() ||
                  std::find(output_tensors_.begin(), output_tensors_.end(), tensor) != output_tensors_.end();
  if (io) return choices.slide_window != 0 && choices.fixed_sram != 0;
  return choices.fixed_sram != 0;
}

}  // namespace qxdk
