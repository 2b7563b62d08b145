// Group convolutions run in software are cut at group boundaries before code generation, and the
// bundles that pair two of them are re-cut into matching per-group pieces.
#include "compiler/splitting/group_conv_splitting.h"

#include <algorithm>
#include <string>

#include "backend/codegen_state.h"
#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "pass/lowering/group_conv_chunks.h"

namespace qxdk {

namespace {

// Cuts convolutions whose groups are handled in software into pieces that follow the group
// boundaries. A lone convolution is cut at multiples of its per-group output channel count. For a
// bundle, the channel cuts of both members are first refined to a common list, then the pieces are
// paired by index into new bundles, and pieces of the first member without a partner go out alone.
// The instruction list of each non-CPU segment is rebuilt in order, and the stage is recorded even
// when nothing was cut.
constexpr uint32_t kOrderCnhw = 6;
constexpr uint32_t kOrderCnwh = 13;

// Narrows only the written C range, to [begin, end); the other dimensions stay as in the original.
// The name carries the group of the first channel: with 8 channels per group, begin 20 gives
// "_g2".
std::shared_ptr<ConvInst> ChannelPiece(const ConvInst& conv, int64_t begin, int64_t end, uint32_t per) {
  auto piece = std::dynamic_pointer_cast<ConvInst>(conv.Clone());
  QXDK_ASSERT(piece != nullptr);
  piece->name = conv.name + "_g" + std::to_string(begin / per);
  Roi region = conv.GetOutputWrittenRoi();
  region.coord.c = static_cast<int32_t>(begin);
  region.size.c = static_cast<uint32_t>(end - begin);
  piece->SetOutputWrittenRoi(region);
  return piece;
}

// A tile's clone sees the channels of its tile only, so the group count of its views need not be
// the convolution's: only the per-group count is asked, unchecked against them.
uint32_t OutputChannelsPerGroup(const ConvInst& conv) { return conv.GetChannelPerGroup(false).first; }

const ConvInst& MemberConv(const BundleInst& bundle, size_t i, const char* message) {
  const Inst& member = *bundle.inner_insts.at(i);
  if (member.GetType() != CONV) QXDK_INTERNAL_ERROR(message);
  return static_cast<const ConvInst&>(member);
}

void SplitLoneGroupConv(const MarchConfig& march, const std::shared_ptr<Inst>& inst,
                        std::vector<std::shared_ptr<Inst>>& out) {
  const auto& conv = static_cast<const ConvInst&>(*inst);
  const Roi region = conv.GetOutputWrittenRoi();
  // Margins along C would move the group boundaries.
  if (conv.written_margin_begin.c != 0 || conv.written_margin_end.c != 0) QXDK_INTERNAL_ERROR();
  if (march.SupportsGroupByHw(conv)) {
    QXDK_INTERNAL_ERROR("group conv supported by hardware should be correctly set as GROUP_BY_HW");
  }
  const uint32_t per = OutputChannelsPerGroup(conv);
  const int64_t start = region.coord.c;
  const int64_t size = region.size.c;
  const int64_t first = start / per;
  // Index of the group holding the last written channel; the -1 keeps a region that ends exactly
  // on a boundary from counting the next group. With 8 channels per group, start 4 and size 16
  // cover channels 4 to 19, so groups 0 to 2.
  const int64_t last = (start + size - 1) / per;
  if (first == last) {
    out.push_back(inst);
    return;
  }
  // The first and last groups may be written only in part, so each group's range is clamped to the
  // written one. The example above gives channels 4 to 7, 8 to 15 and 16 to 19.
  for (int64_t g = first; g <= last; ++g) {
    out.push_back(
        ChannelPiece(conv, std::max<int64_t>(g * per, start), std::min<int64_t>((g + 1) * per, start + size), per));
  }
}

}  // namespace

// Walks both lists at once, each time emitting the smaller of the two current remainders and
// taking it off both. Sizes 4, 8 against 8, 4 give 4, 4, 4. The result is not symmetric: what is
// left of the second list is dropped.
std::vector<int32_t> MergeSplitSizes(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  std::vector<int32_t> result;
  std::vector<int32_t> left = a;
  std::vector<int32_t> right = b;
  size_t i = 0;
  size_t j = 0;
  while (i < left.size() && j < right.size()) {
    const int32_t m = std::min(left[i], right[j]);
    result.push_back(m);
    left[i] -= m;
    const bool right_done = right[j] == m;
    right[j] -= m;
    if (left[i] == 0) ++i;
    if (right_done) ++j;
  }
  // The current entry may be partly used up, so its remainder is emitted, not its full size: 8
  // against 3 gives 3, 5.
  for (; i < left.size(); ++i) {
    if (left[i] != 0) result.push_back(left[i]);
  }
  return result;
}

// Sizes count from the first written channel, not from channel 0 of the tensor. A size reaching
// past the written region is clipped to its end, and a size of zero ends the splitting as well.
std::vector<std::shared_ptr<ConvInst>> SplitGroupConvByChannels(const ConvInst& conv,
                                                                const std::vector<int32_t>& sizes) {
  const uint32_t per = OutputChannelsPerGroup(conv);
  const Roi region = conv.GetOutputWrittenRoi();
  const int64_t end = static_cast<int64_t>(region.coord.c) + region.size.c;
  std::vector<std::shared_ptr<ConvInst>> pieces;
  int64_t begin = region.coord.c;
  for (int32_t size : sizes) {
    const int64_t piece_end = std::min<int64_t>(begin + size, end);
    if (piece_end <= begin) break;
    pieces.push_back(ChannelPiece(conv, begin, piece_end, per));
    begin = piece_end;
  }
  return pieces;
}

bool SplitGroupConvBundle(const MarchConfig& march, const BundleInst& bundle, std::vector<std::shared_ptr<Inst>>& out) {
  if (bundle.bundle_mode_ != 0 && bundle.bundle_mode_ != 1) ReportErrorAndExit("invalid/unknown bundle type");
  if (bundle.inner_insts.size() != 2) QXDK_INTERNAL_ERROR("bundle two conv");
  const ConvInst& first = MemberConv(bundle, 0, "bundle conv");
  const ConvInst& second = MemberConv(bundle, 1, "bundle conv");
  if (first.group_number != second.group_number) QXDK_INTERNAL_ERROR("bundle same type conv");
  // Returns before anything is appended, so the caller can keep the bundle as it is.
  if (first.conv_type != GROUP_BY_SW) return false;
  if (second.conv_type != GROUP_BY_SW) QXDK_INTERNAL_ERROR("different bundle conv type");

  std::vector<int32_t> a = pass::SplitWrittenChannelsByGroup(march, first);
  std::vector<int32_t> b = pass::SplitWrittenChannelsByGroup(march, second);
  // The order matters: the first list takes in the cuts of the second and keeps its own tail, then
  // the second is cut by that refined list. With 8, 8 and 4, 4, the first becomes 4, 4, 8 and the
  // second stays 4, 4.
  a = MergeSplitSizes(a, b);
  b = MergeSplitSizes(b, a);
  // A longer second list means that the second member writes channels beyond those of the first,
  // which has no valid pairing. Only the first member may have pieces left over.
  if (a.size() < b.size()) QXDK_INTERNAL_ERROR("bundle group conv split c size error");
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) QXDK_INTERNAL_ERROR("bundle group conv split c size not match");
  }
  const std::vector<std::shared_ptr<ConvInst>> p = SplitGroupConvByChannels(first, a);
  const std::vector<std::shared_ptr<ConvInst>> q = SplitGroupConvByChannels(second, b);
  CheckConvSelectors({p.begin(), p.end()}, CONV_A);
  CheckConvSelectors({q.begin(), q.end()}, CONV_B);

  const uint32_t per = OutputChannelsPerGroup(first);
  // A bundle that already stems from another passes on that one's original, so the link skips
  // intermediate bundles. Otherwise the bundle itself is the original, and shared_from_this
  // requires it to be owned by a shared_ptr.
  const std::shared_ptr<Inst> original =
      bundle.original_inst != nullptr ? bundle.original_inst : std::const_pointer_cast<Inst>(bundle.shared_from_this());
  for (size_t i = 0; i < q.size(); ++i) {
    const int64_t ga = p[i]->GetOutputWrittenRoi().coord.c / per;
    const int64_t gb = q[i]->GetOutputWrittenRoi().coord.c / per;
    // Mode 1 pairs pieces of the same group, mode 0 pieces of different groups.
    int32_t type = 1;
    if (ga != gb) {
      const uint32_t order = GetLayoutOrderType(p[i]->InputAt(0)->GetLayout());
      // Pieces of different groups stay bundled only when the first piece's input has one of these
      // two layout orders. Otherwise both go out as separate convolutions, and their selectors are
      // released since they no longer run as a pair.
      if (order != kOrderCnhw && order != kOrderCnwh) {
        p[i]->SetConvSelectorToAny(CONV_A);
        q[i]->SetConvSelectorToAny(CONV_B);
        out.push_back(p[i]);
        out.push_back(q[i]);
        continue;
      }
      type = 0;
    }
    auto pair = MakeInst<BundleInst>("G" + std::to_string(ga) + "G" + std::to_string(gb) + "_" + bundle.name,
                                     std::vector<std::shared_ptr<Inst>>{p[i], q[i]}, type);
    pair->original_inst = original;
    pair->core_id = bundle.core_id;
    out.push_back(pair);
  }
  // These pieces of the first member have no partner, so they are released from the CONV_A
  // selector like the unbundled ones above.
  for (size_t i = q.size(); i < p.size(); ++i) {
    p[i]->SetConvSelectorToAny(CONV_A);
    out.push_back(p[i]);
  }
  return true;
}

void SplitGroupConvolutions(const MarchConfig& march, std::vector<CodegenState>& segments,
                            std::set<int>& finished_stages) {
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    std::vector<std::shared_ptr<Inst>> rewritten;
    for (const auto& inst : segment.insts) {
      if (inst->GetType() == BUNDLE) {
        // A false result has left the list untouched, so the original bundle is appended exactly
        // once.
        if (!SplitGroupConvBundle(march, static_cast<const BundleInst&>(*inst), rewritten)) rewritten.push_back(inst);
      } else if (inst->GetType() == CONV && static_cast<const ConvInst&>(*inst).conv_type == GROUP_BY_SW) {
        SplitLoneGroupConv(march, inst, rewritten);
      } else {
        rewritten.push_back(inst);
      }
    }
    segment.insts = std::move(rewritten);
  }
  finished_stages.insert(kGroupConvSplitStage);
}

}  // namespace qxdk
