// Channel parts of the first generation's channel alignment: where each part of a concatenated,
// split or grouped tensor starts once every part begins at an aligned channel offset.
#pragma once

#include <cstdint>
#include <vector>

namespace qxdk {

/// One part of an expanded tensor along the expansion axis: its first position and its extent.
/// Part lists follow the parts' order in the tensor; offsets never decrease.
struct ChannelPart {
  int32_t offset = 0;
  int32_t size = 0;
};

using ChannelParts = std::vector<ChannelPart>;

}  // namespace qxdk
