// Opening, writing to and closing the runtime's file-stream records, with their failure reports.
#include "runtime/base/file_stream.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

const char* OpenPurpose(const char* mode) {
  if (std::strchr(mode, '+') != nullptr) return "open the file for reading and writing";
  switch (mode[0]) {
    case 'r':
      return "open the file for reading";
    case 'w':
      return "open the file for writing";
    case 'a':
      return "open the file for appending";
    default:
      return "open the file";
  }
}

}  // namespace

int qxrtInternalOpenFstreamWithErrHeader(QxrtFileStream* record, const char* path, const char* mode,
                                         const char* header) {
  if (header == nullptr) header = "";
  if (record == nullptr || path == nullptr || mode == nullptr) {
    qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG, "%s Invalid filename or open_mode\n",
                   header);
    std::fflush(GetStderrDetail());
    return qxrtErrorMemoryOverflow;
  }
  // Reopening a record must not leak the stream it still holds.
  qxrtInternalCloseFstreamWithErrHeader(record, header);
  record->path = path;
  record->binary = std::strchr(mode, 'b') != nullptr;
  record->stream = std::fopen(path, mode);
  if (record->stream == nullptr) {
    record->last_error = errno;
    FILE* err = GetStderrDetail();
    std::fprintf(err, "%s Fail to %s(%s): %s\n", header, OpenPurpose(mode), path, FileStreamErrorText(*record));
    std::fflush(err);
    return qxrtErrorCannotOpenFile;
  }
  record->last_error = 0;
  return qxrtSuccess;
}

int qxrtInternalCloseFstreamWithErrHeader(QxrtFileStream* record, const char* header) {
  if (record == nullptr || record->stream == nullptr || record->path.empty()) return 0;
  FILE* stream = record->stream;
  // fclose releases the stream even when it fails, so the record never holds it again.
  record->stream = nullptr;
  if (std::fclose(stream) != 0) {
    record->last_error = errno;
    FILE* err = GetStderrDetail();
    std::fprintf(err, "%s Fail to close file %s: %s\n", header != nullptr ? header : "", record->path.c_str(),
                 FileStreamErrorText(*record));
    std::fflush(err);
    return 1;
  }
  return 0;
}

const char* FileStreamErrorText(const QxrtFileStream& record) {
  if (record.last_error != 0) return std::strerror(record.last_error);
  if (record.stream == nullptr) return "Unexpected error with NULL stream";
  if (std::feof(record.stream) != 0) return "Unexpected EOF";
  return std::strerror(0);
}

int FileStreamPrintf(QxrtFileStream* record, const char* format, ...) {
  if (record == nullptr || record->stream == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(record->stream, format, args);
  va_end(args);
  if (written >= 0) return 0;
  record->last_error = errno;
  FILE* err = GetStderrDetail();
  std::fprintf(err, "Fail to printf to %s: %s", record->path.c_str(), FileStreamErrorText(*record));
  std::fflush(err);
  qxrtInternalCloseFstreamWithErrHeader(record, nullptr);
  return 1;
}

}  // namespace qxdk
