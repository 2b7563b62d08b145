// A chain pattern of change views and transposes: one test per instruction of the chain, in
// chain order, and the rewrite that replaces a matched chain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "inst/inst.h"

namespace qxdk::pass {

class PassManager;

/// Tests one instruction of a chain; one matcher object may stand in several patterns.
using ChainMatcher = std::function<bool(const std::shared_ptr<Inst>&)>;

/// Appends the chain's replacement to the pass manager's list; gets the chain's first
/// instruction and the first output of its last one.
using ChainRewrite = std::function<void(PassManager&, const std::shared_ptr<Inst>&, const std::shared_ptr<Tensor>&)>;

struct ChainPattern {
  std::vector<std::shared_ptr<ChainMatcher>> matchers;
  ChainRewrite rewrite;
  uint64_t length = 0;    ///< instructions in the chain
  uint64_t priority = 0;  ///< among patterns of equal length, the greater is tried first
};

/// The nine patterns of change views and transposes that the second generation rewrites, in
/// declaration order (before the trial-order sort).
std::vector<ChainPattern> MakeChangeViewTransposePatterns();

}  // namespace qxdk::pass
