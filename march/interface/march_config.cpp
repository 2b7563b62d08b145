// The shared construction of march configurations and their check against the runtime's facts.
#include "march/interface/march_config.h"

#include "common/report.h"
#include "runtime/march_facts.h"

namespace qxdk {

MarchConfigBase::~MarchConfigBase() = default;

uint32_t MarchConfigBase::GetBlockSizeInWords(uint32_t /*layout*/, uint32_t /*element_bit_size*/) const {
  // Each march class answers from its own block table.
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetBlockSizeInWords");
}

MarchConfig::MarchConfig(uint32_t march_code, uint32_t slice_num_arg, uint32_t slice_height_arg,
                         uint32_t slice_word_arg, uint32_t pe_num_arg, uint32_t macs_per_cycle_arg,
                         uint32_t frequency_mhz_arg, uint32_t register_num_arg, bool is_second_generation_arg) {
  march = march_code;
  requested_march = march_code;
  slice_num = slice_num_arg;
  slice_height = slice_height_arg;
  slice_word = slice_word_arg;
  pe_num = pe_num_arg;
  macs_per_cycle = macs_per_cycle_arg;
  frequency_mhz = frequency_mhz_arg;
  register_num = register_num_arg;
  is_second_generation = is_second_generation_arg;
  // SRAM positions give the row index two bytes; every march has such a slice height.
  QXDK_CHECK(slice_height >= 257 && slice_height <= 65536);
}

MarchConfig::~MarchConfig() = default;

bool MarchConfig::IsV31Family() const { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

void MarchConfig::CheckRuntimeGeometry() const {
  const RuntimeMarchFacts rt = GetRuntimeMarchFacts(march);
  QXDK_CHECK(slice_word == rt.slice_word, "slice word disagree with slice word in qxrt");
  QXDK_CHECK(slice_height == rt.slice_height, "slice height disagree with slice height in qxrt");
  QXDK_CHECK(slice_num == rt.slice_num, "slice num disagree with slice num in qxrt");
  QXDK_CHECK(pe_num == rt.pe_num, "pe num disagree with pe num in qxrt");
  const uint32_t total = pe_num * slice_word * slice_height * slice_num;
  QXDK_CHECK(total == GetRuntimeSramBytes(march), "total sram size disagree with total sram size in qxrt");
  QXDK_CHECK(resizer_config.resizer_min_width == rt.resizer_min_width,
             "resizer min with disagree with qxrt resizer min width");
  QXDK_CHECK(resizer_config.resizer_min_height == rt.resizer_min_height,
             "resizer min height disagree with qxrt resizer min height");
  QXDK_CHECK(register_num == rt.register_num, "register number disagree with qxrt regioster number");
  if (march == kMarchQ7 || march == kMarchQ7A) {
    QXDK_CHECK(special_storage_regions.size() == 1, "num special storage region disagrees with qxrt");
    const auto& region = special_storage_regions.front();
    QXDK_CHECK(region.first * region.second == rt.special_storage_bytes);
  } else {
    QXDK_CHECK(special_storage_regions.empty(), "num special storage region disagrees with qxrt");
  }
  QXDK_CHECK(is_big_endian == (march == kMarchQ7 || march == kMarchQ7A), "is_big_endian disagree with qxrt");
  QXDK_CHECK(total == GetRuntimeSramBytes(march), "sram total size disagree with qxrt");
  QXDK_CHECK(
      ddr_prefered_alignment != 0 && ddr_prefered_alignment != 0xFFFFFFFFu && ddr_prefered_alignment % bus_width == 0,
      "Invalid ddr_prefered_alignment");
  QXDK_CHECK(delay_slot == 0, "delay slot disagree with qxrt");
}

}  // namespace qxdk
