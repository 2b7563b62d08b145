// Binding, demanding, granting and giving back accelerator modules.
#include "backend/slot_tracker/resource_demand.h"

#include <bit>

#include "common/report.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// A unit word of the other record, or none when that record counts fewer modules.
uint32_t UnitsAt(const ResourceDemand& demand, size_t i) { return i < demand.units.size() ? demand.units[i] : 0; }

}  // namespace

void ResourceDemand::SetMarch(const MarchConfig& march_config) {
  if (march == march_config.march) return;
  if (march != kMarchUnset) QXDK_INTERNAL_ERROR("march can not set again.");
  march = march_config.march;
  // Only "V31" counts its convolution modules, so that two convolutions may run at once; on every
  // other march the convolution module is exclusive, one convolution in flight at a time.
  // doraq-k317-03 compiles under the code "V31" with doraq's two modules and counts them too: a
  // bundle of two convolutions demands both.
  if (march == kMarchV31) {
    index_of[kConvModuleResource] = static_cast<uint32_t>(units.size());
    units.push_back(0);
    capacity.push_back(static_cast<uint8_t>(march_config.conv_config.module_num));
  }
}

void ResourceDemand::AddDemand(uint32_t resource) {
  const auto counted = index_of.find(resource);
  if (counted != index_of.end()) {
    uint32_t& word = units[counted->second];
    if (static_cast<uint32_t>(std::popcount(word)) >= capacity[counted->second]) {
      QXDK_INTERNAL_ERROR("resource demand error");
    }
    word |= word + 1;
    return;
  }
  if (exclusive.test(resource)) QXDK_INTERNAL_ERROR("resource demand error");
  exclusive.set(resource);
}

void ResourceDemand::Release(const ResourceDemand& demand) {
  exclusive &= ~demand.exclusive;
  for (size_t i = 0; i < units.size(); ++i) units[i] &= ~UnitsAt(demand, i);
}

void ResourceDemand::Acquire(ResourceDemand& demand) {
  exclusive |= demand.exclusive;
  for (size_t i = 0; i < units.size() && i < demand.units.size(); ++i) {
    const int wanted = std::popcount(demand.units[i]);
    uint32_t word = units[i];
    uint32_t granted = 0;
    for (int k = 0; k < wanted; ++k) {
      granted |= ~word & (word + 1);
      word |= word + 1;
    }
    units[i] = word;
    demand.units[i] = granted;
  }
}

bool ResourceDemand::Fits(const ResourceDemand& state) const {
  if ((state.exclusive & exclusive).any()) return false;
  for (size_t i = 0; i < state.units.size(); ++i) {
    if (std::popcount(state.units[i]) + std::popcount(UnitsAt(*this, i)) > state.capacity[i]) return false;
  }
  return true;
}

}  // namespace qxdk
