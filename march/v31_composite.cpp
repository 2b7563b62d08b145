// The second generation's lowering of COMPOSITE: the output element at row h x GH + r and column
// w x GW + c comes from grid cell (r, c) at row h and column w, so each cell becomes one slice fill
// that writes every GH-th row and GW-th column of the output, in place.
#include "march/v31_composite.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

int32_t CompositeWorkMode(const V31Config& config, uint32_t layout) {
  const uint32_t series = config.GetFeatureLayoutSeries(layout);
  if (series == V31Config::L_ALL_C) return 4;
  if (series == V31Config::L_2H_16W_8C) return 6;
  QXDK_NOT_IMPLEMENTED("not support layout of composite inst on V31");
}

// The written region less the margins recorded with it, in the root's coordinates; none when
// nothing of it is left.
std::optional<Roi> InnerRegion(const Inst& inst, const Roi& written) {
  Roi inner(written.coord + inst.written_margin_begin, T4<uint32_t>());
  for (uint32_t d = 0; d < 4; ++d) {
    const int64_t size =
        static_cast<int64_t>(written.size.dim(d)) - inst.written_margin_begin.dim(d) - inst.written_margin_end.dim(d);
    if (size <= 0) return std::nullopt;
    inner.size.dim(d) = static_cast<uint32_t>(size);
  }
  return inner;
}

// The rows (or columns) of a phase that starts `first` rows into a written run of `extent`, one
// every `step`: from the first to the last, inclusive. Zero when the phase starts past the run.
uint32_t PhaseSpan(uint32_t extent, uint32_t first, uint32_t step) {
  if (first >= extent) return 0;
  return AlignFloor<uint32_t>(extent - 1 - first, step) + 1;
}

}  // namespace

void BuildCompositeFills(std::vector<std::shared_ptr<Inst>>& result, const V31Config& config, const Inst& composite,
                         const std::vector<std::shared_ptr<Tensor>>& cell_inputs, const std::vector<Roi>& cell_regions,
                         const std::array<uint32_t, 2>& grid) {
  const uint32_t rows = grid[0];
  const uint32_t columns = grid[1];
  const uint64_t cells = static_cast<uint64_t>(rows) * columns;
  // An empty grid has no phases to walk.
  if (cells == 0 || cells != cell_inputs.size() || cells != cell_regions.size()) QXDK_INTERNAL_ERROR();

  composite.GetOutput();
  const std::shared_ptr<Tensor>& out = composite.outputs[0];
  const int32_t work_mode = CompositeWorkMode(config, out->GetLayout());
  const Roi written = composite.GetOutputWrittenRoi();
  if (written.coord.h < 0 || written.coord.w < 0) QXDK_INTERNAL_ERROR("composite inst written from negative coord?");
  const T4<int32_t>& offset = out->root_offset;
  // The new roots below share the output's storage from its first element, so their coordinates
  // are the output's own.
  const Roi own_written(written.coord - offset, written.size);
  const std::optional<Roi> inner = InnerRegion(composite, written);
  const std::optional<Roi> own_inner = inner ? std::optional<Roi>(out->RoiFromParent(*inner)) : std::nullopt;

  const uint32_t row_phase = static_cast<uint32_t>(written.coord.h) % rows;
  const uint32_t column_phase = static_cast<uint32_t>(written.coord.w) % columns;
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < columns; ++j) {
      const uint32_t rp = (row_phase + i) % rows;
      const uint32_t cp = (column_phase + j) % columns;
      const std::string suffix = "_fill_h" + std::to_string(rp) + "_w" + std::to_string(cp);

      const Roi phase(own_written.coord + T4<int32_t>(0, static_cast<int32_t>(i), static_cast<int32_t>(j), 0),
                      T4<uint32_t>(written.size.n, PhaseSpan(written.size.h, i, rows),
                                   PhaseSpan(written.size.w, j, columns), written.size.c));
      if (phase.Empty()) continue;
      const Roi p1 = phase.Intersect(own_written);
      if (p1.Empty()) continue;
      // A phase with nothing inside the reference extent writes only what another piece must
      // write anyway; like every empty region it makes no instruction.
      if (!own_inner) continue;
      const Roi p2 = p1.Intersect(*own_inner);
      if (p2.Empty()) continue;

      // The cell's region covers the whole written region; a phase that wrapped past the last
      // grid row (column) starts in the next input row (column).
      const size_t k = cp + static_cast<size_t>(columns) * rp;
      const Roi& region = cell_regions[k];
      int64_t begin_h = region.coord.h;
      int64_t begin_w = region.coord.w;
      int64_t size_h = region.size.h;
      int64_t size_w = region.size.w;
      if (row_phase + i >= rows) {
        ++begin_h;
        --size_h;
      }
      if (column_phase + j >= columns) {
        ++begin_w;
        --size_w;
      }
      const T4<int32_t> in_begin = T4<int32_t>::FromInt64(region.coord.n, begin_h, begin_w, region.coord.c);
      const T4<uint32_t> in_size = T4<uint32_t>::FromInt64(region.size.n, size_h, size_w, region.size.c);

      std::shared_ptr<Tensor> target = out->Clone();
      target->DetachFromParent();
      target->name = out->name + suffix;
      target->ResetFeatureType();
      target->attributes->located_region = 0;
      std::shared_ptr<Tensor> before = target->Clone();
      std::shared_ptr<Tensor> after = target->Clone();

      const T4<int32_t> in_end = in_begin + in_size;
      const T4<int32_t> out_end = p1.OuterEndCoord();
      // The fill's fields are unsigned on the hardware.
      (void)in_begin.ToUnsigned();
      (void)in_end.ToUnsigned();
      (void)p1.coord.ToUnsigned();
      (void)out_end.ToUnsigned();
      auto fill = MakeSliceFillInst(composite.name + suffix, {cell_inputs[k], before}, {after}, in_begin, in_end,
                                    T4<int32_t>(1, 1, 1, 1), p1.coord, out_end,
                                    T4<int32_t>(1, static_cast<int32_t>(rows), static_cast<int32_t>(columns), 1));
      fill->work_mode_ = work_mode;
      fill->SetOutputWrittenRoi(p1, p2);
      result.push_back(std::move(fill));
    }
  }
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformComposite(const V31Config& config,
                                                                 const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != COMPOSITE) QXDK_INTERNAL_ERROR();
  const auto& composite = dynamic_cast<const CompositeInst&>(*inst);
  // Asked before the regions are inferred: the region rule knows only these two modes either.
  if (composite.mode != 0 && composite.mode != 1) QXDK_NOT_IMPLEMENTED("composite mode");
  const std::vector<Roi> rois = inst->InferInputRoisBackward({inst->GetOutputWrittenRoi()});
  const auto rows = static_cast<uint32_t>(composite.factor_h);
  const auto columns = static_cast<uint32_t>(composite.factor_w);

  std::vector<std::shared_ptr<Tensor>> cell_inputs;
  std::vector<Roi> cell_regions;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      const size_t index = composite.mode == 0 ? static_cast<size_t>(r) * columns + c : 0;
      cell_inputs.push_back(inst->inputs.at(index));
      cell_regions.push_back(rois.at(index));
    }
  }
  std::vector<std::shared_ptr<Inst>> result;
  BuildCompositeFills(result, config, *inst, cell_inputs, cell_regions, {rows, columns});
  return result;
}

}  // namespace qxdk
