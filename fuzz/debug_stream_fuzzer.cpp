// Fuzz target: a model's instruction debug stream attached to its decoded instructions. The first
// input byte gives the instruction count (second-generation check words) and, in its top bit, the
// record form; the rest is the stream. A stream either attaches exactly one record per
// instruction or is dropped with every record at its default.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "march/interface/march_code.h"
#include "tools/perf/debug_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  if (size == 0) return 0;
  const std::size_t count = data[0] & 0x7F;
  const bool public_build = (data[0] & 0x80) == 0;
  const std::vector<std::uint8_t> inst(8 * count, 0);
  // The stream in a buffer of its own, so that a read past its end is seen.
  const std::vector<std::uint8_t> debug(data + 1, data + size);
  try {
    const qxdk::DecodedInstructions d =
        qxdk::DecodeWithDebugInfo(qxdk::kMarchV31, inst.data(), inst.size(), debug.data(), debug.size(), public_build);
    if (d.insts.size() != count) std::abort();
    if (!d.has_debug_info) {
      for (const auto& i : d.insts) {
        if (!(i->GetDebugInfo() == qxdk::BInstDebugInfo{})) std::abort();
      }
    }
  } catch (const qxdk::UserError& error) {
    if (error.status() != 2) std::abort();
  }
  return 0;
}
