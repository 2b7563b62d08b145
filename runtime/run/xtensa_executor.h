// The DSP task executor of the host build: the emulated DSP runs each task through
// qxrtXtensaForward, which submits accelerator function calls, max-pools int8 planes and scatters
// 64-byte elements.
#pragma once

#include <cstdint>

#include "runtime/base/funccall.h"

extern "C" {

/// The task as the remote call hands it over; addresses are DSP addresses.
struct qxrt_dsp_task_t {
  uint64_t data;        ///< DSP address of the task data
  uint64_t local_copy;  ///< written by the executor: its copy of the data
  uint32_t length;      ///< bytes of the task data
};

/// Runs every node of `task`: 0 when all ran (a task of length 0 has none), 51 for an unknown node
/// type or unsupported pooling parameters, 58 when a function-call node's driver calls failed, 63 a
/// scatter that would write past its destination, 64 a scatter element stride below 64.
int32_t qxrtXtensaForward(qxrt_dsp_task_t* task);

/// The driver's core functions the executor submits through (emulated on the host).
int32_t qx_tnx_core_open(uint32_t core);
int32_t qx_tnx_core_set_fc(const qxrt_funccall_t* records, uint32_t count, uint32_t core_mask, uint32_t flags);
int32_t qx_tnx_core_wait_fc_done(uint32_t core_mask, uint32_t timeout);

}  // extern "C"

namespace qxdk {

/// What the host build adds to a CPU-visible address to make a DSP address.
inline constexpr uint64_t kDspAddressBias = 0xDEADBEEF;

}  // namespace qxdk
