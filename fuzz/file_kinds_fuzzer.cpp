// Fuzz target: the input-kind recognition of the host tools over a file's first bytes, with and
// without an expected kind and march. The input is written to a file of its own; its last byte
// chooses the kind and march a tool would expect. Every refusal must be a user error of status 2,
// and a kind found must be one of the table's.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "tools/common/file_kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  const std::string path = qxdk::fuzz::WriteScratchFile("input.qxm", data, size);
  static const char* const kKinds[] = {"", "qxm", "qxinst", "json"};
  static const char* const kMarches[] = {"", "doraq", "VELNA2"};
  const std::uint8_t pick = size > 0 ? data[size - 1] : 0;
  std::string kind = kKinds[pick % 4];
  std::string march = kMarches[(pick / 4) % 3];
  try {
    const qxdk::FileKindAndMarch found = qxdk::DetectInputKind(path, kind, march);
    if (found.kind > qxdk::kFileKindCount) std::abort();
  } catch (const qxdk::UserError& error) {
    if (error.status() != 2) std::abort();
  }
  return 0;
}
