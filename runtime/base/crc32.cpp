// CRC-32 over buffers (sixteen bytes per step through sixteen derived tables) and over files.
// The null-buffer report below goes through the C library's assertion report, which <assert.h>
// declares only while assertions are on: keep it declared in every build type.
#undef NDEBUG
#include "runtime/base/crc32.h"

#include <assert.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "runtime/base/file_stream.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

// Sixteen tables of 1 KiB each: together they fit the first-level data cache.
using Crc32Tables = std::array<std::array<uint32_t, 256>, 16>;

// tables[0] is the standard byte-wise table; tables[k][b] advances the checksum of byte b over k
// further zero bytes, so that sixteen bytes are folded in with sixteen independent look-ups.
constexpr Crc32Tables MakeTables() {
  Crc32Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    tables[0][b] = crc;
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t prev = tables[k - 1][b];
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFFu];
    }
  }
  return tables;
}

constexpr Crc32Tables kTables = MakeTables();
static_assert(kTables[0][1] == 0x77073096u && kTables[0][255] == 0x2D02EF8Du);

// The eight look-ups of one little-endian 64-bit word whose first byte lies `ahead` + 7 bytes
// before the end of the step.
inline uint32_t Fold8(uint64_t word, size_t ahead) {
  return kTables[ahead + 7][word & 0xFFu] ^ kTables[ahead + 6][(word >> 8) & 0xFFu] ^
         kTables[ahead + 5][(word >> 16) & 0xFFu] ^ kTables[ahead + 4][(word >> 24) & 0xFFu] ^
         kTables[ahead + 3][(word >> 32) & 0xFFu] ^ kTables[ahead + 2][(word >> 40) & 0xFFu] ^
         kTables[ahead + 1][(word >> 48) & 0xFFu] ^ kTables[ahead][word >> 56];
}

// Carries the running (not yet complemented) checksum over `size` bytes, one stream of steps.
uint32_t Crc32UpdateSerial(uint32_t crc, const uint8_t* p, uint64_t size) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; size >= 16; size -= 16, p += 16) {
      uint64_t first;
      uint64_t second;
      std::memcpy(&first, p, 8);
      std::memcpy(&second, p + 8, 8);
      first ^= crc;
      crc = Fold8(first, 8) ^ Fold8(second, 0);
    }
  }
  for (; size > 0; --size, ++p) crc = kTables[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
  return crc;
}

// Polynomials modulo the CRC polynomial, in the checksum's reflected bit order (bit 31 holds x^0).
// The checksum is linear: the register after a run of n zero bytes is the register times x^(8n).
uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1u) != 0 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial, by repeated squaring.
uint32_t ZeroBytesOperator(uint64_t bytes) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t square = 1u << 23;  // x^8: one zero byte
  for (; bytes != 0; bytes >>= 1) {
    if ((bytes & 1u) != 0) result = MultiplyModP(square, result);
    square = MultiplyModP(square, square);
  }
  return result;
}

// Below this size the lanes' set-up costs more than it saves.
constexpr uint64_t kLaneThreshold = 2048;

// Long buffers: five equal runs summed side by side (independent chains of look-ups keep the
// processor busy), their checksums then joined through the zero-byte operator; the rest serially.
uint32_t Crc32Update(uint32_t crc, const uint8_t* p, uint64_t size) {
  if (std::endian::native != std::endian::little || size < kLaneThreshold) return Crc32UpdateSerial(crc, p, size);
  const uint64_t lane_size = (size / 5) & ~uint64_t{7};
  const uint8_t* const a = p;
  const uint8_t* const b = a + lane_size;
  const uint8_t* const c = b + lane_size;
  const uint8_t* const d = c + lane_size;
  const uint8_t* const e = d + lane_size;
  uint32_t ca = crc, cb = 0, cc = 0, cd = 0, ce = 0;
  const auto load = [](const uint8_t* at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
  };
  for (uint64_t done = 0; done < lane_size; done += 8) {
    const uint64_t wa = load(a + done) ^ ca;
    const uint64_t wb = load(b + done) ^ cb;
    const uint64_t wc = load(c + done) ^ cc;
    const uint64_t wd = load(d + done) ^ cd;
    const uint64_t we = load(e + done) ^ ce;
    ca = Fold8(wa, 0);
    cb = Fold8(wb, 0);
    cc = Fold8(wc, 0);
    cd = Fold8(wd, 0);
    ce = Fold8(we, 0);
  }
  const uint32_t shift = ZeroBytesOperator(lane_size);
  uint32_t joined = ca;
  for (uint32_t lane : {cb, cc, cd, ce}) joined = MultiplyModP(shift, joined) ^ lane;
  return Crc32UpdateSerial(joined, p + 5 * lane_size, size - 5 * lane_size);
}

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
  if (size == 0) return 0;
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
  if (start < 0 || std::fseek(record.stream, 0, SEEK_END) != 0 || (end = std::ftell(record.stream)) < 0) {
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
  if (size == 0) {
    qxrtInternalCloseFstreamWithErrHeader(&record, header);
    return 0;
  }

  // The header of a chunk step carries the time of the failure; it is formatted only when a step
  // fails, since a header costs system calls (time, thread id) and a file has many chunks.
  const int chunk_header_line = __LINE__;
  const auto chunk_header = [&header, chunk_header_line] {
    qxrtInternalFormatErrorHeader(header, sizeof header, chunk_header_line, "qxrtInternalCrc32ForFile",
                                  QXRT_SOURCE_TAG);
    return header;
  };
  uint32_t crc = 0xFFFFFFFFu;
  uint8_t chunk[kChunkSize];
  for (uint64_t offset = 0; offset < size; offset += kChunkSize) {
    if (record.stream == nullptr || record.path.empty()) {
      qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtInternalCheckReadBinaryFromFstreamParams", QXRT_SOURCE_TAG,
                     "%s Invalid data or file stream\n", chunk_header());
      std::fflush(GetStderrDetail());
      qxrtInternalReportError(qxrtErrorCannotOpenFile, QXRT_SOURCE_TAG, __LINE__);
      return kCrc32FileFailure;
    }
    if (!record.binary) {
      std::fprintf(GetStderrDetail(), "%s %s is read in binary, but not opened in binary mode\n", chunk_header(),
                   record.path.c_str());
    }
    const size_t want = size - offset < kChunkSize ? static_cast<size_t>(size - offset) : kChunkSize;
    // Every earlier chunk was read whole, so the stream stands at the start plus the offset.
    const uint64_t position = static_cast<uint64_t>(start) + offset;
    errno = 0;
    const size_t got = std::fread(chunk, 1, want, record.stream);
    if (got != want) {
      const int read_errno = std::ferror(record.stream) != 0 ? errno : 0;
      if (read_errno != 0) record.last_error = read_errno;
      qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalReadChunkData", QXRT_SOURCE_TAG,
                               "Fail to read %u bytes from pos %zu from %s: %s\n", static_cast<unsigned>(want),
                               static_cast<size_t>(position), record.path.c_str(), ReadErrorText(record, read_errno));
      std::fflush(GetStderrDetail());
      return CloseThenReport(record, chunk_header(), __LINE__);
    }
    crc = Crc32Update(crc, chunk, want);
  }

  qxrtInternalFormatErrorHeader(header, sizeof header, __LINE__, "qxrtInternalCrc32ForFile", QXRT_SOURCE_TAG);
  qxrtInternalCloseFstreamWithErrHeader(&record, header);
  return ~crc;
}

}  // namespace qxdk
