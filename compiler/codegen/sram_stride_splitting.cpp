// Compiler::SplitBundleInsts: the instructions of every accelerator segment are cut into pieces
// whose output region the march takes and whose SRAM byte steps stay within the march's limits;
// bundles are cut member by member into bundles of matching pieces.
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/splitting/region_limits.h"
#include "inst/inst.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"

namespace qxdk {

void Compiler::SplitBundleInsts(bool stepwise_only) {
  const MarchConfig& march = *march_config;
  const bool first_generation = march.march == kMarchQ7 || march.march == kMarchQ7A;
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    std::vector<std::shared_ptr<Inst>> result;
    result.reserve(segment.insts.size());
    for (const auto& inst : segment.insts) {
      // A second-generation concat that is a view of DDR moves nothing: its producers stored its
      // pieces in place.
      const bool ddr_concat = !first_generation && inst->GetType() == CONCAT_SPLIT && inst->GetViewMode();
      if ((stepwise_only && (inst->GetType() != STEPWISE_FIT || !first_generation)) || inst->outputs.empty() ||
          ddr_concat) {
        result.push_back(inst);
        continue;
      }
      const T4<uint32_t> limit = LargestWrittenRegion(march, *inst);

      if (inst->GetType() != BUNDLE) {
        const std::vector<std::shared_ptr<Inst>> pieces = SplitInstToRoiLimit(march, inst, limit);
        result.insert(result.end(), pieces.begin(), pieces.end());
        continue;
      }
      const auto& bundle = static_cast<const BundleInst&>(*inst);
      if (bundle.bundle_mode_ < 0 || bundle.bundle_mode_ > 1) QXDK_UNREACHABLE("Invalid bundle type.");
      if (bundle.inner_insts.size() != 2) QXDK_INTERNAL_ERROR("Invalid sub inst number.");
      for (const auto& member : bundle.inner_insts) {
        if (member->GetType() == BUNDLE) QXDK_INTERNAL_ERROR("not support nested bundle inst now.");
      }
      if (WrittenRegionOf(*bundle.inner_insts[0]).size <= limit) {
        result.push_back(inst);
        continue;
      }
      const std::vector<std::shared_ptr<Inst>> first = SplitInstToRoiLimit(march, bundle.inner_insts[0], limit);
      const std::vector<std::shared_ptr<Inst>> second = SplitInstToRoiLimit(march, bundle.inner_insts[1], limit);
      if (first.size() != second.size()) QXDK_INTERNAL_ERROR("invalid splitted inst number");
      for (size_t i = 0; i < first.size(); ++i) {
        auto piece =
            std::make_shared<BundleInst>(inst->name + "split_" + std::to_string(i) + "/" + std::to_string(first.size()),
                                         std::vector<std::shared_ptr<Inst>>{first[i], second[i]}, bundle.bundle_mode_);
        piece->pe_number = inst->pe_number;
        piece->core_id = inst->core_id;
        piece->segment_id = inst->segment_id;
        piece->original_inst = inst->original_inst != nullptr ? inst->original_inst : inst;
        result.push_back(piece);
      }
    }
    segment.insts = std::move(result);
  }
  completed_steps.insert(29);
}

}  // namespace qxdk
