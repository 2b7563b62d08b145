// Second-generation reorders cut into pieces whose blocks fit in the SRAM.
#include "compiler/splitting/reorder_sram_splitting.h"

#include <algorithm>
#include <string>

#include "backend/codegen_state.h"
#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// The unit sizes a series change in whole blocks of one layout and reads or writes it in whole
// blocks of the other: the region counts in blocks of both.
T4<uint32_t> BothBlocks(const Inst& inst) {
  const T4<uint32_t> a = GetLayoutBlockShape(inst.GetInput(0)->GetLayout());
  const T4<uint32_t> b = GetLayoutBlockShape(inst.GetOutput(0)->GetLayout());
  return {std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c)};
}

// Cuts `written` along N into runs of at most `per_piece` images.
std::vector<Roi> CutImages(const Roi& written, uint32_t per_piece) {
  std::vector<Roi> pieces;
  for (uint32_t n = 0; n < written.size.n; n += per_piece) {
    Roi piece = written;
    piece.coord.n += static_cast<int32_t>(n);
    piece.size.n = std::min(per_piece, written.size.n - n);
    pieces.push_back(piece);
  }
  return pieces;
}

// Cuts each one-image `written` along H into runs of at most `per_piece` rows.
std::vector<Roi> CutRows(const Roi& written, uint32_t per_piece) {
  std::vector<Roi> pieces;
  for (uint32_t n = 0; n < written.size.n; ++n) {
    for (uint32_t h = 0; h < written.size.h; h += per_piece) {
      Roi piece = written;
      piece.coord.n += static_cast<int32_t>(n);
      piece.size.n = 1;
      piece.coord.h += static_cast<int32_t>(h);
      piece.size.h = std::min(per_piece, written.size.h - h);
      pieces.push_back(piece);
    }
  }
  return pieces;
}

// The pieces of the reorder's written region that each fit in `sram_bytes`, or the region alone
// when it fits or cannot be cut where its written and correct regions differ.
std::vector<Roi> ReorderPieces(const Inst& inst, uint64_t sram_bytes) {
  const Roi written = inst.GetOutputWrittenRoi();
  if (written.Empty() || ReorderBlockBytes(inst, written.size) <= sram_bytes) return {written};
  const bool cut_n = inst.written_margin_begin.n == 0 && inst.written_margin_end.n == 0;
  const bool cut_h = cut_n && inst.written_margin_begin.h == 0 && inst.written_margin_end.h == 0;
  T4<uint32_t> image = written.size;
  image.n = 1;
  const uint64_t image_bytes = ReorderBlockBytes(inst, image);
  if (image_bytes <= sram_bytes) {
    if (!cut_n) return {written};
    return CutImages(written, static_cast<uint32_t>(sram_bytes / image_bytes));
  }
  if (!cut_h) return {written};
  // Rows in whole blocks of both layouts, so that no piece starts inside a block.
  const uint32_t block_h = BothBlocks(inst).h;
  T4<uint32_t> rows = image;
  rows.h = block_h;
  const uint64_t rows_bytes = ReorderBlockBytes(inst, rows);
  const uint64_t fit = std::max<uint64_t>(1, sram_bytes / rows_bytes);
  return CutRows(written, static_cast<uint32_t>(std::min<uint64_t>(fit * block_h, written.size.h)));
}

}  // namespace

uint64_t ReorderBlockBytes(const Inst& inst, const T4<uint32_t>& size) {
  const T4<uint32_t> padded = size.AlignCeil(BothBlocks(inst));
  const uint32_t bits = std::max(inst.GetInput(0)->GetElementBitSize(), inst.GetOutput(0)->GetElementBitSize());
  return uint64_t{padded.n} * padded.h * padded.w * padded.c * bits / 8;
}

void SplitReordersPastSram(const MarchConfig& march, std::vector<CodegenState>& segments) {
  if (march.march != kMarchV31 && march.march != kMarchV3E) return;
  const uint64_t sram_bytes = march.GetSramByteSize();
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    std::vector<std::shared_ptr<Inst>> rewritten;
    for (const auto& inst : segment.insts) {
      if (inst->GetType() != REORDER) {
        rewritten.push_back(inst);
        continue;
      }
      const std::vector<Roi> pieces = ReorderPieces(*inst, sram_bytes);
      if (pieces.size() == 1) {
        rewritten.push_back(inst);
        continue;
      }
      for (size_t i = 0; i < pieces.size(); ++i) {
        std::shared_ptr<Inst> clone = inst->Clone();
        clone->name = inst->name + "_p" + std::to_string(i);
        clone->SetOutputWrittenRoi(pieces[i]);
        rewritten.push_back(clone);
      }
    }
    segment.insts = std::move(rewritten);
  }
}

}  // namespace qxdk
