// Readers, definers, the mapper check, origin links and pruning to the model outputs.
#include "pass/legalize/view_services.h"

#include <algorithm>
#include <deque>
#include <set>

#include "common/report.h"

namespace qxdk::pass {

namespace {

// Matches by address, so two distinct tensors with equal contents are different here.
bool Holds(const std::vector<std::shared_ptr<Tensor>>& tensors, const Tensor* tensor) {
  return std::any_of(tensors.begin(), tensors.end(), [&](const auto& t) { return t.get() == tensor; });
}

}  // namespace

// Scans the whole range on every call and returns matches in list order; an instruction that reads
// the tensor through two inputs appears once.
InstList CollectUsersOfTensor(InstList::const_iterator first, InstList::const_iterator last, const Tensor* tensor) {
  InstList users;
  for (; first != last; ++first) {
    if (*first != nullptr && Holds((*first)->inputs, tensor)) users.push_back(*first);
  }
  return users;
}

InstList CollectDefinersOfTensor(InstList::const_iterator first, InstList::const_iterator last, const Tensor* tensor) {
  InstList definers;
  for (; first != last; ++first) {
    if (*first != nullptr && Holds((*first)->outputs, tensor)) definers.push_back(*first);
  }
  return definers;
}

TensorUseIndex::TensorUseIndex(const InstList& insts) : insts_(insts) {}

// Runs on the first query rather than at construction. The recorded values are indices into
// insts_, so elements must keep their places once this has run.
void TensorUseIndex::Build() const {
  if (built_) return;
  built_ = true;
  readers_.reserve(insts_.size() * 2);
  definers_.reserve(insts_.size() * 2);
  for (size_t i = 0; i < insts_.size(); ++i) Note(i);
}

// Before the build there is nothing to add to: the build reads the Insts as they are then.
void TensorUseIndex::NoteUses(size_t position) {
  if (built_) Note(position);
}

void TensorUseIndex::Note(size_t position) const {
  const Inst* inst = insts_[position].get();
  if (inst == nullptr) return;
  auto note = [position](Positions& positions, const std::vector<std::shared_ptr<Tensor>>& tensors) {
    for (const auto& t : tensors) {
      if (t == nullptr) continue;
      std::vector<size_t>& v = positions[t.get()];
      // An instruction that takes the tensor as two inputs is recorded once. Only the last entry
      // is compared, so noting position 2 again after {2, 5} gives {2, 5, 2}, which Current tidies
      // up.
      if (v.empty() || v.back() != position) v.push_back(position);
    }
  };
  note(readers_, inst->inputs);
  note(definers_, inst->outputs);
}

// Treats the recorded positions as candidates only: they are sorted, deduplicated and then checked
// against each instruction's present operands. A use that has since been replaced drops out by
// itself, but one added after the build is found only if NoteUses was called for its position.
std::vector<size_t> TensorUseIndex::Current(const Positions& positions, const Tensor* tensor, bool outputs) const {
  Build();
  auto it = positions.find(tensor);
  if (it == positions.end()) return {};
  std::vector<size_t> result = it->second;
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  std::erase_if(result, [&](size_t p) {
    // A recorded slot is dereferenced without a null check, so it must still hold an instruction.
    const Inst& inst = *insts_[p];
    return !Holds(outputs ? inst.outputs : inst.inputs, tensor);
  });
  return result;
}

std::vector<size_t> TensorUseIndex::ReaderPositions(const Tensor* tensor) const {
  return Current(readers_, tensor, false);
}

std::vector<size_t> TensorUseIndex::DefinerPositions(const Tensor* tensor) const {
  return Current(definers_, tensor, true);
}

InstList TensorUseIndex::At(const std::vector<size_t>& positions) const {
  InstList result;
  result.reserve(positions.size());
  for (size_t p : positions) result.push_back(insts_[p]);
  return result;
}

InstList TensorUseIndex::Readers(const Tensor* tensor) const { return At(ReaderPositions(tensor)); }

InstList TensorUseIndex::Definers(const Tensor* tensor) const { return At(DefinerPositions(tensor)); }

bool TensorUseIndex::SomeInstReadsBoth(const Tensor* a, const Tensor* b) const {
  Build();
  auto ia = readers_.find(a);
  auto ib = readers_.find(b);
  if (ia == readers_.end() || ib == readers_.end()) return false;
  // An instruction reading both tensors is in both lists, so scanning the shorter one is enough.
  // Both operands are checked again because either list may be stale.
  const std::vector<size_t>& fewer = ia->second.size() <= ib->second.size() ? ia->second : ib->second;
  return std::any_of(fewer.begin(), fewer.end(), [&](size_t p) {
    const Inst& inst = *insts_[p];
    return Holds(inst.inputs, a) && Holds(inst.inputs, b);
  });
}

void RequireRealDimMapper(const Tensor& tensor) {
  if (tensor.attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
}

namespace {

// Resizes a per-channel list only when all its values agree: {7, 7, 7, 7} for size 6 becomes six
// 7s, while {7, 8} stays as it is, since no single value could stand for the new channels. Empty
// and one-element lists are also left alone.
template <typename T>
void RefitUniformList(std::vector<T>& values, uint32_t size) {
  if (values.size() <= 1 || values.size() == size) return;
  if (!std::all_of(values.begin(), values.end(), [&](const T& v) { return v == values.front(); })) return;
  // The temporary copy matters: assign must not be given a reference to an element of the vector
  // it overwrites.
  values.assign(size, T{values.front()});
}

}  // namespace

void RefitWholeTensorQuantisation(Tensor& tensor) {
  const uint32_t size = tensor.GetShiftScaleSize();
  // Without this return, a uniform list of several values would be emptied.
  if (size == 0) return;
  RefitUniformList(tensor.attributes->shifts, size);
  RefitUniformList(tensor.attributes->scales, size);
}

// Passes on the replaced instruction's own origin when it has one, so repeated rewrites don't link
// to an intermediate instruction.
void LinkToOriginalOf(Inst& made, Inst& replaced) {
  made.SetOriginalInst(replaced.original_inst != nullptr ? replaced.original_inst.get() : &replaced);
}

// Walks backwards from the instructions that write model outputs, through the definers of their
// inputs, and drops whatever is not reached. If nothing writes a model output, the list ends up
// empty.
void PruneToModelOutputs(PassManager& pm) {
  const InstList& insts = pm.insts_;
  // Membership only: the kept list below follows the instruction list, never this set's order.
  std::set<const Inst*> live;
  std::deque<const Inst*> queue;
  for (const auto& inst : insts) {
    const bool writes_output =
        std::any_of(inst->outputs.begin(), inst->outputs.end(), [](const auto& t) { return t->IsModelOutput(); });
    if (writes_output && live.insert(inst.get()).second) queue.push_back(inst.get());
  }
  while (!queue.empty()) {
    const Inst* inst = queue.front();
    queue.pop_front();
    for (const auto& input : inst->inputs) {
      for (const auto& definer : CollectDefinersOfTensor(insts.begin(), insts.end(), input.get())) {
        // Queueing only on first insertion visits a shared definer once and ends the walk even on
        // a cycle.
        if (live.insert(definer.get()).second) queue.push_back(definer.get());
      }
    }
  }
  InstList kept;
  for (const auto& inst : insts) {
    if (live.count(inst.get()) != 0) kept.push_back(inst);
  }
  // insts refers to this same list, so it is replaced only after the last read.
  pm.insts_ = std::move(kept);
}

}  // namespace qxdk::pass
