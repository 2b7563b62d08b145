// The module's internal-error report, its printed-once lines and its table of march names.
#include "python/module_report.h"

#include <array>
#include <cstring>
#include <iostream>

#include "march/interface/march_code.h"

namespace qxir_helper {

// Turns internal errors into std::runtime_error, optionally writing them to the error stream
// first, and builds the exact division, the once-only lines and the march name lookup beside that.
// The QXPY_ macros supply the source id and line of the caller. The raising functions do not
// return, so code after a failed check can rely on its condition.
void RaiseInternalError(const char* source_id, int line, const std::string& message) {
  throw std::runtime_error(qxdk::FormatToString(source_id, ":", line, ", in <>, internal error: ", message,
                                                "\nPlease contact QXDK team \n"));
}

void WriteAndRaiseInternalError(const char* source_id, int line, const std::string& message) {
  std::cerr << source_id << ':' << line << ", in <>, internal error: " << message << "\nPlease contact QXDK team"
            << std::endl;
  // Raising is left to the plain variant, so the exception text is the same whether or not the
  // report was written.
  RaiseInternalError(source_id, line, message);
}

void WriteAndRaiseNotImplemented(const char* source_id, int line, const std::string& item) {
  const std::string text = qxdk::FormatToString("not implemented: ", source_id, ":", line, ": ", item, "\n");
  std::cerr << text << std::flush;
  throw std::runtime_error(text);
}

std::uint32_t DivExactly(const char* source_id, int line, std::uint32_t v, std::uint64_t a) {
  // The division works on the low 32 bits and looks at the full divisor last. With v = 12 and a =
  // 2^32 + 4, low is 4 and 12 % 4 is 0, so the overflow is reported; with a = 2^32 + 5 the
  // remainder is 2, so the divisibility error comes first.
  const auto low = static_cast<std::uint32_t>(a);
  // Has to precede the remainder below, which is undefined for a zero divisor.
  if (low == 0) {
    if (a == 0) WriteAndRaiseInternalError(source_id, line, qxdk::FormatToString(v, " cannot be divisible by 0"));
    WriteAndRaiseInternalError(source_id, line, "overflow detected");
  }
  if (v % low != 0) WriteAndRaiseInternalError(source_id, line, qxdk::FormatToString(v, " cannot be divisible by ", a));
  if (low != a) WriteAndRaiseInternalError(source_id, line, "overflow detected");
  return v / low;
}

void WarnOnce(const std::string& line) {
  // One set for the whole module: every source file of the library prints through here.
  static qxdk::ModuleWarningSet printed;
  printed.WriteOnce(line);
}

namespace {

constexpr std::size_t kNameBytes = 16;
using ScrambledName = std::array<unsigned char, kNameBytes>;

// The accepted names are kept bit-inverted, so that they do not stand in the module as text.
constexpr ScrambledName Scramble(const char* name) {
  // Unused bytes stay 0, so comparing whole arrays also compares lengths: "q7" and "q7a" differ in
  // the third byte.
  ScrambledName out{};
  for (std::size_t i = 0; i < kNameBytes - 1 && name[i] != '\0'; ++i) {
    out[i] = static_cast<unsigned char>(~static_cast<unsigned char>(name[i]));
  }
  return out;
}

// Several spellings may share one code. Names must be lower case and at most 15 characters, since
// the lookup lowers its argument and reads no further.
struct MarchEntry {
  ScrambledName name;
  std::uint32_t code;
};

// Group by group: the first-generation revision, the first generation, then the three
// second-generation variants.
constexpr MarchEntry kMarchNames[] = {
    {Scramble("velna2"), qxdk::kMarchQ7A},
    {Scramble("velna-2"), qxdk::kMarchQ7A},
    {Scramble("q7a"), qxdk::kMarchQ7A},
    {Scramble("velna"), qxdk::kMarchQ7},
    {Scramble("velna1"), qxdk::kMarchQ7},
    {Scramble("velna-1"), qxdk::kMarchQ7},
    {Scramble("q7"), qxdk::kMarchQ7},
    {Scramble("doraq"), qxdk::kMarchV31},
    {Scramble("doraq1"), qxdk::kMarchV31},
    {Scramble("doraq-1"), qxdk::kMarchV31},
    {Scramble("v31"), qxdk::kMarchV31},
    {Scramble("doraq-e"), qxdk::kMarchV3E},
    {Scramble("doraqe"), qxdk::kMarchV3E},
    {Scramble("v3e"), qxdk::kMarchV3E},
    {Scramble("doraq-k317-03"), qxdk::kMarchV3S},
    {Scramble("doraq-k317"), qxdk::kMarchV3S},
    {Scramble("v3s"), qxdk::kMarchV3S},
};

}  // namespace

std::uint32_t MarchCodeFromName(const char* name) {
  if (name == nullptr) return qxdk::kMarchUnset;
  ScrambledName wanted{};
  for (std::size_t i = 0; i < kNameBytes - 1 && name[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Only ASCII capitals are lowered, independent of the locale: "VELNA-2" matches "velna-2" and
    // gives kMarchQ7A.
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    wanted[i] = static_cast<unsigned char>(~c);
  }
  // The listed names are all different, so the order of the table does not affect the result.
  for (const MarchEntry& entry : kMarchNames) {
    if (entry.name == wanted) return entry.code;
  }
  return qxdk::kMarchUnset;
}

}  // namespace qxir_helper
