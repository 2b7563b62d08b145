// Test doubles of the accelerator driver's core functions (and, on the host, of the emulated DSP
// and camera) for the run-loop tests: every submission completes at once and is recorded.
#pragma once

#include <cstdint>
#include <vector>

namespace qxdk::testing_runner {

/// One submission the double received.
struct submittedBatch {
  uint32_t count = 0;
  uint32_t coreMask = 0;
  std::vector<uint32_t> interrupts;  ///< the interrupt number of each record
};

/// What cnn_core_fc_avl_cap reports for cores 0 and 1 (1024 each at start). Device build only: the
/// host's emulated driver always reports 1024.
void setFreeCapacities(int32_t core0, int32_t core1);
/// The submissions so far, in order.
const std::vector<submittedBatch>& submittedBatches();
/// The clock and power calls so far (device build only).
int clockAndPowerCalls();

}  // namespace qxdk::testing_runner
