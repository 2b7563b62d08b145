// The largest regions the hardware writes in one instruction, and the cut of an instruction into
// parts of such regions: its output region within the march's limits, the SRAM byte steps of its inputs and
// output within the march's largest steps.
#include "compiler/splitting/region_limits.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/layer_group_march_facts.h"
#include "march/interface/march_config.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace {

constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

bool AllSizesSet(const Roi& roi) { return roi.size.n != 0 && roi.size.h != 0 && roi.size.w != 0 && roi.size.c != 0; }

uint64_t Volume(const Roi& roi) { return uint64_t{roi.size.n} * roi.size.h * roi.size.w * roi.size.c; }

// The regions of every input and output of `piece` for the output region `region`.
std::vector<Roi> InferRegions(const Inst& piece, const Roi& region) {
  const Roi asked = AllSizesSet(region) ? region : Roi(T4<int32_t>(0, 0, 0, 0), piece.GetOutput(0)->GetRealDim());
  std::vector<Roi> regions = piece.InferInputRoisBackward({asked});
  if (regions.size() != piece.GetInputOutputNumber()) {
    QXDK_INTERNAL_ERROR("The return size of InferMathRoiBackward should be equal to the input and output number");
  }
  return regions;
}

// The extents along N, H, W and C with which `piece` reads `input` over `read`, as the second
// generation's tensor-size words count them: a convolution and a ROI resize count H and W from
// the layout block the region starts in, the other instructions from the region's own start.
T4<uint32_t> SizeWordExtents(const Inst& piece, const Tensor& input, const Roi& read) {
  if (piece.GetType() != CONV && piece.GetType() != ROI_RESIZE) return read.size;
  const Roi aligned = read.AlignOutward(GetLayoutBlockShape(input.GetLayout()));
  T4<uint32_t> extents = read.size;
  extents.h += static_cast<uint32_t>(read.coord.h - aligned.coord.h);
  extents.w += static_cast<uint32_t>(read.coord.w - aligned.coord.w);
  return extents;
}

// Whether the second generation's assembler writes the extents of `piece`'s feature inputs into
// tensor-size words: its convolutions, ROI resizes, elementwise layers, minima and maxima, channel
// reductions, look-up tables and correlations do.
bool SizesInputsInWords(const Inst& piece) {
  switch (piece.GetType()) {
    case CONV:
    case ROI_RESIZE:
    case ELEMENTWISE:
    case MIN_MAX:
    case CHANNEL_MAX:
    case CHANNELSUM:
    case LUT:
    case CORRELATION:
      return true;
    default:
      return false;
  }
}

// Whether `piece`'s reads along `d` are bounded by tensor-size words at all.
bool ReadsBoundedByWords(const MarchConfig& march, const Inst& piece, uint32_t d) {
  return !IsFirstGenerationMarch(march.march) && SizesInputsInWords(piece) && d != 0 && d != 3;
}

// Whether every feature input that `piece` reads from SRAM over its `regions` fits the march's
// largest input rows and columns along `d` (H and W when `d` is 4): the second generation's
// tensor-size words hold 12 bits of H - 1 and of W - 1, so that a strided convolution writing the
// 4096 rows of its largest output would read more rows than its words hold. The first
// generation's instructions take their own limits, checked where they are encoded.
bool ReadsFit(const MarchConfig& march, const Inst& piece, const std::vector<Roi>& regions, uint32_t d) {
  if (!ReadsBoundedByWords(march, piece, d)) return true;
  const T4<uint32_t> largest = MaxInputDims(march);
  for (uint32_t i = 0; i < piece.GetInputNumber(); ++i) {
    const Roi& read = regions[i];
    const Tensor& input = *piece.GetInput(i);
    if (!AllSizesSet(read) || !input.IsFeature() || !input.IsSramNeeded()) continue;
    const T4<uint32_t> extents = SizeWordExtents(piece, input, read);
    for (uint32_t k = 1; k < 3; ++k) {
      if ((d == 4 || d == k) && extents.dim(k) > largest.dim(k)) return false;
    }
  }
  return true;
}

// Whether the hardware can run `piece` writing `region`: no feature input it reads more than a
// block of in some direction has an SRAM step there beyond the march's limit, every feature input
// fits the march's input rows and columns, the output region is not empty and, with `inputs_needed`, no
// input region is.
bool Runs(const MarchConfig& march, const Inst& piece, const Roi& region, bool inputs_needed) {
  const std::vector<Roi> regions = InferRegions(piece, region);
  const T4<uint32_t> limits = MaxSramStrides(march);
  for (uint32_t i = 0; i < piece.GetInputNumber(); ++i) {
    const Roi& read = regions[i];
    if (!AllSizesSet(read)) {
      if (inputs_needed) return false;
      continue;
    }
    const Tensor& input = *piece.GetInput(i);
    if (!input.IsFeature() || !input.IsSramNeeded()) continue;
    const T4<uint32_t> block = GetLayoutBlockShape(input.GetLayout());
    const T4<uint32_t> steps = input.GetSramByteSteps(march);
    for (uint32_t k = 0; k < 4; ++k) {
      if (read.size.dim(k) > block.dim(k) && steps.dim(k) > limits.dim(k)) return false;
    }
  }
  return ReadsFit(march, piece, regions, 4) && AllSizesSet(regions.back());
}

struct Piece {
  std::shared_ptr<Inst> inst;
  bool runs = true;
};

// The largest step along `d`, at most `step` and a multiple of `unit`, whose parts of `region`
// `piece` reads within the march's input extents along `d`: a strided or windowed instruction
// reads more along `d` than it writes. `unit` when no step fits; the parts then do not run.
uint32_t ReadingStep(const MarchConfig& march, const Inst& piece, const Roi& region, uint32_t d, uint32_t step,
                     uint32_t unit) {
  // Where no word bounds the reads, every step fits: no part's regions need inferring.
  if (!ReadsBoundedByWords(march, piece, d)) return step;
  const uint32_t extent = region.size.dim(d);
  const auto fits = [&](uint32_t s) {
    for (uint32_t start = 0; start < extent; start += s) {
      Roi part = region;
      part.coord.dim(d) = region.coord.dim(d) + static_cast<int32_t>(start);
      part.size.dim(d) = std::min(s, extent - start);
      if (!ReadsFit(march, piece, InferRegions(piece, part), d)) return false;
    }
    return true;
  };
  if (fits(step)) return step;
  // The reads grow with the step: the largest fitting step lies in [unit, step).
  uint32_t low = unit;
  uint32_t high = step;
  while (high - low > unit) {
    const uint32_t middle = AlignFloor<uint32_t>(low + (high - low) / 2, unit);
    if (fits(middle)) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return low;
}

// Cuts `piece`, writing `region`, along `d` into parts of at most `limit` (rounded down to the
// output's block), appending them with whether each runs.
void CutPiece(const MarchConfig& march, const Inst& piece, const Roi& region, uint32_t d, uint32_t limit,
              std::vector<Piece>& out) {
  const Tensor& output = *piece.GetOutput(0);
  const T4<uint32_t> block = GetLayoutBlockShape(output.GetLayout());
  if (!(output.GetMinAlignment() % block == T4<uint32_t>(0, 0, 0, 0))) FailTensorAlignmentDim(output);
  uint32_t step = AlignFloor<uint32_t>(limit, block.dim(d));
  if (step == 0) {
    RefuseByRule(SupportRuleId::kOutputSplitDirection,
                 "the output size is too large and can not be split on direction ", DirectionLetter(d),
                 ", the size is ", region.size.dim(d));
  }
  if (piece.written_margin_begin.dim(d) != 0 || piece.written_margin_end.dim(d) != 0) QXDK_INTERNAL_ERROR();
  const uint32_t extent = region.size.dim(d);
  step = std::min(step, ReadingStep(march, piece, region, d, step, block.dim(d)));
  const uint32_t count = AlignCeil<uint32_t>(extent, step) / step;
  for (uint32_t i = 0; i < count; ++i) {
    std::shared_ptr<Inst> clone = piece.Clone();
    Roi part = region;
    part.coord.dim(d) = region.coord.dim(d) + static_cast<int32_t>(i * step);
    part.size.dim(d) = std::min(step, extent - i * step);
    clone->SetOutputWrittenRoi(part);
    // A part the hardware cannot run yet is kept: a later direction may cut it into parts it can.
    out.push_back({clone, Runs(march, *clone, part, true)});
  }
}

void FailUnrunnable(const Inst& inst) {
  RefuseByRule(SupportRuleId::kOutputSplitPieces, inst.name, " cannot be split into pieces the hardware can run");
}

}  // namespace

Roi WrittenRegionOf(const Inst& inst) {
  if (!AllSizesSet(inst.written_roi) && !inst.outputs.empty() &&
      inst.outputs[0]->GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    ReportMissingDimVectorMapper();
  }
  return inst.GetOutputWrittenRoi();
}

T4<uint32_t> MaxSramStrides(const MarchConfig& march) {
  // Entries 5 to 8 of the march's limit table hold the largest SRAM byte step of N, H, W and C.
  return T4<uint32_t>(march.aux_limits[5], march.aux_limits[6], march.aux_limits[7], march.aux_limits[8]);
}

T4<uint32_t> LargestWrittenRegion(const MarchConfig& march, const Inst& inst) {
  const T4<uint32_t> max_strides = MaxSramStrides(march);
  RoiInferOptions roi_options;
  roi_options.march_config = &march;
  // The SRAM steps of the output allow one block in every direction whose step between blocks is
  // beyond the limit.
  T4<uint32_t> stride_limit(kUnlimited, kUnlimited, kUnlimited, kUnlimited);
  const Tensor& out = *inst.GetOutput(0);
  if (out.IsSramNeeded()) {
    const T4<uint32_t> block = GetLayoutBlockShape(out.GetLayout());
    const T4<uint32_t> blocks = inst.GetOutputWrittenRoi().AlignOutward(block).size.DivExactly(block);
    const T4<uint32_t> steps = out.GetSramByteSteps(march);
    bool limited = false;
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t step = blocks.dim(k) >= 2 ? steps.dim(k) : 0;
      if (step <= max_strides.dim(k)) continue;
      stride_limit.dim(k) = block.dim(k);
      limited = true;
      if (out.GetMinAlignment().dim(k) > block.dim(k)) {
        QXDK_INTERNAL_ERROR(inst.name,
                            ": Unsupported because the sram stride is too large and the dim can't be less than "
                            "the block dim, the tensor alignment is ",
                            out.GetMinAlignment().ToShapeString(), ", and the block dim is ", block.ToShapeString());
      }
    }
    if (limited) {
      if (out.GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
      const T4<uint32_t>& dims = out.GetRealDim();
      const Roi first(out.root_offset,
                      T4<uint32_t>(std::min(stride_limit.n, dims.n), std::min(stride_limit.h, dims.h),
                                   std::min(stride_limit.w, dims.w), std::min(stride_limit.c, dims.c)));
      const Roi used = inst.AlignTouchingRois({first}, roi_options).back();
      for (uint32_t k = 0; k < 4; ++k) {
        if (stride_limit.dim(k) != kUnlimited && stride_limit.dim(k) < used.size.dim(k)) {
          QXDK_INTERNAL_ERROR(inst.name,
                              ", Unsupported because the sram stride is too large and the dim can't be less than "
                              "the block dim, the minimum using roi exceeds the block dim");
        }
      }
    }
  }
  const T4<uint32_t> largest = march.DetermineMaxOutputRoi(inst).size;
  return T4<uint32_t>(std::min(largest.n, stride_limit.n), std::min(largest.h, stride_limit.h),
                      std::min(largest.w, stride_limit.w), std::min(largest.c, stride_limit.c));
}

std::vector<std::shared_ptr<Inst>> SplitInstToRoiLimit(const MarchConfig& march, const std::shared_ptr<Inst>& inst,
                                                       const T4<uint32_t>& limit) {
  const Roi whole = WrittenRegionOf(*inst);
  std::vector<Piece> current = {{inst, true}};
  for (uint32_t d = 0; d < 4; ++d) {
    std::vector<Piece> next;
    next.reserve(current.size());
    for (const Piece& piece : current) {
      const Roi region = WrittenRegionOf(*piece.inst);
      if (region.size.dim(d) <= limit.dim(d) && Runs(march, *piece.inst, region, false)) {
        next.push_back({piece.inst, true});
        continue;
      }
      CutPiece(march, *piece.inst, region, d, limit.dim(d), next);
    }
    current = std::move(next);
  }
  // Every piece must run, and together they must write the region exactly once.
  uint64_t covered = 0;
  std::vector<std::shared_ptr<Inst>> pieces;
  pieces.reserve(current.size());
  for (const Piece& piece : current) {
    if (!piece.runs) FailUnrunnable(*inst);
    const Roi region = WrittenRegionOf(*piece.inst);
    if (!AllSizesSet(region) || region.Intersect(whole) != region) FailUnrunnable(*inst);
    covered += Volume(region);
    pieces.push_back(piece.inst);
  }
  if (covered != Volume(whole)) FailUnrunnable(*inst);
  return pieces;
}

}  // namespace qxdk
