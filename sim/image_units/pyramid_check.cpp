// The limit checks of the first-generation pyramid configuration records.
#include "sim/image_units/pyramid_check.h"

#include <iostream>

namespace qxsim_ipu {

// Checks pyramid configuration records against a size limit and reports violations on the error
// stream, with true meaning failure. CheckPymConfigLegacy tests the control record, passes the
// down-sampling and enabled up-sampling records to CheckPymRoiLegacy, and then tests the
// up-sampled sizes by a second formula. Failures are collected instead of ending the run, so one
// call can report several. The wrappers at the end supply the limit, 2048 for Q7 and 4096 for Q7A.
uint32_t PymCheckedOutputSize(uint32_t s, uint32_t divisor) {
  if (divisor == 0) return 0;
  // With factor 64 the divisor is 128, and 1920 gives 1919 * 64 / 128 + 1 = 960. A size of 0
  // wraps: the same divisor then gives 33554432, which the callers' upper limit rejects.
  return ((s - 1u) * 64u / divisor + 1u) & ~1u;
}

bool CheckPymRoiLegacy(const qxsim_pym_roi_config_t* roi, uint32_t base_h, uint32_t base_w, uint32_t limit) {
  // A record with factor 0 passes with none of its fields examined.
  if (roi->factor == 0) return false;
  bool failed = false;
  // The edges in 64 bits: a sum that wraps past 2^32 must not pass as a small one.
  const uint64_t bottom = static_cast<uint64_t>(roi->roi_t) + roi->src_h;
  if (bottom > base_h) {
    std::cerr << "IPU pyramid ROI layer bottom exceed base layer width! " << bottom << " > " << base_h << std::endl;
    failed = true;
  }
  const uint64_t right = static_cast<uint64_t>(roi->roi_l) + roi->src_w;
  if (right > base_w) {
    std::cerr << "IPU pyramid ROI layer right exceed base layer width! " << right << " > " << base_w << std::endl;
    failed = true;
  }
  // An unsigned sum: factor 0xFFFFFFC0 wraps it to 0, for which the size helper returns 0, and
  // that fails both minimum sizes.
  const uint32_t divisor = roi->factor + 64u;
  const uint32_t oh = PymCheckedOutputSize(roi->src_h, divisor);
  // The bounds are inclusive, 32 rows up to the limit; the width below needs at least 48.
  if (oh < 32) {
    std::cerr << "IPU pyramid ROI layer output height exceed limit! " << oh << " < " << 32 << std::endl;
    failed = true;
  } else if (oh > limit) {
    std::cerr << "IPU pyramid ROI layer output height exceed limit! " << oh << " > " << limit << std::endl;
    failed = true;
  }
  const uint32_t ow = PymCheckedOutputSize(roi->src_w, divisor);
  if (ow < 48) {
    std::cerr << "IPU pyramid ROI layer output width exceed limit! " << ow << " < " << 48 << std::endl;
    failed = true;
  } else if (ow > limit) {
    std::cerr << "IPU pyramid ROI layer output width exceed limit! " << ow << " > " << limit << std::endl;
    failed = true;
  }
  return failed;
}

namespace {

// The size an up-sampling layer is set up for, ((s - 1)·64) / factor + 1 with bit 0 cleared,
// without wrapping.
uint64_t UpSampledSize(uint32_t s, uint32_t factor) {
  // Without this test s - 1 would wrap to a huge 64-bit value.
  if (s == 0) return 0;
  // Divides by the factor alone, without the 64 added in the other check: size 100 with factor 32
  // gives 99 * 2 + 1 = 199, then 198. The factor must not be 0, which the caller ensures.
  return ((static_cast<uint64_t>(s) - 1) * 64 / factor + 1) & ~uint64_t{1};
}

}  // namespace

bool CheckPymConfigLegacy(const qxsim_pym_ctrl_config_t* control_config,
                          const qxsim_pym_ds_config_t* down_sample_config,
                          const qxsim_pym_us_config_t* up_sample_config, uint32_t limit) {
  const qxsim_pym_ctrl_config_t& c = *control_config;
  bool failed = false;
  if (c.src_w > limit) {
    std::cerr << "IPU pyramid input image width exceed limit! " << c.src_w << " > " << limit << std::endl;
    failed = true;
  }
  if (c.src_h > limit) {
    std::cerr << "IPU pyramid input image height exceed limit! " << c.src_h << " > " << limit << std::endl;
    failed = true;
  }
  if (c.src_w < 64) {
    std::cerr << "IPU pyramid input image width exceed limit! " << c.src_w << " < " << 64 << std::endl;
    failed = true;
  }
  if (c.src_h < 64) {
    std::cerr << "IPU pyramid input image height exceed limit! " << c.src_h << " < " << 64 << std::endl;
    failed = true;
  }
  if (c.src_w % 16 != 0) {
    std::cerr << "IPU pyramid input image width is not aligned to 16! " << std::endl;
    failed = true;
  }
  if (c.src_h % 4 != 0) {
    std::cerr << "IPU pyramid input image height is not aligned to 4! " << std::endl;
    failed = true;
  }
  // One unsigned comparison covers both ends: 3 - 4 wraps to a huge value and fails, 23 gives 19
  // and passes, 24 gives 20 and fails.
  if (c.ds_layer_en - 4u > 19u) {
    std::cerr << "IPU pyramid ds layer enable flag illegal! " << c.ds_layer_en << " < 4 or > 23 " << std::endl;
    failed = true;
  }
  if (c.us_layer_en > 6) {
    std::cerr << "IPU pyramid us layer enable flag illegal! " << c.us_layer_en << " > 6 " << std::endl;
    failed = true;
  }
  // The first three records, layers 1 to 3, are checked against the full source whatever
  // ds_layer_en says; its smallest legal value of 4 includes them.
  for (uint32_t k = 0; k < 3; ++k) {
    failed |= CheckPymRoiLegacy(&down_sample_config->roi[k], c.src_h, c.src_w, limit);
  }
  for (uint32_t k = 3; k < 18; ++k) {
    // Records of layers above the enabled number are skipped: with ds_layer_en 6, records 3 and 4
    // (layers 5 and 6) are checked and record 5 (layer 7) is not.
    if (c.ds_layer_en < DsRecordLayer(k)) continue;
    const uint32_t g = k / 3;
    // Each group of three records is checked against a base half the size of the group before,
    // rounded down to even: 1080 rows give 540 for g = 1, 270 for g = 2 and 134 for g = 3.
    const uint32_t base_h = 2 * (c.src_h >> (g + 1));
    const uint32_t base_w = 2 * (c.src_w >> (g + 1));
    failed |= CheckPymRoiLegacy(&down_sample_config->roi[k], base_h, base_w, limit);
  }
  // A count above 6 has been reported already; the clamp keeps the loops within the six records.
  const uint32_t us_count = c.us_layer_en < 6 ? c.us_layer_en : 6;
  for (uint32_t k = 0; k < us_count; ++k) {
    failed |= CheckPymRoiLegacy(&up_sample_config->roi[k], c.src_h, c.src_w, limit);
  }
  // The up-sampling layers a model produces are sized by the factor alone; their output must fit
  // the unit's line stores in both directions.
  for (uint32_t k = 0; k < us_count; ++k) {
    const qxsim_pym_roi_config_t& r = up_sample_config->roi[k];
    // Skips factor 0, which UpSampledSize would divide by, and factors of 2^31 and above, which
    // are negative when read as signed.
    if (static_cast<int32_t>(r.factor) <= 0) continue;
    // This can fail where the record check passed: width 1920 with factor 32 is 1280 by the rule
    // with 64 added, but 3838 here, too large for a limit of 2048 and within 4096.
    for (uint64_t size : {UpSampledSize(r.src_w, r.factor), UpSampledSize(r.src_h, r.factor)}) {
      if (size > limit) {
        std::cerr << "IPU pyramid us layer output exceed limit! " << size << " > " << limit << std::endl;
        failed = true;
      }
    }
  }
  return failed;
}

}  // namespace qxsim_ipu

namespace qxsim_q7_ipu {
// The limit bounds source and output sizes alike: a source 2064 wide is a multiple of 16 yet fails
// here, while the 4096 variant accepts that width.
bool qxsimCheckPymConfigLegacy(const qxsim_pym_ctrl_config_t* control_config,
                               const qxsim_pym_ds_config_t* down_sample_config,
                               const qxsim_pym_us_config_t* up_sample_config) {
  return qxsim_ipu::CheckPymConfigLegacy(control_config, down_sample_config, up_sample_config, 2048);
}
bool qxsimCheckPymRoiLegacy(const qxsim_pym_roi_config_t* roi, uint32_t base_h, uint32_t base_w) {
  return qxsim_ipu::CheckPymRoiLegacy(roi, base_h, base_w, 2048);
}
}  // namespace qxsim_q7_ipu

namespace qxsim_q7a_ipu {
bool qxsimCheckPymConfigLegacy(const qxsim_pym_ctrl_config_t* control_config,
                               const qxsim_pym_ds_config_t* down_sample_config,
                               const qxsim_pym_us_config_t* up_sample_config) {
  return qxsim_ipu::CheckPymConfigLegacy(control_config, down_sample_config, up_sample_config, 4096);
}
// Checks one record alone, so the caller must supply the base size that CheckPymConfigLegacy
// otherwise derives for its layer.
bool qxsimCheckPymRoiLegacy(const qxsim_pym_roi_config_t* roi, uint32_t base_h, uint32_t base_w) {
  return qxsim_ipu::CheckPymRoiLegacy(roi, base_h, base_w, 4096);
}
}  // namespace qxsim_q7a_ipu
