// The facts that the runtime library holds for each march (SRAM geometry, resizer limits,
// registers, special storage, byte order); every compiler configuration must match them.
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
  uint32_t total_sram_bytes = 0;
};

/// The facts of a march code (three characters packed little-endian); an unknown code gives the
/// zero geometry. The "V3S" geometry follows QXDK_V313_SRAM_CFG as read on the first query of the
/// process: "2M" halves the slice height, "6M" gives 768 slices, any other value changes neither.
RuntimeMarchFacts QueryRuntimeMarchFacts(uint32_t march_code);

/// The SRAM setting of the "V3S" chip that QXDK_V313_SRAM_CFG chooses: exactly "2M" or exactly
/// "6M", anything else (or unset) the default. The variable is read once per process, on the first
/// query of this setting or of the "V3S" facts, so the march facts, the hardware parameters and
/// the context-switch programs of a process always agree.
enum class K317SramSetting { kDefault, k2M, k6M };
K317SramSetting QueryK317SramSetting();

}  // namespace qxdk
