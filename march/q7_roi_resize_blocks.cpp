// The first generation's ROI resize in calibration blocks: a resize whose steps are calibrated
// per B x B output block computes its source positions from the place inside the block, so a
// written region larger than a block is cut into copies that each write one block.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

// The number of blocks of size `block` that cover `size` elements from `coord`: a start inside a
// block takes the rest of that block first.
uint32_t BlockCount(int32_t coord, uint32_t size, uint32_t block) {
  uint32_t count = AlignCeil<uint32_t>(size, block) / block;
  const uint32_t offset = static_cast<uint32_t>(coord) % block;
  if (offset != 0 && static_cast<int64_t>(size) - (block - offset) > 0) {
    count = AlignCeil<uint32_t>(size - (block - offset), block) / block + 1;
  }
  return count;
}

// The extent of the block that starts at `position`; only the first block may start inside one.
uint32_t BlockExtent(int32_t position, uint32_t block, uint32_t index) {
  const uint32_t offset = static_cast<uint32_t>(position) % block;
  if (offset == 0) return block;
  if (index != 0) QXDK_INTERNAL_ERROR("Only the first block can be unaligned");
  return block - offset;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformRoiResize(const std::shared_ptr<Inst>& inst) const {
  const auto* resize = dynamic_cast<const RoiResizeInst*>(inst.get());
  if (inst->GetType() != ROI_RESIZE || resize == nullptr) QXDK_INTERNAL_ERROR();
  const Tensor* out = resize->OutputAt();
  const int32_t b = resize->calibrate_step_block_size_;
  const bool first_generation = march == kMarchQ7 || march == kMarchQ7A;
  if (!first_generation || b < 1) return {inst};
  const uint32_t block = static_cast<uint32_t>(b);
  const T4<uint32_t>& out_dims = out->GetRealDim();
  if (out_dims.h < block && out_dims.w < block) return {inst};
  if (resize->step_with_16bit_decimal_[0] == -1 || resize->step_with_16bit_decimal_[1] == -1) {
    QXDK_INTERNAL_ERROR();
  }

  const std::vector<Roi> regions = resize->InferInputRoisBackward({resize->GetOutputWrittenRoi()});
  if (regions.size() != 2) QXDK_INTERNAL_ERROR("1 input, 1 output");
  const Roi& r = regions[1];
  const uint32_t rows = BlockCount(r.coord.h, r.size.h, block);
  const uint32_t columns = BlockCount(r.coord.w, r.size.w, block);

  std::vector<std::shared_ptr<Inst>> result;
  int32_t h = r.coord.h;
  for (uint32_t j = 0; j < rows; ++j) {
    const uint32_t height = BlockExtent(h, block, j);
    int32_t w = r.coord.w;
    for (uint32_t i = 0; i < columns; ++i) {
      const uint32_t width = BlockExtent(w, block, i);
      const Roi region =
          Roi(T4<int32_t>(r.coord.n, h, w, r.coord.c), T4<uint32_t>(r.size.n, height, width, r.size.c)).ClipToDims(r);
      if (region.Empty()) QXDK_INTERNAL_ERROR("calculate roi error");
      std::shared_ptr<Inst> copy = resize->Clone();
      copy->name = resize->name + "_block_" + std::to_string(j) + "_" + std::to_string(i);
      copy->SetOutputWrittenRoi(region);
      result.push_back(copy);
      w += CheckedCast<int32_t>(width);
    }
    h += CheckedCast<int32_t>(height);
  }
  return result;
}

}  // namespace qxdk
