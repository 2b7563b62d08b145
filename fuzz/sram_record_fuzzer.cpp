// Fuzz target: arbitrary bytes as an SRAM record file, read by ReadSramRecordPath. A read must
// return no more records than the file holds (none for an empty file); a refused file must be
// the archive reader's truncated-read failure, before any large allocation.
#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hwmodel/sram_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  const std::string path = qxdk::fuzz::WriteScratchFile("input.qxsram", data, size);
  try {
    const std::vector<qxdk::SramRecord> records = qxdk::ReadSramRecordPath(path);
    if (size == 0 && !records.empty()) std::abort();
    if (!records.empty() && records.size() * qxdk::kSramRecordBytes + qxdk::kSramRecordHeaderBytes > size) {
      std::abort();
    }
  } catch (const cereal::Exception& error) {
    if (std::string(error.what()).rfind("Failed to read ", 0) != 0) std::abort();
  }
  return 0;
}
