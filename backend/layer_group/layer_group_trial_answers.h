// The answers a layer group has given to its trials, so that a trial repeating an earlier one
// (the same choices under the same residency) takes the earlier answer instead of running again,
// the requirements of the tiles its trials asked for, which trials of other residency or other
// code-generation choices ask for again, and the peak analyses of its phase-2 trials, which trials
// of other scheduling choices repeat.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/depgraph/dep_graph.h"
#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_tiling.h"

namespace qxdk {

/// What a trial of `group` with `choices` depends on besides the group's instructions and its
/// beginning SRAM and timeline (which a group never changes): every field of the choices but the
/// keep selector, the residency sets that the search applies to the group before its trials and
/// the in-place groups. Two trials with equal keys give equal answers.
std::string TrialAnswerKey(const LayerGroup& group, const layer_group_choices_t& choices);

/// The part of TrialAnswerKey that the choices make: equal for two records whose fields (the keep
/// selector aside) are all equal.
std::string TrialChoicesKey(const layer_group_choices_t& choices);

/// What the requirements of a tile of `group` read that a trial may find otherwise than the one
/// before: the pre-freed tensors (which decide which resident tensors must start a block), on the
/// second generation the outputs kept in SRAM (which pick their alignment) with the recorded
/// alignments that follow from them, and the in-place groups. The rest a tile reads (the
/// instructions and their tensors, the outputs and independent outputs, the flags, the beginning
/// SRAM, the first generation's linked tensors) the group keeps for its life.
std::string TileRequirementsGroupKey(const LayerGroup& group);

/// The key of the requirements of the tile `tile_index` of `choices` in a group whose
/// TileRequirementsGroupKey is `group_key`: of the choices the tiling reads only the splitting
/// numbers, the sliding window and the aligned split.
std::string TileRequirementsKey(const std::string& group_key, const layer_group_choices_t& choices,
                                const T4<uint32_t>& tile_index);

/// What the tile code of a second-generation trial of `group` with `choices` reads besides the
/// peak dims the trial asks for: TrialAnswerKey without the debug mark (the debug group makes its
/// tiles every time) and without the choices that only the scheduler and the SRAM placement read
/// (slice sharing of each kind, the two convolution units, bundled halves).
std::string TileCodeKey(const LayerGroup& group, const layer_group_choices_t& choices);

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

  /// The tile requirements remembered under `key` (TileRequirementsKey), or null.
  const TileRequirements* FindTile(const std::string& key) const;
  /// Remembers `requirements` under `key`; the answer stays where it is while others are added.
  const TileRequirements& RememberTile(std::string key, TileRequirements requirements);
  size_t tile_count() const { return tiles_.size(); }

  /// The requirements of the tiles of one splitting, by tile index.
  using TilesByIndex = std::map<std::array<uint32_t, 4>, TileRequirements>;
  /// The tiles kept for `tiling` (a key of the splitting and what its tiles read), made the latest.
  /// The latest `count` splittings are kept whatever their tiles; beyond them the one asked for
  /// least lately is forgotten while more than `most` are kept or the kept ones hold more than
  /// `tiles` tiles together. The answer stays where it is until the next call.
  TilesByIndex& TilesOfLatest(const std::string& tiling, size_t count, size_t most, size_t tiles);
  TilesByIndex& TilesOfLatest(const std::string& tiling, size_t count) {
    return TilesOfLatest(tiling, count, count, 0);
  }
  size_t tiling_count() const { return tilings_.size(); }

  /// What a trial's peak analysis found: its status and, on success, the peak dims.
  struct PeakAnswer {
    LayerGroup::status_t status = LayerGroup::SUCCESS;
    LgPeakMap peak;
  };
  /// The peak analysis remembered under `key`, or null.
  const PeakAnswer* FindPeak(const std::string& key) const;
  void RememberPeak(std::string key, PeakAnswer answer);
  size_t peak_count() const { return peaks_.size(); }

  /// The tile instructions a phase-2 trial made, which no trial schedules: the later trials of
  /// the same tile code take copies of them, and of their dependences once a trial has found them.
  struct TileCode {
    std::vector<std::shared_ptr<Inst>> insts;
    /// The tensors made for the tiles have this id or a larger one; the others the copies share.
    uint32_t first_tensor_id = 0;
    /// The def-use and anti-dependence relations by position in `insts`, each source with its
    /// dependents in the order of the relation's map.
    bool dependences_known = false;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> def_use;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> anti_dep;
    /// The estimates of the instructions' graph nodes in list order, once a trial has made them.
    std::vector<DepGNodeEstimate> estimates;
  };
  /// The tile code remembered under `key` (TileCodeKey with the trial's peak dims), or null.
  TileCode* FindTileCode(const std::string& key);
  /// Remembers `code` under `key` while the remembered codes hold fewer than `most_insts`
  /// instructions together; null when it is not remembered.
  TileCode* RememberTileCode(std::string key, TileCode code, size_t most_insts);
  size_t tile_code_count() const { return tile_codes_.size(); }

 private:
  std::unordered_map<std::string, LayerGroup::TryAllocationResult> answers_;
  // Node-based: a kept answer is read in place while later ones are added.
  std::unordered_map<std::string, TileRequirements> tiles_;
  // The latest first.
  std::list<std::pair<std::string, TilesByIndex>> tilings_;
  std::unordered_map<std::string, PeakAnswer> peaks_;
  // Node-based: a kept code is used in place while later ones are added.
  std::unordered_map<std::string, TileCode> tile_codes_;
  size_t tile_code_insts_ = 0;
};

}  // namespace qxdk
