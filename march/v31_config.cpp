// Construction of the second-generation configuration.
#include "march/v31_config.h"

#include "runtime/march_facts.h"

namespace qxdk {

V31Config::V31Config(uint32_t march_code)
    : MarchConfig(march_code, GetRuntimeMarchFacts(march_code).slice_num, GetRuntimeMarchFacts(march_code).slice_height,
                  /*slice_word=*/8, /*pe_num=*/1,
                  /*macs_per_cycle=*/march_code == kMarchV3E ? 4096 : 8192,
                  /*frequency_mhz=*/march_code == kMarchV3E ? 500 : 600, /*register_num=*/12,
                  /*is_second_generation=*/true) {
  for (uint32_t width = 1; width <= slice_num; width *= 2) slice_group_map[width] = width;
  is_big_endian = false;
  min_slice_group_width = 4;
  resizer_config.resizer_min_height = 2;
  resizer_config.resizer_min_width = 32;
  max_pyramid_stride = 0xFFFFFFFFu;
  pyramid_extra_registers = true;
  aux_flags_b = {true, true};
  dpp_config.dpp_size_a = slice_height * slice_word * 8;
}

V31Config::~V31Config() = default;

}  // namespace qxdk
