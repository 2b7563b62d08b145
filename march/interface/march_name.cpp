// GetMarchFromName and GetMarchName: the five march names and their codes.
#include "march/interface/march_name.h"

#include <cctype>
#include <cstring>
#include <string>

#include "march/interface/march_code.h"

namespace qxdk {

namespace {

struct Spelling {
  const char* name;
  uint32_t code;
};
constexpr Spelling kSpellings[] = {
    {"velna", kMarchQ7},    {"velna2", kMarchQ7A},        {"doraq", kMarchV31},
    {"doraq-e", kMarchV3E}, {"doraq-k317-03", kMarchV3S},
};

}  // namespace

uint32_t GetMarchFromName(const char* name) {
  if (name == nullptr) return kMarchUnset;
  // Longer names are cut: only this many characters take part in the comparison.
  constexpr std::size_t kComparedCharacters = 15;
  std::string lower(name, strnlen(name, kComparedCharacters));
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const Spelling& spelling : kSpellings) {
    if (lower == spelling.name) return spelling.code;
  }
  return kMarchUnset;
}

const char* GetMarchName(uint32_t march) {
  for (const Spelling& spelling : kSpellings) {
    if (march == spelling.code) return spelling.name;
  }
  return "unknown march";
}

}  // namespace qxdk
