// The named support rules of every march (support_rules.def): each condition under which a march
// refuses a model, with the layer kinds and marches it applies to, its bound and its sentence, and
// the refusal that reports through a rule so that its id is known where the refusal is caught.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/report.h"

namespace qxdk {

enum class SupportRuleId : uint16_t {
#define SUPPORT_RULE(id, marches, kinds, bound, sentence, mark) k##id,
#include "march/interface/support_rules.def"
#undef SUPPORT_RULE
};

/// The marches a rule applies to, one bit a march.
enum SupportRuleMarches : uint32_t {
  kVelnaOnly = 1u << 0,
  kVelna2Only = 1u << 1,
  kDoraqOnly = 1u << 2,
  kDoraqEOnly = 1u << 3,
  kDoraqK31703Only = 1u << 4,
  kFirstGeneration = kVelnaOnly | kVelna2Only,
  kSecondGeneration = kDoraqOnly | kDoraqEOnly | kDoraqK31703Only,
  kEveryMarch = kFirstGeneration | kSecondGeneration,
};

struct SupportRule {
  SupportRuleId id;
  const char* name;   ///< the id's name without its "k": "FirstGenerationKernelAbove7"
  uint32_t marches;   ///< SupportRuleMarches bits
  const char* kinds;  ///< the page's layer kinds, '|' between two; "*": every kind
  std::optional<int64_t> bound;
  const char* sentence;  ///< the refused condition, with its numbers
  const char* mark;      ///< a part of every refusal message of the rule, of no other rule's
};

/// Every rule, in the table's order.
const std::vector<SupportRule>& SupportRules();

/// The rule of `id`.
const SupportRule& GetSupportRule(SupportRuleId id);

/// The rule named `name` ("FirstGenerationKernelAbove7"), or null.
const SupportRule* FindSupportRule(std::string_view name);

/// The bound of a rule on some of its marches, where the rule's number is the march's own.
struct SupportRuleBound {
  SupportRuleId id;
  uint32_t marches;  ///< SupportRuleMarches bits
  int64_t bound;
};

/// Every per-march bound, in support_rule_bounds.def's order.
const std::vector<SupportRuleBound>& SupportRuleBounds();

/// The bound of `rule` on the march of code `march`: the march's own where the rule's number is per
/// march (support_rule_bounds.def), else the rule's bound.
std::optional<int64_t> RuleBoundOn(const SupportRule& rule, uint32_t march);

/// Whether `rule` has a bound, its own or one on some march.
bool HasBound(const SupportRule& rule);

/// Whether `rule` applies to the march of code `march`.
bool RuleAppliesToMarch(const SupportRule& rule, uint32_t march);

/// Whether `rule` lists the layer kind `kind` (the page's name of it) or every kind.
bool RuleAppliesToKind(const SupportRule& rule, std::string_view kind);

/// Whether `rule` refuses a model for one of its inputs (support_rule_model_inputs.def): its
/// refusals name the input tensor instead of a layer.
bool RuleAppliesToModelInputs(const SupportRule& rule);

/// The rules that apply to layer kind `kind` on the march of code `march`, in the table's order.
std::vector<const SupportRule*> SupportRulesFor(std::string_view kind, uint32_t march);

/// The rule whose mark the refusal text `message` holds, or null: first the further marks of the
/// refusals a check of its own gives in its own words (support_rule_marks.def), then the rules' own
/// marks in the table's order.
const SupportRule* RuleOfRefusal(std::string_view message);

/// A further mark of a rule: a part of every refusal of the rule that a check of its own gives in
/// other words than the rule's own mark.
struct SupportRuleMark {
  SupportRuleId id;
  const char* mark;
};

/// Every further mark, in support_rule_marks.def's order.
const std::vector<SupportRuleMark>& SupportRuleMarks();

/// A mark of a rule that holds for the refusals of some layer kinds alone: a check refuses them in
/// the words it refuses another kind by under another rule.
struct SupportRuleKindMark {
  SupportRuleId id;
  const char* kinds;  ///< the page's layer kinds, '|' between two
  const char* mark;
};

/// Every mark of some kinds, in support_rule_kind_marks.def's order.
const std::vector<SupportRuleKindMark>& SupportRuleKindMarks();

/// The rule of the refusal text `message` of a layer of kind `kind` (the page's name of it): first
/// the marks of that kind's refusals (support_rule_kind_marks.def), then as RuleOfRefusal(message).
const SupportRule* RuleOfRefusal(std::string_view message, std::string_view kind);

/// The rule the calling thread last refused a model by, if any since ClearLastRefusalRule.
std::optional<SupportRuleId> LastRefusalRule();
void ClearLastRefusalRule();

namespace detail {
void RecordRefusalRule(SupportRuleId id);
}  // namespace detail

/// Refuses the model by rule `id`: records the rule for LastRefusalRule, then reports the values as
/// ReportUnsupportedModel does, byte for byte.
template <typename... Ts>
[[noreturn]] void RefuseByRule(SupportRuleId id, const Ts&... values) {
  detail::RecordRefusalRule(id);
  ReportUnsupportedModel(values...);
}

/// Refuses the model by rule `id` where the compile finds the form only once it is under way:
/// records the rule, then reports the values as ReportErrorAndExit does, byte for byte.
template <typename... Ts>
[[noreturn]] void RefuseByRuleAsError(SupportRuleId id, const Ts&... values) {
  detail::RecordRefusalRule(id);
  ReportErrorAndExit(values...);
}

}  // namespace qxdk
