// The runtime's own forms of the internal-error, assertion, not-implemented and once-only
// warning reports: the same texts as the compiler's reports, since the runtime includes no
// header of the other folders.
#pragma once

#include <string>

#include "runtime/base/source_tag.h"

/// "<tag>:<line>, in <>, internal error: <message>" and the contact line, then abort; the crash
/// handler, if one is installed, writes nothing after it.
[[noreturn]] void qxrtInternalFatalError(const char* source_tag, int line, const std::string& message);

/// The standard assertion report with the source tag in place of the file name.
[[noreturn]] void qxrtInternalAssertFail(const char* expression, const char* source_tag, int line);

/// "not implemented: <tag>:<line>: <what>" on standard error, then abort.
[[noreturn]] void qxrtInternalNotImplemented(const char* what, const char* source_tag, int line);

/// Writes "WARNING: ", `text` and a newline to standard error unless the same text was warned
/// before in this process.
void qxrtInternalWarnOnce(const std::string& text);

#define QXRT_INTERNAL_ERROR(message) qxrtInternalFatalError(QXRT_SOURCE_TAG, __LINE__, (message))
#define QXRT_CHECK(cond, message)                                              \
  do {                                                                         \
    if (!(cond)) qxrtInternalFatalError(QXRT_SOURCE_TAG, __LINE__, (message)); \
  } while (0)
#define QXRT_ASSERT(expr) ((expr) ? static_cast<void>(0) : qxrtInternalAssertFail(#expr, QXRT_SOURCE_TAG, __LINE__))
#define QXRT_NOT_IMPLEMENTED(what) qxrtInternalNotImplemented((what), QXRT_SOURCE_TAG, __LINE__)
