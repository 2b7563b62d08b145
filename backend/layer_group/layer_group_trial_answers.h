// The answers a layer group has given to its trials, so that a trial repeating an earlier one
// (the same choices under the same residency) takes the earlier answer instead of running again.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "backend/layer_group/layer_group.h"

namespace qxdk {

/// What a trial of `group` with `choices` depends on besides the group's instructions and its
/// beginning SRAM and timeline (which a group never changes): every field of the choices but the
/// keep selector, the residency sets that the search applies to the group before its trials and
/// the in-place groups. Two trials with equal keys give equal answers.
std::string TrialAnswerKey(const LayerGroup& group, const layer_group_choices_t& choices);

/// The part of TrialAnswerKey that the choices make: equal for two records whose fields (the keep
/// selector aside) are all equal.
std::string TrialChoicesKey(const layer_group_choices_t& choices);

/// A copy of `answer` that owns its SRAM states and its timeline, so that whoever takes it may
/// change them without touching the remembered answer; the generated instructions are shared.
LayerGroup::TryAllocationResult CopyTrialAnswer(const LayerGroup::TryAllocationResult& answer);

/// The remembered answers of one layer group, by TrialAnswerKey.
class LayerGroupTrialAnswers {
 public:
  /// The answer remembered under `key`, or null.
  const LayerGroup::TryAllocationResult* Find(const std::string& key) const;
  /// Remembers `answer` as it is, sharing its states with whoever took it first.
  void Remember(std::string key, const LayerGroup::TryAllocationResult& answer);
  size_t size() const { return answers_.size(); }

 private:
  std::unordered_map<std::string, LayerGroup::TryAllocationResult> answers_;
};

}  // namespace qxdk
