// The first-generation transform registry: the rules that choose a lowering for an Inst, the
// shared checks of the lowerings and the channel-slice region of the reshape lowering.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/t4.h"
#include "march/q7q7a_config.h"

namespace qxdk {

class Tensor;

/// A lowering of the first generation: the Insts that together do the work of one Inst.
using Q7Transform = std::vector<std::shared_ptr<Inst>> (Q7Q7AConfig::*)(const std::shared_ptr<Inst>&) const;

/// The Inst type of a rule that looks at every type.
inline constexpr int32_t kAnyInstType = -1;

/// One row of march/q7_transform_rules.def.
struct Q7TransformRule {
  enum Action { kLower, kKeep, kFail };

  int32_t order;
  int32_t inst_type;  ///< kAnyInstType for every type
  const char* condition_name;
  /// Whether the rule takes `inst`; `insts` is the whole list being transformed.
  bool (*condition)(const Inst& inst, const std::vector<std::shared_ptr<Inst>>& insts);
  Action action;
  Q7Transform transform;  ///< null unless the action is kLower
  const char* transform_name;
};

/// The rules in the order they are tried.
std::span<const Q7TransformRule> Q7TransformRules();

/// The first rule that takes `inst`, or null when none does (the Inst is kept).
const Q7TransformRule* FindQ7TransformRule(const Inst& inst, const std::vector<std::shared_ptr<Inst>>& insts);

/// Runs `transform` on `inst` and appends its Insts to `result`, each with the scheduling fields
/// of `inst` and linked to the Inst that `inst` stands for (its original, else itself). An empty
/// answer removes `inst`.
void ApplyInstTransform(const Q7Q7AConfig& march, Q7Transform transform, const std::shared_ptr<Inst>& inst,
                        std::vector<std::shared_ptr<Inst>>* result);

/// The internal error of an Inst whose input (or output) list does not hold exactly one tensor.
[[noreturn]] void FailNotSingleTensor();

/// The channel slice `index` of width `channels` of a tensor: start (0, 0, 0, index * channels),
/// extent the real dims with C replaced by `channels`.
Roi MakeChannelSliceRoi(const Tensor& tensor, uint32_t channels, uint32_t index);

}  // namespace qxdk
