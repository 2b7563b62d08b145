// The layer-group search cache: a JSON file shared by compilations (and by compiler processes at
// once) that maps a content hash of each candidate group and everything its trials depend on to
// the settings of the trial chosen for it, so that a later compilation replays them instead of
// searching again. Reads and writes hold an fcntl lock on the file; writes replace it whole.
// Within one compilation the first generation's candidates answer a repeated candidate from the
// first one (CandidateAnswers), keyed by everything their trials read.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/search/search_records.h"

namespace qxdk {

class Inst;

/// The version the cache records ("#V").
inline constexpr char kCacheVersion[] = "3.49.15";

/// The modes of AccessCacheFile.
enum CacheAccessMode : int32_t {
  kCacheLoad = 0,    ///< "load"
  kCacheUpdate = 1,  ///< "update"
};

/// The 64-bit hash of `group` and of everything its trials depend on, as decimal text.
std::string CandidateCacheKey(const SearchSettings& settings, const LayerGroup& group);

/// The placements using one SRAM slice as the keys hash them: placement i is bit i % 8 of byte
/// i / 8.
std::array<uint8_t, SramAllocator::kMaxPlacements / 8> PackedSliceTenants(
    const std::bitset<SramAllocator::kMaxPlacements>& tenants);

/// What a first-generation candidate's trials read besides its instructions, its starting SRAM by
/// content and the options (CandidateCacheKey), as text: the roles its preparation gave the
/// tensors its instructions touch, the tensors each instruction reads and writes, what the model's
/// instructions outside it do with them, and which of them the starting SRAM holds. Two candidates with equal keys and
/// equal texts search alike.
std::string FirstGenerationCandidateContext(const LayerGroup& group, const std::vector<std::shared_ptr<Inst>>& insts);

/// The key of a first-generation candidate among those of one compilation: CandidateCacheKey with
/// its instructions hashed in order instead of by their graph, and the hash of
/// FirstGenerationCandidateContext.
std::string FirstGenerationCandidateKey(const SearchSettings& settings, const LayerGroup& group,
                                        const std::vector<std::shared_ptr<Inst>>& insts);

/// What the search answered a first-generation candidate, told in the candidate's own terms
/// (tensors by their number among those FirstGenerationCandidateContext describes), so that a
/// later candidate with the same key can take it.
struct CandidateAnswer {
  LayerGroup::status_t status = LayerGroup::SUCCESS;
  std::set<int32_t> statuses;
  /// The chosen trial's choices, with no tensors; they are in the numbers below.
  layer_group_choices_t choices;
  std::vector<uint64_t> pre_free;
  std::vector<uint64_t> keep_sram;
  std::vector<uint64_t> large_kernel_inputs;  ///< the group's set after the search, by number
  uint32_t pe_count = 1;
  // The figures of the chosen result, which a replay must give again.
  uint64_t cycles = 0;
  uint64_t ddr_bytes = 0;
  uint64_t conv_cycles = 0;
  uint64_t load_cycles = 0;
  uint64_t store_cycles = 0;
  uint64_t other_cycles = 0;
  uint64_t code_hash = 0;  ///< InstListHash of the generated instructions
  size_t code_size = 0;
};

/// The answers of one compilation's first-generation candidates, by FirstGenerationCandidateKey;
/// the first answer of a key stays. Used from the search's worker threads at once.
class CandidateAnswers {
 public:
  std::optional<CandidateAnswer> Find(const std::string& key) const;
  void Remember(const std::string& key, CandidateAnswer answer);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CandidateAnswer> answers_;
};

/// The answer of `result`, what the search gave `group`; nullopt for an answer that a replay
/// cannot give again: a DDR-layer group (whose result is no trial's) or a result naming a tensor
/// outside the group's numbering.
std::optional<CandidateAnswer> MakeCandidateAnswer(const SearchSettings& settings, const LayerGroup& group,
                                                   const LayerGroup::TryAllocationResult& result);

/// Gives `answer` to `group`, a candidate made afresh: a failure as it was, a success by running
/// its chosen trial again with the residency it chose and scheduling it as the search does.
/// Whether `result` holds the answer: a replayed trial that does not give the answer's figures
/// and code is refused, and leaves `group` to be made again.
bool ReplayCandidateAnswer(const SearchSettings& settings, const CandidateAnswer& answer, LayerGroup& group,
                           LayerGroup::TryAllocationResult& result);

/// The code of tensor `hash` at `position`: seed(hash) combined with the position.
uint64_t TensorCode(uint64_t tensor_hash, uint64_t position);

/// The hash of an instruction list ("F"): seed(count), then each instruction's hash combined.
uint64_t InstListHash(const std::vector<std::shared_ptr<Inst>>& insts);

/// What one look-up of a candidate did. The search commits it (counters and new entry) in the
/// order the serial search would have made it.
struct CacheLookupResult {
  LayerGroup::TryAllocationResult result;
  std::string key;
  bool used = false;  ///< the cached entry was accepted
  std::string entry;  ///< compact JSON of the entry to store; empty when none
};

/// Looks `group` up: replays an entry that is there, else runs the trials and makes the entry.
CacheLookupResult LookUpCandidate(const SearchSettings& settings, LayerGroup& group,
                                  const std::vector<std::shared_ptr<Inst>>& insts, const ipc::Socket* socket,
                                  CacheInfo& cache);

/// Counts the look-up and stores its entry in the cache and in the new entries.
void CommitCacheLookup(CacheInfo& cache, const CacheLookupResult& lookup);

/// The entry of the chosen result `result` of `group` (compact JSON).
std::string MakeCacheEntry(const LayerGroup& group, const LayerGroup::TryAllocationResult& result);

/// A cache entry that reads as JSON but holds a value no trial can have.
class CacheEntryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Rebuilds the trial of `entry` (compact JSON) on `group` and runs it. A member of the wrong type
/// throws the JSON library's error, a status outside the vocabulary CacheEntryError.
LayerGroup::TryAllocationResult ReplayCachedTrial(const SearchSettings& settings, const std::string& entry,
                                                  LayerGroup& group, const std::vector<std::shared_ptr<Inst>>& insts);

/// Replays the cached `entry` into `result`; whether the entry is accepted (a recorded success
/// that reproduces its instructions, or a recorded failure). A damaged entry is the user error
/// "invalid layer-group search cache <path>: <reason>".
bool ReplayCacheHit(const SearchSettings& settings, const std::string& entry, LayerGroup& group,
                    const std::vector<std::shared_ptr<Inst>>& insts, LayerGroup::TryAllocationResult& result);

/// Creates a missing cache file, reads it under a read lock and warns once about another version.
void LoadSearchCache(const std::string& path, CacheInfo& cache);

/// One read ("load") or one merge and write ("update") of the file at `path` with an unchanged
/// file, repeated until done.
void AccessCacheFile(const std::string& path, CacheAccessMode mode, CacheInfo& cache);

/// Whether this compilation made new entries.
bool HasNewCacheEntries(const CacheInfo& cache);

/// Parses `text` as the cache content of `path`; a value that is no JSON object with a string
/// "#V" is the user error "invalid layer-group search cache <path>: <reason>".
void ParseCacheText(const std::string& path, const std::string& text, CacheInfo& cache, bool merge_new);

}  // namespace qxdk
