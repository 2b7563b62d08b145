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

/* Scaler unit (first generation): the crop window of the source and the scaler's sizes. */
typedef struct crop_config {
  uint32_t input_format; /* 2 yuv422sp, 3 yuv444 */
  uint32_t h;
  uint32_t w;
  uint32_t st_w;
  uint32_t st_h;
  uint32_t ed_w; /* one past the window */
  uint32_t ed_h;
  uint8_t crop_en;
} crop_config;

typedef struct scale_config {
  uint32_t st_w; /* input size */
  uint32_t st_h;
  uint32_t ed_w; /* output size */
  uint32_t ed_h;
  uint32_t pre_scale_x;
  uint32_t pre_scale_y;
  uint8_t bypass_x;
  uint8_t bypass_y;
  uint8_t reserved[54]; /* not read */
} scale_config;

/* Scaler: Init creates the "Q7 " or "Q7A" model (11 for any other march, from every function);
 * SetInput copies the three source planes; Process crops and resizes into a semi-planar 4:2:0
 * image with rows at a multiple of 16 bytes; GetResult reports it. */
QXSIM_EXPORT int qxsimScalerInit(qxsim_handle_t* handle_out, uint32_t march, crop_config crop, scale_config scale);
QXSIM_EXPORT int qxsimScalerSetInput(qxsim_handle_t handle, const uint8_t* y, const uint8_t* u, const uint8_t* v);
QXSIM_EXPORT int qxsimScalerProcess(qxsim_handle_t handle);
QXSIM_EXPORT int qxsimScalerGetResult(qxsim_handle_t handle, qxsim_image_t* result);
QXSIM_EXPORT int qxsimScalerRelease(qxsim_handle_t handle);

/* Chroma conversions with rounded pair averages; height and width are the luma size. */
QXSIM_EXPORT int qxsimUvConvertYuv444ToYuv422sp(uint8_t* u_out, uint8_t* v_out, int32_t height, int32_t width,
                                                const uint8_t* u_in, const uint8_t* v_in);
QXSIM_EXPORT int qxsimUvConvertYuv422spToYuv420sp(uint8_t* u_out, uint8_t* v_out, int32_t height, int32_t width,
                                                  const uint8_t* u_in, const uint8_t* v_in);

/* Reads the five first-generation records from a configuration file (march "Q7 " only, 51
 * otherwise); a file that cannot be read or parsed is a user error with status 1. */
QXSIM_EXPORT int qxsimParseConfigJson(crop_config* crop, scale_config* scale, qxsim_pym_ctrl_config_t* control_config,
                                      qxsim_pym_ds_config_t* down_sample_config,
                                      qxsim_pym_us_config_t* up_sample_config, const char* path, uint32_t march);

/* Stitch unit: the addresses one region reads and writes. */
typedef struct qxsim_stitch_address_t {
  uint64_t src_y_address_0;
  uint64_t src_y_address_1;
  uint64_t src_uv_address_0;
  uint64_t src_uv_address_1;
  uint64_t dst_y_address;
  uint64_t dst_uv_address;
  uint64_t alpha_address;
  uint64_t beta_address;
} qxsim_stitch_address_t;

#define QXSIM_STITCH_MAX_ROI 64

/* Sixteen 32-bit configuration words (64 bytes) per region, and one address record per region. */
typedef struct qxsim_stitch_param_t {
  uint64_t config_word; /* address of the words */
  uint32_t config_size; /* bytes */
  uint32_t roi_num;
  qxsim_stitch_address_t addressMessage[QXSIM_STITCH_MAX_ROI];
} qxsim_stitch_param_t;

/* Copies or blends the regions one after another: 0, 44 for a configuration error, 14 for an
 * invalid mode or odd region sizes with chroma. */
QXSIM_EXPORT int qxsimStitch(qxsim_stitch_param_t param);

/* Optical-flow unit (second generation). Addresses are host addresses as 64-bit values. */
typedef struct OpticalFlowInitConfig {
  uint32_t layer_width[5]; /* low 16 bits used */
  uint32_t layer_height[5];
  uint32_t layer_stride[5]; /* a multiple of 16 */
  uint64_t marker_word[5];  /* low 32 bits used */
  uint64_t inst_base_addr;  /* 0: the program embedded in the model */
  uint32_t inst_count;      /* 0: counted from the instruction memory */
} OpticalFlowInitConfig;

typedef struct OpticalFlowInput {
  uint64_t src_layer_addr[5]; /* previous frame, levels 0 to 4 */
  uint64_t dst_layer_addr[5]; /* current frame */
  uint32_t fc_count;
} OpticalFlowInput;

/* The settings of one function-call record, encoded by qxsimOpticalFlowGenFunccallVorlek. */
typedef struct OpticalFlowFunccallConfig {
  int32_t tile_width;
  int32_t tile_height;
  int32_t grid_x0;
  int32_t grid_y0;
  int32_t grid_span_x;
  int32_t grid_span_y;
  int32_t roi_x0;
  int32_t roi_y0;
  int32_t roi_width;
  int32_t roi_height;
  int32_t level_mask;
  int8_t calc_param_a;
  int16_t calc_param_b;
  int32_t aux_window;
  int32_t aux_level_mask;
  int32_t err_output;
  int32_t window;
  int32_t start_level;
  int32_t end_level;
  int32_t point_count;
  int32_t search_range;
  int32_t iterations;
  int32_t grid_points;
  int32_t has_estimates;
  int32_t point_output;
  int32_t calc_param_c;
  int32_t grid_step_x;
  int32_t grid_step_y;
  int32_t est_step_x;
  int32_t est_step_y;
  int32_t est_x0;
  int32_t est_y0;
} OpticalFlowFunccallConfig;

/* Init creates a unit with its program; SetInput hands over the two pyramids; Process runs the
 * function-call chain (status 0, 44 for a configuration error, 59 for a function-call error);
 * GenFunccall writes the 64 bytes of a record's four words; ReadAPB returns the status word. */
QXSIM_EXPORT int64_t qxsimOpticalFlowInitVorlek(qxsim_handle_t* handle_out, const OpticalFlowInitConfig* config);
QXSIM_EXPORT int64_t qxsimOpticalFlowSetInputVorlek(qxsim_handle_t unit, const OpticalFlowInput* input);
QXSIM_EXPORT int64_t qxsimOpticalFlowProcessVorlek(qxsim_handle_t unit, uint64_t fc_first_addr,
                                                   uint64_t out_pts_addr_list, uint64_t aux_err_addr_list,
                                                   uint64_t final_err_addr_list);
QXSIM_EXPORT int64_t qxsimOpticalFlowGenFunccallVorlek(void* words_out, const OpticalFlowFunccallConfig* config);
QXSIM_EXPORT int64_t qxsimOpticalFlowReadAPB(qxsim_handle_t unit);
QXSIM_EXPORT int64_t qxsimOpticalFlowReleaseVorlek(qxsim_handle_t unit);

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

QXSIM_STATIC_ASSERT(sizeof(crop_config) == 32, "crop record of 32 bytes");
QXSIM_STATIC_ASSERT(offsetof(crop_config, crop_en) == 28, "crop_en at 28");
QXSIM_STATIC_ASSERT(offsetof(scale_config, bypass_x) == 24, "bypass_x at 24");
QXSIM_STATIC_ASSERT(offsetof(scale_config, reserved) == 26, "the reserved block at 26");
QXSIM_STATIC_ASSERT(sizeof(scale_config) == 80, "scale record of 80 bytes");
QXSIM_STATIC_ASSERT(sizeof(qxsim_stitch_address_t) == 64, "eight addresses");
QXSIM_STATIC_ASSERT(offsetof(qxsim_stitch_param_t, addressMessage) == 16, "address records at 16");
QXSIM_STATIC_ASSERT(sizeof(qxsim_stitch_param_t) == 16 + 64 * QXSIM_STITCH_MAX_ROI, "64 address records");
QXSIM_STATIC_ASSERT(offsetof(OpticalFlowInitConfig, marker_word) == 64, "marker words at 64");
QXSIM_STATIC_ASSERT(offsetof(OpticalFlowInitConfig, inst_base_addr) == 104, "instruction base at 104");
QXSIM_STATIC_ASSERT(sizeof(OpticalFlowInitConfig) == 120, "120 bytes");
QXSIM_STATIC_ASSERT(sizeof(OpticalFlowInput) == 88, "88 bytes");
QXSIM_STATIC_ASSERT(offsetof(OpticalFlowFunccallConfig, calc_param_a) == 44, "field 11 at 44");
QXSIM_STATIC_ASSERT(offsetof(OpticalFlowFunccallConfig, calc_param_b) == 46, "field 12 at 46");
QXSIM_STATIC_ASSERT(offsetof(OpticalFlowFunccallConfig, aux_window) == 48, "field 13 at 48");
QXSIM_STATIC_ASSERT(sizeof(OpticalFlowFunccallConfig) == 124, "124 bytes");

#endif /* QXDK_SIM_IMAGE_UNITS_QXSIM_H */
