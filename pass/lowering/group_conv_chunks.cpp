// The channel pieces of a software-grouped convolution.
#include "pass/lowering/group_conv_chunks.h"

#include <algorithm>

#include "common/numeric.h"
#include "common/report.h"

namespace qxdk::pass {

// Finds the first and last group that the written channels touch and clips each group between them
// to the written interval; the pieces add up to the aligned length, and an empty range gives a
// single 0.
std::vector<int32_t> SplitWrittenChannelsByGroup(const MarchConfig& march, const ConvInst& conv) {
  const uint64_t group = conv.GetChannelPerGroup(true).first;
  const Roi written = conv.GetOutputWrittenRoi();
  const uint64_t start = static_cast<uint32_t>(written.coord.c);
  const uint64_t len = AlignCeil<uint64_t>(written.size.c, conv.OutputAt(0)->GetDdrBlockDim().c);
  // Padding of the output along C would move the group boundaries.
  if (conv.written_margin_begin.c != 0 || conv.written_margin_end.c != 0) QXDK_INTERNAL_ERROR();
  if (march.SupportsGroupByHw(conv)) {
    QXDK_INTERNAL_ERROR("group conv supported by hardware should be correctly set as GROUP_BY_HW");
  }
  if (group == 0) QXDK_INTERNAL_ERROR();
  // For an empty range at channel 0, start + len - 1 below would wrap around.
  if (len == 0) return {0};
  const uint64_t first = start / group;
  const uint64_t last = (start + len - 1) / group;
  if (first == last) return {static_cast<int32_t>(len)};
  std::vector<int32_t> pieces;
  for (uint64_t k = first; k <= last; ++k) {
    // With group 8, start 4 and len 16, groups 0 to 2 give [4, 8), [8, 16) and [16, 20): pieces 4,
    // 8 and 4.
    const uint64_t begin = std::max(k * group, start);
    const uint64_t end = std::min((k + 1) * group, start + len);
    pieces.push_back(static_cast<int32_t>(end - begin));
  }
  return pieces;
}

}  // namespace qxdk::pass
