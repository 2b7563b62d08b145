// Construction of the first-generation configuration.
#include "march/q7q7a_config.h"

namespace qxdk {

Q7Q7AConfig::Q7Q7AConfig(bool second_revision)
    : MarchConfig(second_revision ? kMarchQ7A : kMarchQ7, /*slice_num=*/160,
                  /*slice_height=*/second_revision ? 2048 : 1024, /*slice_word=*/4, /*pe_num=*/1,
                  /*macs_per_cycle=*/256, /*frequency_mhz=*/second_revision ? 1000 : 800,
                  /*register_num=*/6, /*is_second_generation=*/false) {
  for (uint32_t width = 1; width <= slice_num; width *= 2) slice_group_map[width] = 4;
  is_big_endian = true;
  special_storage_regions = {{1, slice_height * slice_word * 4}};
  min_slice_group_width = 4;
  resizer_config.resizer_min_height = 32;
  resizer_config.resizer_min_width = 32;
  max_pyramid_stride = 4095;
  pyramid_extra_registers = false;
  aux_flags_b = {false, false};
  dpp_config.dpp_size_a = slice_height * slice_word * 16;
}

Q7Q7AConfig::~Q7Q7AConfig() = default;

}  // namespace qxdk
