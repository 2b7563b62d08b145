// The size of a cache line, for objects that many threads read while others write something next
// to them.
#pragma once

#include <cstddef>

namespace qxdk {

/// The line size of the processors the compiler runs on. An object whose reference counts the
/// search's worker threads keep writing (a model's tensors and their records, which every tile
/// tensor of every trial points to) is aligned to it: made by make_shared, its counts then sit on
/// a line of their own before it, and the reads of its fields do not miss each time another
/// thread takes or drops a reference.
inline constexpr std::size_t kCacheLineBytes = 64;

}  // namespace qxdk
