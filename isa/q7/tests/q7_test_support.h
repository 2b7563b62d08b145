// What the first-generation instruction tests share: every class of both families by name, and
// an instruction's word as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "isa/q7/q7_instructions.h"

namespace qxdk::isa::q7_test {

/// One of the 42 classes.
struct ClassEntry {
  std::string name;  ///< "Q7Conv", "Q7AConv", ...
  bool second_revision;
  uint32_t opcode;
  std::function<std::shared_ptr<Q7FamilyBInst>()> make;
};

/// The Q7 class and then the Q7A class of each kind, in opcode order.
const std::vector<ClassEntry>& AllClasses();

/// The class named `name`; an unknown name fails the test run.
const ClassEntry& ClassNamed(const std::string& name);

/// The 8 bytes Encode writes.
std::array<uint8_t, 8> Bytes(const BInst& inst);

}  // namespace qxdk::isa::q7_test
