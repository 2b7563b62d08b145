// Fuzz target: the environment values the simulated device memory reads. The first byte picks the
// reader: even, LSAN_OPTIONS as the exit-time leak check reads it; odd, QXDK_SIM_DDR_BASE. The rest
// is the value (up to its first zero byte, as an environment value ends there). Each reader is
// compared with a model written on the standard conversions; a difference is a finding.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "hwmodel/sim_addresses.h"
#include "sim/leak_options.h"

namespace {

// The value std::stoi gives for one option's value, or `previous` when it throws.
int32_t StoiOr(const std::string& value, int32_t previous) {
  try {
    return std::stoi(value);
  } catch (const std::invalid_argument&) {
    return previous;
  } catch (const std::out_of_range&) {
    return previous;
  }
}

qxdk::LeakOptions ModelLeakOptions(const std::string& text) {
  qxdk::LeakOptions options;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(begin, end - begin);
    begin = end + 1;
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string name = entry.substr(0, equals);
    std::string value = entry.substr(equals + 1);
    for (char& c : value) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (value == "false") value = "0";
    if (value == "true") value = "1";
    if (name == "exitcode") options.exitcode = StoiOr(value, options.exitcode);
    if (name == "abort_on_error") options.abort_on_error = StoiOr(value, options.abort_on_error);
    if (name == "detect_leaks") options.detect_leaks = StoiOr(value, options.detect_leaks);
    if (name == "leak_check_at_exit") options.leak_check_at_exit = StoiOr(value, options.leak_check_at_exit);
  }
  return options;
}

uint64_t ModelDdrBase(const std::string& text) {
  try {
    return std::stoull(text, nullptr, 16);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return UINT64_MAX;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = all.substr(0, all.find('\0'));
  if (data[0] % 2 == 0) {
    const qxdk::LeakOptions got = qxdk::ParseLeakOptions(text.c_str());
    const qxdk::LeakOptions want = ModelLeakOptions(text);
    if (got.exitcode != want.exitcode || got.abort_on_error != want.abort_on_error ||
        got.detect_leaks != want.detect_leaks || got.leak_check_at_exit != want.leak_check_at_exit) {
      std::abort();
    }
  } else {
    // The reader of the text alone: setting the variable for every input would keep every value.
    if (qxdk::ParseSimDdrBase(text.c_str()) != ModelDdrBase(text)) std::abort();
  }
  return 0;
}
