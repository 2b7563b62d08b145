// The lowering of the channel shuffles that a march cannot run natively.
#pragma once

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Rewrites the SHUFFLE instructions of the list that the march cannot run natively into
/// convolutions with generated weights, biases and buffers, counting its changes in `pm`.
void LowerChannelShuffles(PassManager& pm);

}  // namespace qxdk::pass
