// SelectFirstGenerationLayouts: candidate gathering, narrowing with conditional checks and
// conversions, and the final assignment.
#include "compiler/layout/first_generation_layouts.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_map>

#include "common/report.h"
#include "compiler/layout/layout_search_state.h"
#include "inst/tensor.h"
#include "runtime/base/log.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

constexpr int32_t kCpuStepwiseFit = 10;

std::set<uint32_t> Intersect(const std::set<uint32_t>& a, const std::set<uint32_t>& b) {
  std::set<uint32_t> result;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(result, result.end()));
  return result;
}

std::vector<Inst*> InstsWith(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor* t, bool outputs) {
  std::vector<Inst*> found;
  for (const auto& inst : insts) {
    const auto& list = outputs ? inst->outputs : inst->inputs;
    if (std::any_of(list.begin(), list.end(), [&](const auto& x) { return x.get() == t; })) found.push_back(inst.get());
  }
  return found;
}

// Whether every Inst of `insts` offers `layout` for `t`; each must name `t` (std::out_of_range
// otherwise).
bool AllOffer(const MarchConfig& march, const std::vector<Inst*>& insts, const Tensor* t, uint32_t layout,
              const std::vector<std::shared_ptr<Inst>>& all) {
  bool offered = true;
  for (Inst* inst : insts) {
    if (march.GetCandidateLayouts(*inst, inst->is_batched, {}, all).at(t).count(layout) == 0) offered = false;
  }
  return offered;
}

// The narrowing of the candidate sets until every Inst agrees; each conversion the march inserts
// starts it again from the first Inst with a fresh copy of the starting sets.
class Narrowing {
 public:
  Narrowing(const MarchConfig& march, std::vector<std::shared_ptr<Inst>>& insts, TensorLayoutMap& candidates)
      : march_(march), insts_(insts), candidates_(candidates) {}

  TensorLayoutMap Run() {
    while (!Pass()) {
    }
    return working_;
  }

 private:
  void Convert(uint32_t index, uint32_t position, Tensor* t, const std::set<uint32_t>& mine,
               const std::set<uint32_t>& theirs) {
    Inst& inst = *insts_[index];
    const bool input = position < inst.GetInputNumber();
    std::shared_ptr<Tensor> shared = t->shared_from_this();
    if (input) {
      march_.InsertLayoutConversion(&insts_, index, true, shared, mine, theirs, &candidates_);
    } else {
      march_.InsertLayoutConversion(&insts_, index, false, shared, theirs, mine, &candidates_);
    }
  }

  // One run over the Insts from the first; false when it must start again.
  bool Pass() {
    working_ = candidates_;
    IndexUsers();
    for (uint32_t i = 0; i < insts_.size(); ++i) {
      Inst& inst = *insts_[i];
      const TensorLayoutMap accepted = march_.GetCandidateLayouts(inst, inst.is_batched, working_, insts_);
      for (uint32_t k = 0; k < inst.GetInputOutputNumber(); ++k) {
        Tensor* a = inst.GetInputOutput(k);
        const std::set<uint32_t>& offered = accepted.at(a);
        auto it = working_.find(a);
        if (it == working_.end()) {
          working_[a] = offered;
          continue;
        }
        std::set<uint32_t> narrowed = Intersect(it->second, offered);
        if (narrowed.empty()) {
          Convert(i, k, a, it->second, offered);
          return false;
        }
        if (narrowed.size() != it->second.size()) Wake(a);
        it->second = std::move(narrowed);
      }
      while (true) {
        if (!ConditionalCheck(i)) return false;
        if (i + 1 != insts_.size()) break;
        // The last Inst: fix the first tensor (by id) that still has a choice, then check again.
        auto open = std::find_if(working_.begin(), working_.end(), [](const auto& e) { return e.second.size() > 1; });
        if (open == working_.end()) break;
        open->second = {*open->second.begin()};
        Wake(open->first);
      }
    }
    return true;
  }

  // The conditional layouts of Insts 0 to `last` until none narrows a set; false after a conversion.
  // A march answers an Inst's conditional layouts from the sets of that Inst's own tensors, so an
  // Inst that narrowed nothing answers alike until one of those sets narrows: the scan goes on at
  // the first Inst still awake, which is where a rescan from the first Inst would find its first
  // change. Without this a long list rescans every earlier Inst after each narrowing.
  bool ConditionalCheck(uint32_t last) {
    while (!awake_.empty() && *awake_.begin() <= last) {
      const uint32_t j = *awake_.begin();
      Inst& inst = *insts_[j];
      const TensorLayoutMap allowed = march_.GetConditionalLayouts(inst, working_);
      bool narrowed_one = false;
      for (uint32_t k = 0; k < inst.GetInputOutputNumber() && !narrowed_one; ++k) {
        Tensor* h = inst.GetInputOutput(k);
        auto rule = allowed.find(h);
        if (rule == allowed.end()) continue;
        auto it = working_.find(h);
        if (it == working_.end()) QXDK_INTERNAL_ERROR(h->name, " should have candidate layouts");
        std::set<uint32_t> narrowed = Intersect(it->second, rule->second);
        if (narrowed == it->second) continue;
        if (narrowed.empty()) {
          Convert(j, k, h, it->second, rule->second);
          return false;
        }
        it->second = std::move(narrowed);
        Wake(h);
        narrowed_one = true;
      }
      if (!narrowed_one) awake_.erase(j);
    }
    return true;
  }

  // The Insts that name each tensor; every Inst starts awake. The list changes only by a
  // conversion, which starts a new pass.
  void IndexUsers() {
    users_.clear();
    awake_.clear();
    for (uint32_t i = 0; i < insts_.size(); ++i) {
      const Inst& inst = *insts_[i];
      for (uint32_t k = 0; k < inst.GetInputOutputNumber(); ++k) users_[inst.GetInputOutput(k)].push_back(i);
      awake_.insert(awake_.end(), i);
    }
  }

  // The set of `t` narrowed: every Inst that names it must be asked again.
  void Wake(const Tensor* t) {
    auto it = users_.find(t);
    if (it == users_.end()) return;
    for (const uint32_t i : it->second) awake_.insert(i);
  }

  const MarchConfig& march_;
  std::vector<std::shared_ptr<Inst>>& insts_;
  TensorLayoutMap& candidates_;
  TensorLayoutMap working_;
  std::unordered_map<const Tensor*, std::vector<uint32_t>> users_;
  std::set<uint32_t> awake_;  ///< Insts whose conditional layouts may narrow a set
};

}  // namespace

void SelectFirstGenerationLayouts(const MarchConfig& march, const CompilerOptions& options,
                                  std::vector<std::shared_ptr<Inst>>& insts) {
  std::unordered_map<const Tensor*, std::vector<Inst*>> consumers;
  for (const auto& inst : insts) {
    for (const auto& in : inst->inputs) consumers[in.get()].push_back(inst.get());
  }
  TensorLayoutMap candidates;
  bool all_batched = false;
  for (Tensor* t : UniqueTensors(insts)) {
    bool batched = false;
    if (t->IsFeature()) {
      RequireDimVector(*t);
      batched = t->GetRealDim().n > 1;
    }
    if (batched && t->IsModelInput()) all_batched = true;
    if (batched || all_batched) {
      for (Inst* reader : consumers[t]) reader->is_batched = true;
    }

    if (t->IsModelInput() || t->IsModelOutput()) {
      const int32_t source = t->attributes->input_source;
      switch (source) {
        case kInputFromResizer:
          candidates[t] = march.resizer_input_layouts;
          break;
        case kInputFromPyramid:
          candidates[t] = march.pyramid_input_layouts;
          break;
        case kInputFromDdr: {
          std::set<uint32_t> io = march.DetermineModelIOLayouts(*t, options, insts);
          if (!io.empty()) candidates[t] = std::move(io);
          break;
        }
        default:
          ReportErrorAndExit("unexpected input source ", source);
      }
    }

    if (IsLayoutSet(*t)) {
      const uint32_t preset = t->GetLayout();
      const std::vector<Inst*> definers = InstsWith(insts, t, true);
      const std::vector<Inst*> readers = InstsWith(insts, t, false);
      bool stands = std::any_of(readers.begin(), readers.end(), [](Inst* r) { return r->GetType() == CHANGE_VIEW; });
      if (!stands) stands = AllOffer(march, definers.empty() ? readers : definers, t, preset, insts);
      if (stands) {
        candidates[t] = {preset};
      } else {
        t->attributes->layout = 0;
        t->attributes->stage_flags[kLayoutDetermined] = false;
      }
    }
  }

  const TensorLayoutMap working = Narrowing(march, insts, candidates).Run();

  const std::vector<Tensor*> tensors = UniqueTensors(insts);
  if (tensors.size() != working.size()) QXDK_INTERNAL_ERROR();
  for (Tensor* t : tensors) {
    const std::set<uint32_t>& left = working.at(t);
    if (left.empty()) QXDK_INTERNAL_ERROR(t->name, " should have candidate layouts");
    uint32_t layout = *left.begin();
    // A stepwise fit run on the CPU writes its output in its input's layout.
    if (t->attributes->cpu_op_code == kCpuStepwiseFit) {
      const std::vector<Inst*> definers = InstsWith(insts, t, true);
      if (!definers.empty() && definers.front()->GetType() == STEPWISE_FIT) {
        const uint32_t input_layout = definers.front()->inputs.at(0)->GetLayout();
        if (left.count(input_layout) == 0) {
          QXDK_INTERNAL_ERROR("stepwise fit layer output available layouts does not include input layout?");
        }
        layout = input_layout;
      }
    }
    SetLayoutOfRoot(*t, layout);
    const qxrt_layout_info_t* info = nullptr;
    const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
    QXRT_FATAL_CHECK(status == 0, static_cast<uint32_t>(status));
  }
}

}  // namespace qxdk
