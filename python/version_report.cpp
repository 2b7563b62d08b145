// The module's report of a stored class version that its class does not read: raised with the
// report's text instead of aborting the interpreter. Linked in place of the layer IR's own.
#include "common/report.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

void AbortIncompatibleVersion(const char* name, std::uint32_t registered, std::uint32_t version) {
  if (version == registered) {
    throw std::runtime_error(FormatToString("The latest version has not been processed, serialize error in ", name));
  }
  throw std::runtime_error(FormatToString("The class ", name, " with version ", registered,
                                          " cannot deserialize incompatible version ", version));
}

}  // namespace qxdk::qxir
