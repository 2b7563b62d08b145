// Merging sibling transposes: transposes that read one tensor with one permutation become the
// first of them, and the readers of the others read its output.
#include <set>

#include "common/report.h"
#include "inst/shape_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

// For a tensor that is its producer's one output and is read by two or more transposes and nothing
// else, all with the same permutation, the first reader stays and the others go. Readers of a
// dropped output are pointed at the kept output at once, while the dropped instructions are
// collected in a set and filtered out after the sweep, so the list being searched keeps its
// length. The flag chooses whether GetPermVector or GetPerm is compared.
void PassMergeBreadthTransposeInst::Run(PassManager& pm) {
  const InstList& insts = pm.insts_;
  const bool dim_vector = flag();
  InstList result;
  result.reserve(insts.size());
  // Membership only; the result keeps the list's order.
  std::set<const Inst*> removed;
  for (const auto& producer : insts) {
    result.push_back(producer);
    if (producer->outputs.size() != 1) continue;
    const InstList readers = CollectUsersOfTensor(insts.begin(), insts.end(), producer->outputs[0].get());
    bool all_transposes = true;
    std::set<std::vector<uint32_t>> perms;
    size_t model_outputs = 0;
    for (const auto& reader : readers) {
      if (reader->GetType() != TRANSPOSE) {
        all_transposes = false;
        continue;
      }
      if (all_transposes && reader->OutputAt()->IsModelOutput()) ++model_outputs;
      const auto& t = static_cast<const TransposeInst&>(*reader);
      perms.insert(dim_vector ? t.GetPermVector() : t.GetPerm());
    }
    // At most one reader may write a model output, because the kept tensor can carry one model
    // output's name.
    if (!all_transposes || perms.size() != 1 || model_outputs > 1 || readers.size() < 2) continue;
    const std::shared_ptr<Tensor> t0 = readers.front()->OutputAt()->shared_from_this();
    for (size_t j = 1; j < readers.size(); ++j) {
      removed.insert(readers[j].get());
      const Tensor* oj = readers[j]->OutputAt();
      const InstList oj_readers = CollectUsersOfTensor(insts.begin(), insts.end(), oj);
      if (oj->IsModelOutput()) {
        t0->name = oj->name;
        t0->SetFeatureType(kFeatureModelOutput);
      }
      for (const auto& reader : oj_readers) reader->ReplaceInput(oj, t0);
    }
  }
  InstList kept;
  kept.reserve(result.size());
  for (auto& inst : result) {
    if (removed.count(inst.get())) {
      ++pm.num_changes_;
    } else {
      kept.push_back(std::move(inst));
    }
  }
  pm.insts_ = std::move(kept);
}

}  // namespace qxdk::pass
