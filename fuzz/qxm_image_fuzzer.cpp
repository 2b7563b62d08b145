// Fuzz target: reading a packed model file into the packed-model tools' builder, as the tools read
// the files they are given. The input is a whole file: its first 16 bytes stand for the magic and
// the rest is the image. Every refusal must be a user error of status 2; a file that loads must lay
// out again and give file bytes as long as the builder says.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "qxm/qxm_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  if (size < qxdk::kQxmMagicBytes) return 0;
  // The image in a buffer of its own, so that a read past its end is seen.
  const std::vector<std::uint8_t> image(data + qxdk::kQxmMagicBytes, data + size);
  try {
    qxdk::QxmBuilder builder;
    builder.Load(image.data(), image.size());
    builder.Layout(true);
    builder.CheckParams();
    if (builder.BuildFile(0x313356u).size() != builder.FileSize()) std::abort();
  } catch (const qxdk::UserError& error) {
    if (error.status() != 2) std::abort();
  }
  return 0;
}
