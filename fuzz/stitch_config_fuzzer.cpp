// Fuzz target: the stitch unit over configuration words it did not make. Byte 0 gives the region
// count (0 to 3), then sixteen words per region; the target owns every plane a region reads or
// writes, sized from that region's words, and fills the sources from the rest of the input.
// Regions of more than 2^16 samples and planes above 1 MiB are skipped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/image_units/qxsim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t regions = data[0] % 4;
  if (size < 1 + 64ull * regions) return 0;
  std::vector<uint32_t> words(16 * regions + 1, 0);
  std::memcpy(words.data(), data + 1, 64ull * regions);
  const uint8_t* rest = data + 1 + 64ull * regions;
  const size_t rest_size = size - 1 - 64ull * regions;
  std::vector<std::vector<uint8_t>> planes;
  qxsim_stitch_param_t param{};
  param.config_word = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(words.data()));
  param.config_size = 64 * regions;
  param.roi_num = regions;
  for (uint32_t r = 0; r < regions; ++r) {
    const uint32_t* w = words.data() + 16 * r;
    const uint64_t roi_w = (w[0] >> 15) & 0x1fff;
    const uint64_t roi_h = (w[0] >> 2) & 0x1fff;
    if (roi_w * roi_h > (1u << 16)) return 0;
    // Rows at a stride, the last row roi_w (+ 1 for a chroma pair) bytes long.
    auto plane = [&](uint64_t stride, uint64_t rows) -> uint64_t {
      const uint64_t bytes = std::max<uint64_t>(stride * rows + roi_w + 2, 1);
      if (bytes > (1u << 20)) return 0;
      std::vector<uint8_t> p(bytes);
      for (size_t i = 0; i < p.size(); ++i) p[i] = rest_size > 0 ? rest[(i * 7 + r) % rest_size] : 0;
      planes.push_back(std::move(p));
      return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(planes.back().data()));
    };
    planes.reserve(planes.size() + 8);
    qxsim_stitch_address_t& a = param.addressMessage[r];
    a.src_y_address_0 = plane(w[9] >> 16, roi_h);
    a.src_y_address_1 = plane(w[9] & 0xffff, roi_h);
    a.src_uv_address_0 = plane(w[10] >> 16, roi_h / 2);
    a.src_uv_address_1 = plane(w[10] & 0xffff, roi_h / 2);
    a.dst_y_address = plane(w[11] >> 16, roi_h);
    a.dst_uv_address = plane(w[11] & 0xffff, roi_h / 2);
    a.alpha_address = plane(roi_w, roi_h);
    a.beta_address = plane(roi_w, roi_h);
  }
  qxsimStitch(param);
  return 0;
}
