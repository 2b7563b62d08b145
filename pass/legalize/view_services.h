// What the view and transpose passes share: the readers of a tensor, the missing-mapper check,
// the origin link of made instructions, and pruning the graph to what the model outputs need.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "inst/inst.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

using InstList = std::vector<std::shared_ptr<Inst>>;

/// Every Inst of [first, last) that has `tensor` among its inputs (by identity), once each, in
/// range order; empty entries are skipped.
InstList CollectUsersOfTensor(InstList::const_iterator first, InstList::const_iterator last, const Tensor* tensor);

/// Every Inst of [first, last) that has `tensor` among its outputs, once each, in range order.
InstList CollectDefinersOfTensor(InstList::const_iterator first, InstList::const_iterator last, const Tensor* tensor);

/// The readers and definers of every tensor of a list, by position, for passes that rewire many
/// tensors of a long list. Rewiring only adds uses: after changing an Inst's inputs or outputs,
/// call NoteUses with its position. Entries are never dropped, so one can be stale; every answer
/// checks the Inst's current inputs or outputs and comes in list order, once each, the same as
/// CollectUsersOfTensor and CollectDefinersOfTensor over the whole list. The index is built at
/// the first question, so a sweep that asks none costs nothing.
class TensorUseIndex {
 public:
  /// Keeps a reference to `insts`, whose entries must stay where they are while it is used.
  explicit TensorUseIndex(const InstList& insts);

  void NoteUses(size_t position);
  std::vector<size_t> ReaderPositions(const Tensor* tensor) const;
  std::vector<size_t> DefinerPositions(const Tensor* tensor) const;
  InstList Readers(const Tensor* tensor) const;
  InstList Definers(const Tensor* tensor) const;
  /// Whether one Inst reads both tensors.
  bool SomeInstReadsBoth(const Tensor* a, const Tensor* b) const;

 private:
  using Positions = std::unordered_map<const Tensor*, std::vector<size_t>>;  // lookups only
  void Build() const;
  void Note(size_t position) const;
  std::vector<size_t> Current(const Positions& positions, const Tensor* tensor, bool outputs) const;
  InstList At(const std::vector<size_t>& positions) const;

  const InstList& insts_;
  mutable bool built_ = false;
  mutable Positions readers_;
  mutable Positions definers_;
};

/// A tensor whose shape is read must have a mapper: an empty one is the internal error
/// "should SetRealDimVectorAndMapper first".
void RequireRealDimMapper(const Tensor& tensor);

/// After a reinterpretation gave the root `tensor` other dims: a shift or scale list that holds one
/// value for the whole tensor (every entry equal) gets one entry per element of the quantisation
/// axes again. A list of differing values is left as it is.
void RefitWholeTensorQuantisation(Tensor& tensor);

/// Links `made`, built in place of `replaced`, to `replaced`'s own original, or to `replaced`.
void LinkToOriginalOf(Inst& made, Inst& replaced);

/// Keeps exactly the Insts that some model output needs (through the definers of their inputs),
/// in list order; touches no counter.
void PruneToModelOutputs(PassManager& pm);

}  // namespace qxdk::pass
