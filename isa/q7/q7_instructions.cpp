// The out-of-line pieces of the first-generation instruction classes: the field-index report and
// the SetDdrAddr copy of code generation.
#include "isa/q7/q7_instructions.h"

namespace qxdk::isa {

namespace q7_detail {

void FailFieldIndex(const char* class_name, size_t index, size_t count) {
  QXDK_INTERNAL_ERROR(class_name, " has ", count, " fields, no field ", index);
}

}  // namespace q7_detail

std::shared_ptr<Q7SetDdrAddr> MakeQ7SetDdrAddr(const BInst& source) {
  const auto* set_up = AsQ7<Q7SetDdrAddr>(&source);
  if (set_up == nullptr) {
    QXDK_INTERNAL_ERROR("a SetDdrAddr of the first chip to copy, not a hardware instruction of opcode ",
                        source.GetOpcode());
  }
  return std::make_shared<Q7SetDdrAddr>(*set_up);
}

}  // namespace qxdk::isa
