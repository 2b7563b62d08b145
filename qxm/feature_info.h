// The 100-byte description record of one feature of a packed model.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxdk {

/// Bits of `FeatureInfo::flags`.
enum FeatureInfoFlag : uint8_t {
  kFeatureBigEndian = 0x01,
  kFeatureModelInputFlag = 0x02,
  kFeatureModelOutputFlag = 0x04,
  kFeatureConstant = 0x08,
  /// The quantisation values are float32 scales; clear: 8-bit shifts.
  kFeatureQuantByScale = 0x10,
};

/// One entry of zone 2 of the model record, in file order. The offset fields hold reference
/// indices of the model description until its zones are assigned.
struct FeatureInfo {
  int32_t name_offset = 0;
  uint32_t feature_id = 0;
  int32_t record_offset = 0;
  /// The feature's run of quantisation values in zone 8.
  int32_t values_offset = 0;
  uint32_t aligned_dims[4] = {};
  uint32_t valid_dims[4] = {};
  uint32_t header_size = 0;
  uint32_t element_type = 0;
  uint32_t layout = 0;
  uint32_t input_source = 0;
  uint32_t region_type = 0;
  uint32_t region_offset = 0;
  uint32_t size_a = 0;
  uint32_t size_b = 0;
  uint32_t size_c = 0;
  uint32_t definer = 0;
  int32_t dynamic_n_index = -1;
  uint8_t flags = 0;
  uint8_t flags_2 = 0;
  uint8_t reserved[2] = {};
  int32_t description_offset = 0;
};

static_assert(sizeof(FeatureInfo) == 100, "a feature entry is 100 bytes in the file");
static_assert(offsetof(FeatureInfo, values_offset) == 12);
static_assert(offsetof(FeatureInfo, flags) == 92);
static_assert(offsetof(FeatureInfo, description_offset) == 96);

}  // namespace qxdk
