// Fusing chains of transposes and change views that only reinterpret their input's shape into one
// reinterpreting change view, on the second-generation marches.
#include <unordered_map>
#include <unordered_set>

#include "common/report.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/legalize/view_services.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/reshape_and_permute.h"

namespace qxdk::pass {

namespace {

constexpr int32_t kReinterpretViewMode = 7;

bool IsChainMember(const Inst& inst) { return inst.GetType() == TRANSPOSE || inst.GetType() == CHANGE_VIEW; }

const std::shared_ptr<Tensor>& OnlyInput(const Inst& inst) {
  if (inst.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  return inst.inputs[0];
}

// The readers of every tensor of one sweep's list, each reader once, in list order. The list does
// not change during a sweep, so this answers as a scan of the list would.
class ReaderIndex {
 public:
  explicit ReaderIndex(const InstList& insts) {
    for (const auto& inst : insts) {
      if (inst == nullptr) continue;
      for (const auto& in : inst->inputs) {
        InstList& readers = readers_[in.get()];
        if (readers.empty() || readers.back() != inst) readers.push_back(inst);
      }
    }
  }
  size_t Count(const Tensor* tensor) const {
    const auto it = readers_.find(tensor);
    return it == readers_.end() ? 0 : it->second.size();
  }
  const std::shared_ptr<Inst>& First(const Tensor* tensor) const { return readers_.at(tensor).front(); }

 private:
  std::unordered_map<const Tensor*, InstList> readers_;
};

// One sweep over `insts`; returns the new list and adds the fusions made to `fusions`.
InstList Sweep(const InstList& insts, uint64_t& fusions) {
  const ReaderIndex readers(insts);
  std::unordered_set<const Inst*> fused;
  InstList result;
  result.reserve(insts.size());
  for (const auto& first : insts) {
    if (fused.count(first.get())) continue;
    if (first == nullptr || !IsChainMember(*first)) {
      result.push_back(first);
      continue;
    }
    InstList chain;
    std::shared_ptr<Inst> x = first;
    while (IsChainMember(*x)) {
      chain.push_back(x);
      const ReshapeAndPermute analysis(chain);
      const Tensor* out = x->OutputAt();
      const size_t reader_count = readers.Count(out);
      if (reader_count >= 2) break;
      if (OnlyInput(*x)->IsModelOutput()) break;
      if (chain.size() >= 2 && analysis.IsAReshape()) {
        ++fusions;
        for (const auto& member : chain) fused.insert(member.get());
        auto merged = MakeChangeViewInst("merged_reshape_" + first->name, OnlyInput(*chain.front()),
                                         chain.back()->outputs[0], kReinterpretViewMode);
        LinkToOriginalOf(*merged, *first);
        result.push_back(merged);
        break;
      }
      if (reader_count == 0) break;
      x = readers.First(out);
    }
    if (!fused.count(first.get())) result.push_back(first);
  }
  return result;
}

}  // namespace

void PassFuseReshapeAndTransposeToAReshape::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_->march)) return;
  uint64_t fusions = 0;
  while (true) {
    const uint64_t before = fusions;
    InstList swept = Sweep(pm.insts_, fusions);
    pm.insts_ = std::move(swept);
    if (fusions == before) return;
  }
}

}  // namespace qxdk::pass
