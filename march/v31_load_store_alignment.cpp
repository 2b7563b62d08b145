// The second generation's width splitting of loads and stores whose SRAM tensor is stored in DDR
// with a reduced alignment: a layout block wider than the transfer unit and not a whole number of
// units is moved in pieces, one clone of the transfer per piece.
#include "march/v31_load_store_alignment.h"

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

constexpr uint32_t kAxisW = 2;
constexpr uint32_t kAxisC = 3;
constexpr uint32_t kSmallestPiece = 16;

uint32_t TransferUnitBytes(const V31Config& config) { return config.march == kMarchV3E ? 128 : 256; }

}  // namespace

std::vector<uint32_t> GetLoadStorePieceBytes(const V31Config& config, uint32_t width) {
  const uint32_t unit = TransferUnitBytes(config);
  std::vector<uint32_t> pieces;
  if (width >= unit) {
    pieces.push_back(AlignFloor(width, unit));
    width %= unit;
  }
  if (width != 0) {
    uint32_t piece = kSmallestPiece;
    while (piece < width) piece *= 2;
    pieces.push_back(piece);
  }
  return pieces;
}

std::vector<std::shared_ptr<Inst>> SplitLoadStoreByPieces(const Inst& transfer, uint32_t axis, uint32_t block_width,
                                                          const std::vector<uint32_t>& piece_bytes,
                                                          uint32_t element_bytes) {
  const Roi roi = transfer.GetOutputWrittenRoi();
  std::vector<std::shared_ptr<Inst>> clones;
  if (roi.Empty()) return clones;
  const int64_t end = static_cast<int64_t>(roi.coord.dim(axis)) + roi.size.dim(axis);
  // Every block the region spans is moved piece by piece; the pieces of one block never reach
  // into the next, so that no element is written twice.
  for (int64_t block_start = roi.coord.dim(axis); block_start < end; block_start += block_width) {
    const Roi block = [&] {
      Roi r = roi;
      r.coord.dim(axis) = static_cast<int32_t>(block_start);
      r.size.dim(axis) = block_width;
      return r.Intersect(roi);
    }();
    int64_t start = block_start;
    for (const uint32_t bytes : piece_bytes) {
      const uint32_t elements = DivExactly(bytes, element_bytes);
      Roi part = roi;
      part.coord.dim(axis) = static_cast<int32_t>(start);
      part.size.dim(axis) = elements;
      start += elements;
      part = part.Intersect(block);
      if (part.Empty()) continue;
      std::shared_ptr<Inst> clone = transfer.Clone();
      clone->SetOutputWrittenRoi(part);
      clones.push_back(std::move(clone));
    }
  }
  return clones;
}

std::vector<std::shared_ptr<Inst>> SplitOffPartialLastBlock(const V31Config& config, const Inst& transfer,
                                                            const Tensor& t, uint32_t axis, uint32_t block_width) {
  // In DDR the tensor's extent along the axis ends in whole transfer units and a power-of-two
  // rest; a transfer over several blocks whose last block holds only that rest moves it apart,
  // as a part of one block, so that no transfer covers blocks of both kinds.
  const Roi roi = transfer.GetOutputWrittenRoi();
  if (roi.Empty()) return {};
  const int64_t begin = roi.coord.dim(axis);
  const int64_t end = begin + roi.size.dim(axis);
  const int64_t ddr_end = int64_t{config.GetLoadStoreAlignedDim(t).dim(axis)} - t.root_offset.dim(axis);
  const int64_t last_block = (end - 1) / block_width * block_width;
  if (last_block <= begin || last_block + block_width <= ddr_end) return {};
  std::vector<std::shared_ptr<Inst>> clones;
  for (const auto& [from, to] : {std::pair{begin, last_block}, std::pair{last_block, end}}) {
    Roi part = roi;
    part.coord.dim(axis) = static_cast<int32_t>(from);
    part.size.dim(axis) = static_cast<uint32_t>(to - from);
    std::shared_ptr<Inst> clone = transfer.Clone();
    clone->SetOutputWrittenRoi(part);
    clones.push_back(std::move(clone));
  }
  return clones;
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformLoadStoreAlignment(const V31Config& config,
                                                                          const std::shared_ptr<Inst>& inst) {
  const auto& transfer = dynamic_cast<const LoadStoreInst&>(*inst);
  const Tensor& t = transfer.GetType() == LOAD ? *transfer.outputs.at(0) : *transfer.inputs.at(0);
  const TensorAttributes& a = *t.attributes;

  uint32_t axis = 0;
  const bool reduced = a.reduced_alignment_set || a.alternate_reduced_alignment;
  if ((t.IsModelInput() || t.IsModelOutput()) && reduced) {
    // A model input or output kept in a native layout in DDR.
    if (a.input_source != kInputFromDdr) return {};
    if (a.reduced_alignment_layout == LAYOUT_NHWC_NATIVE) {
      axis = kAxisC;
    } else if (a.reduced_alignment_layout == LAYOUT_NCHW_NATIVE) {
      axis = kAxisW;
    } else {
      return {};
    }
    if (a.compressed) QXDK_INTERNAL_ERROR("native input and output cannot be compressed");
  } else {
    if (!config.CanReduceLoadStoreAlignment(t)) return {};
    const int32_t innermost = GetLayoutDimOrder(t.GetLayout())[0];
    if (innermost != static_cast<int32_t>(kAxisW) && innermost != static_cast<int32_t>(kAxisC)) {
      QXDK_INTERNAL_ERROR("tensor can reduce load store alignment, but order inside direction is not c or w");
    }
    axis = static_cast<uint32_t>(innermost);
  }

  const T4<uint32_t> block = GetLayoutBlockShape(t.GetLayout());
  if (!t.GetMinAlignment().IsAligned(block)) FailTensorAlignmentDim(t);
  if (!inst->GetOutputWrittenRoi().coord.IsAligned(block)) {
    QXDK_INTERNAL_ERROR("output roi coord need aligned to layout block dim");
  }
  const uint32_t element_bytes = t.GetElementByteSize();
  const std::vector<uint32_t> pieces = GetLoadStorePieceBytes(config, block.dim(axis) * element_bytes);
  if (pieces.size() == 1) return SplitOffPartialLastBlock(config, *inst, t, axis, block.dim(axis));
  return SplitLoadStoreByPieces(*inst, axis, block.dim(axis), pieces, element_bytes);
}

}  // namespace qxdk
