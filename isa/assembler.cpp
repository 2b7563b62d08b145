// The assembler interface; the assemblers of both generations are in backend/assembler/.
#include "isa/assembler.h"

namespace qxdk {

Assembler::~Assembler() = default;

}  // namespace qxdk
