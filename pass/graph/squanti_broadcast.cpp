// Widening of scale-quantisation vectors to one value per output channel.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/squanti_inst.h"
#include "march/interface/support_rules.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// `channels` is the output's channel count, `inner` the innermost entry of its dim vector: a front
// end may give one value for every channel, or one per entry of the innermost dimension only.
template <typename T>
void BroadcastToChannels(const Inst& inst, const char* field, std::vector<T>& values, uint32_t channels, uint32_t inner,
                         PassManager& pm) {
  // An empty list means the field is not in use and stays empty. The order of the branches below
  // matters, because the equal-valued case is taken before any length has to divide the channel
  // count.
  const size_t n = values.size();
  if (n == 0) return;
  const bool all_equal = std::all_of(values.begin(), values.end(), [&](T v) { return v == values.front(); });
  // Equal entries are accepted whatever their number: four equal values for 6 channels become six.
  if (n != channels && all_equal) {
    values.assign(channels, values.front());
    ++pm.num_changes_;
  } else if (channels != inner && n == inner) {
    // With 6 channels, an innermost dimension of 3 and the list {1, 2, 3}, two copies give {1, 2,
    // 3, 1, 2, 3}. The channel count must be a multiple of the innermost dimension.
    const uint32_t copies = DivExactly(channels, inner);
    std::vector<T> repeated;
    repeated.reserve(channels);
    for (uint32_t i = 0; i < copies; ++i) repeated.insert(repeated.end(), values.begin(), values.end());
    values = std::move(repeated);
    ++pm.num_changes_;
  } else if (n != channels) {
    // The message names the layer this instruction came from when there is one.
    const Inst& layer = inst.original_inst != nullptr ? *inst.original_inst : inst;
    RefuseByRule(SupportRuleId::kRequantisationListLength, "layer \"", layer.name, "\": ", field, " holds ", n,
                 " entries where the output has ", channels, channels == 1 ? " channel" : " channels",
                 ": a requantisation list holds one entry, or one per output channel");
  }
}

}  // namespace

// Lists are widened in place, one change counted per list. Once a list has one entry per channel
// none of the branches applies, so running the pass again on unchanged shapes counts nothing.
void PassBroadcastSquantiParam::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    auto* squanti = dynamic_cast<SQuantiInst*>(inst.get());
    // The cast picks out the instructions that carry scale quantisation; CONV3D keeps its lists as
    // given.
    if (squanti == nullptr || squanti->sq_param == nullptr || inst->GetType() == CONV3D) continue;
    const Tensor* out = inst->OutputAt();
    const uint32_t channels = out->GetRealDim().c;
    if (!out->IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
    const uint32_t inner = out->GetRealDimVector().back();
    kernel::SQuantiParam& p = *squanti->sq_param;
    BroadcastToChannels(*inst, "input_left_shift", p.input_left_shift, channels, inner, pm);
    BroadcastToChannels(*inst, "bias_left_shift", p.bias_left_shift, channels, inner, pm);
    BroadcastToChannels(*inst, "sumin_left_shift", p.sumin_left_shift, channels, inner, pm);
    BroadcastToChannels(*inst, "output_right_shift", p.output_right_shift, channels, inner, pm);
    BroadcastToChannels(*inst, "accu_right_shift", p.accu_right_shift, channels, inner, pm);
    BroadcastToChannels(*inst, "sumin_scale", p.sumin_scale, channels, inner, pm);
    BroadcastToChannels(*inst, "input_scale", p.input_scale, channels, inner, pm);
    BroadcastToChannels(*inst, "output_scale", p.output_scale, channels, inner, pm);
  }
}

}  // namespace qxdk::pass
