// The 88-byte version record shared by packed models and the runtime, and its four operations.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

/// Version information of a build, or one single version (see qxrtInternalVersionRecord).
/// Packed model files store this record exactly as it is laid out in memory (little-endian).
struct qxrt_version_t {
  uint32_t major;           ///< runtime major, or the single version's major
  uint32_t minor;           ///< runtime minor
  uint32_t patch;           ///< runtime patch
  char text[32];            ///< runtime version text, zero-terminated
  char compiler_text[32];   ///< compiler version text; zero in a single version
  uint32_t compiler_major;  ///< 0: no compiler part; in a single version, its kind
  uint32_t compiler_minor;
  uint32_t compiler_patch;
};

/// Fills `out` with the version information of this build (runtime 3.15.55, compiler 3.49.15).
void qxrtInternalGetVersionInfo(qxrt_version_t* out);

/// The runtime part of `info` as a single version of kind 0.
qxrt_version_t qxrtInternalVersionRecord(qxrt_version_t info);

/// The compiler part of `info` as a single version of kind 1, or its runtime part (kind 0)
/// when `info` has no compiler part.
qxrt_version_t qxrtInternalCompilerVersionRecord(qxrt_version_t info);

/// 1 when `a` is newer than `b`, -1 when older, 0 when equal; only the first three words count.
int32_t qxrtInternalCompareVersion(qxrt_version_t a, qxrt_version_t b);

/// Fills `out` with this runtime's version as a single version of kind 0: 3.15.55, text
/// "3.15.55.0", every other byte zero. A null `out` gives status 8 with the three-line error
/// trace. Returns 0.
int32_t qxrtGetVersion(qxrt_version_t* out);

}  // extern "C"

namespace qxdk::runtime_version {
/// In a single version the word at offset 76 is its kind.
inline constexpr uint32_t kRuntimeKind = 0;
inline constexpr uint32_t kCompilerKind = 1;
}  // namespace qxdk::runtime_version

static_assert(sizeof(qxrt_version_t) == 88, "the version record is stored byte for byte in packed models");
static_assert(offsetof(qxrt_version_t, major) == 0);
static_assert(offsetof(qxrt_version_t, minor) == 4);
static_assert(offsetof(qxrt_version_t, patch) == 8);
static_assert(offsetof(qxrt_version_t, text) == 12);
static_assert(offsetof(qxrt_version_t, compiler_text) == 44);
static_assert(offsetof(qxrt_version_t, compiler_major) == 76);
static_assert(offsetof(qxrt_version_t, compiler_minor) == 80);
static_assert(offsetof(qxrt_version_t, compiler_patch) == 84);
