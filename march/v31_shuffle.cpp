// The second generation's lowering of channel shuffles: one channel-range copy per run of input
// channels that meets the written output channels.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

// The copy of the all-W layouts, whose blocks hold one channel each.
constexpr int32_t kShuffleWorkMode = 5;

T4<int32_t> WithChannel(const T4<int32_t>& coord, int64_t c) {
  return T4<int32_t>(coord.n, coord.h, coord.w, static_cast<int32_t>(c));
}

}  // namespace

std::vector<std::shared_ptr<Inst>> V31Config::TransformShuffle(const V31Config&, const std::shared_ptr<Inst>& inst) {
  const auto& shuffle = dynamic_cast<const ShuffleInst&>(*inst);
  if (shuffle.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  // The only output, checked by OutputAt.
  const std::shared_ptr<Tensor> output = shuffle.OutputAt()->shared_from_this();
  if (shuffle.channel_ranges_.empty()) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& input = shuffle.inputs[0];
  Inst* origin = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();

  const Roi written = shuffle.GetOutputWrittenRoi();
  const T4<int32_t> end = written.OuterEndCoord();
  const int64_t c0 = written.coord.c;
  const int64_t c1 = end.c;
  const T4<int32_t> unit(1, 1, 1, 1);
  std::vector<std::shared_ptr<Inst>> result;
  // Range k fills the output channels from `pos` on, after those of ranges 0 to k - 1.
  int64_t pos = 0;
  for (const auto& [first, last] : shuffle.channel_ranges_) {
    const int64_t next = pos + (static_cast<int64_t>(last) - first) + 1;
    if (next <= c0) {
      pos = next;
      continue;
    }
    if (c1 <= pos) break;
    const int64_t out_start = std::max(c0, pos);
    const int64_t out_end = std::min(c1, next);
    const int64_t count = out_end - out_start;
    const int64_t in_start = first + out_start - pos;
    const int64_t in_end = in_start + count;
    if (count <= 0 || in_end - 1 > last) QXDK_INTERNAL_ERROR();

    const std::string name = "replace_c_for_" + shuffle.name + "_C" + std::to_string(in_start) + "_" +
                             std::to_string(in_end) + "toC" + std::to_string(out_start) + "_" + std::to_string(out_end);
    auto fill =
        MakeSliceFillInst(name, {input}, {output}, WithChannel(written.coord, in_start), WithChannel(end, in_end), unit,
                          WithChannel(written.coord, out_start), WithChannel(end, out_end), unit);
    fill->SetOriginalInst(origin);
    Roi region = written;
    region.coord.c = static_cast<int32_t>(out_start);
    region.size.c = static_cast<uint32_t>(count);
    fill->SetOutputWrittenRoi(region);
    fill->work_mode_ = kShuffleWorkMode;
    result.push_back(std::move(fill));
    pos = next;
  }
  return result;
}

}  // namespace qxdk
