// What the CPU-segment fuzz targets share: a feature of the packed-model fixture drawn from the
// input's bytes.
#pragma once

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/model/tests/qxm_fixture.h"

namespace qxdk::fuzz {

/// A feature of a random element type and shape, its aligned sizes at, above and now and then
/// below the valid ones (at most 2^18 aligned elements), with random quantisation values.
inline testing_qxm::FixtureFeature RandomFeature(ByteReader& in, uint32_t region) {
  static const uint32_t kTypes[] = {1, 2, 3, 5, 7, 13};
  testing_qxm::FixtureFeature f;
  f.name = std::string(1, 'f');  // not from a literal: g++ 12 warns falsely on assign(const char*) here
  f.element_type = kTypes[in.Byte() % 6];
  static const uint32_t kSizes[] = {1, 1, 2, 3, 4, 5, 8, 16, 32, 64, 4096};
  for (int d = 0; d < 4; ++d) {
    f.dims[d] = kSizes[in.Byte() % (d == 0 ? 3 : 11)];
    // Aligned sizes at, above and now and then below the valid ones.
    const uint8_t a = in.Byte() % 8;
    f.aligned[d] = a < 5 ? f.dims[d] : a < 7 ? f.dims[d] + a - 4 : (f.dims[d] > 1 ? f.dims[d] - 1 : 1);
  }
  uint64_t elements = 1;
  for (uint32_t a : f.aligned) elements *= a;
  if (elements > (1u << 18)) {
    for (uint32_t& d : f.dims) d = 1;
    for (uint32_t& a : f.aligned) a = 1;
  }
  f.layout = 0;
  f.flags = in.Byte() & 0x11;
  f.region_type = region;
  f.header_size = (in.Byte() & 1) != 0 ? 16 : 0;
  f.values.resize(f.dims[3] * ((f.flags & 0x10) != 0 ? 4 : 1));
  for (uint8_t& v : f.values) v = in.Byte();
  return f;
}

}  // namespace qxdk::fuzz
