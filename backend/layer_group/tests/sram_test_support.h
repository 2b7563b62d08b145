// What the SRAM allocator tests share: a small march of chosen SRAM geometry whose slice-group
// width is chosen per tensor, tensors of a given width and byte size, and requests for them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/sram_allocator.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk::testing {

/// A march of `slice_num` slices of `slice_height` rows and 32-byte row words. The first
/// generation's codes get its start alignment (4 for every width), the others the width itself.
/// A tensor's slice-group width comes from its layout (SramTestWidthLayout).
class SramTestMarch : public V31Config {
 public:
  SramTestMarch(uint32_t march_code, uint32_t slice_num, uint32_t slice_height);
  uint32_t GetBlockSizeInWords(uint32_t layout, uint32_t element_bit_size) const override;
};

/// The layout whose tensors are `width` slices wide on the test march (1, 2, 4, 8, 16, 32, 64 or
/// 128); each has its block on one PE.
uint32_t SramTestWidthLayout(uint32_t width);

/// Bytes of one row block of a tensor `width` slices wide on `march`.
uint32_t RowBlockBytes(const MarchConfig& march, uint32_t width);

/// An int8 tensor of `kind`, `width` slices wide, of extent {1, 1, 1, bytes}, allocation
/// alignment 1 in every direction.
std::shared_ptr<Tensor> MakeSramTensor(const std::string& name, int32_t kind, uint32_t width, uint32_t bytes);

/// A representative's request: its allocated dim is its real extent; no in-place group.
TensorSramInfo MakeInfo(const Tensor& tensor);

/// A phase-2 record: its peak dim is its real extent; no in-place group.
TensorAllocInfo MakeAllocInfo(const Tensor& tensor);

/// A layer group over one instruction that is never prepared: the tests fill its members.
class BareLayerGroup : public LayerGroup {
 public:
  explicit BareLayerGroup(const MarchConfig& march);
  void MarkTensorFields() override {}
  T4<uint32_t> GetMaxTileDim(const layer_group_choices_t&) const override { return {}; }
  TryAllocationResult TryCompile(const layer_group_choices_t&, bool) override { return {}; }
  std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult&, const Tensor*, const Roi&,
                                               const std::string&, TileTensorMap&, bool, const Tensor*) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult&, const Tensor*, const Roi&,
                                                const std::string&, TileTensorMap&, bool) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult&, const Tensor*, const Roi&, const T4<uint32_t>&,
                                       const std::string&, const Tensor*, bool, bool, uint32_t, uint32_t) override {
    return nullptr;
  }
};

/// Every slice's tenant set empty and every row-block word zero, and no live placement.
bool IsEmpty(const SramAllocator& allocator);

/// The row-block words of slices first to last, for comparisons.
std::vector<uint64_t> RowBlockWords(const SramAllocator& allocator, uint32_t first, uint32_t last);

}  // namespace qxdk::testing
