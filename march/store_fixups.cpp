// First-generation fixes at the hardware-instruction level.
#include "march/store_fixups.h"

#include <array>
#include <cstdint>

#include "common/numeric.h"
#include "common/report.h"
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

}  // namespace

template <bool kSecondRevision>
bool IsDefectiveStrideStore(const isa::Q7BInst* inst) {
  const auto* store = isa::AsQ7<isa::Q7StoreT<kSecondRevision>>(inst);
  QXDK_ASSERT(store);
  const uint64_t stride = StoreBytes<kSecondRevision>(store->stride.Get());
  const uint64_t line = StoreBytes<kSecondRevision>(store->line_size.Get());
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

template bool IsDefectiveStrideStore<false>(const isa::Q7BInst* inst);
template bool IsDefectiveStrideStore<true>(const isa::Q7BInst* inst);

std::vector<std::unique_ptr<isa::Q7BInst>> FixDefectiveStrideStore(const MarchConfig& march, const isa::Q7BInst* set_up,
                                                                   const isa::Q7BInst* store) {
  const auto* ddr = isa::AsQ7<isa::Q7ASetDdrAddr>(set_up);
  const auto* original = isa::AsQ7<isa::Q7AStore>(store);
  QXDK_ASSERT(ddr != nullptr && original != nullptr && "a DDR address set-up and a store");
  QXDK_ASSERT(IsDefectiveStrideStore<true>(store));
  const uint64_t stride = StoreBytes<true>(original->stride.Get());
  const uint64_t line = StoreBytes<true>(original->line_size.Get());
  const uint64_t total = ddr->byte_count.Get();
  const uint64_t address = ddr->address.Get();
  const uint64_t bus = march.bus_width;
  if (stride % bus != 0) QXDK_INTERNAL_ERROR("invalid store stride ", stride, ", should be 16-byte aligned");
  if (line % bus != 0) QXDK_INTERNAL_ERROR("invalid store line_byte ", line, ", should be 16-byte aligned");
  if (total % line != 0) QXDK_INTERNAL_ERROR("invalid store line_byte ", line, ", total bytes = ", total);
  if (address % bus != 0) QXDK_INTERNAL_ERROR("invalid store address ", address, ", should be 16-byte aligned");

  // One line spans u slices: a store of one line at a time lays it out across exactly those.
  const uint32_t mode = original->group_mode.Get();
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
  line_set_up.byte_count.Set(line);
  isa::Q7AStore line_store = *original;
  line_store.line_size.Set(0);
  line_store.stride.Set(0);
  line_store.group_mode.Set(new_mode);
  isa::Q7ACheck check;
  check.count.Set(1);

  const uint64_t base_slice = 4ull * original->slice_quarter.Get();
  const uint64_t base_row = original->row.Get();
  const uint64_t height = march.slice_height;
  const uint64_t group_bytes = static_cast<uint64_t>(march.slice_word) * n;
  std::vector<std::unique_ptr<isa::Q7BInst>> result;
  for (uint64_t i = 0; i < total / line; ++i) {
    line_set_up.address.Set(address + i * stride);
    result.push_back(line_set_up.Clone());
    const uint64_t r = base_row + (i * line) / group_bytes;
    const uint64_t slice = base_slice + ((i * line) % group_bytes) / march.slice_word + (r / height) * n;
    QXDK_ASSERT(slice % 4 == 0 && "slice must be a multiple of 4");
    line_store.slice_quarter.Set(slice / 4);
    line_store.row.Set(r % height);
    result.push_back(line_store.Clone());
    result.push_back(check.Clone());
  }
  if (!result.empty()) result.pop_back();
  return result;
}

namespace {

template <bool kSecondRevision>
TQFBase ConvBInstPerformance(const MarchConfig& march, const isa::Q7BInst& conv_inst, const isa::Q7BInst& feature_inst,
                             const isa::Q7BInst& output_inst) {
  const auto* conv = isa::AsQ7<isa::Q7ConvT<kSecondRevision>>(&conv_inst);
  const auto* feature = isa::AsQ7<isa::Q7SetFeatureT<kSecondRevision>>(&feature_inst);
  const auto* output = isa::AsQ7<isa::Q7SetOutputT<kSecondRevision>>(&output_inst);
  QXDK_ASSERT(conv != nullptr && feature != nullptr && output != nullptr);
  const uint32_t oh = output->output_h.Get() + 1;
  const uint32_t ow = output->output_w.Get() + 1;
  const uint32_t c = feature->channel_groups.Get() + 1;
  const uint32_t kh = conv->kernel_h.Get() + 1;
  const uint32_t kw = conv->kernel_w.Get() + 1;
  const uint32_t m = conv->multiplier.Get();
  uint32_t f = oh * ow * m * kh * kw;
  switch (conv->layer_type.Get()) {
    case 0:
    case 1:
      if (conv->comp_kcp.Get() == 0) {
        f *= c;
      } else if (conv->comp_kcp.Get() == 1) {
        f = m * kh * kw * c;
      } else {
        QXDK_UNREACHABLE("wrong layer_type and comp_kcp combination");
      }
      break;
    case 2:
      break;
    default:
      QXDK_UNREACHABLE("wrong layer_type");
  }
  TQFBase record;
  record.cost = static_cast<uint64_t>(f) + 30;
  record.first_quantity =
      2 * record.cost * march.conv_config.module_num * march.macs_per_cycle * static_cast<uint64_t>(march.pe_num);
  return record;
}

}  // namespace

TQFBase GetConvBInstPerformance(const MarchConfig& march, const isa::Q7BInst& conv, const isa::Q7BInst& feature,
                                const isa::Q7BInst& output) {
  if (march.march == kMarchQ7A) return ConvBInstPerformance<true>(march, conv, feature, output);
  return ConvBInstPerformance<false>(march, conv, feature, output);
}

}  // namespace qxdk
