// The class list and word helper of the first-generation instruction tests.
#include "isa/q7/tests/q7_test_support.h"

#include <cstdlib>
#include <iostream>

namespace qxdk::isa::q7_test {

// Each entry of q7_kinds.def expands to two list entries, the Q7 class and then the Q7A class, so
// a kind added there joins the list without an edit here. The vector is built on the first call
// and stays alive, so references into it remain valid.
const std::vector<ClassEntry>& AllClasses() {
  static const std::vector<ClassEntry> kClasses = {
#define QXDK_Q7_KIND(kind, opcode, name, unit)                                                              \
  {"Q7" #kind, false, opcode, [] { return std::shared_ptr<Q7FamilyBInst>(std::make_shared<Q7##kind>()); }}, \
      {"Q7A" #kind, true, opcode, [] { return std::shared_ptr<Q7FamilyBInst>(std::make_shared<Q7A##kind>()); }},
#include "isa/q7/q7_kinds.def"
  };
  return kClasses;
}

const ClassEntry& ClassNamed(const std::string& name) {
  for (const ClassEntry& entry : AllClasses()) {
    if (entry.name == name) return entry;
  }
  std::cerr << "no class " << name << "\n";
  // A reference return has no value for a miss, so the run ends here.
  std::abort();
}

std::array<uint8_t, 8> Bytes(const BInst& inst) {
  std::array<uint8_t, 8> bytes{};
  inst.Encode(bytes.data());
  return bytes;
}

}  // namespace qxdk::isa::q7_test
