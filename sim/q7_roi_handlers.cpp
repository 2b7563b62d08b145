// The first generation's fetch of a column window of a feature between SRAM areas.
#include "sim/q7_roi_handlers.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/q7/q7_cost_records.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7_resizer.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

// Simulates two instructions that move a feature between SRAM areas: one copies a column window,
// the other resamples with bilinear weights. Both handlers first take the pending address and
// settings and record the costs, and stop there if functional simulation is off. Otherwise the
// input is read in its block layout, converted to plain NHWC, transformed, converted back and
// written, with AccessQ7Feature placing both transfers. Conflict checks and usage masks come last,
// as they need both access results. The resize also leaves roi_resize_slice behind, which the
// second chip's next resize compares with its input.
uint32_t FieldOf(const BInst& inst, size_t index) {
  const auto* family = dynamic_cast<const isa::Q7FamilyBInst*>(&inst);
  QXDK_CHECK(family != nullptr, "");
  return family->GetFieldValue(index);
}

namespace feature_addr {
// Positions for FieldOf, so they must follow the field order of the instruction. Fields ending in
// M1 store a count or size less one, and their readers add the 1 back.
constexpr size_t kOutputOffset = 0, kInputOffset = 1, kOutputCountM1 = 2, kInputCountM1 = 3, kOutputGroup = 4,
                 kOutputRow = 5, kInputGroup = 6, kInputRow = 7;
}
namespace set_fetch_roi {
constexpr size_t kBlocksM1 = 0, kReserved = 1, kWidthM1 = 2, kLeft = 3, kHeightM1 = 4;
}
namespace feature {
constexpr size_t kGroupStride = 0, kRowStride = 1, kHeightM1 = 2, kWidthM1 = 3, kGroupsM1 = 4;
}
namespace output {
constexpr size_t kSpaceToDepth = 3, kFamily = 5, kRowStride = 6, kGroupStride = 7, kHeightM1 = 8, kWidthM1 = 9;
}
namespace roi_resize {
// Starts and steps are fixed point with 8 fraction bits, as passed to ResampleBilinear: a step of
// 128 advances half an input pixel.
constexpr size_t kPadBit = 0, kStartX = 1, kStartY = 2, kStepW = 3, kStepH = 4;
}
namespace fetch_roi {
constexpr size_t kNoOverlap = 0, kVariant = 1, kOutRowStride = 2, kOutGroupStride = 3, kInRowStride = 4,
                 kInGroupStride = 5;
}

}  // namespace

// Moves a whole feature between `bytes` and SRAM in either direction, so reads and writes share
// one address calculation. `place.aligned` must already be rounded up to whole blocks of the
// layout, and `bytes` must hold that many elements.
SramAccessResult AccessQ7Feature(Q7Q7ASimulator& simulator, const Q7FeaturePlace& place, uint8_t* bytes, bool read) {
  const MarchConfig& config = simulator.march_config();
  const T4<uint32_t> block = GetLayoutBlockShape(place.layout);
  const uint32_t step = config.GetBlockSizeInWords(place.layout, 8);
  // Groups count in fours of slices, while block_offset counts in blocks of `step` slices. With
  // step 8, group 2 and block offset 1, the range begins at slice 8 and the access at slice 16.
  const SramRange range = MakeQ7SramRange(step, config.slice_height, 4 * place.start_group, place.group_count);
  const SramPosition start(static_cast<int32_t>(range.slice_id + step * place.block_offset),
                           static_cast<int32_t>(place.row));
  // Bytes of one row of one channel block. For blocks of 8 columns by 4 channels and an aligned
  // width of 24, that is 32 x 24 / 8 = 96. The product is formed in 64 bits and the cast checks
  // that it fits.
  const auto consecutive = CheckedCast<uint32_t>(uint64_t{block.reduceMultiply()} * place.aligned.w / block.w);
  // Channel blocks are the outer loop and rows the inner one; the strides must be listed in the
  // same order.
  const std::vector<uint32_t> counts = {place.aligned.c / block.c, place.aligned.h};
  const std::vector<uint32_t> strides = {place.group_stride, place.row_stride};
  if (read) return simulator.sram_model.Read(bytes, range, start, consecutive, counts, strides, 1);
  return simulator.sram_model.Write(bytes, range, start, consecutive, counts, strides, 1);
}

// Copies `width` columns starting at `left` from one SRAM place to another in the same layout. The
// pending address and the SetFetchRoi setting are taken before the early return, so runs without
// functional simulation consume them as well.
void RunFetchRoi(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kFetchRoi});
  const std::shared_ptr<const BInst> addr = simulator.TakePendingSetFeatureAddr();
  const std::shared_ptr<const BInst> roi = simulator.TakeSetting(static_cast<uint32_t>(isa::Q7Opcode::kSetFetchRoi));
  // Works on the stored record by reference; the two costs and the name are replaced and its other
  // fields stay as they were made.
  TQFBase& timing = *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
  const TQFBase costs = MakeQ7FetchRoiTqf(simulator.march_config(), *roi, *inst);
  timing.cost = costs.cost;
  timing.second_cost = costs.second_cost;
  timing.name = "fetch roi";
  if (simulator.run_functional == 0) return;

  // One flag picks the layout for both sides, and with it the channel count of a block, which
  // scales the channels below.
  const uint32_t layout = FieldOf(*inst, fetch_roi::kVariant) != 0 ? LAYOUT_NHCW_16W16C : LAYOUT_NHCW_8W4C;
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  if (FieldOf(*roi, set_fetch_roi::kReserved) != 0) QXDK_INTERNAL_ERROR("");
  const uint32_t channels = block.c * (FieldOf(*roi, set_fetch_roi::kBlocksM1) + 1);
  const uint32_t height = FieldOf(*roi, set_fetch_roi::kHeightM1) + 1;
  const uint32_t width = FieldOf(*roi, set_fetch_roi::kWidthM1) + 1;
  const uint32_t left = FieldOf(*roi, set_fetch_roi::kLeft);
  // The input address refers to column 0 rather than to the window, so the columns left of it are
  // read too. With left 5 and width 10, 15 columns are needed and rounded up to whole blocks.
  const T4<uint32_t> in_shape(1, height, width + left, channels);
  const T4<uint32_t> out_shape(1, height, width, channels);

  Q7FeaturePlace in;
  in.layout = layout;
  in.aligned = in_shape.AlignCeil(block);
  in.start_group = FieldOf(*addr, feature_addr::kInputGroup);
  in.group_count = FieldOf(*addr, feature_addr::kInputCountM1) + 1;
  in.block_offset = FieldOf(*addr, feature_addr::kInputOffset);
  in.row = FieldOf(*addr, feature_addr::kInputRow);
  in.group_stride = FieldOf(*inst, fetch_roi::kInGroupStride);
  in.row_stride = FieldOf(*inst, fetch_roi::kInRowStride);
  // The extent comes straight from instruction fields, so it is checked before a buffer of that
  // size is allocated.
  CheckQ7OperandFitsSram(simulator, "FetchRoi", "input", "SetFetchRoi", in.aligned);
  std::vector<uint8_t> in_laid(in.aligned.reduceMultiply());
  const SramAccessResult read = AccessQ7Feature(simulator, in, in_laid.data(), true);
  ReportSramAccessError(simulator, read, "input");
  std::vector<int8_t> in_native(in_laid.size());
  if (SimConvertLayoutToNative(in_native.data(), in_laid.data(), layout, ELEMENT_TYPE_INT8, in.aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }

  Q7FeaturePlace out;
  out.layout = layout;
  out.aligned = out_shape.AlignCeil(block);
  // The window [left, left + width) of every row, zero-padded to whole blocks.
  std::vector<int8_t> out_native(out.aligned.reduceMultiply(), 0);
  for (uint32_t h = 0; h < height; ++h) {
    for (uint32_t w = 0; w < width; ++w) {
      for (uint32_t c = 0; c < channels; ++c) {
        // Input and output have their own aligned widths, so each index uses its own row length;
        // the shift by `left` applies to the input alone.
        out_native[(size_t{h} * out.aligned.w + w) * out.aligned.c + c] =
            in_native[(size_t{h} * in.aligned.w + left + w) * in.aligned.c + c];
      }
    }
  }
  std::vector<uint8_t> out_laid(out_native.size());
  if (SimConvertLayout(out_laid.data(), layout, out_native.data(), ELEMENT_TYPE_INT8, out.aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }
  out.start_group = FieldOf(*addr, feature_addr::kOutputGroup);
  out.group_count = FieldOf(*addr, feature_addr::kOutputCountM1) + 1;
  out.block_offset = FieldOf(*addr, feature_addr::kOutputOffset);
  out.row = FieldOf(*addr, feature_addr::kOutputRow);
  out.group_stride = FieldOf(*inst, fetch_roi::kOutGroupStride);
  out.row_stride = FieldOf(*inst, fetch_roi::kOutRowStride);
  const SramAccessResult written = AccessQ7Feature(simulator, out, out_laid.data(), false);
  ReportSramAccessError(simulator, written, "output");

  // Conflicts are examined when the flag is exactly 1. Without it the areas may overlap, and the
  // copy still holds the old input because the read finishes before the write starts.
  if (FieldOf(*inst, fetch_roi::kNoOverlap) == 1) {
    CheckSramAccessConflicts(simulator, {&read, &written}, {"input", "output"}, {});
  }
  // Input first, then output, the same order as in RunRoiResize.
  record.accesses.push_back(ToUsageMask(read));
  record.accesses.push_back(ToUsageMask(written));
}

namespace {

// The output layouts of a ROI resize by family and space-to-depth selector.
const std::array<std::array<uint32_t, 2>, 3>& RoiResizeOutputLayouts() {
  // Rows are indexed by family and columns by selector. Family 1 has the same layout twice, so the
  // selector changes nothing there.
  static const std::array<std::array<uint32_t, 2>, 3> kLayouts = {{
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D},
      {LAYOUT_NCHW_32C, LAYOUT_NCHW_32C},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D},
  }};
  return kLayouts;
}

// Treats both spans as half-open, so neighbours that touch do not overlap: 8 to 15 and 16 to 23
// are apart, while 12 to 19 and 16 to 23 share slices.
bool BlocksOverlap(uint32_t a, uint32_t a_size, uint32_t b, uint32_t b_size) {
  return a < b + b_size && b < a + a_size;
}

// The second revision's rule for a resize of several channel groups or a wide output: the columns
// its first steps reach.
bool RoiResizeIsLegal(uint32_t groups_m1, uint32_t family, uint32_t out_width_m1, uint32_t in_width_m1,
                      uint32_t start_x, uint32_t step_w) {
  // The width is stored less one, so a single channel group passes with up to 8 output columns, or
  // 16 for the other families.
  if (groups_m1 == 0 && out_width_m1 < (family != 0 ? 16u : 8u)) return true;
  // Also keeps the division below from dividing by zero.
  if (step_w == 0) return true;
  // `span` is the distance from the start to the input's right end, and `d`, rounded up, the
  // number of output columns that start before that end. For 20 input columns, start 0 and step
  // 128, span is 5120 and d is 40.
  const int64_t span = 256 * int64_t{in_width_m1} - start_x + 256;
  const int64_t d = span <= 0 ? 0 : (span + step_w - 1) / step_w;
  const int64_t b = out_width_m1;
  // Legal if every output column starts inside the input, or if the input ends no later than the
  // start of the last group of four. With b = 13 just d = 13 is left for the third test: step 512
  // reaches 3 x 512 = 1536 and passes, step 600 reaches 1800 and fails.
  return d >= b + 1 || d < b - (b % 4) + 1 || int64_t{start_x} + int64_t{step_w} * std::min<int64_t>(d, 3) < 1792;
}

}  // namespace

// Resizes an 8W4C feature into the layout chosen by SetOutput. Address, shape and output settings
// are consumed in this order even when functional simulation is off, and the two limits ahead of
// the cost record apply then too.
void RunRoiResize(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  const MarchConfig& config = simulator.march_config();
  const bool second = config.march == kMarchQ7A;
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kRoiResize});
  const std::shared_ptr<const BInst> addr = simulator.TakePendingSetFeatureAddr();
  const std::shared_ptr<const BInst> shape = simulator.TakePendingSetFeature();
  if (!second && FieldOf(*shape, feature::kWidthM1) + 1 > 2043) AbortInstructionError();
  const std::shared_ptr<const BInst> out_set = simulator.TakeSetting(static_cast<uint32_t>(isa::Q7Opcode::kSetOutput));
  const uint32_t start_x = FieldOf(*inst, roi_resize::kStartX);
  const uint32_t start_y = FieldOf(*inst, roi_resize::kStartY);
  const uint32_t step_w = FieldOf(*inst, roi_resize::kStepW);
  const uint32_t step_h = FieldOf(*inst, roi_resize::kStepH);
  const uint32_t out_width_m1 = FieldOf(*out_set, output::kWidthM1);
  // Computed in 64 bits so that large fields cannot wrap below the limit of 524287. For 256 output
  // columns and start 0, step 1024 gives 259 x 1024 = 265216 and passes, while step 2048 gives
  // 530432 and aborts.
  if ((uint64_t{out_width_m1} + 4) * step_w + start_x > 0x7FFFFu) AbortInstructionError();
  TQFBase& timing = *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
  const TQFBase costs = MakeQ7RoiResizeTqf(config, *shape, *out_set);
  timing.cost = costs.cost;
  timing.second_cost = costs.second_cost;
  timing.name = "roi resize";
  if (simulator.run_functional == 0) return;

  const T4<uint32_t> in_shape(1, FieldOf(*shape, feature::kHeightM1) + 1, FieldOf(*shape, feature::kWidthM1) + 1,
                              4 * (FieldOf(*shape, feature::kGroupsM1) + 1));
  Q7FeaturePlace in;
  in.layout = LAYOUT_NHCW_8W4C;
  in.aligned = in_shape.AlignCeil(GetLayoutBlockShape(in.layout));
  in.start_group = FieldOf(*addr, feature_addr::kInputGroup);
  in.group_count = FieldOf(*addr, feature_addr::kInputCountM1) + 1;
  in.block_offset = FieldOf(*addr, feature_addr::kInputOffset);
  in.row = FieldOf(*addr, feature_addr::kInputRow);
  in.group_stride = FieldOf(*shape, feature::kGroupStride);
  in.row_stride = FieldOf(*shape, feature::kRowStride);
  CheckQ7OperandFitsSram(simulator, "RoiResize", "input", "SetFeature", in.aligned);
  // The output's extent comes from the SetOutput word; the resampler makes it before its SRAM
  // place is known.
  CheckQ7OperandFitsSram(simulator, "RoiResize", "output", "SetOutput",
                         T4<uint32_t>(1, FieldOf(*out_set, output::kHeightM1) + 1, out_width_m1 + 1, in_shape.c));
  std::vector<uint8_t> in_laid(in.aligned.reduceMultiply());
  const SramAccessResult read = AccessQ7Feature(simulator, in, in_laid.data(), true);
  ReportSramAccessError(simulator, read, "input");
  std::vector<int8_t> in_native(in_laid.size());
  if (SimConvertLayoutToNative(in_native.data(), in_laid.data(), in.layout, ELEMENT_TYPE_INT8, in.aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }

  // The resampler works on bytes: the signed values move up by 128, which the truncating blends
  // keep exactly, and the pad value 0 becomes 128. The pad bit repeats the edge rows and columns
  // of the input region for the samples beyond it, as a resize with the border needs; without it
  // they take the pad value.
  const T4<uint32_t> out_shape(1, FieldOf(*out_set, output::kHeightM1) + 1, out_width_m1 + 1, in_shape.c);
  const bool repeat_edge = FieldOf(*inst, roi_resize::kPadBit) == 1;
  // Holds the true extent without block padding, so the resampler sees the real edge. If 10
  // columns are stored as 16, columns 10 to 15 are dropped here and a sample beyond column 9 gets
  // the pad value or the repeated edge.
  std::vector<uint8_t> source(in_shape.reduceMultiply());
  for (uint32_t h = 0; h < in_shape.h; ++h) {
    for (uint32_t w = 0; w < in_shape.w; ++w) {
      for (uint32_t c = 0; c < in_shape.c; ++c) {
        source[(size_t{h} * in_shape.w + w) * in_shape.c + c] =
            static_cast<uint8_t>(in_native[(size_t{h} * in.aligned.w + w) * in.aligned.c + c] + 128);
      }
    }
  }
  // No upper region limit, so a neighbour past the last row or column stays recognisable as
  // outside the image. A limit at the edge would always repeat it, and the pad value would have no
  // effect.
  constexpr int32_t kNoLimit = std::numeric_limits<int32_t>::max();
  const ResamplePair start{static_cast<int32_t>(start_y), static_cast<int32_t>(start_x)};
  const ResamplePair steps{static_cast<int32_t>(step_h), static_cast<int32_t>(step_w)};
  // Rounds after each stage and truncates: halfway between -3 and -2, the bytes 125 and 126 give
  // 125, which is -3 again, so signed results round down.
  const std::vector<uint8_t> resized =
      ResampleBilinear(source, in_shape, start, {0, 0}, {kNoLimit, kNoLimit}, steps, {8, 8}, 8, true, true, repeat_edge,
                       {128}, out_shape, ResampleWindow{T4<uint32_t>(0, 0, 0, 0), out_shape});

  const uint32_t family = FieldOf(*out_set, output::kFamily);
  const uint32_t selector = FieldOf(*out_set, output::kSpaceToDepth);
  // Both values index the layout table and are checked before that lookup.
  if (family > 2 || selector > 1) throw std::out_of_range("array::at");
  const uint32_t out_layout = RoiResizeOutputLayouts()[family][selector];
  Q7FeaturePlace out;
  out.layout = out_layout;
  out.aligned = out_shape.AlignCeil(GetLayoutBlockShape(out_layout));
  out.start_group = FieldOf(*addr, feature_addr::kOutputGroup);
  out.group_count = FieldOf(*addr, feature_addr::kOutputCountM1) + 1;
  out.block_offset = FieldOf(*addr, feature_addr::kOutputOffset);
  out.row = FieldOf(*addr, feature_addr::kOutputRow);
  out.group_stride = FieldOf(*out_set, output::kGroupStride);
  out.row_stride = FieldOf(*out_set, output::kRowStride);

  // Compares slices alone, so blocks in different rows still conflict when their slices meet. With
  // step 8, an input block at slices 16 to 23 rejects an output block starting at 16 but accepts
  // one at 24.
  const uint32_t in_step = config.GetBlockSizeInWords(in.layout, 8);
  const uint32_t out_step = config.GetBlockSizeInWords(out_layout, 8);
  const uint32_t in_x = 4 * in.start_group + in_step * in.block_offset;
  const uint32_t out_start = 4 * out.start_group;
  if (BlocksOverlap(out_start + out_step * out.block_offset, out_step, in_x, in_step)) AbortInstructionError();
  // The second chip also tests the output block whose index the previous resize stored, counted
  // from the present output start. This has to happen before roi_resize_slice is updated below.
  if (second && BlocksOverlap(out_step * simulator.roi_resize_slice + out_start, out_step, in_x, in_step)) {
    AbortInstructionError();
  }
  if (second && !RoiResizeIsLegal(FieldOf(*shape, feature::kGroupsM1), family, out_width_m1,
                                  FieldOf(*shape, feature::kWidthM1), start_x, step_w)) {
    AbortInstructionError();
  }

  // Starts at zero, so columns and channels added to fill whole blocks are written as signed 0.
  std::vector<int8_t> padded(out.aligned.reduceMultiply(), 0);
  for (uint32_t h = 0; h < out_shape.h; ++h) {
    for (uint32_t w = 0; w < out_shape.w; ++w) {
      for (uint32_t c = 0; c < out_shape.c; ++c) {
        padded[(size_t{h} * out.aligned.w + w) * out.aligned.c + c] =
            static_cast<int8_t>(int32_t{resized[(size_t{h} * out_shape.w + w) * out_shape.c + c]} - 128);
      }
    }
  }
  std::vector<uint8_t> out_laid(padded.size());
  if (SimConvertLayout(out_laid.data(), out_layout, padded.data(), ELEMENT_TYPE_INT8, out.aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }
  // Gathers the output accesses into one result, so that the extra block further down can join it
  // and be covered by the conflict check and usage mask.
  SramAccessResult written(config, false);
  written.Combine(AccessQ7Feature(simulator, out, out_laid.data(), false), 1);
  ReportSramAccessError(simulator, written, "output");

  const SramRange out_range = MakeQ7SramRange(out_step, config.slice_height, out_start, out.group_count);
  const int32_t last_x = written.position.GetSliceId();
  // Rounds the final slice down to the start of its block, counted from the output start: with
  // start 16, step 8 and final slice 31, the block begins at 24. Its index is what the next resize
  // compares.
  const SramPosition block_start(
      static_cast<int32_t>(out_start + AlignFloor<uint32_t>(static_cast<uint32_t>(last_x) - out_start, out_step)),
      written.position.GetSliceOffset());
  simulator.roi_resize_slice = out_range.GetSliceIndex(block_start);

  // The first chip, when its last column samples the input's right edge and its output ends at the
  // last row of the range's last slice, also writes one block of counting bytes at the range start.
  if (!second) {
    // The last output column's sample position, rounded up to a whole input column. For 40 outputs
    // with step 128 and start 0 it is 4992 / 256 = 19.5, so 20, which meets an input 20 columns
    // wide.
    const uint64_t reach = AlignCeil<uint64_t>(uint64_t{out_width_m1} * step_w + start_x, 256) / 256;
    // Number of slice columns the range touches, with a partly filled one counted in full: offset
    // 0, size 250 and slice height 100 give 3. From start 16 with step 8 the range then ends at
    // slice 39.
    const uint32_t columns =
        AlignCeil<uint32_t>(out_range.slice_offset + out_range.size, out_range.slice_height) / out_range.slice_height;
    const auto range_last = static_cast<int32_t>(out_start + out_step * columns - 1);
    if (reach >= in_shape.w && last_x == range_last &&
        written.position.GetSliceOffset() == static_cast<int32_t>(config.slice_height) - 1) {
      std::vector<uint8_t> counting(size_t{out_step} * 4);
      // The cast wraps modulo 256: a 32-byte block holds 218 to 249, and a longer one continues
      // with 0 after 255.
      for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(218 + i);
      // Written after the regular output, so it replaces whatever that left at row 0 of the first
      // block. There is a single run, so the stride of 0 has no effect.
      written.Combine(
          simulator.sram_model.Write(counting.data(), out_range, SramPosition(static_cast<int32_t>(out_start), 0),
                                     static_cast<uint32_t>(counting.size()), {1}, {0}, 1),
          1);
    }
  }

  // Unlike RunFetchRoi, the resize checks for conflicts without a flag.
  CheckSramAccessConflicts(simulator, {&read, &written}, {"input", "output"}, {});
  record.accesses.push_back(ToUsageMask(read));
  record.accesses.push_back(ToUsageMask(written));
}

}  // namespace qxdk
