// The compute dimension of the split channel-max instruction (SPLIT_CHANNEL_MAX), which writes
// one value per batch and row: the rule its class answers Inst::GetComputeDim with.
#pragma once

#include <cstdint>

#include "common/t4.h"

namespace qxdk {

class Inst;

/// (n, h, 1, 1) of the real extent of the instruction's only output. An instruction without
/// exactly one output is an internal error; an output whose dimension mapper is not set is the
/// internal error "should SetRealDimVectorAndMapper first".
T4<uint32_t> SplitChannelMaxOutComputeDim(const Inst& inst);

}  // namespace qxdk
