// The first generation's depth-to-space by SRAM fetches. NHCW_8W4C_S2D keeps the even and the odd
// columns of a 16-column block in two successive SRAM rows, so a depth-to-space into it needs no
// arithmetic: every chunk of output columns of one row parity is one FetchRoi of an 8-column
// source region into the next SRAM row of that parity.
#include "march/q7_depth_to_space.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/sram_range.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/q7_transforms.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Output columns go in chunks of one S2D block width.
constexpr int64_t kChunkColumns = 16;

// The source row or column of the first output row or column of even (ceil) and odd (floor)
// parity at or after `v`.
int32_t Ceil2(int32_t v) { return AlignCeil2(v) / 2; }
int32_t Floor2(int32_t v) { return v / 2; }

// The region of a source read for one chunk: batches [n, n + dn), rows [h0, h1), columns
// [w0, w1) and the channels of the source's region.
Roi FetchRegion(int32_t n, uint32_t dn, int32_t h0, int32_t h1, int32_t w0, int32_t w1, const Roi& source_region) {
  return Roi(T4<int32_t>(n, h0, w0, source_region.coord.c),
             T4<uint32_t>(dn, CheckedCast<uint32_t>(h1 - h0), CheckedCast<uint32_t>(w1 - w0), source_region.size.c));
}

// What every move of one builder shares: the output whose SRAM rows the moves fill, the aligned
// extent their views get and the list they go to.
struct UnfoldFetches {
  const Q7Q7AConfig& config;
  const Tensor& output;
  T4<uint32_t> view_dims;
  InstList moves;
};

// One move of `region` (root coordinates) of the root of `source` into the SRAM row at
// `position`, which then moves one row further inside the output's range. An empty region adds
// nothing and leaves `position` as it is.
void AddUnfoldFetch(UnfoldFetches& fetches, const std::shared_ptr<Tensor>& source, SramPosition* position,
                    const Roi& region) {
  if (region.Empty()) return;
  if (!position->IsValid(&fetches.config)) QXDK_INTERNAL_ERROR();
  std::shared_ptr<Tensor> view = source->GetParentOrSelf()->CreateChild(region);
  view->name = source->name + "_W" + std::to_string(region.coord.w);
  view->SetAlignedDim(fetches.view_dims);
  view->sram_range = fetches.output.sram_range;
  view->sram_position = *position;
  *position = position->Advance(&fetches.config, 1, fetches.output.sram_range);
  auto move = MakeFetchRoiInst("move_" + view->name, source, view);
  move->SetOutputWrittenRoi(region);
  fetches.moves.push_back(move);
}

bool HasValidSramRange(const Q7Q7AConfig& config, const Tensor& tensor) { return tensor.sram_range.IsValid(&config); }

const std::shared_ptr<Tensor>& OnlyInput(const ReshapeInst& reshape) {
  if (reshape.GetInputNumber() != 1) FailNotSingleTensor();
  return reshape.inputs[0];
}

}  // namespace

InstList UnfoldByFetches2x2(const Q7Q7AConfig& config, const std::shared_ptr<Tensor>& output,
                            const std::array<std::shared_ptr<Tensor>, 4>& sources, Roi& output_region,
                            const std::array<Roi, 4>& source_regions) {
  if (output->GetLayout() != LAYOUT_NHCW_8W4C_S2D || !HasValidSramRange(config, *output)) QXDK_INTERNAL_ERROR();
  for (const std::shared_ptr<Tensor>& source : sources) {
    if (source->GetLayout() != LAYOUT_NHCW_8W4C || !HasValidSramRange(config, *source)) QXDK_INTERNAL_ERROR();
  }
  // A view row holds a pair of output rows.
  const T4<uint32_t> aligned = output->GetAlignedDim();
  UnfoldFetches fetches{config, *output, T4<uint32_t>(aligned.n, (aligned.h + 1) >> 1, aligned.w, 2 * aligned.c), {}};

  const int64_t n_end = static_cast<int64_t>(output_region.coord.n) + output_region.size.n;
  // With an odd number of rows the row pairs of one batch do not continue into the next.
  if (aligned.h % 2 != 0) output_region.size.n = 1;
  const uint32_t dn = output_region.size.n;
  const int32_t h = output_region.coord.h;
  const int32_t w = output_region.coord.w;
  const int32_t c = output_region.coord.c;
  const int32_t h_end = CheckedCast<int32_t>(static_cast<int64_t>(h) + output_region.size.h);
  const int64_t w_end = static_cast<int64_t>(w) + output_region.size.w;
  const uint32_t root_h = output->GetParentOrSelf()->GetRealDim().h;

  for (int64_t n64 = output_region.coord.n; n64 < n_end; n64 += dn) {
    const int32_t n = CheckedCast<int32_t>(n64);
    const SramPosition at_h = output->GetSramPositionOfRootCoord(config, T4<int32_t>(n, h, w, c));
    const SramPosition at_next_h = static_cast<int64_t>(h) + 1 < root_h
                                       ? output->GetSramPositionOfRootCoord(config, T4<int32_t>(n, h + 1, w, c))
                                       : SramPosition();
    SramPosition even = h % 2 == 0 ? at_h : at_next_h;
    SramPosition odd = h % 2 == 0 ? at_next_h : at_h;
    for (int64_t w0_64 = w; w0_64 < w_end; w0_64 += std::min(kChunkColumns, w_end - w0_64)) {
      const int32_t w0 = CheckedCast<int32_t>(w0_64);
      const int32_t w1 = CheckedCast<int32_t>(w0_64 + std::min(kChunkColumns, w_end - w0_64));
      const Roi f0 = FetchRegion(n, dn, Ceil2(h), Ceil2(h_end), Ceil2(w0), Ceil2(w1), source_regions[0]);
      const Roi f1 = FetchRegion(n, dn, Ceil2(h), Ceil2(h_end), Floor2(w0), Floor2(w1), source_regions[1]);
      const Roi f2 = FetchRegion(n, dn, Floor2(h), Floor2(h_end), Ceil2(w0), Ceil2(w1), source_regions[2]);
      const Roi f3 = FetchRegion(n, dn, Floor2(h), Floor2(h_end), Floor2(w0), Floor2(w1), source_regions[3]);
      // The chunk's first column comes first in its SRAM rows.
      if (w0 % 2 == 0) {
        AddUnfoldFetch(fetches, sources[0], &even, f0);
        AddUnfoldFetch(fetches, sources[1], &even, f1);
        AddUnfoldFetch(fetches, sources[2], &odd, f2);
        AddUnfoldFetch(fetches, sources[3], &odd, f3);
      } else {
        AddUnfoldFetch(fetches, sources[1], &even, f1);
        AddUnfoldFetch(fetches, sources[0], &even, f0);
        AddUnfoldFetch(fetches, sources[3], &odd, f3);
        AddUnfoldFetch(fetches, sources[2], &odd, f2);
      }
    }
  }
  return std::move(fetches.moves);
}

InstList UnfoldByFetches1x2(const Q7Q7AConfig& config, const std::shared_ptr<Tensor>& output,
                            const std::array<std::shared_ptr<Tensor>, 2>& sources, Roi& output_region,
                            const std::array<Roi, 2>& source_regions) {
  if (output->GetLayout() != LAYOUT_NHCW_8W4C_S2D) QXDK_INTERNAL_ERROR("output layout error");
  if (!HasValidSramRange(config, *output)) QXDK_INTERNAL_ERROR("output sram range error");
  for (const std::shared_ptr<Tensor>& source : sources) {
    if (source->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR("input layout error");
    if (!HasValidSramRange(config, *source)) QXDK_INTERNAL_ERROR("input sram range error");
  }
  UnfoldFetches fetches{config, *output, output->GetAlignedDim(), {}};

  // One pass over all batches and rows.
  const int32_t n = output_region.coord.n;
  const uint32_t dn = output_region.size.n;
  const int64_t w_end = static_cast<int64_t>(output_region.coord.w) + output_region.size.w;
  SramPosition position = output->GetSramPositionOfRootCoord(config, output_region.coord);
  const Roi& r0 = source_regions[0];
  const Roi& r1 = source_regions[1];
  for (int64_t w0_64 = output_region.coord.w; w0_64 < w_end; w0_64 += std::min(kChunkColumns, w_end - w0_64)) {
    const int32_t w0 = CheckedCast<int32_t>(w0_64);
    const int32_t w1 = CheckedCast<int32_t>(w0_64 + std::min(kChunkColumns, w_end - w0_64));
    const Roi fa = FetchRegion(n, dn, r0.coord.h, CheckedCast<int32_t>(static_cast<int64_t>(r0.coord.h) + r0.size.h),
                               Ceil2(w0), Ceil2(w1), r0);
    const Roi fb = FetchRegion(n, dn, r1.coord.h, CheckedCast<int32_t>(static_cast<int64_t>(r1.coord.h) + r1.size.h),
                               Floor2(w0), Floor2(w1), r1);
    if (w0 % 2 == 0) {
      AddUnfoldFetch(fetches, sources[0], &position, fa);
      AddUnfoldFetch(fetches, sources[1], &position, fb);
    } else {
      AddUnfoldFetch(fetches, sources[1], &position, fb);
      AddUnfoldFetch(fetches, sources[0], &position, fa);
    }
  }
  return std::move(fetches.moves);
}

std::shared_ptr<Tensor> MakeChannelSliceView(const Q7Q7AConfig& config, const std::shared_ptr<Tensor>& in,
                                             const Roi& region) {
  std::shared_ptr<Tensor> view = in->CreateChild(region);
  view->SetAlignedDim(in->GetAlignedDim());
  view->name = in->name + "_C" + std::to_string(region.coord.c);
  view->sram_position = GetSramPositionOfCoord(*in, config, region.coord.ToUnsigned(), nullptr);
  return view;
}

std::shared_ptr<Tensor> MakeChannelSliceViewFromRoot(const Q7Q7AConfig& config, const std::shared_ptr<Tensor>& in,
                                                     const Roi& region) {
  std::shared_ptr<Tensor> view = in->CreateChild(in->RoiFromParent(region));
  view->SetAlignedDim(in->GetAlignedDim());
  view->name = in->name + "_C" + std::to_string(region.coord.c);
  view->sram_position = in->GetSramPositionOfRootCoord(config, region.coord);
  return view;
}

InstList LowerReshapeDepthToSpace2x2(const Q7Q7AConfig& config, const ReshapeInst& reshape) {
  const std::shared_ptr<Tensor>& in = OnlyInput(reshape);
  const std::shared_ptr<Tensor>& out = reshape.outputs.at(0);
  if (out->GetRealDim().c % 4 != 0) {
    ReportErrorAndExit("output channel of ", reshape.name, " must be a multiple of 4");
  }
  if (reshape.factor_h_ != reshape.factor_w_ || reshape.factor_h_ != 2) {
    ReportErrorAndExit("two factors of ", reshape.name, " must be equal and value of factor must be 2");
  }
  // Output channel c of quarter k is input channel k x CR + c. A tile of the output's channels,
  // which starts on a whole channel block, takes the same channels of each quarter; the input is
  // read whole along C.
  const uint32_t cr = out->GetParentOrSelf()->GetRealDim().c;
  if (static_cast<uint64_t>(in->GetRealDim().c) != 4 * static_cast<uint64_t>(cr)) QXDK_INTERNAL_ERROR();
  if (static_cast<uint64_t>(in->GetParentOrSelf()->GetRealDim().c) != 4 * static_cast<uint64_t>(cr)) {
    QXDK_INTERNAL_ERROR();
  }
  // The tile of channels is what the unfolding writes: a child of the output's channels, or a
  // written part of the whole output when the group keeps the output whole.
  const Roi written = reshape.GetOutputWrittenRoi();
  const bool whole_c = written.coord.c == 0 && written.size.c == cr;
  if (!whole_c && written.coord.c % 4 != 0) QXDK_INTERNAL_ERROR("cannot split channel");
  // Only its checks matter: the quarters are read whole.
  (void)reshape.InferInputRoisBackward({written});

  std::array<Roi, 4> quarters;
  std::array<std::shared_ptr<Tensor>, 4> sources;
  for (uint32_t k = 0; k < 4; ++k) {
    quarters[k] = MakeChannelSliceRoi(*in, cr, k);
    if (!whole_c) {
      quarters[k].coord.c += written.coord.c;
      quarters[k].size.c = written.size.c;
    }
    sources[k] = MakeChannelSliceView(config, in, quarters[k]);
  }
  Roi region = written;
  return UnfoldByFetches2x2(config, out, sources, region, quarters);
}

InstList LowerReshapeDepthToSpace1x2(const Q7Q7AConfig& config, const ReshapeInst& reshape) {
  const std::shared_ptr<Tensor>& in = OnlyInput(reshape);
  const std::shared_ptr<Tensor>& out = reshape.outputs.at(0);
  if (reshape.factor_h_ != 1 || reshape.factor_w_ != 2) {
    ReportErrorAndExit("factors of ", reshape.name, " must be equal to (1,2)");
  }
  // The halves start on a whole channel block of the whole output: a tile of the output's
  // channels takes the same channels of each half, and the input is read whole along C.
  const uint32_t cr = AlignCeil<uint32_t>(out->GetParentOrSelf()->GetRealDim().c, 4);
  if (static_cast<uint64_t>(in->GetRealDim().c) != 2 * static_cast<uint64_t>(cr)) {
    QXDK_INTERNAL_ERROR("input channel should be 2 times the output channel");
  }
  if (in->GetParentOrSelf()->GetRealDim().c != in->GetRealDim().c) QXDK_INTERNAL_ERROR("cannot split channel");

  const Roi written = reshape.GetOutputWrittenRoi();
  const bool whole_c = out->GetParentOrSelf()->GetRealDim().c == out->GetRealDim().c;
  if (!whole_c && written.coord.c % 4 != 0) QXDK_INTERNAL_ERROR("cannot split channel");
  const Roi input_region = reshape.InferInputRoisBackward({written}).at(0);
  const T4<int32_t>& i = input_region.coord;
  const T4<uint32_t>& d = input_region.size;
  const int32_t c0 = whole_c ? 0 : written.coord.c;
  const uint32_t dc = whole_c ? cr : written.size.c;
  const std::array<Roi, 2> halves = {
      Roi(T4<int32_t>(i.n, i.h, i.w, c0), T4<uint32_t>(d.n, d.h, d.w, dc)),
      Roi(T4<int32_t>(i.n, i.h, i.w, CheckedCast<int32_t>(cr + static_cast<int64_t>(c0))),
          T4<uint32_t>(d.n, d.h, d.w, dc)),
  };
  const std::array<std::shared_ptr<Tensor>, 2> sources = {MakeChannelSliceViewFromRoot(config, in, halves[0]),
                                                          MakeChannelSliceViewFromRoot(config, in, halves[1])};
  Roi region = written;
  return UnfoldByFetches1x2(config, out, sources, region, halves);
}

}  // namespace qxdk
