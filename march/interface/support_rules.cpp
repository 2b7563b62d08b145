// The table of support rules and its lookups.
#include "march/interface/support_rules.h"

#include <algorithm>

#include "march/interface/march_code.h"

namespace qxdk {
namespace {

// The rule tables are built here from .def files, and questions about a rule are answered from
// them: whether it applies to a march or layer kind, which bound holds, and which rule a refusal
// text belongs to. March codes are turned into bits and tested against each row's mask, while
// refusal texts are matched by searching for marks as substrings. Separately, each thread keeps
// the id of the rule it last refused by, which stays until it is overwritten or cleared.
constexpr std::optional<int64_t> kNoBound = std::nullopt;

// The enum SupportRuleId expands the same .def file, so a rule's position here equals its id's
// value; GetSupportRule indexes by that.
const SupportRule kTable[] = {
#define SUPPORT_RULE(id, marches, kinds, bound, sentence, mark) \
  {SupportRuleId::k##id, #id, marches, kinds, bound, sentence, mark},
#include "march/interface/support_rules.def"
#undef SUPPORT_RULE
};

const SupportRuleMark kFurtherMarks[] = {
#define SUPPORT_RULE_MARK(id, mark) {SupportRuleId::k##id, mark},
#include "march/interface/support_rule_marks.def"
#undef SUPPORT_RULE_MARK
};

const SupportRuleKindMark kKindMarks[] = {
#define SUPPORT_RULE_KIND_MARK(id, kinds, mark) {SupportRuleId::k##id, kinds, mark},
#include "march/interface/support_rule_kind_marks.def"
#undef SUPPORT_RULE_KIND_MARK
};

const SupportRuleBound kMarchBounds[] = {
#define SUPPORT_RULE_BOUND(id, marches, bound) {SupportRuleId::k##id, marches, bound},
#include "march/interface/support_rule_bounds.def"
#undef SUPPORT_RULE_BOUND
};

const SupportRuleId kModelInputRules[] = {
#define SUPPORT_RULE_OF_MODEL_INPUTS(id) SupportRuleId::k##id,
#include "march/interface/support_rule_model_inputs.def"
#undef SUPPORT_RULE_OF_MODEL_INPUTS
};

// One slot per thread, so a refusal on one thread is not seen by another.
thread_local std::optional<SupportRuleId> last_refusal_rule;

// An unknown code gives 0, which meets no mask: no rule applies to it, and RuleBoundOn falls back
// to the rule's own bound.
uint32_t MarchBit(uint32_t march) {
  switch (march) {
    case kMarchQ7:
      return kVelnaOnly;
    case kMarchQ7A:
      return kVelna2Only;
    case kMarchV31:
      return kDoraqOnly;
    case kMarchV3E:
      return kDoraqEOnly;
    case kMarchV3S:
      return kDoraqK31703Only;
    default:
      return 0;
  }
}

// Whether the kinds `kinds` ('|' between two) list `kind`.
bool KindsList(std::string_view kinds, std::string_view kind) {
  std::size_t start = 0;
  while (start <= kinds.size()) {
    // The last name has no '|' after it, so find gives npos and min cuts it to the length. For
    // "A|B" the names are [0, 1) and [2, 3); start then becomes 4, past the length 3, and the loop
    // ends.
    const std::size_t end = std::min(kinds.find('|', start), kinds.size());
    if (kinds.substr(start, end - start) == kind) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

const std::vector<SupportRule>& SupportRules() {
  // Built once, on the first call, and never changed, so the pointers and references the lookups
  // hand out stay valid.
  static const std::vector<SupportRule> rules(std::begin(kTable), std::end(kTable));
  return rules;
}

const SupportRule& GetSupportRule(SupportRuleId id) {
  const auto index = static_cast<std::size_t>(id);
  if (index >= SupportRules().size()) QXDK_INTERNAL_ERROR("support rule ", index, " is not in the table");
  return SupportRules()[index];
}

const SupportRule* FindSupportRule(std::string_view name) {
  for (const SupportRule& rule : SupportRules()) {
    if (name == rule.name) return &rule;
  }
  return nullptr;
}

const std::vector<SupportRuleBound>& SupportRuleBounds() {
  static const std::vector<SupportRuleBound> bounds(std::begin(kMarchBounds), std::end(kMarchBounds));
  return bounds;
}

std::optional<int64_t> RuleBoundOn(const SupportRule& rule, uint32_t march) {
  // The first row that covers the march wins, so row order matters if two rows of a rule share a
  // march.
  for (const SupportRuleBound& b : SupportRuleBounds()) {
    if (b.id == rule.id && (b.marches & MarchBit(march)) != 0) return b.bound;
  }
  return rule.bound;
}

// True does not promise a bound on a given march: RuleBoundOn can still give nothing where only
// other marches have one.
bool HasBound(const SupportRule& rule) {
  return rule.bound.has_value() || std::any_of(SupportRuleBounds().begin(), SupportRuleBounds().end(),
                                               [&](const SupportRuleBound& b) { return b.id == rule.id; });
}

bool RuleAppliesToMarch(const SupportRule& rule, uint32_t march) { return (rule.marches & MarchBit(march)) != 0; }

bool RuleAppliesToKind(const SupportRule& rule, std::string_view kind) {
  const std::string_view kinds = rule.kinds;
  // "*" counts only as the whole string, not as one name in a list.
  return kinds == "*" || KindsList(kinds, kind);
}

bool RuleAppliesToModelInputs(const SupportRule& rule) {
  return std::find(std::begin(kModelInputRules), std::end(kModelInputRules), rule.id) != std::end(kModelInputRules);
}

std::vector<const SupportRule*> SupportRulesFor(std::string_view kind, uint32_t march) {
  std::vector<const SupportRule*> rules;
  for (const SupportRule& rule : SupportRules()) {
    if (RuleAppliesToMarch(rule, march) && RuleAppliesToKind(rule, kind)) rules.push_back(&rule);
  }
  return rules;
}

const SupportRule* RuleOfRefusal(std::string_view message) {
  // A further mark holds a check's own words of one condition, which a rule's own mark of a
  // family of the check's findings may hold too.
  for (const SupportRuleMark& further : SupportRuleMarks()) {
    if (message.find(further.mark) != std::string_view::npos) return &GetSupportRule(further.id);
  }
  // The first mark found decides, so table order settles a message that holds several.
  for (const SupportRule& rule : SupportRules()) {
    if (message.find(rule.mark) != std::string_view::npos) return &rule;
  }
  return nullptr;
}

const std::vector<SupportRuleMark>& SupportRuleMarks() {
  static const std::vector<SupportRuleMark> marks(std::begin(kFurtherMarks), std::end(kFurtherMarks));
  return marks;
}

const std::vector<SupportRuleKindMark>& SupportRuleKindMarks() {
  static const std::vector<SupportRuleKindMark> marks(std::begin(kKindMarks), std::end(kKindMarks));
  return marks;
}

const SupportRule* RuleOfRefusal(std::string_view message, std::string_view kind) {
  for (const SupportRuleKindMark& of_kind : SupportRuleKindMarks()) {
    // KindsList is called directly, so "*" is no wildcard in these rows.
    if (KindsList(of_kind.kinds, kind) && message.find(of_kind.mark) != std::string_view::npos) {
      return &GetSupportRule(of_kind.id);
    }
  }
  return RuleOfRefusal(message);
}

std::optional<SupportRuleId> LastRefusalRule() { return last_refusal_rule; }

// Call this before a check whose refusal is to be read, or LastRefusalRule may still give an
// earlier one.
void ClearLastRefusalRule() { last_refusal_rule.reset(); }

namespace detail {
// Runs before the report, which does not return to its caller.
void RecordRefusalRule(SupportRuleId id) { last_refusal_rule = id; }
}  // namespace detail

}  // namespace qxdk
