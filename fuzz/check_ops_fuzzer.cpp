// Fuzz target: the front-end check entry over the caller's bytes. The first byte picks the march
// (one of the five codes or an unknown one) and the verbose flag; the rest is the archive.
#include <array>
#include <cstdint>
#include <exception>

#include "checker/check_ops.h"
#include "fuzz/fuzz_support.h"
#include "march/interface/march_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  if (size == 0) return 0;
  static constexpr std::array<std::uint32_t, 6> kMarches = {qxdk::kMarchQ7,  qxdk::kMarchQ7A, qxdk::kMarchV31,
                                                            qxdk::kMarchV3E, qxdk::kMarchV3S, 0x31323334u};
  const std::uint32_t march = kMarches[(data[0] & 0x7f) % kMarches.size()];
  const bool verbose = (data[0] & 0x80) != 0;
  try {
    CheckOps(reinterpret_cast<const char*>(data + 1), size - 1, static_cast<std::int32_t>(march), verbose);
  } catch (const std::exception&) {
    // The archive reader's exceptions leave CheckOps for its caller, as here.
  }
  return 0;
}
