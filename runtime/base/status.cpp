// Names of the runtime status codes.
#include "runtime/base/status.h"

#include <cstddef>
#include <iterator>

namespace {

constexpr const char* kStatusNames[] = {
#define QXRT_STATUS(code, name) #name,
#include "runtime/base/status_codes.def"
};

constexpr int kStatusCodes[] = {
#define QXRT_STATUS(code, name) code,
#include "runtime/base/status_codes.def"
};

// The name table is indexed by code, so the table must list the codes 0, 1, 2, ... in order.
constexpr bool CodesAreConsecutive() {
  for (size_t i = 0; i < std::size(kStatusCodes); ++i) {
    if (kStatusCodes[i] != static_cast<int>(i)) return false;
  }
  return true;
}
static_assert(CodesAreConsecutive());
static_assert(std::size(kStatusNames) == 67);

}  // namespace

extern "C" const char* qxrtGetErrorName(uint32_t status) {
  if (status >= std::size(kStatusNames)) return "qxrtUnknownError";
  return kStatusNames[status];
}
