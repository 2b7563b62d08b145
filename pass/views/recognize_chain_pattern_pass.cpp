// The matching engine of the change-view and transpose chain patterns: each pattern, longest
// first, sweeps the list once and rewrites every chain it matches.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "march/interface/lowering_march_facts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

// The readers of every tensor in one sweep's snapshot: how many distinct instructions read it,
// and the first of them in snapshot order. Lookups only; nothing iterates it.
struct ReaderIndex {
  struct Entry {
    size_t count = 0;
    Inst* first = nullptr;
    const Inst* last = nullptr;  // the last instruction counted, so that repeated inputs count once
  };

  explicit ReaderIndex(const InstList& snapshot) {
    for (const auto& inst : snapshot) {
      for (const auto& input : inst->inputs) {
        Entry& e = entries[input.get()];
        if (e.last == inst.get()) continue;
        if (e.count++ == 0) e.first = inst.get();
        e.last = inst.get();
      }
    }
  }

  std::unordered_map<const Tensor*, Entry> entries;
};

}  // namespace

PassRecognizeChangviewTransposePattern::PassRecognizeChangviewTransposePattern()
    : patterns_(MakeChangeViewTransposePatterns()) {
  std::stable_sort(patterns_.begin(), patterns_.end(), [](const ChainPattern& a, const ChainPattern& b) {
    return a.length > b.length || (a.length == b.length && a.priority > b.priority);
  });
}

void PassRecognizeChangviewTransposePattern::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_->march)) return;
  for (const ChainPattern& pattern : patterns_) {
    const InstList snapshot = std::move(pm.insts_);
    pm.insts_.clear();
    pm.insts_.reserve(snapshot.size());
    const ReaderIndex readers(snapshot);
    // Membership only.
    std::unordered_set<const Inst*> consumed;
    std::vector<Inst*> chain;
    for (const auto& first : snapshot) {
      chain.clear();
      Inst* q = first.get();
      bool matched = true;
      for (size_t k = 0; k < pattern.matchers.size(); ++k) {
        const std::shared_ptr<Inst> current = q->shared_from_this();
        if ((!consumed.empty() && consumed.count(q)) || !(*pattern.matchers[k])(current)) {
          matched = false;
          break;
        }
        chain.push_back(q);
        const Tensor* t = q->outputs.at(0).get();
        if (k + 1 == pattern.matchers.size()) break;
        const auto found = readers.entries.find(t);
        if (found == readers.entries.end() || found->second.count != 1 || t->IsModelOutput()) {
          matched = false;
          break;
        }
        q = found->second.first;
      }
      if (!matched) {
        if (!consumed.count(first.get())) pm.insts_.push_back(first);
        continue;
      }
      const std::shared_ptr<Tensor> y = chain.back()->outputs.at(0)->shared_from_this();
      pattern.rewrite(pm, first, y);
      for (const Inst* inst : chain) consumed.insert(inst);
      ++pm.num_changes_;
    }
  }
}

}  // namespace qxdk::pass
