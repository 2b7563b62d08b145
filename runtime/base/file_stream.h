// The runtime's file-stream record: opening and closing it with an error header, and formatted
// writes to it.
#pragma once

#include <cstdio>
#include <string>

namespace qxdk {

/// One file opened by the runtime, with what its failure reports need.
struct QxrtFileStream {
  FILE* stream = nullptr;  ///< null while closed
  bool binary = false;     ///< set when the open mode contains 'b'
  std::string path;        ///< the path it was opened from; empty before the first open
  int last_error = 0;      ///< error number of the last failed operation, 0 when none
};

/// Opens `path` with `mode` into `record`. Returns 0 on success. A failed open writes
/// "<header> Fail to open the file for reading(<path>): <reason>" (the purpose follows the mode)
/// to the runtime's error stream and returns 1 (qxrtErrorCannotOpenFile); a null record, path or
/// mode writes "<header> Invalid filename or open_mode" as a level-0 log line and returns 8.
/// A stream that the record still holds is closed first.
int qxrtInternalOpenFstreamWithErrHeader(QxrtFileStream* record, const char* path, const char* mode,
                                         const char* header);

/// Closes the record's stream. Does nothing and returns 0 when it has no stream or no path;
/// a failed close writes "<header> Fail to close file <path>: <reason>" to the runtime's error
/// stream and returns 1. The record holds no stream afterwards.
int qxrtInternalCloseFstreamWithErrHeader(QxrtFileStream* record, const char* header);

/// The reason of a failed file-stream operation: the system's text of the stored error number;
/// else "Unexpected error with NULL stream" without a stream; else "Unexpected EOF" at the end of
/// the file; else the system's text for error number 0.
const char* FileStreamErrorText(const QxrtFileStream& record);

/// Formatted write to the record's stream: 0, also when it holds no stream. A failed write stores
/// the error number, prints "Fail to printf to <path>: <reason>" on the runtime's error stream,
/// closes the stream and returns 1.
int FileStreamPrintf(QxrtFileStream* record, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qxdk
