// The emulated driver's device-memory functions, which the runtime installs as its default
// device-memory hooks; the emulated device memory itself is not built yet.
#include "runtime/tnx_driver.h"

#include "runtime/internal_report.h"

extern "C" {

uint64_t tnx_mem_alloc(uint32_t, int32_t) { QXRT_NOT_IMPLEMENTED("tnx_mem_alloc"); }
uint64_t tnx_cpumem_alloc(uint32_t, int32_t) { QXRT_NOT_IMPLEMENTED("tnx_cpumem_alloc"); }
void tnx_mem_free(uint64_t) { QXRT_NOT_IMPLEMENTED("tnx_mem_free"); }
void tnx_cpumem_free(uint64_t) { QXRT_NOT_IMPLEMENTED("tnx_cpumem_free"); }
int32_t tnx_memcpy(uint64_t, uint64_t, uint32_t, int32_t) { QXRT_NOT_IMPLEMENTED("tnx_memcpy"); }

}  // extern "C"
