// Fuzz target: the value of "QXDK_DEBUG_LAYER" as ParseNumberPair reads it. An accepted value
// must be exactly one comma between two parts that read back as the numbers returned; a refused
// one must be the "Expect" user error with status 2.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/layer_group/layer_group_trial.h"
#include "common/report.h"
#include "fuzz/fuzz_support.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The decimal value of `part` without its surrounding white space, if it is digits only and fits
// 32 bits; -1 otherwise.
int64_t ReadBack(const std::string& part) {
  size_t begin = 0;
  size_t end = part.size();
  while (begin < end && IsBlank(part[begin])) ++begin;
  while (end > begin && IsBlank(part[end - 1])) --end;
  if (begin == end) return -1;
  int64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    if (part[i] < '0' || part[i] > '9') return -1;
    value = value * 10 + (part[i] - '0');
    if (value > 4294967295) return -1;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t comma = text.find(',');
  const bool well_formed = comma != std::string::npos && text.find(',', comma + 1) == std::string::npos &&
                           ReadBack(text.substr(0, comma)) >= 0 && ReadBack(text.substr(comma + 1)) >= 0;
  try {
    const auto [first, second] = qxdk::ParseNumberPair(text);
    if (!well_formed || first != ReadBack(text.substr(0, comma)) || second != ReadBack(text.substr(comma + 1))) {
      std::abort();
    }
  } catch (const qxdk::UserError& error) {
    const std::string expected = "ERROR: Expect \"" + text + "\" to be two numbers separated by ,";
    if (well_formed || error.status() != 2 || error.text() != expected) std::abort();
  }
  return 0;
}
