// Fuzz target: the input-kind recognition of the host tools over a file's first bytes, with and
// without an expected kind and march. The input is written to a file of its own; a file name of
// every kind's ending is tried in turn. Every refusal must be a user error of status 2, and a kind
// found must be one of the table's.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "tools/common/file_kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  static const std::string path = "/tmp/qxdk_file_kinds_fuzz_" + std::to_string(getpid()) + ".qxm";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, out) != size) std::abort();
  std::fclose(out);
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
