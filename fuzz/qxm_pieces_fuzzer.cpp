// Fuzz target: a model added from a compiler's pieces, as qxdk-pack reads them, then its parameter
// offsets walked and checked. The input's first 12 bytes give the sizes of the record and of the
// instruction stream (the rest is the parameters); the pieces are read in that order. Every
// refusal must be a user error of status 2.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "qxm/qxm_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  if (size < 8) return 0;
  std::uint32_t sizes[2];
  std::memcpy(sizes, data, 8);
  std::size_t at = 8;
  const auto take = [&](std::uint64_t n) {
    n = std::min<std::uint64_t>(n, size - at);
    std::vector<std::uint8_t> piece(data + at, data + at + n);
    at += n;
    return piece;
  };
  std::vector<std::uint8_t> record = take(sizes[0]);
  std::vector<std::uint8_t> inst = take(sizes[1]);
  std::vector<std::uint8_t> params = take(size - at);
  if (record.empty()) return 0;
  try {
    qxdk::QxmBuilder builder;
    builder.AddModelFromPieces(record, inst, params, {}, {}, true, false);
    builder.CheckInstParamOffsets(0);
    builder.ShiftInstParamOffsets(0, -16);
    builder.CheckInstParamOffsets(0);
    std::vector<std::uint8_t> image(builder.GetSerializedSize());
    builder.Serialize(image.data());
  } catch (const qxdk::UserError& error) {
    if (error.status() != 2) std::abort();
  }
  return 0;
}
