/* The public header compiled as C, in a shared library that carries the exports as the host
 * simulator's library does; the tests open it with dlopen. */
#include "sim/image_units/qxsim.h"

QXSIM_EXPORT size_t qxsimProbeRecordBytes(void) {
  return sizeof(qxsim_image_t) + sizeof(qxsim_pym_ctrl_config_t) + sizeof(qxsim_pym_ds_config_t) +
         sizeof(qxsim_pym_us_config_t) + sizeof(qxsim_pym_result_t) + sizeof(qxsim_pym_vorlek_config_t) +
         sizeof(qxsim_pym_vorlek_result_t);
}
