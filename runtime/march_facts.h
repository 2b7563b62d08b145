// The facts that the runtime library holds for each march, which every compiler configuration
// must match. March codes are three characters packed little-endian, as in the global
// configuration's march field.
#pragma once

#include <cstdint>

namespace qxdk {

struct RuntimeMarchFacts {
  uint32_t slice_word = 0;
  uint32_t slice_height = 0;
  uint32_t slice_num = 0;
  uint32_t pe_num = 0;
  uint32_t resizer_min_width = 1;
  uint32_t resizer_min_height = 1;
  uint32_t register_num = 0;
  uint32_t special_storage_bytes = 0;  ///< total bytes of the one special region; 0: none
  bool big_endian = false;
};

/// The runtime's facts for a march code; an unknown code gives the zero geometry. The "V3S"
/// geometry follows QXDK_V313_SRAM_CFG as read on the first query of the process.
RuntimeMarchFacts GetRuntimeMarchFacts(uint32_t march_code);

/// The runtime's total SRAM bytes of a march (0 for an unknown code).
uint32_t GetRuntimeSramBytes(uint32_t march_code);

}  // namespace qxdk
