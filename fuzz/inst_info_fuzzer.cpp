// Fuzz target: the first-generation instruction-stream readers and the write-back of every
// generation. The first byte picks the march, the rest is the stream (cut to whole instructions).
// A reader returns a status and no records, or records that written back leave the stream as it
// was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/base/current_march.h"
#include "runtime/model/inst_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  if (size == 0) return 0;
  const bool q7 = (data[0] & 1) != 0;
  std::vector<std::uint8_t> stream(data + 1, data + 1 + (size - 1) / 8 * 8);
  InstInfo* records = nullptr;
  const auto bytes = static_cast<std::uint32_t>(stream.size());
  const std::int32_t status = q7 ? qxrtInternalQ7GetInstInfo(&records, stream.data(), bytes)
                                 : qxrtInternalQ7AGetInstInfo(&records, stream.data(), bytes);
  if (status != 0) {
    if (records != nullptr) std::abort();
    return 0;
  }
  const std::vector<std::uint8_t> before = stream;
  const std::int32_t set = qxrtInternalSetInstInfo(stream.data(), bytes, records, q7 ? QXRT_MARCH_Q7 : QXRT_MARCH_Q7A);
  // A register above 5 cannot be written back; anything else changes nothing.
  if (set == 0 && stream != before) std::abort();
  std::free(records);
  return 0;
}
