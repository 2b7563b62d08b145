/* A C program linked against libqxdk_sim_x86 alone: it takes one image through the emulated
 * camera by the camera library's plain names and the C header. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "sim/camera_input.h"

#define CHECK(condition)                           \
  do {                                             \
    if (!(condition)) {                            \
      fprintf(stderr, "failed: %s\n", #condition); \
      return 1;                                    \
    }                                              \
  } while (0)

int main(void) {
  char path[] = "/tmp/camera_by_plain_names_XXXXXX";
  const int fd = mkstemp(path);
  CHECK(fd >= 0);
  const char* text =
      "{\"ipu\": {\"pymid_ctrl_config\": {\"src_h\": 36, \"src_w\": 64, \"ds_layer_en\": 23, \"us_layer_en\": 0, "
      "\"ds_uv_bypass\": 0, \"us_uv_bypass\": 0}, \"pymid_ds_config\": {}, \"pymid_us_config\": {}}}";
  CHECK(write(fd, text, strlen(text)) == (ssize_t)strlen(text));
  close(fd);
  const int init = qx_camio_init(path);
  remove(path);
  CHECK(init == 0);

  CamioSourceInfo source;
  CHECK(qx_camio_get_info(QX_CAMIO_INFO_SOURCE, &source) == 0);
  CHECK(source.width == 64 && source.height == 36);
  memset((void*)(size_t)source.y_cpu_address, 200, 64 * 36);
  memset((void*)(size_t)source.uv_cpu_address, 128, 64 * 18);
  CHECK(qx_camio_pym_process(&source) == 0);
  CHECK(qx_camio_src_free(&source) == 0);

  CamioPyramidResult result;
  CHECK(qx_camio_get_info(QX_CAMIO_INFO_PYRAMID_RESULT, &result) == 0);
  CHECK(result.down_scale[4].width == 32 && result.down_scale[4].height == 18);
  CHECK(result.down_scale[8].height == 8); /* 9 rows, reported even */
  CHECK(((const unsigned char*)(size_t)result.down_scale[4].y_cpu_address)[0] == 200);
  CHECK(qx_camio_free(&result) == 0);
  CHECK(enter_freeze_state() == 0);
  printf("camera reached by plain names\n");
  return 0;
}
