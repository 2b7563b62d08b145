// DDR access cycles of both generations and the second generation's strided-access estimate.
#include "common/numeric.h"
#include "common/report.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"

namespace qxdk {

// Prices DDR transfers as a size-dependent part plus a fixed start cost. The first configuration
// rounds each run up to 64 bytes and has a rate per access type, while the second rounds only the
// total and ignores the type. The strided query first folds adjacent levels into one longer run,
// then prices the result through the second estimate.
uint64_t Q7Q7AConfig::EstimateDdrAccessCycles(uint64_t consecutive_bytes, uint64_t repetitions,
                                              uint32_t access_type) const {
  QXDK_ASSERT(consecutive_bytes != 0 && repetitions != 0);
  // 32-bit arithmetic, as the hardware model counts: the product wraps at 2^32.
  const auto bytes = static_cast<uint32_t>(consecutive_bytes);
  const auto t =
      static_cast<uint32_t>(static_cast<uint32_t>(AlignCeil<uint64_t>(bytes, 64)) * static_cast<uint32_t>(repetitions));
  switch (access_type) {
    case 0:
      return t / 9 + 100;
    case 1:
    case 3:
      return t / 10 + 200;
    case 2:
      // The 64-bit factor keeps 7 * t from wrapping. For 100 bytes repeated 3 times t is 128 * 3 =
      // 384, so type 0 costs 142, type 1 costs 238 and this one 268 + 300 = 568.
      return 7ull * t / 10 + 300;
    default:
      QXDK_UNREACHABLE("invalid ddr access type");
  }
}

uint64_t V31Config::EstimateDdrAccessCycles(uint64_t consecutive_bytes, uint64_t repetitions, uint32_t) const {
  if (repetitions == 0) FailAssertion("times != 0U", QXDK_SOURCE_ID, __LINE__);
  const auto t = static_cast<uint32_t>(static_cast<uint32_t>(consecutive_bytes) * static_cast<uint32_t>(repetitions));
  return AlignCeil<uint64_t>(t, ddr_bytes_per_cycle) / ddr_bytes_per_cycle + 260;
}

std::pair<uint64_t, uint32_t> V31Config::GetDdrAccessCyclesAndBytes(uint32_t consecutive_bytes,
                                                                    const std::vector<int32_t>& times,
                                                                    const std::vector<uint32_t>& strides,
                                                                    uint32_t access_type) const {
  uint32_t c = consecutive_bytes;
  if (c == 0) QXDK_INTERNAL_ERROR("cannot get ddr access cycles and bytes when input consecutive bytes is zero");
  if (times.size() != strides.size()) QXDK_INTERNAL_ERROR("numbers of times and strides are not equal");
  uint32_t e = 1;
  // Levels must come innermost first. With c = 64, times {4, 3} and strides {64, 512}, the first
  // level merges to c = 256 and the second leaves e = 3, for 768 bytes in total. A level of one
  // repetition is skipped whatever its stride.
  for (size_t i = 0; i < times.size(); ++i) {
    const auto t = static_cast<uint32_t>(times[i]);
    if (t == 0) QXDK_INTERNAL_ERROR("invalid times");
    if (t == 1) continue;
    // Only levels before the first one that cannot be merged extend the contiguous run.
    if (e == 1 && strides[i] == c) {
      c *= t;
    } else {
      e *= t;
    }
  }
  return {EstimateDdrAccessCycles(c, e, access_type), c * e};
}

}  // namespace qxdk
