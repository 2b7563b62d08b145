// Fuzz target: the packed-model builder over a model record and streams it did not make itself, as
// the packed-model programs hand it records read from files. The input is a u16 record length,
// the record, three u16 stream lengths and the instruction, parameter and debug streams (the rest
// is the dynamic region); the record's three checksums are set to those of the streams, so that
// the builder goes past its checksum checks. Every refusal must be a user error; the file bytes
// must be as long as the builder says.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "qxm/qxm_builder.h"
#include "runtime/base/crc32.h"
#include "runtime/model/qxm_records.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;

  std::size_t Length() {
    if (pos + 2 > size) return 0;
    const std::size_t n = data[pos] | (data[pos + 1] << 8);
    pos += 2;
    return n;
  }
  std::vector<std::uint8_t> Take(std::size_t n) {
    n = std::min(n, size - pos);
    std::vector<std::uint8_t> bytes(data + pos, data + pos + n);
    pos += n;
    return bytes;
  }
};

void SetCrc(std::vector<std::uint8_t>& record, std::size_t field, const std::vector<std::uint8_t>& stream) {
  if (record.size() < field + 4) return;
  const std::uint32_t crc = qxdk::Crc32(stream.data(), stream.size());
  std::memcpy(record.data() + field, &crc, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  Reader in{data, size};
  std::vector<std::uint8_t> record = in.Take(in.Length());
  const std::size_t inst_size = in.Length();
  const std::size_t param_size = in.Length();
  const std::size_t debug_size = in.Length();
  std::vector<std::uint8_t> inst = in.Take(inst_size);
  std::vector<std::uint8_t> params = in.Take(param_size);
  std::vector<std::uint8_t> debug = in.Take(debug_size);
  std::vector<std::uint8_t> dynamic = in.Take(size);
  if (record.empty()) return 0;  // the builder's own internal check: only the compiler adds records
  SetCrc(record, offsetof(qxdk::ModelRecord, inst_crc), inst);
  SetCrc(record, offsetof(qxdk::ModelRecord, param_crc), params);
  SetCrc(record, offsetof(qxdk::ModelRecord, debug_crc), debug);
  try {
    qxdk::QxmBuilder builder;
    builder.AddModel(record, inst, params, debug, dynamic);
    const std::vector<std::uint8_t> file = builder.BuildFile(0x313356u);
    if (file.size() != builder.FileSize()) std::abort();
    builder.AddModel(record, inst, params, debug, dynamic);  // the same name again
    std::abort();
  } catch (const qxdk::UserError& error) {
    if (error.status() != 2) std::abort();
  }
  return 0;
}
