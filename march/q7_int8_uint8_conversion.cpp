// The first generation's int8/uint8 conversion as pairs of convolutions. The written region is cut
// into tiles (the whole region, a row at a time, or a row and 4 channels at a time, as far as
// the tensors' aligned extents allow); each tile's elements are reread as columns of 16 channels
// and go through two 1 x 1 convolutions: the first into the buffer, the second, with the buffer
// as its sum-in, into the output.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/t4.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// A root over the storage of the tile `tile` (root coordinates) of `tensor` that counts the
// tile's elements of each row as columns of 16 channels.
std::shared_ptr<Tensor> MakeTileView(const Q7Q7AConfig& march, const std::shared_ptr<Tensor>& tensor, const Roi& tile) {
  std::shared_ptr<Tensor> view = tensor->GetParentOrSelf()->CreateChild(tile);
  const T4<uint32_t>& e = tile.size;
  const uint64_t columns = AlignCeil(uint64_t{e.w} * e.c, 16u) / 16;
  const T4<uint32_t> real = T4<uint32_t>::FromUint64(e.n, e.h, columns, 16);
  view->DetachFromParent();
  view->name = "pseudo_" + tensor->name;
  view->sram_range = tensor->sram_range;
  view->sram_position = tensor->GetSramPositionOfRootCoord(march, tile.coord);
  view->ResetRealDim(real);
  view->SetAlignedDim(T4<uint32_t>(real.n, real.h, AlignCeil(real.w, 8u), 16));
  view->ResetFeatureType();
  return view;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformConvertBetweenInt8AndUint8(
    const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != CONVERT_BETWEEN_INT8_AND_UINT8) QXDK_INTERNAL_ERROR();
  if (inst->GetInputNumber() != 6 || inst->GetOutputNumber() != 1) {
    QXDK_INTERNAL_ERROR(inst->name, ": should have 6 inputs, and only have a output");
  }
  const std::shared_ptr<Tensor>& x = inst->inputs[0];
  const std::shared_ptr<Tensor>& out = inst->outputs[0];
  const std::shared_ptr<Tensor>& buffer = inst->inputs[5];
  if (x->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR();
  if (out->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR();
  if (buffer->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR();

  // The written region with its width and channels rounded up to the input's alignment.
  const Roi roi = inst->GetOutputWrittenRoi();
  const T4<int32_t>& c = roi.coord;
  const T4<uint32_t>& d = roi.size;
  const T4<uint32_t> m = x->GetMinAlignment();
  Roi aligned_roi = roi;
  aligned_roi.size.w = AlignCeil(d.w, m.w);
  aligned_roi.size.c = AlignCeil(d.c, m.c);
  const T4<uint32_t>& da = aligned_roi.size;
  const std::vector<Roi> rois = inst->InferInputRoisBackward({aligned_roi});

  // A tile may span every channel only when each row of each tensor is the region's width, and
  // every row when each tensor also holds exactly the region's channels.
  const T4<uint32_t> xa = x->GetAlignedDim();
  const T4<uint32_t> ba = buffer->GetAlignedDim();
  const T4<uint32_t> oa = out->GetAlignedDim();
  uint32_t tile_c = 4;
  uint32_t tile_h = 1;
  if (xa.w == da.w && oa.w == da.w && ba.w == da.w) {
    tile_c = da.c;
    if (xa.c == da.c && ba.c == da.c && oa.c == da.c) tile_h = d.h;
  }

  Inst* original = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
  const auto stamp = [&](ConvInst& conv) {
    conv.conv_type = NORMAL;
    const Tensor& written = *conv.outputs[0];
    if (written.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
    conv.SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), written.GetRealDim()));
    conv.SetOriginalInst(original);
    conv.pe_number = inst->pe_number;
    conv.core_id = inst->core_id;
  };

  std::vector<std::shared_ptr<Inst>> result;
  const int64_t h_end = int64_t{c.h} + d.h;
  const int64_t c_end = int64_t{c.c} + da.c;
  for (int64_t h = c.h; h < h_end; h += tile_h) {
    for (int64_t k = c.c; k < c_end; k += tile_c) {
      std::vector<Roi> tile = rois;
      for (Roi& r : tile) {
        r.coord.h = CheckedCast<int32_t>(h);
        r.size.h = tile_h;
        r.coord.c = CheckedCast<int32_t>(k);
        r.size.c = tile_c;
      }
      // The buffer must hold one row of the input's tile (the tile's row count is not asked).
      const uint32_t buffer_bytes = buffer->GetBypeSizeInSram();
      const uint64_t row_elements = T4<uint32_t>(tile[0].size.n, 1, tile[0].size.w, tile_c).reduceMultiply();
      if (row_elements * x->GetElementByteSize() > buffer_bytes) QXDK_INTERNAL_ERROR();

      std::shared_ptr<Tensor> vx = MakeTileView(*this, x, tile[0]);
      std::shared_ptr<Tensor> vb = MakeTileView(*this, buffer, tile[5]);
      std::shared_ptr<Tensor> vo = MakeTileView(*this, out, tile.back());
      auto first =
          std::make_shared<ConvInst>("conv1_" + inst->name, vx, inst->inputs[1], inst->inputs[2], nullptr, vb,
                                     HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 1u);
      stamp(*first);
      result.push_back(first);
      auto second =
          std::make_shared<ConvInst>("conv2_" + inst->name, vx, inst->inputs[3], inst->inputs[4], vb, vo,
                                     HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 1u);
      stamp(*second);
      result.push_back(second);
    }
  }
  return result;
}

}  // namespace qxdk
