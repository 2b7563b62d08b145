// The options of the emulated device memory's exit-time leak check, read from LSAN_OPTIONS.
#pragma once

#include <cstdint>
#include <string>

namespace qxdk {

/// The four options the exit-time leak check reads, with their defaults.
struct LeakOptions {
  int32_t exitcode = 23;           ///< exit status after a reported leak; 0: none
  int32_t abort_on_error = 0;      ///< non-zero: abort after a reported leak
  int32_t detect_leaks = 1;        ///< 0: no exit-time check
  int32_t leak_check_at_exit = 1;  ///< 0: no exit-time check
};

/// The options that `text` (the value of LSAN_OPTIONS; null counts as empty) sets over the
/// defaults. Entries are separated by spaces only; an entry is "name=value" with a name of the
/// four options (others, and entries without a name or "=", are skipped). The value is taken in
/// lower case, "false" as 0 and "true" as 1, then read as a decimal number the way std::stoi reads
/// it (leading white space and a sign, the longest digit prefix); no digits or a value outside 32
/// bits leaves the option as it was. A later entry wins.
LeakOptions ParseLeakOptions(const char* text);

/// The number std::stoi reads at the start of `value`, if any and if it fits 32 bits.
bool ReadLeakOptionNumber(const std::string& value, int32_t* number);

}  // namespace qxdk
