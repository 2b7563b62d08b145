// The operations the first-generation handlers share: the SRAM ranges of a transfer, the conflict
// test over one instruction's SRAM accesses, the extra SRAM area and whole-tensor layout
// conversion through the runtime.
#include <algorithm>
#include <string>

#include "common/numeric.h"
#include "common/report.h"
#include "hwmodel/v31_unit_support.h"
#include "march/interface/march_config.h"
#include "runtime/layout/layout_convert.h"
#include "sim/q7_handlers.h"

namespace qxdk {

// A step above 255, or a height or start slice above 65535, does not fit the range's fields and is
// left to CheckedCast. The size counts rows over all groups: 3 groups of 16 rows give 48.
SramRange MakeQ7SramRange(uint32_t step, uint32_t slice_height, uint32_t start_slice, uint32_t count) {
  SramRange range;
  range.slice_width = CheckedCast<uint8_t>(step);
  range.slice_height = CheckedCast<uint16_t>(slice_height);
  range.slice_id = CheckedCast<uint16_t>(start_slice);
  range.slice_offset = 0;
  range.size = slice_height * count;
  range.circular = 1;
  QXDK_ASSERT(range.IsValid(nullptr));
  return range;
}

namespace {

// CheckSramAccessConflicts walks two results with the sizes of the first, so each must have pe_num
// rows of slice_num entries before any is compared.
void CheckResultShape(const SramAccessResult& result, const MarchConfig& config) {
  if (result.touched_slices.size() != config.pe_num || result.loop_counts.size() != config.pe_num) {
    QXDK_INTERNAL_ERROR("");
  }
  for (const auto& slices : result.touched_slices) {
    if (slices.size() != config.slice_num) QXDK_INTERNAL_ERROR("");
  }
}

}  // namespace

uint64_t CheckQ7OperandFitsSram(const Simulator& simulator, const char* instruction, const char* operand,
                                const char* word, const T4<uint32_t>& aligned, uint32_t element_bits) {
  const uint64_t sram_bytes = simulator.march_config().GetSramByteSize();
  const unsigned __int128 sram_bits = static_cast<unsigned __int128>(sram_bytes) * 8;
  // Compared after every factor, so that the product stays far below 128 bits whatever the dims.
  unsigned __int128 bits = element_bits;
  // Each test keeps the product within the SRAM's bits before the next 32-bit factor. The order
  // matters for a 0: an n of 0 makes every later product 0, while a c of 0 does not help when n, h
  // and w already exceed the SRAM.
  for (const uint32_t factor : {aligned.n, aligned.h, aligned.w, aligned.c}) {
    bits *= factor;
    if (bits > sram_bits) {
      ReportErrorAndExit("the ", operand, " of the ", instruction, " instruction, ", aligned.ToShapeString(), " of ",
                         element_bits, "-bit elements as its ", word, " word sets it, takes more than the ", sram_bytes,
                         " bytes of SRAM: the instruction stream is corrupt");
    }
  }
  // Rounds up to whole bytes: three 4-bit elements are 12 bits and give 2.
  return static_cast<uint64_t>((bits + 7) / 8);
}

void CheckSramAccessConflicts(const Simulator& simulator, const std::vector<const SramAccessResult*>& accesses,
                              const std::vector<std::string>& names,
                              const std::set<std::pair<std::string, std::string>>& allowed) {
  if (accesses.empty() || accesses.size() != names.size()) QXDK_INTERNAL_ERROR("");
  const MarchConfig& config = simulator.march_config();
  for (const SramAccessResult* access : accesses) {
    QXDK_CHECK(access != nullptr, "");
    CheckResultShape(*access, config);
  }
  for (size_t i = 0; i < accesses.size(); ++i) {
    // Starting at i + 1 tests each pair once and no access against itself.
    for (size_t j = i + 1; j < accesses.size(); ++j) {
      if (allowed.count({names[i], names[j]}) != 0 || allowed.count({names[j], names[i]}) != 0) continue;
      const auto& a = accesses[i]->touched_slices;
      const auto& b = accesses[j]->touched_slices;
      for (size_t pe = 0; pe < a.size(); ++pe) {
        for (size_t slice = 0; slice < a[pe].size(); ++slice) {
          // The marks are compared within one PE: slice 3 of PE 0 and slice 3 of PE 1 do not
          // collide.
          if (a[pe][slice] != 0 && b[pe][slice] != 0) AbortInstructionError();
        }
      }
    }
  }
}

void WriteExtraSram(SramModel& sram, uint32_t buffer, uint32_t size, const uint8_t* src) {
  if (size == 0) QXDK_INTERNAL_ERROR("");
  // Just the low byte selects the buffer, so 0x102 means buffer 2. Bytes of the row past size keep
  // their old contents.
  auto& row = sram.aux_buffers.at(0).at(buffer & 0xFFu).at(0);
  if (size > row.size()) QXDK_INTERNAL_ERROR("");
  std::copy(src, src + size, row.begin());
}

namespace {

qxrt_nhwc_t ToNhwc(const T4<uint32_t>& dims) {
  return {static_cast<int32_t>(dims.n), static_cast<int32_t>(dims.h), static_cast<int32_t>(dims.w),
          static_cast<int32_t>(dims.c)};
}

}  // namespace

int32_t SimConvertLayout(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type,
                         const T4<uint32_t>& dims) {
  // dims is passed as both the tensor's shape and the region's, with a zero origin between them,
  // so the region is the whole tensor.
  return qxrtInternalConvertLayoutRoi(dst, dst_layout, src, LAYOUT_NHWC_NATIVE, element_type, 0, ToNhwc(dims),
                                      qxrt_nhwc_t{0, 0, 0, 0}, ToNhwc(dims), 1);
}

int32_t SimConvertLayoutToNative(void* dst, const void* src, uint32_t src_layout, uint32_t element_type,
                                 const T4<uint32_t>& dims) {
  return qxrtInternalConvertLayoutRoi(dst, LAYOUT_NHWC_NATIVE, src, src_layout, element_type, 0, ToNhwc(dims),
                                      qxrt_nhwc_t{0, 0, 0, 0}, ToNhwc(dims), 1);
}

SramUsageMask ToUsageMask(const SramAccessResult& result) {
  SramUsageMask mask;
  // The slice marks keep their PE-by-slice shape, and loop_counts becomes the mask's values, one
  // entry per PE.
  mask.slices = result.touched_slices;
  mask.values = result.loop_counts;
  return mask;
}

}  // namespace qxdk
