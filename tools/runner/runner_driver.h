// The accelerator driver's core and power functions that the model runners call. On the device
// they come from the driver library; the host twin gets them from libqxdk_sim_x86, whose emulated
// driver exports them under the same names and with the same signatures.
#pragma once

#include <cstdint>

#include "runtime/base/funccall.h"

extern "C" {

/// Queues `count` records on the cores of `core_mask`; 0 on success.
int32_t qx_tnx_core_set_fc(const qxrt_funccall_t* records, uint32_t count, uint32_t core_mask, uint32_t flags);
/// Waits up to `timeout` for `interrupt` on the cores of `core_mask`: the interrupt number
/// collected, or a negative value.
int32_t cnn_core_check_fc_done(uint32_t core_mask, int32_t interrupt, int32_t timeout);
/// Waits up to `timeout` for the next interrupt of the cores of `core_mask`: its number, or a
/// negative value.
int32_t qx_tnx_core_wait_fc_done(uint32_t core_mask, uint32_t timeout);
/// The number of records `core` (0 or 1) can take now.
int32_t cnn_core_fc_avl_cap(uint32_t core);
int32_t qx_tnx_core_open(uint32_t core);
int32_t tnx_set_clk(uint32_t core, uint32_t mhz);
int32_t tnx_set_power(uint32_t core, uint32_t on);

}  // extern "C"
