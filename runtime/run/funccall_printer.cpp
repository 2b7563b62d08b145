// The printer of function-call records: the labelled lines of a record on standard output.
#include <cstdio>

#include "runtime/base/current_march.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/run/run_instance.h"

namespace qxdk {
namespace {

// A device library serves one generation and knows only its marches; the host library both.
#if defined(QXDK_VARIANT_VELNA_AARCH64)
constexpr bool kKnowsFirstGeneration = true;
constexpr bool kKnowsSecondGeneration = false;
#elif defined(QXDK_VARIANT_DORAQ_AARCH64)
constexpr bool kKnowsFirstGeneration = false;
constexpr bool kKnowsSecondGeneration = true;
#else
constexpr bool kKnowsFirstGeneration = true;
constexpr bool kKnowsSecondGeneration = true;
#endif

// A generation this build doesn't know gives false whatever the march, so a known march value can
// still count as unknown in a device library. The march names, the record body and the final
// status all rest on these two predicates.
bool FirstGeneration(uint32_t march) {
  return kKnowsFirstGeneration && (march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A);
}
bool SecondGeneration(uint32_t march) {
  return kKnowsSecondGeneration && (march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S);
}

// The conditional binds more loosely than ||, so either generation leads to the name lookup. The
// lookup runs just for marches this build knows.
const char* MarchName(uint32_t march) {
  return FirstGeneration(march) || SecondGeneration(march) ? qxrtInternalGetMarchName(march) : "unknown march";
}
const char* Flag(uint8_t value) { return value != 0 ? "true" : "false"; }
// The %#lx conversions take an unsigned long, so each 64-bit value passes through here to match
// them. With the # flag a nonzero value gets a 0x prefix and zero prints as a plain 0.
unsigned long Hex(uint64_t value) { return static_cast<unsigned long>(value); }

// In the lines guarded by a test, a missing line means that the field is zero.
void PrintFirstGeneration(const qxrt_funccall_q7_middle_t& m) {
  if (m.y_address != 0) std::printf("y address: %#lx\n", Hex(m.y_address));
  if (m.uv_address != 0) std::printf("uv address: %#lx\n", Hex(m.uv_address));
  if (m.resizer_img_height != 0) std::printf("resizer_img_height: %d\n", m.resizer_img_height);
  if (m.resizer_img_width != 0) std::printf("resizer_img_width: %d\n", m.resizer_img_width);
  if (m.img_stride != 0) std::printf("img_stride: %d\n", m.img_stride);
  // A region that starts at 0, 0 still prints, since one nonzero edge or fraction is enough. The
  // fractions count for the test but don't appear in the output, and the edges come out in the
  // order left, top, right, bottom.
  if (m.roi_top != 0 || m.roi_bottom != 0 || m.roi_left != 0 || m.roi_right != 0 || m.roi_top_fraction != 0 ||
      m.roi_left_fraction != 0) {
    std::printf("y_roi: [l%d, t%d, r%d, b%d]\n", m.roi_left, m.roi_top, m.roi_right, m.roi_bottom);
    std::printf("step_h = %u, step_w = %u, nearest_padding: %s\n", m.step_h, m.step_w, Flag(m.nearest_padding));
    std::printf("dest_height = %d, dest_width = %d\n", m.dest_height, m.dest_width);
  }
  for (uint32_t i = 0; i < 6; ++i) {
    if (m.reg[i] != 0) std::printf("reg[%u]: %#lx\n", i, Hex(m.reg[i]));
  }
  // The heap lines have no test, so a base of 0 shows up as 0 instead of vanishing like the
  // registers above.
  std::printf("heap base for core0: %#lx\n", Hex(m.heap_base[0]));
  std::printf("heap base for core1: %#lx\n", Hex(m.heap_base[1]));
  std::printf("heap register index: %u\n", m.heap_register_index);
  std::printf("heap register index valid: %s\n", Flag(m.heap_register_index_valid));
}

void PrintSecondGeneration(const qxrt_funccall_t& fc) {
  if (fc.snapshot_inst_index != 0) std::printf("snapshot_inst_index: %u\n", fc.snapshot_inst_index);
  for (int i = 0; i < 12; ++i) {
    // The register's type decides here, not its value: a used register that holds 0 is printed,
    // unlike in the first-generation body.
    if (fc.reg_type[i] != kQxrtRegisterTypeUnused) {
      std::printf("reg[%d](type%d): %#lx\n", i, fc.reg_type[i], Hex(fc.reg[i]));
    }
  }
  std::printf("heap base for core0: %#lx\n", Hex(fc.heap_base[0]));
  std::printf("heap base for core1: %#lx\n", Hex(fc.heap_base[1]));
  std::printf("perf enabled: %s\n", Flag(fc.perf_enabled));
  std::printf("perf end: %s\n", Flag(fc.perf_end));
}

}  // namespace
}  // namespace qxdk

using namespace qxdk;

extern "C" int32_t qxrtPrintFunccall(const qxrt_funccall_t* funccall) {
  // The null test comes before any output, so a null record prints no heading.
  if (funccall == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  const qxrt_funccall_t& fc = *funccall;
  std::puts("\n*** Ostrel TNX Function call:");
  std::printf("March = %s\n", MarchName(fc.march));
  std::printf("instruction address: %#lx\n", Hex(fc.instruction_address));
  std::printf("instruction length: %u\n", fc.instruction_length);
  std::printf("core index: %u\n", fc.core_index);
  std::printf("interrupt number: %u\n", fc.interrupt_number);
  if (fc.ri_id_valid != 0) std::printf("ri id: %u\n", fc.ri_id);
  if (fc.has_model_name != 0) {
    std::printf("model_name_length: %u\n", fc.model_name_length);
    // %s reads up to the terminating NUL and takes no account of model_name_length, so the name
    // must be terminated.
    std::printf("model_name: %s\n", fc.model_name);
  }
  if (fc.is_init_funccall != 0) std::puts("This is init FUNCCALL");
  if (fc.has_static_inst_crc32 != 0) std::printf("model_static_inst_crc32: %u\n", fc.model_static_inst_crc32);
  std::printf("estimated execution time: %u us\n", fc.estimated_time_us);
  if (fc.worst_estimated_time_us != 0)
    std::printf("worst estimated execution time: %u us \n", fc.worst_estimated_time_us);
  // The q7 member is read just for a first-generation march. For an unknown march the common lines
  // are already out when the error returns, so the output stops without the debug address and the
  // end line.
  if (FirstGeneration(fc.march)) {
    PrintFirstGeneration(fc.q7);
  } else if (SecondGeneration(fc.march)) {
    PrintSecondGeneration(fc);
  } else {
    return qxrtErrorIllegalMARCH;
  }
  if (fc.debug_address != 0) std::printf("debug addr: %#lx\n", Hex(fc.debug_address));
  std::puts("*** end\n");
  return qxrtSuccess;
}

namespace qxdk {
// Uses the same predicates as qxrtPrintFunccall, so true here means that the printer won't return
// qxrtErrorIllegalMARCH for that march.
bool qxrtInternalPrinterKnowsMarch(uint32_t march) { return FirstGeneration(march) || SecondGeneration(march); }
}  // namespace qxdk
