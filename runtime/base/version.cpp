// Version information of this build and the single-version and comparison operations.
#include "runtime/base/version.h"

#include <cstring>

#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace {

constexpr uint32_t kRuntimeMajor = 3;
constexpr uint32_t kRuntimeMinor = 15;
constexpr uint32_t kRuntimePatch = 55;
constexpr const char* kRuntimeText = "3.15.55.0";
constexpr uint32_t kCompilerMajor = 3;
constexpr uint32_t kCompilerMinor = 49;
constexpr uint32_t kCompilerPatch = 15;
constexpr const char* kCompilerText = "3.49.15";

// Copies at most 31 characters of `text` (which need not be terminated within them) so that
// the 32-byte field always ends with a zero; the field must be cleared beforehand.
void CopyVersionText(char (&field)[32], const char* text) {
  std::memcpy(field, text, strnlen(text, sizeof(field) - 1));
}

}  // namespace

extern "C" {

void qxrtInternalGetVersionInfo(qxrt_version_t* out) {
  qxrt_version_t info;
  std::memset(&info, 0, sizeof(info));
  info.major = kRuntimeMajor;
  info.minor = kRuntimeMinor;
  info.patch = kRuntimePatch;
  CopyVersionText(info.text, kRuntimeText);
  info.compiler_major = kCompilerMajor;
  info.compiler_minor = kCompilerMinor;
  info.compiler_patch = kCompilerPatch;
  CopyVersionText(info.compiler_text, kCompilerText);
  std::memcpy(out, &info, sizeof(info));
}

qxrt_version_t qxrtInternalVersionRecord(qxrt_version_t info) {
  qxrt_version_t single;
  std::memset(&single, 0, sizeof(single));
  single.major = info.major;
  single.minor = info.minor;
  single.patch = info.patch;
  // The stored text may lack its zero; the copy is bounded by the field.
  CopyVersionText(single.text, info.text);
  single.compiler_major = qxdk::runtime_version::kRuntimeKind;
  return single;
}

qxrt_version_t qxrtInternalCompilerVersionRecord(qxrt_version_t info) {
  if (info.compiler_major == 0) return qxrtInternalVersionRecord(info);
  qxrt_version_t single;
  std::memset(&single, 0, sizeof(single));
  single.major = info.compiler_major;
  single.minor = info.compiler_minor;
  single.patch = info.compiler_patch;
  CopyVersionText(single.text, info.compiler_text);
  single.compiler_major = qxdk::runtime_version::kCompilerKind;
  return single;
}

int32_t qxrtGetVersion(qxrt_version_t* out) {
  if (out == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  qxrt_version_t info;
  qxrtInternalGetVersionInfo(&info);
  const qxrt_version_t single = qxrtInternalVersionRecord(info);
  std::memcpy(out, &single, sizeof(single));
  return qxrtSuccess;
}

int32_t qxrtInternalCompareVersion(qxrt_version_t a, qxrt_version_t b) {
  const uint32_t left[3] = {a.major, a.minor, a.patch};
  const uint32_t right[3] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i) {
    if (left[i] != right[i]) return left[i] > right[i] ? 1 : -1;
  }
  return 0;
}

}  // extern "C"
