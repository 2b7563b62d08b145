// Fuzz target: the scaler models over configuration records and images they did not make. Byte
// 0 picks the chip (bit 0: Q7A, else Q7); then the crop and scale records; the rest fills the
// three source planes. Sources above 256 × 256, output sides above 4096 and outputs of more than
// 256 K pixels are skipped: the models' work grows with the output's pixels (every output plane
// is made in several passes) and with its height times the source's width, so one run of the
// largest output kept stays well below a second.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/image_units/qxsim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crop_config crop{};
  scale_config scale{};
  if (size < 1 + sizeof(crop) + sizeof(scale)) return 0;
  const uint32_t march = (data[0] & 1) ? QXSIM_MARCH_Q7A : QXSIM_MARCH_Q7;
  std::memcpy(&crop, data + 1, sizeof(crop));
  std::memcpy(&scale, data + 1 + sizeof(crop), sizeof(scale));
  const size_t used = 1 + sizeof(crop) + sizeof(scale);
  if (crop.w > 256 || crop.h > 256 || scale.ed_w > 4096 || scale.ed_h > 4096) return 0;
  if (static_cast<uint64_t>(scale.ed_w) * scale.ed_h > 256u * 1024u) return 0;
  const size_t pixels = static_cast<size_t>(crop.w) * crop.h;
  std::vector<uint8_t> planes(3 * pixels + 1, 0);
  for (size_t i = 0; i < planes.size() && size > used; ++i) planes[i] = data[used + i % (size - used)];
  qxsim_handle_t handle = nullptr;
  if (qxsimScalerInit(&handle, march, crop, scale) != 0) return 0;
  qxsimScalerSetInput(handle, planes.data(), planes.data() + pixels, planes.data() + 2 * pixels);
  qxsimScalerProcess(handle);
  qxsim_image_t image;
  qxsimScalerGetResult(handle, &image);
  qxsimScalerRelease(handle);
  return 0;
}
