// First-generation fixes at the hardware-instruction level.
#include "march/store_fixups.h"

#include <array>
#include <cstdint>
#include <type_traits>

#include "common/numeric.h"
#include "common/report.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Slices across which a store lays its data out row by row, by group mode.
const std::array<uint32_t, 4>& GroupModeSlices() {
  static const std::array<uint32_t, 4> kSlices = {4, 8, 64, 16};
  return kSlices;
}

// The second revision counts line sizes and strides in 16-byte units.
template <bool kSecondRevision>
uint64_t StoreBytes(uint32_t stored) {
  return kSecondRevision ? static_cast<uint64_t>(stored) * 16 : stored;
}

// The fields of a store that the rewrite reads and writes: param1 the SRAM row, param2 the first
// slice / 4, param4 the slice code (the group mode), param5 the line size and param6 the stride.
// SetDdrAddr: param2 the byte count, param3 the address.
template <bool kSecondRevision>
using StoreOf = std::conditional_t<kSecondRevision, isa::Q7AStore, isa::Q7Store>;

// A value for a field setter, which takes 32 bits: a larger one must not reach it cut short.
uint32_t FieldValue(uint64_t value) {
  if (value > UINT32_MAX) QXDK_INTERNAL_ERROR("field value ", value, " does not fit 32 bits");
  return static_cast<uint32_t>(value);
}

}  // namespace

template <bool kSecondRevision>
bool IsDefectiveStrideStore(const BInst* inst) {
  const auto* store = isa::AsQ7<StoreOf<kSecondRevision>>(inst);
  QXDK_ASSERT(store);
  const uint64_t stride = StoreBytes<kSecondRevision>(store->GetParam6());
  const uint64_t line = StoreBytes<kSecondRevision>(store->GetParam5());
  if (!kSecondRevision) {
    if (stride % 16 != 0) QXDK_INTERNAL_ERROR("invalid store stride ", stride, ", should be 16-byte aligned");
    if (line % 16 != 0) QXDK_INTERNAL_ERROR("invalid store line_byte ", line, ", should be 16-byte aligned");
  }
  if (stride == 0) {
    if (line != 0) QXDK_INTERNAL_ERROR("invalid store, stride is 0, but line_byte is ", line);
    return false;
  }
  if (line == 0 || line >= stride) {
    QXDK_INTERNAL_ERROR("invalid store, stride is ", stride, ", but line_byte is ", line);
  }
  return line == 16;
}

template bool IsDefectiveStrideStore<false>(const BInst* inst);
template bool IsDefectiveStrideStore<true>(const BInst* inst);

BInstList FixDefectiveStrideStore(const MarchConfig& march, const BInst* set_up, const BInst* store) {
  const auto* ddr = isa::AsQ7<isa::Q7ASetDdrAddr>(set_up);
  const auto* original = isa::AsQ7<isa::Q7AStore>(store);
  QXDK_ASSERT(ddr != nullptr && original != nullptr && "a DDR address set-up and a store");
  QXDK_ASSERT(IsDefectiveStrideStore<true>(store));
  const uint64_t stride = StoreBytes<true>(original->GetParam6());
  const uint64_t line = StoreBytes<true>(original->GetParam5());
  const uint64_t total = ddr->GetParam2();
  const uint64_t address = ddr->GetParam3();
  const uint64_t bus = march.bus_width;
  if (stride % bus != 0) QXDK_INTERNAL_ERROR("invalid store stride ", stride, ", should be 16-byte aligned");
  if (line % bus != 0) QXDK_INTERNAL_ERROR("invalid store line_byte ", line, ", should be 16-byte aligned");
  if (total % line != 0) QXDK_INTERNAL_ERROR("invalid store line_byte ", line, ", total bytes = ", total);
  if (address % bus != 0) QXDK_INTERNAL_ERROR("invalid store address ", address, ", should be 16-byte aligned");

  // One line spans u slices: a store of one line at a time lays it out across exactly those.
  const uint32_t mode = original->GetParam4();
  const uint32_t n = GroupModeSlices().at(mode);
  const uint64_t u = DivExactly<uint64_t>(line, march.slice_word);
  uint32_t new_mode = mode;
  if (u < n) {
    bool found = false;
    for (uint32_t m = 0; m < GroupModeSlices().size(); ++m) {
      if (GroupModeSlices()[m] == u) {
        new_mode = m;
        found = true;
        break;
      }
    }
    if (!found) QXDK_INTERNAL_ERROR("");
  } else if (u % n != 0) {
    QXDK_INTERNAL_ERROR("");
  }

  isa::Q7ASetDdrAddr line_set_up = *ddr;
  line_set_up.SetParam2(FieldValue(line));
  isa::Q7AStore line_store = *original;
  line_store.SetParam5(0);
  line_store.SetParam6(0);
  line_store.SetParam4(new_mode);
  // The check waits for the store unit alone.
  isa::Q7ACheck check;
  for (size_t unit = 0; unit < isa::Q7ACheck::kFieldCount; ++unit) check.SetFieldValue(unit, 0);
  check.SetParam7(1);

  const uint64_t base_slice = 4ull * original->GetParam2();
  const uint64_t base_row = original->GetParam1();
  const uint64_t height = march.slice_height;
  const uint64_t group_bytes = static_cast<uint64_t>(march.slice_word) * n;
  BInstList result;
  for (uint64_t i = 0; i < total / line; ++i) {
    line_set_up.SetParam3(FieldValue(address + i * stride));
    result.push_back(line_set_up.Clone());
    const uint64_t r = base_row + (i * line) / group_bytes;
    const uint64_t slice = base_slice + ((i * line) % group_bytes) / march.slice_word + (r / height) * n;
    QXDK_ASSERT(slice % 4 == 0 && "slice must be a multiple of 4");
    line_store.SetParam2(FieldValue(slice / 4));
    line_store.SetParam1(FieldValue(r % height));
    result.push_back(line_store.Clone());
    result.push_back(check.Clone());
  }
  if (!result.empty()) result.pop_back();
  return result;
}

}  // namespace qxdk
