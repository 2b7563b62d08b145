// The first generation's post-process handler: the channel maximum, and one block of a detection
// post-process through the detection model with its running candidate list in the post-process
// area.
#include "sim/q7_post_process_handler.h"

#include <algorithm>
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
#include "sim/dpp_reference_model.h"
#include "sim/q7_funccall.h"
#include "sim/q7_handlers.h"
#include "sim/q7_roi_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

uint32_t FieldOf(const BInst& inst, size_t index) {
  const auto* family = dynamic_cast<const isa::Q7FamilyBInst*>(&inst);
  QXDK_CHECK(family != nullptr, "");
  return family->GetFieldValue(index);
}

// Field indexes; in the detection form the index base is the class offset of the block's classes.
namespace post {
constexpr size_t kSingleStage = 0, kRow = 1, kGroup = 2, kBlockOffset = 3, kGroupsM1 = 4, kSeed = 5, kFirstBlock = 6,
                 kIndexBase = 7, kChannelsM1 = 8;
}
namespace block {
constexpr size_t kLast = 0, kClip = 1, kWidthM1 = 2, kHeightM1 = 3, kFirstRow = 4, kFirstColumn = 5,
                 kStrideWExponent = 6, kStrideHExponent = 7;
}
namespace param {
constexpr size_t kGroupStride = 0, kGroupSpan = 1, kRowStride = 2, kAnchorsM1 = 3, kAnchorStart = 4;
}

// The post-process area: the first slice and its slice count.
constexpr uint32_t kAreaSlice = 144;
constexpr uint32_t kAreaSlices = 16;

// The feature a post-process reads: `channels` channels in NHCW_8W4C from the instruction's place.
Q7FeaturePlace InputPlace(const BInst& inst, const BInst& block_set, const BInst& params, uint32_t channels) {
  Q7FeaturePlace place;
  place.layout = LAYOUT_NHCW_8W4C;
  place.aligned =
      T4<uint32_t>(1, FieldOf(block_set, block::kHeightM1) + 1, FieldOf(block_set, block::kWidthM1) + 1, channels)
          .AlignCeil(GetLayoutBlockShape(LAYOUT_NHCW_8W4C));
  place.start_group = FieldOf(inst, post::kGroup);
  place.group_count = FieldOf(inst, post::kGroupsM1) + 1;
  place.block_offset = FieldOf(inst, post::kBlockOffset);
  place.row = FieldOf(inst, post::kRow);
  place.group_stride = FieldOf(params, param::kGroupStride);
  place.row_stride = FieldOf(params, param::kRowStride);
  return place;
}

void RunChannelMaximum(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst, AccessRecord& record) {
  const std::shared_ptr<const BInst> block_set =
      simulator.TakeSetting(static_cast<uint32_t>(isa::Q7Opcode::kSetPostProcessBlock));
  const std::shared_ptr<const BInst> params =
      simulator.TakeSetting(static_cast<uint32_t>(isa::Q7Opcode::kSetPostProcessParam));
  if (simulator.pp_sequence_open || simulator.pp_sequence_done) AbortInstructionError();
  record.attributes["block_last_flag"] = static_cast<int32_t>(FieldOf(*block_set, block::kLast));
  const MarchConfig& config = simulator.march_config();
  TQFBase& timing = *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
  const TQFBase costs = MakeQ7PostProcessTqf(config, *block_set, *params, *inst);
  timing.cost = costs.cost;
  timing.second_cost = costs.second_cost;
  if (simulator.run_functional == 0) return;

  const uint32_t channels = FieldOf(*inst, post::kChannelsM1) + 1;
  const Q7FeaturePlace in = InputPlace(*inst, *block_set, *params, channels);
  CheckQ7OperandFitsSram(simulator, "PostProcess", "input", "PostProcess and SetPostProcessBlock", in.aligned);
  std::vector<uint8_t> laid(in.aligned.reduceMultiply());
  const SramAccessResult read = AccessQ7Feature(simulator, in, laid.data(), true);
  ReportSramAccessError(simulator, read, "input");
  std::vector<int8_t> native(laid.size());
  if (SimConvertLayoutToNative(native.data(), laid.data(), in.layout, ELEMENT_TYPE_INT8, in.aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }

  // Per pixel the index of the first channel holding the maximum (plus the base), then the maximum.
  const uint32_t height = FieldOf(*block_set, block::kHeightM1) + 1;
  const uint32_t width = FieldOf(*block_set, block::kWidthM1) + 1;
  const uint32_t base = FieldOf(*inst, post::kIndexBase);
  const T4<uint32_t> aligned = T4<uint32_t>(1, height, width, 2).AlignCeil(GetLayoutBlockShape(LAYOUT_NHWC_32W2C));
  std::vector<int8_t> result(aligned.reduceMultiply(), 0);
  for (uint32_t h = 0; h < height; ++h) {
    for (uint32_t w = 0; w < width; ++w) {
      const int8_t* pixel = &native[(size_t{h} * in.aligned.w + w) * in.aligned.c];
      uint32_t best = 0;
      for (uint32_t c = 1; c < channels; ++c) {
        if (pixel[c] > pixel[best]) best = c;
      }
      int8_t* out = &result[(size_t{h} * aligned.w + w) * aligned.c];
      out[0] = static_cast<int8_t>(base + best);
      out[1] = pixel[best];
    }
  }
  std::vector<uint8_t> out_laid(result.size());
  if (SimConvertLayout(out_laid.data(), LAYOUT_NHWC_32W2C, result.data(), ELEMENT_TYPE_INT8, aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }
  if (config.march == kMarchQ7A &&
      out_laid.size() > uint64_t{kAreaSlices} * config.slice_height * config.slice_word / 2) {
    AbortInstructionError();
  }
  const uint32_t step = config.GetBlockSizeInWords(LAYOUT_NHWC_32W2C, 8);
  const SramRange area = MakeQ7SramRange(step, config.slice_height, kAreaSlice, kAreaSlices / step);
  const SramAccessResult written = simulator.sram_model.Write(out_laid.data(), area, SramPosition(kAreaSlice, 0),
                                                              CheckedCast<uint32_t>(out_laid.size()), {1}, {1}, 1);
  ReportSramAccessError(simulator, written, "output");
  CheckSramAccessConflicts(simulator, {&read, &written}, {"input", "output"}, {});
  record.accesses.push_back(ToUsageMask(read));
  record.accesses.push_back(ToUsageMask(written));
}

// The parameter table: the first 1040 bytes of PE 0's special storage (region 0, its first
// instance), where the load of the encoded table puts it; 520 little-endian 16-bit entries.
// Entries 0-255 hold the anchors (64 of four values), 256-511 the exponent table, and the last
// eight the scalar parameters.
constexpr uint32_t kTableEntries = 520;
constexpr uint32_t kExpTableStart = 256;
namespace table {
constexpr uint32_t kImageHM1 = 512, kImageWM1 = 513, kNmsMargin = 514, kNmsThreshold = 515, kExpShift = 516,
                   kScoreShift = 517, kScoreThreshold = 518;
}

std::vector<int16_t> ParameterTable(const Q7Q7ASimulator& simulator) {
  const std::vector<uint8_t>& slice = simulator.sram_model.aux_buffers.at(0).at(0).at(0);
  std::vector<int16_t> entries(kTableEntries);
  for (uint32_t i = 0; i < kTableEntries; ++i) {
    entries[i] = static_cast<int16_t>(slice.at(2 * i) | (slice.at(2 * i + 1) << 8));
  }
  return entries;
}

// The running candidate list between blocks: its header and 4095 candidates of seven words, in
// 16-bit words, rounded up to whole 16-byte rows.
constexpr uint32_t kCarriedWords = 28672;
// The final boxes: one row of six values per box, as many rows as the unit selects.
constexpr uint32_t kFinalBoxes = 4095;

// A value handed to the detection configuration: non-negative as a signed 32-bit value.
int32_t ConfigValue(uint32_t value) {
  QXDK_CHECK(static_cast<int32_t>(value) >= 0, "r >= 0");
  return static_cast<int32_t>(value);
}
int32_t PowerOfTwo(uint32_t exponent) {
  QXDK_CHECK(exponent < 31, "r >= 0");
  return int32_t{1} << exponent;
}

// The function call's flag that its detection blocks need a load before them: bit 4 of the
// descriptor's flag byte (the function-call record's byte 112).
bool CallNeedsLoadFirst(const Q7Q7ASimulator& simulator) {
  const auto* call = dynamic_cast<const Q7Funccall*>(simulator.run_context.funccall);
  return call != nullptr && call->Get(Q7Funccall::kPostProcessNeedsLoad) != 0;
}

SramAccessResult AccessArea(Q7Q7ASimulator& simulator, uint8_t* bytes, uint32_t size, bool read) {
  const MarchConfig& config = simulator.march_config();
  const uint32_t step = config.GetBlockSizeInWords(LAYOUT_NHCW_8W4C, 16);
  if (step != 8) QXDK_INTERNAL_ERROR("");
  const SramRange area = MakeQ7SramRange(step, config.slice_height, kAreaSlice, 2);
  if (read) return simulator.sram_model.Read(bytes, area, SramPosition(kAreaSlice, 0), size, {1}, {1}, 1);
  return simulator.sram_model.Write(bytes, area, SramPosition(kAreaSlice, 0), size, {1}, {1}, 1);
}

void RunDetectionBlock(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst, AccessRecord& record) {
  const std::shared_ptr<const BInst> block_set =
      simulator.TakeSetting(static_cast<uint32_t>(isa::Q7Opcode::kSetPostProcessBlock));
  const std::shared_ptr<const BInst> params =
      simulator.TakeSetting(static_cast<uint32_t>(isa::Q7Opcode::kSetPostProcessParam));
  if (CallNeedsLoadFirst(simulator) && !simulator.load_seen) AbortInstructionError();
  const bool first = FieldOf(*inst, post::kFirstBlock) != 0;
  if (first) {
    if (simulator.pp_sequence_open) AbortInstructionError();
    simulator.pp_sequence_open = true;
    simulator.pp_output_count = 0;
  }
  const bool last = FieldOf(*block_set, block::kLast) != 0;
  record.attributes["block_last_flag"] = last ? 1 : 0;
  if (last) {
    if (!simulator.pp_sequence_open) AbortInstructionError();
    simulator.pp_sequence_open = false;
    simulator.pp_sequence_done = true;
  }
  const uint32_t channels = FieldOf(*inst, post::kChannelsM1) + 1;
  const uint32_t group_stride = FieldOf(*params, param::kGroupStride);
  const uint32_t group_span = FieldOf(*params, param::kGroupSpan);
  if (uint64_t{group_span} != uint64_t{(channels + 5 + 3) / 4} * group_stride) AbortInstructionError();
  TQFBase& timing = *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
  const TQFBase costs = MakeQ7PostProcessTqf(simulator.march_config(), *block_set, *params, *inst);
  timing.cost = costs.cost;
  timing.second_cost = costs.second_cost;
  timing.name = "detection post process";
  if (simulator.run_functional == 0) return;

  const std::vector<int16_t> entries = ParameterTable(simulator);
  const int16_t exp_shift = entries[table::kExpShift];
  const int16_t score_threshold = entries[table::kScoreThreshold];
  if (exp_shift > 15 || score_threshold < -128 || score_threshold > 127) AbortInstructionError();
  const auto unsigned_entry = [&entries](uint32_t i) { return int32_t{static_cast<uint16_t>(entries[i])}; };
  const uint32_t groups = FieldOf(*params, param::kAnchorsM1) + 1;
  DppParam config;
  InitDppParam(config);
  config.clip_to_image = {static_cast<uint8_t>(FieldOf(*block_set, block::kClip))};
  config.max_output_boxes = ConfigValue(kFinalBoxes);
  config.stride_h = {PowerOfTwo(FieldOf(*block_set, block::kStrideHExponent))};
  config.stride_w = {PowerOfTwo(FieldOf(*block_set, block::kStrideWExponent))};
  config.anchor_start = {ConfigValue(FieldOf(*params, param::kAnchorStart))};
  config.num_anchors = {ConfigValue(groups)};
  config.num_classes = {ConfigValue(channels)};
  config.lfsr_seed = ConfigValue(FieldOf(*inst, post::kSeed));
  config.class_offset = {ConfigValue(FieldOf(*inst, post::kIndexBase))};
  config.image_h = unsigned_entry(table::kImageHM1) + 1;
  config.image_w = unsigned_entry(table::kImageWM1) + 1;
  config.nms_score_gap = unsigned_entry(table::kNmsMargin);
  config.nms_iou_threshold = unsigned_entry(table::kNmsThreshold);
  config.center_exponent = unsigned_entry(table::kScoreShift);
  config.score_threshold = score_threshold;
  ShapedData<int32_t> anchors = MakeShapedData<int32_t>(T4<uint32_t>(1, 1, 64, 4));
  std::copy(entries.begin(), entries.begin() + kExpTableStart, anchors.data.begin());
  ShapedData<int32_t> exps = MakeShapedData<int32_t>(T4<uint32_t>(1, 1, 1, 256));
  for (uint32_t i = 0; i < 256; ++i) exps.data[i] = unsigned_entry(kExpTableStart + i);

  // The running list carries the candidate register's 16-bit state, which a register without a
  // seed (0) does not have; compiled models always seed it.
  if (first && !last && config.lfsr_seed == 0) AbortInstructionError();

  // The block's feature: per pixel `groups` groups of K / groups channels, of which the first
  // C + 4 (four box values, then the class scores) go to the model. A zero stride gives no
  // channel count.
  if (group_stride == 0) AbortInstructionError();
  const uint64_t feature_channels = uint64_t{groups} * 4 * (group_span / group_stride);
  const uint64_t kept_channels = uint64_t{channels + 4} * groups;
  if (feature_channels < kept_channels || feature_channels % groups != 0) AbortInstructionError();
  const uint32_t height = FieldOf(*block_set, block::kHeightM1) + 1;
  const uint32_t width = FieldOf(*block_set, block::kWidthM1) + 1;
  const Q7FeaturePlace in = InputPlace(*inst, *block_set, *params, CheckedCast<uint32_t>(feature_channels));
  CheckQ7OperandFitsSram(simulator, "PostProcess", "input", "PostProcess and SetPostProcessBlock", in.aligned);
  std::vector<uint8_t> laid(in.aligned.reduceMultiply());
  const SramAccessResult read = AccessQ7Feature(simulator, in, laid.data(), true);
  ReportSramAccessError(simulator, read, "input");
  std::vector<int8_t> native(laid.size());
  if (SimConvertLayoutToNative(native.data(), laid.data(), in.layout, ELEMENT_TYPE_INT8, in.aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }
  const uint64_t per_group = feature_channels / groups;
  std::vector<int8_t> feature;
  feature.reserve(uint64_t{height} * width * kept_channels);
  for (uint32_t h = 0; h < height; ++h) {
    for (uint32_t w = 0; w < width; ++w) {
      const int8_t* pixel = &native[(uint64_t{h} * in.aligned.w + w) * in.aligned.c];
      for (uint32_t g = 0; g < groups; ++g) {
        feature.insert(feature.end(), pixel + g * per_group, pixel + g * per_group + channels + 4);
      }
    }
  }
  DppBranchRoi roi;
  roi.values[1] = ConfigValue(FieldOf(*block_set, block::kFirstRow));
  roi.values[2] = ConfigValue(FieldOf(*block_set, block::kFirstColumn));
  roi.values[5] = static_cast<int32_t>(height);
  roi.values[6] = static_cast<int32_t>(width);

  std::vector<uint8_t> area_bytes(2 * size_t{kCarriedWords}, 0);
  ShapedData<int16_t> carried = MakeShapedData<int16_t>(T4<uint32_t>(1, 1, 1, kCarriedWords));
  SramAccessResult area_read;
  if (!first) {
    area_read = AccessArea(simulator, area_bytes.data(), CheckedCast<uint32_t>(area_bytes.size()), true);
    ReportSramAccessError(simulator, area_read, "intermediate");
    for (uint32_t i = 0; i < kCarriedWords; ++i) {
      carried.data[i] = static_cast<int16_t>(area_bytes[2 * i] | (area_bytes[2 * i + 1] << 8));
    }
  }
  const DppResult result = RunDppReferenceModel(MakeDppInput(
      {MakeShapedData(T4<uint32_t>(1, height, width, CheckedCast<uint32_t>(kept_channels)), feature)}, anchors, exps,
      carried, std::move(config), static_cast<int8_t>(exp_shift), first, last, {roi}, {}, ""));
  simulator.pp_output_count = CheckedCast<uint16_t>(result.kept_counts.at(0));

  SramAccessResult written;
  if (!last) {
    for (uint32_t i = 0; i < kCarriedWords; ++i) {
      const auto word = static_cast<uint16_t>(result.output.data.at(i));
      area_bytes[2 * i] = static_cast<uint8_t>(word & 0xFF);
      area_bytes[2 * i + 1] = static_cast<uint8_t>(word >> 8);
    }
    written = AccessArea(simulator, area_bytes.data(), CheckedCast<uint32_t>(area_bytes.size()), false);
  } else {
    // The boxes packed into the output record of the march (four 16-bit coordinates, the score
    // byte and the class byte), padded to NHWC_4W8C blocks, 16 bytes per box, from slice 144 row 0.
    const MarchConfig& march = simulator.march_config();
    const ShapedData<int16_t> packed = PackDppOutput(result.output, result.kept_counts, march.GetConfiguredList());
    const T4<uint32_t> shape = packed.shape;
    const T4<uint32_t> aligned = shape.AlignCeil(GetLayoutBlockShape(LAYOUT_NHWC_4W8C));
    if (shape.c > aligned.c) QXDK_INTERNAL_ERROR("");
    std::vector<int16_t> padded(aligned.reduceMultiply(), 0);
    for (uint32_t row = 0; row < shape.w; ++row) {
      std::copy_n(&packed.data[size_t{row} * shape.c], shape.c, &padded[size_t{row} * aligned.c]);
    }
    std::vector<uint8_t> out_laid(2 * padded.size());
    if (SimConvertLayout(out_laid.data(), LAYOUT_NHWC_4W8C, padded.data(), ELEMENT_TYPE_INT16, aligned) != 0) {
      QXDK_INTERNAL_ERROR("");
    }
    const uint32_t step = march.GetBlockSizeInWords(LAYOUT_NHWC_4W8C, 16);
    const SramRange area = MakeQ7SramRange(step, march.slice_height, kAreaSlice, kAreaSlices / step);
    written = simulator.sram_model.Write(out_laid.data(), area, SramPosition(kAreaSlice, 0),
                                         CheckedCast<uint32_t>(out_laid.size()), {1}, {1}, 1);
  }
  ReportSramAccessError(simulator, written, "output");
  // The running list is read and written back in place; every other pair must stay apart.
  if (first) {
    CheckSramAccessConflicts(simulator, {&read, &written}, {"input", "output"}, {});
  } else {
    CheckSramAccessConflicts(simulator, {&read, &area_read, &written}, {"input", "intermediate", "output"},
                             {{"intermediate", "output"}});
  }
  record.accesses.push_back(ToUsageMask(read));
  if (!first) record.accesses.push_back(ToUsageMask(area_read));
  record.accesses.push_back(ToUsageMask(written));
}

}  // namespace

void RunPostProcess(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kPostProcessStage1, InstUnit::kPostProcessStage2});
  if (inst->GetOpcode() != static_cast<uint32_t>(isa::Q7Opcode::kPostProcess)) QXDK_INTERNAL_ERROR("");
  if (simulator.pp_sequence_done) AbortInstructionError();
  if (FieldOf(*inst, post::kSingleStage) != 0) {
    RunChannelMaximum(simulator, inst, record);
  } else {
    RunDetectionBlock(simulator, inst, record);
  }
}

}  // namespace qxdk
