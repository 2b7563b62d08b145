// The process-wide cache of instruction blocks that the run instances generate for dynamic-N
// segments: one entry per (packed model, model, segment, function call, aligned size).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxdk {

/// One cached block. Keys: the packed-model slot in the low and the model index in the high half
/// of `key_model`; the segment index in the low and the function-call index in the high half of
/// `key_segment`; the aligned dynamic size.
struct QxrtCodeCacheEntry {
  uint64_t key_model;
  uint64_t key_segment;
  uint32_t key_size;
  uint64_t code;       ///< device address of the block
  uint32_t code_size;  ///< bytes
  uint8_t owns_code;   ///< the block at `code` belongs to the cache and is freed with it
  uint8_t tag;         ///< returned by the lookup: the first instruction of the stream was dropped
  uint8_t counted;     ///< `code_size` is part of the cached total
};
static_assert(sizeof(QxrtCodeCacheEntry) == 40);
static_assert(offsetof(QxrtCodeCacheEntry, key_size) == 16);
static_assert(offsetof(QxrtCodeCacheEntry, code) == 24);
static_assert(offsetof(QxrtCodeCacheEntry, code_size) == 32);
static_assert(offsetof(QxrtCodeCacheEntry, owns_code) == 36);

inline uint64_t CodeCacheModelKey(uint32_t slot, uint32_t model) { return uint64_t{model} << 32 | slot; }
inline uint64_t CodeCacheSegmentKey(uint32_t segment, uint32_t call) { return uint64_t{call} << 32 | segment; }

/// Looks the key up (circularly from the last hit). A hit stores the block, its size and tag; a
/// miss stores 0 in `*code` only. Creates the cache on first use. Always 0.
int32_t qxrtInternalLookupCodeCache(uint64_t* code, uint32_t* code_size, uint8_t* tag, uint64_t key_model,
                                    uint64_t key_segment, uint32_t key_size);

/// Enters a block. A counted block adds its size to the cached total, which may not pass `limit`
/// bytes: 7 then, nothing entered. 7 also when the entry cannot be stored. (The streams of one
/// segment share one device block, owned by the first of their entries.)
int32_t qxrtInternalRecordCodeCache(const QxrtCodeCacheEntry& entry, uint32_t limit);

/// The bytes of the counted blocks.
uint32_t qxrtInternalCodeCacheTotal();

/// Removes the entries of the packed model in `slot`, freeing their owned blocks.
void qxrtInternalCleanCodeCacheByQxmId(uint32_t slot);

/// Frees every owned block and the cache itself; the next use makes it again.
void qxrtInternalDeepFreeCodeCache();

}  // namespace qxdk
