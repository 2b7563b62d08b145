// The SRAM allocator tests' march, tensors and requests.
#include "backend/layer_group/tests/sram_test_support.h"

#include "common/report.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {

namespace {

// Blocks on one PE, one element or 8 to 32 along C (which every row block's bytes are a multiple
// of), so that a tensor's rows follow from its bytes alone.
const std::map<uint32_t, uint32_t>& WidthByLayout() {
  // Keyed by layout, so GetBlockSizeInWords looks its width up directly, while SramTestWidthLayout
  // searches by value. The widths must stay distinct for that search to have one answer.
  static const std::map<uint32_t, uint32_t> widths = {
      {LAYOUT_NHWC_NATIVE, 1}, {LAYOUT_NHCW_NATIVE, 2}, {LAYOUT_NCHW_NATIVE, 4}, {LAYOUT_NCHW_8C, 8},
      {LAYOUT_NHCW_32C, 16},   {LAYOUT_NHCW_8C, 32},    {LAYOUT_NHCW_16C, 64},   {LAYOUT_NCHW_32C, 128}};
  return widths;
}

std::vector<std::shared_ptr<Inst>> OneInst() { return {MakeTestInst(0, "inst", {}, {})}; }

}  // namespace

// The march is handed on by address, so it has to outlive the group.
BareLayerGroup::BareLayerGroup(const MarchConfig& march)
    : LayerGroup(&march, nullptr, nullptr, nullptr, nullptr, OneInst(), 0, 0, "lg", true, 1, {}) {}

SramTestMarch::SramTestMarch(uint32_t march_code, uint32_t slices, uint32_t height) : V31Config(march_code) {
  slice_num = slices;
  slice_height = height;
  slice_word = 32;
  pe_num = 1;
  // Set before the loop below, which reads it to choose the alignments.
  is_second_generation = march_code != kMarchQ7 && march_code != kMarchQ7A;
  // Entries the base constructor may have left for widths above slice_num would otherwise survive.
  slice_group_map.clear();
  // With 16 slices the keys are 1, 2, 4, 8 and 16; with 12 they stop at 8.
  for (uint32_t width = 1; width <= slice_num; width *= 2) slice_group_map[width] = is_second_generation ? width : 4;
}

// The element size plays no part. A layout outside the table makes at() throw std::out_of_range.
uint32_t SramTestMarch::GetBlockSizeInWords(uint32_t layout, uint32_t) const { return WidthByLayout().at(layout); }

uint32_t SramTestWidthLayout(uint32_t width) {
  for (const auto& [layout, w] : WidthByLayout()) {
    if (w == width) return layout;
  }
  // Reached for a width outside the table, such as 3.
  QXDK_INTERNAL_ERROR("no test layout of width ", width);
}

uint32_t RowBlockBytes(const MarchConfig& march, uint32_t width) {
  // The division comes first and truncates, so the height should be a multiple of 64: 256 rows at
  // width 2 give 4 * 32 * 2 = 256 bytes, but fewer than 64 rows give 0.
  return march.slice_height / 64 * march.slice_word * width;
}

std::shared_ptr<Tensor> MakeSramTensor(const std::string& name, int32_t kind, uint32_t width, uint32_t bytes) {
  std::shared_ptr<Tensor> tensor = Tensor::Create(name, kind, ELEMENT_TYPE_INT8);
  tensor->SetDefaultDimVectorMapper(false);
  // An int8 element is one byte, so the element count is the byte count.
  tensor->SetRealDimVector({1, 1, 1, bytes});
  tensor->attributes->layout = SramTestWidthLayout(width);
  tensor->attributes->stage_dim_a = {1, 1, 1, 1};
  return tensor;
}

TensorSramInfo MakeInfo(const Tensor& tensor) {
  TensorSramInfo info;
  // Only the address is kept: the tensor must outlive the request.
  info.tensor = &tensor;
  info.allocated_dim = tensor.GetRealDim();
  info.is_repr = true;
  return info;
}

TensorAllocInfo MakeAllocInfo(const Tensor& tensor) {
  TensorAllocInfo info;
  info.tensor = &tensor;
  info.peak_dim = tensor.GetRealDim();
  info.is_repr = true;
  return info;
}

bool IsEmpty(const SramAllocator& allocator) {
  for (size_t s = 0; s < allocator.slice_tenants.size(); ++s) {
    // Tenants and row blocks are tested separately, so a leftover in either one is enough to fail.
    if (allocator.slice_tenants[s].any() || allocator.slice_row_blocks[s] != 0) return false;
  }
  for (const SramGroupPlacement& p : allocator.placements) {
    // A placement entry without tensors may remain in the list and still counts as empty.
    if (!p.tensors.empty()) return false;
  }
  return true;
}

std::vector<uint64_t> RowBlockWords(const SramAllocator& allocator, uint32_t first, uint32_t last) {
  // Both ends are included, hence the + 1: slices 2 to 4 give three words. Nothing checks the
  // bounds, so last must be below the slice count.
  return std::vector<uint64_t>(allocator.slice_row_blocks.begin() + first,
                               allocator.slice_row_blocks.begin() + last + 1);
}

}  // namespace qxdk::testing
