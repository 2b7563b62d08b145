// ResourceDemand: the accelerator modules an Inst needs, or, in a tracker's state, the modules in
// use; exclusive modules as bits, counted modules (the convolution modules of a two-module march)
// as unit words with their capacities.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <vector>

#include "march/interface/march_code.h"

namespace qxdk {

class MarchConfig;

/// The module id of the convolution modules, counted on a march with two of them.
inline constexpr uint32_t kConvModuleResource = 1;

class ResourceDemand {
 public:
  /// Binds the record to the march once: a second call with the same march does nothing, one with
  /// another march is the internal error "march can not set again.". The march code "V31" (doraq,
  /// and doraq-k317-03, which compiles under that code) counts the convolution module (id 1) in
  /// units of `conv_config.module_num`; every other module, and on every other march the
  /// convolution module too, is exclusive.
  void SetMarch(const MarchConfig& march_config);
  /// Demands one more unit of a counted module (its lowest free unit) or the exclusive module
  /// `resource`; a counted module at capacity or an exclusive module demanded twice is the internal
  /// error "resource demand error", an exclusive id of 64 or more the bit set's out-of-range error.
  void AddDemand(uint32_t resource);
  /// Gives back what `demand` holds.
  void Release(const ResourceDemand& demand);
  /// Takes what `demand` asks for: its exclusive modules, and per counted module as many of the
  /// lowest free units as it wants; `demand` then holds the units it was granted.
  void Acquire(ResourceDemand& demand);
  /// Whether this demand fits into `state`: no exclusive module of both, and per counted module
  /// the busy and the wanted units together within the capacity.
  bool Fits(const ResourceDemand& state) const;

  uint32_t march = kMarchUnset;
  std::bitset<64> exclusive;              ///< bit r: exclusive module r demanded (or busy)
  std::vector<uint32_t> units;            ///< per counted module: a bit per unit wanted, busy or granted
  std::vector<uint8_t> capacity;          ///< per counted module: its number of units
  std::map<uint32_t, uint32_t> index_of;  ///< counted module id -> index into units and capacity
};

}  // namespace qxdk
