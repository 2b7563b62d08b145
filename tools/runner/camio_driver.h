// The camera library's functions that the first-architecture runner and the host twin call. On
// the device they come from the camera library; the host twin gets them from libqxdk_sim_x86,
// whose emulated video input exports them under the same names. The records are passed as bytes:
// the runner reads the fields it uses at their fixed offsets (camera_input.h).
#pragma once

#include <cstdint>

extern "C" {

int qx_camio_init(const char* path);
int qx_camio_start(void);
/// Type 8 fills a 104-byte source record, type 2 a 1520-byte pyramid result.
int qx_camio_get_info(int32_t type, void* record);
int qx_camio_pym_process(void* source);
int qx_camio_src_free(void* source);
int qx_camio_free(void* result);

}  // extern "C"
