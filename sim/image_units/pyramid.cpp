// The common base of the pyramid unit models and the plane helpers they share.
#include "sim/image_units/pyramid.h"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace qxsim_ipu {

void qxsim_pyramid::process() { std::cerr << "call scaler process with ambiguous architecture!" << std::endl; }

void CopyRowsIntoBuffer(const uint8_t* src, size_t rows, size_t width, size_t pitch, std::vector<uint8_t>& dst) {
  if (rows == 0 || width == 0 || pitch == 0) return;
  // A chroma plane can come out larger than the buffer its luma size gave: only the rows that
  // fit whole are kept.
  const size_t fit = std::min(rows, dst.size() / pitch);
  for (size_t y = 0; y < fit; ++y) std::memcpy(dst.data() + y * pitch, src + y * width, width);
}

void InterleaveChroma(const std::vector<uint8_t>& u, const std::vector<uint8_t>& v, size_t count,
                      std::vector<uint8_t>& uv) {
  const size_t n = std::min({count, u.size(), v.size(), uv.size() / 2});
  const uint8_t* pu = u.data();
  const uint8_t* pv = v.data();
  uint8_t* out = uv.data();
  for (size_t q = 0; q < n; ++q) {
    out[2 * q] = pu[q];
    out[2 * q + 1] = pv[q];
  }
}

}  // namespace qxsim_ipu
