// Fuzz target: the listing of a packed model file as qxdk-disas reads it, as text with the call
// lines and as JSON. The input is a whole file: a file without a packed model's magic gets the
// magic of the march its first byte picks; the rest is the image. A listing either completes,
// ends with a user error of status 2 ("Corrupted QXM? ..."), or ends at a value out of its range
// with the runtime's report (which the target turns into an exception); anything else is a
// finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "march/interface/march_code.h"
#include "tools/common/file_kinds.h"
#include "tools/disas/disas.h"

namespace {

struct OutOfRange {};

void ThrowOutOfRange(uint32_t, const char*, int) { throw OutOfRange{}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  static const bool prepared = (qxdk::SetDisasFatalHandler(&ThrowOutOfRange), true);
  (void)prepared;
  if (size < 16) return 0;
  static constexpr uint32_t kMarches[] = {qxdk::kMarchQ7, qxdk::kMarchQ7A, qxdk::kMarchV31, qxdk::kMarchV3E,
                                          qxdk::kMarchV3S};
  uint32_t march = kMarches[data[0] % 5];
  // A file with the magic of a march keeps it.
  for (const uint32_t m : kMarches) {
    if (std::memcmp(data, qxdk::BuildFileMagic(qxdk::kFileKindQxm, m).data(), 16) == 0) march = m;
  }
  // The file in a buffer of its own, so that a read past its end is seen.
  std::vector<std::uint8_t> file(data, data + size);
  const std::string magic = qxdk::BuildFileMagic(qxdk::kFileKindQxm, march);
  std::memcpy(file.data(), magic.data(), 16);
  static FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) std::abort();
  for (const bool json : {false, true}) {
    qxdk::DisasOutput out(sink);
    try {
      qxdk::ListQxm(march, file.data(), file.size(), "the fuzz input", out, json, true);
    } catch (const qxdk::UserError& error) {
      if (error.status() != 2) std::abort();
    } catch (const OutOfRange&) {
    }
  }
  return 0;
}
