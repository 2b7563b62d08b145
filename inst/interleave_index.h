// The two index maps of the in-place block permutation of layout conversion: a sequence of 2n
// blocks split into its even and odd blocks, and merged back.
#pragma once

#include <cstdint>

namespace qxdk {

/// Where block i of 2n blocks goes when the even blocks move to the front half and the odd ones
/// to the back half: i / 2 + (i % 2) * n.
inline uint32_t DeinterleaveIndex(uint32_t i, uint32_t n) { return i / 2 + (i % 2) * n; }

/// The inverse of DeinterleaveIndex: (2i mod 2n) + i / n. `n` must be at least 1.
inline uint32_t InterleaveIndex(uint32_t i, uint32_t n) { return (2 * i) % (2 * n) + i / n; }

}  // namespace qxdk
