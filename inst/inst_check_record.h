// InstCheckRecord, what check-instruction generation records of one Inst: where it came from, how
// its transfer moves data, and its sizes.
#pragma once

#include <cstdint>
#include <string>

namespace qxdk {

struct InstCheckRecord {
  std::string source_layer_name;  ///< the layer the Inst was made from
  uint64_t source_layer_id = 0;
  uint8_t load_store_flag = 0;  ///< a load's or store's compression flag
  uint8_t sparse = 0;           ///< the compressed transfer's tensor is sparse
  uint16_t check_size_low = 0;  ///< the low 16 bits of check_size
  uint32_t check_size = 0;
  /// A compressed load's bytes in device memory over all its repeats, as the packed model holds
  /// them (lane headers included); 0 when they are not known before the run.
  uint64_t recorded_ddr_bytes = 0;
};

}  // namespace qxdk
