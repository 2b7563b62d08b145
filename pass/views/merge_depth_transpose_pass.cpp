// Folding chains of transposes into the last one: the permutations compose, and a chain that
// composes to the identity becomes a move or is bypassed. What no model output needs is pruned.
#include "common/report.h"
#include "inst/shape_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"
#include "pass/views/whole_tensor_move.h"

namespace qxdk::pass {

namespace {

bool IsIdentity(const std::vector<uint32_t>& perm) {
  for (size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] != i) return false;
  }
  return true;
}

// A shorter list repeats: one shift equals any list that holds only that shift.
bool ShiftsMatch(const std::vector<int8_t>& a, const std::vector<int8_t>& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  for (size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
    if (a[k % a.size()] != b[k % b.size()]) return false;
  }
  return true;
}

// The one definer of `tensor` in `insts`, null when there is none.
std::shared_ptr<Inst> OnlyDefiner(const InstList& insts, const Tensor* tensor) {
  const InstList definers = CollectDefinersOfTensor(insts.begin(), insts.end(), tensor);
  if (definers.size() >= 2) QXDK_INTERNAL_ERROR("");
  return definers.empty() ? nullptr : definers.front();
}

}  // namespace

void PassMergeDepthTransposeInst::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_->march)) return;
  InstList& insts = pm.insts_;
  const bool dim_vector = flag();
  const auto perm_of = [dim_vector](const TransposeInst& t) { return dim_vector ? t.GetPermVector() : t.GetPerm(); };
  const size_t n = insts.size();
  for (size_t x = 0; x < n; ++x) {
    if (insts[x]->GetType() != TRANSPOSE) continue;
    auto& t2 = static_cast<TransposeInst&>(*insts[x]);
    for (;;) {
      const std::shared_ptr<Inst> definer = OnlyDefiner(insts, t2.inputs.at(0).get());
      if (definer == nullptr || definer->GetType() != TRANSPOSE) break;
      const auto& t1 = static_cast<const TransposeInst&>(*definer);
      const std::vector<uint32_t> p1 = perm_of(t1);
      const std::vector<uint32_t> p2 = perm_of(t2);
      if (p1.size() != p2.size()) QXDK_INTERNAL_ERROR("");
      std::vector<uint32_t> q(p2.size());
      for (size_t k = 0; k < q.size(); ++k) q[k] = p1.at(p2[k]);
      if (!IsIdentity(q)) {
        if (dim_vector) {
          t2.SetPermVector(q, false);
        } else {
          t2.SetPerm(q);
        }
        t2.SetFirstInput(t1.inputs.at(0));
        continue;
      }
      const std::shared_ptr<Tensor> i = t1.inputs.at(0);
      const std::shared_ptr<Tensor> o = t2.outputs.at(0);
      bool move = dim_vector;
      if (!dim_vector) {
        RequireRealDimMapper(*i);
        RequireRealDimMapper(*o);
        const T4<uint32_t> i_real_dim = i->GetRealDim();
        const T4<uint32_t> o_real_dim = o->GetRealDim();
        QXDK_ASSERT(i_real_dim == o_real_dim);
        if (ShiftsMatch(i->GetShifts(), o->GetShifts())) {
          // The readers skip the whole chain; pruning takes the transposes away.
          for (const auto& reader : CollectUsersOfTensor(insts.begin(), insts.end(), o.get())) {
            reader->ReplaceInput(o.get(), i);
          }
        } else {
          move = true;
        }
      }
      if (move) insts[x] = MakeWholeTensorMove(t2, i, o);
      break;
    }
  }
  PruneToModelOutputs(pm);
}

}  // namespace qxdk::pass
