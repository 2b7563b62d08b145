// The tables a softmax takes, for the models the module's tests build.
#include "python/tests/softmax_tables.h"

#include <array>
#include <cmath>
#include <string>

namespace qxir_helper {

namespace {

// The parameters of a kind-2 table (zoned int16 tables): its left line, six zones and right line,
// each {b, k, sum_rsh, add_lsh, max}, zone z's 64 entries `entry(z, e)`, then no symmetry, rounding
// down, saturating.
std::vector<std::int32_t> ZonedTableParameters(const std::array<std::array<std::int32_t, 5>, 8>& ranges,
                                               std::int32_t (*entry)(int z, int e)) {
  std::vector<std::int32_t> params = {2};
  for (const auto& range : ranges) params.insert(params.end(), range.begin(), range.end());
  for (int z = 0; z < 6; ++z) {
    for (int e = 0; e < 64; ++e) params.push_back(entry(z, e));
  }
  params.insert(params.end(), {0, 0, 1});
  return params;
}

}  // namespace

// 0 below -255, six zones of 43 differences at positions 375 (d - low) / 256 of an entry,
// 16384 e^(d / 32) there.
std::vector<std::int32_t> SoftmaxExpTable() {
  std::array<std::array<std::int32_t, 5>, 8> ranges{};
  ranges[0] = {0, 0, 0, 0, -256};
  for (int z = 0; z < 6; ++z) {
    const int low = -256 + 43 * z;
    ranges[static_cast<size_t>(z) + 1] = {-low * 375 / 4, 375, 0, 2, z == 5 ? 0 : low + 43};
  }
  ranges[7] = {16384, 0, 0, 0, 32767};
  return ZonedTableParameters(ranges, [](int z, int e) {
    const double d = -256 + 43 * z + e * 256.0 / 375;
    return static_cast<std::int32_t>(std::lround(16384 * std::exp(d / 32)));
  });
}

// The sum s comes shifted right by 3 (0..10240): 32767 up to 0, six zones of 1707 at positions
// 19 (s - low) / 512 of an entry, 2^20 / s there (at most 32767).
std::vector<std::int32_t> SoftmaxReciprocalTable() {
  std::array<std::array<std::int32_t, 5>, 8> ranges{};
  ranges[0] = {32767, 0, 0, 0, 0};
  for (int z = 0; z < 6; ++z) {
    const int low = 1707 * z;
    ranges[static_cast<size_t>(z) + 1] = {-low * 19 / 8, 19, 1, 3, z == 5 ? 32767 : low + 1707};
  }
  ranges[7] = {0, 0, 0, 0, 32767};
  return ZonedTableParameters(ranges, [](int z, int e) {
    const double s = 1707 * z + e * 512.0 / 19;
    return static_cast<std::int32_t>(s < 33 ? 32767 : std::lround(1048576 / s));
  });
}

std::vector<std::int32_t> AsText(const std::vector<std::int32_t>& params) {
  std::string text;
  for (std::int32_t v : params) text += (text.empty() ? "" : "#") + std::to_string(v);
  return std::vector<std::int32_t>(text.begin(), text.end());
}

std::vector<std::int32_t> ExpTable(double top, double scale) {
  std::vector<std::int32_t> table;
  for (int i = 0; i < 256; ++i)
    table.push_back(static_cast<std::int32_t>(std::lround(top * std::exp((i - 255) / scale))));
  return table;
}

}  // namespace qxir_helper
