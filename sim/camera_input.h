/* The emulated video input of the host library: the camera library's source and pyramid records
 * and the functions the first-architecture runner calls to take a model input from the camera.
 * The pyramid is computed on the host by the first-generation pyramid unit model, and every
 * buffer lives in the emulated device memory, so device and CPU addresses are the same value.
 * Plain C, so that C programs include it as well as C++ ones; the record layouts are pinned
 * below. */
#ifndef QXDK_SIM_CAMERA_INPUT_H
#define QXDK_SIM_CAMERA_INPUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* qx_camio_get_info's info types. */
#define QX_CAMIO_INFO_PYRAMID_RESULT 2
#define QX_CAMIO_INFO_SOURCE 8

/* The source buffer of one NV12 image (info type 8), 104 bytes. */
typedef struct CamioSourceInfo {
  uint8_t reserved0[24];
  uint16_t width;
  uint16_t height;
  uint16_t stride;
  uint16_t reserved1;
  uint64_t y_device_address;
  uint64_t uv_device_address;
  uint64_t y_cpu_address;
  uint64_t uv_cpu_address;
  uint8_t reserved2[40];
} CamioSourceInfo;

/* One layer of the pyramid: its size and the addresses of its Y plane and interleaved UV
 * plane, 40 bytes. */
typedef struct CamioPyramidLayer {
  uint16_t width;
  uint16_t height;
  uint16_t stride;
  uint16_t reserved;
  uint64_t y_device_address;
  uint64_t uv_device_address;
  uint64_t y_cpu_address;
  uint64_t uv_cpu_address;
} CamioPyramidLayer;

/* The pyramid of one processed source (info type 2), 1520 bytes. Only the base layers 0, 4, 8,
 * 12, 16 and 20 of down_scale are filled, and again, in order, in base_copy. */
typedef struct CamioPyramidResult {
  uint8_t reserved0[20];
  int32_t down_scale_count;
  uint8_t reserved1[8];
  CamioPyramidLayer source;
  CamioPyramidLayer down_scale[24];
  CamioPyramidLayer up_scale[6];
  CamioPyramidLayer base_copy[6];
  uint8_t reserved2[8];
} CamioPyramidResult;

/* Reads the configuration file; 0, or -1 when it cannot be read, is not JSON, lacks a section or
 * key, holds a value that is neither a number nor a boolean, or a number outside signed 32 bits,
 * or when the source's NV12 size does not fit signed 32 bits. */
int qx_camio_init(const char* path);
/* Type 8 allocates a source buffer (record: CamioSourceInfo) and makes it current; type 2 fills a
 * CamioPyramidResult. 0, or -1 for any other type (a warning once), a null record or a failed
 * allocation (the record then zeroed). */
int qx_camio_get_info(int32_t type, void* record);
/* Builds the six base layers of the source's NV12 image into new buffers; 0, -1 for null. */
int qx_camio_pym_process(CamioSourceInfo* source);
/* Releases the source buffer; 0, -1 for null. */
int qx_camio_src_free(CamioSourceInfo* source);
/* Releases the layer buffers a type-2 result names; 0, -1 for null. */
int qx_camio_free(CamioPyramidResult* result);

/* Without effect and without a message; 0. */
int qx_cam_init(void);
int qx_cam_deinit(void);
int qx_cam_start(void);
int qx_cam_stop(void);

/* Accepted and ignored: each warns once that it is ignored and returns 0 without looking at its
 * arguments. */
int qx_camio_start(void);
int qx_camio_stop(void);
int qx_camio_deinit(void);
int qx_camio_mmap(void);
void qx_camio_munmap(void);
int qx_camio_set_info(void);
int qx_camio_test_info(void);
int qx_camio_free_info(void);
int qx_camio_meminfo(void);
int qx_camio_get_info_conditional(void);
int qx_camio_mult_pym_process(void);
int qx_camio_mult_src_free(void);
int qx_camio_mult_free(void);
int qx_camio_sif_mot_det_config(void);
int qx_camio_sif_mot_det_enable(void);
int qx_vin_set_bypass(void);
int enter_freeze_state(void);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(CamioSourceInfo) == 104 && offsetof(CamioSourceInfo, width) == 24 &&
                  offsetof(CamioSourceInfo, y_device_address) == 32 && offsetof(CamioSourceInfo, reserved2) == 64,
              "CamioSourceInfo layout");
static_assert(sizeof(CamioPyramidLayer) == 40 && offsetof(CamioPyramidLayer, y_device_address) == 8,
              "CamioPyramidLayer layout");
static_assert(sizeof(CamioPyramidResult) == 1520 && offsetof(CamioPyramidResult, down_scale_count) == 20 &&
                  offsetof(CamioPyramidResult, source) == 32 && offsetof(CamioPyramidResult, down_scale) == 72 &&
                  offsetof(CamioPyramidResult, up_scale) == 1032 && offsetof(CamioPyramidResult, base_copy) == 1272,
              "CamioPyramidResult layout");

namespace qxdk {

/// The configuration the last qx_camio_init calls stored, as the emulation keeps it.
struct CameraConfiguration {
  int32_t src_w;
  int32_t src_h;
  int32_t ds_layer_en;
  int32_t us_layer_en;
  int32_t ds_uv_bypass;
  int32_t us_uv_bypass;
};
CameraConfiguration CurrentCameraConfiguration();

}  // namespace qxdk
#endif

#endif /* QXDK_SIM_CAMERA_INPUT_H */
