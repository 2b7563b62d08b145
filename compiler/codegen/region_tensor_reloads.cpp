// Compiler::CheckSpecialRegionRois: the loads that put a special-region tensor back into its
// region before each accelerator instruction that reads it while another tensor sits there.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

constexpr uint8_t kNoSpecialRegion = 255;

// A special region holds one tensor at a time on each core: (core, region) names one place.
using RegionKey = std::pair<uint8_t, uint8_t>;

// The load that brings the whole of `tensor` (whose root is `root`) into its region for `reader`.
std::shared_ptr<LoadInst> MakeRegionLoad(const Inst& reader, const std::shared_ptr<Tensor>& tensor,
                                         const Tensor& root) {
  auto load = MakeLoadInst("load_" + tensor->name, tensor);
  const T4<uint32_t>& dims = root.GetRealDim();
  // The region is loaded whole: a reader that needs less would leave the rest stale for the next.
  const Roi read = reader.InferTensorRoi(tensor.get());
  if (read.size != dims || read.coord != tensor->root_offset) {
    QXDK_INTERNAL_ERROR("Currently assuming tensor in special region always use full roi");
  }
  load->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), dims), Inst::UnsetRoi());
  Inst* origin = reader.original_inst != nullptr ? reader.original_inst.get() : const_cast<Inst*>(&reader);
  load->SetOriginalInst(origin);
  load->core_id = reader.core_id;
  load->pe_number = reader.pe_number;
  return load;
}

}  // namespace

void Compiler::CheckSpecialRegionRois() {
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    // What was loaded last into each place; every segment starts with all regions unknown.
    std::map<RegionKey, const Tensor*> occupants;
    std::vector<std::shared_ptr<Inst>> rebuilt;
    rebuilt.reserve(segment.insts.size());
    for (const std::shared_ptr<Inst>& inst : segment.insts) {
      for (const std::shared_ptr<Tensor>& input : inst->inputs) {
        const uint8_t region = input->attributes->special_region_id;
        if (region == kNoSpecialRegion) continue;
        Tensor* parent = input->GetParent();
        const Tensor* root = parent != nullptr ? parent : input.get();
        auto [slot, inserted] = occupants.try_emplace(RegionKey(inst->core_id, region), root);
        if (!inserted) {
          if (slot->second == root) continue;
          slot->second = root;
        }
        QXDK_CHECK(!input->IsSramNeeded());
        rebuilt.push_back(MakeRegionLoad(*inst, input, *root));
      }
      rebuilt.push_back(inst);
    }
    segment.insts = std::move(rebuilt);
  }
  completed_steps.insert(49);
}

}  // namespace qxdk
