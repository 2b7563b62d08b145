// What the front-end check library adds to the checkers: it must not end its caller's process.
// A stored class version that its class does not read becomes the archive failure the caller
// already catches, with the report's text; a user error becomes an exception that CheckOps turns
// into a failing verdict. The library holds its own copy of the reporting function, so the
// handler installed here serves its calls alone.
#include <cstdint>
#include <stdexcept>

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

namespace {
[[maybe_unused]] const bool kUserErrorsThrow = (qxdk::SetUserErrorHandler(&qxdk::ThrowUserError), true);
}  // namespace
