// The first chip's pooling handler.
#include "sim/q7_compute_handlers.h"

#include <algorithm>

#include "common/numeric.h"
#include "common/tqf_base.h"
#include "hwmodel/sram_access.h"
#include "isa/q7/q7_cost_records.h"
#include "march/interface/march_config.h"
#include "sim/q7_handlers.h"
#include "sim/q7_pooling.h"
#include "sim/q7_roi_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {

void RunPooling(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kPooling});
  const std::shared_ptr<const BInst> addr = simulator.TakePendingSetFeatureAddr();
  const std::shared_ptr<const BInst> shape = simulator.TakePendingSetFeature();
  TQFBase& timing = *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
  const TQFBase costs = MakeQ7PoolingTqf(simulator.march_config(), *inst, *shape);
  timing.cost = costs.cost;
  timing.second_cost = costs.second_cost;
  timing.name = "pooling";
  if (simulator.run_functional == 0) return;

  const Q7PoolingJob job = DecodeQ7Pooling(*inst, *addr, *shape);
  Q7PoolingAccesses accesses = RunQ7PoolingData(simulator, job, AccessQ7Feature);
  SramAccessResult& read = accesses.input;

  // Until its Check the pooling holds, with a 3x3 kernel padded on top, every slice; otherwise
  // every slice of the columns its input range spans in the PEs it read.
  const MarchConfig& config = simulator.march_config();
  const Q7FeaturePlace& in = job.in;
  if (job.kernel_code == 1 && job.pad_top) {
    for (auto& slices : read.touched_slices) std::fill(slices.begin(), slices.end(), uint8_t{1});
  } else {
    const uint32_t step = config.GetBlockSizeInWords(in.layout, 8);
    const SramRange range = MakeQ7SramRange(step, config.slice_height, 4 * in.start_group, in.group_count);
    const uint32_t columns =
        AlignCeil<uint32_t>(range.slice_offset + range.size, range.slice_height) / range.slice_height;
    for (auto& slices : read.touched_slices) {
      if (std::find(slices.begin(), slices.end(), uint8_t{1}) == slices.end()) continue;
      for (uint32_t s = range.slice_id; s < range.slice_id + step * columns && s < slices.size(); ++s) slices[s] = 1;
    }
  }
  record.accesses.push_back(ToUsageMask(read));
  record.accesses.push_back(ToUsageMask(accesses.output));
}

}  // namespace qxdk
