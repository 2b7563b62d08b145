// The input preparation of a qxdk-sim run: every input file put into simulated device memory in
// the form the model expects, with the entries the run-instance start takes.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/model/qxm_load.h"
#include "runtime/run/run_instance.h"
#include "tools/sim/sim_run_record.h"

namespace qxdk {

/// What the preparation hands to the run.
struct PreparedInputs {
  /// The entries of each file, in file order: one per frame the file supplies.
  std::vector<std::vector<qxrt_ri_input_info_t>> file_entries;
  /// The first entry of each file, and the frames each file supplied (its input's valid N).
  std::vector<const qxrt_ri_input_info_t*> first_entries;
  std::vector<uint32_t> frame_counts;
  uint32_t largest_aligned_n = 0;
  uint64_t input_bytes = 0;
};

/// The packed dimension order (four 2-bit indices N=0, H=1, W=2, C=3, outermost in the top bits)
/// of the layout table's order number; -1 for a number past the table.
int32_t PackedDimensionOrder(uint32_t order_number);

/// Prepares the `count` input files of `files` for `model`: checks the inputs' layouts and the user
/// shapes of `record`, puts every file into device memory of the cores of `core_mask` (DDR inputs
/// padded and in the model's layout, dumped into the output directory; ROI lists; images), raises
/// the record's frames per run to the largest valid N, and fills `out`. Does not return on failure.
void PrepareRunInputs(qxrt_model_handle_t model, uint32_t core_mask, const InputFileRecord* files, uint32_t count,
                      SimRunRecord* record, PreparedInputs& out);

}  // namespace qxdk
