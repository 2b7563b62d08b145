// The first chip's pooling handler.
#include "sim/q7_compute_handlers.h"

#include <algorithm>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/pool_compute.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/q7/q7_cost_records.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7_roi_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

// Fields are reached by position, so an index is meaningful only for the instruction kind it was
// written for; the cast checks the family, not the opcode.
uint32_t FieldOf(const BInst& inst, size_t index) {
  const auto* family = dynamic_cast<const isa::Q7FamilyBInst*>(&inst);
  QXDK_CHECK(family != nullptr, "");
  return family->GetFieldValue(index);
}

namespace feature_addr {
// Names ending in M1 hold the value less one, and the handler adds the one back.
constexpr size_t kOutputOffset = 0, kInputOffset = 1, kOutputCountM1 = 2, kInputCountM1 = 3, kOutputGroup = 4,
                 kOutputRow = 5, kInputGroup = 6, kInputRow = 7;
}
namespace feature {
constexpr size_t kGroupStride = 0, kRowStride = 1, kHeightM1 = 2, kWidthM1 = 3, kGroupsM1 = 4;
}
namespace pooling {
constexpr size_t kPadLeft = 0, kPadTop = 1, kOutRowStride = 2, kOutGroupStride = 3, kOutLayout = 4, kMode = 5,
                 kKernel = 6;
}

}  // namespace

// The timing entry is filled first, then the functional part reads, pools and writes. The access
// record gets its input and output masks only at the very end, after the conflict check.
void RunPooling(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kPooling});
  const std::shared_ptr<const BInst> addr = simulator.TakePendingSetFeatureAddr();
  const std::shared_ptr<const BInst> shape = simulator.TakePendingSetFeature();
  TQFBase& timing = *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
  // The costs depend on the instruction and the feature shape alone, so they are known without
  // touching SRAM.
  const TQFBase costs = MakeQ7PoolingTqf(simulator.march_config(), *inst, *shape);
  timing.cost = costs.cost;
  timing.second_cost = costs.second_cost;
  timing.name = "pooling";
  // A timing-only run stops here: the kernel and padding rules below are not checked and no
  // accesses are recorded.
  if (simulator.run_functional == 0) return;

  // The code is the kernel size less two: 0 is 2x2 and 1 is 3x3.
  const uint32_t kernel_code = FieldOf(*inst, pooling::kKernel);
  const bool pad_left = FieldOf(*inst, pooling::kPadLeft) != 0;
  const bool pad_top = FieldOf(*inst, pooling::kPadTop) != 0;
  if (kernel_code == 0 && (pad_left || pad_top)) {
    ReportErrorAndExit("Pooling instruction does not support padding for kernel size 2.");
  }
  if (kernel_code == 1 && !pad_left)
    ReportErrorAndExit("Pooling instruction must have left padding for kernel size 3.");
  if (kernel_code > 1) ReportErrorAndExit("Unexpected kernel size", kernel_code + 2);

  const uint32_t h = FieldOf(*shape, feature::kHeightM1) + 1;
  const uint32_t w = FieldOf(*shape, feature::kWidthM1) + 1;
  // Channels come in groups of four: a field of 3 means 16 channels.
  const uint32_t c = 4 * (FieldOf(*shape, feature::kGroupsM1) + 1);
  const uint32_t out_layout = FieldOf(*inst, pooling::kOutLayout) != 0 ? LAYOUT_NHCW_16W16C : LAYOUT_NHCW_8W4C;
  PoolComputeData data;
  data.fin_dim = T4<uint32_t>(1, h, w, c);
  data.fin_aligned_dim = data.fin_dim.AlignCeil(GetLayoutBlockShape(LAYOUT_NHCW_8W4C));
  // Padding adds one row before halving. A height of 7 gives 4 rows with a 3x3 kernel padded on
  // top and 3 rows without; the width follows the same rule with the left padding.
  const uint32_t out_h = kernel_code == 1 && pad_top ? (h + 1) / 2 : h / 2;
  const uint32_t out_w = kernel_code == 1 && pad_left ? (w + 1) / 2 : w / 2;
  data.fout_dim = T4<uint32_t>(1, out_h, out_w, c);
  data.fout_aligned_dim = data.fout_dim.AlignCeil(GetLayoutBlockShape(out_layout));
  data.is_max = FieldOf(*inst, pooling::kMode) == 0;
  data.kernel_h = data.kernel_w = kernel_code + 2;
  data.stride_h = data.stride_w = 2;
  data.pad_top = pad_top ? 1 : 0;
  data.pad_left = pad_left ? 1 : 0;
  // The padding must not change the outcome: -128 is the smallest int8 and cannot win a maximum,
  // and 0 adds nothing to a sum.
  data.pad_value = data.is_max ? int8_t{-128} : int8_t{0};
  data.clamp_to_edge = false;
  data.enable_requant = !data.is_max;
  data.accu_rshift = {0};
  // The average is a multiplication by 1/taps in units of 1/512, undone by the right shift of 9. A
  // 2x2 kernel gives 128 exactly; 3x3 gives 56.9, cut to 56, so nine values of 4 yield 36 * 56 /
  // 512 = 3.94 before rounding.
  data.multiplier = {static_cast<int16_t>((1.0f / static_cast<float>(data.kernel_h * data.kernel_w)) * 512.0f)};
  data.out_rshift = {9};
  data.round_mode = 0;
  data.output_argmax = false;
  data.saturate = true;

  Q7FeaturePlace in;
  in.layout = LAYOUT_NHCW_8W4C;
  in.aligned = data.fin_aligned_dim;
  in.start_group = FieldOf(*addr, feature_addr::kInputGroup);
  in.group_count = FieldOf(*addr, feature_addr::kInputCountM1) + 1;
  in.block_offset = FieldOf(*addr, feature_addr::kInputOffset);
  in.row = FieldOf(*addr, feature_addr::kInputRow);
  // The input strides come from SetFeature, whereas the output strides below come from the pooling
  // instruction itself.
  in.group_stride = FieldOf(*shape, feature::kGroupStride);
  in.row_stride = FieldOf(*shape, feature::kRowStride);
  std::vector<uint8_t> in_bytes(in.aligned.reduceMultiply());
  SramAccessResult read = AccessQ7Feature(simulator, in, in_bytes.data(), true);
  ReportSramAccessError(simulator, read, "input");
  data.fin_data.resize(in_bytes.size());
  if (SimConvertLayoutToNative(data.fin_data.data(), in_bytes.data(), in.layout, ELEMENT_TYPE_INT8, in.aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }

  // The region starts at the origin and covers the whole output. The conversion below runs over
  // the aligned output dims, so the result has to be laid out in them.
  const std::vector<int8_t> result = ComputePool(data, Roi(T4<int32_t>(0, 0, 0, 0), data.fout_dim));
  std::vector<uint8_t> out_bytes(result.size());
  if (SimConvertLayout(out_bytes.data(), out_layout, result.data(), ELEMENT_TYPE_INT8, data.fout_aligned_dim) != 0) {
    QXDK_INTERNAL_ERROR("");
  }
  Q7FeaturePlace out;
  out.layout = out_layout;
  out.aligned = data.fout_aligned_dim;
  out.start_group = FieldOf(*addr, feature_addr::kOutputGroup);
  out.group_count = FieldOf(*addr, feature_addr::kOutputCountM1) + 1;
  out.block_offset = FieldOf(*addr, feature_addr::kOutputOffset);
  out.row = FieldOf(*addr, feature_addr::kOutputRow);
  out.group_stride = FieldOf(*inst, pooling::kOutGroupStride);
  out.row_stride = FieldOf(*inst, pooling::kOutRowStride);
  const SramAccessResult written = AccessQ7Feature(simulator, out, out_bytes.data(), false);
  ReportSramAccessError(simulator, written, "output");
  // No pair is exempted here, unlike in the convolution, whose output may overlap its sum-in.
  CheckSramAccessConflicts(simulator, {&read, &written}, {"input", "output"}, {});

  // Until its Check the pooling holds, with a 3x3 kernel padded on top, every slice; otherwise
  // every slice of the columns its input range spans in the PEs it read.
  const MarchConfig& config = simulator.march_config();
  // This widening comes after the conflict check, so that check sees just the slices really read,
  // while the recorded mask below covers all that the unit holds.
  if (kernel_code == 1 && pad_top) {
    for (auto& slices : read.touched_slices) std::fill(slices.begin(), slices.end(), uint8_t{1});
  } else {
    const uint32_t step = config.GetBlockSizeInWords(in.layout, 8);
    const SramRange range = MakeQ7SramRange(step, config.slice_height, 4 * in.start_group, in.group_count);
    // A range may begin partway down a slice: offset 100 and size 300 with a slice height of 256
    // end at 400, which rounds up to 512 and spans 2 columns.
    const uint32_t columns =
        AlignCeil<uint32_t>(range.slice_offset + range.size, range.slice_height) / range.slice_height;
    for (auto& slices : read.touched_slices) {
      // A PE in which nothing was read stays free.
      if (std::find(slices.begin(), slices.end(), uint8_t{1}) == slices.end()) continue;
      // Each column is `step` slices wide, and the second bound keeps the marking inside the PE's
      // slices.
      for (uint32_t s = range.slice_id; s < range.slice_id + step * columns && s < slices.size(); ++s) slices[s] = 1;
    }
  }
  record.accesses.push_back(ToUsageMask(read));
  record.accesses.push_back(ToUsageMask(written));
}

}  // namespace qxdk
