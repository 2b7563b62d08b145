// TransformInsts of the second generation: the rules of march/v31_transforms.def and how a rule's
// replacements take the place of the Inst they lower.
#include <memory>
#include <vector>

#include "inst/inst.h"
#include "march/v31_config.h"

namespace qxdk {

namespace {

#define TYPE(code) code, nullptr
#define PREDICATE(member) -1, #member
#define QXDK_V31_TRANSFORM(row, test, function) {row, test, #function, &function},

const std::vector<V31TransformRule> kRules = {
#include "march/v31_transforms.def"
};

#undef TYPE
#undef PREDICATE

bool RuleTakes(const V31TransformRule& rule, const Inst& inst) {
#define TYPE(code) (inst.GetType() == code)
#define PREDICATE(member) inst.member()
#define QXDK_V31_TRANSFORM(row, test, function) \
  if (rule.order == row) return test;
#include "march/v31_transforms.def"
#undef TYPE
#undef PREDICATE
  return false;
}

}  // namespace

const std::vector<V31TransformRule>& GetV31TransformRules() { return kRules; }

const V31TransformRule* SelectV31Transform(const Inst& inst) {
  for (const V31TransformRule& rule : kRules) {
    if (RuleTakes(rule, inst)) return &rule;
  }
  return nullptr;
}

void V31Config::ApplyInstTransform(InstTransform transform, const std::shared_ptr<Inst>& inst,
                                   std::vector<std::shared_ptr<Inst>>* result) const {
  std::vector<std::shared_ptr<Inst>> replacements = transform(*this, inst);
  if (replacements.empty()) {
    result->push_back(inst);
    return;
  }
  // Every replacement points at the first Inst of a chain of derivations; the PE count stays the
  // one the transform gave it.
  Inst* origin = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
  for (std::shared_ptr<Inst>& p : replacements) {
    p->core_id = inst->core_id;
    p->layer_group_id = inst->layer_group_id;
    p->segment_id = inst->segment_id;
    p->SetOriginalInst(origin);
    result->push_back(std::move(p));
  }
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformInsts(const std::vector<std::shared_ptr<Inst>>& insts) const {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(insts.size());
  for (const std::shared_ptr<Inst>& inst : insts) {
    const V31TransformRule* rule = SelectV31Transform(*inst);
    if (rule == nullptr) {
      result.push_back(inst);
    } else {
      ApplyInstTransform(rule->transform, inst, &result);
    }
  }
  return result;
}

}  // namespace qxdk
