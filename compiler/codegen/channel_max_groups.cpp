// Compiler::CheckT4Remainders: every grouped channel maximum of an accelerator segment becomes
// one clone per channel group, each writing the channels of its own group.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// The first generation's hardware reduces several channel groups in one instruction; its
// configuration says so with this flag, and the grouped instructions stay whole there.
bool KeepsGroupedChannelMaxWhole(const MarchConfig& march) { return march.aux_flag_b; }

// The clones that replace the grouped `inst`, in group order.
void AppendGroupClones(const ChannelMaxInst& inst, std::vector<std::shared_ptr<Inst>>& out) {
  const uint32_t groups = inst.group_number;
  const Tensor* output = inst.GetOutput();
  const Roi& set = inst.written_roi;
  const bool roi_set = set.size.n != 0 && set.size.h != 0 && set.size.w != 0 && set.size.c != 0;
  const Roi written = roi_set ? set : Roi(T4<int32_t>(0, 0, 0, 0), output->GetRealDim());
  if (roi_set && written.coord.c % static_cast<int32_t>(groups) != 0) QXDK_INTERNAL_ERROR();
  if (written.size.c % groups != 0) QXDK_INTERNAL_ERROR();
  const uint32_t step = written.size.c / groups;
  if (inst.written_margin_begin.c != 0 || inst.written_margin_end.c != 0) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> block = output->GetAlignmentDim();
  if (written.coord.c % static_cast<int32_t>(block.c) != 0) QXDK_INTERNAL_ERROR();
  if (written.size.c % block.c != 0) QXDK_INTERNAL_ERROR();

  const uint32_t channels = inst.return_choice == ChannelMaxInst::INDEX_AND_VALUE ? 2 : 1;
  for (uint32_t k = 0; k < groups; ++k) {
    std::shared_ptr<Inst> clone = inst.Clone();
    clone->name = inst.name + "_g" + std::to_string(k);
    Roi piece = written;
    piece.coord.c = written.coord.c + static_cast<int32_t>(k * step);
    piece.size.c = channels;
    clone->SetOutputWrittenRoi(piece, Inst::UnsetRoi());
    out.push_back(std::move(clone));
  }
}

}  // namespace

void Compiler::CheckT4Remainders() {
  if (!KeepsGroupedChannelMaxWhole(*march_config)) {
    for (CodegenState& segment : segments) {
      if (segment.IsCpuSegment()) continue;
      std::vector<std::shared_ptr<Inst>> rebuilt;
      rebuilt.reserve(segment.insts.size());
      for (std::shared_ptr<Inst>& inst : segment.insts) {
        if (inst->GetType() != CHANNEL_MAX || static_cast<const ChannelMaxInst&>(*inst).group_number == 1) {
          rebuilt.push_back(std::move(inst));
          continue;
        }
        AppendGroupClones(static_cast<const ChannelMaxInst&>(*inst), rebuilt);
      }
      segment.insts = std::move(rebuilt);
    }
  }
  completed_steps.insert(38);
}

}  // namespace qxdk
