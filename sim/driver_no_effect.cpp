// The driver functions that have no meaning on the host: each warns once that it is ignored and
// returns a constant, so that programs written for the device link and run unchanged.
#include "sim/driver_trace.h"
#include "sim/emulated_driver.h"

using qxdk::WarnIgnoredInPseudoFirmware;

extern "C" {

// ---- Memory, clock and power ----
int32_t qx_tnx_core_estimate_loading(uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
uint64_t tnx_cpumem_alloc_with_label(uint32_t, int32_t, const char*) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
uint64_t tnx_mem_alloc_with_label(uint32_t, int32_t, const char*) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
int32_t tnx_mem_is_cacheable(uint64_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
int32_t tnx_get_cur_level(uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
int32_t tnx_set_frq_level(uint32_t, uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
int32_t tnx_get_total_level(uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
void tnx_mem_cache_flush(uint64_t, uint32_t) { WarnIgnoredInPseudoFirmware(__func__); }
int32_t tnx_set_clk(uint32_t, uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
int32_t tnx_set_power(uint32_t, uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
int32_t tnx_mem_register(uint64_t, uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
void tnx_mem_unregister(uint64_t) { WarnIgnoredInPseudoFirmware(__func__); }

void qx_tnx_mem_cache_flush(uint64_t address, uint32_t size) { tnx_mem_cache_flush(address, size); }
int32_t qx_tnx_mem_register(uint64_t address, uint32_t size) { return tnx_mem_register(address, size); }
void qx_tnx_mem_unregister(uint64_t address) { tnx_mem_unregister(address); }
uint64_t qx_tnx_mem_alloc_with_label(uint32_t size, int32_t flags, const char* label) {
  return tnx_mem_alloc_with_label(size, flags, label);
}
uint64_t qx_tnx_cpumem_alloc_with_label(uint32_t size, int32_t cacheable, const char* label) {
  return tnx_cpumem_alloc_with_label(size, cacheable, label);
}
int32_t qx_tnx_get_cur_level(uint32_t core) { return tnx_get_cur_level(core); }
int32_t qx_tnx_get_total_level(uint32_t core) { return tnx_get_total_level(core); }
int32_t qx_tnx_set_clk(uint32_t core, uint32_t mhz) { return tnx_set_clk(core, mhz); }
int32_t qx_tnx_set_frq_level(uint32_t core, uint32_t level) { return tnx_set_frq_level(core, level); }
int32_t qx_tnx_set_power(uint32_t core, uint32_t on) { return tnx_set_power(core, on); }

// ---- Cores ----
// Resizer submissions post no interrupt number: a caller that waits for one never gets it.
int32_t cnn_core_set_fc_with_rsz(const void*, int32_t, uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
int32_t cnn_core_set_fc_with_rsz_group(const void*, int32_t, uint32_t, uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 1;
}
int32_t cnn_set_group_proportion(uint32_t, uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
int32_t qx_tnx_set_group_proportion(uint32_t group, uint32_t proportion) {
  return cnn_set_group_proportion(group, proportion);
}
// The capacities and the core type: 1024 for every core.
int32_t cnn_core_fc_avl_cap(uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 1024;
}
int32_t qx_tnx_core_fc_avl_cap(uint32_t core) { return cnn_core_fc_avl_cap(core); }
int32_t cnn_core_fc_all_cap(uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 1024;
}
int32_t qx_tnx_core_fc_all_cap(uint32_t core) { return cnn_core_fc_all_cap(core); }
int32_t cnn_core_type(uint32_t) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 1024;
}
int32_t qx_tnx_core_type(uint32_t core) { return cnn_core_type(core); }
// Closing changes nothing: later submissions work as before.
void cnn_core_close(uint32_t) { WarnIgnoredInPseudoFirmware(__func__); }
void qx_tnx_core_close(uint32_t core) { cnn_core_close(core); }
int32_t cnn_mem_core_range(uint32_t, uint64_t*, uint64_t*) {
  WarnIgnoredInPseudoFirmware(__func__);
  return 0;
}
int32_t qx_tnx_core_is_fc_running(const qxrt_funccall_t*, uint32_t, uint32_t) { return 0; }
int32_t qx_tnx_get_clk(uint32_t) { return 0; }

}  // extern "C"
