// The sort of positions by descending score that orders candidate boxes: keys of score and
// position, sorted in runs of 32 by insertion and merged.
#include <algorithm>
#include <cstring>

#include "runtime/base/global_config.h"
#include "runtime/run/run_instance.h"

namespace qxdk {
namespace {

constexpr uint32_t kPositionBits = 12;
constexpr uint32_t kPositionMask = (1u << kPositionBits) - 1;
constexpr uint32_t kMaxKeyedCount = 1u << kPositionBits;

int32_t ScoreOf(uint32_t key) { return static_cast<int32_t>(key & ~kPositionMask); }

void InsertionSortRun(uint32_t* keys, uint32_t count) {
  for (uint32_t i = 1; i < count; ++i) {
    const uint32_t key = keys[i];
    uint32_t j = i;
    while (j > 0 && ScoreOf(keys[j - 1]) < ScoreOf(key)) {
      keys[j] = keys[j - 1];
      --j;
    }
    keys[j] = key;
  }
}

// Merges keys[0, middle) and keys[middle, end); false when no scratch memory could be had.
bool MergeRuns(uint32_t* keys, uint32_t middle, uint32_t end) {
  const uint32_t left_count = middle;
  const uint32_t right_count = end - middle;
  auto* left = static_cast<uint32_t*>(g_qxrt_memory_hook.malloc_hook(left_count * sizeof(uint32_t)));
  auto* right = static_cast<uint32_t*>(g_qxrt_memory_hook.malloc_hook(right_count * sizeof(uint32_t)));
  if (left == nullptr || right == nullptr) {
    g_qxrt_memory_hook.free_hook(left);
    g_qxrt_memory_hook.free_hook(right);
    return false;
  }
  std::memcpy(left, keys, left_count * sizeof(uint32_t));
  std::memcpy(right, keys + middle, right_count * sizeof(uint32_t));
  uint32_t a = 0, b = 0, out = 0;
  while (a < left_count && b < right_count) {
    keys[out++] = ScoreOf(left[a]) >= ScoreOf(right[b]) ? left[a++] : right[b++];
  }
  while (a < left_count) keys[out++] = left[a++];
  while (b < right_count) keys[out++] = right[b++];
  g_qxrt_memory_hook.free_hook(left);
  g_qxrt_memory_hook.free_hook(right);
  return true;
}

}  // namespace
}  // namespace qxdk

using namespace qxdk;

extern "C" void qxrtInternalSortIndexByScore(const int32_t* scores, int32_t count, uint32_t* indexes) {
  if (count < 1 || scores == nullptr || indexes == nullptr) return;
  const auto n = static_cast<uint32_t>(count);
  auto by_score = [scores](uint32_t x, uint32_t y) { return scores[x] > scores[y]; };
  if (n > kMaxKeyedCount) {
    // Positions past 12 bits do not fit a key; the same order by a plain stable sort.
    for (uint32_t i = 0; i < n; ++i) indexes[i] = i;
    std::stable_sort(indexes, indexes + n, by_score);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) indexes[i] = static_cast<uint32_t>(scores[i]) << kPositionBits | i;
  for (uint32_t start = 0; start < n; start += 32) InsertionSortRun(indexes + start, std::min(32u, n - start));
  bool merged = true;
  for (uint32_t width = 32; width < n && merged; width *= 2) {
    for (uint32_t start = 0; start + width < n && merged; start += 2 * width) {
      merged = MergeRuns(indexes + start, width, std::min(2 * width, n - start));
    }
  }
  if (!merged) {
    for (uint32_t i = 0; i < n; ++i) indexes[i] = i;
    std::stable_sort(indexes, indexes + n, by_score);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) indexes[i] &= kPositionMask;
}
