// The remembered trial answers of a layer group and the key a trial is remembered under.
#include "backend/layer_group/layer_group_trial_answers.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/layer_group_trial.h"
#include "backend/sram_allocator.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

class KeyWriter {
 public:
  template <typename T>
  void Value(const T& value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    key_.append(bytes, sizeof(T));
  }
  void Dims(const T4<uint32_t>& dims) {
    for (uint32_t d = 0; d < 4; ++d) Value(dims.dim(d));
  }
  // A list in its order: the order of the pre-freed and kept tensors is the order of the work.
  void List(const std::vector<const Tensor*>& list) {
    Value(list.size());
    for (const Tensor* tensor : list) Value(tensor);
  }
  // A set, in an order of its own.
  template <typename Set>
  void Members(const Set& set) {
    std::vector<const Tensor*> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    List(sorted);
  }
  std::string Take() { return std::move(key_); }

 private:
  std::string key_;
};

std::shared_ptr<SramAllocator> CloneOrNull(const std::shared_ptr<SramAllocator>& allocator) {
  return allocator == nullptr ? nullptr : allocator->Clone();
}

void WriteChoices(KeyWriter& key, const layer_group_choices_t& choices) {
  key.Dims(choices.sn);
  key.List(choices.pre_free);
  key.List(choices.keep_sram);
  for (const uint8_t flag : {choices.store_ram,
                             choices.reuse_h_overlap,
                             choices.spare_flag_a,
                             choices.spare_flag_b,
                             choices.shared,
                             choices.shared2,
                             choices.shared3,
                             choices.fixed_sram,
                             choices.slide_window,
                             choices.start_from_end_cycle,
                             choices.allocate_with_schedule,
                             choices.load_store_buffer,
                             choices.pp_weight,
                             choices.pp_input,
                             choices.pp_output,
                             choices.aligned_split,
                             choices.share_conv_fin,
                             choices.ping_pong_single_broadcast_conv,
                             choices.core_number,
                             choices.enable_evaluate_cycles,
                             choices.is_fast_and_simple,
                             choices.enable_inst_sched,
                             choices.bundle_dual_halves}) {
    key.Value(flag);
  }
  key.Value(choices.spare_value);
}

// The group's recorded alignments in one order, whatever order its map keeps them in.
void WriteAlignments(KeyWriter& key, const LayerGroup& group) {
  std::vector<std::pair<const Tensor*, T4<uint32_t>>> alignments(group.extra_alignments_.begin(),
                                                                 group.extra_alignments_.end());
  std::sort(alignments.begin(), alignments.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  key.Value(alignments.size());
  for (const auto& [tensor, dims] : alignments) {
    key.Value(tensor);
    key.Dims(dims);
  }
}

// What a trial reads of the group besides its instructions, its beginning SRAM and timeline; the
// debug mark with `debug_mark`.
void WriteGroupState(KeyWriter& key, const LayerGroup& group, bool debug_mark) {
  key.Value(group.flags_);
  key.Value(group.flags2_);
  if (debug_mark) key.Value(group.is_debug_layer_);
  key.List(group.prefree_tensors_);
  key.List(group.repr_tensors_);
  key.List(group.nonresident_tensors_);
  key.Members(group.contained_tensors_);
  key.Members(group.complete_in_sram_);
  key.Members(group.transient_tensors_);
  key.Members(group.transient_candidates_);
  key.Members(group.large_kernel_conv_inputs_);
  key.Value(group.in_place_groups_.size());
  for (const LgTensorList& members : group.in_place_groups_) key.List(members);
  WriteAlignments(key, group);
}

}  // namespace

std::string TrialChoicesKey(const layer_group_choices_t& choices) {
  KeyWriter key;
  WriteChoices(key, choices);
  return key.Take();
}

std::string TrialAnswerKey(const LayerGroup& group, const layer_group_choices_t& choices) {
  KeyWriter key;
  WriteChoices(key, choices);
  WriteGroupState(key, group, true);
  return key.Take();
}

std::string TileCodeKey(const LayerGroup& group, const layer_group_choices_t& choices) {
  layer_group_choices_t read = choices;
  read.shared = read.shared2 = read.shared3 = 0;
  read.share_conv_fin = 0;
  read.bundle_dual_halves = 0;
  KeyWriter key;
  WriteChoices(key, read);
  WriteGroupState(key, group, false);
  return key.Take();
}

std::string TileRequirementsGroupKey(const LayerGroup& group) {
  KeyWriter key;
  key.Members(group.prefree_tensors_);
  // The second generation rounds an output kept in SRAM to the alignment it stored; the tiles of
  // the first read nothing of which outputs stay.
  if (!IsFirstGenerationMarch(group.march_config_->march)) key.Members(group.contained_tensors_);
  key.Value(group.in_place_groups_.size());
  for (const LgTensorList& members : group.in_place_groups_) key.List(members);
  WriteAlignments(key, group);
  return key.Take();
}

std::string TileRequirementsKey(const std::string& group_key, const layer_group_choices_t& choices,
                                const T4<uint32_t>& tile_index) {
  KeyWriter key;
  key.Dims(choices.sn);
  key.Value(choices.slide_window);
  key.Value(choices.aligned_split);
  key.Dims(tile_index);
  std::string text = key.Take();
  text += group_key;
  return text;
}

LayerGroup::TryAllocationResult CopyTrialAnswer(const LayerGroup::TryAllocationResult& answer) {
  LayerGroup::TryAllocationResult copy = answer;
  copy.trial_code.clear();
  copy.trial_windows = nullptr;
  copy.allocator = CloneOrNull(answer.allocator);
  // A trial that leaves the SRAM as it found it answers with one state for both.
  copy.allocator_snapshot =
      answer.allocator_snapshot == answer.allocator ? copy.allocator : CloneOrNull(answer.allocator_snapshot);
  if (answer.run_info != nullptr) copy.run_info = std::make_shared<LayerGroupRunInfo>(*answer.run_info);
  return copy;
}

const LayerGroup::TryAllocationResult* LayerGroupTrialAnswers::Find(const std::string& key) const {
  const auto it = answers_.find(key);
  return it == answers_.end() ? nullptr : &it->second;
}

void LayerGroupTrialAnswers::Remember(std::string key, const LayerGroup::TryAllocationResult& answer) {
  // Kept as given: the search reads a trial's states and leaves them as they are until the
  // group's result is set, and a later taker gets copies of its own.
  auto& kept = answers_.insert_or_assign(std::move(key), answer).first->second;
  kept.trial_code.clear();
  kept.trial_windows = nullptr;
}

const TileRequirements* LayerGroupTrialAnswers::FindTile(const std::string& key) const {
  const auto it = tiles_.find(key);
  return it == tiles_.end() ? nullptr : &it->second;
}

const TileRequirements& LayerGroupTrialAnswers::RememberTile(std::string key, TileRequirements requirements) {
  return tiles_.insert_or_assign(std::move(key), std::move(requirements)).first->second;
}

LayerGroupTrialAnswers::TilesByIndex& LayerGroupTrialAnswers::TilesOfLatest(const std::string& tiling, size_t count,
                                                                            size_t most, size_t tiles) {
  const auto known =
      std::find_if(tilings_.begin(), tilings_.end(), [&](const auto& kept) { return kept.first == tiling; });
  if (known != tilings_.end()) {
    tilings_.splice(tilings_.begin(), tilings_, known);
    return tilings_.front().second;
  }
  tilings_.emplace_front(tiling, TilesByIndex{});
  size_t held = 0;
  for (const auto& kept : tilings_) held += kept.second.size();
  while (tilings_.size() > count && (tilings_.size() > most || held > tiles)) {
    held -= tilings_.back().second.size();
    tilings_.pop_back();
  }
  return tilings_.front().second;
}

const LayerGroupTrialAnswers::PeakAnswer* LayerGroupTrialAnswers::FindPeak(const std::string& key) const {
  const auto it = peaks_.find(key);
  return it == peaks_.end() ? nullptr : &it->second;
}

void LayerGroupTrialAnswers::RememberPeak(std::string key, PeakAnswer answer) {
  peaks_.insert_or_assign(std::move(key), std::move(answer));
}

LayerGroupTrialAnswers::TileCode* LayerGroupTrialAnswers::FindTileCode(const std::string& key) {
  const auto it = tile_codes_.find(key);
  return it == tile_codes_.end() ? nullptr : &it->second;
}

LayerGroupTrialAnswers::TileCode* LayerGroupTrialAnswers::RememberTileCode(std::string key, TileCode code,
                                                                           size_t most_insts) {
  if (tile_code_insts_ + code.insts.size() > most_insts) return nullptr;
  tile_code_insts_ += code.insts.size();
  return &tile_codes_.insert_or_assign(std::move(key), std::move(code)).first->second;
}

// ---- The layer group's side ----

LayerGroup::TryAllocationResult LayerGroup::RepeatOrTry(const layer_group_choices_t& choices,
                                                        const std::function<TryAllocationResult()>& trial) {
  // A trial that writes its texts for a log or the debug group runs every time.
  if (ScopedTrialTextLog::Current() != nullptr || IsDebugLayerGroup(*this)) return trial();
  std::string key = TrialAnswerKey(*this, choices);
  if (trial_answers_ == nullptr) trial_answers_ = std::make_unique<LayerGroupTrialAnswers>();
  if (const TryAllocationResult* answer = trial_answers_->Find(key)) return CopyTrialAnswer(*answer);
  TryAllocationResult result = trial();
  // The kept answer holds neither the trial's code nor its windows: they are set aside while it
  // is copied rather than copied (a reference count per instruction) and dropped.
  std::vector<std::shared_ptr<Inst>> code = std::move(result.trial_code);
  std::shared_ptr<const KnownSramWindows> windows = std::move(result.trial_windows);
  result.trial_code.clear();
  trial_answers_->Remember(std::move(key), result);
  result.trial_code = std::move(code);
  result.trial_windows = std::move(windows);
  return result;
}

}  // namespace qxdk
