// What the view and transpose passes share: the readers of a tensor, the missing-mapper check,
// the origin link of made instructions, and pruning the graph to what the model outputs need.
#pragma once

#include <memory>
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

/// A tensor whose shape is read must have a mapper: an empty one is the internal error
/// "should SetRealDimVectorAndMapper first".
void RequireRealDimMapper(const Tensor& tensor);

/// Links `made`, built in place of `replaced`, to `replaced`'s own original, or to `replaced`.
void LinkToOriginalOf(Inst& made, Inst& replaced);

/// Keeps exactly the Insts that some model output needs (through the definers of their inputs),
/// in list order; touches no counter.
void PruneToModelOutputs(PassManager& pm);

}  // namespace qxdk::pass
