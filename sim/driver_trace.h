// The emulated driver's trace lines ("[FIRMWARE] (LINE <line> in <function>)<text>" on standard
// output above a runtime log level) and its once-only warnings, shared by the driver and memory.
#pragma once

#include <cstdint>
#include <string>

namespace qxdk {

/// Log-level thresholds of the driver's trace points: a trace is written when the runtime log
/// level is above its threshold.
inline constexpr int32_t kTraceAlways = 0;    ///< calls after the memory was destroyed
inline constexpr int32_t kTraceSizes = 3;     ///< the sizes and addresses of the allocators
inline constexpr int32_t kTraceVerbose = 89;  ///< every allocation, release and new usage peak

/// Writes "[FIRMWARE] (LINE <line> in <function>)<text>" and a line end to standard output when
/// the runtime log level is above `threshold`, and flushes it.
void WriteFirmwareTrace(int32_t threshold, int line, const char* function, const std::string& text);

/// Writes "WARNING: <text>" and a line end to standard error the first time `text` occurs in the
/// process. The driver and its memory share one remembered set (32-bit FNV-1a hashes).
void DriverWarnOnce(const std::string& text);

/// "WARNING: <function> is ignored in pseudo_firmware", once per process.
void WarnIgnoredInPseudoFirmware(const char* function);

}  // namespace qxdk

#define QXDK_FIRMWARE_TRACE(threshold, text) ::qxdk::WriteFirmwareTrace((threshold), __LINE__, __func__, (text))
