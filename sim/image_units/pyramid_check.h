// The limit checks of the first-generation pyramid configuration records (Q7 and Q7A), with one
// message line per violated limit on the error stream.
#pragma once

#include <cstdint>

#include "sim/image_units/qxsim.h"

namespace qxsim_ipu {

/// All checks against the size limit `limit` (2048 or 4096); true when any failed. The last lines
/// are the up-sampling output limit of the models' working stores.
bool CheckPymConfigLegacy(const qxsim_pym_ctrl_config_t* control_config,
                          const qxsim_pym_ds_config_t* down_sample_config,
                          const qxsim_pym_us_config_t* up_sample_config, uint32_t limit);

/// One record against a base of `base_h` rows and `base_w` columns; true when it fails.
bool CheckPymRoiLegacy(const qxsim_pym_roi_config_t* roi, uint32_t base_h, uint32_t base_w, uint32_t limit);

/// The output size rule of the check: ((s - 1)·64) / divisor + 1 with bit 0 cleared, unsigned
/// 32-bit; a divisor of 0 (a factor that wraps it) gives 0.
uint32_t PymCheckedOutputSize(uint32_t s, uint32_t divisor);

/// The layer of down-sampling record k: 4·(k / 3) + k mod 3 + 1.
constexpr uint32_t DsRecordLayer(uint32_t k) { return 4 * (k / 3) + k % 3 + 1; }

}  // namespace qxsim_ipu

namespace qxsim_q7_ipu {
/// The Q7 limits (2048).
bool qxsimCheckPymConfigLegacy(const qxsim_pym_ctrl_config_t* control_config,
                               const qxsim_pym_ds_config_t* down_sample_config,
                               const qxsim_pym_us_config_t* up_sample_config);
bool qxsimCheckPymRoiLegacy(const qxsim_pym_roi_config_t* roi, uint32_t base_h, uint32_t base_w);
}  // namespace qxsim_q7_ipu

namespace qxsim_q7a_ipu {
/// The Q7A limits (4096).
bool qxsimCheckPymConfigLegacy(const qxsim_pym_ctrl_config_t* control_config,
                               const qxsim_pym_ds_config_t* down_sample_config,
                               const qxsim_pym_us_config_t* up_sample_config);
bool qxsimCheckPymRoiLegacy(const qxsim_pym_roi_config_t* roi, uint32_t base_h, uint32_t base_w);
}  // namespace qxsim_q7a_ipu
