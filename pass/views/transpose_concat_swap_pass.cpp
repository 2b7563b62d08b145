// Moving transposes across concatenations and splits: parts that are each transposed alike are
// joined (or cut) untransposed, and one transpose does the whole tensor.
#include <set>

#include "common/report.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

// The transposes beside every part of `k`, or nothing when one part does not qualify or the
// permutations differ.
InstList FindPartners(const InstList& insts, const ConcatSplitInst& k, bool join) {
  // For a join the parts are the inputs and each partner is the transpose that writes one; for a
  // split they are the outputs and the partner is the transpose that reads one.
  const auto& parts = join ? k.inputs : k.outputs;
  if (parts.empty()) return {};
  InstList partners;
  std::set<std::vector<uint32_t>> perms;
  for (const auto& part : parts) {
    const InstList definers = CollectDefinersOfTensor(insts.begin(), insts.end(), part.get());
    const InstList readers = CollectUsersOfTensor(insts.begin(), insts.end(), part.get());
    // The rewrite takes the part out of the graph, so nothing else may need it: one writer, one
    // reader, and not a model output.
    if (definers.size() != 1 || part->IsModelOutput() || readers.size() != 1) return {};
    const std::shared_ptr<Inst>& partner = join ? definers.front() : readers.front();
    if (partner->GetType() != TRANSPOSE) return {};
    perms.insert(static_cast<const TransposeInst&>(*partner).GetPerm());
    partners.push_back(partner);
  }
  // One transpose can replace the partners only if they share a single permutation, which leaves
  // exactly one entry in the set.
  if (perms.size() > 1) return {};
  return partners;
}

}  // namespace

// Rewires each qualifying concatenation or split in place to bypass its transposes, then adds one
// transpose on the whole tensor, after a join or before a split. Partners are looked up in the old
// list, which stays in place until the end.
void PassTransposeOptTransposeConcatInst::Run(PassManager& pm) {
  const InstList& insts = pm.insts_;
  InstList result;
  result.reserve(insts.size());
  // Removal waits until the walk is over, because a partner may already have been copied to
  // `result` or may still lie ahead.
  std::set<const Inst*> removed;  // membership only
  for (const auto& inst : insts) {
    if (inst->GetType() != CONCAT_SPLIT) {
      result.push_back(inst);
      continue;
    }
    auto& k = static_cast<ConcatSplitInst&>(*inst);
    const bool join = k.inputs.size() >= 2;
    const InstList partners = FindPartners(insts, k, join);
    if (partners.empty()) {
      result.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    const std::vector<uint32_t> p = static_cast<const TransposeInst&>(*partners.front()).GetPerm();
    for (size_t j = 0; j < partners.size(); ++j) {
      Inst& partner = *partners[j];
      removed.insert(&partner);
      if (join) {
        if (partner.inputs.size() != 1) QXDK_INTERNAL_ERROR("");
        k.inputs[j] = partner.inputs[0];
      } else {
        k.outputs[j] = partner.OutputAt()->shared_from_this();
      }
    }
    if (!join && k.inputs.size() != 1) QXDK_INTERNAL_ERROR("");
    // Must be read before SetFirstOutput or SetFirstInput puts the new tensor in its place.
    const std::shared_ptr<Tensor> whole = join ? k.OutputAt()->shared_from_this() : k.inputs[0];
    RequireRealDimMapper(*whole);
    // Axis i of a transposed tensor is axis p[i] of its source. With p = (0, 3, 1, 2), a joined
    // output of (1, 64, 8, 10) needs an untransposed (1, 8, 10, 64); a split input of (1, 8, 10,
    // 64) becomes (1, 64, 8, 10).
    const T4<uint32_t> b = whole->GetRealDim();
    std::vector<uint32_t> d(p.size());
    for (uint32_t i = 0; i < p.size(); ++i) {
      if (join) {
        d.at(p[i]) = b.dim(i);
      } else {
        d[i] = b.dim(p[i]);
      }
    }
    std::shared_ptr<Tensor> n = whole->Clone();
    n->DetachFromParent();
    n->name = "new_" + whole->name;
    n->ResetFeatureType();
    n->SetDefaultDimVectorMapper(true);
    n->SetRealDimVector(d);
    n->ResetFeatureType();
    auto t = join ? MakeTransposeInst("new_transpose_" + k.name, n, whole)
                  : MakeTransposeInst("new_transpose_" + k.name, whole, n);
    t->SetPerm(p);
    LinkToOriginalOf(*t, k);
    const auto a = static_cast<uint32_t>(k.direction);
    if (join) {
      k.SetFirstOutput(n);
      // The join axis is renamed to the untransposed layout: with p = (0, 3, 1, 2), joining on
      // axis 1 becomes joining on axis 3.
      k.direction = static_cast<int32_t>(p.at(a));
      result.push_back(inst);
      result.push_back(t);
    } else {
      k.SetFirstInput(n);
      // q is the inverse of p, since the split now cuts the transposed tensor: with p = (0, 3, 1,
      // 2), q is (0, 2, 3, 1) and a cut on axis 3 moves to axis 1.
      std::vector<uint32_t> q(p.size());
      for (uint32_t i = 0; i < p.size(); ++i) q.at(p[i]) = i;
      k.direction = static_cast<int32_t>(q.at(a));
      // The transpose writes what the split reads, so it has to come first; in the join case the
      // order is the reverse.
      result.push_back(t);
      result.push_back(inst);
    }
  }
  InstList kept;
  kept.reserve(result.size());
  for (auto& inst : result) {
    if (!removed.count(inst.get())) kept.push_back(std::move(inst));
  }
  pm.insts_ = std::move(kept);
}

}  // namespace qxdk::pass
