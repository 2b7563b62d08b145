// The first generation's post-process handler: the channel maximum and the sequence rules and
// parameter checks of a detection post-process block.
#include "sim/q7_post_process_handler.h"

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
#include "runtime/element_type.h"
#include "runtime/layout_table.h"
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

namespace post {
constexpr size_t kSingleStage = 0, kRow = 1, kGroup = 2, kBlockOffset = 3, kGroupsM1 = 4, kFirstBlock = 6,
                 kIndexBase = 7, kChannelsM1 = 8;
}
namespace block {
constexpr size_t kLast = 0, kWidthM1 = 2, kHeightM1 = 3;
}
namespace param {
constexpr size_t kGroupStride = 0, kGroupSpan = 1, kRowStride = 2;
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

// The entries of the parameter table in the first 1040 bytes of slice 0 of PE 0.
int16_t ParameterTableEntry(const Q7Q7ASimulator& simulator, uint32_t index) {
  const std::vector<uint8_t>& slice = simulator.sram_model.image.at(0).at(0);
  return static_cast<int16_t>(slice.at(2 * index) | (slice.at(2 * index + 1) << 8));
}

void RunDetectionBlock(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst, AccessRecord& record) {
  const std::shared_ptr<const BInst> block_set =
      simulator.TakeSetting(static_cast<uint32_t>(isa::Q7Opcode::kSetPostProcessBlock));
  const std::shared_ptr<const BInst> params =
      simulator.TakeSetting(static_cast<uint32_t>(isa::Q7Opcode::kSetPostProcessParam));
  if (FieldOf(*inst, post::kFirstBlock) != 0) {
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
  if (uint64_t{FieldOf(*params, param::kGroupSpan)} != uint64_t{(channels + 5 + 3) / 4} * group_stride) {
    AbortInstructionError();
  }
  TQFBase& timing = *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
  const TQFBase costs = MakeQ7PostProcessTqf(simulator.march_config(), *block_set, *params, *inst);
  timing.cost = costs.cost;
  timing.second_cost = costs.second_cost;
  timing.name = "detection post process";
  if (simulator.run_functional == 0) return;

  const int16_t classes = ParameterTableEntry(simulator, 516);
  const int16_t shift = ParameterTableEntry(simulator, 518);
  if (classes > 15 || shift < -128 || shift > 127) AbortInstructionError();
  QXDK_NOT_IMPLEMENTED("detection post-process block through the detection model");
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
