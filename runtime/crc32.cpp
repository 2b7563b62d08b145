// CRC-32 over buffers (eight bytes per step through eight derived tables) and over files.
#include "runtime/crc32.h"

#include <assert.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "runtime/file_stream.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace qxdk {
namespace {

using Crc32Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[0] is the standard byte-wise table; tables[k][b] advances the checksum of byte b over k
// further zero bytes, so that eight bytes are folded in with eight independent look-ups.
constexpr Crc32Tables MakeTables() {
  Crc32Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    // The bit-reversed form of the polynomial: the lowest bit leaves first and the register shifts
    // right. For b = 1 the first round gives 0xEDB88320, and seven more lead to 0x77073096.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    tables[0][b] = crc;
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t prev = tables[k - 1][b];
      // Feeding one zero byte into the checksum `prev` is the plain byte-wise step with nothing
      // mixed in, so table k follows from table k - 1.
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFFu];
    }
  }
  return tables;
}

constexpr Crc32Tables kTables = MakeTables();
// Checks two known entries at compile time, so a slip in the generator stops the build instead of
// changing checksums.
static_assert(kTables[0][1] == 0x77073096u && kTables[0][255] == 0x2D02EF8Du);

// Carries the running (not yet complemented) checksum over `size` bytes.
uint32_t Crc32Update(uint32_t crc, const uint8_t* p, uint64_t size) {
  // The fold needs the first byte of memory in the low bits of `lo`. On other byte orders the byte
  // loop below does all the work and gives the same result.
  if constexpr (std::endian::native == std::endian::little) {
    for (; size >= 8; size -= 8, p += 8) {
      uint32_t lo;
      uint32_t hi;
      // memcpy lets `p` have any alignment; a chunk may start anywhere in the caller's buffer.
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + 4, 4);
      // The checksum is 32 bits wide, so it mixes with the first four bytes only; `hi` enters as
      // it is.
      lo ^= crc;
      // A byte's table number is the count of bytes after it in the group: the first has seven
      // behind it and uses table 7, the last uses table 0.
      crc = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
            kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
    }
  }
  // Takes the up to 7 bytes left over from the fold. The returned state can be passed in again, so
  // data summed in pieces equals data summed at once.
  for (; size > 0; --size, ++p) crc = kTables[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
  return crc;
}

// A multiple of 8, so only the last chunk of a file can reach the byte-wise tail.
constexpr size_t kChunkSize = 512;

// The ends of a failed step: the error trace and the close, in the order each step reports them.
uint32_t ReportThenClose(QxrtFileStream& record, const char* header, int line) {
  qxrtInternalReportError(qxrtErrorCannotOpenFile, QXRT_SOURCE_TAG, line);
  qxrtInternalCloseFstreamWithErrHeader(&record, header);
  return kCrc32FileFailure;
}

uint32_t CloseThenReport(QxrtFileStream& record, const char* header, int line) {
  qxrtInternalCloseFstreamWithErrHeader(&record, header);
  qxrtInternalReportError(qxrtErrorCannotOpenFile, QXRT_SOURCE_TAG, line);
  return kCrc32FileFailure;
}

// The reason of a short chunk read.
const char* ReadErrorText(const QxrtFileStream& record, int read_errno) {
  if (read_errno != 0) return std::strerror(read_errno);
  if (record.stream != nullptr && std::feof(record.stream) != 0) return "Unexpected EOF";
  return "Unexpected error with NULL stream";
}

}  // namespace

uint32_t Crc32(const void* data, uint64_t size) {
  // Comes before the null check, so a null pointer with size 0 is accepted. 0 is also what the
  // formula gives for no bytes: ~0xFFFFFFFF.
  if (size == 0) return 0;
  // Calls the assertion's handler directly, so the check stays in builds with NDEBUG and ends the
  // process.
  if (data == nullptr) __assert_fail("size should be 0, when start is invalid", QXRT_SOURCE_TAG, __LINE__, __func__);
  // The count is 64 bits wide throughout, so buffers of 4 GiB and more are summed whole.
  return ~Crc32Update(0xFFFFFFFFu, static_cast<const uint8_t*>(data), size);
}

uint32_t qxrtInternalCrc32ForFile(const char* path) {
  char header[kQxrtErrorHeaderSize];
  qxrtInternalFormatErrorHeader(header, sizeof header, __LINE__, "qxrtInternalGetFileAndSizeForCrc32", QXRT_SOURCE_TAG);

  QxrtFileStream record;
  const int open_status = qxrtInternalOpenFstreamWithErrHeader(&record, path, "rb", header);
  if (open_status == qxrtErrorMemoryOverflow) return kCrc32FileFailure;  // null path, already logged
  if (open_status != qxrtSuccess) {
    qxrtInternalReportError(qxrtErrorCannotOpenFile, QXRT_SOURCE_TAG, __LINE__);
    return kCrc32FileFailure;
  }

  // Size of the file: seek to the end and back to where the stream was.
  qxrtInternalFormatErrorHeader(header, sizeof header, __LINE__, "qxrtInternalGetFstreamTotalSizeWithErrHeader",
                                QXRT_SOURCE_TAG);
  if (record.stream == nullptr || record.path.empty()) {
    qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtInternalGetFstreamTotalSizeWithErrHeader", QXRT_SOURCE_TAG,
                   "%s Invalid data, file stream, or file size\n", header);
    std::fflush(GetStderrDetail());
    return kCrc32FileFailure;
  }
  const long start = std::ftell(record.stream);
  long end = -1;
  // The order matters: `end` is only set once the seek has worked, and the first failing call
  // stops the chain with its errno still in place.
  if (start < 0 || std::fseek(record.stream, 0, SEEK_END) != 0 || (end = std::ftell(record.stream)) < 0) {
    // Saved before the printing below, which may change errno.
    record.last_error = errno;
    FILE* err = GetStderrDetail();
    std::fprintf(err, "%s Fail to set fstream position to the end of file %s: %s\n", header, record.path.c_str(),
                 FileStreamErrorText(record));
    std::fflush(err);
    return ReportThenClose(record, header, __LINE__);
  }
  if (std::fseek(record.stream, start, SEEK_SET) != 0) {
    record.last_error = errno;
    // This one report goes to the process's standard error itself.
    std::fprintf(stderr, "%s Fail to set fstream position to %ld : %s: %s\n", header, start, record.path.c_str(),
                 FileStreamErrorText(record));
    std::fflush(stderr);
    return ReportThenClose(record, header, __LINE__);
  }
  const auto size = static_cast<uint64_t>(end);
  // Matches Crc32 of an empty buffer. The stream is open by now and has to be closed here as well.
  if (size == 0) {
    qxrtInternalCloseFstreamWithErrHeader(&record, header);
    return 0;
  }

  uint32_t crc = 0xFFFFFFFFu;
  uint8_t chunk[kChunkSize];
  // A file of 1300 bytes is read as 512, 512 and 276 bytes, with `crc` carried across and
  // complemented only at the end.
  for (uint64_t offset = 0; offset < size; offset += kChunkSize) {
    qxrtInternalFormatErrorHeader(header, sizeof header, __LINE__, "qxrtInternalCrc32ForFile", QXRT_SOURCE_TAG);
    if (record.stream == nullptr || record.path.empty()) {
      qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtInternalCheckReadBinaryFromFstreamParams", QXRT_SOURCE_TAG,
                     "%s Invalid data or file stream\n", header);
      std::fflush(GetStderrDetail());
      qxrtInternalReportError(qxrtErrorCannotOpenFile, QXRT_SOURCE_TAG, __LINE__);
      return kCrc32FileFailure;
    }
    // Only a notice; the read goes on.
    if (!record.binary) {
      std::fprintf(GetStderrDetail(), "%s %s is read in binary, but not opened in binary mode\n", header,
                   record.path.c_str());
    }
    const size_t want = size - offset < kChunkSize ? static_cast<size_t>(size - offset) : kChunkSize;
    // Taken before the read, because a short read still moves the stream and the message names
    // where the chunk began.
    const long position = std::ftell(record.stream);
    // fread does not clear errno on success, so an old value could otherwise be reported as the
    // cause.
    errno = 0;
    const size_t got = std::fread(chunk, 1, want, record.stream);
    // The size was measured beforehand, so a short read is a failure, even at the end of a file
    // that has shrunk since.
    if (got != want) {
      // errno counts only when the stream's error flag is set; at a plain end of file it stays 0
      // and the text is picked from the stream's state.
      const int read_errno = std::ferror(record.stream) != 0 ? errno : 0;
      if (read_errno != 0) record.last_error = read_errno;
      qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalReadChunkData", QXRT_SOURCE_TAG,
                               "Fail to read %u bytes from pos %zu from %s: %s\n", static_cast<unsigned>(want),
                               static_cast<size_t>(position), record.path.c_str(), ReadErrorText(record, read_errno));
      std::fflush(GetStderrDetail());
      return CloseThenReport(record, header, __LINE__);
    }
    crc = Crc32Update(crc, chunk, want);
  }

  // Rebuilt so that a message from the close names this step and not the last chunk read.
  qxrtInternalFormatErrorHeader(header, sizeof header, __LINE__, "qxrtInternalCrc32ForFile", QXRT_SOURCE_TAG);
  qxrtInternalCloseFstreamWithErrHeader(&record, header);
  return ~crc;
}

}  // namespace qxdk
