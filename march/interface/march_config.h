// The march configuration: the object that answers, for one accelerator march, what the
// compiler stages ask about the hardware. MakeMarchConfig (march/make_march_config.h) makes it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "march/interface/march_code.h"

namespace qxdk {

/// Root of the configuration classes: the hardware facts that the factory checks against the
/// runtime's own per-march facts. Filled by the shared constructor of MarchConfig.
class MarchConfigBase {
 public:
  virtual ~MarchConfigBase();

  MarchConfigBase(const MarchConfigBase&) = delete;
  MarchConfigBase& operator=(const MarchConfigBase&) = delete;

  // ---- Virtual operations, in declaration order ----
  /// Configuration words (slice words) that one block of `layout` occupies for elements of
  /// `element_bit_size` bits; its low byte is a tensor's block units.
  virtual uint32_t GetBlockSizeInWords(uint32_t layout, uint32_t element_bit_size) const;

  // ---- Fields, in declaration order ----
  uint32_t march = kMarchUnset;            ///< march code that every per-march decision reads
  uint32_t requested_march = kMarchUnset;  ///< code the configuration was made for ("V3S" keeps it)
  uint32_t slice_num = 0;                  ///< number of SRAM slices
  uint32_t slice_height = 0;               ///< rows per slice
  uint32_t slice_word = 0;                 ///< bytes per SRAM row word
  uint32_t pe_num = 0;                     ///< processing elements
  uint32_t macs_per_cycle = 0;             ///< multiply-accumulates per cycle per convolution module
  uint32_t frequency_mhz = 0;              ///< clock frequency in MHz
  uint32_t bus_width = 16;                 ///< bytes by which SRAM buffers and byte sizes are rounded
  bool is_second_generation = false;
  uint32_t ddr_prefered_alignment = 64;                                ///< non-zero multiple of bus_width
  std::map<uint32_t, uint32_t> slice_group_map;                        ///< per slice-group width a value
  bool is_big_endian = false;                                          ///< byte order of data in device memory
  std::vector<std::pair<uint32_t, uint32_t>> special_storage_regions;  ///< (count, bytes) pairs
  uint32_t min_slice_group_width = 1;
  uint32_t register_num = 0;  ///< registers of a function-call record

 protected:
  MarchConfigBase() = default;
};

/// Image-resizer facts of a march.
struct ResizerConfig {
  uint32_t resizer_min_height = 0xFFFFFFFFu;  ///< smallest resizer height
  uint32_t resizer_min_width = 0xFFFFFFFFu;   ///< smallest resizer width
};

/// Detection post-process facts of a march.
struct DppConfig {
  uint32_t dpp_size_a = 0;
};

/// The configuration of one march; every field is public and read directly by the stages.
/// Made only by MakeMarchConfig and then only read.
class MarchConfig : public MarchConfigBase {
 public:
  ~MarchConfig() override;

  /// True for the second-generation codes "V31", "V3E" and "V3S".
  bool IsV31Family() const;

  /// Compares the configuration with the runtime's facts for its march; returns only when all
  /// agree (a disagreement is an internal error).
  void CheckRuntimeGeometry() const;

  // ---- Fields, in declaration order ----
  uint32_t delay_slot = 0;  ///< must be 0
  ResizerConfig resizer_config;
  uint32_t max_pyramid_stride = 0;       ///< largest pyramid input stride
  bool pyramid_extra_registers = false;  ///< pyramid inputs need the extra registers 10, 11, 12
  /// The first: the march ignores user-given pyramid strides (it takes the aligned width).
  std::array<bool, 2> aux_flags_b{false, false};
  DppConfig dpp_config;

 protected:
  /// The shared constructor, called only by the march classes.
  MarchConfig(uint32_t march_code, uint32_t slice_num, uint32_t slice_height, uint32_t slice_word, uint32_t pe_num,
              uint32_t macs_per_cycle, uint32_t frequency_mhz, uint32_t register_num, bool is_second_generation);
};

}  // namespace qxdk
