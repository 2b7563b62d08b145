// The layer-group search cache: a JSON file shared by compilations (and by compiler processes at
// once) that maps a content hash of each candidate group and everything its trials depend on to
// the settings of the trial chosen for it, so that a later compilation replays them instead of
// searching again. Reads and writes hold an fcntl lock on the file; writes replace it whole.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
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
