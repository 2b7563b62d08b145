/* The exported interface of the host models of the image-processing units: the records that host
 * applications fill and read, the opaque model handle and the qxsim functions. Plain C, so that C
 * programs include it as well as C++ ones; every record has fixed-width fields in natural
 * alignment, and its size and offsets are pinned below. Statuses are the runtime's status codes
 * (0 success, 44 refused configuration, 51 a function the march does not serve). */
#ifndef QXDK_SIM_IMAGE_UNITS_QXSIM_H
#define QXDK_SIM_IMAGE_UNITS_QXSIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXSIM_EXPORT __attribute__((visibility("default")))

/* March codes: three characters, the first in the lowest byte. */
#define QXSIM_MARCH_Q7 0x203751u  /* "Q7 " */
#define QXSIM_MARCH_Q7A 0x413751u /* "Q7A" */
#define QXSIM_MARCH_V31 0x313356u /* "V31" */
#define QXSIM_MARCH_V3S 0x533356u /* "V3S" */

/* The handle of one model: its address, never looked into by the caller. */
typedef struct qxsim_model_s* qxsim_handle_t;

/* One output image: luma plane, interleaved chroma plane (U first), width, height, luma pitch. */
typedef struct qxsim_image_t {
  uint64_t y_addr;
  uint64_t uv_addr;
  uint32_t width;
  uint32_t height;
  uint32_t stride;
} qxsim_image_t;

/* First-generation pyramid: the control record. */
typedef struct qxsim_pym_ctrl_config_t {
  uint32_t src_w;
  uint32_t src_h;
  uint32_t ds_layer_en;
  uint32_t ds_uv_bypass;
  uint32_t us_layer_en;
  uint32_t us_uv_bypass;
} qxsim_pym_ctrl_config_t;

/* One layer's region and scale step (1/64 units; 0 switches the layer off). */
typedef struct qxsim_pym_roi_config_t {
  uint32_t roi_l;
  uint32_t roi_t;
  uint32_t src_w;
  uint32_t src_h;
  uint32_t factor;
} qxsim_pym_roi_config_t;

/* The 18 down-sampling ROI layers 1, 2, 3, 5, 6, 7, ..., 21, 22, 23 in this order. */
typedef struct qxsim_pym_ds_config_t {
  qxsim_pym_roi_config_t roi[18];
} qxsim_pym_ds_config_t;

/* The 6 up-sampling layers. */
typedef struct qxsim_pym_us_config_t {
  qxsim_pym_roi_config_t roi[6];
} qxsim_pym_us_config_t;

/* The 24 down-sampling and 6 up-sampling layer images of a first-generation pyramid. */
typedef struct qxsim_pym_result_t {
  qxsim_image_t ds_image[24];
  qxsim_image_t us_image[6];
} qxsim_pym_result_t;

/* Second-generation pyramid: a Gaussian filter's taps and final shift. */
typedef struct qxsim_pym_filter_coef_t {
  int32_t vertical[5];
  int32_t horizon[5];
  uint32_t right_shift;
} qxsim_pym_filter_coef_t;

/* One region-of-interest layer: 16.16 steps and phases, output size, source plane. */
typedef struct qxsim_pym_vorlek_roi_config_t {
  uint32_t factor_vertical;
  uint32_t factor_horizon;
  int32_t left;
  int32_t top;
  int32_t phase_vertical;
  int32_t phase_horizon;
  uint32_t out_w;
  uint32_t out_h;
  uint32_t basic_sel;
  uint32_t basic_layer;
  int32_t stride;
} qxsim_pym_vorlek_roi_config_t;

/* The output window of one bilinear or Gaussian layer. */
typedef struct qxsim_pym_basic_config_t {
  int32_t start_h;
  int32_t start_w;
  int32_t output_length_h;
  int32_t output_length_w;
  int32_t stride;
} qxsim_pym_basic_config_t;

typedef struct qxsim_pym_vorlek_config_t {
  int32_t input_format; /* 1 yuv420sp, 2 yuv422sp */
  uint32_t input_width;
  uint32_t input_height;
  int32_t bilinear_layer_num;
  int32_t gaussian_layer_num;
  int32_t bilinear_out_layer_enable;
  int32_t bilinear_out_uv_bypass;
  int32_t gaussian_out_layer_enable;
  int32_t gaussian_out_uv_bypass;
  uint32_t ds_layer_en;
  uint32_t ds_uv_bypass;
  uint32_t us_layer_en;
  uint32_t us_uv_bypass;
  int32_t pad_mode;
  uint32_t pad_value;
  qxsim_pym_filter_coef_t gaussian_filter_coef_y;
  qxsim_pym_filter_coef_t gaussian_filter_coef_uv;
  qxsim_pym_vorlek_roi_config_t ds_roi_config[6];
  qxsim_pym_vorlek_roi_config_t us_roi_config[1];
  qxsim_pym_basic_config_t bilinear_basic_config[5];
  qxsim_pym_basic_config_t gaussian_basic_config[5];
  uint32_t reserved[5];
} qxsim_pym_vorlek_config_t;

/* The 17 output images of a second-generation pyramid. */
typedef struct qxsim_pym_vorlek_result_t {
  qxsim_image_t bilinear_image[5];
  qxsim_image_t gaussian_image[5];
  qxsim_image_t ds_image[6];
  qxsim_image_t us_image[1];
} qxsim_pym_vorlek_result_t;

/* Pyramid unit. Init checks the records against the chip's limits ("Q7 " or "Q7A") and creates
 * the model; SetInput takes a yuv420sp image (yuv422sp for a second-generation model configured
 * so); Process runs the unit; GetResult reports the layer images, which stay valid until the next
 * Process or Release on the handle. */
QXSIM_EXPORT int qxsimPyramidInit(qxsim_handle_t* handle_out, uint32_t march, qxsim_pym_ctrl_config_t control_config,
                                  qxsim_pym_ds_config_t down_sample_config, qxsim_pym_us_config_t up_sample_config);
QXSIM_EXPORT int qxsimPyramidSetInput(qxsim_handle_t handle, const uint8_t* y, const uint8_t* uv);
QXSIM_EXPORT int qxsimPyramidProcess(qxsim_handle_t handle);
QXSIM_EXPORT int qxsimPyramidGetResult(qxsim_handle_t handle, qxsim_pym_result_t* result);
QXSIM_EXPORT int qxsimPyramidRelease(qxsim_handle_t handle);
QXSIM_EXPORT int qxsimPyramidInitVorlek(qxsim_handle_t* handle_out, const qxsim_pym_vorlek_config_t* config);
QXSIM_EXPORT int qxsimPyramidGetResultVorlek(qxsim_handle_t handle, qxsim_pym_vorlek_result_t* result);

#ifdef __cplusplus
} /* extern "C" */
#define QXSIM_STATIC_ASSERT static_assert
#else
#define QXSIM_STATIC_ASSERT _Static_assert
#endif

QXSIM_STATIC_ASSERT(sizeof(qxsim_image_t) == 32, "qxsim_image_t is 32 bytes");
QXSIM_STATIC_ASSERT(offsetof(qxsim_image_t, uv_addr) == 8, "uv_addr at 8");
QXSIM_STATIC_ASSERT(offsetof(qxsim_image_t, width) == 16, "width at 16");
QXSIM_STATIC_ASSERT(offsetof(qxsim_image_t, stride) == 24, "stride at 24");
QXSIM_STATIC_ASSERT(sizeof(qxsim_pym_ctrl_config_t) == 24, "control record of 6 words");
QXSIM_STATIC_ASSERT(sizeof(qxsim_pym_roi_config_t) == 20, "ROI record of 5 words");
QXSIM_STATIC_ASSERT(sizeof(qxsim_pym_ds_config_t) == 360, "18 ROI records");
QXSIM_STATIC_ASSERT(sizeof(qxsim_pym_us_config_t) == 120, "6 ROI records");
QXSIM_STATIC_ASSERT(sizeof(qxsim_pym_result_t) == 960, "30 images");
QXSIM_STATIC_ASSERT(sizeof(qxsim_pym_filter_coef_t) == 44, "11 words");
QXSIM_STATIC_ASSERT(sizeof(qxsim_pym_vorlek_roi_config_t) == 44, "11 words");
QXSIM_STATIC_ASSERT(sizeof(qxsim_pym_basic_config_t) == 20, "5 words");
QXSIM_STATIC_ASSERT(offsetof(qxsim_pym_vorlek_config_t, gaussian_filter_coef_y) == 60, "15 top-level words");
QXSIM_STATIC_ASSERT(offsetof(qxsim_pym_vorlek_config_t, ds_roi_config) == 148, "after two coefficient sets");
QXSIM_STATIC_ASSERT(offsetof(qxsim_pym_vorlek_config_t, bilinear_basic_config) == 456, "after 7 ROI records");
QXSIM_STATIC_ASSERT(offsetof(qxsim_pym_vorlek_config_t, reserved) == 656, "after 10 basic records");
QXSIM_STATIC_ASSERT(sizeof(qxsim_pym_vorlek_config_t) == 676, "169 words");
QXSIM_STATIC_ASSERT(sizeof(qxsim_pym_vorlek_result_t) == 544, "17 images");

#endif /* QXDK_SIM_IMAGE_UNITS_QXSIM_H */
