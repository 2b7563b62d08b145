// The functions the emulated driver exports under the device driver library's names: the
// device-memory functions (runtime/base/tnx_driver.h declares the five the runtime calls), their qx_
// aliases, the memory's size and leak-check switches, and the functions without effect on the host.
#pragma once

#include <cstdint>

#include "runtime/base/funccall.h"
#include "runtime/base/tnx_driver.h"

extern "C" {

// ---- Simulated device memory ----
/// Sets the size of the simulated memory, if nothing has used it yet; always 0.
int32_t qxrtSimMemoryInit(uint64_t size);
/// The physical address of a host address inside a block (ion address plus QXDK_SIM_DDR_BASE); 0
/// for 0.
uint64_t tnx_mem_phyaddr(uint64_t address);
/// The same for CPU-mapped memory.
uint32_t tnx_internal_cpumem_phyaddr(uint64_t address);
/// Bytes the live blocks take, guard and rounding bytes included; read without locking.
uint64_t tnx_get_cur_memory_usage(void);

uint64_t qx_tnx_mem_alloc(uint32_t size, int32_t flags);
uint64_t qx_tnx_cpumem_alloc(uint32_t size, int32_t cacheable);
void qx_tnx_mem_free(uint64_t address);
void qx_tnx_cpumem_free(uint64_t address);
int32_t qx_tnx_memcpy(uint64_t destination, uint64_t source, uint32_t size, int32_t direction);
uint64_t qx_tnx_mem_phyaddr(uint64_t address);

// ---- Leak checks ----
/// Turns the exit-time leak check on, unless QXDK_DISABLE_TNX_LSAN is "1" (a warning then).
void tnx_internal_enable_lsan(void);
void tnx_internal_disable_lsan(void);
int32_t tnx_internal_is_lsan_enabled(void);
/// Reports the live blocks now; 1 when there are any, 0 otherwise. Never ends the process.
int32_t tnx_internal_do_recoverable_leak_check(void);

#ifdef QXDK_SIM_PROGRAM_BUILD
// ---- Only in the simulator program's build of the memory ----
/// Guard mode: every block between two 4096-byte zones that belong to no block.
void tnx_internal_enable_asan(void);
void tnx_internal_disable_asan(void);
/// The bytes fresh memory (and every new block) is filled with, repeated.
void tnx_internal_set_init_ddr_data(const uint8_t* data, uint32_t length);
/// Allocates device memory at a chosen physical address; 0 when a live block is in the way.
uint64_t tnx_internal_mem_alloc_at_physical_address(uint32_t size, uint64_t physical_address, int32_t flags);
#endif

// ---- Memory, clock and power functions without effect (a warning once) ----
int32_t qx_tnx_core_estimate_loading(uint32_t core);
uint64_t tnx_cpumem_alloc_with_label(uint32_t size, int32_t cacheable, const char* label);
uint64_t tnx_mem_alloc_with_label(uint32_t size, int32_t flags, const char* label);
int32_t tnx_mem_is_cacheable(uint64_t address);
int32_t tnx_get_cur_level(uint32_t core);
int32_t tnx_set_frq_level(uint32_t core, uint32_t level);
int32_t tnx_get_total_level(uint32_t core);
void tnx_mem_cache_flush(uint64_t address, uint32_t size);
int32_t tnx_set_clk(uint32_t core, uint32_t mhz);
int32_t tnx_set_power(uint32_t core, uint32_t on);
int32_t tnx_mem_register(uint64_t address, uint32_t size);
void tnx_mem_unregister(uint64_t address);
void qx_tnx_mem_cache_flush(uint64_t address, uint32_t size);
int32_t qx_tnx_mem_register(uint64_t address, uint32_t size);
void qx_tnx_mem_unregister(uint64_t address);
uint64_t qx_tnx_mem_alloc_with_label(uint32_t size, int32_t flags, const char* label);
uint64_t qx_tnx_cpumem_alloc_with_label(uint32_t size, int32_t cacheable, const char* label);
int32_t qx_tnx_get_cur_level(uint32_t core);
int32_t qx_tnx_get_total_level(uint32_t core);
int32_t qx_tnx_set_clk(uint32_t core, uint32_t mhz);
int32_t qx_tnx_set_frq_level(uint32_t core, uint32_t level);
int32_t qx_tnx_set_power(uint32_t core, uint32_t on);

// ---- Core functions without effect ----
int32_t cnn_core_set_fc_with_rsz(const void* records, int32_t count, uint32_t core_mask);
int32_t cnn_core_set_fc_with_rsz_group(const void* records, int32_t count, uint32_t core_mask, uint32_t group);
int32_t cnn_set_group_proportion(uint32_t group, uint32_t proportion);
int32_t qx_tnx_set_group_proportion(uint32_t group, uint32_t proportion);
int32_t cnn_core_fc_avl_cap(uint32_t core);
int32_t qx_tnx_core_fc_avl_cap(uint32_t core);
int32_t cnn_core_fc_all_cap(uint32_t core);
int32_t qx_tnx_core_fc_all_cap(uint32_t core);
int32_t cnn_core_type(uint32_t core);
int32_t qx_tnx_core_type(uint32_t core);
void cnn_core_close(uint32_t core);
void qx_tnx_core_close(uint32_t core);
int32_t cnn_mem_core_range(uint32_t core, uint64_t* start, uint64_t* size);
/// Whether `count` submitted records are still running: 0, as submissions complete before they
/// return. The runtime looks it up by name and calls it with these arguments.
int32_t qx_tnx_core_is_fc_running(const qxrt_funccall_t* records, uint32_t count, uint32_t flags);
int32_t qx_tnx_get_clk(uint32_t core);

}  // extern "C"
